// Result<T, E>: the value-or-error return type of every operation that can
// fail. Nothing is thrown across a library boundary; callers test the
// result and pass the error on.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ridod {

template <class E>
class Unexpected {
public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

private:
  E error_;
};

// `return fail(error);` from a function returning Result<T, E>.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& error) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

template <class T, class E>
class [[nodiscard]] Result {
public:
  using value_type = T;
  using error_type = E;

  Result(const T& value) : data_(std::in_place_index<0>, value) {}
  Result(T&& value) : data_(std::in_place_index<0>, std::move(value)) {}
  template <class U,
            std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                 !std::is_same_v<std::decay_t<U>, Result> &&
                                 !std::is_same_v<std::decay_t<U>, std::in_place_t>,
                             int> = 0>
  Result(U&& value) : data_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Unexpected<G>&& error) : data_(std::in_place_index<1>, std::move(error).error()) {}
  template <class... Args>
  explicit Result(std::in_place_t, Args&&... args) : data_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  bool has_value() const noexcept { return data_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(data_); }
  const T& value() const& { assert(has_value()); return std::get<0>(data_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(data_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(data_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(data_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

private:
  std::variant<T, E> data_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Unexpected<G>&& error) : error_(std::in_place, std::move(error).error()) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(!has_value()); return *error_; }
  const E& error() const& { assert(!has_value()); return *error_; }
  E&& error() && { assert(!has_value()); return std::move(*error_); }

private:
  std::optional<E> error_;
};

// Success of a Result<void, E>.
inline constexpr struct Ok {
  template <class E>
  operator Result<void, E>() const { return Result<void, E>(); }
} ok{};

}  // namespace ridod

// `auto value = RIDOD_TRY(expr);` yields the value of a Result, or returns
// its error from the enclosing function. It is a GNU statement expression
// (GCC and clang), marked `__extension__` so -Wpedantic accepts it. Inside a
// coroutine use RIDOD_CO_TRY, which leaves with `co_return`.
#define RIDOD_TRY(expr)                                              \
  __extension__({                                                    \
    auto&& ridod_try_value_ = (expr);                                \
    if (!ridod_try_value_) {                                         \
      return ::ridod::fail(std::move(ridod_try_value_).error());     \
    }                                                                \
    std::move(ridod_try_value_).value();                             \
  })

#define RIDOD_CO_TRY(expr)                                           \
  __extension__({                                                    \
    auto&& ridod_try_value_ = (expr);                                \
    if (!ridod_try_value_) {                                         \
      co_return ::ridod::fail(std::move(ridod_try_value_).error());  \
    }                                                                \
    std::move(ridod_try_value_).value();                             \
  })

// Propagates the error of an expression that yields a Result<void, E>.
#define RIDOD_TRY_VOID(expr)                              \
  do {                                                    \
    auto ridod_try_result_ = (expr);                      \
    if (!ridod_try_result_) {                             \
      return ::ridod::fail(std::move(ridod_try_result_).error()); \
    }                                                     \
  } while (false)

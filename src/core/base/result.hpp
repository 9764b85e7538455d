// Result<T, E>: the value-or-error return type of every operation that can
// fail. Nothing is thrown across a library boundary; callers test the
// result and pass the error on.
#pragma once

#include <cassert>
#include <memory>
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

// The value or the error lives in a union of its own rather than in a
// std::variant: Result is instantiated for hundreds of types in nearly every
// unit, and std::variant's visitation machinery made up a large part of the
// build's time (docs/build-times.md).
template <class T, class E>
class [[nodiscard]] Result {
public:
  using value_type = T;
  using error_type = E;

  Result(const T& value) : value_(value), has_value_(true) {}
  Result(T&& value) : value_(std::move(value)), has_value_(true) {}
  template <class U,
            std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                 !std::is_same_v<std::decay_t<U>, Result> &&
                                 !std::is_same_v<std::decay_t<U>, std::in_place_t>,
                             int> = 0>
  Result(U&& value) : value_(std::forward<U>(value)), has_value_(true) {}
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Unexpected<G>&& error) : error_(std::move(error).error()), has_value_(false) {}
  template <class... Args>
  explicit Result(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...), has_value_(true) {}

  Result(const Result& other)
    requires(std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E>)
      : has_value_(other.has_value_) {
    if (has_value_) std::construct_at(&value_, other.value_);
    else std::construct_at(&error_, other.error_);
  }
  Result(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                  std::is_nothrow_move_constructible_v<E>)
    requires(std::is_move_constructible_v<T> && std::is_move_constructible_v<E>)
      : has_value_(other.has_value_) {
    if (has_value_) std::construct_at(&value_, std::move(other.value_));
    else std::construct_at(&error_, std::move(other.error_));
  }
  Result& operator=(const Result& other)
    requires(std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E> &&
             std::is_copy_assignable_v<T> && std::is_copy_assignable_v<E>)
  {
    if (this == &other) return *this;
    if (has_value_ && other.has_value_) value_ = other.value_;
    else if (!has_value_ && !other.has_value_) error_ = other.error_;
    else if (other.has_value_) replace(error_, value_, other.value_);
    else replace(value_, error_, other.error_);
    has_value_ = other.has_value_;
    return *this;
  }
  Result& operator=(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                             std::is_nothrow_move_constructible_v<E> &&
                                             std::is_nothrow_move_assignable_v<T> &&
                                             std::is_nothrow_move_assignable_v<E>)
    requires(std::is_move_constructible_v<T> && std::is_move_constructible_v<E> &&
             std::is_move_assignable_v<T> && std::is_move_assignable_v<E>)
  {
    if (this == &other) return *this;
    if (has_value_ && other.has_value_) value_ = std::move(other.value_);
    else if (!has_value_ && !other.has_value_) error_ = std::move(other.error_);
    else if (other.has_value_) replace(error_, value_, std::move(other.value_));
    else replace(value_, error_, std::move(other.error_));
    has_value_ = other.has_value_;
    return *this;
  }
  ~Result() { destroy(); }

  bool has_value() const noexcept { return has_value_; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return value_; }
  const T& value() const& { assert(has_value()); return value_; }
  T&& value() && { assert(has_value()); return std::move(value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return error_; }
  const E& error() const& { assert(!has_value()); return error_; }
  E&& error() && { assert(!has_value()); return std::move(error_); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

private:
  void destroy() noexcept {
    if (has_value_) value_.~T();
    else error_.~E();
  }
  // Ends the member `current` and makes `next` from `from`. When making
  // `next` throws, `current` is made again, so that the result still holds
  // what it held.
  template <class Current, class Next, class From>
  static void replace(Current& current, Next& next, From&& from) {
    if constexpr (std::is_nothrow_constructible_v<Next, From&&>) {
      std::destroy_at(&current);
      std::construct_at(&next, std::forward<From>(from));
    } else if constexpr (std::is_nothrow_move_constructible_v<Next>) {
      Next made(std::forward<From>(from));
      std::destroy_at(&current);
      std::construct_at(&next, std::move(made));
    } else {
      Current kept(std::move(current));
      std::destroy_at(&current);
      try {
        std::construct_at(&next, std::forward<From>(from));
      } catch (...) {
        std::construct_at(&current, std::move(kept));
        throw;
      }
    }
  }

  union {
    T value_;
    E error_;
  };
  bool has_value_;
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

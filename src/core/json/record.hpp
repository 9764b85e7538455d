// RecordForm<T>: the declaration of a record's JSON form. One declaration
// gives the reader from text, the reader from a value tree and the writer.
// See json.hpp for how to declare a record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/codec.hpp"

namespace ridod::json {

// How the key of a field is spelled, from its name written in snake_case.
enum class Casing {
  camel,  // install_id -> "installId"
  snake,  // install_id -> "install_id"
};

enum class UnknownKeys {
  refuse,  // "unknown field `x`, expected ..."
  skip,    // the key and its value are skipped
};

struct FieldOptions {
  // The key exactly as written, instead of the one the casing gives.
  std::string_view key = {};
  // When the key is absent (or, in array form, the element and all later
  // ones are absent) the field keeps the value it has in a default-made T.
  bool defaulted = false;
  // An optional field that is none is left out when written (otherwise it
  // is written as null).
  bool skip_if_none = false;
  // A container field that is empty is left out when written.
  bool skip_if_empty = false;
  // An optional field whose key, when present, must hold a value: null is
  // refused with the inner type's text (absence still gives none).
  bool refuse_null = false;
};

// The common case: an absent key keeps the default-made value.
inline constexpr FieldOptions defaulted_field{.defaulted = true};

std::string key_for(std::string_view name, Casing casing);

// A record's own key matcher: the position of the declared field a key
// names, or none for a key the record does not know.
using KeyMatcher = std::optional<std::size_t> (*)(std::string_view key);

namespace detail {

// What reads and writes a record without knowing its type: the fields in
// declared order, each with the operations on its member, and the readers
// and writers that walk them. It is compiled once (record.cpp) instead of
// once for every record type in every unit that reads or writes one;
// RecordForm<T> below only adds the type. `out` and `value` point at the
// record the operations were declared for, `out` at a default-made one.
class RecordFields {
public:
  struct Ops {
    virtual ~Ops() = default;
    virtual JsonResult<void> read_text(TextReader& r, void* out) const = 0;
    virtual JsonResult<void> read_value(Value& v, void* out, const ReadContext& ctx) const = 0;
    virtual void write(Writer& w, const void* value) const = 0;
    virtual bool omitted(const void* value) const = 0;
    virtual bool optional() const = 0;
  };

  RecordFields(std::string_view name, Casing casing, UnknownKeys unknown);

  void add(std::string_view name, const FieldOptions& options, std::shared_ptr<const Ops> ops);
  void set_key_matcher(KeyMatcher matcher) { matcher_ = matcher; }

  const std::string& name() const noexcept { return name_; }
  std::string description() const;
  std::size_t size() const noexcept { return fields_.size(); }
  std::vector<std::string_view> keys() const;

  JsonResult<void> read_text(TextReader& r, void* out) const;
  JsonResult<void> read_value(Value& v, const ReadContext& ctx, void* out) const;
  JsonResult<void> from_object(Object& object, const ReadContext& ctx, void* out) const;
  JsonResult<void> from_array(Array& array, std::size_t offset, const ReadContext& ctx, void* out) const;
  void write(Writer& w, const void* value) const;
  void write_members(Writer& w, const void* value) const;

private:
  struct Field {
    std::string key;
    bool defaulted = false;
    bool required = false;  // neither defaulted nor optional: absence is refused
    std::shared_ptr<const Ops> ops;
  };

  // The fields one reading has met. Records rarely pass a few dozen
  // fields, so the flags live on the stack up to 256 of them; past that
  // they take the heap.
  class SeenFields {
  public:
    explicit SeenFields(std::size_t count) {
      if (count > inline_count) overflow_.resize((count + 63) / 64);
    }
    bool test(std::size_t i) const { return (words()[i / 64] >> (i % 64)) & 1U; }
    void set(std::size_t i) { words()[i / 64] |= std::uint64_t{1} << (i % 64); }
    // The flags of fields 64 * k to 64 * k + 63, the lowest bit first.
    std::uint64_t word(std::size_t k) const { return words()[k]; }

  private:
    static constexpr std::size_t inline_count = 256;
    const std::uint64_t* words() const { return overflow_.empty() ? inline_.data() : overflow_.data(); }
    std::uint64_t* words() { return overflow_.empty() ? inline_.data() : overflow_.data(); }
    std::array<std::uint64_t, inline_count / 64> inline_{};
    std::vector<std::uint64_t> overflow_;
  };

  // The position of the field `key` names, or -1. Texts usually give the
  // keys in declared order, so the field after the last one found is
  // tried first (`next`).
  int find(std::string_view key, std::size_t next = 0) const;
  Error unknown_key(std::string_view key) const;
  JsonResult<void> check_missing(const SeenFields& seen) const;
  JsonResult<void> object_from_text(TextReader& r, void* out) const;
  JsonResult<void> array_from_text(TextReader& r, void* out) const;

  std::string name_;
  Casing casing_;
  UnknownKeys unknown_;
  std::vector<std::shared_ptr<Field>> fields_;
  KeyMatcher matcher_ = nullptr;
  // No two fields share a key, so a key can be looked for from any field.
  bool unique_keys_ = true;
  // The required fields as seen flags are laid out, so that one reading
  // checks them a word at a time.
  std::vector<std::uint64_t> required_words_;
};

}  // namespace detail

template <class T>
class RecordForm;

namespace detail {
template <class T>
struct is_tuple_like : std::false_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};
template <class... Ts>
struct is_tuple_like<std::tuple<Ts...>> : std::true_type {};
}  // namespace detail

template <class T>
concept DeclaredRecord = requires {
  { json_record(Tag<T>{}) } -> std::convertible_to<const RecordForm<T>&>;
};

template <class T>
class RecordForm {
public:
  explicit RecordForm(std::string_view name, Casing casing = Casing::camel,
                      UnknownKeys unknown = UnknownKeys::refuse)
      : fields_(name, casing, unknown) {}

  // Declares the next field, in declared order. A std::optional member is
  // none when its key is absent or null; any other member is required
  // unless `options.defaulted`.
  template <class F>
  RecordForm& field(std::string_view name, F T::*member, FieldOptions options = {}) {
    fields_.add(name, options, std::make_shared<const Member<F>>(member, options));
    return *this;
  }

  // Keys are found by `matcher` instead of by comparing them with every
  // declared key; it must answer the declared position of each declared
  // key. Keys it answers none for are unknown keys.
  RecordForm& match_keys(KeyMatcher matcher) {
    fields_.set_key_matcher(matcher);
    return *this;
  }

  const std::string& name() const noexcept { return fields_.name(); }
  std::string description() const { return fields_.description(); }
  std::size_t size() const noexcept { return fields_.size(); }
  std::vector<std::string_view> keys() const { return fields_.keys(); }

  // ---- reading text ----
  JsonResult<T> read_text(TextReader& r) const {
    T out{};
    RIDOD_TRY_VOID(fields_.read_text(r, &out));
    return out;
  }
  // Into a default-made T (as T{} makes it), where it stands.
  JsonResult<void> read_text_into(TextReader& r, T& out) const { return fields_.read_text(r, &out); }

  // ---- reading values ----
  JsonResult<T> read_value(Value& v, const ReadContext& ctx) const {
    T out{};
    RIDOD_TRY_VOID(fields_.read_value(v, ctx, &out));
    return out;
  }
  JsonResult<T> from_object(Object& object, const ReadContext& ctx) const {
    T out{};
    RIDOD_TRY_VOID(fields_.from_object(object, ctx, &out));
    return out;
  }
  // The fields by position from `array[offset]` on.
  JsonResult<T> from_array(Array& array, std::size_t offset, const ReadContext& ctx) const {
    T out{};
    RIDOD_TRY_VOID(fields_.from_array(array, offset, ctx, &out));
    return out;
  }

  // ---- writing ----
  void write(Writer& w, const T& value) const { fields_.write(w, &value); }
  // The keys and values, into an object the caller opened.
  void write_members(Writer& w, const T& value) const { fields_.write_members(w, &value); }

private:
  template <class F>
  struct Member final : detail::RecordFields::Ops {
    Member(F T::*m, FieldOptions o) : member(m), options(o) {}
    JsonResult<void> read_text(TextReader& r, void* out) const override {
      auto& field = static_cast<T*>(out)->*member;
      if constexpr (detail::is_optional<F>::value) {
        if (options.refuse_null) {
          auto inner = detail::read_text_into<typename F::value_type>(r, field.emplace());
          if (!inner) return fail(r.fix(std::move(inner).error()));
          return ok;
        }
      }
      // The member is read where it stands. A nested record, pair or tuple
      // is filled part by part, so it starts from a default-made one,
      // whatever this record's own defaults put there.
      if constexpr (DeclaredRecord<F> || detail::is_tuple_like<F>::value) field = F{};
      auto v = detail::read_text_into<F>(r, field);
      if (!v) return fail(r.fix(std::move(v).error()));
      return ok;
    }
    JsonResult<void> read_value(Value& v, void* out, const ReadContext& ctx) const override {
      auto& record = *static_cast<T*>(out);
      if constexpr (detail::is_optional<F>::value) {
        if (options.refuse_null) {
          auto inner = Codec<typename F::value_type>::read_value(v, ctx);
          if (!inner) return fail(std::move(inner).error());
          record.*member = std::move(*inner);
          return ok;
        }
      }
      auto result = Codec<F>::read_value(v, ctx);
      if (!result) return fail(std::move(result).error());
      record.*member = std::move(*result);
      return ok;
    }
    void write(Writer& w, const void* value) const override {
      Codec<F>::write(w, static_cast<const T*>(value)->*member);
    }
    bool omitted(const void* value) const override {
      const auto& field = static_cast<const T*>(value)->*member;
      if constexpr (detail::is_optional<F>::value) {
        if (options.skip_if_none && !field.has_value()) return true;
      }
      if constexpr (detail::HasEmpty<F>) {
        if (options.skip_if_empty && field.empty()) return true;
      }
      return false;
    }
    bool optional() const override { return detail::is_optional<F>::value; }
    F T::*member;
    FieldOptions options;
  };

  detail::RecordFields fields_;
};

template <DeclaredRecord T>
struct Codec<T> {
  static const RecordForm<T>& declared() { return json_record(Tag<T>{}); }
  static std::string expected() { return declared().description(); }
  static JsonResult<T> read_text(TextReader& r) { return declared().read_text(r); }
  static JsonResult<void> read_text_into(TextReader& r, T& out) { return declared().read_text_into(r, out); }
  static JsonResult<T> read_value(Value& v, const ReadContext& ctx) { return declared().read_value(v, ctx); }
  static void write(Writer& w, const T& value) { declared().write(w, value); }
};

}  // namespace ridod::json

// RecordSpec<T>: the declaration of a record's JSON form. One declaration
// gives the reader from text, the reader from a value tree and the writer.
// See json.hpp for how to declare a record.
#pragma once

#include <memory>
#include <string>
#include <string_view>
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

template <class T>
class RecordSpec {
public:
  explicit RecordSpec(std::string_view name, Casing casing = Casing::camel,
                      UnknownKeys unknown = UnknownKeys::refuse)
      : name_(name), casing_(casing), unknown_(unknown) {}

  // Declares the next field, in declared order. A std::optional member is
  // none when its key is absent or null; any other member is required
  // unless `options.defaulted`.
  template <class F>
  RecordSpec& field(std::string_view name, F T::*member, FieldOptions options = {}) {
    auto def = std::make_shared<Field>();
    def->key = options.key.empty() ? key_for(name, casing_) : std::string(options.key);
    def->defaulted = options.defaulted;
    def->ops = std::make_shared<const Member<F>>(member, options);
    fields_.push_back(std::move(def));
    return *this;
  }

  const std::string& name() const noexcept { return name_; }
  std::string description() const { return struct_description(name_); }
  std::size_t size() const noexcept { return fields_.size(); }
  std::vector<std::string_view> keys() const {
    std::vector<std::string_view> out;
    for (const auto& f : fields_) out.push_back(f->key);
    return out;
  }

  // ---- reading text ----
  JsonResult<T> read_text(TextReader& r) const {
    const auto c = r.peek_non_ws();
    if (!c) return fail(r.peek_error("EOF while parsing a value", ErrorCategory::eof));
    if (*c == '{') return object_from_text(r);
    if (*c == '[') return array_from_text(r);
    return fail(r.invalid_type_here(description()));
  }

  // ---- reading values ----
  JsonResult<T> read_value(Value& v, const ReadContext& ctx) const {
    if (v.is_object()) return from_object(v.as_object(), ctx);
    if (v.is_array()) return from_array(v.as_array(), 0, ctx);
    return fail(invalid_type(found_of(v), description()));
  }
  JsonResult<T> from_object(Object& object, const ReadContext& ctx) const {
    T out{};
    std::vector<char> seen(fields_.size(), 0);
    for (auto& [key, element] : object) {
      const int index = find(key);
      if (index < 0) {
        if (unknown_ == UnknownKeys::refuse) {
          ctx.step_key(key);
          return fail(unknown_key(key));
        }
        continue;
      }
      if (seen[index]) return fail(duplicate_field(fields_[index]->key));
      seen[index] = 1;
      auto step = fields_[index]->ops->read_value(element, out, ctx);
      if (!step) {
        ctx.step_key(key);
        return fail(std::move(step).error());
      }
    }
    RIDOD_TRY_VOID(check_missing(seen));
    return out;
  }
  // The fields by position from `array[offset]` on.
  JsonResult<T> from_array(Array& array, std::size_t offset, const ReadContext& ctx) const {
    T out{};
    std::size_t next = offset;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (next >= array.size()) {
        if (fields_[i]->defaulted) continue;
        return fail(invalid_length(i, struct_with_elements(name_, fields_.size())));
      }
      auto step = fields_[i]->ops->read_value(array[next], out, ctx);
      if (!step) {
        ctx.step_index(next - offset);
        return fail(std::move(step).error());
      }
      ++next;
    }
    if (next < array.size()) return fail(detail::too_long(array.size() - offset, next - offset, ctx));
    return out;
  }

  // ---- writing ----
  void write(Writer& w, const T& value) const {
    w.begin_object();
    write_members(w, value);
    w.end_object();
  }
  // The keys and values, into an object the caller opened.
  void write_members(Writer& w, const T& value) const {
    for (const auto& f : fields_) {
      if (f->ops->omitted(value)) continue;
      w.key(f->key);
      f->ops->write(w, value);
    }
  }

private:
  struct Ops {
    virtual ~Ops() = default;
    virtual JsonResult<void> read_text(TextReader& r, T& out) const = 0;
    virtual JsonResult<void> read_value(Value& v, T& out, const ReadContext& ctx) const = 0;
    virtual void write(Writer& w, const T& value) const = 0;
    virtual bool omitted(const T& value) const = 0;
    virtual bool optional() const = 0;
  };

  template <class F>
  struct Member final : Ops {
    Member(F T::*m, FieldOptions o) : member(m), options(o) {}
    JsonResult<void> read_text(TextReader& r, T& out) const override {
      if constexpr (detail::is_optional<F>::value) {
        if (options.refuse_null) {
          auto inner = Codec<typename F::value_type>::read_text(r);
          if (!inner) return fail(r.fix(std::move(inner).error()));
          out.*member = std::move(*inner);
          return ok;
        }
      }
      auto v = Codec<F>::read_text(r);
      if (!v) return fail(r.fix(std::move(v).error()));
      out.*member = std::move(*v);
      return ok;
    }
    JsonResult<void> read_value(Value& v, T& out, const ReadContext& ctx) const override {
      if constexpr (detail::is_optional<F>::value) {
        if (options.refuse_null) {
          auto inner = Codec<typename F::value_type>::read_value(v, ctx);
          if (!inner) return fail(std::move(inner).error());
          out.*member = std::move(*inner);
          return ok;
        }
      }
      auto result = Codec<F>::read_value(v, ctx);
      if (!result) return fail(std::move(result).error());
      out.*member = std::move(*result);
      return ok;
    }
    void write(Writer& w, const T& value) const override { Codec<F>::write(w, value.*member); }
    bool omitted(const T& value) const override {
      if constexpr (detail::is_optional<F>::value) {
        if (options.skip_if_none && !(value.*member).has_value()) return true;
      }
      if constexpr (detail::HasEmpty<F>) {
        if (options.skip_if_empty && (value.*member).empty()) return true;
      }
      return false;
    }
    bool optional() const override { return detail::is_optional<F>::value; }
    F T::*member;
    FieldOptions options;
  };

  struct Field {
    std::string key;
    bool defaulted = false;
    std::shared_ptr<const Ops> ops;
  };

  int find(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i]->key == key) return static_cast<int>(i);
    }
    return -1;
  }

  Error unknown_key(std::string_view key) const {
    const auto names = keys();
    return unknown_field(key, names);
  }

  JsonResult<void> check_missing(const std::vector<char>& seen) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (seen[i] || fields_[i]->defaulted || fields_[i]->ops->optional()) continue;
      return fail(missing_field(fields_[i]->key));
    }
    return ok;
  }

  // Ends a failed object or array the way the reader stops: white space
  // and a closing bracket right there are taken, then the position is set.
  static Error stop(TextReader& r, Error e, bool object) {
    if (!e.has_position()) {
      if (object) (void)r.end_map();
      else (void)r.end_seq();
    }
    return r.fix(std::move(e));
  }

  JsonResult<T> object_from_text(TextReader& r) const {
    RIDOD_TRY_VOID(r.enter());
    r.eat();
    T out{};
    std::vector<char> seen(fields_.size(), 0);
    bool first = true;
    std::string key;
    JsonResult<void> status = ok;
    for (;;) {
      auto more = r.has_next_key(first);
      if (!more) {
        status = fail(std::move(more).error());
        break;
      }
      if (!*more) {
        status = check_missing(seen);
        break;
      }
      status = r.key(key);
      if (!status) break;
      const int index = find(key);
      if (index < 0) {
        if (unknown_ == UnknownKeys::refuse) {
          status = fail(unknown_key(key));
          break;
        }
        status = r.colon();
        if (status) status = r.skip_value();
        if (!status) break;
        continue;
      }
      if (seen[index]) {
        status = fail(duplicate_field(fields_[index]->key));
        break;
      }
      seen[index] = 1;
      status = r.colon();
      if (status) status = fields_[index]->ops->read_text(r, out);
      if (!status) break;
    }
    r.leave();
    if (!status) return fail(stop(r, std::move(status).error(), true));
    RIDOD_TRY_VOID(r.end_map());
    return out;
  }

  JsonResult<T> array_from_text(TextReader& r) const {
    RIDOD_TRY_VOID(r.enter());
    r.eat();
    T out{};
    bool first = true;
    JsonResult<void> status = ok;
    for (std::size_t i = 0; i < fields_.size() && status; ++i) {
      auto more = r.has_next_element(first);
      if (!more) {
        status = fail(std::move(more).error());
        break;
      }
      if (!*more) {
        if (fields_[i]->defaulted) continue;
        status = fail(invalid_length(i, struct_with_elements(name_, fields_.size())));
        break;
      }
      status = fields_[i]->ops->read_text(r, out);
    }
    r.leave();
    if (!status) return fail(stop(r, std::move(status).error(), false));
    RIDOD_TRY_VOID(r.end_seq());
    return out;
  }

  std::string name_;
  Casing casing_;
  UnknownKeys unknown_;
  std::vector<std::shared_ptr<Field>> fields_;
};

template <class T>
concept DeclaredRecord = requires {
  { json_record(Tag<T>{}) } -> std::convertible_to<const RecordSpec<T>&>;
};

template <DeclaredRecord T>
struct Codec<T> {
  static const RecordSpec<T>& declared() { return json_record(Tag<T>{}); }
  static std::string expected() { return declared().description(); }
  static JsonResult<T> read_text(TextReader& r) { return declared().read_text(r); }
  static JsonResult<T> read_value(Value& v, const ReadContext& ctx) { return declared().read_value(v, ctx); }
  static void write(Writer& w, const T& value) { declared().write(w, value); }
};

}  // namespace ridod::json

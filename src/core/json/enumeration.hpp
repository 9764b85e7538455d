// Enumerations: unit enumerations carried as one identifier string
// (EnumTable), and enumerations whose variants carry records, either
// adjacently tagged ({"name": ..., "args": ...} or [name, args]) or
// internally tagged ({"kind": ..., the variant's own keys}). See json.hpp.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/escape.hpp"
#include "core/json/record.hpp"

namespace ridod::json {

namespace detail {
// Matches `id` against `names` byte for byte; -1 when nothing matches.
int match_name(const std::vector<std::string>& names, std::string_view id);
// The views point into the strings of `names`, so they must not outlive that vector or be used
// after it changes.
std::vector<std::string_view> views(const std::vector<std::string>& names);
// Reads the one-key form of an identifier from text: the reader stands at
// '{'. Gives the key; the caller matches it, then calls
// `text_single_key_end` to read ": null }".
JsonResult<std::string> text_single_key_begin(TextReader& r);
// Expects the reader just after the key's closing quote and, on success, leaves it after '}'.
JsonResult<void> text_single_key_end(TextReader& r);
}  // namespace detail

// The identifiers of one enumeration without data, in declared order.
template <class E>
class EnumTable {
public:
  // Pairs given here may carry arbitrary values. Nothing checks for repeats: of two equal
  // identifiers the first is matched, and of two identifiers with one value both can be read but
  // the first is written.
  EnumTable(std::string_view name, std::initializer_list<std::pair<std::string_view, E>> entries) : name_(name) {
    for (const auto& [id, value] : entries) {
      ids_.emplace_back(id);
      values_.push_back(value);
    }
  }

  // A table whose enumerators are 0, 1, 2, ... in the order of `ids`.
  static EnumTable sequential(std::string_view name, std::initializer_list<std::string_view> ids) {
    // Starts from an empty list of pairs and fills the two vectors directly.
    EnumTable table(name, {});
    int i = 0;
    for (auto id : ids) {
      table.ids_.emplace_back(id);
      // The cast relies on enumerators without gaps. For SearchDepth, "quick" becomes value 0 and
      // "deep" value 1. The number of identifiers is not compared with the enumeration, which is
      // what lets a catch-all enumerator stay out of the list.
      table.values_.push_back(static_cast<E>(i++));
    }
    return table;
  }

  // The last variant takes every identifier that matches nothing else.
  // `written` is its identifier when written; without one, writing it fails
  // with "the enum variant <Enum>::<variant> cannot be serialized".
  EnumTable& catch_all(E value, std::string_view variant_name, std::optional<std::string_view> written) {
    // The value is kept apart from ids_ and values_, so identifiers() does not show the catch-all.
    catch_all_ = value;
    catch_all_name_ = std::string(variant_name);
    if (written) catch_all_written_ = std::string(*written);
    return *this;
  }

  const std::string& name() const noexcept { return name_; }
  const std::vector<std::string>& identifiers() const noexcept { return ids_; }

  // match_identifier: exact bytes; the catch-all or the unknown-variant
  // error when nothing matches.
  JsonResult<E> match(std::string_view id) const {
    const int index = detail::match_name(ids_, id);
    // Listed identifiers take precedence, and the index is valid for values_ because both vectors
    // grow together.
    if (index >= 0) return values_[index];
    if (catch_all_) return *catch_all_;
    // Only tables without a catch-all get this far, so the error can list the complete set of
    // accepted identifiers.
    const auto names = detail::views(ids_);
    return fail(unknown_variant(id, names));
  }

  // The identifier written for `value`; none for an unwritable catch-all.
  std::optional<std::string_view> identifier(E value) const {
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (values_[i] == value) return std::string_view(ids_[i]);
    }
    // Asked after the list, so a catch-all value that is also listed is written with its listed
    // identifier.
    if (catch_all_ && *catch_all_ == value && catch_all_written_) return std::string_view(*catch_all_written_);
    return std::nullopt;
  }

  // write_enum_identifier
  void write(Writer& w, E value) const {
    if (auto id = identifier(value)) {
      w.string(*id);
      return;
    }
    // write returns nothing, so the error is handed to the writer. UploadOrigin::unknown gives
    // "the enum variant UploadOrigin::Unknown cannot be serialized".
    w.fail(custom_error("the enum variant " + name_ + "::" + catch_all_name_ + " cannot be serialized"));
  }

  // read_enum_from_json_value: a string, or an object with one key whose
  // value is null.
  JsonResult<E> read_value(Value& v) const {
    if (v.is_string()) return match(v.as_string());
    if (v.is_object()) {
      auto& object = v.as_object();
      // Checked before begin() is dereferenced, as the object may be empty. {} and objects with
      // two or more keys give the same error.
      if (object.size() != 1) return fail(invalid_value(Found::map(), expected::single_key_map));
      auto& [key, content] = *object.begin();
      // The key is judged before its content: {"bogus": 5} is reported as an unknown variant,
      // {"quick": 5} as a wrong type. In a table with a catch-all, {"bogus": null} yields the
      // catch-all.
      auto variant = match(key);
      if (!variant) return variant;
      if (!content.is_null()) return fail(invalid_type(found_of(content), expected::unit));
      return variant;
    }
    return fail(invalid_type(found_of(v), expected::string_or_map));
  }

  // read_variant_identifier: a bare string only.
  JsonResult<E> read_identifier(const Value& v) const {
    if (!v.is_string()) return fail(invalid_type(found_of(v), expected::variant_identifier));
    return match(v.as_string());
  }

  // read_enum_from_json_text: a string, or {"identifier": null}.
  JsonResult<E> read_text(TextReader& r) const {
    const auto c = r.peek_non_ws();
    if (!c) return fail(r.peek_error("EOF while parsing a value", ErrorCategory::eof));
    if (*c == '"') {
      r.eat();
      auto id = r.string_after_quote();
      if (!id) return fail(std::move(id).error());
      auto variant = match(*id);
      // match works on the bare string and knows nothing of the reader, so its error goes through
      // r.fix; errors raised by the reader are returned as they come.
      if (!variant) return fail(r.fix(std::move(variant).error()));
      return variant;
    }
    if (*c == '{') {
      // Once enter has succeeded, each way out of this branch calls leave exactly once. A new
      // early return must do the same, or the reader's nesting state is left unbalanced.
      RIDOD_TRY_VOID(r.enter());
      auto key = detail::text_single_key_begin(r);
      if (!key) {
        r.leave();
        return fail(std::move(key).error());
      }
      // Matched before ": null }" is read, so an unknown key is reported even when what follows it
      // is malformed.
      auto variant = match(*key);
      if (!variant) {
        r.leave();
        return fail(r.fix(std::move(variant).error()));
      }
      auto end = detail::text_single_key_end(r);
      // Called before `end` is examined, so one call covers both success and failure.
      r.leave();
      if (!end) return fail(std::move(end).error());
      return variant;
    }
    return fail(r.peek_error("expected value"));
  }

  // read_tag_element: the next element of an array being read from text as
  // a tag; none when the array has no further element.
  JsonResult<std::optional<E>> read_tag_element(TextReader& r, bool& first) const {
    auto more = r.has_next_element(first);
    if (!more) return fail(std::move(more).error());
    // The end of the array is a success holding an empty optional, which the caller must tell
    // apart from an error. The one-key object form is not accepted for a tag here.
    if (!*more) return std::optional<E>();
    const auto c = r.peek_non_ws();
    if (!c || *c != '"') return fail(r.invalid_type_here(expected::variant_identifier));
    r.eat();
    auto id = r.string_after_quote();
    if (!id) return fail(std::move(id).error());
    auto variant = match(*id);
    if (!variant) return fail(r.fix(std::move(variant).error()));
    return std::optional<E>(*variant);
  }

private:
  std::string name_;
  std::vector<std::string> ids_;
  std::vector<E> values_;
  std::optional<E> catch_all_;
  std::string catch_all_name_;
  std::optional<std::string> catch_all_written_;
};

// Holds for a type as soon as a matching json_enum overload can be found for its tag; there is no
// other registration.
template <class E>
concept DeclaredEnum = requires {
  { json_enum(Tag<E>{}) } -> std::convertible_to<const EnumTable<E>&>;
};

template <DeclaredEnum E>
struct Codec<E> {
  static const EnumTable<E>& table() { return json_enum(Tag<E>{}); }
  static std::string expected() { return std::string(expected::string_or_map); }
  static JsonResult<E> read_text(TextReader& r) { return table().read_text(r); }
  static JsonResult<E> read_value(Value& v, const ReadContext& ctx) {
    // Kept instead of returned at once, because a failure may still need the variant's name added
    // to the error path.
    auto result = table().read_value(v);
    // Only a content that is not null fails below the one-key object.
    if (!result && v.is_object() && v.as_object().size() == 1 && !v.as_object().begin()->second.is_null() &&
        table().match(v.as_object().begin()->first)) {
      // Reached for {"quick": 5}: the key is a valid SearchDepth, so the fault lies inside that
      // variant. {"bogus": 5} does not come here, since the key itself is at fault.
      ctx.step_variant(v.as_object().begin()->first);
    }
    return result;
  }
  static void write(Writer& w, E value) { table().write(w, value); }
};

// ---- Tagged enumerations ----------------------------------------------------

namespace detail {

// One variant of a tagged enumeration: how its content is read and
// written. `Content` is std::monostate for a variant without content.
template <class T>
struct VariantOps {
  // The forms below choose a variant by an index known only at run time, while std::variant needs
  // it at compile time. These virtual functions bridge the two, with one object per alternative.
  virtual ~VariantOps() = default;
  virtual bool unit() const = 0;
  virtual JsonResult<void> read_value(Value& v, T& out, const ReadContext& ctx) const = 0;
  // `positional` decides the source: when null the record is read from `fields`, otherwise from
  // the array starting at `offset`, and `fields` is ignored.
  virtual JsonResult<void> read_fields(Object& fields, Array* positional, std::size_t offset, T& out,
                                       const ReadContext& ctx) const = 0;
  virtual void write_content(Writer& w, const T& value) const = 0;
  virtual void write_members(Writer& w, const T& value) const = 0;
};

template <class T, class V, std::size_t I>
struct VariantAt final : VariantOps<T> {
  using Content = std::variant_alternative_t<I, V>;
  explicit VariantAt(V T::*m) : member(m) {}
  bool unit() const override { return std::is_same_v<Content, std::monostate>; }
  JsonResult<void> read_value(Value& v, T& out, const ReadContext& ctx) const override {
    // The content is read completely before `out` is touched, so a failed read leaves the variant
    // member as it was.
    auto content = Codec<Content>::read_value(v, ctx);
    if (!content) return fail(std::move(content).error());
    (out.*member).template emplace<I>(std::move(*content));
    return ok;
  }
  JsonResult<void> read_fields(Object& fields, Array* positional, std::size_t offset, T& out,
                               const ReadContext& ctx) const override {
    // A variant without fields looks at neither source, so remaining keys or elements are not
    // examined.
    if constexpr (std::is_same_v<Content, std::monostate>) {
      (void)fields, (void)positional, (void)offset, (void)ctx;
      (out.*member).template emplace<I>();
      return ok;
    } else if constexpr (DeclaredRecord<Content>) {
      const auto& declared = json_record(Tag<Content>{});
      auto content = positional ? declared.from_array(*positional, offset, ctx) : declared.from_object(fields, ctx);
      if (!content) return fail(std::move(content).error());
      (out.*member).template emplace<I>(std::move(*content));
      return ok;
    } else {
      (void)fields, (void)positional, (void)offset, (void)out, (void)ctx;
      // A run-time error because both forms share this class: its virtual functions are also
      // compiled for adjacent contents that are not records, where a static assertion would stop
      // the build.
      return fail(custom_error("the variant's content is not a record"));
    }
  }
  void write_content(Writer& w, const T& value) const override {
    // std::get throws when another alternative is active, so the caller must pick this object by
    // the value's own index, as both write functions do.
    Codec<Content>::write(w, std::get<I>(value.*member));
  }
  void write_members(Writer& w, const T& value) const override {
    // Writes keys only; the caller has already opened the object and closes it. A variant without
    // fields adds nothing.
    if constexpr (DeclaredRecord<Content>) {
      json_record(Tag<Content>{}).write_members(w, std::get<I>(value.*member));
    } else {
      (void)w, (void)value;
    }
  }
  V T::*member;
};

template <class T, class V, std::size_t... I>
std::vector<std::shared_ptr<const VariantOps<T>>> variant_ops(V T::*member, std::index_sequence<I...>) {
  // The pack runs from 0 upwards, so element i serves alternative i. shared_ptr fits the braced
  // list, whose elements can only be copied, and keeps the forms copyable.
  return {std::make_shared<const VariantAt<T, V, I>>(member)...};
}

}  // namespace detail

struct AdjacentOptions {
  // These views are stored in the form without a copy, so the text behind them must live as long
  // as the form, as string literals do.
  std::string_view tag = "name";
  std::string_view content = "args";
  // Keys other than the tag and the content are skipped instead of refused.
  bool skip_unknown_keys = false;
};

// An adjacently tagged enumeration: T holds a std::variant member whose
// alternatives are the contents of the variants, in the order of `names`.
template <class T>
class AdjacentForm {
public:
  // Needs one name per alternative of V, in the same order: the index of the active alternative
  // selects both the name and its operations. V itself is not kept in the type of the form; only
  // ops_ and index_ know it.
  template <class V>
  AdjacentForm(std::string_view name, V T::*member, std::initializer_list<std::string_view> names,
               AdjacentOptions options = {})
      : name_(name), options_(options),
        ops_(detail::variant_ops(member, std::make_index_sequence<std::variant_size_v<V>>{})),
        index_([member](const T& value) { return (value.*member).index(); }) {
    for (auto n : names) names_.emplace_back(n);
  }

  std::string description() const { return adjacent_description(name_); }
  const std::vector<std::string>& names() const noexcept { return names_; }

  JsonResult<T> read_value(Value& v, const ReadContext& ctx) const {
    if (v.is_object()) return from_object(v.as_object());
    if (v.is_array()) return from_array(v.as_array(), ctx);
    return fail(invalid_type(found_of(v), description()));
  }

  JsonResult<T> read_text(TextReader& r) const {
    const auto c = r.peek_non_ws();
    if (!c) return fail(r.peek_error("EOF while parsing a value", ErrorCategory::eof));
    // Tested before parsing, so a number or string is refused with this type's description and its
    // value is not read.
    if (*c != '{' && *c != '[') return fail(r.invalid_type_here(description()));
    // The value is parsed whole first, because the content may precede the tag, as in {"args":
    // ..., "name": ...}, and cannot be interpreted until the tag is known.
    auto v = r.value();
    if (!v) return fail(std::move(v).error());
    auto result = read_value(*v, ReadContext{});
    if (!result) return fail(r.fix(std::move(result).error()));
    return result;
  }

  void write(Writer& w, const T& value) const {
    const std::size_t i = index_(value);
    w.begin_object();
    w.key(options_.tag);
    w.string(names_[i]);
    // A variant without content is written with its tag alone, {"name": "x"}; from_object accepts
    // that form again.
    if (!ops_[i]->unit()) {
      w.key(options_.content);
      ops_[i]->write_content(w, value);
    }
    w.end_object();
  }

private:
  JsonResult<int> match(std::string_view id) const {
    const int index = detail::match_name(names_, id);
    if (index >= 0) return index;
    const auto views = detail::views(names_);
    return fail(unknown_variant(id, views));
  }

  // The name in object form: a string or a one-key object with null.
  JsonResult<int> name_from_value(Value& v) const {
    // Used for the object form only. In the array form the name must be a bare string.
    if (v.is_string()) return match(v.as_string());
    if (v.is_object()) {
      auto& object = v.as_object();
      if (object.size() != 1) return fail(invalid_value(Found::map(), expected::single_key_map));
      auto& [key, content] = *object.begin();
      auto index = match(key);
      if (!index) return index;
      if (!content.is_null()) return fail(invalid_type(found_of(content), expected::unit));
      return index;
    }
    return fail(invalid_type(found_of(v), expected::string_or_map));
  }

  JsonResult<T> from_object(Object& object) const {
    Value* content = nullptr;
    std::optional<int> variant;
    for (auto& [key, element] : object) {
      if (key == options_.content) {
        // Only remembered here and read after the loop, when the variant is certain. The pointer
        // stays valid because the loop does not alter the object.
        content = &element;
      } else if (key == options_.tag) {
        auto index = name_from_value(element);
        // A bad tag ends the loop at once, so with several faults the order of the keys decides
        // which one is reported.
        if (!index) return fail(std::move(index).error());
        variant = *index;
      } else if (!options_.skip_unknown_keys) {
        std::string allowed;
        append_quoted(allowed, options_.tag);
        allowed += " or ";
        append_quoted(allowed, options_.content);
        return fail(invalid_value(Found::string(key), allowed));
      }
    }
    // Comes before the check for content, so {} is reported as lacking the tag.
    if (!variant) return fail(missing_field(options_.tag));
    T out{};
    const auto& ops = *ops_[*variant];
    if (!content) {
      // Absent content is tolerated only for a variant without any; its codec is then given a
      // null, as if the key had been present with that value.
      if (!ops.unit()) return fail(missing_field(options_.content));
      Value null;
      RIDOD_TRY_VOID(ops.read_value(null, out, ReadContext{true}));
      return out;
    }
    RIDOD_TRY_VOID(ops.read_value(*content, out, ReadContext{true}));
    return out;
  }

  JsonResult<T> from_array(Array& array, const ReadContext& ctx) const {
    if (array.empty()) return fail(invalid_length(0, description()));
    if (!array[0].is_string()) return fail(invalid_type(found_of(array[0]), expected::variant_identifier));
    auto index = match(array[0].as_string());
    if (!index) return fail(std::move(index).error());
    // Two elements are required even for a variant without content. The name is matched earlier,
    // so ["bogus"] is an unknown variant, while a valid name alone gives length 1.
    if (array.size() < 2) return fail(invalid_length(1, description()));
    T out{};
    RIDOD_TRY_VOID(ops_[*index]->read_value(array[1], out, ReadContext{}));
    // Surplus elements are reported last: in a three-element array an error in the content wins
    // over the length.
    if (array.size() > 2) return fail(detail::too_long(array.size(), 2, ctx));
    return out;
  }

  std::string name_;
  AdjacentOptions options_;
  std::vector<std::string> names_;
  std::vector<std::shared_ptr<const detail::VariantOps<T>>> ops_;
  std::function<std::size_t(const T&)> index_;
};

template <class T>
concept DeclaredAdjacent = requires {
  { json_adjacent(Tag<T>{}) } -> std::convertible_to<const AdjacentForm<T>&>;
};

template <DeclaredAdjacent T>
struct Codec<T> {
  static const AdjacentForm<T>& declared() { return json_adjacent(Tag<T>{}); }
  static std::string expected() { return declared().description(); }
  static JsonResult<T> read_text(TextReader& r) { return declared().read_text(r); }
  static JsonResult<T> read_value(Value& v, const ReadContext& ctx) { return declared().read_value(v, ctx); }
  static void write(Writer& w, const T& value) { declared().write(w, value); }
};

// An internally tagged enumeration: the tag sits among the variant's own
// keys (object form) or first (array form). The alternatives of T's
// std::variant member are declared records, or std::monostate for a
// variant without fields.
template <class T>
class InternalForm {
public:
  // As in AdjacentForm, names go by the order of the alternatives. Here the tag is copied into a
  // string, so the argument need not outlive the call.
  template <class V>
  InternalForm(std::string_view name, V T::*member, std::initializer_list<std::string_view> names,
               std::string_view tag = "kind")
      : name_(name), tag_(tag),
        ops_(detail::variant_ops(member, std::make_index_sequence<std::variant_size_v<V>>{})),
        index_([member](const T& value) { return (value.*member).index(); }) {
    for (auto n : names) names_.emplace_back(n);
  }

  std::string description() const { return internal_description(name_); }

  JsonResult<T> read_value(Value& v, const ReadContext&) const {
    if (v.is_object()) {
      Object& object = v.as_object();
      Value* tag = object.find(tag_);
      if (!tag) return fail(missing_field(tag_));
      auto index = identifier(*tag);
      if (!index) return fail(std::move(index).error());
      // The tag must go before the record reads the object, or the record would meet a key that is
      // not its own. This changes the caller's value, so the same Value cannot be read a second
      // time. It also invalidates `tag`, which is why the index is taken first.
      object.erase(tag_);
      T out{};
      RIDOD_TRY_VOID(ops_[*index]->read_fields(object, nullptr, 0, out, ReadContext{true}));
      return out;
    }
    if (v.is_array()) {
      Array& array = v.as_array();
      // An empty array counts as a missing tag here, where AdjacentForm reports a wrong length.
      if (array.empty()) return fail(missing_field(tag_));
      auto index = identifier(array[0]);
      if (!index) return fail(std::move(index).error());
      T out{};
      // Only fills the reference parameter; the non-null array makes read_fields take the
      // positional path, and offset 1 skips the tag at element 0.
      Object none;
      RIDOD_TRY_VOID(ops_[*index]->read_fields(none, &array, 1, out, ReadContext{true}));
      return out;
    }
    return fail(invalid_type(found_of(v), description()));
  }

  JsonResult<T> read_text(TextReader& r) const {
    const auto c = r.peek_non_ws();
    if (!c) return fail(r.peek_error("EOF while parsing a value", ErrorCategory::eof));
    if (*c != '{' && *c != '[') return fail(r.invalid_type_here(description()));
    auto v = r.value();
    if (!v) return fail(std::move(v).error());
    auto result = read_value(*v, ReadContext{});
    if (!result) return fail(r.fix(std::move(result).error()));
    return result;
  }

  void write(Writer& w, const T& value) const {
    const std::size_t i = index_(value);
    w.begin_object();
    w.key(tag_);
    w.string(names_[i]);
    // Tag and members share one object, so a record must not declare a key equal to the tag, or
    // that key would appear twice.
    ops_[i]->write_members(w, value);
    w.end_object();
  }

private:
  JsonResult<int> identifier(const Value& v) const {
    // Stricter than the name in AdjacentForm's object form: {"x": null} is not accepted as a tag.
    if (!v.is_string()) return fail(invalid_type(found_of(v), expected::variant_identifier));
    const int index = detail::match_name(names_, v.as_string());
    if (index >= 0) return index;
    const auto views = detail::views(names_);
    return fail(unknown_variant(v.as_string(), views));
  }

  std::string name_;
  std::string tag_;
  std::vector<std::string> names_;
  std::vector<std::shared_ptr<const detail::VariantOps<T>>> ops_;
  std::function<std::size_t(const T&)> index_;
};

template <class T>
concept DeclaredInternal = requires {
  { json_internal(Tag<T>{}) } -> std::convertible_to<const InternalForm<T>&>;
};

// The constrained Codec specializations have no order among themselves, so a type may satisfy only
// one of DeclaredEnum, DeclaredAdjacent and DeclaredInternal; with two, Codec<T> is ambiguous and
// does not compile.
template <DeclaredInternal T>
struct Codec<T> {
  static const InternalForm<T>& declared() { return json_internal(Tag<T>{}); }
  static std::string expected() { return declared().description(); }
  static JsonResult<T> read_text(TextReader& r) { return declared().read_text(r); }
  static JsonResult<T> read_value(Value& v, const ReadContext& ctx) { return declared().read_value(v, ctx); }
  static void write(Writer& w, const T& value) { declared().write(w, value); }
};

}  // namespace ridod::json

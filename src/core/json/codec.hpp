// Codec<T>: how one C++ type is read from JSON text, read from a value tree
// and written. Specialisations here cover the scalars and the standard
// containers; records, enumerations and tagged enumerations get theirs from
// their declarations (record.hpp, enumeration.hpp). See json.hpp for the
// overview and the rules every codec keeps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/error.hpp"
#include "core/json/text_reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace ridod::json {

// Names a type for the declaration functions found by argument-dependent
// lookup (json_record, json_enum, json_adjacent, json_internal).
template <class T>
struct Tag {};

// The way from a failing value out to the value a reading started at,
// innermost step first. A reader given one records its own step when a
// failure passes through it, so that callers can say where in a document
// reading stopped. Content read from buffered entries adds no step.
struct LocationStep {
  enum class Kind { key, index, variant };
  Kind kind = Kind::key;
  std::string name;       // key and variant steps
  std::size_t index = 0;  // index steps
};
using LocationTrail = std::vector<LocationStep>;

// How a value being read reached the reader. Content that had to be looked
// at before its type was known (the arguments of an adjacently tagged
// request, the fields of an internally tagged record) is "buffered"; it
// reads by the same rules except for the text of an over-long array.
struct ReadContext {
  bool buffered = false;
  LocationTrail* trail = nullptr;  // none: no location is kept

  void step_key(std::string_view key) const {
    if (trail) trail->push_back(LocationStep{LocationStep::Kind::key, std::string(key), 0});
  }
  void step_index(std::size_t i) const {
    if (trail) trail->push_back(LocationStep{LocationStep::Kind::index, {}, i});
  }
  void step_variant(std::string_view name) const {
    if (trail) trail->push_back(LocationStep{LocationStep::Kind::variant, std::string(name), 0});
  }
};

// The found part of a value tree node.
Found found_of(const Value& v);

template <class T>
struct Codec;  // specialised per kind of type

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept HasEmpty = requires(const T& t) {
  { t.empty() } -> std::convertible_to<bool>;
};

// The error of an over-long array read by position.
inline Error too_long(std::size_t length, std::size_t consumed, const ReadContext& ctx) {
  if (ctx.buffered) return invalid_length(length, elements_in_sequence(consumed));
  return invalid_length(length, expected::fewer_in_array);
}

template <class U>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(U) == 1) return "u8";
  else if constexpr (sizeof(U) == 2) return "u16";
  else if constexpr (sizeof(U) == 4) return "u32";
  else return "u64";
}

template <class S>
constexpr std::string_view signed_name() {
  if constexpr (sizeof(S) == 4) return "i32";
  else return "i64";
}

// Reads a number at the text position, or the wrong-kind error for
// whatever stands there.
JsonResult<Number> text_number(TextReader& r, std::string_view expected);

template <class I>
JsonResult<I> integer_from(const Number& n, std::string_view name) {
  if (n.kind == Kind::floating) return fail(invalid_type(Found::floating(n.f), name));
  if constexpr (std::is_unsigned_v<I>) {
    if (n.kind == Kind::signed_int) return fail(invalid_value(Found::signed_int(n.i), name));
    if (n.u > std::numeric_limits<I>::max()) return fail(invalid_value(Found::unsigned_int(n.u), name));
    return static_cast<I>(n.u);
  } else {
    if (n.kind == Kind::unsigned_int) {
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return fail(invalid_value(Found::unsigned_int(n.u), name));
      return static_cast<I>(n.u);
    }
    if (n.i < std::numeric_limits<I>::min()) return fail(invalid_value(Found::signed_int(n.i), name));
    return static_cast<I>(n.i);
  }
}

inline std::optional<Number> number_of(const Value& v) {
  Number n;
  switch (v.kind()) {
    case Kind::unsigned_int: n.kind = Kind::unsigned_int; n.u = v.as_unsigned(); return n;
    case Kind::signed_int: n.kind = Kind::signed_int; n.i = v.as_signed(); return n;
    case Kind::floating: n.kind = Kind::floating; n.f = v.as_float(); return n;
    default: return std::nullopt;
  }
}

}  // namespace detail

// ---- Public entry points --------------------------------------------------

namespace detail {

template <class T>
concept ReadsTextInPlace = requires(TextReader& r, T& out) {
  { Codec<T>::read_text_into(r, out) } -> std::same_as<JsonResult<void>>;
};

// Reads one T at the reader's position into `out`, which holds a
// default-made T (as T{} makes it). Codecs that can fill the target where
// it stands do so, so that a record's strings and nested records are not
// moved through a result at every level; the others read by value.
template <class T>
JsonResult<void> read_text_into(TextReader& r, T& out) {
  if constexpr (ReadsTextInPlace<T>) {
    return Codec<T>::read_text_into(r, out);
  } else {
    auto value = Codec<T>::read_text(r);
    if (!value) return fail(std::move(value).error());
    out = std::move(*value);
    return ok;
  }
}

}  // namespace detail

// Reads one T at the reader's position (white space before it is skipped).
template <class T>
JsonResult<T> read_text(TextReader& r) {
  auto result = Codec<T>::read_text(r);
  if (!result) return fail(r.fix(std::move(result).error()));
  return result;
}

// Reads a whole text as one T: only white space may follow the value.
template <class T>
JsonResult<T> from_text(std::string_view text) {
  TextReader r(text);
  auto result = read_text<T>(r);
  if (!result) return result;
  RIDOD_TRY_VOID(r.end());
  return result;
}

// Reads a T from a value tree, taking strings and nested values out of it.
template <class T>
JsonResult<T> from_value(Value v, ReadContext ctx = {}) {
  return Codec<T>::read_value(v, ctx);
}

// Reads a T from buffered content (see ReadContext).
template <class T>
JsonResult<T> from_buffered_value(Value v) {
  return Codec<T>::read_value(v, ReadContext{true});
}

template <class T>
void write(Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

// The JSON text of a value; fails only for values that cannot be written.
template <class T>
Result<std::string, Error> to_json_text(const T& value, Style style = Style::compact) {
  Writer w(style);
  Codec<T>::write(w, value);
  return std::move(w).finish();
}

// The value tree of a value (object keys then sort in ascending byte order).
template <class T>
JsonResult<Value> to_value(const T& value) {
  auto text = to_json_text(value);
  if (!text) return fail(std::move(text).error());
  TextReader r(*text);
  return r.value();
}

// ---- Scalars --------------------------------------------------------------

template <>
struct Codec<bool> {
  static std::string expected() { return std::string(expected::boolean); }
  static JsonResult<bool> read_text(TextReader& r) {
    const auto c = r.peek_non_ws();
    if (!c) return fail(r.peek_error("EOF while parsing a value", ErrorCategory::eof));
    if (*c == 't') {
      r.eat();
      RIDOD_TRY_VOID(r.ident("rue"));
      return true;
    }
    if (*c == 'f') {
      r.eat();
      RIDOD_TRY_VOID(r.ident("alse"));
      return false;
    }
    return fail(r.invalid_type_here(expected::boolean));
  }
  static JsonResult<bool> read_value(Value& v, const ReadContext&) {
    if (v.is_bool()) return v.as_bool();
    return fail(invalid_type(found_of(v), expected::boolean));
  }
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && (std::is_unsigned_v<I> || sizeof(I) >= 4))
struct Codec<I> {
  static constexpr std::string_view name() {
    if constexpr (std::is_unsigned_v<I>) return detail::unsigned_name<I>();
    else return detail::signed_name<I>();
  }
  static std::string expected() { return std::string(name()); }
  static JsonResult<I> read_text(TextReader& r) {
    auto n = detail::text_number(r, name());
    if (!n) return fail(std::move(n).error());
    auto result = detail::integer_from<I>(*n, name());
    if (!result) return fail(r.fix(std::move(result).error()));
    return result;
  }
  static JsonResult<I> read_value(Value& v, const ReadContext&) {
    const auto n = detail::number_of(v);
    if (!n) return fail(invalid_type(found_of(v), name()));
    return detail::integer_from<I>(*n, name());
  }
  static void write(Writer& w, I n) {
    if constexpr (std::is_unsigned_v<I>) w.unsigned_int(n);
    else w.signed_int(n);
  }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static double convert(const Number& n) {
    switch (n.kind) {
      case Kind::unsigned_int: return static_cast<double>(n.u);
      case Kind::signed_int: return static_cast<double>(n.i);
      default: return n.f;
    }
  }
  static JsonResult<double> read_text(TextReader& r) {
    auto n = detail::text_number(r, "f64");
    if (!n) return fail(std::move(n).error());
    return convert(*n);
  }
  static JsonResult<double> read_value(Value& v, const ReadContext&) {
    const auto n = detail::number_of(v);
    if (!n) return fail(invalid_type(found_of(v), "f64"));
    return convert(*n);
  }
  static void write(Writer& w, double d) { w.floating(d); }
};

template <>
struct Codec<std::string> {
  static std::string expected() { return std::string(expected::string); }
  static JsonResult<std::string> read_text(TextReader& r) {
    std::string out;
    RIDOD_TRY_VOID(read_text_into(r, out));
    return out;
  }
  static JsonResult<void> read_text_into(TextReader& r, std::string& out) {
    const auto c = r.peek_non_ws();
    if (!c) return fail(r.peek_error("EOF while parsing a value", ErrorCategory::eof));
    if (*c != '"') return fail(r.invalid_type_here(expected::string));
    r.eat();
    return r.string_after_quote(out);
  }
  static JsonResult<std::string> read_value(Value& v, const ReadContext&) {
    if (v.is_string()) return std::move(v.as_string());
    return fail(invalid_type(found_of(v), expected::string));
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

template <>
struct Codec<std::filesystem::path> {
  static std::string expected() { return std::string(expected::path); }
  static JsonResult<std::filesystem::path> read_text(TextReader& r) {
    const auto c = r.peek_non_ws();
    if (!c) return fail(r.peek_error("EOF while parsing a value", ErrorCategory::eof));
    if (*c != '"') return fail(r.invalid_type_here(expected::path));
    r.eat();
    auto s = r.string_after_quote();
    if (!s) return fail(std::move(s).error());
    return std::filesystem::path(std::move(*s));
  }
  static JsonResult<std::filesystem::path> read_value(Value& v, const ReadContext&) {
    if (v.is_string()) return std::filesystem::path(std::move(v.as_string()));
    return fail(invalid_type(found_of(v), expected::path));
  }
  static void write(Writer& w, const std::filesystem::path& p) { w.string(p.string()); }
};

// Nothing (unit): null only.
template <>
struct Codec<std::monostate> {
  static std::string expected() { return std::string(expected::unit); }
  static JsonResult<std::monostate> read_text(TextReader& r) {
    const auto c = r.peek_non_ws();
    if (!c) return fail(r.peek_error("EOF while parsing a value", ErrorCategory::eof));
    if (*c != 'n') return fail(r.invalid_type_here(expected::unit));
    r.eat();
    RIDOD_TRY_VOID(r.ident("ull"));
    return std::monostate{};
  }
  static JsonResult<std::monostate> read_value(Value& v, const ReadContext&) {
    if (v.is_null()) return std::monostate{};
    return fail(invalid_type(found_of(v), expected::unit));
  }
  static void write(Writer& w, std::monostate) { w.null(); }
};

// Any JSON value, kept as a tree.
template <>
struct Codec<Value> {
  static std::string expected() { return std::string(expected::any_value); }
  static JsonResult<Value> read_text(TextReader& r) { return r.value(); }
  static JsonResult<Value> read_value(Value& v, const ReadContext&) { return std::move(v); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

// ---- Containers -----------------------------------------------------------

// Optional T: null (or, inside a record, an absent key) gives none.
template <class T>
struct Codec<std::optional<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  static JsonResult<std::optional<T>> read_text(TextReader& r) {
    const auto c = r.peek_non_ws();
    if (c && *c == 'n') {
      r.eat();
      RIDOD_TRY_VOID(r.ident("ull"));
      return std::optional<T>();
    }
    auto inner = Codec<T>::read_text(r);
    if (!inner) return fail(std::move(inner).error());
    return std::optional<T>(std::move(*inner));
  }
  static JsonResult<void> read_text_into(TextReader& r, std::optional<T>& out) {
    const auto c = r.peek_non_ws();
    if (c && *c == 'n') {
      r.eat();
      out.reset();
      return r.ident("ull");
    }
    return detail::read_text_into<T>(r, out.emplace());
  }
  static JsonResult<std::optional<T>> read_value(Value& v, const ReadContext& ctx) {
    if (v.is_null()) return std::optional<T>();
    auto inner = Codec<T>::read_value(v, ctx);
    if (!inner) return fail(std::move(inner).error());
    return std::optional<T>(std::move(*inner));
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
};

// List of T: an array, elements in order, duplicates kept. Nothing is
// reserved from counts in the input.
template <class T>
struct Codec<std::vector<T>> {
  static std::string expected() { return std::string(expected::sequence); }
  static JsonResult<std::vector<T>> read_text(TextReader& r) {
    std::vector<T> out;
    RIDOD_TRY_VOID(read_text_into(r, out));
    return out;
  }
  // Each element is read where it will stay, at the end of `out`.
  static JsonResult<void> read_text_into(TextReader& r, std::vector<T>& out) {
    const auto c = r.peek_non_ws();
    if (!c) return fail(r.peek_error("EOF while parsing a value", ErrorCategory::eof));
    if (*c != '[') return fail(r.invalid_type_here(expected::sequence));
    RIDOD_TRY_VOID(r.enter());
    r.eat();
    out.clear();
    bool first = true;
    for (;;) {
      auto more = r.has_next_element(first);
      if (!more) {
        r.leave();
        return fail(std::move(more).error());
      }
      if (!*more) break;
      JsonResult<void> item = ok;
      if constexpr (std::is_same_v<T, bool>) {
        auto b = Codec<bool>::read_text(r);
        if (b) out.push_back(*b);
        else item = fail(std::move(b).error());
      } else {
        item = detail::read_text_into<T>(r, out.emplace_back());
      }
      if (!item) {
        r.leave();
        out.clear();
        return fail(r.fix(std::move(item).error()));
      }
    }
    r.leave();
    return r.end_seq();
  }
  static JsonResult<std::vector<T>> read_value(Value& v, const ReadContext& ctx) {
    if (!v.is_array()) return fail(invalid_type(found_of(v), expected::sequence));
    std::vector<T> out;
    std::size_t position = 0;
    for (auto& element : v.as_array()) {
      auto item = Codec<T>::read_value(element, ctx);
      if (!item) {
        ctx.step_index(position);
        return fail(std::move(item).error());
      }
      out.push_back(std::move(*item));
      ++position;
    }
    return out;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
};

namespace detail {

// Sets read like lists (an array, elements in order, the first failing
// element ends the reading with its own text) and keep each element once:
// a repeated element is not an error, the later copy is simply dropped.
template <class Set>
struct SetCodec {
  using T = typename Set::value_type;
  static std::string expected() { return std::string(expected::sequence); }
  static Set collect(std::vector<T>&& list) {
    Set out;
    for (T& item : list) out.insert(std::move(item));
    return out;
  }
  static JsonResult<Set> read_text(TextReader& r) {
    auto list = Codec<std::vector<T>>::read_text(r);
    if (!list) return fail(std::move(list).error());
    return collect(std::move(*list));
  }
  static JsonResult<Set> read_value(Value& v, const ReadContext& ctx) {
    auto list = Codec<std::vector<T>>::read_value(v, ctx);
    if (!list) return fail(std::move(list).error());
    return collect(std::move(*list));
  }
  // An array in the set's own order (for hashed sets, its iteration order).
  static void write(Writer& w, const Set& set) {
    w.begin_array();
    for (const auto& item : set) Codec<T>::write(w, item);
    w.end_array();
  }
};

}  // namespace detail

// Ordered set of T: held in the order of T's comparison (texts in
// ascending byte order, enumerations in declared order).
template <class T, class Compare>
struct Codec<std::set<T, Compare>> : detail::SetCodec<std::set<T, Compare>> {};

// Hashed set of T.
template <class T, class Hash, class Equal>
struct Codec<std::unordered_set<T, Hash, Equal>> : detail::SetCodec<std::unordered_set<T, Hash, Equal>> {};

// Map from text to T, held in ascending byte order of the keys; a key
// repeated in text keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  using Map = std::map<std::string, T>;
  static std::string expected() { return std::string(expected::map); }
  static JsonResult<Map> read_text(TextReader& r) {
    const auto c = r.peek_non_ws();
    if (!c) return fail(r.peek_error("EOF while parsing a value", ErrorCategory::eof));
    if (*c != '{') return fail(r.invalid_type_here(expected::map));
    RIDOD_TRY_VOID(r.enter());
    r.eat();
    Map out;
    bool first = true;
    std::string key;
    for (;;) {
      auto more = r.has_next_key(first);
      if (more && *more) {
        auto step = r.key(key);
        if (step) step = r.colon();
        if (step) {
          auto item = Codec<T>::read_text(r);
          if (item) {
            out.insert_or_assign(std::move(key), std::move(*item));
            key = std::string();
            continue;
          }
          step = fail(r.fix(std::move(item).error()));
        }
        more = fail(std::move(step).error());
      }
      r.leave();
      if (!more) return fail(std::move(more).error());
      break;
    }
    RIDOD_TRY_VOID(r.end_map());
    return out;
  }
  static JsonResult<Map> read_value(Value& v, const ReadContext& ctx) {
    if (!v.is_object()) return fail(invalid_type(found_of(v), expected::map));
    Map out;
    for (auto& [key, element] : v.as_object()) {
      auto item = Codec<T>::read_value(element, ctx);
      if (!item) {
        ctx.step_key(key);
        return fail(std::move(item).error());
      }
      out.emplace_hint(out.end(), key, std::move(*item));
    }
    return out;
  }
  static void write(Writer& w, const Map& m) {
    w.begin_object();
    for (const auto& [key, item] : m) {
      w.key(key);
      Codec<T>::write(w, item);
    }
    w.end_object();
  }
};

// Pairs, triples and quadruples: arrays of exactly that many elements.
template <class... Ts>
  requires(sizeof...(Ts) >= 2 && sizeof...(Ts) <= 4)
struct Codec<std::tuple<Ts...>> {
  using Tuple = std::tuple<Ts...>;
  static constexpr std::size_t N = sizeof...(Ts);
  static std::string expected() { return tuple_description(N); }

  // The elements are read into any target that std::get reaches by
  // position (the tuple itself, or a pair).
  template <std::size_t I, class Target>
  static JsonResult<void> text_element(TextReader& r, Target& out, bool& first) {
    auto more = r.has_next_element(first);
    if (!more) return fail(std::move(more).error());
    if (!*more) return fail(invalid_length(I, expected()));
    using E = std::tuple_element_t<I, Tuple>;
    auto item = detail::read_text_into<E>(r, std::get<I>(out));
    if (!item) return fail(r.fix(std::move(item).error()));
    return ok;
  }
  template <class Target, std::size_t... I>
  static JsonResult<void> text_elements(TextReader& r, Target& out, std::index_sequence<I...>) {
    bool first = true;
    JsonResult<void> result = ok;
    ((result ? (void)(result = text_element<I>(r, out, first)) : void()), ...);
    return result;
  }
  template <class Target>
  static JsonResult<void> read_text_into(TextReader& r, Target& out) {
    const auto c = r.peek_non_ws();
    if (!c) return fail(r.peek_error("EOF while parsing a value", ErrorCategory::eof));
    if (*c != '[') return fail(r.invalid_type_here(expected::sequence));
    RIDOD_TRY_VOID(r.enter());
    r.eat();
    auto result = text_elements(r, out, std::index_sequence_for<Ts...>{});
    r.leave();
    if (!result) {
      (void)r.end_seq();
      return fail(r.fix(std::move(result).error()));
    }
    return r.end_seq();
  }
  static JsonResult<Tuple> read_text(TextReader& r) {
    Tuple out;
    RIDOD_TRY_VOID(read_text_into(r, out));
    return out;
  }

  template <std::size_t I>
  static JsonResult<void> value_element(Array& a, Tuple& out, const ReadContext& ctx) {
    if (a.size() <= I) return fail(invalid_length(I, expected()));
    using E = std::tuple_element_t<I, Tuple>;
    auto item = Codec<E>::read_value(a[I], ctx);
    if (!item) return fail(std::move(item).error());
    std::get<I>(out) = std::move(*item);
    return ok;
  }
  template <std::size_t... I>
  static JsonResult<void> value_elements(Array& a, Tuple& out, const ReadContext& ctx, std::index_sequence<I...>) {
    JsonResult<void> result = ok;
    ((result ? (void)(result = value_element<I>(a, out, ctx)) : void()), ...);
    return result;
  }
  static JsonResult<Tuple> read_value(Value& v, const ReadContext& ctx) {
    if (!v.is_array()) return fail(invalid_type(found_of(v), expected::sequence));
    Tuple out;
    RIDOD_TRY_VOID(value_elements(v.as_array(), out, ctx, std::index_sequence_for<Ts...>{}));
    if (v.as_array().size() > N) return fail(detail::too_long(v.as_array().size(), N, ctx));
    return out;
  }
  static void write(Writer& w, const Tuple& t) {
    w.begin_array();
    std::apply([&](const auto&... item) { (Codec<std::decay_t<decltype(item)>>::write(w, item), ...); }, t);
    w.end_array();
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  using Inner = Codec<std::tuple<A, B>>;
  static std::string expected() { return Inner::expected(); }
  static JsonResult<std::pair<A, B>> read_text(TextReader& r) {
    std::pair<A, B> out;
    RIDOD_TRY_VOID(Inner::read_text_into(r, out));
    return out;
  }
  static JsonResult<void> read_text_into(TextReader& r, std::pair<A, B>& out) { return Inner::read_text_into(r, out); }
  static JsonResult<std::pair<A, B>> read_value(Value& v, const ReadContext& ctx) {
    auto t = Inner::read_value(v, ctx);
    if (!t) return fail(std::move(t).error());
    return std::pair<A, B>(std::move(std::get<0>(*t)), std::move(std::get<1>(*t)));
  }
  static void write(Writer& w, const std::pair<A, B>& p) {
    w.begin_array();
    Codec<A>::write(w, p.first);
    Codec<B>::write(w, p.second);
    w.end_array();
  }
};

}  // namespace ridod::json

// Enumerations of task records that, besides their identifiers, accept the
// position of a variant when they are read from a value (buffered content
// of a snapshot, or a value tree): 0 for the first identifier, 1 for the
// next, and so on. From JSON text only the identifier forms are read.
//
// Declared like a json::EnumTable, through `json_indexed_enum` instead of
// `json_enum`:
//
//   const json::EnumTable<TaskError>& json_indexed_enum(json::Tag<TaskError>);
#pragma once

#include <concepts>
#include <string>

#include "core/json/enumeration.hpp"

namespace ridod::payload {

template <class E>
concept IndexedEnum = requires {
  { json_indexed_enum(json::Tag<E>{}) } -> std::convertible_to<const json::EnumTable<E>&>;
};

// "variant index 0 <= i < N", the expectation of a position out of range.
std::string variant_index_expectation(std::size_t count);

}  // namespace ridod::payload

namespace ridod::json {

template <payload::IndexedEnum E>
struct Codec<E> {
  static const EnumTable<E>& table() { return json_indexed_enum(Tag<E>{}); }
  static std::string expected() { return std::string(expected::string_or_map); }
  static JsonResult<E> read_text(TextReader& r) { return table().read_text(r); }
  static JsonResult<E> read_value(Value& v, const ReadContext&) {
    const auto& ids = table().identifiers();
    switch (v.kind()) {
      case Kind::unsigned_int:
        if (v.as_unsigned() < ids.size()) return table().match(ids[static_cast<std::size_t>(v.as_unsigned())]);
        return fail(invalid_value(Found::unsigned_int(v.as_unsigned()), payload::variant_index_expectation(ids.size())));
      case Kind::signed_int:
        return fail(invalid_value(Found::signed_int(v.as_signed()), payload::variant_index_expectation(ids.size())));
      default:
        return table().read_value(v);
    }
  }
  static void write(Writer& w, E value) { table().write(w, value); }
};

}  // namespace ridod::json

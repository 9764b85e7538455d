// The strict JSON layer: one reader, one set of rules, one set of texts.
//
// ---------------------------------------------------------------------------
// Reading and writing
//
//   json::from_text<T>(text)        whole text as one T (only white space may
//                                    follow); errors carry line and column
//   json::read_text<T>(reader)      one T at a TextReader's position
//   json::from_value<T>(value)      a T from a value tree (no positions)
//   json::from_buffered_value<T>(v) the same for buffered content
//   json::to_json_text(t, style)    text, keys in declared order
//   json::to_value(t)               value tree (keys then in byte order)
//   json::read_argument<T>(payload, command, key)  one command argument
//
// Every reader returns JsonResult<T> = Result<T, json::Error>; a failed
// reading leaves nothing behind. `Error::display()` is the text callers pass
// on ("invalid type: null, expected a string at line 1 column 9").
//
// ---------------------------------------------------------------------------
// Target kinds and their expected descriptions
//
//   bool "a boolean"; uint8/16/32/64_t "u8".."u64"; int32/64_t "i32" "i64";
//   double "f64" (takes integers too); std::string "a string";
//   std::filesystem::path "path string"; std::monostate (null only) "unit";
//   json::Value (anything) "any valid JSON value"; std::optional<T>;
//   std::vector<T> "a sequence"; std::set<T> and std::unordered_set<T> "a
//   sequence" too (repeated elements kept once); std::map<std::string, T> "a map";
//   std::pair / std::tuple of 2..4 "a tuple of size N".
// Integers never take floats, not even 1.0; there is no rounding anywhere.
//
// ---------------------------------------------------------------------------
// Declaring a record (one declaration gives text reader, value reader and
// writer; a record accepts an object by key or an array by position):
//
//   struct Clear { std::string install_id; CacheScope target; std::string request_id; };
//
//   // in Clear's namespace, found by argument-dependent lookup:
//   const json::RecordForm<Clear>& json_record(json::Tag<Clear>) {
//     static const auto declared = json::RecordForm<Clear>("Clear", json::Casing::camel,
//                                                      json::UnknownKeys::refuse)
//         .field("install_id", &Clear::install_id)      // key "installId"
//         .field("target", &Clear::target)
//         .field("request_id", &Clear::request_id);
//     return declared;
//   }
//
// - Fields are declared in order; that order is the order written, the
//   order of the array form and the order of names in "unknown field" texts.
// - Names are given in snake_case and spelt by the record's casing (camel
//   or snake); FieldOptions::key sets a key verbatim ("downloadURL").
// - A std::optional member is none when its key is absent or null (written
//   as null unless skip_if_none). Any other member is required ("missing
//   field `x`") unless FieldOptions::defaulted, which keeps the value of a
//   default-made record. In array form an optional field still needs its
//   element; a defaulted one does not when it and all later ones are absent.
// - Unknown keys are refused ("unknown field `x`, expected ...") or skipped.
// - From text, keys are met in text order and a repeated key is refused
//   ("duplicate field `x`"); from a value, keys are met in ascending byte
//   order (a value keeps one entry per key).
// - The record type must be default-constructible.
//
// Declaring an enumeration without data (identifiers in declared order):
//
//   const json::EnumTable<CacheScope>& json_enum(json::Tag<CacheScope>) {
//     static const json::EnumTable<CacheScope> table("CacheScope",
//         {{"shaders", CacheScope::shaders}, {"direct_storage", CacheScope::direct_storage}});
//     return table;
//   }
//
//   Read from a value: a string or a one-key object whose value is null; from
//   text the same two forms. `.catch_all(value, "Unknown", "unsupported")`
//   makes the last variant take every unknown identifier (std::nullopt as
//   the written form makes writing it fail).
//
// Declaring an adjacently tagged enumeration ({"name": ..., "args": ...} or
// [name, args]); T holds a std::variant whose alternatives are the argument
// types in the order of the names (std::monostate for a variant without
// content):
//
//   struct Request { std::variant<GetKey, Update, DeleteKey> call; };
//   const json::AdjacentForm<Request>& json_adjacent(json::Tag<Request>) {
//     static const json::AdjacentForm<Request> declared("Request", &Request::call,
//         {"preferences.get", "preferences.set", "preferences.delete"});
//     return declared;
//   }
//
//   AdjacentOptions sets other tag and content keys and lets a host skip
//   other keys instead of refusing them. In object form the arguments are
//   buffered content; in array form they are read directly.
//
// Declaring an internally tagged enumeration ({"kind": "snapshot", ...the
// variant's own keys} or ["snapshot", ...fields]): json_internal returning
// an InternalForm<T>, built like AdjacentForm with the tag key ("kind" by
// default); its alternatives are declared records or std::monostate.
//
// ---------------------------------------------------------------------------
// Text rules: UTF-8 only (invalid bytes inside a string: "invalid unicode
// code point"); no byte-order mark (it is "expected value" at column 1);
// numbers: a non-negative integer is unsigned, a negative one signed, one
// with a fraction or exponent a float; integers beyond 64 bits become
// floats; at most 127 nested arrays and objects. Positions: line from 1,
// column = bytes of the line consumed.
//
// Writers: compact or pretty (two blanks per level, ": "); records write keys
// in declared order; value trees write keys in ascending byte order; the
// canonical form for digests is to_canonical_text (writer.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/json/codec.hpp"
#include "core/json/enumeration.hpp"
#include "core/json/error.hpp"
#include "core/json/record.hpp"
#include "core/json/text_reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace ridod::json {

// Reads the argument `key` of a command call from its argument object.
// `payload` is null when the call carried raw bytes instead of JSON. A
// failure is the command's error text: "invalid args `key` for command
// `command`: <reason>".
template <class T>
Result<T, std::string> read_argument(const Value* payload, std::string_view command, std::string_view key) {
  note_argument_key(command, key);
  if (payload == nullptr) return fail(command_invalid_args(key, command, command_bytes_payload(command, key)));
  const Value* found = payload->is_object() ? payload->as_object().find(key) : nullptr;
  if (found == nullptr) {
    if constexpr (detail::is_optional<T>::value) {
      return T();
    } else {
      return fail(command_invalid_args(key, command, command_missing_key(command, key)));
    }
  }
  auto result = from_value<T>(*found);
  if (!result) return fail(command_invalid_args(key, command, result.error().display()));
  return std::move(*result);
}

}  // namespace ridod::json

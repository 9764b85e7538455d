/*
 * Supports the codecs' error reporting: one function describes the value found in a tree, the
 * other lets only number text through to the number parser.
 */
#include "core/json/codec.hpp"

namespace ridod::json {

Found found_of(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return Found::null();
    case Kind::boolean: return Found::boolean(v.as_bool());
    case Kind::unsigned_int: return Found::unsigned_int(v.as_unsigned());
    case Kind::signed_int: return Found::signed_int(v.as_signed());
    case Kind::floating: return Found::floating(v.as_float());
    case Kind::string: return Found::string(v.as_string());
    case Kind::array: return Found::sequence();
    case Kind::object: return Found::map();
  }
  return Found::null();
}

namespace detail {

JsonResult<Number> text_number(TextReader& r, std::string_view expected) {
  const auto c = r.peek_non_ws();
  if (!c) return fail(r.peek_error("EOF while parsing a value", ErrorCategory::eof));
  // The character is only peeked, so number() still sees the sign or first digit. Text such as
  // "+1" or ".5" gets the wrong-kind error instead.
  if (*c == '-' || (*c >= '0' && *c <= '9')) return r.number();
  return fail(r.invalid_type_here(expected));
}

}  // namespace detail

}  // namespace ridod::json

/*
 * Holds the parts of identifier handling that do not depend on the enumeration type, so the
 * templates share one copy. Names are found by a linear search whose index the caller uses for its
 * parallel lists. For the {"name": null} form, one function reads up to the end of the key and
 * another reads the rest, which lets the caller match the key in between.
 */
#include "core/json/enumeration.hpp"

namespace ridod::json::detail {

int match_name(const std::vector<std::string>& names, std::string_view id) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == id) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::string_view> views(const std::vector<std::string>& names) {
  return std::vector<std::string_view>(names.begin(), names.end());
}

JsonResult<std::string> text_single_key_begin(TextReader& r) {
  r.eat();  // '{'
  const auto c = r.peek_non_ws();
  if (!c) return fail(r.peek_error("EOF while parsing an object", ErrorCategory::eof));
  if (*c == '}') return fail(r.peek_error("expected value"));
  if (*c != '"') return fail(r.peek_error("key must be a string"));
  r.eat();
  return r.string_after_quote();
}

JsonResult<void> text_single_key_end(TextReader& r) {
  RIDOD_TRY_VOID(r.colon());
  const auto c = r.peek_non_ws();
  if (!c) return fail(r.peek_error("EOF while parsing a value", ErrorCategory::eof));
  // Peeked before it is consumed, so {"quick": 5} is reported as a wrong type at the value and not
  // as a misspelled null.
  if (*c != 'n') return fail(r.invalid_type_here(expected::unit));
  r.eat();
  RIDOD_TRY_VOID(r.ident("ull"));
  const auto end = r.peek_non_ws();
  if (!end) return fail(r.error("EOF while parsing an object", ErrorCategory::eof));
  // A comma ends up here too: {"quick": null, "deep": null} is refused, as one key is the limit.
  if (*end != '}') return fail(r.error("expected value"));
  r.eat();
  return ok;
}

}  // namespace ridod::json::detail

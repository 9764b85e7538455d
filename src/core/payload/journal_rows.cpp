/*
 * Reads a renewed request, a pair of request key and fingerprint, from text or from a parsed
 * value. Both paths demand exactly two elements and read the key before taking the fingerprint.
 */
#include "core/payload/journal_rows.hpp"

namespace ridod::payload {

namespace {

// The elements of the pair; the reader stands inside its brackets.
json::JsonResult<RenewedRequest> pair_elements(json::TextReader& r) {
  const std::string expected = json::tuple_description(2);
  RenewedRequest out;
  // Shared by both has_next_element calls, so the second knows an element came before.
  bool first = true;
  auto more = r.has_next_element(first);
  if (!more) return fail(std::move(more).error());
  // "[]" fails with length 0, and a lone key fails below with length 1.
  if (!*more) return fail(json::invalid_length(0, expected));
  auto key = json::Codec<RequestKey>::read_text(r);
  if (!key) return fail(std::move(key).error());
  out.key = std::move(*key);
  more = r.has_next_element(first);
  if (!more) return fail(std::move(more).error());
  if (!*more) return fail(json::invalid_length(1, expected));
  auto fingerprint = r.value();
  if (!fingerprint) return fail(std::move(fingerprint).error());
  out.fingerprint = std::move(*fingerprint);
  return out;
}

}  // namespace

json::JsonResult<RenewedRequest> read_renewed_request(json::TextReader& r) {
  const auto c = r.peek_non_ws();
  if (!c) return fail(r.peek_error("EOF while parsing a value", json::ErrorCategory::eof));
  if (*c != '[') return fail(r.invalid_type_here(json::tuple_description(2)));
  RIDOD_TRY_VOID(r.enter());
  r.eat();
  auto out = pair_elements(r);
  // Pairs with enter and runs before the result is examined, so a failed pair is left as well.
  r.leave();
  if (!out) {
    json::Error e = std::move(out).error();
    // The error from the elements is the one reported; whatever end_seq returns here is dropped.
    if (!e.has_position()) (void)r.end_seq();
    return fail(r.fix(std::move(e)));
  }
  // A third element, or anything but the closing bracket, is refused.
  RIDOD_TRY_VOID(r.end_seq());
  return out;
}

}  // namespace ridod::payload

namespace ridod::json {

JsonResult<payload::RenewedRequest> Codec<payload::RenewedRequest>::read_value(Value& v, const ReadContext& ctx) {
  if (!v.is_array()) return fail(invalid_type(found_of(v), expected()));
  auto& items = v.as_array();
  // Both length checks must precede the indexing of items[0] and items[1].
  if (items.size() < 2) return fail(invalid_length(items.size(), expected()));
  if (items.size() > 2) return fail(detail::too_long(items.size(), 2, ctx));
  auto key = Codec<payload::RequestKey>::read_value(items[0], ctx);
  if (!key) return fail(std::move(key).error());
  // Moves the fingerprint out of v, so the caller's array is no longer intact after success.
  return payload::RenewedRequest{std::move(*key), std::move(items[1])};
}

}  // namespace ridod::json

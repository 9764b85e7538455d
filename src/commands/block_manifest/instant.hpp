// Instants of the block list and its neighbours: UTC time points kept to
// the nanosecond, read from RFC 3339 texts and HTTP "Date" headers and
// written in the one RFC 3339 form the program uses.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/utc_time.hpp"
#include "core/json/json.hpp"

namespace ridod::block_manifest {

using Instant = NanosecondInstant;

// The block list's RFC 3339 form (core/base/utc_time.hpp): the minus sign
// U+2212 is taken as well as "-", and a moment the nanosecond count cannot
// hold (before 1677 or after 2262) is refused rather than wrapped.
inline std::optional<Instant> parse_rfc3339(std::string_view text) {
  const auto time = ::ridod::parse_rfc3339(text, MinusSign::ascii_or_unicode);
  if (!time) return std::nullopt;
  return to_nanosecond_instant(*time);
}
// Written in UTC with the offset "+00:00".
inline std::string format_rfc3339(Instant instant) { return ::ridod::format_rfc3339(instant, UtcSuffix::plus_zero); }
// An HTTP "Date" header (RFC 2822 form, "Sun, 06 Nov 1994 08:49:37 GMT"
// and its numeric-zone variants). Only visible ASCII and tab are allowed.
std::optional<Instant> parse_http_date(std::string_view text);

// `base + offset`, or none when the sum leaves the representable range.
std::optional<Instant> add_offset(Instant base, std::chrono::nanoseconds offset);

// The JSON form of an instant member: an RFC 3339 string.
struct Timestamp {
  Instant value{};
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

}  // namespace ridod::block_manifest

namespace ridod::json {
template <>
struct Codec<block_manifest::Timestamp> {
  static std::string expected() { return "an RFC 3339 date-time"; }
  static JsonResult<block_manifest::Timestamp> from_string(const std::string& s) {
    auto parsed = block_manifest::parse_rfc3339(s);
    if (!parsed) return fail(custom_error("invalid RFC 3339 date-time `" + s + "`"));
    return block_manifest::Timestamp{*parsed};
  }
  static JsonResult<block_manifest::Timestamp> read_text(TextReader& r) {
    auto s = Codec<std::string>::read_text(r);
    if (!s) return fail(std::move(s).error());
    return from_string(*s);
  }
  static JsonResult<block_manifest::Timestamp> read_value(Value& v, const ReadContext& ctx) {
    auto s = Codec<std::string>::read_value(v, ctx);
    if (!s) return fail(std::move(s).error());
    return from_string(*s);
  }
  static void write(Writer& w, const block_manifest::Timestamp& t) { w.string(block_manifest::format_rfc3339(t.value)); }
};
}  // namespace ridod::json

#include "core/payload/permission_approval.hpp"

#include <chrono>
#include <cstdio>

namespace ridod::payload {

namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTrailing = "trailing input";

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Reads exactly `count` digits at `pos`.
json::JsonResult<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (pos >= text.size()) return fail(json::custom_error(std::string(kTooShort)));
    const char c = text[pos];
    if (c < '0' || c > '9') return fail(json::custom_error(std::string(kInvalid)));
    value = value * 10 + (c - '0');
    ++pos;
  }
  return value;
}

json::JsonResult<void> expect(std::string_view text, std::size_t& pos, std::string_view choices) {
  if (pos >= text.size()) return fail(json::custom_error(std::string(kTooShort)));
  if (choices.find(text[pos]) == std::string_view::npos) return fail(json::custom_error(std::string(kInvalid)));
  ++pos;
  return ok;
}

}  // namespace

std::string format_rfc3339_utc(UtcTime time) {
  const std::int64_t days = floor_div(time.seconds, 86400);
  const std::int64_t rest = time.seconds - days * 86400;
  const year_month_day date{sys_days{std::chrono::days{days}}};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  std::string out = buffer;
  if (time.nanos != 0) {
    if (time.nanos % 1000000 == 0) {
      std::snprintf(buffer, sizeof buffer, ".%03u", time.nanos / 1000000);
    } else if (time.nanos % 1000 == 0) {
      std::snprintf(buffer, sizeof buffer, ".%06u", time.nanos / 1000);
    } else {
      std::snprintf(buffer, sizeof buffer, ".%09u", time.nanos);
    }
    out += buffer;
  }
  out += 'Z';
  return out;
}

json::JsonResult<UtcTime> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  auto y = digits(text, pos, 4);
  if (!y) return fail(std::move(y).error());
  RIDOD_TRY_VOID(expect(text, pos, "-"));
  auto mo = digits(text, pos, 2);
  if (!mo) return fail(std::move(mo).error());
  RIDOD_TRY_VOID(expect(text, pos, "-"));
  auto d = digits(text, pos, 2);
  if (!d) return fail(std::move(d).error());
  RIDOD_TRY_VOID(expect(text, pos, "Tt "));
  auto h = digits(text, pos, 2);
  if (!h) return fail(std::move(h).error());
  RIDOD_TRY_VOID(expect(text, pos, ":"));
  auto mi = digits(text, pos, 2);
  if (!mi) return fail(std::move(mi).error());
  RIDOD_TRY_VOID(expect(text, pos, ":"));
  auto s = digits(text, pos, 2);
  if (!s) return fail(std::move(s).error());
  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return fail(json::custom_error(std::string(pos >= text.size() ? kTooShort : kInvalid)));
    for (std::size_t k = count; k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos >= text.size()) return fail(json::custom_error(std::string(kTooShort)));
  const char zone = text[pos++];
  if (zone == '+' || zone == '-') {
    auto oh = digits(text, pos, 2);
    if (!oh) return fail(std::move(oh).error());
    RIDOD_TRY_VOID(expect(text, pos, ":"));
    auto om = digits(text, pos, 2);
    if (!om) return fail(std::move(om).error());
    if (*oh > 23 || *om > 59) return fail(json::custom_error(std::string(kOutOfRange)));
    offset = (*oh * 3600 + *om * 60) * (zone == '-' ? -1 : 1);
  } else if (zone != 'Z' && zone != 'z') {
    return fail(json::custom_error(std::string(kInvalid)));
  }
  if (pos != text.size()) return fail(json::custom_error(std::string(kTrailing)));
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // A leap second (:60) is taken as the last second of its minute.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return fail(json::custom_error(std::string(kOutOfRange)));
  const std::int64_t days = sys_days{date}.time_since_epoch().count();
  const std::int64_t seconds = days * 86400 + *h * 3600 + *mi * 60 + std::min(*s, 59) - offset;
  return UtcTime{seconds, nanos};
}

const json::RecordSpec<Approval>& json_record(json::Tag<Approval>) {
  static const auto declared = json::RecordSpec<Approval>("Approval", json::Casing::snake, json::UnknownKeys::skip)
                               .field("plan_id", &Approval::plan_id)
                               .field("binding", &Approval::binding)
                               .field("fingerprint", &Approval::fingerprint)
                               .field("expires_at", &Approval::expires_at)
                               .field("writer", &Approval::writer, {.defaulted = true});
  return declared;
}

}  // namespace ridod::payload

namespace ridod::json {

JsonResult<payload::UtcTime> Codec<payload::UtcTime>::read_text(TextReader& r) {
  const auto c = r.peek_non_ws();
  if (!c) return fail(r.peek_error("EOF while parsing a value", ErrorCategory::eof));
  if (*c != '"') return fail(r.invalid_type_here(expected()));
  r.eat();
  auto text = r.string_after_quote();
  if (!text) return fail(std::move(text).error());
  auto time = payload::parse_rfc3339(*text);
  if (!time) return fail(r.fix(std::move(time).error()));
  return time;
}

JsonResult<payload::UtcTime> Codec<payload::UtcTime>::read_value(Value& v, const ReadContext&) {
  if (!v.is_string()) return fail(invalid_type(found_of(v), expected()));
  return payload::parse_rfc3339(v.as_string());
}

}  // namespace ridod::json

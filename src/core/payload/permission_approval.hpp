// A registered plan operation (`Approval`): which page registered it, the
// fingerprint a confirmation must present, when it expires and which
// permission group may take it. It travels with managed tasks in their
// journal, so its JSON form is stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/payload/permission_groups.hpp"

namespace ridod::payload {

// A moment in UTC: whole seconds since 1970-01-01T00:00:00Z and the
// nanoseconds within that second (0 to 999,999,999).
struct UtcTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// "2024-05-01T08:30:00Z", with ".123", ".123456" or ".123456789" when the
// fraction is not zero (the shortest of the three that holds it).
std::string format_rfc3339_utc(UtcTime time);
// Any RFC 3339 date-time ("T", "t" or a blank between date and time; "Z",
// "z" or a numeric offset), converted to UTC. Digits of the fraction past
// the ninth are dropped.
json::JsonResult<UtcTime> parse_rfc3339(std::string_view text);

// {"plan_id", "binding", "fingerprint", "expires_at", "writer"}, written in
// this order, all five always. writer may be left out and then reads as
// managed; other keys are skipped; the array of the five values reads too
// and may end after expires_at.
struct Approval {
  std::string plan_id;
  Binding binding;
  std::string fingerprint;
  UtcTime expires_at;
  PermissionGroup writer = PermissionGroup::managed;
  friend bool operator==(const Approval&, const Approval&) = default;
};
const json::RecordSpec<Approval>& json_record(json::Tag<Approval>);

}  // namespace ridod::payload

namespace ridod::json {

// A UTC moment travels as its RFC 3339 text.
template <>
struct Codec<payload::UtcTime> {
  static std::string expected() { return "an RFC 3339 formatted date and time string"; }
  static JsonResult<payload::UtcTime> read_text(TextReader& r);
  static JsonResult<payload::UtcTime> read_value(Value& v, const ReadContext& ctx);
  static void write(Writer& w, const payload::UtcTime& time) { w.string(payload::format_rfc3339_utc(time)); }
};

}  // namespace ridod::json

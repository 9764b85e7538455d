// A registered plan operation (`Approval`): which page registered it, the
// fingerprint a confirmation must present, when it expires and which
// permission group may take it. It travels with managed tasks in their
// journal, so its JSON form is stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/utc_time.hpp"
#include "core/json/json.hpp"
#include "core/payload/permission_groups.hpp"

namespace ridod::payload {

// A moment in UTC (core/base/utc_time.hpp); it travels as RFC 3339 text
// with the suffix "Z".
using UtcTime = ::ridod::UtcTime;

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
const json::RecordForm<Approval>& json_record(json::Tag<Approval>);

}  // namespace ridod::payload

namespace ridod::json {

// A UTC moment travels as its RFC 3339 text.
template <>
struct Codec<payload::UtcTime> {
  static std::string expected() { return "an RFC 3339 formatted date and time string"; }
  static JsonResult<payload::UtcTime> read_text(TextReader& r);
  static JsonResult<payload::UtcTime> read_value(Value& v, const ReadContext& ctx);
  static void write(Writer& w, const payload::UtcTime& time) { w.string(format_rfc3339(time, UtcSuffix::z)); }
};

}  // namespace ridod::json

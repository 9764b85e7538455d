// What a block page declares about itself: the permission names it uses and
// its preferences. The preference declarations belong to the preferences
// host, which checks them; here they stay value trees.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"

namespace ridod::blocks {

// {"permissionGroups": [...], "preferences": {key: declaration}}.
// "permissionGroups" is required; "preferences" may be left out (empty); a
// repeated member is refused and other members are skipped. The array of
// the two values reads too and may end after the first.
struct Manifest {
  std::vector<std::string> permission_groups;
  std::map<std::string, json::Value> preferences;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};
const json::RecordForm<Manifest>& json_record(json::Tag<Manifest>);

json::JsonResult<Manifest> read_manifest(std::string_view text);

}  // namespace ridod::blocks

// Where the save profiles of a GTA6 installation live and which one its
// saves are taken from: the profile-state folder holding "active.json",
// the default profile's scope, the folder of each other profile, and the
// page's view of the profiles.
//
// What the unit promises:
// - The installation's key is the GTA6 key of its runtime folder (the
//   same digest that names its snapshot store). Its profile-state folder
//   is "sp" and the key's first 24 characters below the local data
//   folder; its default scope is the first 32 characters of the SHA-256
//   of "default", a zero byte and the whole key. A key that is not 64
//   lowercase hexadecimal characters derives nothing.
// - A profile other than the default one lives in "p" and its scope
//   below the profile-state folder; a scope that is not 32 lowercase
//   hexadecimal characters, or the default scope, names no folder.
// - The save root follows the active profile: with the default profile
//   active (or no "active.json" yet) it is the runtime folder's; with
//   another one it is that profile's folder, which must hold a "data"
//   folder reached through plain folders only, with its own snapshot
//   store and restore journal named by the profile folder's key. A
//   ledger that cannot be read or breaks a rule is `unavailable` for the
//   caller and is never replaced.
// - The view of the profiles is an object with its keys in byte order:
//   `cloudEligible` (the default profile is active), `experience` (while
//   a library profile is active: {"canExit", "kind": "library"}; else
//   null), `library` (the save library's entries), `profiles` ({kind,
//   label, scope} each), `revision` (decimal text) and `scope` (the
//   active profile).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "blocks/saves/local/local_saves.hpp"
#include "core/json/value.hpp"
#include "saves/snapshot/save_profiles.hpp"

namespace ridod::blocks::saves_local {

struct Gta6ProfilePlace {
  std::filesystem::path state_folder;  // holds "active.json"
  std::string default_scope;
  std::string key;
};

std::optional<Gta6ProfilePlace> derive_gta6_profile_place(const std::filesystem::path& local_data_folder,
                                                          std::string_view key);
// The folder of a profile that is not the default one; none for another
// scope form or the default scope.
std::optional<std::filesystem::path> gta6_profile_folder(const Gta6ProfilePlace& place, std::string_view scope);

// The save root of the installation whose runtime folder is given, as its
// active profile makes it (see above), with the profile-state folder and
// the default scope filled in.
Result<SaveRoot, TaskError> gta6_profile_save_root(const std::filesystem::path& local_data_folder,
                                                   std::string install_id, const std::filesystem::path& runtime_root);

// The page's view of the ledger; `library` is given by the caller.
json::Value write_gta6_profiles_view(const saves::ProfilesLedger& ledger, json::Array library);

}  // namespace ridod::blocks::saves_local

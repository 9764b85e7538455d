// The save profiles ledger "active.json" of an installation: which save
// profile is active, the profiles (the default one first), where to return
// to after a library profile, a revision counter and the operation that
// last wrote it.
//
// What the unit promises:
// - Read strictly from one JSON value (object by key, or an array of all
//   five values, three for a profile): unknown keys ("unknown field",
//   naming the key and the declared keys), repeated keys and missing
//   required keys fail; `kind` is "default", "local" or "library" exactly.
// - Written compactly in the key order active, revision, profiles,
//   return_to, operation, the last two always written (null when none).
// - A loaded ledger must keep every rule of a stored ledger (1 to 64
//   profiles, the installation's default profile first and only, scopes
//   and operation of 32 lowercase hexadecimal digits, labels of 1 to 128
//   UTF-16 units without control characters or outer blanks, revision at
//   least 1, `active` naming a profile, `return_to` exactly while a library
//   profile is active and naming a profile that is not one); a ledger that
//   breaks one, or a file over 256 KiB, is `integrity`, never replaced by
//   the default ledger. A missing file is the default ledger at revision 0.
// - A ledger is stored only under its installation's profile lock, and
//   only when the ledger on disk, read again under that lock, is the one
//   the caller expected (none when no file exists yet): a ledger another
//   writer stored meanwhile is never overwritten, and the refusal
//   (`state_changed`) writes nothing. The stored ledger has the next
//   revision and the writing operation's id, keeps every rule above (a
//   ledger that would break one is `integrity`) and is written through a
//   flushed temporary moved over "active.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/payload/block_call_args.hpp"
#include "saves/store/save_error.hpp"

namespace ridod::saves {

inline constexpr std::string_view profiles_ledger_name = "active.json";
inline constexpr std::uint64_t profiles_ledger_cap = 262144;
inline constexpr std::string_view default_profile_label = "默认个人档";
inline constexpr std::size_t max_save_profiles = 64;

struct SaveProfile {
  std::string scope;
  std::string label;
  payload::ProfileKind kind = payload::ProfileKind::local;
  friend bool operator==(const SaveProfile&, const SaveProfile&) = default;
};
const json::RecordForm<SaveProfile>& json_record(json::Tag<SaveProfile>);

struct ProfilesLedger {
  std::string active;
  std::uint64_t revision = 0;
  std::vector<SaveProfile> profiles;
  std::optional<std::string> return_to;
  std::optional<std::string> operation;
  friend bool operator==(const ProfilesLedger&, const ProfilesLedger&) = default;
};
const json::RecordForm<ProfilesLedger>& json_record(json::Tag<ProfilesLedger>);

json::JsonResult<ProfilesLedger> read_save_profiles_ledger(std::string_view text);
json::JsonResult<SaveProfile> read_save_profile(const json::Value& value);
json::JsonResult<std::vector<SaveProfile>> read_save_profile_list(const json::Value& array);
std::string write_save_profiles_ledger_text(const ProfilesLedger& ledger);

// A profile label or a save's display name: 1 to 128 UTF-16 units, no
// control character, no blank at either end.
bool is_valid_profile_label(std::string_view label);

// The ledger of an installation that has none yet.
ProfilesLedger default_profiles_ledger(std::string_view default_scope);

// The first rule a stored ledger breaks, or none.
std::optional<std::string> check_save_profiles_ledger(const ProfilesLedger& ledger, std::string_view default_scope);

// "active.json" of the profile folder, read, parsed and checked.
SaveResult<ProfilesLedger> load_save_profiles_ledger(const std::filesystem::path& profile_folder,
                                                     std::string_view default_scope);

enum class ProfilesWrite : std::uint8_t { written, state_changed };
class SaveProfileState;

// Stores `next` as the installation's ledger when the ledger on disk is
// `expected` (none: no file yet); `next.revision` is the revision it was
// made from, the stored one is that plus one.
SaveResult<ProfilesWrite> write_save_profiles_ledger(SaveProfileState& state, const std::optional<ProfilesLedger>& expected,
                                                     ProfilesLedger next, std::string_view operation_id);

// The profile state of one installation: its profile folder and default
// scope, and the lock every load and store of its ledger holds. No copy of
// the ledger is kept: the disk is read again under the lock each time.
class SaveProfileState {
public:
  SaveProfileState(std::filesystem::path profile_folder, std::string default_scope)
      : folder_(std::move(profile_folder)), default_scope_(std::move(default_scope)) {}
  SaveProfileState(const SaveProfileState&) = delete;
  SaveProfileState& operator=(const SaveProfileState&) = delete;

  const std::filesystem::path& profile_folder() const { return folder_; }
  const std::string& default_scope() const { return default_scope_; }
  // The ledger as the disk holds it now, read under the lock (the default
  // ledger at revision 0 without a file).
  SaveResult<ProfilesLedger> load();

private:
  friend SaveResult<ProfilesWrite> write_save_profiles_ledger(SaveProfileState&, const std::optional<ProfilesLedger>&,
                                                             ProfilesLedger, std::string_view);
  std::filesystem::path folder_;
  std::string default_scope_;
  std::mutex mutex_;
};

}  // namespace ridod::saves

// Whose VevidovORO saves are meant, and what Steam's cloud last recorded
// of them.
//
// VevidovORO keeps one save folder per Steam player below
// "VevidovORO/Saved/SaveGames/Steam" of its install, named by the
// player's SteamID64. The owner of an install's saves is, in this order:
// the user the running Steam client names (at once, without looking at any
// folder), the one user Steam's login list marks most recent (or, without
// such a mark, the one with the clearly newest timestamp), the player the
// user chose earlier for this install, or the one candidate when Steam's
// list gives nobody; else the owner is unknown and the page is given
// the candidates to choose from, by token only.
//
// What the unit promises:
// - Steam's folder and active user come from the prefix's registry
//   (SteamPath, ActiveProcess\ActiveUser as a four-byte DWORD of either
//   byte order), else from the native client's "~/.steam/registry.vdf".
//   The folder must exist and be reached without a link. A registry value
//   of another type or size answers unavailable; anything unreadable
//   counts as absent.
// - Steam's files are read capped at 1 MiB and through the one KeyValues
//   reader; their keys are matched without regard to ASCII case.
// - Candidate folders and pending restores are looked at only along plain
//   folder chains: a link on the way answers unavailable.
// - The remembered choice is the owner token alone, replaced atomically;
//   a file over 64 bytes or not UTF-8 counts as absent. It is never
//   written for a player other than the one Steam names.
// - The cloud facts never fail: every problem lowers them to "unknown";
//   the digest of "remotecache.vdf" tells whether the file itself was read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/json/value.hpp"
#include "core/payload/task_error.hpp"
#include "discovery/path_helpers.hpp"
#include "discovery/vdf.hpp"

namespace ridod::saves {

using payload::TaskError;

inline constexpr std::uint64_t steam_id64_base = 76561197960265728ull;
inline constexpr std::uint64_t steam_file_cap = 1048576;
inline constexpr std::uint64_t pbz_choice_file_cap = 64;
inline constexpr std::string_view pbz_steam_save_folder = "VevidovORO/Saved/SaveGames/Steam";
inline constexpr std::string_view pbz_steam_app_id = "4115450";

// The decimal text of the account id plus the SteamID64 base.
std::string steam_id64_from_account_id(std::uint32_t account_id);
// The account id of exactly 17 ASCII digits naming an individual account
// (0 when the text is anything else, or names account 0).
std::uint32_t account_id_from_steam_id64(std::string_view text);

// The install folder's SHA-256 over its normalized Windows text.
std::string pbz_install_key(const std::filesystem::path& install_folder);
// The owner token: SHA-256 of "pbz", 0, the normalized folder, 0, SteamID64.
std::string hash_pbz_install_id(std::uint32_t account_id, const std::filesystem::path& install_folder);
std::filesystem::path pbz_owner_choice_path(const std::filesystem::path& local_data_folder,
                                            const std::filesystem::path& install_folder);
std::filesystem::path pbz_restores_folder(const std::filesystem::path& local_data_folder,
                                          const std::filesystem::path& install_folder);
std::filesystem::path pbz_player_folder(const std::filesystem::path& install_folder, std::uint32_t account_id);

// Steam's own folder (see above).
std::optional<std::filesystem::path> find_steam_folder(const discovery::DiscoveryMachine& machine);
// The running client's user: 0 for none, unavailable for a value of the
// wrong type or size.
Result<std::uint32_t, TaskError> read_steam_active_user(const discovery::DiscoveryMachine& machine);
// "config/loginusers.vdf" of Steam's folder.
std::optional<discovery::VdfObject> read_login_users(const discovery::DiscoveryMachine& machine);

// The login times of Steam's users: for each user entry (its 32-bit id and
// its fields) with a "timestamp" text, the text read as an unsigned
// decimal number (one leading "+" allowed, digits only, 64 bits at most);
// one that does not read, overflows or is 0 is skipped. In entry order.
struct SteamLoginUser {
  std::uint32_t account_id = 0;
  const discovery::VdfObject* fields = nullptr;
};
struct SteamLoginTime {
  std::uint64_t timestamp = 0;
  std::uint32_t account_id = 0;
  friend bool operator==(const SteamLoginTime&, const SteamLoginTime&) = default;
};
std::vector<SteamLoginTime> steam_login_timestamps(const std::vector<SteamLoginUser>& users);

// Who the login list names: a user, nobody, or more than one.
struct LoginUsersVerdict {
  enum class Kind : std::uint8_t { nobody, owner, ambiguous } kind = Kind::nobody;
  std::uint32_t account_id = 0;
  friend bool operator==(const LoginUsersVerdict&, const LoginUsersVerdict&) = default;
};
LoginUsersVerdict owner_from_login_users(const std::optional<discovery::VdfObject>& login_users);

// The players with a save folder or an unfinished restore into one.
Result<std::set<std::uint32_t>, TaskError> list_pbz_owner_candidates(const std::filesystem::path& local_data_folder,
                                                                     const std::filesystem::path& install_folder);

// The owner (0: unknown).
Result<std::uint32_t, TaskError> find_steam_active_user_saves(const discovery::DiscoveryMachine& machine,
                                                             const std::filesystem::path& local_data_folder,
                                                             const std::filesystem::path& install_folder);

Result<void, TaskError> remember_pbz_owner(const discovery::DiscoveryMachine& machine,
                                           const std::filesystem::path& local_data_folder,
                                           const std::filesystem::path& install_folder, std::uint32_t account_id);

// The owner choices of the page while the owner is unknown, newest play
// first: [{"choice","nickname","playedAt"}].
Result<json::Value, TaskError> list_pbz_owner_choices(const discovery::DiscoveryMachine& machine,
                                                     const std::filesystem::path& local_data_folder,
                                                     const std::filesystem::path& install_folder);

// ---- Cloud facts --------------------------------------------------------
enum class CloudState : std::uint8_t { unknown, no_difference, possible_conflict };
std::string_view cloud_state_word(CloudState state);

struct SteamCloudRecord {
  bool checked = false;
  std::uint64_t different_files = 0;
  std::optional<std::string> cache_digest;
  CloudState state = CloudState::unknown;
};
// None: the owner has no Steam account id.
using SteamCloudFacts = std::optional<SteamCloudRecord>;

// Local files: lowered "/" paths to modification times in Unix seconds.
SteamCloudFacts read_steam_cloud_facts(const discovery::DiscoveryMachine& machine, std::uint32_t account_id,
                                       const std::optional<std::map<std::string, std::uint64_t>>& local_files);
SteamCloudFacts compare_steam_cloud_text(std::uint32_t account_id, std::string_view remotecache_bytes,
                                         const std::optional<std::map<std::string, std::uint64_t>>& local_files);
bool steam_cloud_facts_equal(const SteamCloudFacts& a, const SteamCloudFacts& b);
// null, or {"differentFiles","state"}.
json::Value write_cloud_facts_value(const SteamCloudFacts& facts);

}  // namespace ridod::saves

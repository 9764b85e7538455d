/*
 * Works out which Steam account owns the player saves under an install folder, and compares
 * Steam's cloud cache with the local files. The owner lookup tries the active user, then
 * loginusers.vdf, then a remembered choice, and lastly a sole account found on disk; account 0
 * stands for no answer throughout. Accounts on disk come from player folders and from pending
 * restore journals, and both the lookup and the list of choices draw on them. A choice is stored
 * and offered as a digest of install folder and account, so it is resolved by hashing the
 * candidates again. Nothing is kept in memory between calls.
 */
#include "saves/steam/steam_players.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include "core/crypto/sha256.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/path_text.hpp"
#include "core/text/unicode.hpp"
#include "discovery/file_texts.hpp"
#include "platform/registry.hpp"
#include "saves/store/save_journal.hpp"
#include "saves/store/save_tree.hpp"

namespace ridod::saves {

namespace stdfs = std::filesystem;
using discovery::find_vdf_entry;
using discovery::VdfObject;
using discovery::VdfValue;

namespace {

constexpr std::string_view steam_key = "Software\\Valve\\Steam";
constexpr std::string_view active_process_key = "Software\\Valve\\Steam\\ActiveProcess";

// Both digests below hash this text, so a change in the normalization would orphan remembered
// choices and restore folders already on disk.
std::string normalized_folder(const stdfs::path& folder) { return text::normalize_windows_path_text(folder.string()); }

// Decimal digits with an optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> read_unsigned_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // The loop admits digits alone, so "++5", "-1" and "1 " are refused, while "+12" reads as 12. A
  // number past 64 bits, such as 18446744073709551616, makes from_chars report an error and also
  // ends as no value.
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<VdfObject> read_vdf_file(const stdfs::path& path) {
  auto bytes = fs::read_regular_file_capped(path, steam_file_cap);
  if (!bytes) return std::nullopt;
  return discovery::read_vdf(discovery::decode_text_file_bytes(*bytes));
}

// Native Steam's registry file, "Registry/HKCU/Software/Valve/Steam".
const VdfObject* native_steam_key(const std::optional<VdfObject>& file) {
  // The pointer returned points into `file`, so a caller must keep the parsed object in a local
  // for as long as it uses the key.
  if (!file) return nullptr;
  const VdfValue* key = discovery::find_vdf_path(*file, {"Registry", "HKCU", "Software", "Valve", "Steam"});
  return key ? key->object() : nullptr;
}

std::optional<VdfObject> read_native_registry(const discovery::DiscoveryMachine& machine) {
  // With an empty home the path below would be relative and would be looked up in the process's
  // working folder.
  if (machine.home.empty()) return std::nullopt;
  return read_vdf_file(machine.home / ".steam" / "registry.vdf");
}

bool plain_folder_chain(const stdfs::path& path) {
  return fs::check_path_chain_plain_dirs(path) == fs::PathChainState::complete;
}

}  // namespace

// The account is widened to 64 bits before the base is added. account_id_from_steam_id64 undoes
// this for every account but 0, which it cannot tell from a failure.
std::string steam_id64_from_account_id(std::uint32_t account_id) {
  return std::to_string(steam_id64_base + std::uint64_t{account_id});
}

// Gives 0 for text that is not a 17-digit id between the base and the base plus 0xFFFFFFFF. The
// base itself also gives 0, so callers can treat 0 as "not a player".
std::uint32_t account_id_from_steam_id64(std::string_view text) {
  if (text.size() != 17) return 0;
  // read_unsigned_text accepts a leading "+", so a sign followed by 16 digits has to be refused
  // here.
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  auto value = read_unsigned_text(text);
  if (!value || *value < steam_id64_base) return 0;
  const std::uint64_t account = *value - steam_id64_base;
  if (account > 0xFFFFFFFFull) return 0;
  return static_cast<std::uint32_t>(account);
}

// Names the choice file and the restores folder of one install. It covers the folder alone,
// whereas hash_pbz_install_id also covers the account.
std::string pbz_install_key(const stdfs::path& install_folder) {
  return crypto::sha256_hex(normalized_folder(install_folder));
}

// The zero bytes keep the three fields apart, since a path cannot contain one. The digest is both
// the "choice" value listed for the user and the content of the remembered file, so any change to
// these bytes makes stored choices match nobody.
std::string hash_pbz_install_id(std::uint32_t account_id, const stdfs::path& install_folder) {
  std::string bytes = "pbz";
  bytes.push_back('\0');
  bytes += normalized_folder(install_folder);
  bytes.push_back('\0');
  bytes += steam_id64_from_account_id(account_id);
  return crypto::sha256_hex(bytes);
}

stdfs::path pbz_owner_choice_path(const stdfs::path& local_data_folder, const stdfs::path& install_folder) {
  return local_data_folder / "local-saves" / "pbz-player" / (pbz_install_key(install_folder) + ".txt");
}

stdfs::path pbz_restores_folder(const stdfs::path& local_data_folder, const stdfs::path& install_folder) {
  return local_data_folder / "local-saves" / "pbz" / "restores" / pbz_install_key(install_folder);
}

stdfs::path pbz_player_folder(const stdfs::path& install_folder, std::uint32_t account_id) {
  return install_folder / stdfs::path(std::string(pbz_steam_save_folder)) / steam_id64_from_account_id(account_id);
}

std::optional<stdfs::path> find_steam_folder(const discovery::DiscoveryMachine& machine) {
  std::optional<stdfs::path> candidate;
  // Once the registry gives a SteamPath, the native file is not consulted, even if that path can
  // be neither mapped nor taken as absolute; the result is then no folder.
  if (auto value = machine.registry.read_string(platform::RegistryRoot::current_user, steam_key, "SteamPath")) {
    if (auto mapped = discovery::map_windows_path(machine, *value)) candidate = *mapped;
    else if (stdfs::path(*value).is_absolute()) candidate = stdfs::path(*value);
  } else {
    auto native = read_native_registry(machine);
    if (const VdfObject* key = native_steam_key(native)) {
      const VdfValue* path = find_vdf_entry(*key, "SteamPath");
      if (path && path->text() && stdfs::path(*path->text()).is_absolute()) candidate = stdfs::path(*path->text());
    }
  }
  if (!candidate) return std::nullopt;
  // Links are checked on the path as it was given, because resolving it first would hide them.
  if (!fs::refuse_link_or_reparse_path(*candidate)) return std::nullopt;
  auto real = fs::canonicalize_real_directory(*candidate);
  if (!real) return std::nullopt;
  return *real;
}

// Tells "nobody is signed in" (0) from "cannot tell" (unavailable). The distinction matters to
// find_steam_active_user_saves, which goes on to weaker evidence after 0 but stops at an error.
Result<std::uint32_t, TaskError> read_steam_active_user(const discovery::DiscoveryMachine& machine) {
  auto value = machine.registry.read_dword(platform::RegistryRoot::current_user, active_process_key, "ActiveUser");
  if (!value) return fail(TaskError::unavailable);
  if (*value) return **value;
  // If the key is there without the value, the registry has answered, and the native file is left
  // unread.
  if (machine.registry.key_exists(platform::RegistryRoot::current_user, active_process_key)) return 0u;
  // The native client writes its active user as decimal text.
  auto native = read_native_registry(machine);
  const VdfObject* key = native_steam_key(native);
  if (!key) return 0u;
  const VdfValue* process = find_vdf_entry(*key, "ActiveProcess");
  if (!process || !process->object()) return 0u;
  const VdfValue* user = find_vdf_entry(*process->object(), "ActiveUser");
  if (!user) return 0u;
  // A missing entry above means nobody, but one that is present and unreadable, or larger than 32
  // bits, is an error rather than a guess.
  if (!user->text()) return fail(TaskError::unavailable);
  auto number = read_unsigned_text(*user->text());
  if (!number || *number > 0xFFFFFFFFull) return fail(TaskError::unavailable);
  return static_cast<std::uint32_t>(*number);
}

std::optional<VdfObject> read_login_users(const discovery::DiscoveryMachine& machine) {
  auto folder = find_steam_folder(machine);
  if (!folder) return std::nullopt;
  return read_vdf_file(*folder / "config" / "loginusers.vdf");
}

// Users without a readable, nonzero timestamp are dropped, so an unknown time can neither win nor
// tie in the comparison that follows.
std::vector<SteamLoginTime> steam_login_timestamps(const std::vector<SteamLoginUser>& users) {
  std::vector<SteamLoginTime> out;
  for (const auto& user : users) {
    if (user.fields == nullptr) continue;
    const VdfValue* stamp = find_vdf_entry(*user.fields, "timestamp");
    if (!stamp || !stamp->text()) continue;
    auto number = read_unsigned_text(*stamp->text());
    if (number && *number != 0) out.push_back(SteamLoginTime{*number, user.account_id});
  }
  return out;
}

// A single "mostrecent" entry settles the owner, and several make it ambiguous without a look at
// the times. When there is none, the newest timestamp decides: 300 and 200 give the first account,
// while 300, 300 and 200 are ambiguous because the top two tie.
LoginUsersVerdict owner_from_login_users(const std::optional<VdfObject>& login_users) {
  using Kind = LoginUsersVerdict::Kind;
  if (!login_users) return {};
  const VdfValue* users = find_vdf_entry(*login_users, "users");
  if (!users || !users->object()) return {};
  std::vector<std::uint32_t> most_recent;
  std::vector<SteamLoginUser> entries;
  for (const auto& [key, value] : *users->object()) {
    const std::uint32_t account = account_id_from_steam_id64(key);
    if (account == 0 || !value.object()) continue;
    const VdfValue* recent = find_vdf_entry(*value.object(), "mostrecent");
    if (recent && recent->text() && *recent->text() == "1") most_recent.push_back(account);
    // The entry borrows a pointer into `login_users`, which stays valid for the length of this
    // call; the verdict returned carries the account number alone.
    entries.push_back(SteamLoginUser{account, value.object()});
  }
  if (most_recent.size() == 1) return {Kind::owner, most_recent.front()};
  if (most_recent.size() > 1) return {Kind::ambiguous, 0};
  auto stamped = steam_login_timestamps(entries);
  std::stable_sort(stamped.begin(), stamped.end(),
                   [](const SteamLoginTime& a, const SteamLoginTime& b) { return a.timestamp > b.timestamp; });
  if (stamped.empty()) return {};
  if (stamped.size() == 1 || stamped[0].timestamp != stamped[1].timestamp) return {Kind::owner, stamped[0].account_id};
  return {Kind::ambiguous, 0};
}

Result<std::set<std::uint32_t>, TaskError> list_pbz_owner_candidates(const stdfs::path& local_data_folder,
                                                                     const stdfs::path& install_folder) {
  std::set<std::uint32_t> candidates;
  const stdfs::path steam = install_folder / stdfs::path(std::string(pbz_steam_save_folder));
  // Iterator errors are checked inside the loop and after it, so a listing cut short fails instead
  // of passing for a complete one.
  auto list = [](const stdfs::path& folder, auto&& visit) -> Result<void, TaskError> {
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    if (ec) return fail(TaskError::failed);
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(TaskError::failed);
      visit(it->path());
    }
    if (ec) return fail(TaskError::failed);
    return {};
  };
  const auto steam_state = fs::check_path_chain_plain_dirs(steam);
  // An unsafe chain is an error, while an incomplete one just means that no player has saved here
  // yet and the restores are still looked at.
  if (steam_state == fs::PathChainState::unsafe) return fail(TaskError::unavailable);
  if (steam_state == fs::PathChainState::complete) {
    RIDOD_TRY_VOID(list(steam, [&](const stdfs::path& entry) {
      // Entries whose names are not Steam ids are passed over, and so are ids whose path is not a
      // chain of plain folders.
      const std::uint32_t account = account_id_from_steam_id64(entry.filename().string());
      if (account != 0 && plain_folder_chain(entry)) candidates.insert(account);
    }));
  }
  const stdfs::path restores = pbz_restores_folder(local_data_folder, install_folder);
  const auto restores_state = fs::check_path_chain_plain_dirs(restores);
  if (restores_state == fs::PathChainState::unsafe) return fail(TaskError::unavailable);
  if (restores_state == fs::PathChainState::incomplete) return candidates;
  // A player whose save folder was not accepted above still counts when a restore journal for that
  // folder is pending. This keeps an interrupted restore's owner among the candidates.
  RIDOD_TRY_VOID(list(restores, [&](const stdfs::path& entry) {
    const std::uint32_t account = account_id_from_steam_id64(entry.filename().string());
    if (account == 0 || candidates.contains(account)) return;
    const std::vector<SaveTarget> targets{SaveTarget{"steam", steam / entry.filename()}};
    if (find_pending_save_journal_for_targets(targets, entry / std::string(journal_file_name)))
      candidates.insert(account);
  }));
  return candidates;
}

namespace {

std::optional<std::string> read_remembered_choice(const stdfs::path& local_data_folder,
                                                  const stdfs::path& install_folder) {
  // The bytes are returned untrimmed and later compared whole with a digest, so a file with even a
  // trailing newline matches no candidate.
  auto bytes = fs::read_regular_file_capped(pbz_owner_choice_path(local_data_folder, install_folder),
                                            pbz_choice_file_cap);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return *bytes;
}

}  // namespace

// Returns the first answer in order of strength, or 0 when the evidence does not settle on one
// player. Errors from the active user or from listing candidates are passed on instead of being
// read as "nobody".
Result<std::uint32_t, TaskError> find_steam_active_user_saves(const discovery::DiscoveryMachine& machine,
                                                             const stdfs::path& local_data_folder,
                                                             const stdfs::path& install_folder) {
  const std::uint32_t active = RIDOD_TRY(read_steam_active_user(machine));
  if (active != 0) return active;
  const LoginUsersVerdict verdict = owner_from_login_users(read_login_users(machine));
  if (verdict.kind == LoginUsersVerdict::Kind::owner) return verdict.account_id;
  const auto candidates = RIDOD_TRY(list_pbz_owner_candidates(local_data_folder, install_folder));
  if (auto remembered = read_remembered_choice(local_data_folder, install_folder)) {
    // The digest cannot be turned back into an account, so each candidate is hashed and compared.
    // A remembered player who is no longer a candidate is thereby ignored.
    for (std::uint32_t candidate : candidates) {
      if (hash_pbz_install_id(candidate, install_folder) == *remembered) return candidate;
    }
  }
  // A lone candidate is accepted only if the login file named nobody. If it was ambiguous, several
  // accounts are in play and one folder on disk does not prove whose it is.
  if (verdict.kind == LoginUsersVerdict::Kind::nobody && candidates.size() == 1) return *candidates.begin();
  return 0u;
}

Result<void, TaskError> remember_pbz_owner(const discovery::DiscoveryMachine& machine,
                                           const stdfs::path& local_data_folder, const stdfs::path& install_folder,
                                           std::uint32_t account_id) {
  const std::uint32_t found = RIDOD_TRY(find_steam_active_user_saves(machine, local_data_folder, install_folder));
  // A choice may fill a gap but not contradict the lookup: it is stored when the lookup found
  // nobody or the same account.
  if (found != 0 && found != account_id) return fail(TaskError::unavailable);
  if (!fs::write_file_atomically(pbz_owner_choice_path(local_data_folder, install_folder),
                                 hash_pbz_install_id(account_id, install_folder)))
    return fail(TaskError::failed);
  return {};
}

// Offers each candidate as a digest, a nickname and the time of its newest save. A candidate
// missing from the login file, or whose files cannot be listed, stays in the list with null in
// those fields.
Result<json::Value, TaskError> list_pbz_owner_choices(const discovery::DiscoveryMachine& machine,
                                                     const stdfs::path& local_data_folder,
                                                     const stdfs::path& install_folder) {
  const auto login = read_login_users(machine);
  const VdfObject* users = nullptr;
  if (login) {
    const VdfValue* found = find_vdf_entry(*login, "users");
    if (found) users = found->object();
  }
  const auto candidates = RIDOD_TRY(list_pbz_owner_candidates(local_data_folder, install_folder));
  struct Entry {
    std::optional<std::int64_t> played_at;
    json::Value value;
  };
  std::vector<Entry> entries;
  for (std::uint32_t account : candidates) {
    const std::string id64 = steam_id64_from_account_id(account);
    json::Value nickname;
    if (users) {
      for (const auto& [key, value] : *users) {
        if (key != id64 || !value.object()) continue;
        const VdfValue* name = find_vdf_entry(*value.object(), "personaname");
        if (name && name->text()) {
          std::string trimmed = discovery::trim_unicode(*name->text());
          if (!trimmed.empty()) nickname = json::Value(std::move(trimmed));
        }
        // An account's first matching entry is final, whether or not it held a usable name.
        break;
      }
    }
    std::optional<std::int64_t> played_at;
    const std::vector<SaveTarget> targets{SaveTarget{"steam", pbz_player_folder(install_folder, account)}};
    if (auto files = list_save_set_files(targets)) {
      for (const auto& file : *files) {
        // Other files in the folder do not count as play, so their times are left out.
        if (!file.relative.ends_with(".sav")) continue;
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(file.modified.time_since_epoch()).count();
        if (seconds > 0 && (!played_at || seconds > *played_at)) played_at = seconds;
      }
    }
    entries.push_back(Entry{played_at, json::Value(json::Object{
                                           {"choice", json::Value(hash_pbz_install_id(account, install_folder))},
                                           {"nickname", std::move(nickname)},
                                           {"playedAt", played_at ? json::Value(*played_at) : json::Value()}})});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Players with a known time come first, newest on top, and those without one go last: times
    // 50, none and 90 come out as 90, 50, none. Equal entries keep the ascending account order of
    // the set.
    if (a.played_at.has_value() != b.played_at.has_value()) return a.played_at.has_value();
    return a.played_at && *a.played_at > *b.played_at;
  });
  json::Array out;
  for (auto& entry : entries) out.push_back(std::move(entry.value));
  return json::Value(std::move(out));
}

// ---- Cloud facts ----------------------------------------------------------
std::string_view cloud_state_word(CloudState state) {
  switch (state) {
    case CloudState::no_difference: return "no_difference";
    case CloudState::possible_conflict: return "possible_conflict";
    // Leaving the switch here lets `unknown` and a value outside the enum share the same word.
    case CloudState::unknown: break;
  }
  return "unknown";
}

namespace {

std::string lowered_ascii(std::string_view text) { return discovery::lower_ascii(text); }

// The relative path a remote-cache key names for the player, or none.
std::optional<std::string> remote_relative_path(std::string key, std::string_view id64,
                                                const std::map<std::string, std::uint64_t>& local_files) {
  std::replace(key.begin(), key.end(), '\\', '/');
  key = lowered_ascii(key);
  // A key under a known prefix but with another player's id gives none; the later forms are not
  // tried for it.
  auto after_player = [&](std::string_view rest) -> std::optional<std::string> {
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos || rest.substr(0, slash) != id64) return std::nullopt;
    return std::string(rest.substr(slash + 1));
  };
  for (std::string_view prefix : {"vevidovoro/saved/savegames/steam/", "savegames/steam/", "steam/"}) {
    if (std::string_view(key).starts_with(prefix)) return after_player(std::string_view(key).substr(prefix.size()));
  }
  if (key.starts_with(std::string(id64) + "/")) return key.substr(id64.size() + 1);
  // A bare name carries no player id, so it counts only when a local file has exactly that path.
  if (local_files.contains(key)) return key;
  return std::nullopt;
}

std::optional<std::uint64_t> entry_time(const VdfObject& entry, std::string_view name) {
  const VdfValue* value = find_vdf_entry(entry, name);
  if (!value || !value->text()) return std::nullopt;
  return read_unsigned_text(*value->text());
}

}  // namespace

// No account gives no facts at all, while an unreadable cache gives a record that is not marked as
// checked. One differing file is enough for `possible_conflict`; `no_difference` needs both sides
// to name the same, nonempty set of files.
SteamCloudFacts compare_steam_cloud_text(std::uint32_t account_id, std::string_view remotecache_bytes,
                                         const std::optional<std::map<std::string, std::uint64_t>>& local_files) {
  if (account_id == 0) return std::nullopt;
  SteamCloudRecord record;
  auto parsed = discovery::read_vdf(discovery::decode_text_file_bytes(remotecache_bytes));
  if (!parsed) return record;
  // Set before the local files are considered, so that steam_cloud_facts_equal notices a changed
  // cache even when no comparison was possible.
  record.cache_digest = crypto::sha256_hex(remotecache_bytes);
  if (!local_files) return record;
  const std::string id64 = steam_id64_from_account_id(account_id);
  std::set<std::string> remote;
  // Sets of paths rather than counters, so a file the cache names under two key forms is counted
  // once.
  std::set<std::string> differing;
  const VdfValue* app = find_vdf_entry(*parsed, pbz_steam_app_id);
  if (app && app->object()) {
    for (const auto& [key, value] : *app->object()) {
      if (!value.object()) continue;
      auto relative = remote_relative_path(key, id64, *local_files);
      if (!relative || !fs::is_safe_relative_path(*relative)) continue;
      const VdfValue* remotetime = find_vdf_entry(*value.object(), "remotetime");
      // "time" stands in only when "remotetime" is absent or not text. A "remotetime" that is text
      // but no number does not fall back, and the entry is skipped.
      std::optional<std::uint64_t> remote_time =
          remotetime && remotetime->text() ? entry_time(*value.object(), "remotetime") : entry_time(*value.object(), "time");
      if (!remote_time || *remote_time == 0) continue;
      const auto local_time = entry_time(*value.object(), "localtime");
      remote.insert(*relative);
      auto found = local_files->find(*relative);
      // A file differs if it is missing locally, has another time than the remote one, or was
      // recorded by Steam with another local time. With remote 1000 and the file at 1000, a
      // "localtime" of 900 still marks it, while 0 or none is ignored.
      if (found == local_files->end() || found->second != *remote_time ||
          (local_time && *local_time != 0 && *local_time != *remote_time))
        differing.insert(*relative);
    }
  }
  if (!differing.empty()) {
    record.checked = true;
    record.different_files = differing.size();
    record.state = CloudState::possible_conflict;
    return record;
  }
  std::set<std::string> local;
  for (const auto& [path, time] : *local_files) local.insert(path);
  // Remote files missing locally were already counted as differing, so the sets can differ here
  // only through local files the cache gave no usable entry for. The state then stays as it was,
  // neither conflict nor agreement.
  if (!remote.empty() && remote == local) {
    record.checked = true;
    record.state = CloudState::no_difference;
  }
  return record;
}

SteamCloudFacts read_steam_cloud_facts(const discovery::DiscoveryMachine& machine, std::uint32_t account_id,
                                       const std::optional<std::map<std::string, std::uint64_t>>& local_files) {
  if (account_id == 0) return std::nullopt;
  auto folder = find_steam_folder(machine);
  if (!folder) return SteamCloudRecord{};
  auto bytes = fs::read_regular_file_capped(
      *folder / "userdata" / std::to_string(account_id) / std::string(pbz_steam_app_id) / "remotecache.vdf",
      steam_file_cap);
  if (!bytes) return SteamCloudRecord{};
  return compare_steam_cloud_text(account_id, *bytes, local_files);
}

bool steam_cloud_facts_equal(const SteamCloudFacts& a, const SteamCloudFacts& b) {
  // Two absent facts are equal, and an absent one never equals a record, even an unchecked one.
  if (!a || !b) return !a && !b;
  if (a->state != b->state || a->checked != b->checked) return false;
  // The count has meaning only after a comparison, so it is left out for unchecked records. The
  // digest below still separates two caches that lead to the same state and count.
  if (a->checked && a->different_files != b->different_files) return false;
  return a->cache_digest == b->cache_digest;
}

json::Value write_cloud_facts_value(const SteamCloudFacts& facts) {
  if (!facts) return json::Value();
  // The count is written as null when nothing was compared, so a reader cannot take it for zero
  // differences. The cache digest is not written out.
  return json::Value(json::Object{
      {"differentFiles", facts->checked ? json::Value(static_cast<std::int64_t>(facts->different_files)) : json::Value()},
      {"state", json::Value(cloud_state_word(facts->state))}});
}

}  // namespace ridod::saves

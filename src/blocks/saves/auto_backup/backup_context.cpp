/*
 * Decides whether a pending backup may go ahead by setting its record against what the setup and
 * the disk say now. `check_backup_context_current` is the gate: deadline first, then supersession,
 * then one check picked by the record's game. The GTA6 check works on folders and profile tokens,
 * the other on an installation record and an owner hash. Both take two folders as equal through
 * the same path helper, and every refusal comes back as `scope_changed` with its own text.
 */
#include "blocks/saves/auto_backup/backup_context.hpp"

#include "blocks/saves/auto_backup/cloud_origin.hpp"
#include "blocks/saves/local/gta6_profiles.hpp"
#include "saves/steam/steam_players.hpp"

namespace ridod::blocks::auto_backup {
namespace {

namespace stdfs = std::filesystem;
using saves::SaveError;
using E = saves::SaveErrorKind;

std::string backup_context_path_text(const stdfs::path& path) {
  // Normalizing keeps a final separator, so "/a/./b/" becomes "/a/b/" and the loop then makes it
  // "/a/b". The size test leaves a bare "/" as it is.
  std::string text = path.lexically_normal().generic_string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool backup_context_same_folder(const stdfs::path& a, const stdfs::path& b) {
  // Empty or relative paths match nothing, not even themselves, so two unset folders never count
  // as one.
  return !a.empty() && !b.empty() && a.is_absolute() && b.is_absolute() &&
         backup_context_path_text(a) == backup_context_path_text(b);
}

bool backup_context_same_id(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool backup_matches_steam_owner(const AutoBackupSetup& setup, const saves::PendingBackup& pending) {
  // The installation id is dereferenced below, so it has to be tested here first.
  if (pending.scope.game != saves::pbz_game_key || !pending.scope.install || !setup.pbz_steam_account) return false;
  const auto installation = read_pbz_installation_of(setup.local_data_folder, pending.installation);
  if (!installation || !backup_context_same_folder(installation->root, pending.installation) ||
      !backup_context_same_id(installation->id, *pending.scope.install))
    return false;
  // The owner is not stored as a number to compare: the key is hashed again from today's player
  // and the folder. Zero is refused before that, so no key is ever matched against a hash of
  // nobody.
  const std::uint32_t owner = setup.pbz_steam_account(pending.installation);
  return owner != 0 && saves::hash_pbz_install_id(owner, pending.installation) == pending.store_key;
}

bool backup_matches_slot_binding(const stdfs::path& local_data_folder, const saves::PendingBackup& pending,
                                 const std::optional<stdfs::path>& bound_runtime_root) {
  if (!bound_runtime_root || !bound_runtime_root->is_absolute()) return false;
  if (!backup_context_same_folder(pending.installation / "data" / "7952987A", pending.slot)) return false;
  // A record of a chosen profile stands only while that profile does, and
  // its store is the profile root's.
  if (pending.profile_root) {
    if (!pending.profile_token || !check_profile_token(local_data_folder, *pending.profile_root, *pending.profile_token))
      return false;
    if (saves_local::gta6_store_key(*pending.profile_root) != pending.store_key) return false;
  }
  // The plain case: the backup was taken from the bound runtime folder itself.
  if (backup_context_same_folder(*bound_runtime_root, pending.installation)) return true;
  // The saves of another save profile of the same installation.
  const auto place =
      saves_local::derive_gta6_profile_place(local_data_folder, saves_local::gta6_store_key(*bound_runtime_root));
  if (!place) return false;
  // The last component of the installation path serves as the profile scope. A folder of that name
  // elsewhere yields the same scope, so the full path is compared as well.
  const auto profile = saves_local::gta6_profile_folder(*place, pending.installation.filename().string());
  return profile && backup_context_same_folder(*profile, pending.installation);
}

saves::SaveResult<void> check_backup_context_current(const AutoBackupSetup& setup, const saves::PendingBackup& pending,
                                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (deadline && std::chrono::steady_clock::now() >= *deadline)
    return fail(SaveError::of(E::scope_changed, "the deadline passed"));
  if (!backup_still_current(setup, pending))
    return fail(SaveError::of(E::scope_changed, "the pending backup was superseded"));
  // Without a binding lookup a GTA6 backup passes on the first two checks, whereas a missing Steam
  // lookup makes its check fail. Records of other games end after the first two.
  if (pending.scope.game == "gta6" && setup.bound_runtime_root) {
    if (!pending.scope.install || !backup_matches_slot_binding(setup.local_data_folder, pending,
                                                               setup.bound_runtime_root(*pending.scope.install)))
      return fail(SaveError::of(E::scope_changed, "the installation's slot binding names other folders"));
  }
  if (pending.scope.game == saves::pbz_game_key && !backup_matches_steam_owner(setup, pending))
    return fail(SaveError::of(E::scope_changed, "the saves' Steam player or installation record changed"));
  return ok;
}

}  // namespace ridod::blocks::auto_backup

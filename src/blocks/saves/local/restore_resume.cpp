#include "blocks/saves/local/restore_resume.hpp"

#include <map>
#include <optional>
#include <variant>

#include "blocks/saves/local/game_running_check.hpp"
#include "blocks/saves/local/gta6_profiles.hpp"
#include "blocks/saves/local/gta6_save_library.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/path_text.hpp"
#include "games/slots/gta6_slots.hpp"
#include "platform/fs.hpp"
#include "saves/store/save_journal.hpp"
#include "saves/store/save_locks.hpp"
#include "saves/store/save_replacement.hpp"

namespace ridod::blocks::saves_local {
namespace {

namespace stdfs = std::filesystem;

struct BoundInstall {
  std::string install_id;
  stdfs::path runtime_root;
  std::optional<stdfs::path> game_root;
  // Where its saves are now: the runtime folder, or the folder of its
  // active save profile.
  SaveRoot root;
};

// The game folder a binding names, for the game's process rules.
std::optional<stdfs::path> bound_game_root(const stdfs::path& local_data_folder, std::string_view install_id) {
  auto saved = games::read_saved_binding(games::slot_bindings_path(local_data_folder, install_id));
  const auto* binding = saved ? std::get_if<games::SlotBinding>(&*saved) : nullptr;
  if (!binding || binding->game_root.empty() || !stdfs::path(binding->game_root).is_absolute()) return std::nullopt;
  return stdfs::path(binding->game_root);
}

// Asked before every move of the rollback: neither the game of the
// binding's folder nor the runtime's "bin/vantle.exe" may run, and a
// process list that cannot be read leaves the journal for later.
saves::CurrencyCheck game_not_running_check(const SaveRoot& root, const BoundInstall& install) {
  SaveGameFacts facts;
  facts.game_folder = install.game_root;
  facts.runtime_root = install.runtime_root;
  return [root, facts]() -> saves::SaveResult<void> {
    switch (save_game_run(root, facts)) {
      case SaveGameRun::not_running: return ok;
      case SaveGameRun::running:
        return fail(saves::SaveError::of(saves::SaveErrorKind::game_running, "the game runs"));
      case SaveGameRun::check_failed: break;
    }
    return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable, "whether the game runs cannot be told"));
  };
}

// Every installation with a usable binding, by the store key of the
// folder that holds its saves now (its runtime folder, or its active save
// profile's folder, whose restores are kept under that folder's key).
std::map<std::string, BoundInstall> bound_installs_by_store_key(const stdfs::path& local_data_folder) {
  std::map<std::string, BoundInstall> out;
  const stdfs::path folder = local_data_folder / std::string(games::slot_bindings_folder);
  if (fs::check_path_chain_plain_dirs(folder) != fs::PathChainState::complete) return out;
  auto listing = platform::list_directory(folder);
  if (!listing) return out;
  for (const auto& entry : *listing) {
    const stdfs::path name(entry.name);
    if (name.extension() != ".json") continue;
    const std::string id = name.stem().string();
    auto runtime = find_managed_slot_runtime_root(local_data_folder, id);
    if (!runtime) continue;
    // A profile state that does not read leaves the runtime folder's.
    auto root = gta6_profile_save_root(local_data_folder, id, *runtime);
    if (!root) root = gta6_save_root(local_data_folder, id, *runtime);
    const std::string key = root->snapshots_folder.filename().string();
    out.emplace(key, BoundInstall{id, *runtime, bound_game_root(local_data_folder, id), std::move(*root)});
  }
  return out;
}

// The one folder that holds every target of the journal; none when they
// lie apart or there are none.
std::optional<stdfs::path> journal_save_folder(const saves::Journal& journal) {
  std::optional<std::string> common;
  for (const auto& target : journal.targets) {
    const std::string parent = text::normalize_windows_path_text(stdfs::path(target).parent_path().string());
    if (common && *common != parent) return std::nullopt;
    common = parent;
  }
  if (!common) return std::nullopt;
  return stdfs::path(journal.targets.front()).parent_path();
}

}  // namespace

std::optional<stdfs::path> find_managed_slot_runtime_root(const stdfs::path& local_data_folder,
                                                          std::string_view install_id) {
  if (!games::is_slot_id(install_id)) return std::nullopt;
  auto saved = games::read_saved_binding(games::slot_bindings_path(local_data_folder, install_id));
  const auto* binding = saved ? std::get_if<games::SlotBinding>(&*saved) : nullptr;
  if (!binding || !stdfs::path(binding->slot_directory).is_absolute()) return std::nullopt;
  return stdfs::path(binding->slot_directory) / "Vantle";
}

std::vector<std::string> resume_gta6_local_restores(const stdfs::path& local_data_folder,
                                                    async::NamedLockTable* locks) {
  std::vector<std::string> rolled_back;
  if (locks == nullptr || local_data_folder.empty()) return rolled_back;
  const stdfs::path restores = local_data_folder / "local-saves" / "restores";
  if (fs::check_path_chain_plain_dirs(restores) != fs::PathChainState::complete) return rolled_back;
  auto listing = platform::list_directory(restores);
  if (!listing) return rolled_back;
  const auto bound = bound_installs_by_store_key(local_data_folder);
  for (const auto& entry : *listing) {
    const auto install = bound.find(entry.name);
    if (install == bound.end()) continue;
    const SaveRoot& root = install->second.root;
    // The folder whose saves the journal replaces must be the one the
    // installation's saves are in now.
    auto owner = find_gta6_profile_of_save_journal(root.journal_path);
    if (!owner || !*owner ||
        text::normalize_windows_path_text((*owner)->string()) !=
            text::normalize_windows_path_text(root.data_folder.parent_path().parent_path().string()))
      continue;
    auto journal = saves::read_save_journal(root.journal_path);
    if (!journal || !*journal) continue;
    // The binding must still name the folder the journal replaced.
    const auto folder = journal_save_folder(**journal);
    if (!folder || text::normalize_windows_path_text(folder->string()) !=
                       text::normalize_windows_path_text(root.data_folder.string()))
      continue;
    if ((*journal)->committed || (*journal)->rolled_back) continue;
    auto scope = async::try_lock_named_exclusive(*locks, saves::gta6_scope_lock, root.install_id);
    if (!scope) continue;
    auto files = saves::try_lock_gta6_save_files(locks, root.data_folder);
    if (!files) continue;
    // Read again under the locks: a restore may have ended meanwhile.
    auto held = saves::read_save_journal(root.journal_path);
    if (!held || !*held || (*held)->committed || (*held)->rolled_back) continue;
    auto set = classify_abandoned_restore_path(**owner, **held);
    if (!set) continue;
    auto settled = saves::roll_back_pending_save_journal(*set, root.journal_path,
                                                         game_not_running_check(root, install->second));
    if (settled && *settled == saves::SettleOutcome::rolled_back) rolled_back.push_back(root.install_id);
  }
  return rolled_back;
}

}  // namespace ridod::blocks::saves_local

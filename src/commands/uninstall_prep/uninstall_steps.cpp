/*
 * Carries out the clean-up that precedes removing the application: it puts game files back from
 * the ledger, uninstalls and purges the companion tools, and clears the PoE account link. Control
 * runs from the argument parser through run_uninstall_steps, and one report object passes through
 * the steps and collects their outcomes. A failed step becomes an item in that report, and the
 * steps after it still run. The order matters: the catalogue is loaded before the games because it
 * names Mods for the runtime restore, and the list of games is built last from the targets
 * gathered on the way. Notes kept on disk let a later run finish a Mods removal that an earlier
 * run left half done.
 */
#include "commands/uninstall_prep/uninstall_steps.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "commands/account_link/link_store.hpp"
#include "commands/aion2_voice/voice_install.hpp"
#include "commands/community_mods/mod_plan.hpp"
#include "commands/community_mods/state_file.hpp"
#include "commands/community_mods/transaction/receipts.hpp"
#include "commands/community_mods/transaction/recovery.hpp"
#include "commands/community_mods/transaction/stored_files.hpp"
#include "commands/game_adapters/aion2.hpp"
#include "commands/game_adapters/game_files.hpp"
#include "commands/game_runtime/api/restore.hpp"
#include "commands/game_runtime/api/uninstaller.hpp"
#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/restore.hpp"
#include "commands/mods_catalog/catalog_sources.hpp"
#include "commands/poe_language/language_services.hpp"
#include "commands/poe_localization/guarded_files.hpp"
#include "commands/poe_localization/localization_ledger.hpp"
#include "commands/poe_localization/plan_registry.hpp"
#include "commands/poe_localization/poe2_restore.hpp"
#include "commands/signed_sources/signed_sources.hpp"
#include "commands/uninstall_prep/pending_mod_removals.hpp"
#include "core/base/failure.hpp"
#include "core/fs/path_safety.hpp"
#include "core/log/diagnostics_files.hpp"
#include "core/log/log.hpp"
#include "core/payload/tool_id.hpp"
#include "core/text/path_text.hpp"
#include "core/text/unicode.hpp"
#include "discovery/finders.hpp"
#include "games/game_operations.hpp"
#include "games/slots/gta6_slot_privacy.hpp"
#include "platform/bounded_run.hpp"
#include "platform/entry_modes.hpp"
#include "platform/fs.hpp"
#include "platform/program_location.hpp"
#include "platform/system.hpp"
#include "platform/wine_live_registry.hpp"

namespace ridod::uninstall_prep {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Joins a game and its runtime into one ledger key: "pbz-runtime" is the runtime of "pbz". It is
// cut off to get the game and put back on to look up the runtime entry.
constexpr std::string_view runtime_suffix = "-runtime";

// Changes A to Z only and ignores the locale, so the bytes of multi-byte UTF-8 text pass through
// as they are and the length stays the same.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// The result is a view into the caller's text, which must outlive it. Text made of blanks alone
// gives an empty view, which callers use as their test for "nothing there".
std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_safe_app_id(std::string_view id) {
  // all_of is true for an empty range, so the empty id needs its own refusal. Joined to a base
  // folder, it would name that base folder itself.
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// The comparison is strict, so the bare suffix is no runtime key and the game name cut from a key
// that passes is never empty.
bool is_runtime_key(std::string_view key) { return key.size() > runtime_suffix.size() && key.ends_with(runtime_suffix); }

// Without a supplied function the machine is read anew on each call. Code that must see a registry
// change, such as the wait at the end of uninstall_tool_silently, therefore asks again instead of
// keeping the old view.
std::shared_ptr<const discovery::DiscoveryMachine> machine_of(const UninstallContext& context) {
  return context.machine ? context.machine() : discovery::read_discovery_machine();
}

// The key is appended as it stands, so a backslash in it would reach a deeper subkey.
// uninstall_tool_silently refuses such keys before it reads the uninstall commands.
std::string uninstall_subkey(std::string_view key) {
  return std::string(discovery::uninstall_entries_key) + "\\" + std::string(key);
}

// Whether a path exists, links not followed; an error of the question
// other than "not found" is returned.
Result<bool, std::string> exists_no_follow(const stdfs::path& path) {
  std::error_code ec;
  const auto status = stdfs::symlink_status(path, ec);
  if (ec) {
    // A missing path may arrive as an error code or as the not_found type below, and both answer
    // false. not_a_directory covers a parent that is a plain file. A link whose target is gone
    // still counts as existing.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
    return fail(ec.message());
  }
  return status.type() != stdfs::file_type::not_found;
}

// Treats a failed question as "not there". Use it where a wrong no merely skips optional work;
// clear_poe_link_at_uninstall uses the strict form and stops on the error.
bool exists_quietly(const stdfs::path& path) {
  auto e = exists_no_follow(path);
  return e && *e;
}

// The application's data folders, both ending in its id. A member stays empty when the platform
// names no such base folder, and own_folders_of then leaves it out of the roots.
struct DataFolders {
  stdfs::path local;
  stdfs::path roaming;
};

DataFolders data_folders(std::string_view app_id) {
  DataFolders folders;
  if (auto local = platform::local_app_data_folder()) folders.local = *local / std::string(app_id);
  if (auto roaming = platform::roaming_app_data_folder()) folders.roaming = *roaming / std::string(app_id);
  return folders;
}

// The program's own folders as the running program names them: these and
// the cache folder, with every GTA6 slot the local one's bindings name.
std::vector<stdfs::path> own_folders_of(const DataFolders& folders, std::string_view app_id) {
  fs::ProgramRoots roots;
  if (!folders.local.empty()) roots.local = folders.local;
  if (!folders.roaming.empty()) roots.roaming = folders.roaming;
  if (auto cache = platform::user_cache_folder()) roots.cache = *cache / std::string(app_id);
  return games::own_program_folders(roots);
}

// ---- games ----

std::string target_text(const RestoreTarget& target) { return target.game + ":" + target.root; }

void add_installed_mod_ids(std::vector<std::string>& keep, const community_mods::State& state, std::string_view game,
                           std::string_view root) {
  // The Mods state identifies an install by the hash of its normalized root rather than by the
  // path, so the ledger's root has to be hashed in the same way before the two can be compared.
  const auto id = text::hash_normalized_root_path(root);
  for (const auto& entry : state.entries) {
    if (entry.game == game && entry.install_id == id) keep.push_back(entry.mod_id);
  }
}

Result<void, std::string> check_root(std::string_view root) {
  return check_absolute_without_links(stdfs::path(std::string(root)));
}

using Restored = Result<ledger::RestoreResultView, std::string>;

// poe1, Lost Ark, Throne and Liberty and Aion 2: one load, restore and
// save under the game-file lock; the ledger is saved also after a failed
// restore, which keeps only the records still to undo.
Restored restore_ordinary(const RestoreTarget& target, const stdfs::path& ledger_path) {
  // The voice pack has a ledger key of its own but belongs to the same game, so the process to
  // look for is that of "aion2".
  const std::string running_game = target.game == "aion2-voice" ? "aion2" : target.game;
  RIDOD_TRY_VOID(game_adapters::check_game_not_running(running_game, stdfs::path(target.root)));
  // Held until the function returns, so that load, restore and save form one unit and no other
  // holder of this lock can change the ledger in between.
  auto guard = async::lock_game_file_operations();
  auto ledger = RIDOD_TRY(ledger::load_install_ledger(ledger_path, ledger::DamagedLedger::set_aside));
  // The voice restore receives the ledger together with its path and its result is returned
  // directly, so the save further down does not run for it.
  if (target.game == "aion2-voice") {
    return aion2_voice::restore_voice_pack(stdfs::path(target.root), ledger, ledger_path);
  }
  // Stands for a game without a restore rule. Such a target leaves through the else branch with
  // this text, and the ledger file is not rewritten.
  Restored restored = fail(std::string(no_restore_rule_text));
  if (target.game == "poe1" || target.game == "lostark" || target.game == "throneAndLiberty") {
    restored = ledger::restore_install_from_ledger(ledger, target.game, target.root);
  } else if (target.game == "aion2") {
    restored = game_adapters::restore_aion2_localization(ledger, stdfs::path(target.root));
  } else {
    return restored;
  }
  // A failed save returns here and takes the place of the restore's own result, so a success is
  // not reported while the ledger on disk still holds the old records.
  RIDOD_TRY_VOID(ledger::save_install_ledger(ledger_path, ledger));
  return restored;
}

// The same checks as the reset of the language commands: the canonical
// root, no other localization operation on it, a Steam client Steam is not
// updating or verifying (it writes the same folder), no running game.
Restored restore_poe2(const RestoreTarget& target, const stdfs::path& ledger_path) {
  // The canonical path is used for everything that follows, so the registry of operations, the
  // install checks and the ledger restore all speak of the same root.
  const auto root = RIDOD_TRY(poe_localization::canonicalize_no_reparse(stdfs::path(target.root)));
  // Kept in a variable to last until the function returns. It is declared before the lock guard,
  // so the game-file lock is released first and this registration after it.
  auto operation =
      RIDOD_TRY(poe_localization::LocalizationRegistry::process_wide().begin_localization_operation(root));
  auto guard = async::lock_game_file_operations();
  // Loaded only once the lock is held. A ledger read earlier could be out of date by the time
  // persist_ledger writes it back.
  auto store = RIDOD_TRY(poe_localization::InstallLedgerStore::load(ledger_path, ledger::PoeGame::poe2));
  poe_language::LanguageServices services;
  services.poe2_lookups = poe_language::game_library_poe2_lookups();
  RIDOD_TRY_VOID(poe_language::check_poe2_install_ready(services, root));
  RIDOD_TRY_VOID(game_adapters::check_game_not_running("poe2", root));
  auto restored = poe_localization::restore_poe2_from_ledger(store, root);
  // Saved after a failed restore too: the ledger keeps step with whatever
  // the restore did change.
  RIDOD_TRY_VOID(store.persist_ledger());
  return restored;
}

// Bridges two error types: the game check fails with text, while the Mods transaction code expects
// a RuntimeStatus, so the text is classified on the way.
mod_transaction::RunningCheck running_check() {
  return [](std::string_view game, const stdfs::path& root) -> Result<void, RuntimeStatus> {
    auto checked = game_adapters::check_game_not_running(game, root);
    if (!checked) return fail(classify_failure_text(checked.error()));
    return ok;
  };
}

// The runtime of an install was put back: its Mods go too, and the note
// that made a cut run finish them is settled once they are gone.
void remove_mods_after_runtime_restore(const DataFolders& folders, const stdfs::path& ledger_path,
                                       const PendingModRemoval& install, const std::string& where,
                                       UninstallPreparationReport& report) {
  auto removed = remove_runtime_mods_after_restore(folders.local, install.game, install.root, ledger_path);
  // Leaving here keeps the note on disk, and a later run can take up the removal through
  // finish_cut_mod_removals.
  if (!removed) return report.push_failed("restore", where, removed.error());
  // The note is settled after the removal, never before it. In the other order, a run cut between
  // the two would leave Mods behind with nothing to point at them.
  if (auto settled = settle_pending_mod_removal(folders.local, install); !settled) {
    report.push_failed("restore", where, settled.error());
  }
}

// Restores one ledger target. A runtime target gathers the names to keep, recovers an unfinished
// Mods transaction, writes the note, restores the runtime and then removes its Mods; other targets
// go to restore_poe2 or restore_ordinary. Problems end in a report item rather than a return
// value, so the caller's loop goes on to the next target.
void restore_target(const UninstallContext& context, const DataFolders& folders, const stdfs::path& ledger_path,
                    const std::optional<content_rules::ToolsManifest>& catalogue, const RestoreTarget& target,
                    UninstallPreparationReport& report) {
  const std::string where = target_text(target);
  if (!context.options.restore_games) {
    report.push_item("restore", where, ItemStatus::skipped, not_restoring_text);
    return;
  }
  // Mod names and ids handed to the runtime restore. They come from up to four places: the
  // catalogue's tools, the integrated Mods of "pbz", the verified names of this install and the
  // entries of the Mods state. The same name may be added twice.
  std::vector<std::string> keep;
  if (catalogue) {
    for (const auto& tool : catalogue->tools) {
      // The suffix is added to the tool's game, so this matches runtime targets alone: a tool of
      // "pbz" adds its Mod for the target "pbz-runtime" but not for a target "pbz".
      if (tool.game + std::string(runtime_suffix) == target.game && tool.install.game_mod) {
        keep.push_back(tool.install.game_mod->name);
      }
    }
  }
  // Read for every target, but a failure is looked at only in the runtime branch. An ordinary game
  // can be restored even when the Mods state is unreadable.
  auto state = community_mods::read_mods_state(folders.local);
  Restored restored = fail(std::string(no_restore_rule_text));
  bool ordinary = true;
  if (is_runtime_key(target.game)) {
    // For "pbz-runtime" this keeps 11 - 8 = 3 characters, "pbz".
    const std::string game = target.game.substr(0, target.game.size() - runtime_suffix.size());
    if (game == "pbz") {
      auto integrated = catalogue ? mods_catalog::integrated_catalog_mods(folders.local, game, catalogue->tools,
                                                                          catalogue->runtimes)
                                  : mods_catalog::integrated_catalog_mods(folders.local, game, {}, {});
      if (!integrated) return report.push_failed("restore", where, integrated.error());
      // Two layers are unwrapped here: the call can fail, handled above, or succeed without a
      // list, in which case no name is added.
      if (*integrated) {
        for (const auto& mod : **integrated) keep.push_back(mod.mod_name);
      }
    }
    if (!state) return report.push_failed("restore", where, state.error().display());
    const auto root_path = stdfs::path(target.root);
    for (auto& name : mod_transaction::verified_mod_names_for_install(folders.local, *state, game, root_path)) {
      keep.push_back(std::move(name));
    }
    {
      // Runs before the runtime restore, so that a Mods transaction cut off earlier is dealt with
      // while the ledger still has the runtime's entry.
      auto recovered = mod_transaction::recover_mod_transaction_of_root(folders.local, root_path, game, ledger_path,
                                                                        running_check());
      if (!recovered) return report.push_failed("restore", where, recovered.error().display());
    }
    // Recovery may have changed the Mods state, so the ids are taken from a second read and not
    // from the copy loaded at the top.
    auto again = community_mods::read_mods_state(folders.local);
    if (!again) return report.push_failed("restore", where, again.error().display());
    add_installed_mod_ids(keep, *again, game, target.root);
    if (auto checked = check_root(target.root); !checked) return report.push_failed("restore", where, checked.error());
    if (auto running = game_adapters::check_game_not_running(game, root_path); !running) {
      return report.push_failed("restore", where, running.error());
    }
    const PendingModRemoval install{game, target.root};
    // Written before the restore begins. Once the runtime is out of the ledger, this note is what
    // still names the install, and a run cut between restore and note would lose it. If the
    // restore fails, the note stays.
    if (auto noted = note_pending_mod_removal(folders.local, install); !noted) {
      return report.push_failed("restore", where, noted.error());
    }
    restored = runtime_api::restore_runtime_from_ledger(game, target.root, ledger_path, keep);
    ordinary = false;
    if (restored) {
      // A run cut here leaves the runtime restored, the Mods in place and the note on disk, which
      // is exactly the state finish_cut_mod_removals picks up.
      platform::crash_point(crash_after_runtime_restore);
      UninstallItem item{"restore", where, std::string(restored_text), *restored, ItemStatus::success};
      // The success is recorded before the Mods are removed. If that removal then fails, the same
      // target has two items, a success for the runtime and a failure for its Mods.
      report.items.push_back(std::move(item));
      remove_mods_after_runtime_restore(folders, ledger_path, install, where, report);
      return;
    }
  }
  // Skipped for a runtime whose restore failed; its error falls through to the check below.
  if (ordinary) {
    if (auto checked = check_root(target.root); !checked) return report.push_failed("restore", where, checked.error());
    restored = target.game == "poe2" ? restore_poe2(target, ledger_path) : restore_ordinary(target, ledger_path);
  }
  if (!restored) return report.push_failed("restore", where, restored.error());
  report.items.push_back({"restore", where, std::string(restored_text), *restored, ItemStatus::success});
}

// Installs a cut run restored the runtime of but left the Mods of: their
// runtime entries are gone from the ledger, so they are no target of this
// run, and their Mods removal is finished here.
void finish_cut_mod_removals(const UninstallContext& context, const DataFolders& folders,
                             const stdfs::path& ledger_path, UninstallPreparationReport& report) {
  // Without the restore option the notes are left untouched, so a later run that does restore
  // games can still act on them.
  if (!context.options.restore_games) return;
  auto pending = read_pending_mod_removals(folders.local);
  if (!pending) return report.push_failed("restore", "ledger", pending.error());
  for (const auto& install : *pending) {
    const RestoreTarget target{install.game + std::string(runtime_suffix), install.root};
    // An install that is still in the ledger was handled by restore_target in this run, whatever
    // the outcome, so it must not get a second attempt and a second set of items.
    const bool listed = std::any_of(report.restore_targets.begin(), report.restore_targets.end(),
                                    [&](const RestoreTarget& t) { return t.game == target.game && t.root == target.root; });
    if (listed) continue;
    // Added to the targets as well, so build_games_list names this install along with those from
    // the ledger.
    report.restore_targets.push_back(target);
    const std::string where = target_text(target);
    // The result view is empty because the files were put back by an earlier run, and this one has
    // no details of that restore.
    report.items.push_back({"restore", where, std::string(restored_text), ledger::RestoreResultView{}, ItemStatus::success});
    remove_mods_after_runtime_restore(folders, ledger_path, install, where, report);
  }
}

// Reads the ledger once to learn the targets, then restores them one by one. If the ledger cannot
// be read, the function returns early with ledger_ok not set here, and the noted Mods removals are
// not tried either.
void restore_games(const UninstallContext& context, const DataFolders& folders,
                   const std::optional<content_rules::ToolsManifest>& catalogue,
                   UninstallPreparationReport& report) {
  const auto ledger_path = folders.roaming / std::string(ledger::ledger_file_name);
  std::vector<ledger::GameRoot> roots;
  {
    auto checked = check_absolute_without_links(ledger_path);
    if (!checked) return report.push_failed("restore", "ledger", checked.error());
    // Released at the end of this block, because restore_ordinary and restore_poe2 each take the
    // same lock for themselves.
    auto guard = async::lock_game_file_operations();
    auto ledger = ledger::load_ledger_file(ledger_path);
    if (!ledger) return report.push_failed("restore", "ledger", ledger.error());
    roots = ledger::collect_distinct_game_roots(*ledger);
  }
  // Says that the ledger was read and its targets are known. It says nothing about whether the
  // restores below succeed.
  report.ledger_ok = true;
  for (const auto& r : roots) report.restore_targets.push_back({r.game, r.root});
  const auto targets = report.restore_targets;
  for (const auto& target : targets) {
    restore_target(context, folders, ledger_path, catalogue, target, report);
    platform::crash_point(crash_after_restore);
  }
  finish_cut_mod_removals(context, folders, ledger_path, report);
}

// Finds the label for a game and one discovered install. The platform flag of a row decides which
// property is compared: "aion2" with the platform name "Steam" gives "Steam 版", while "lostark"
// with the region key "us" gives "美服". Comparison is exact, and no match or a missing property
// gives no label.
std::optional<std::string> region_label(std::string_view key, const discovery::GameInstallView& candidate) {
  struct Row {
    std::string_view key;
    bool platform;
    std::string_view value;
    std::string_view label;
  };
  static constexpr Row rows[] = {
      {"poe1", false, "official", "国际服官服"}, {"poe1", false, "steam", "国际服Steam"},
      {"poe2", false, "steam", "国际服Steam"},   {"lostark", false, "us", "美服"},
      {"lostark", false, "ru", "俄服"},          {"lostark", false, "cn", "国服"},
      {"throneAndLiberty", false, "ru", "俄服"}, {"throneAndLiberty", false, "global", "国际服"},
      {"aion2", true, "PURPLE", "PURPLE 版"},    {"aion2", true, "Steam", "Steam 版"},
  };
  for (const auto& row : rows) {
    if (row.key != key) continue;
    const std::optional<std::string> value =
        row.platform ? candidate.platform_name
                     : (candidate.region_hint ? std::optional<std::string>(candidate.region_hint->key) : std::nullopt);
    if (value && *value == row.value) return std::string(row.label);
  }
  return std::nullopt;
}

// Turns the restore targets into display lines, without repeats. Discovery is asked once per game
// and the answer is kept in a small list, so two installs of one game cost a single search.
void build_games_list(UninstallPreparationReport& report) {
  report.games.clear();
  std::vector<std::pair<std::string, std::vector<discovery::GameInstallView>>> asked;
  for (const auto& target : report.restore_targets) {
    std::string key = target.game;
    if (is_runtime_key(key)) key = key.substr(0, key.size() - runtime_suffix.size());
    // The voice pack lies in the game's own folder, so its install is looked up under "aion2". The
    // line shown is still made from the target's full key.
    const std::string lookup = key == "aion2-voice" ? "aion2" : key;
    auto found = std::find_if(asked.begin(), asked.end(), [&](const auto& p) { return p.first == lookup; });
    if (found == asked.end()) {
      asked.emplace_back(lookup, discovery::find_game_install_candidates(lookup));
      // emplace_back may move the storage and invalidate the old iterator, so it is taken anew
      // from the end.
      found = asked.end() - 1;
    }
    std::optional<std::string> label;
    for (const auto& candidate : found->second) {
      // The first candidate with the same normalized path ends the search, even if it has no
      // label. The line then shows the folder instead.
      if (text::paths_equal_normalized(candidate.path, target.root)) {
        label = region_label(lookup, candidate);
        break;
      }
    }
    auto entry = games_list_label(target.game, target.root, label);
    // Duplicates are judged by the finished text, so two targets that would read the same to the
    // player give one line.
    if (std::find(report.games.begin(), report.games.end(), entry) == report.games.end()) {
      report.games.push_back(std::move(entry));
    }
  }
}

// ---- tools ----

std::vector<ToolState> tool_states(const UninstallContext& context,
                                   const std::vector<content_rules::ToolEntry>& catalogue) {
  const auto machine = machine_of(context);
  std::vector<ToolState> states;
  std::set<std::string> keys;
  for (const auto& entry : catalogue) {
    // The first entry with a given uninstall key wins. The stored catalogue comes before the
    // built-in one in the merged list, so a stored entry takes precedence over a built-in entry
    // with the same key.
    if (!keys.insert(entry.install.uninstall_key).second) continue;
    auto lookup = discovery::locate_installed_app(*machine, entry.install.uninstall_key, entry.install.exe);
    // Tools whose state cannot be read stay in the list, so that handle_tools can report them as
    // failed instead of passing over them in silence.
    if (lookup.state == discovery::AppInstallState::not_installed) continue;
    states.push_back({entry, std::move(lookup), tool_display_label(*machine, entry)});
  }
  return states;
}

// Works in passes: it lists the installed tools, uninstalls them, purges their data, and lastly
// purges data whose tool is already gone. The tool states are taken once at the start, so a tool
// uninstalled in the second pass is still met by the purge pass.
void handle_tools(const UninstallContext& context, const DataFolders& folders,
                  const std::vector<content_rules::ToolEntry>& catalogue, UninstallPreparationReport& report) {
  const auto states = tool_states(context, catalogue);
  for (const auto& state : states) {
    // A label enters the list once and for installed tools alone; a tool with an unreadable state
    // is handled below but not listed here.
    if (state.lookup.state == discovery::AppInstallState::installed &&
        std::find(report.tools.begin(), report.tools.end(), state.label) == report.tools.end()) {
      report.tools.push_back(state.label);
    }
  }
  for (const auto& state : states) {
    const auto& id = state.entry.id;
    if (!context.options.uninstall_tools) {
      report.push_item("uninstall", id, ItemStatus::skipped, not_uninstalling_text);
    } else if (state.lookup.state == discovery::AppInstallState::not_installed) {
      report.push_item("uninstall", id, ItemStatus::skipped, tool_not_installed_text);
    } else if (state.lookup.state == discovery::AppInstallState::unreadable) {
      report.push_item("uninstall", id, ItemStatus::failed, tool_state_unreadable_text);
      report.add_failed_tool(state.label);
    } else {
      auto done = uninstall_tool_silently(context, state, context.options.purge_tool_data, context.tool_time_limit);
      if (done) {
        // Detached only after the uninstall succeeded, since a tool that is still installed may go
        // on using the link.
        detach_tool_account_link(folders.local, id, context.credentials);
        report.push_item("uninstall", id, ItemStatus::success, tool_uninstalled_text);
      } else {
        report.push_failed("uninstall", id, done.error());
        report.add_failed_tool(state.label);
      }
      platform::crash_point(crash_after_uninstall);
    }
  }
  // Two entries can share a tool id under different uninstall keys, yet have one data folder, so
  // the purge goes by id. Ids whose purge failed are in the set too, which keeps the last pass
  // from trying them again.
  std::set<std::string> purged;
  for (const auto& state : states) {
    const auto& id = state.entry.id;
    if (!purged.insert(id).second) continue;
    if (!context.options.purge_tool_data) {
      report.push_item("purge", id, ItemStatus::skipped, keeping_tool_data_text);
      continue;
    }
    // Depends on the purge option alone, so it runs whether the uninstall above succeeded, failed
    // or was not asked for.
    auto done = purge_tool_data(folders.local, id, context.credentials);
    if (done) {
      report.push_item("purge", id, ItemStatus::success, tool_data_purged_text);
    } else {
      report.push_failed("purge", id, done.error());
      report.add_failed_tool(state.label);
    }
    platform::crash_point(crash_after_purge);
  }
  // A tool uninstalled by a run that was cut before its purge is no
  // longer installed, so the pass above no longer meets it: its data is
  // purged all the same, or it would stay behind for good.
  if (!context.options.purge_tool_data) return;
  for (const auto& entry : catalogue) {
    // The id is checked before it is joined to a path on the next line, as it becomes a folder
    // name there.
    if (purged.count(entry.id) || !payload::is_valid_tool_id(entry.id)) continue;
    if (!exists_quietly(folders.local / "tools" / entry.id)) continue;
    purged.insert(entry.id);
    auto done = purge_tool_data(folders.local, entry.id, context.credentials);
    if (done) {
      report.push_item("purge", entry.id, ItemStatus::success, tool_data_purged_text);
    } else {
      report.push_failed("purge", entry.id, done.error());
      // No ToolState exists for a tool that is no longer installed, so the catalogue's name stands
      // in for the label from the registry.
      report.add_failed_tool(entry.name);
    }
  }
}

bool is_msiexec_program(std::string_view program) {
  // Only the file name counts, in any letter case: "C:\Windows\System32\MsiExec.exe" and a bare
  // "msiexec.exe" both match.
  const auto slash = program.find_last_of("\\/");
  return ascii_lower(slash == std::string_view::npos ? program : program.substr(slash + 1)) == "msiexec.exe";
}

// Accepts a drive path or a path that starts with "/", ending in ".exe" with a name before it.
// "C:\a.exe" has 8 characters and its name starts at 3, and 3 < 8 - 4 passes; "C:\.exe" has 7, and
// 3 < 3 fails. Both forms contain a separator, so the search for the last one finds something.
bool is_absolute_program_text(std::string_view program) {
  const bool windows = program.size() > 3 && ((program[0] >= 'A' && program[0] <= 'Z') ||
                                              (program[0] >= 'a' && program[0] <= 'z')) &&
                       program[1] == ':' && (program[2] == '\\' || program[2] == '/');
  const bool native = !program.empty() && program.front() == '/';
  return (windows || native) && ascii_lower(program).ends_with(".exe") &&
         program.find_last_of("\\/") + 1 < program.size() - 4;
}

}  // namespace

// ---- the account link ----

Result<void, std::string> clear_poe_link_at_uninstall(const stdfs::path& local,
                                                      const std::shared_ptr<platform::CredentialStore>& credentials) {
  // Held over the existence check as well as the removal, so no other holder of this lock can
  // create or change the link record between the two.
  std::lock_guard lock(account_link::link_store_lock());
  RIDOD_TRY_VOID(check_absolute_without_links(local));
  const auto record = local / "account-link" / "poe.json";
  RIDOD_TRY_VOID(log::check_diagnostics_path(record));
  const bool present = RIDOD_TRY(exists_no_follow(record));
  account_link::LinkStore store;
  store.local = local;
  store.credentials = credentials;
  // Without a record there may still be a stored credential, so it is deleted on its own. With a
  // record, the loaded state is needed to clear both.
  if (!present) {
    if (!account_link::delete_link_credential(store, std::nullopt)) return fail(std::string("credential"));
    return ok;
  }
  auto state = account_link::load_poe_account_link_state(store);
  if (!state) return fail(std::string("load"));
  if (!account_link::clear_link_state(store, *state)) return fail(std::string("clear"));
  return ok;
}

// Returns nothing on purpose: a failed detach is written to the log, and the uninstall or purge
// that called it goes on.
void detach_tool_account_link(const stdfs::path& local, std::string_view tool_id,
                              const std::shared_ptr<platform::CredentialStore>& credentials) {
  const bool valid = payload::is_valid_tool_id(tool_id);
  const bool reserved = tool_id == account_link::reserved_tool_id;
  const auto failed = [&] {
    if (reserved) {
      // The failure lines of the reserved id name it again before the
      // failure: with the first line, three in all.
      log::write_log_line("[account-link] result=reservedToolId");
      log::write_log_line("[account-link] result=detachFailed");
    } else if (valid) {
      log::write_log_line("[account-link] tool=" + std::string(tool_id) + " result=detachFailed");
    } else {
      log::write_log_line("[account-link] result=detachFailed");
    }
  };
  if (reserved) {
    log::write_log_line("[account-link] result=reservedToolId");
    return failed();
  }
  // Must come before the folder path is built, because the id becomes part of it.
  if (!valid) return failed();
  const auto folder = local / "tools" / std::string(tool_id);
  // If none of the three link files exists, there is nothing to detach, and the lock and the
  // loading of the state are avoided.
  if (!exists_quietly(local / "account-link" / "poe.json") && !exists_quietly(folder / "poe-link.json") &&
      !exists_quietly(folder / "poe-link-owner.json")) {
    return;
  }
  std::lock_guard lock(account_link::link_store_lock());
  account_link::LinkStore store;
  store.local = local;
  store.credentials = credentials;
  auto state = account_link::load_poe_account_link_state(store);
  if (!state || !account_link::detach_tool_from_link(store, *state, tool_id)) failed();
}

// ---- the catalogue and the tools ----

Result<content_rules::ToolsManifest, std::string> load_uninstall_tool_catalogue(const stdfs::path& local) {
  RIDOD_TRY_VOID(check_absolute_without_links(local));
  // The built-in catalogue must parse, since it is part of every result. A stored catalogue may be
  // absent, but one that cannot be read fails the whole load.
  auto builtin = content_rules::parse_tools_manifest(builtin_tools_manifest, {});
  if (!builtin) return fail(std::string(builtin_catalogue_unreadable_text));
  auto stored = signed_sources::read_tools_catalogue_from_data_folder(local);
  if (!stored) return fail(std::string(signed_sources::kind_name(stored.error())));
  content_rules::ToolsManifest catalogue;
  if (*stored) {
    catalogue.tools = (*stored)->tools;
    catalogue.runtimes = (*stored)->runtimes;
  }
  // Appended after the stored entries. handle_tools and tool_states take the first entry they meet
  // for an id or key, so this order gives the stored catalogue precedence.
  catalogue.tools.insert(catalogue.tools.end(), builtin->tools.begin(), builtin->tools.end());
  catalogue.runtimes.insert(catalogue.runtimes.end(), builtin->runtimes.begin(), builtin->runtimes.end());
  return catalogue;
}

std::string tool_display_label(const discovery::DiscoveryMachine& machine, const content_rules::ToolEntry& entry) {
  auto name = machine.registry.read_string(platform::RegistryRoot::current_user,
                                           uninstall_subkey(entry.install.uninstall_key), "DisplayName");
  // The registry name is returned with its blanks untouched; trimming serves only to tell whether
  // there is any text in it.
  if (name && !trimmed(*name).empty()) return *name;
  return entry.name;
}

Result<std::vector<std::string>, std::string> silent_uninstall_arguments(std::string_view quiet, std::string_view plain,
                                                                         bool purge) {
  const bool use_quiet = !trimmed(quiet).empty();
  if (!use_quiet && trimmed(plain).empty()) return fail(std::string(no_uninstall_command_text));
  const std::string_view command = use_quiet ? quiet : plain;
  // A command line ends at its first NUL, so whatever followed one would be dropped without
  // notice. Such a command is refused instead.
  if (command.find('\0') != std::string_view::npos) return fail(std::string(uninstall_command_invalid_char_text));
  // The Windows rules split a UTF-16 command line: a command that is no
  // Unicode text has no such line to split.
  if (!text::is_valid_utf8(command)) return fail(std::string(uninstall_command_unparsable_text));
  auto args = runtime_api::split_windows_command_line(trimmed(command));
  if (args.empty()) return fail(std::string(uninstall_command_empty_text));
  if (!is_absolute_program_text(args.front())) return fail(std::string(uninstaller_path_required_text));
  // Looks past the program name and ignores letter case on the command's side, so the text asked
  // for must be given in lower case. An existing "/s" thus prevents a second "/S".
  const auto carries = [&args](std::string_view wanted) {
    return std::any_of(args.begin() + 1, args.end(), [&](const std::string& a) { return ascii_lower(a) == wanted; });
  };
  if (!use_quiet && !carries("/s")) args.emplace_back("/S");
  // msiexec has its own set of options, so it is not given this switch. Data is still removed by
  // purge_tool_data, which does not depend on the uninstaller.
  if (purge && !is_msiexec_program(args.front()) && !carries("/ridod_purge=1")) args.emplace_back("/RIDOD_PURGE=1");
  return args;
}

// Runs the tool's own uninstaller and succeeds only once its registry entry is gone; an exit code
// of 0 alone is not enough. The limit counts from the start of the function for the final wait, so
// with 60 seconds and a run of 50, about 10 remain for the entry to vanish.
Result<void, std::string> uninstall_tool_silently(const UninstallContext& context, const ToolState& tool, bool purge,
                                                  std::chrono::milliseconds limit) {
  const auto started = Clock::now();
  const auto& key = tool.entry.install.uninstall_key;
  const auto machine = machine_of(context);
  const auto subkey = uninstall_subkey(key);
  // An empty key would address the parent of all uninstall entries, and one with a backslash an
  // entry deeper down, so both are refused along with a key that does not exist.
  if (key.empty() || key.find('\\') != std::string::npos ||
      !machine->registry.key_exists(platform::RegistryRoot::current_user, subkey)) {
    return fail(std::string(uninstall_entry_unreadable_prefix) + "卸载项不存在");
  }
  const auto quiet = machine->registry.read_string(platform::RegistryRoot::current_user, subkey, "QuietUninstallString");
  const auto plain = machine->registry.read_string(platform::RegistryRoot::current_user, subkey, "UninstallString");
  auto args = RIDOD_TRY(silent_uninstall_arguments(quiet.value_or(""), plain.value_or(""), purge));

  // The program: a Windows path through the prefix's drive table, or a
  // native path as it stands.
  std::optional<stdfs::path> native;
  if (args.front().front() == '/') {
    native = stdfs::path(args.front());
  } else {
    native = discovery::map_windows_path(*machine, args.front());
  }
  if (!native) return fail(std::string(uninstaller_start_failed_prefix) + "卸载程序路径无效");
  platform::OpenOptions options;
  // The open file, not its path, is later handed to the runner, so the bytes examined below belong
  // to the same file that is started.
  auto file = platform::File::open(*native, options);
  if (!file) return fail(std::string(uninstaller_start_failed_prefix) + file.error().display());
  std::array<std::byte, 2> magic{};
  auto got = file->read(magic);
  // Windows executables begin with the letters MZ. The content decides whether Wine is needed, not
  // the name, as is_absolute_program_text demands ".exe" for native programs too. A file that
  // cannot give two bytes counts as native.
  const bool windows = got && *got == 2 && magic[0] == std::byte{'M'} && magic[1] == std::byte{'Z'};
  platform::BoundedRun run;
  // The program itself is left out here; it travels as the open file and, under Wine, as
  // wine_program_name in its Windows spelling.
  run.arguments.assign(args.begin() + 1, args.end());
  run.output_cap = 65536;
  if (windows) {
    if (!machine->wine_prefix) return fail(std::string(uninstaller_start_failed_prefix) + "没有可用的 Wine 前缀");
    run.host = platform::ProgramHost::wine;
    // From its own place, its folder the working folder: an uninstaller
    // finds its log and the install folder by it.
    run.wine_start = platform::WineStart::own_place;
    run.wine_program_name = args.front();
    // WINEPREFIX selects the prefix in which the uninstall entry was found, and WINEDEBUG=-all
    // turns off Wine's debug messages, which would otherwise use up the capped output.
    run.environment = {{"WINEPREFIX", machine->wine_prefix->string()}, {"WINEDEBUG", "-all"}};
  }
  run.time_limit = limit;
  auto result = platform::run_program_bounded_by_stage(*file, run);
  // Its removal of the entry is read next, from the prefix's server while
  // one runs: the view taken before the run is stale.
  if (windows) platform::note_prefix_registry_written(*machine->wine_prefix);
  if (!result) {
    // Tells a program that never started from one that started but could not be waited for, since
    // in the second case the uninstaller may have done part of its work.
    const auto prefix = result.error().stage == platform::RunStage::wait ? uninstaller_wait_failed_prefix
                                                                         : uninstaller_start_failed_prefix;
    return fail(std::string(prefix) + result.error().error.display());
  }
  if (result->end == platform::RunEnd::timed_out) return fail(std::string(uninstaller_timeout_text));
  if (result->end != platform::RunEnd::exited) {
    return fail(std::string(uninstaller_exit_failed_prefix) + "terminated by a signal");
  }
  if (result->exit_code != 0) {
    return fail(std::string(uninstaller_exit_failed_prefix) + "exit code: " + std::to_string(result->exit_code));
  }
  // An uninstaller may exit while a child process is still removing things, so the entry is polled
  // every 50 ms. Each round asks for a new machine view; the one loaded at the top would keep
  // showing the entry.
  for (;;) {
    const auto now = machine_of(context);
    auto entry = discovery::read_uninstall_entry(*now, key);
    if (!entry) {
      if (entry.error() == discovery::AppUninstallEntryFailure::no_such_entry) return ok;
      return fail(std::string(entry_recheck_failed_text));
    }
    // Checked after the read, so the entry is looked at once at least, even when the run itself
    // used up the whole limit.
    if (Clock::now() - started >= limit) return fail(std::string(entry_removal_timeout_text));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Result<void, std::string> purge_tool_data(const stdfs::path& local, std::string_view tool_id,
                                          const std::shared_ptr<platform::CredentialStore>& credentials) {
  // The id names the folder that is deleted with all its content. Upper case, dots and separators
  // are refused, and the empty id has its own test because all_of accepts it.
  const bool safe = !tool_id.empty() && std::all_of(tool_id.begin(), tool_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!safe) return fail(std::string(unsafe_tool_id_text));
  // Comes before the folder is deleted, because the tool's link files lie inside it and detaching
  // looks for them there.
  detach_tool_account_link(local, tool_id, credentials);
  const auto folder = local / "tools" / std::string(tool_id);
  RIDOD_TRY_VOID(check_absolute_without_links(folder));
  std::error_code ec;
  const auto status = stdfs::status(folder, ec);
  // A folder that does not exist counts as purged, so a tool that never stored data, or one purged
  // before, gives a success.
  if (ec || !stdfs::exists(status)) return ok;
  stdfs::remove_all(folder, ec);
  if (ec) return fail(std::string(purge_failed_prefix) + ec.message());
  return ok;
}

// ---- the Mods of a restored runtime ----

Result<stdfs::path, std::string> user_mod_folder(const stdfs::path& local, std::string_view root,
                                                 std::string_view mod_id) {
  // Called for its check of the Mod id alone; the path it returns is not used.
  if (auto checked = community_mods::resolve_mod_store_dir(local, mod_id, "1"); !checked) {
    return fail(checked.error().display());
  }
  // The layout is mods/user, then the hash of the install's root, then the Mod id, so each install
  // has its own folder for the same Mod.
  const auto id = text::hash_normalized_root_path(root);
  auto joined = fs::join_checked_relative_path(local / "mods" / "user", id + "/" + std::string(mod_id));
  if (!joined) return fail(joined.error().display());
  return *joined;
}

// Deletes the stored files, receipts and user folders of one install's Mods and then drops its
// entries from the state. The state is written last: a run stopped earlier still finds the entries
// and can work out again what to delete.
Result<void, std::string> remove_runtime_mods_after_restore(const stdfs::path& local, std::string_view game,
                                                            std::string_view root, const stdfs::path& ledger_path) {
  {
    auto ledger = RIDOD_TRY(ledger::load_ledger_file(ledger_path));
    // The Mods go only after the runtime is out of the ledger. While its entry remains, the
    // restore is not complete, and the caller gets a failure instead.
    if (ledger::ledger_has_install(ledger, std::string(game) + std::string(runtime_suffix), root)) {
      return fail(std::string(runtime_ledger_pending_text));
    }
  }
  auto state = community_mods::read_mods_state(local);
  if (!state) return fail(state.error().display());
  const auto id = text::hash_normalized_root_path(root);
  std::vector<community_mods::Entry> mine;
  community_mods::State kept;
  for (const auto& entry : state->entries) {
    // Splits the state in two: the entries of this install, to be removed, and all others, which
    // decide what is shared and are written back at the end.
    if (entry.game == game && entry.install_id == id) {
      mine.push_back(entry);
    } else {
      kept.entries.push_back(entry);
    }
  }
  const auto kept_has = [&kept](auto same) { return std::any_of(kept.entries.begin(), kept.entries.end(), same); };
  std::set<std::string> met;
  for (const auto& entry : mine) {
    // Stored files are kept by Mod and version, not by install. If another install has the same
    // Mod at version 1.2, the 1.2 folder stays; if it has only 1.3, the 1.2 folder can go.
    const bool shared = kept_has([&](const community_mods::Entry& k) {
      return k.mod_id == entry.mod_id && k.installed_version == entry.installed_version;
    });
    if (met.insert(entry.mod_id).second && !shared) {
      auto store = community_mods::resolve_mod_store_dir(local, entry.mod_id, entry.installed_version);
      if (!store) return fail(store.error().display());
      if (auto removed = mod_transaction::remove_dir_tree_checked(*store); !removed) {
        return fail(removed.error().display());
      }
    }
    const bool receipt_kept =
        kept_has([&](const community_mods::Entry& k) { return k.receipt_id == entry.receipt_id; });
    // A receipt named by a kept entry stays, and an entry without a receipt id has no file to
    // delete.
    if (!receipt_kept && !entry.receipt_id.empty()) {
      auto receipt = mod_transaction::mod_receipt_path(local, entry.receipt_id);
      if (!receipt) return fail(receipt.error().display());
      std::error_code ec;
      // remove reports no error for a file that is already missing, so a receipt deleted by an
      // earlier, cut run does not stop this one.
      stdfs::remove(*receipt, ec);
      if (ec) return fail(ec.message());
    }
  }
  for (const auto& entry : mine) {
    // No sharing test is needed here, because the path contains the hash of this install's root.
    auto folder = RIDOD_TRY(user_mod_folder(local, root, entry.mod_id));
    if (auto removed = mod_transaction::remove_dir_tree_checked(folder); !removed) return fail(removed.error().display());
  }
  // With no entries of this install, the state file is left as it is rather than rewritten with
  // the same content.
  if (mine.empty()) return ok;
  if (auto written = community_mods::write_mods_state(kept, local); !written) return fail(written.error().display());
  return ok;
}

// ---- the names shown ----

std::string shortened_root(std::string_view root) {
  std::string text(root);
  // The UNC form is tested first, because it also begins with the shorter prefix.
  // "\\?\UNC\server\share" becomes "\\server\share", and "\\?\C:\Games" becomes "C:\Games".
  if (text.size() >= 8 && ascii_lower(text.substr(0, 8)) == "\\\\?\\unc\\") {
    text = "\\\\" + text.substr(8);
  } else if (text.starts_with("\\\\?\\")) {
    text = text.substr(4);
  }
  // Byte offsets at which characters start, so the cut below never falls inside a multi-byte
  // character.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    const std::size_t before = i;
    // An invalid byte counts as one character, and the index is set past it so that the loop
    // always moves on.
    if (!text::next_utf8_scalar(text, i)) i = before + 1;
  }
  if (starts.size() <= 48) return text;
  // Keeps the first 23 characters and the last 24, which with the ellipsis makes 48. Of 60
  // characters, numbers 0 to 22 and 36 to 59 remain.
  return text.substr(0, starts[23]) + "…" + text.substr(starts[starts.size() - 24]);
}

std::string games_list_label(std::string_view key, std::string_view root,
                             const std::optional<std::string>& region_label) {
  // With a known region the label says enough; without one the folder is shown, so that two
  // installs of a game can be told apart.
  if (region_label) return game_display_name(key) + " · " + *region_label;
  return game_display_name(key) + "（装在 " + shortened_root(root) + "）";
}

// ---- the run ----

Result<void, std::string> refuse_changeable_location_as_superuser() {
  // The location matters only with superuser rights, when a program file others can replace would
  // run with those rights. An ordinary user passes at once.
  if (!platform::running_as_superuser()) return ok;
  auto chain = platform::program_location_writers();
  // Not being able to find out who can write there is treated as a refusal, not as a pass.
  if (!chain) return fail(std::string(changeable_location_prefix) + chain.error().display());
  if (auto first = platform::first_location_others_can_change(*chain)) {
    return fail(std::string(changeable_location_prefix) + first->string());
  }
  return ok;
}

// Fails only for an application id it will not use as a folder name. Everything after that is
// recorded in the report, so one broken step does not keep the others from running.
Result<void, std::string> run_uninstall_steps(const UninstallContext& context, UninstallPreparationReport& report) {
  if (!is_safe_app_id(context.app_id)) return fail(std::string(unsafe_app_id_text));
  const auto folders = data_folders(context.app_id);
  // Named before the first write, as the program's start names them: what
  // the steps put back in game folders takes the game's modes, what they
  // write in the program's own folders stays the player's alone.
  const platform::ScopedOwnFolders own(own_folders_of(folders, context.app_id));
  // Empty when clearing was not asked for, so no item appears. The outcome is held back and
  // reported after the games and tools, although the work is done first.
  std::optional<Result<void, std::string>> link;
  if (context.options.clear_poe_link) {
    link = clear_poe_link_at_uninstall(folders.local, context.credentials);
    platform::crash_point(crash_after_link);
  }
  auto catalogue = load_uninstall_tool_catalogue(folders.local);
  std::optional<content_rules::ToolsManifest> loaded;
  // Without a catalogue this stays empty: the games are still restored, with fewer names to keep,
  // and only the tools are left out.
  if (catalogue) loaded = *catalogue;
  restore_games(context, folders, loaded, report);
  if (!catalogue) {
    report.push_failed("catalog", "tools", catalogue.error());
  } else {
    report.catalog_ok = true;
    handle_tools(context, folders, catalogue->tools, report);
  }
  if (link) {
    if (*link) {
      report.push_item("clearPoeLink", "lanternhall", ItemStatus::success, link_cleared_text);
    } else {
      // The short failure word from clear_poe_link_at_uninstall is not passed on; the log and the
      // report both get fixed texts.
      log::write_log_line(link_cleanup_failed_log);
      report.push_item("clearPoeLink", "lanternhall", ItemStatus::failed, link_cleanup_failed_text);
    }
  }
  // Has to follow restore_games, which fills the targets this list is made from, including those
  // added for earlier runs.
  build_games_list(report);
  return ok;
}

int run_uninstall_preparation(UninstallContext context, const std::vector<std::string>& args) {
  auto request = parse_uninstall_arguments(args);
  if (!request) {
    std::fprintf(stderr, "%s\n", request.error().c_str());
    return 1;
  }
  context.options = request->options;
  context.report_path = request->report_path;
  UninstallPreparationReport report;
  // The empty report is written before any step, so a path that cannot be written ends the run
  // while nothing has been changed yet. The final write uses the same path.
  if (auto written = write_uninstall_report(context.report_path, report); !written) {
    std::fprintf(stderr, "%s%s\n", std::string(report_write_failed_prefix).c_str(), written.error().c_str());
    return 1;
  }
  if (auto steps = run_uninstall_steps(context, report); !steps) {
    // Turned into an item so that the second write still happens and the reason reaches the
    // report.
    report.push_failed("prepare", "application", steps.error());
  }
  if (auto written = write_uninstall_report(context.report_path, report); !written) {
    std::fprintf(stderr, "%s%s\n", std::string(report_write_failed_prefix).c_str(), written.error().c_str());
    return 1;
  }
  // Exit code 1 covers a failed item as well as bad arguments or an unwritable report; the report
  // itself tells which item failed.
  return report.any_failed() ? 1 : 0;
}

// The entry for the real program. The location check comes before the arguments are read and
// before the report is written, so a refusal leaves nothing on disk and is seen only on stderr.
// The context gets no machine function, so machine_of reads the real machine.
int run_uninstall_preparation(std::string_view app_id, const std::vector<std::string>& args,
                              std::shared_ptr<platform::CredentialStore> credentials) {
  if (auto refused = refuse_changeable_location_as_superuser(); !refused) {
    std::fprintf(stderr, "%s\n", refused.error().c_str());
    return 1;
  }
  UninstallContext context;
  context.app_id = std::string(app_id);
  context.credentials = std::move(credentials);
  return run_uninstall_preparation(std::move(context), args);
}

}  // namespace ridod::uninstall_prep

/*
 * Takes a tool's game mod out of the game roots, uninstalls the tool and keeps the failure record
 * that limits automatic attempts. ext_tool_remove takes the guards and calls remove_external_tool,
 * which settles unfinished mod transactions, gathers candidate roots and passes them to
 * run_tool_removal_steps. Its restore step enters remove_tool_from_game_roots, where one
 * RemovalRun visits the placements under the game-file lock. A step that blocks the rest ends the
 * list early, so the uninstaller runs only after the restore went through or was skipped. The
 * ledger and the markers in the roots together decide what may be removed.
 */
#include "commands/game_runtime/api/tool_removal.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "commands/community_mods/state_file.hpp"
#include "commands/game_runtime/api/restore.hpp"
#include "commands/game_runtime/api/status.hpp"
#include "commands/game_runtime/engine/adoption.hpp"
#include "commands/game_runtime/engine/marker.hpp"
#include "commands/game_runtime/engine/running_check.hpp"
#include "commands/game_runtime/engine/runtime_removal.hpp"
#include "commands/game_runtime/engine/tool_mod_removal.hpp"
#include "commands/game_runtime/journal/journal.hpp"
#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/codec.hpp"
#include "core/json/record.hpp"
#include "core/text/path_text.hpp"
#include "core/text/unicode.hpp"
#include "games/game_operations.hpp"

namespace ridod::runtime_api {
namespace {

namespace stdfs = std::filesystem;

// A word's position is the number of its SkipReason: skip_reason_word indexes with the enumerator
// and match_skip_reason casts the index back. Reordering one side alone would give wrong reasons.
constexpr std::array<std::string_view, 13> skip_words = {
    "alreadyTried", "operationBusy", "jobBusy",       "frontendBusy", "gameRunning",
    "notEligible",  "probeFailed",   "requestFailed", "guardFailed",  "failureLimit",
    "historyUnreadable", "stateUnavailable", "retryExhausted"};

std::string display_of(const RuntimeStatus& status) { return status.display(); }

// The ledger files a runtime under a game name of its own: "gta6" becomes "gta6-runtime".
std::string runtime_key(std::string_view game) { return std::string(game) + "-runtime"; }

// A ledger that cannot be loaded counts as having no install.
bool ledger_installs_runtime(const stdfs::path& ledger_path, std::string_view game, const stdfs::path& root) {
  auto ledger = ledger::load_ledger_file(ledger_path);
  return ledger && ledger::ledger_has_install(*ledger, runtime_key(game), root.string());
}

// An unreadable marker and an absent one both come back as none, so callers treat the two alike.
std::optional<runtime_engine::Marker> read_marker_or_none(const RuntimePlacement& placement) {
  auto marker = runtime_engine::read_runtime_marker(placement.root, placement.base);
  if (!marker || !*marker) return std::nullopt;
  return std::move(**marker);
}

bool marker_lists(const runtime_engine::Marker& marker, std::string_view id) {
  return std::any_of(marker.mods.begin(), marker.mods.end(), [&](const auto& m) { return m.id == id; });
}

// Place of the substitute ledger used when the main one cannot be loaded. The folder name hashes
// game and root, so each pair has its own, and a later run for the same pair finds the same file
// again.
stdfs::path reclaim_ledger_path(const stdfs::path& ledger_path, std::string_view game, const stdfs::path& root) {
  const std::string digest = crypto::sha256_hex(std::string(game) + ":" + root.string());
  return ledger_path.parent_path() / ("runtime-reclaim-" + digest) / "ledger.json";
}

Result<void, std::string> check_stopped(std::string_view game) {
  auto stopped = runtime_engine::check_game_processes_stopped(game);
  if (!stopped) return fail(display_of(stopped.error()));
  return ok;
}

// A transaction is unfinished while its folder holds active.json; folders belong to a game by name
// prefix, such as "gta6-". A missing transactions folder gives false.
bool unfinished_mod_transaction_of_game(const stdfs::path& data_folder, std::string_view game) {
  std::error_code ec;
  const auto folder = data_folder / "mods" / "transactions";
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.starts_with(std::string(game) + "-") && stdfs::exists(it->path() / "active.json", ec)) return true;
  }
  return false;
}

// State of one removal across all its roots. It holds references to the services and the request,
// so it must not outlive the call that made it, and it expects the game-file lock to be held.
struct RemovalRun {
  const RuntimeServices& services;
  const ToolRemovalRequest& request;
  // True when no other installed tool of this game has a game mod; the community mods are checked
  // per root in runtime_free_at.
  bool removable = false;
  std::vector<std::string> verified_names;
  community_mods::State mods;
  std::vector<std::string> warnings;

  // The whole runtime may leave a root only if no other tool needs it and no community mod is
  // recorded for that root. Mods are matched by the hash of the normalized root, not by the path
  // text.
  bool runtime_free_at(const stdfs::path& root) const {
    if (!removable) return false;
    const auto id = text::hash_normalized_root_path(root.string());
    return std::none_of(mods.entries.begin(), mods.entries.end(),
                        [&](const auto& e) { return e.game == request.game && e.install_id == id; });
  }

  // Adds a warning when the ledger does not load. Used where nothing was removed, so that an
  // unreadable ledger does not pass as a root with nothing in it.
  void note_ledger_read() {
    auto ledger = ledger::load_ledger_file(request.ledger_path);
    if (!ledger) warnings.push_back(ledger.error());
  }

  bool selected(const RuntimePlacement& p, const std::optional<runtime_engine::Marker>& marker,
                std::string_view key) const {
    // A removal interrupted after the marker went keeps the ledger's records
    // of the runtime: the next removal finishes it.
    if (!marker) return runtime_free_at(p.root) && ledger_installs_runtime(request.ledger_path, request.game, p.root);
    // A marker without mods names no tool, so the key cannot match. With the runtime free, the
    // ledger's record decides instead, which lets a leftover empty runtime be cleaned up.
    if (runtime_free_at(p.root) && marker->mods.empty()) {
      return ledger_installs_runtime(request.ledger_path, request.game, p.root);
    }
    // While others still use the runtime, the placement matters only if its marker lists this key.
    return marker_lists(*marker, key);
  }

  // False: the placement was skipped (not visited).
  Result<bool, std::string> visit(const RuntimePlacement& p, std::string_view key) {
    // A first look before anything is touched: an unrelated placement is passed over without
    // asking whether the game runs.
    if (!selected(p, read_marker_or_none(p), key)) return false;
    RIDOD_TRY_VOID(check_stopped(request.process_game));
    const auto rkey = runtime_key(request.game);
    // Interrupted work is recovered before any decision, because recovery can change the marker
    // and the ledger that selected reads.
    if (auto r = runtime_journal::recover_all_runtime_journals(p.root, request.ledger_path, rkey); !r) {
      return fail(display_of(r.error()));
    }
    const auto marker = read_marker_or_none(p);
    // Recovery alone may have settled this placement. It still counts as visited, since its files
    // may have changed.
    if (!selected(p, marker, key)) {
      note_ledger_read();
      return true;
    }
    // The substitute ledger is placed beside the main one, so a path without a parent folder
    // cannot go on.
    if (!request.ledger_path.has_parent_path()) return fail(display_of(classify_failure_text(ledger_folder_missing_text)));
    stdfs::path ledger_file = request.ledger_path;
    auto ledger = ledger::load_ledger_file(ledger_file);
    // An unreadable ledger does not stop the removal: the work moves to a ledger of its own for
    // this game and root, and the main file is left as it is.
    if (!ledger) {
      ledger_file = reclaim_ledger_path(request.ledger_path, request.game, p.root);
      // Checked before the folders are created, so that they are not made through a link into
      // another place.
      if (auto refused = fs::refuse_link_or_reparse_path(ledger_file); !refused) {
        return fail(display_of(refused.error()));
      }
      std::error_code ec;
      stdfs::create_directories(ledger_file.parent_path(), ec);
      if (ec) return fail(display_of(classify_failure_text(ec.message())));
      // The recovery above worked with the main ledger; it runs again with the substitute before
      // that one is loaded.
      if (auto r = runtime_journal::recover_all_runtime_journals(p.root, ledger_file, rkey); !r) {
        return fail(display_of(r.error()));
      }
      ledger = ledger::load_ledger_file(ledger_file);
      if (!ledger) return fail(display_of(classify_failure_text(ledger.error())));
    }
    bool attributed = ledger::ledger_has_install(*ledger, rkey, p.root.string());
    if (!attributed) {
      // Neither ledger nor marker ties this placement to the key, so there is nothing to take out.
      if (!marker || !marker_lists(*marker, key)) return true;
      std::optional<content_rules::RuntimeProfile> profile;
      // Both game and base must match, since one game can have profiles with different bases.
      // Without a match, adoption goes on with no profile.
      for (const auto& candidate : request.runtime_profiles) {
        if (candidate.game == request.game && candidate.base == p.base) {
          profile = candidate;
          break;
        }
      }
      auto adopted = runtime_engine::adopt_marker_into_ledger(*ledger, rkey, p.root, p.base, *marker, profile);
      if (!adopted) return fail(display_of(adopted.error()));
      attributed = *adopted;
      // Adoption changed only the ledger in memory. The removal calls below get the file's path,
      // so the records must be on disk before them.
      if (auto saved = ledger::save_install_ledger(ledger_file, *ledger); !saved) {
        return fail(display_of(classify_failure_text(saved.error())));
      }
    }
    // Two ways out: the whole runtime goes when nobody else needs it, otherwise only this tool's
    // mod is removed and the runtime stays for the rest.
    if (runtime_free_at(p.root)) {
      // Asked again right before files are deleted, because the game may have been started since
      // the first check.
      RIDOD_TRY_VOID(check_stopped(request.process_game));
      auto removed = runtime_engine::remove_runtime_from_root(p.root, request.game, p.base, ledger_file,
                                                              verified_names, runtime_engine::GameCheck::anywhere);
      if (!removed) return fail(display_of(removed.error()));
    } else {
      RIDOD_TRY_VOID(check_stopped(request.process_game));
      if (auto r = runtime_journal::recover_all_runtime_journals(p.root, ledger_file, rkey); !r) {
        return fail(display_of(r.error()));
      }
      // Read once more after the recovery. A shared runtime must still have its marker here;
      // without it, the removal fails rather than guess what belongs to the tool.
      const auto again = read_marker_or_none(p);
      if (!again) return fail(display_of(classify_failure_text(runtime_engine::tool_marker_missing_text)));
      // If the recovery already dropped the key, there is nothing left to remove and the visit
      // succeeds.
      if (marker_lists(*again, key)) {
        auto removed = runtime_engine::remove_tool_mod_for_mod_transaction(
            request.game, p.root, p.base, ledger_file, key, runtime_engine::GameCheck::anywhere);
        if (!removed) return fail(display_of(removed.error()));
      }
    }
    // The adoption did not tie the files to the ledger, so the user is told even though the
    // removal itself went through.
    if (!attributed) warnings.emplace_back(files_changed_warning);
    return true;
  }
};

}  // namespace

// Gives none for a removal without remarks, a warning text when it went through with some, and a
// failure at the first placement that fails. Placements handled before that failure stay changed.
Result<std::optional<std::string>, std::string> remove_tool_from_game_roots(const RuntimeServices& services,
                                                                            const ToolRemovalRequest& request) {
  // Held to the end of the function, so the change events at the bottom are sent with the lock
  // still taken.
  auto guard = async::lock_game_file_operations();
  RemovalRun run{services, request};
  const auto entries = services.tool_entries ? services.tool_entries() : std::vector<content_rules::ToolEntry>{};
  run.removable = true;
  // The tool being removed is left out of the count. One other installed tool with a game mod for
  // this game is enough to keep the runtime.
  for (const auto& entry : entries) {
    if (entry.id == request.tool_id || entry.game != request.game || !entry.install.game_mod) continue;
    if (services.installed_tool_folder && services.installed_tool_folder(entry)) run.removable = false;
  }
  // Collects the mod names of all entries of the game, installed or not and including the tool
  // being removed.
  for (const auto& entry : entries) {
    if (entry.game == request.game && entry.install.game_mod) run.verified_names.push_back(entry.install.game_mod->name);
  }
  auto ledger = ledger::load_ledger_file(request.ledger_path);
  const auto rkey = runtime_key(request.game);
  std::vector<RuntimePlacement> placements;
  for (const auto& root : request.candidate_roots) {
    std::vector<std::string> bases;
    for (const auto& profile : request.runtime_profiles) {
      if (profile.game == request.game) bases.push_back(profile.base);
    }
    // The profiles give the bases known now; the ledger adds those of runtimes recorded under a
    // base that no profile names. An unreadable ledger leaves just the profiles.
    if (ledger) {
      for (const auto& entry : ledger->entries) {
        if (entry.game != rkey || !text::paths_equal_for_game(request.game, entry.root, root.string())) continue;
        std::string path = entry.path;
        std::replace(path.begin(), path.end(), '\\', '/');
        // 25 is the length of the suffix. Backslashes were turned into slashes first, so that
        // paths written either way match.
        if (path.size() < 25 || !path.ends_with("/ue4ss/ridod-runtime.json")) continue;
        // Drops the file name and then the ue4ss folder. For the root D:/G,
        // "D:/G/Bin/ue4ss/ridod-runtime.json" leads to D:/G/Bin and so to the base "Bin".
        const auto folder = stdfs::path(path).parent_path().parent_path();
        if (auto relative = text::relative_path_under_root(root.string(), folder.string())) {
          std::string base = relative->generic_string();
          std::replace(base.begin(), base.end(), '\\', '/');
          // A runtime directly in the root gives ".", while such a base is written here as empty
          // text.
          if (base == ".") base.clear();
          bases.push_back(base);
        }
      }
    }
    // std::unique drops only neighbours, hence the sort. A base known from both a profile and the
    // ledger would otherwise be visited twice.
    std::sort(bases.begin(), bases.end());
    bases.erase(std::unique(bases.begin(), bases.end()), bases.end());
    for (auto& base : bases) placements.push_back({root, std::move(base)});
  }
  // Needed before the first visit: without the list of community mods, runtime_free_at could not
  // tell whether a root's runtime is still in use, so a failed read ends the removal.
  auto mods = community_mods::read_mods_state_file(request.app_data_dir, community_mods::DamagedState::move_aside);
  if (!mods) return fail(mods.error().display());
  run.mods = std::move(*mods);

  const auto name = request.tool_game_mod ? std::optional<std::string>(request.tool_game_mod->name) : std::nullopt;
  const auto groups = group_tool_mod_roots(placements, request.tool_id, name,
                                           run.removable ? RestGroup::include : RestGroup::leave_out);
  for (const auto& group : groups) {
    bool visited = false;
    // The group's key, not the tool id, is what the marker's mods are compared with.
    for (const auto& placement : group.placements) {
      auto v = run.visit(placement, group.key);
      if (!v) return fail(std::move(v).error());
      visited = visited || *v;
    }
    // No placement of the group was selected. An unreadable ledger may be the cause, so it is
    // turned into a warning.
    if (!visited) run.note_ledger_read();
  }
  std::optional<std::string> warning;
  if (!run.warnings.empty()) {
    // An automatic run gives one fixed text; a manual one lists the warnings, joined as "first;
    // second".
    if (request.automatic) {
      warning = std::string(automatic_warning);
    } else {
      std::string joined;
      for (const auto& w : run.warnings) joined += (joined.empty() ? "" : "; ") + w;
      warning = std::move(joined);
    }
  }
  // Sent for each candidate root, whether or not a file in it changed, but not when a visit
  // failed, because those paths return earlier.
  for (const auto& root : request.candidate_roots) emit_game_files_changed(services, request.game, root.string());
  return warning;
}

// detail is written as null when absent, so the object has the same keys for every step.
json::Value step_result_value(const RuntimeStepResult& step) {
  json::Object out;
  out.insert_or_assign("step", json::Value(step.step));
  out.insert_or_assign("success", json::Value(step.success));
  out.insert_or_assign("skipped", json::Value(step.skipped));
  out.insert_or_assign("warning", json::Value(step.warning));
  out.insert_or_assign("detail", step.detail ? json::Value(*step.detail) : json::Value(nullptr));
  return json::Value(std::move(out));
}

json::Value steps_answer_value(const std::vector<RuntimeStepResult>& steps) {
  json::Array list;
  for (const auto& step : steps) list.push_back(step_result_value(step));
  json::Object out;
  out.insert_or_assign("steps", json::Value(std::move(list)));
  return json::Value(std::move(out));
}

// For gta6, a manual removal that leaves the game files alone passes without a process check.
// Other games, and gta6 with a restore or an automatic run, need the game stopped.
Result<void, std::string> check_game_stopped_for_removal(const RuntimeServices&, std::string_view game, bool restore,
                                                         bool automatic) {
  if (game == "gta6" && !restore && !automatic) return ok;
  return check_stopped(game);
}

namespace {

// A failure sets success to false and puts its text into detail; a good outcome keeps the defaults
// of the result type.
RuntimeStepResult step_of(std::string name, Result<void, std::string> outcome) {
  RuntimeStepResult r{std::move(name)};
  if (!outcome) {
    r.success = false;
    r.detail = std::move(outcome).error();
  }
  return r;
}

// Lets through digits, lower-case letters and hyphens only. With no dot, slash or colon possible,
// the id stays a single folder name below "tools". It is looser than is_valid_tool_id: "a--b"
// passes here.
bool safe_purge_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  });
}

Result<void, std::string> purge_tool_data(const RuntimeServices& services, const stdfs::path& data_folder,
                                          std::string_view tool_id) {
  if (!safe_purge_id(tool_id)) return fail(std::string(unsafe_tool_id_text));
  // The link's files of the tool lie in the folder deleted below; its
  // keyring item and its name in the link record do not.
  if (services.release_tool_account_link) services.release_tool_account_link(data_folder, tool_id);
  std::error_code ec;
  const auto folder = data_folder / "tools" / std::string(tool_id);
  // A link anywhere on the way ("tools" itself included) would have the
  // purge delete another folder's contents.
  if (auto linked = fs::refuse_link_or_reparse_path(folder); !linked) {
    return fail(std::string(purge_failed_prefix) + linked.error().display());
  }
  // remove_all reports no error for a folder that does not exist, so purging a tool without data
  // succeeds.
  stdfs::remove_all(folder, ec);
  if (ec) return fail(std::string(purge_failed_prefix) + ec.message());
  return ok;
}

}  // namespace

// Runs quit, gameStopped, restore, gameStopped, uninstall and purge in that order. The list ends
// with the step that failed, so its length shows how far the removal came; skipped steps are still
// listed.
std::vector<RuntimeStepResult> run_tool_removal_steps(const RuntimeServices& services, const ToolRemovalSteps& input) {
  std::vector<RuntimeStepResult> out;
  const auto& game = input.entry.game;
  // quit
  {
    // Without a quit hook the step succeeds. With one, a call that worked but left processes
    // behind is still a failure, because later steps need the tool closed.
    Result<void, std::string> quit = ok;
    if (services.hand_off_quit) {
      auto left = services.hand_off_quit(input.entry);
      if (!left) quit = fail(std::move(left).error());
      else if (!left->empty()) quit = fail("工具仍有 " + std::to_string(left->size()) + " 个进程没能退出");
    }
    out.push_back(step_of("quit", std::move(quit)));
    if (!out.back().success) return out;
  }
  out.push_back(step_of("gameStopped", check_game_stopped_for_removal(services, game, input.restore, input.automatic)));
  if (!out.back().success) return out;
  if (input.restore) {
    auto restored = remove_tool_from_game_roots(services, input.request);
    if (!restored) {
      out.push_back(step_of("restore", fail(std::move(restored).error())));
      return out;
    }
    out.push_back(step_of("restore", ok));
    // This entry is marked as a warning and not successful, yet the run goes on to the
    // uninstaller. automatic_removal_failure_reason and the report in ext_tool_remove still count
    // it as a failed step.
    if (*restored) out.push_back({"gameFilesMayRemain", false, false, true, *restored});
  } else {
    out.push_back({"restore", true, true, false, std::nullopt});
  }
  // Asked a second time because the restore takes a while and the game may have been started
  // meanwhile.
  out.push_back(step_of("gameStopped", check_game_stopped_for_removal(services, game, input.restore, input.automatic)));
  if (!out.back().success) return out;
  // Starts as a failure, so a missing uninstaller hook is never taken for a finished uninstall.
  Result<void, std::string> uninstalled = fail(std::string("卸载工具失败"));
  if (services.run_uninstaller) uninstalled = services.run_uninstaller(input.entry, input.purge, std::chrono::seconds(120));
  out.push_back(step_of("uninstall", std::move(uninstalled)));
  if (!out.back().success) return out;
  // The tool is gone: what the account link handed it goes too, whatever
  // the release gives (it logs its own failures).
  if (services.release_tool_account_link) {
    services.release_tool_account_link(input.request.app_data_dir, input.entry.id);
  }
  // Comes last, so the tool's data is deleted only once its uninstall succeeded. A failed purge is
  // listed but does not undo that.
  if (input.purge) {
    out.push_back(step_of("purge", purge_tool_data(services, input.request.app_data_dir, input.entry.id)));
  } else {
    out.push_back({"purge", true, true, false, std::nullopt});
  }
  return out;
}

std::string_view skip_reason_word(SkipReason reason) { return skip_words[static_cast<std::size_t>(reason)]; }

std::span<const std::string_view> skip_reason_words() { return skip_words; }

// Inverse of skip_reason_word; the match is exact and case-sensitive, and an unknown word gives
// none.
std::optional<SkipReason> match_skip_reason(std::string_view word) {
  for (std::size_t i = 0; i < skip_words.size(); ++i) {
    if (skip_words[i] == word) return static_cast<SkipReason>(i);
  }
  return std::nullopt;
}

// Accepts up to 40 characters of lower-case letters and digits, in groups joined by single
// hyphens. "my-tool-2" passes; "-a", "a--b" and "a-" do not.
bool is_valid_tool_id(std::string_view id) {
  if (id.empty() || id.size() > 40) return false;
  // Counts the characters since the last hyphen. Zero at a hyphen means a leading or doubled one,
  // zero at the end a trailing one.
  std::size_t segment = 0;
  for (const char c : id) {
    if (c == '-') {
      if (segment == 0) return false;
      segment = 0;
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      ++segment;
    } else {
      return false;
    }
  }
  return segment > 0;
}

// ---- the automatic removal record

namespace {

// Built once and shared. Unknown keys are refused, so a field added to the record later would make
// this reader reject the file.
const json::RecordForm<AutoRemoveFailure>& failure_form() {
  static const auto declared =
      json::RecordForm<AutoRemoveFailure>("Failure", json::Casing::camel, json::UnknownKeys::refuse)
          .field("schema", &AutoRemoveFailure::schema)
          .field("identity", &AutoRemoveFailure::identity)
          .field("reason", &AutoRemoveFailure::reason)
          .field("consecutive", &AutoRemoveFailure::consecutive);
  return declared;
}

// The length of a SHA-256 digest in hex, which is what installed_tool_identity returns; both
// letter cases pass.
bool hex64(std::string_view t) {
  return t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Removes all quotes at both ends but none inside, so a quoted install path and the same path
// without quotes become equal.
std::string strip_quotes(std::string_view t) {
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return std::string(t);
}

}  // namespace

const json::RecordForm<AutoRemoveFailure>& json_record(json::Tag<AutoRemoveFailure>);
const json::RecordForm<AutoRemoveFailure>& json_record(json::Tag<AutoRemoveFailure>) { return failure_form(); }

// The id is checked before it becomes part of the path. The record lies in the folder that
// purge_tool_data deletes, so a purge takes it along.
Result<stdfs::path, std::string> auto_remove_record_path(const stdfs::path& data_folder, std::string_view tool_id) {
  if (!is_valid_tool_id(tool_id)) return fail(std::string(unsafe_tool_id_text));
  auto joined = fs::join_checked_relative_path(data_folder, "tools/" + std::string(tool_id) + "/auto-remove.json");
  if (!joined) return fail(joined.error().display());
  return std::move(*joined);
}

Result<std::optional<AutoRemoveFailure>, std::string> read_auto_remove_record(const stdfs::path& data_folder,
                                                                              std::string_view tool_id) {
  auto path = auto_remove_record_path(data_folder, tool_id);
  if (!path) return fail(std::move(path).error());
  std::error_code ec;
  (void)stdfs::symlink_status(*path, ec);
  // No record is a normal result and comes back as an empty optional. symlink_status does not
  // follow links, so a link at this path counts as existing and goes on to the reader.
  if (ec || !stdfs::exists(stdfs::symlink_status(*path, ec))) return std::optional<AutoRemoveFailure>{};
  auto bytes = fs::read_regular_file_capped(*path, 4096);
  if (!bytes) return fail(bytes.error().display());
  auto record = json::from_text<AutoRemoveFailure>(*bytes);
  // A record outside these bounds is an error, not an absent one. remove_external_tool then skips
  // with history_unreadable, where an empty result would have started the failure count from
  // nothing.
  if (!record || record->schema != 1 || !hex64(record->identity) || record->reason.size() > 80 ||
      record->consecutive == 0 || record->consecutive > 255 || record->schema > 255) {
    return fail(std::string(invalid_record_text));
  }
  return std::optional<AutoRemoveFailure>(std::move(*record));
}

Result<void, std::string> delete_auto_remove_record(const stdfs::path& data_folder, std::string_view tool_id) {
  auto path = auto_remove_record_path(data_folder, tool_id);
  if (!path) return fail(std::move(path).error());
  if (auto removed = fs::remove_file_checked(*path); !removed) return fail(removed.error().display());
  return ok;
}

// None means the removal worked; otherwise the result is a short code for the record and the log,
// such as "uninstall:inUse". An outcome that is plain text means that no step ran.
std::optional<std::string> automatic_removal_failure_reason(const RemovalOutcome& outcome) {
  if (std::holds_alternative<std::string>(outcome)) return std::string("runtimeRecoveryFailed");
  const auto& steps = std::get<std::vector<RuntimeStepResult>>(outcome);
  // Only the first failed step names the reason. Skipped steps are passed over.
  for (const auto& step : steps) {
    if (step.success || step.skipped) continue;
    const std::string detail = step.detail.value_or("");
    // The timeout is recognized by this word in the step's text, so a reworded message would be
    // recorded as another kind.
    if (detail.find("超时") != std::string::npos) return step.step + ":timeout";
    const auto status = classify_failure_text(detail);
    std::string kind = "failed";
    if (status.detail.reason == RuntimeBlockReason::access_denied) kind = "accessDenied";
    else if (status.detail.reason == RuntimeBlockReason::in_use) kind = "inUse";
    else if (status.detail.reason == RuntimeBlockReason::disk_full) kind = "diskFull";
    return step.step + ":" + kind;
  }
  // No step failed, but without a clean uninstall the tool may still be there. A list holding just
  // a skipped step, for instance, gives "incomplete".
  for (const auto& step : steps) {
    if (step.step == "uninstall" && step.success && !step.skipped && !step.warning) return std::nullopt;
  }
  return std::string("incomplete");
}

// Success deletes the record and a failure rewrites it. If the old record cannot be read, the call
// fails and leaves that file alone.
Result<void, std::string> record_automatic_removal_outcome(const stdfs::path& data_folder, std::string_view tool_id,
                                                           std::string_view identity, const RemovalOutcome& outcome) {
  const auto reason = automatic_removal_failure_reason(outcome);
  if (!reason) return delete_auto_remove_record(data_folder, tool_id);
  auto current = read_auto_remove_record(data_folder, tool_id);
  if (!current) return fail(std::move(current).error());
  AutoRemoveFailure next{1, std::string(identity), *reason, 1};
  // Only the same installation failing for the same reason counts on: 2 becomes 3, the value at
  // which remove_external_tool stops trying. Another reason or identity starts again at 1. The cap
  // of 255 stays within what the reader accepts.
  if (*current && (*current)->identity == identity && (*current)->reason == *reason) {
    next.consecutive = std::min<std::uint32_t>((*current)->consecutive + 1, 255);
  }
  auto text = json::to_json_text(next);
  if (!text) return fail(text.error().display());
  auto path = auto_remove_record_path(data_folder, tool_id);
  if (!path) return fail(std::move(path).error());
  if (auto written = fs::write_file_atomically(*path, *text); !written) return fail(written.error().display());
  return ok;
}

// Hashes id, uninstall key, install location and version. Case and path spelling are evened out
// first, so they do not change the result, while an updated version gives a new identity and with
// it a fresh failure count.
std::string installed_tool_identity(const content_rules::ToolEntry& entry, const UninstallEntry& uninstall) {
  std::string text = entry.id;
  // The zero byte keeps neighbouring fields apart: without it, "ab" with "c" and "a" with "bc"
  // would hash alike. A missing location still leaves its separator.
  text.push_back('\0');
  text += text::to_lower(entry.install.uninstall_key);
  text.push_back('\0');
  if (uninstall.install_location) {
    text += text::normalize_windows_path_text(strip_quotes(*uninstall.install_location));
  }
  text.push_back('\0');
  text += uninstall.display_version.value_or("");
  return crypto::sha256_hex(text);
}

std::vector<RuntimeStepResult> record_automatic_removal_skip(const RuntimeServices& services,
                                                             std::string_view tool_id, SkipReason reason) {
  // An id that breaks the rules is logged as "invalid", so arbitrary text from the caller does not
  // enter the log line.
  const std::string id = is_valid_tool_id(tool_id) ? std::string(tool_id) : std::string("invalid");
  if (services.log) {
    services.log("[tools] automatic removal id=" + id + " reason=" + std::string(skip_reason_word(reason)));
  }
  // A skip is reported as a successful, skipped step, so ext_tool_remove does not take it for a
  // failed removal. The failure record is not touched.
  return {RuntimeStepResult{"automaticSkipped", true, true, false, std::string(skip_reason_word(reason))}};
}

std::string format_automatic_removal_log(std::string_view tool_id, const std::optional<std::string>& version,
                                         const RemovalOutcome& outcome) {
  std::string shown = version ? strip_quotes(*version) : std::string();
  // The version comes from the uninstall entry and is logged only in a plain form. A quoted 1.2.3
  // is shown as 1.2.3, while "v1.2" becomes "unknown" because it does not start with a digit.
  const bool usable = !shown.empty() && shown.size() <= 80 && shown[0] >= '0' && shown[0] <= '9' &&
                      std::all_of(shown.begin(), shown.end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               c == '+' || c == '-' || c == '.';
                      });
  if (!usable) shown = "unknown";
  const auto reason = automatic_removal_failure_reason(outcome);
  return "[tools] automatic removal id=" + std::string(tool_id) + " version=" + shown +
         " result=" + (reason ? "failed" : "removed") + " reason=" + reason.value_or("none");
}

// Has the hook settle the game's unfinished mod transactions; with none pending it succeeds at
// once. The lock covers only the look at the folder and is released before the hook runs.
Result<void, std::string> restore_game_runtime_all_roots(const RuntimeServices& services,
                                                         const stdfs::path& data_folder, std::string_view game) {
  {
    auto guard = async::lock_game_file_operations();
    if (!unfinished_mod_transaction_of_game(data_folder, game)) return ok;
  }
  if (!services.settle_mod_transactions_of_game) return fail(std::string(community_mods_unavailable_text));
  // The hook takes the game-file lock itself for the whole recovery.
  auto settled = services.settle_mod_transactions_of_game(game);
  if (!settled) return fail(display_of(settled.error()));
  // A true result from the hook is answered as busy, so the removal does not start.
  if (*settled) return fail(std::string(mod_operation_busy_text));
  return ok;
}

RemovalOutcome remove_external_tool(const RuntimeServices& services, const RemovalJob& job) {
  const auto& entry = job.entry;
  std::optional<std::string> identity;
  std::optional<std::string> version;
  // The automatic checks run from the uninstall entry over eligibility, running game and failure
  // history to the attempt mark. Each refusal returns a skip before any game file or tool is
  // touched.
  if (job.automatic) {
    auto skip = [&](SkipReason r) { return RemovalOutcome(record_automatic_removal_skip(services, entry.id, r)); };
    if (!services.read_uninstall_entry) return skip(SkipReason::probe_failed);
    auto uninstall = services.read_uninstall_entry(entry.install.uninstall_key);
    // Only an unreadable entry is a failed probe; any other failure goes on to the next check and
    // ends as not eligible.
    if (!uninstall && uninstall.error() == UninstallEntryFailure::unreadable) return skip(SkipReason::probe_failed);
    const bool current = services.tool_entry_current && services.tool_entry_current(entry);
    // Automatic removal is for tools whose entry is current but no longer listed, and which have a
    // game mod.
    if (!uninstall || !current || entry.listed || !entry.install.game_mod) return skip(SkipReason::not_eligible);
    if (!services.game_processes_running) return skip(SkipReason::guard_failed);
    auto running = services.game_processes_running(entry.game);
    if (!running) return skip(SkipReason::guard_failed);
    if (*running) {
      // A running game uses up the attempt too, unlike the other skips before the mark below.
      if (services.mark_automatic_removal_tried) (void)services.mark_automatic_removal_tried(entry.id);
      return skip(SkipReason::game_running);
    }
    identity = installed_tool_identity(entry, *uninstall);
    version = uninstall->display_version;
    auto record = read_auto_remove_record(job.data_folder, entry.id);
    if (!record) return skip(SkipReason::history_unreadable);
    // Three failures of the same installation for the same reason stop further automatic tries.
    if (*record && (*record)->identity == *identity && (*record)->consecutive >= 3) {
      return skip(SkipReason::failure_limit);
    }
    // Marking comes last, so an earlier refusal leaves the attempt open. A false answer means that
    // this tool was already tried.
    if (!services.mark_automatic_removal_tried || !services.mark_automatic_removal_tried(entry.id)) {
      return skip(SkipReason::already_tried);
    }
  }

  // Wrapped in a lambda so that each way out, early failures included, reaches the recording
  // below.
  RemovalOutcome outcome = [&]() -> RemovalOutcome {
    std::vector<stdfs::path> ledger_roots;
    bool ledger_unreadable = false;
    if (auto settled = restore_game_runtime_all_roots(services, job.data_folder, entry.game); !settled) {
      return std::move(settled).error();
    }
    {
      // Scoped to the ledger read: remove_tool_from_game_roots takes this lock itself in the
      // restore step.
      auto guard = async::lock_game_file_operations();
      auto ledger = ledger::load_ledger_file(job.ledger_path);
      if (ledger) {
        for (const auto& pair : ledger::collect_distinct_game_roots(*ledger)) {
          if (pair.game == entry.game + "-runtime") ledger_roots.emplace_back(pair.root);
        }
      } else {
        // Noted instead of failing; it forces the restore below, since the ledger cannot say that
        // no runtime is installed.
        ledger_unreadable = true;
      }
    }
    std::vector<stdfs::path> candidates = services.watched_roots ? services.watched_roots(entry.game)
                                                                 : std::vector<stdfs::path>{};
    candidates.insert(candidates.end(), ledger_roots.begin(), ledger_roots.end());
    // Sorting by normalized text makes different spellings of one root neighbours, so unique can
    // drop them. The stable sort keeps a watched root ahead of the ledger's spelling, and the
    // first one stays.
    std::stable_sort(candidates.begin(), candidates.end(), [](const stdfs::path& a, const stdfs::path& b) {
      return text::normalize_windows_path_text(a.string()) < text::normalize_windows_path_text(b.string());
    });
    candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                 [](const stdfs::path& a, const stdfs::path& b) {
                                   return text::normalize_windows_path_text(a.string()) ==
                                          text::normalize_windows_path_text(b.string());
                                 }),
                     candidates.end());
    std::vector<content_rules::RuntimeProfile> profiles;
    if (services.runtime_profiles) {
      if (auto loaded = services.runtime_profiles()) profiles = std::move(*loaded);
    }
    const auto name = entry.install.game_mod ? std::optional<std::string>(entry.install.game_mod->name) : std::nullopt;
    bool found = false;
    for (const auto& root : candidates) {
      for (const auto& profile : profiles) {
        if (found || profile.game != entry.game) continue;
        auto marker = runtime_engine::read_runtime_marker(root, profile.base);
        if (marker && *marker && find_tool_mod_in_marker(**marker, entry.id, name)) found = true;
      }
    }
    ToolRemovalSteps steps;
    // The restore is skipped only when the ledger was readable, names no runtime root of the game,
    // no marker lists the tool and its entry has no game mod.
    steps.restore = ledger_unreadable || !ledger_roots.empty() || found || entry.install.game_mod.has_value();
    // An automatic run never deletes the tool's data, even if the job asks for it.
    steps.purge = job.purge && !job.automatic && entry.install.purge_on_uninstall;
    steps.automatic = job.automatic;
    steps.entry = entry;
    steps.request = ToolRemovalRequest{entry.game,    entry.install.game_mod, entry.id,   job.ledger_path,
                                       candidates,    profiles,               job.data_folder, entry.game,
                                       job.automatic};
    return run_tool_removal_steps(services, steps);
  }();

  // Only automatic runs count failures. A manual run that uninstalls cleanly deletes the old
  // record, and a failed manual run leaves it as it was.
  if (job.automatic) {
    auto saved = record_automatic_removal_outcome(job.data_folder, entry.id, identity.value_or(""), outcome);
    if (services.log) {
      services.log(format_automatic_removal_log(entry.id, version, outcome) +
                   " historySaved=" + (saved ? "true" : "false"));
    }
  } else if (const auto* steps = std::get_if<std::vector<RuntimeStepResult>>(&outcome)) {
    const bool clean = std::any_of(steps->begin(), steps->end(), [](const RuntimeStepResult& s) {
      return s.step == "uninstall" && s.success && !s.skipped && !s.warning;
    });
    if (clean) (void)delete_auto_remove_record(job.data_folder, entry.id);
  }
  return outcome;
}

Result<std::vector<RuntimeStepResult>, std::string> ext_tool_remove(const RuntimeServices& services,
                                                                    std::string_view id, bool purge, bool automatic) {
  const auto entries = services.tool_entries ? services.tool_entries() : std::vector<content_rules::ToolEntry>{};
  const auto listed = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
  // Copied before any guard is taken, so rejections can name the game; an id without an entry
  // reports none.
  const std::optional<std::string> report_game =
      listed == entries.end() ? std::nullopt : std::optional<std::string>(listed->game);
  // The report goes out before the text is moved into the failure.
  auto rejected = [&](std::string text) -> Result<std::vector<RuntimeStepResult>, std::string> {
    if (services.report) services.report({"runtime.remove", "nativeError", text, report_game, std::nullopt});
    return fail(std::move(text));
  };
  // What the guards took (the automatic removal's admission, or the
  // permit and the runtime registration of a manual one), given back
  // before the answer on every path.
  std::optional<RuntimePermit> permit;
  RuntimeHold held;
  auto skip = [&](SkipReason r) {
    held.reset();
    return record_automatic_removal_skip(services, id, r);
  };
  if (automatic) {
    if (!services.admit_automatic_removal) return skip(SkipReason::guard_failed);
    auto admitted = services.admit_automatic_removal(id);
    if (!admitted) return skip(admitted.error());
    held = std::move(*admitted);
  } else {
    // A manual removal needs the permit first and then the registration; if the latter is refused,
    // the permit is given back before the rejection is reported.
    permit = RuntimePermit::try_take();
    if (!permit) return rejected(std::string(runtime_busy_text));
    if (services.runtime_not_installing) {
      auto registered = services.runtime_not_installing();
      if (!registered) {
        permit.reset();
        return rejected(std::move(registered).error());
      }
      held = std::move(*registered);
    }
  }
  if (listed == entries.end()) {
    if (automatic) return skip(SkipReason::not_eligible);
    return rejected(std::string(tool_not_listed_text));
  }
  auto ledger_path = services.ledger_path();
  // The data folder is asked for only when the ledger path is known. The empty failure is a
  // filler: the rejection below then uses the ledger path's own error.
  auto data = ledger_path ? services.local_data_folder() : Result<stdfs::path, std::string>(fail(std::string()));
  if (!ledger_path || !data) {
    if (automatic) return skip(SkipReason::state_unavailable);
    return rejected(!ledger_path ? ledger_path.error() : data.error());
  }
  auto outcome = remove_external_tool(services, RemovalJob{*listed, *data, *ledger_path, automatic, purge});
  // Both guards are released before anything is reported or returned, the hold first and the
  // permit after it.
  held.reset();
  permit.reset();
  if (auto* text = std::get_if<std::string>(&outcome)) return rejected(std::move(*text));
  auto steps = std::get<std::vector<RuntimeStepResult>>(std::move(outcome));
  // Reports the first failed step only. The call still answers with the full list, so a removal
  // that stopped halfway is a successful answer containing a failed step.
  for (const auto& step : steps) {
    if (!step.success && !step.skipped) {
      if (services.report) {
        services.report({"runtime.remove", step.step, std::string(removal_incomplete_text), listed->game, std::nullopt});
      }
      break;
    }
  }
  return steps;
}

}  // namespace ridod::runtime_api

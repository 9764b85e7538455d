/*
 * Prepares the program's data folders at the start and gives the features their way to the shell.
 * The opening makes the folders, resolves them, withdraws those that could not be made and only
 * then closes earlier trees, so each step works on what the one before left usable. ProgramContext
 * reaches the shell through its shared cell for events, dialogs and monitors. The callables it
 * hands out capture that cell or the runtime pointer, never the context itself, so they may
 * outlive it.
 */
#include "program/context/context.hpp"

#include <asio/post.hpp>

#include "core/async/runtime.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/fs/owner_only_tree.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/private_game_files.hpp"
#include "core/fs/quarantine.hpp"
#include "core/log/log.hpp"
#include "core/log/log_text.hpp"
#include "games/slots/gta6_slot_privacy.hpp"
#include "platform/system.hpp"

namespace ridod::program {

// Each folder is resolved on its own, so one failure does not stop the rest. The cache folder and
// the platform's folder have no error field: on failure the first stays none and the second an
// empty path.
DataFolders resolve_data_folders() {
  DataFolders folders;
  if (auto app = fs::resolve_app_data_dir()) {
    folders.app_data = std::move(*app);
  } else {
    folders.app_data_error = app.error();
  }
  if (auto local = fs::resolve_local_data_dir()) {
    folders.local_data = std::move(*local);
  } else {
    folders.local_data_error = local.error().display();
  }
  if (auto roaming = fs::resolve_roaming_data_dir()) {
    folders.roaming = std::move(*roaming);
  } else {
    folders.roaming_error = roaming.error().display();
  }
  if (auto cache = fs::resolve_cache_data_dir()) folders.cache = std::move(*cache);
  if (auto local_app_data = platform::local_app_data_folder()) folders.local_app_data = std::move(*local_app_data);
  return folders;
}

// A folder that is none is passed on as none, so the answer follows what the opening withdrew.
std::vector<std::filesystem::path> own_program_folders(const DataFolders& folders) {
  return games::own_program_folders(fs::ProgramRoots{folders.local_data, folders.roaming, folders.cache});
}

namespace {

void log_set_aside(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The names are another user's choice: escaped, they can neither forge a
  // line of their own nor reach the terminal as its controls.
  log::write_log_line("[ridod-tidewell] an entry another user owns was set aside, neither read nor written: " +
                      log::escape_controls(from.string()) + " -> " + log::escape_controls(to.string()));
}

// What the start could not make of each folder: the local, roaming and
// cache one.
struct Unmade {
  // None means no failure was recorded, which also covers a folder whose entry could not be named.
  std::optional<std::string> local, roaming, cache;
};

// Makes each of the three folders, another user's set aside where the
// player can; what cannot be had is logged and kept, so that the folder is
// not used even where its path still resolves (a base on a drive that is
// not there).
Unmade make_program_folders() {
  Unmade unmade;
  // Each folder is paired with the address of its own error slot, so the loop writes straight into
  // the result.
  const std::pair<fs::ProgramFolder, std::optional<std::string>*> folders[] = {
      {fs::ProgramFolder::local, &unmade.local},
      {fs::ProgramFolder::roaming, &unmade.roaming},
      {fs::ProgramFolder::cache, &unmade.cache}};
  for (const auto& [which, error] : folders) {
    auto entry = fs::program_folder_entry(which);
    // Skipped without an error here: whether the folder is used then rests on what
    // resolve_data_folders answers for it.
    if (!entry) continue;
    auto made = fs::make_program_folder(*entry);
    if (!made) {
      *error = made.error().display();
      log::write_log_line("[ridod-tidewell] a data folder could not be made private: " +
                          log::escape_controls(entry->string()) + ": " + **error);
      // The remaining folders are still tried; one failure costs only its own folder.
      continue;
    }
    if (made->set_aside_to) log_set_aside(*entry, *made->set_aside_to);
  }
  return unmade;
}

// Closes once what an earlier release left open below the folders, and
// each GTA6 slot at the first start that sees it, whenever its disk is
// there.
void close_earlier_trees(const DataFolders& folders) {
  // The record of what was already closed lies in the local folder, and the slots' closing takes
  // that folder too, so without it nothing is closed.
  if (!folders.local_data) return;
  std::vector<std::filesystem::path> roots;
  for (const auto* folder : {&folders.local_data, &folders.roaming, &folders.cache}) {
    // A roaming or cache folder that is none is left out of the roots; the local one is present
    // here.
    if (*folder) roots.push_back(**folder);
  }
  const fs::OnceClosing once = fs::close_trees_once(*folders.local_data / std::string(fs::trees_closed_record), roots);
  const games::SlotClosing slots = games::close_gta6_slots_first_seen(*folders.local_data);
  for (const auto* set_aside : {&once.set_aside, &slots.set_aside}) {
    for (const auto& aside : *set_aside) log_set_aside(aside.from, aside.to);
  }
  // Unhandled names single entries inside a tree, while the failures below name a tree as a whole,
  // hence the two different log texts.
  for (const auto* unhandled : {&once.unhandled, &slots.unhandled}) {
    for (const auto& left : *unhandled) {
      log::write_log_line("[ridod-tidewell] an entry could not be closed to other users or set aside: " +
                          log::escape_controls(left.entry.string()) + ": " + left.error);
    }
  }
  for (const auto* failures : {&once.failures, &slots.failures}) {
    for (const auto& failure : *failures) {
      log::write_log_line("[ridod-tidewell] a data folder could not be closed to other users: " +
                          log::escape_controls(failure.tree.string()) + ": " + failure.error);
    }
  }
}

}  // namespace

// The order matters: making comes before resolving so that a missing folder exists by then, and
// the withdrawals come before the closing so that it works only on folders still in use.
DataFolders open_program_folders() {
  const Unmade unmade = make_program_folders();
  DataFolders folders = resolve_data_folders();
  // A failed making overrules a path that resolved. The checked app_data goes together with
  // local_data, as both name the local folder: if making it failed with "denied", local_data_error
  // becomes "denied" and app_data_error the fixed prefix followed by "denied".
  if (unmade.local) {
    folders.local_data.reset();
    folders.local_data_error = *unmade.local;
    folders.app_data.reset();
    folders.app_data_error = std::string(fs::app_data_dir_failed_prefix) + *unmade.local;
  }
  if (unmade.roaming) {
    folders.roaming.reset();
    folders.roaming_error = *unmade.roaming;
  }
  // The cache failure was logged when the making failed, and a missing cache does not raise the
  // notice below.
  if (unmade.cache) folders.cache.reset();
  close_earlier_trees(folders);
  // Without the local or the roaming folder nothing the player does is
  // kept, nor the log; the window says so through the notice of records
  // that start again empty (the front end knows the program's name there).
  if (!folders.local_data || !folders.roaming) {
    // One missing folder is enough to get here, so the line gives the state of both and shows
    // which one it was.
    log::write_log_line("[ridod-tidewell] no data folder: the local one: " +
                        (folders.local_data ? std::string("usable") : folders.local_data_error) +
                        "; the roaming one: " + (folders.roaming ? std::string("usable") : folders.roaming_error));
    fs::quarantine_damaged_records(fs::app_identifier);
  }
  return folders;
}

void give_back_game_file_modes(const DataFolders& folders) {
  // Both are needed: the ledger that names the game files lies in the roaming folder, the record
  // of this one-time step in the local one.
  if (!folders.local_data || !folders.roaming) return;
  const auto given = ledger::give_back_private_game_files_once(
      *folders.roaming / std::string(ledger::ledger_file_name),
      *folders.local_data / std::string(ledger::game_file_modes_record));
  // A run that changes nothing writes no such line; failures are logged below either way.
  if (given.changed > 0) {
    log::write_log_line("[ridod-tidewell] game files an earlier release made private were given their folder's modes: " +
                        std::to_string(given.changed));
  }
  for (const auto& failure : given.failures) {
    log::write_log_line("[ridod-tidewell] a game file's modes could not be given back: " + failure);
  }
}

// Only the cell is shared. Host, runtime, dispatcher and the app context taken from the host are
// borrowed pointers, so they must live as long as the accessors that return them are used.
ProgramContext::ProgramContext(std::shared_ptr<shell::ShellHostCell> shell, shell::ShellHost& host,
                               async::Runtime& runtime, shell::Dispatcher& dispatcher, DataFolders folders)
    : cell_(std::move(shell)),
      host_(&host),
      runtime_(&runtime),
      dispatcher_(&dispatcher),
      app_(&host.context()),
      folders_(std::move(folders)) {}

void ProgramContext::emit(std::string_view event, json::Value payload,
                          std::optional<std::string_view> to_label) const {
  // The lambda refers to this call's own parameters, so it is valid only while the call runs; work
  // kept for later needs emitter instead.
  cell_->with_host([&](shell::ShellHost& host) { host.emit(event, std::move(payload), to_label); });
}

// The label is held as an owned string, because the sink may be called long after the caller's
// text is gone; a view of it is made afresh at each event.
EventSink ProgramContext::emitter(std::optional<std::string> to_label) const {
  return [cell = cell_, to_label = std::move(to_label)](std::string_view event, json::Value payload) {
    cell->with_host([&](shell::ShellHost& host) {
      host.emit(event, std::move(payload),
                to_label ? std::optional<std::string_view>(*to_label) : std::nullopt);
    });
  };
}

ViewScripts ProgramContext::view_scripts() const {
  return [cell = cell_](const std::string& label, const std::string& script) {
    // The result of with_host is handed back, false once the shell is gone. The script runs later,
    // so true says nothing about how it ended.
    return cell->with_host([&](shell::ShellHost& host) { host.evaluate_in_view_later(label, script); });
  };
}

bool ProgramContext::confirm(const shell::ConfirmDialogRequest& request) const {
  // Starts as a refusal, which stands when the shell is gone; the caller cannot tell that from a
  // player's no.
  bool answer = false;
  cell_->with_host([&](shell::ShellHost& host) { answer = host.dialogs().confirm(request); });
  return answer;
}

std::optional<std::string> ProgramContext::choose(const shell::ChoiceDialogRequest& request) const {
  // Stays none when the shell is gone, so callers must treat none as no choice made. The folder
  // and save file pickers below work the same way.
  std::optional<std::string> answer;
  cell_->with_host([&](shell::ShellHost& host) { answer = host.dialogs().choose(request); });
  return answer;
}

std::optional<std::filesystem::path> ProgramContext::pick_folder(const shell::FolderDialogRequest& request) const {
  std::optional<std::filesystem::path> answer;
  cell_->with_host([&](shell::ShellHost& host) { answer = host.dialogs().pick_folder(request); });
  return answer;
}

std::optional<shell::SaveFileChoice> ProgramContext::pick_save_file(
    const shell::SaveFileDialogRequest& request) const {
  std::optional<shell::SaveFileChoice> answer;
  cell_->with_host([&](shell::ShellHost& host) { answer = host.dialogs().pick_save_file(request); });
  return answer;
}

std::function<Result<void, payload::TaskError>(const std::filesystem::path&)> ProgramContext::folder_opener() const {
  return [cell = cell_](const std::filesystem::path& folder) -> Result<void, payload::TaskError> {
    // A missing shell leaves this false, so it ends in the same "failed" as a folder the shell
    // could not open.
    bool opened = false;
    cell->with_host([&](shell::ShellHost& host) { opened = host.open_folder(folder); });
    if (!opened) return fail(payload::TaskError::failed);
    return ok;
  };
}

std::optional<std::vector<shell::MonitorFact>> ProgramContext::monitors() const {
  // None when the shell is gone, which is a different answer from a list with no monitors.
  std::optional<std::vector<shell::MonitorFact>> answer;
  cell_->with_host([&](shell::ShellHost& host) { answer = host.monitors(); });
  return answer;
}

// Returns at once, before the work has run, so whatever the work refers to must live until the
// pool gets to it.
void ProgramContext::post_blocking(std::function<void()> work) const {
  asio::post(runtime_->blocking_executor(), std::move(work));
}

std::function<void(std::function<void()>)> ProgramContext::blocking_runner() const {
  // Captures the runtime pointer rather than the context: the runner may outlive the context, but
  // not the runtime.
  return [runtime = runtime_](std::function<void()> work) { asio::post(runtime->blocking_executor(), std::move(work)); };
}

}  // namespace ridod::program

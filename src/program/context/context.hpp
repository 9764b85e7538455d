// What every feature's composition receives: the program's context.
//
// The composition of a feature (`src/program/<feature>/`) registers its
// commands, starts its services and fills every seam its services take
// from the program. It does so through this one context, never through the
// desktop shell's class: the context holds the async runtime, the
// dispatcher, the data folders resolved once at start, the shell's events
// and dialogs behind the shell's cell, and the states the features hand
// each other (the sign-in sessions, the signed-content state, the tools,
// the runtime's services, the saves' services...).
//
// Promises:
// - `emit`, the emitters and the dialogs may be called from any thread and
//   after the shell is gone: they then do nothing (events) or decline
//   (dialogs), as the shell's cell promises.
// - `shell()` is the shell itself, for calls made on the shell's own call
//   stack (registration and the setup steps), where it is known to exist.
// - A state in `states` is set by the feature that owns it, in the order
//   of registration and setup; a seam that reads another feature's state
//   reads it at each call, so a state set later is seen.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/value.hpp"
#include "core/payload/task_error.hpp"
#include "shell/core/dispatcher.hpp"
#include "shell/core/program_host.hpp"

namespace ridod::async {
class Runtime;
}
namespace ridod::blocks {
struct FoundationState;
}
namespace ridod::blocks::saves_local {
class LocalSaveService;
}
namespace ridod::blocks::cloud_host {
struct CloudHostService;
class CloudUploadWorker;
}
namespace ridod::ext_tools {
class ExtToolsState;
struct ExtToolsServices;
}
namespace ridod::runtime_api {
struct RuntimeServices;
}
namespace ridod::mod_operations {
struct ModServices;
}
namespace ridod::mods_catalog {
struct ModsCatalogCommandState;
}
namespace ridod::poe_language {
struct LanguageServices;
}
namespace ridod::blocks::game {
struct GameHostSlot;
}
namespace ridod::program {
class SignedCommandStates;
class SessionCommandState;
class ReportsSeam;
class FeedbackService;
class AccountLinkService;
class DownloadCommandStates;
class LocalSaveStates;
class ProgramAutoBackups;
class CloudHostStates;
class GameBlockStates;
class CloudAvailabilityWatcher;
class AppUpdateService;
}

namespace ridod::program {

// The program's data folders, resolved once when the program opens.
struct DataFolders {
  // The local data folder checked as the program's own (`resolve_app_data_dir`).
  std::optional<std::filesystem::path> app_data;
  std::string app_data_error;
  // The local data folder as the reports read it (`resolve_local_data_dir`).
  std::optional<std::filesystem::path> local_data;
  std::string local_data_error;
  std::optional<std::filesystem::path> roaming;
  std::string roaming_error;
  // The cache folder (the web view's cache).
  std::optional<std::filesystem::path> cache;
  // The platform's local application data folder; empty when unknown.
  std::filesystem::path local_app_data;
};

// Resolves every folder once; a folder that cannot be had keeps its error.
DataFolders resolve_data_folders();

// Makes the program's folders (local, roaming, cache) 0700, the missing
// ones made so and another user's set aside where the player can
// (core/fs/data_dirs.hpp), resolves them, then closes once what an earlier
// release left open below them (core/fs/owner_only_tree.hpp), and each
// GTA6 slot at the first start that sees it
// (games/slots/gta6_slot_privacy.hpp). Whatever cannot be done is logged
// and left as it is; an entry of another user is set aside and logged.
// Without a local or roaming folder the window is told, through the notice
// of records that start again empty. The folders as resolved after all
// that.
DataFolders open_program_folders();

// Gives the game files an earlier release made private, which the install
// ledger names, their folder's modes once (commands/ledger/
// private_game_files.hpp); what cannot be done is logged.
void give_back_game_file_modes(const DataFolders& folders);

// The folders below which the file layer makes everything the user's
// alone: the local, roaming and cache folders and every GTA6 runtime slot
// a binding names (a slot claimed later names itself when made).
std::vector<std::filesystem::path> own_program_folders(const DataFolders& folders);

// The states the features hand each other; each is set by its owner.
struct ProgramStates {
  std::shared_ptr<program::SignedCommandStates> signed_states;
  std::shared_ptr<program::SessionCommandState> sessions;
  std::shared_ptr<blocks::FoundationState> foundation;
  std::shared_ptr<program::ReportsSeam> reports;
  std::shared_ptr<program::AppUpdateService> update;
  std::shared_ptr<program::FeedbackService> feedback;
  std::shared_ptr<program::AccountLinkService> account_link;
  std::shared_ptr<program::DownloadCommandStates> downloads;
  std::shared_ptr<ext_tools::ExtToolsState> tools;
  std::shared_ptr<const ext_tools::ExtToolsServices> tool_services;
  std::shared_ptr<mods_catalog::ModsCatalogCommandState> mods_catalog;
  std::shared_ptr<const runtime_api::RuntimeServices> runtime_services;
  std::shared_ptr<const mod_operations::ModServices> mod_services;
  std::shared_ptr<const poe_language::LanguageServices> language_services;
  std::shared_ptr<program::GameBlockStates> game_blocks;
  // The slot of the game page `game_blocks` keeps, for the hosts that ask
  // the page's current selection; set with `game_blocks`.
  std::shared_ptr<blocks::game::GameHostSlot> game_host_slot;
  // The game block host's identity for this run (scopes recorded in one run
  // never match in the next); set with `game_blocks`.
  std::string game_host_identity;
  std::shared_ptr<program::LocalSaveStates> local_save_states;
  std::shared_ptr<program::ProgramAutoBackups> auto_backups;
  std::shared_ptr<blocks::saves_local::LocalSaveService> local_saves;
  std::shared_ptr<program::CloudHostStates> cloud_host_states;
  std::shared_ptr<blocks::cloud_host::CloudHostService> cloud_host;
  std::shared_ptr<blocks::cloud_host::CloudUploadWorker> cloud_uploads;
  std::shared_ptr<program::CloudAvailabilityWatcher> cloud_watcher;
};

using EventSink = std::function<void(std::string_view event, json::Value payload)>;
using ViewScripts = std::function<bool(const std::string& label, const std::string& script)>;

class ProgramContext {
public:
  ProgramContext(std::shared_ptr<shell::ShellHostCell> shell, shell::ShellHost& host, async::Runtime& runtime,
                 shell::Dispatcher& dispatcher, DataFolders folders);

  async::Runtime& runtime() const { return *runtime_; }
  shell::Dispatcher& dispatcher() const { return *dispatcher_; }
  // The shell's context (names, version, keys); read while the shell runs.
  const shell::AppContext& app() const { return *app_; }
  const DataFolders& folders() const { return folders_; }
  ProgramStates& states() { return states_; }
  const ProgramStates& states() const { return states_; }
  // The shell, on its own call stack only (see the promises above).
  shell::ShellHost& shell() const { return *host_; }
  // The shell for any other thread, while it is there.
  const shell::ShellHostCell& shell_cell() const { return *cell_; }
  // The same, for work that may outlive the context (detached threads).
  std::shared_ptr<const shell::ShellHostCell> shell_cell_handle() const { return cell_; }

  // To every view, or to the views of one label; dropped once the shell is gone.
  void emit(std::string_view event, json::Value payload,
            std::optional<std::string_view> to_label = std::nullopt) const;
  // The same, as a sink a service keeps.
  EventSink emitter(std::optional<std::string> to_label = std::nullopt) const;
  // Scripts for a view, run later on the main thread; false once the shell
  // is gone.
  ViewScripts view_scripts() const;

  bool confirm(const shell::ConfirmDialogRequest& request) const;
  std::optional<std::string> choose(const shell::ChoiceDialogRequest& request) const;
  std::optional<std::filesystem::path> pick_folder(const shell::FolderDialogRequest& request) const;
  std::optional<shell::SaveFileChoice> pick_save_file(const shell::SaveFileDialogRequest& request) const;

  // Opens a folder with the desktop's file manager ("failed" when it could not).
  std::function<Result<void, payload::TaskError>(const std::filesystem::path&)> folder_opener() const;

  // The monitors the shell last remembered.
  std::optional<std::vector<shell::MonitorFact>> monitors() const;

  // Work on the runtime's pools, detached.
  void post_blocking(std::function<void()> work) const;
  std::function<void(std::function<void()>)> blocking_runner() const;

private:
  std::shared_ptr<shell::ShellHostCell> cell_;
  shell::ShellHost* host_;
  async::Runtime* runtime_;
  shell::Dispatcher* dispatcher_;
  const shell::AppContext* app_;
  DataFolders folders_;
  ProgramStates states_;
};

}  // namespace ridod::program

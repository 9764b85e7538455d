// The one seam between the desktop shell and the program it hosts.
//
// The shell owns the windows, the main loop, the lifecycle and the
// dispatcher; the program (the features: saves, mods, tools, pages and the
// rest) owns everything a command does. Neither includes the other: the
// shell offers itself to the program as a `ShellHost` (events, view
// scripts, dialogs, the lifecycle's parts), and the program offers itself
// to the shell as a `HostedProgram` that the shell calls at fixed points of
// its start and exit. `main` joins the two.
//
// Promises:
// - Every `ShellHost` call may be made from any thread, except where a
//   comment says "main thread". Dialogs block the calling thread until the
//   player answers; they refuse (answer nothing) on the main thread and
//   once the loop has ended, so a program thread never waits on a window
//   that will not come.
// - A `ShellHostCell` outlives the shell: once the shell is gone it answers
//   every call as "no shell" (events dropped, dialogs declined), so work
//   that ends after the window never touches a destroyed shell. Calls share
//   the cell; the shell's clearing waits for the calls under way (a dialog
//   ends within a quarter second of the loop's end).
// - The dialog requests are plain texts: the shell knows no feature's types.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/value.hpp"
#include "shell/core/app_context.hpp"
#include "shell/core/dispatcher.hpp"
#include "shell/core/setup_steps.hpp"
#include "shell/core/tray_model.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::shell {

class Lifecycle;
class PendingOpen;
class RuntimeNoticeState;
class ToolsExitGate;

struct ConfirmDialogRequest {
  std::string title;
  std::string message;
  std::string confirm_label;
};

struct ChoiceDialogRequest {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // the first is the default
};

struct FolderDialogRequest {
  std::string title;  // empty: the product name
  std::optional<std::filesystem::path> start;
};

struct SaveFileDialogRequest {
  std::string title;
  std::string proposed_name;
  std::string filter_name;
  std::string filter_extension;
};

struct SaveFileChoice {
  enum class Kind { path, address };
  Kind kind = Kind::path;
  std::string text;
};

// The main window's modal dialogs, waited for off the main thread.
class Dialogs {
public:
  virtual ~Dialogs() = default;
  // False when declined, closed, asked on the main thread or after the loop.
  virtual bool confirm(const ConfirmDialogRequest& request) = 0;
  // The label chosen; none when closed.
  virtual std::optional<std::string> choose(const ChoiceDialogRequest& request) = 0;
  // None when nothing was chosen; an empty path for a choice that is not a
  // local folder.
  virtual std::optional<std::filesystem::path> pick_folder(const FolderDialogRequest& request) = 0;
  virtual std::optional<SaveFileChoice> pick_save_file(const SaveFileDialogRequest& request) = 0;
};

// A monitor as the desktop reports it, in device pixels.
struct MonitorFact {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};

// The shell as the program reaches it.
class ShellHost {
public:
  virtual ~ShellHost() = default;
  virtual const AppContext& context() const = 0;
  // To every view, or only to the views of one label.
  virtual void emit(std::string_view event, json::Value payload, std::optional<std::string_view> to_label) = 0;
  // Runs a script in the top frame of the view with that label, later on
  // the main thread.
  virtual void evaluate_in_view_later(std::string label, std::string script) = 0;
  virtual Dialogs& dialogs() = 0;
  virtual void show_main_window() = 0;
  // Opens a folder with the desktop's default file manager; false when it
  // could not.
  virtual bool open_folder(const std::filesystem::path& folder) = 0;
  virtual bool has_main_window() const = 0;
  // Replaces the tray's list of running tools, later on the main thread;
  // the list the menu already shows is not drawn again.
  virtual void show_running_tools(std::vector<TrayToolEntry> tools) = 0;
  // Reads the desktop's monitors and keeps them for other threads (main
  // thread: the desktop is not asked from elsewhere).
  virtual void remember_monitors() = 0;
  // The monitors last remembered (none before, or without a display).
  virtual std::optional<std::vector<MonitorFact>> monitors() const = 0;
  virtual Lifecycle& lifecycle() = 0;
  virtual PendingOpen& pending_open() = 0;
  virtual RuntimeNoticeState& runtime_notice() = 0;
};

// Holds the shell for the program's threads until the shell goes.
class ShellHostCell {
public:
  explicit ShellHostCell(ShellHost* host) : host_(host) {}
  // Calls `fn` with the shell while it is there; false once it is gone.
  bool with_host(const std::function<void(ShellHost&)>& fn) const;
  void clear();

private:
  mutable std::shared_mutex mutex_;
  ShellHost* host_;
};

// What the lifecycle asks of the program: the error reports' exit steps and
// the gate that the maker's tools pass before an exit or update.
struct ProgramExitParts {
  std::function<void()> flush_reports_for_exit;
  std::function<void()> remove_running_marker;
  std::function<void()> resume_reports;
  std::shared_ptr<ToolsExitGate> tools_gate;
};

// A block page's request on the blocks' origin, as the scheme answers it.
struct BlockSchemeAnswer {
  int status = 404;
  std::string reason = "Not Found";
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The program as the shell hosts it. The shell calls, in this order:
// `open` once its runtime and dispatcher exist, `exit_parts` to build the
// lifecycle, `register_commands`, then on the main loop `fill_setup_steps`
// and `run_app_setup`; `stop` after the loop, before the runtime ends.
class HostedProgram {
public:
  virtual ~HostedProgram() = default;
  virtual void open(std::shared_ptr<ShellHostCell> shell, async::Runtime& runtime, Dispatcher& dispatcher) = 0;
  virtual ProgramExitParts exit_parts() = 0;
  // False when a body was refused or the wiring table disagrees.
  virtual bool register_commands() = 0;
  // Fills the feature steps; the shell fills its own (windows, tray,
  // pending open, the setup lines).
  virtual void fill_setup_steps(AppSetupSteps& steps) = 0;
  virtual void stop() = 0;
  // The reserved "shell:" commands the program answers (the update's);
  // false when the name is not one of them.
  virtual bool handle_reserved_command(const CommandCall& call) = 0;
  // Every event of the main window (focus gains refresh the block list).
  virtual void on_main_window_event(bool focus_gained) = 0;
  // A request on the blocks' origin (the mounted page, its thumbnails).
  // The request's "Sec-Fetch-Dest" and "Accept" headers tell what kind of
  // load it is.
  virtual BlockSchemeAnswer answer_block_request(std::string_view method, std::string_view uri,
                                                 std::optional<std::string_view> fetch_dest,
                                                 std::optional<std::string_view> accept) = 0;
  // Whether a frame of the main view may go to `uri` on the blocks' origin.
  virtual bool block_frame_navigation_allowed(std::string_view uri) const = 0;
  // The tray's quit or open choice for a running tool.
  virtual void on_tray_tool_choice(std::string_view tool_id, bool quit) = 0;
};

}  // namespace ridod::shell

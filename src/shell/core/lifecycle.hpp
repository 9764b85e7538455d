// The lifecycle: the phase of an exit or update under way, the watch list
// shared with the game-process watcher, and the deferred exit that every
// quit request goes through.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "core/text/path_text.hpp"
#include "shell/core/main_thread_window.hpp"

namespace ridod::shell {

enum class LifecyclePhase : std::uint8_t {
  idle = 0,
  exit_requested = 1,
  exit_allowed = 2,
  update_preparing = 3,
  update_ready = 4,
  update_cancelling = 5,
};

// One watched game install.
struct Install {
  std::string game;
  std::optional<std::string> region;
  std::string install_root;
};
const json::RecordForm<Install>& json_record(json::Tag<Install>);

struct LifecycleWatch {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Install> installs;
  std::uint64_t revision = 0;
  bool quit_final = false;
  bool quit_pending = false;
  // Watcher threads started on this watch that have not yet ended. They
  // run detached and use the program's static records (the forms their
  // events and repairs are written with), which the process destroys as it
  // exits: the final exit waits for them to leave first.
  int watchers_running = 0;
};

// Waits until every watcher of the watch has ended or `limit` has passed;
// true when none runs. Call after the final quit flag is set, which ends a
// watcher at its next look at the watch.
bool wait_for_watchers_to_end(LifecycleWatch& watch, std::chrono::milliseconds limit);

inline constexpr std::int32_t restart_exit_code = 2147483647;
inline constexpr std::string_view exit_refused_text = "有工具正在安装或正在退出，请稍后再试";

// The outcome of asking the running tools to quit.
struct ToolQuitSummary {
  std::uint64_t observed = 0;    // tool processes found
  std::uint64_t forced = 0;      // processes terminated after the wait
  std::uint64_t failed = 0;      // processes that could not be checked, asked or ended
  std::uint64_t quit_tools = 0;  // tools all of whose processes ended
};

// What the exit needs of the external tools. Until the external-tools
// service exists the shell uses NoExternalTools: nothing installs, nothing
// runs, the gate always opens.
class ToolsExitGate {
public:
  virtual ~ToolsExitGate() = default;
  // Closes the tools' exit gate and names the installers still running;
  // nothing when the gate is closed already or the runtime is installing.
  virtual std::optional<std::vector<std::string>> begin_tools_exit() = 0;
  // Closes the install gate when no install runs; false otherwise.
  virtual bool close_install_gate_if_idle() = 0;
  virtual bool is_any_tool_installing() = 0;
  // Blocks until the tools' state changes (or a short while passes). The
  // lifecycle calls it in the blocking pool only: an install leaves the
  // registry when its task resumes on the asynchronous runtime, which a
  // wait held on a runtime thread could keep from ever happening.
  virtual void wait_for_change() = 0;
  // Asks running tools to quit (10 seconds), then ends the rest. Fails
  // with a text only before any process was touched.
  virtual Result<ToolQuitSummary, std::string> hand_off_quit_to_running_tools() = 0;
  // Opens the install gate again (a cancelled update).
  virtual void reopen_tools_after_exit() = 0;
  // The names of the running tools, in any order, possibly repeated.
  virtual Result<std::vector<std::string>, std::string> running_tool_names() = 0;
  virtual bool is_game_runtime_installing() = 0;
};

class NoExternalTools final : public ToolsExitGate {
public:
  std::optional<std::vector<std::string>> begin_tools_exit() override { return std::vector<std::string>{}; }
  bool close_install_gate_if_idle() override { return true; }
  bool is_any_tool_installing() override { return false; }
  void wait_for_change() override {}
  Result<ToolQuitSummary, std::string> hand_off_quit_to_running_tools() override { return ToolQuitSummary{}; }
  void reopen_tools_after_exit() override {}
  Result<std::vector<std::string>, std::string> running_tool_names() override {
    return std::vector<std::string>{};
  }
  bool is_game_runtime_installing() override { return false; }
};

// The answer of quit_status.
struct QuitBusyStatus {
  bool busy = false;
  bool runtime_work_busy = false;
  std::vector<std::string> running_tools;  // sorted, without duplicates
};
json::Value quit_busy_status_view(const QuitBusyStatus& status);

// The answer of lifecycle_prepare_update: busy, or ready with the number
// of tools that quit.
struct UpdatePreparation {
  bool busy = false;
  std::uint64_t quit_tools = 0;
};
json::Value update_preparation_view(const UpdatePreparation& answer);

inline constexpr std::string_view tools_did_not_quit_text = "工具没能退出，更新未开始";
inline constexpr std::string_view exiting_text = "Lanternhall正在退出";
inline constexpr std::string_view update_not_settled_text = "更新退出准备尚未完成";

// Whether the program leaves Idle to exit or to prepare an update.
enum class ExitPurpose : std::uint8_t { exit, update };

// The event that names the installers an exit or an update waits for:
// {"update": whether it is an update, "tools": their names}; an update
// sends it once more with no names when none is left.
inline constexpr std::string_view installers_waiting_event = "lifecycle-installers-waiting";
json::Value installers_waiting_view(ExitPurpose purpose, const std::vector<std::string>& tools);
// What leaving Idle asks of the tools: close their exit gate (and learn
// the installers still running), or only close the install gate while no
// install runs (a relaunch).
enum class ToolsGate : std::uint8_t { begin_tools_exit, close_install_gate_only };
// The watcher's quit flags: whether a quit is pending, and whether it is
// final (a final quit stays final).
enum class QuitPending : std::uint8_t { no, yes };
enum class QuitFinal : std::uint8_t { unchanged, set };

// What the exit needs of the desktop shell.
struct LifecycleHost {
  // The main window, reached on the main thread whatever thread the
  // lifecycle runs on; none: there is no window to snapshot or restore.
  std::shared_ptr<MainThreadWindow> main_window;
  std::function<void(std::string_view event, json::Value payload)> emit;
  std::function<void()> enter_exiting_mode;
  // Starts work on the asynchronous runtime / in the blocking pool, detached.
  // Nothing the lifecycle spawns on the runtime blocks: its waits go to the
  // blocking pool and continue on the runtime when they end.
  std::function<void(std::function<void()>)> spawn;
  std::function<void(std::function<void()>)> spawn_blocking;
  // Asks the shell to exit with a code (delivered as an exit request).
  std::function<void(std::int32_t)> request_exit;
  // Error reports, when set up: the exit flush and the final-exit marker removal.
  std::function<void()> flush_reports_for_exit;
  std::function<void()> remove_running_marker;
  // A cancelled update: the running marker is written again and the
  // reporting state no longer counts as exiting.
  std::function<void()> resume_reports;
  // Clears the exiting flag.
  std::function<void()> clear_exiting;
};

class Lifecycle {
public:
  Lifecycle(LifecycleHost host, std::shared_ptr<ToolsExitGate> tools);

  LifecyclePhase phase() const;
  void set_phase(LifecyclePhase phase);
  MainWindowSnapshot snapshot() const;
  const std::shared_ptr<LifecycleWatch>& watch() const noexcept { return watch_; }

  // Leaves Idle for an exit or an update, or refuses (nothing).
  std::optional<std::vector<std::string>> try_begin_exit(ExitPurpose purpose, MainWindowSnapshot snapshot,
                                                         ToolsGate gate);
  void set_quit_flags(QuitPending pending, QuitFinal final);

  // quit_app, the installer quit pipe and the run loop: the deferred exit.
  Result<void, std::string> begin_deferred_exit(std::int32_t code);

  // The run loop's exit request: true when the exit must be prevented.
  bool on_exit_requested(std::optional<std::int32_t> code);
  // The run loop's final exit event.
  void on_final_exit();

  // lifecycle_prepare_update's body: gets the tools to quit and the
  // reports out without ending the program; undone on any failure. It
  // answers through `done` exactly once, possibly after it returned and on
  // another thread: the waits for installers and for the hand-off never
  // hold the calling runtime thread.
  using UpdatePrepared = std::function<void(Result<UpdatePreparation, std::string>)>;
  void prepare_update(UpdatePrepared done);
  // lifecycle_cancel_update's body.
  Result<void, std::string> cancel_update();
  // Undoes an update preparation (ready or failing); nothing in any other phase.
  void cancel_exit_and_restore();
  std::uint64_t quit_tools() const;

  // quit_status's body.
  Result<QuitBusyStatus, std::string> quit_busy_status();

  // lifecycle_watch's body: validates and replaces the watched list.
  Result<void, std::string> replace_watch(const std::vector<Install>& installs);

private:
  void run_exit_task(std::vector<std::string> installers, std::int32_t code);
  // Calls `then` on the runtime once no tool install runs any more.
  void wait_for_installers(const std::vector<std::string>& installers, ExitPurpose purpose,
                           std::function<void()> then);
  void wait_until_no_install(ExitPurpose purpose, std::function<void()> then);
  void emit_installers_waiting(ExitPurpose purpose, const std::vector<std::string>& tools) const;
  void hand_off_for_update(UpdatePrepared done);
  MainWindowSnapshot snapshot_main_window() const;
  void finish_app_exit(std::int32_t code);

  LifecycleHost host_;
  std::shared_ptr<ToolsExitGate> tools_;
  mutable std::mutex mutex_;  // the State lock
  LifecyclePhase phase_ = LifecyclePhase::idle;
  MainWindowSnapshot snapshot_{};
  std::uint64_t quit_tools_ = 0;
  std::shared_ptr<LifecycleWatch> watch_ = std::make_shared<LifecycleWatch>();
};

// Game keys whose processes the watcher knows.
bool game_has_known_processes(std::string_view game);

using text::is_safe_absolute_path_argument;

}  // namespace ridod::shell

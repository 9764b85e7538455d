/*
 * Drives the application's exit and the preparation of an update through one shared phase, so that
 * only one of them can begin from idle. Either one closes a gate of the tools, waits for installs
 * where needed and hands the quit to the running tools, ending in exit_allowed or update_ready; a
 * failed or cancelled update is undone and returns to idle. `mutex_` guards the phase, the window
 * snapshot and the quit count. A separate watch object, with its own mutex, carries the quit flags
 * and the watched installs to the watchers.
 */
#include "shell/core/lifecycle.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <memory>

#include "core/log/log.hpp"
#include "core/log/log_sink.hpp"
#include "core/text/path_text.hpp"

namespace ridod::shell {

const json::RecordForm<Install>& json_record(json::Tag<Install>) {
  // Keys it does not list are skipped: pages of other versions may send more.
  static const auto declared = json::RecordForm<Install>("Install", json::Casing::camel, json::UnknownKeys::skip)
                               .field("game", &Install::game)
                               .field("region", &Install::region)
                               .field("install_root", &Install::install_root);
  return declared;
}

Lifecycle::Lifecycle(LifecycleHost host, std::shared_ptr<ToolsExitGate> tools)
    : host_(std::move(host)), tools_(std::move(tools)) {}

// A missing window or a failed read gives zeros instead of an error, so window state cannot hold
// up an exit or an update.
MainWindowSnapshot Lifecycle::snapshot_main_window() const {
  if (!host_.main_window) return MainWindowSnapshot{0, 0, 0};
  auto taken = host_.main_window->snapshot();
  if (!taken) {
    log::write_log_line("[ridod-tidewell] main window state unavailable: " + taken.error());
    return MainWindowSnapshot{0, 0, 0};
  }
  return *taken;
}

LifecyclePhase Lifecycle::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

void Lifecycle::set_phase(LifecyclePhase phase) {
  std::lock_guard lock(mutex_);
  phase_ = phase;
}

MainWindowSnapshot Lifecycle::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

// Takes the step out of idle for an exit or an update. Nothing comes back when the phase is not
// idle or the tools refuse their gate, and phase, snapshot and count then stay as they were.
// Otherwise the answer lists the installers to wait for, which is empty when only the install gate
// was closed.
std::optional<std::vector<std::string>> Lifecycle::try_begin_exit(ExitPurpose purpose, MainWindowSnapshot snapshot,
                                                                  ToolsGate gate) {
  // The State lock is held across the tools' gate so two callers can never
  // both leave Idle.
  std::lock_guard lock(mutex_);
  if (phase_ != LifecyclePhase::idle) return std::nullopt;
  std::vector<std::string> names;
  if (gate == ToolsGate::close_install_gate_only) {
    if (!tools_->close_install_gate_if_idle()) return std::nullopt;
  } else {
    auto begun = tools_->begin_tools_exit();
    if (!begun) return std::nullopt;
    names = std::move(*begun);
  }
  phase_ = purpose == ExitPurpose::update ? LifecyclePhase::update_preparing : LifecyclePhase::exit_requested;
  snapshot_ = snapshot;
  quit_tools_ = 0;
  return names;
}

// `quit_final` can be set here but not cleared: a cancel passes `unchanged` and takes back
// `quit_pending` alone.
void Lifecycle::set_quit_flags(QuitPending pending, QuitFinal final) {
  {
    std::lock_guard lock(watch_->mutex);
    watch_->quit_pending = pending == QuitPending::yes;
    if (final == QuitFinal::set) watch_->quit_final = true;
    // Raised under the same lock as the flags, so a waiter that compares revisions sees both
    // change together.
    ++watch_->revision;
  }
  watch_->changed.notify_all();
}

// Answers as soon as the exit has begun; waiting and hand-off follow in the spawned task. That
// task holds `this`, so the Lifecycle must outlive it.
Result<void, std::string> Lifecycle::begin_deferred_exit(std::int32_t code) {
  const MainWindowSnapshot snapshot = snapshot_main_window();
  auto names = try_begin_exit(ExitPurpose::exit, snapshot, ToolsGate::begin_tools_exit);
  if (!names) return fail(std::string(exit_refused_text));
  set_quit_flags(QuitPending::yes, QuitFinal::set);
  host_.spawn([this, names = std::move(*names), code]() mutable { run_exit_task(std::move(names), code); });
  return ok;
}

json::Value installers_waiting_view(ExitPurpose purpose, const std::vector<std::string>& tools) {
  json::Array list;
  for (const auto& t : tools) list.emplace_back(t);
  json::Object payload;
  payload.insert_or_assign("update", json::Value(purpose == ExitPurpose::update));
  payload.insert_or_assign("tools", json::Value(std::move(list)));
  return json::Value(std::move(payload));
}

void Lifecycle::emit_installers_waiting(ExitPurpose purpose, const std::vector<std::string>& tools) const {
  if (!host_.emit) return;
  host_.emit(installers_waiting_event, installers_waiting_view(purpose, tools));
}

void Lifecycle::wait_for_installers(const std::vector<std::string>& installers, ExitPurpose purpose,
                                    std::function<void()> then) {
  if (!installers.empty()) emit_installers_waiting(purpose, installers);
  wait_until_no_install(purpose, std::move(then));
}

// Looks, waits for a change and looks again until no tool is installing, then runs `then`. The
// first look happens in the caller, so with no install under way `then` has already run when this
// returns. Later looks are new tasks, so a long wait does not deepen the stack.
void Lifecycle::wait_until_no_install(ExitPurpose purpose, std::function<void()> then) {
  if (!tools_->is_any_tool_installing()) {
    // The empty list tells listeners that an update's wait is over; an exit sends no such notice.
    if (purpose == ExitPurpose::update) emit_installers_waiting(purpose, {});
    then();
    return;
  }
  // The install ends on the runtime, so the wait for its change is held by a
  // thread of the blocking pool and the next look goes back to the runtime.
  host_.spawn_blocking([this, purpose, then = std::move(then)]() mutable {
    tools_->wait_for_change();
    // A change is not taken as the end of all installs, so the state is asked again instead of
    // calling `then` directly.
    host_.spawn([this, purpose, then = std::move(then)]() mutable { wait_until_no_install(purpose, std::move(then)); });
  });
}

void Lifecycle::run_exit_task(std::vector<std::string> installers, std::int32_t code) {
  wait_for_installers(installers, ExitPurpose::exit, [this, code] {
    if (host_.enter_exiting_mode) host_.enter_exiting_mode();
    host_.spawn_blocking([this, code] { finish_app_exit(code); });
  });
}

// The phase must be exit_allowed before the exit is requested, because `on_exit_requested` holds
// back an ordinary exit while the phase is still exit_requested. A failed hand-off is logged and
// does not stop the exit.
void Lifecycle::finish_app_exit(std::int32_t code) {
  auto handed = tools_->hand_off_quit_to_running_tools();
  if (!handed) log::write_log_line("[ridod-tidewell] tool exit cleanup: " + handed.error());
  if (host_.flush_reports_for_exit) host_.flush_reports_for_exit();
  set_phase(LifecyclePhase::exit_allowed);
  host_.request_exit(code);
}

// Answers true to hold the exit back and false to let it go on. An ordinary request from idle
// starts the deferred exit and is held; further ones are held without starting a second. The
// request made once the tools have been handed the quit finds exit_allowed and passes.
bool Lifecycle::on_exit_requested(std::optional<std::int32_t> code) {
  const LifecyclePhase current = phase();
  if (current == LifecyclePhase::exit_allowed || current == LifecyclePhase::update_ready) return false;
  // A restart that can begin is carried out within this call, not in a spawned task, so its steps
  // are done before the answer. A request without a code does not equal the restart code and takes
  // the ordinary path.
  if (code == restart_exit_code) {
    const MainWindowSnapshot snapshot = snapshot_main_window();
    if (!try_begin_exit(ExitPurpose::exit, snapshot, ToolsGate::close_install_gate_only)) return false;
    set_quit_flags(QuitPending::yes, QuitFinal::set);
    if (host_.enter_exiting_mode) host_.enter_exiting_mode();
    (void)tools_->hand_off_quit_to_running_tools();
    if (host_.flush_reports_for_exit) host_.flush_reports_for_exit();
    set_phase(LifecyclePhase::exit_allowed);
    return false;
  }
  if (current == LifecyclePhase::idle) {
    // The phase was read earlier and its lock released, so another caller may have left idle
    // since. `try_begin_exit` checks again; a refusal is logged and this request is still held.
    auto begun = begin_deferred_exit(code.value_or(0));
    if (!begun) log::write_log_line("[ridod-tidewell] exit deferred: " + begun.error());
  }
  return true;
}

// Answers true once no watcher runs, at once if there is none, and false when the limit passes
// first. Whoever lowers the count must hold `watch.mutex` and notify `changed`, or the wait may
// sleep on until the limit.
bool wait_for_watchers_to_end(LifecycleWatch& watch, std::chrono::milliseconds limit) {
  std::unique_lock lock(watch.mutex);
  return watch.changed.wait_for(lock, limit, [&] { return watch.watchers_running == 0; });
}

void Lifecycle::on_final_exit() {
  if (host_.remove_running_marker) host_.remove_running_marker();
  set_quit_flags(QuitPending::yes, QuitFinal::set);
  // A watcher in the middle of a cycle (a process snapshot, the runtime's
  // repair decisions) ends it before it looks at the flag; the process must
  // not destroy what that cycle uses under it. A cycle stuck past the limit
  // is logged and left, as the exit cannot wait for ever.
  if (!wait_for_watchers_to_end(*watch_, std::chrono::seconds(30))) {
    log::write_log_line("[ridod-tidewell] the game-process watcher did not end within 30 s of the exit");
  }
}

std::uint64_t Lifecycle::quit_tools() const {
  std::lock_guard lock(mutex_);
  return quit_tools_;
}

// Answers through `done`, possibly before returning. An update already prepared gives its stored
// count, and a refused start gives busy with a count of 0. Otherwise the answer comes from the
// hand-off, after the installs have ended.
void Lifecycle::prepare_update(UpdatePrepared done) {
  const MainWindowSnapshot snapshot = snapshot_main_window();
  std::optional<std::uint64_t> already;
  {
    // A preparation that already succeeded is not repeated.
    std::lock_guard lock(mutex_);
    if (phase_ == LifecyclePhase::update_ready) already = quit_tools_;
  }
  // Answered after the lock is released, so that `done` may call methods here that take `mutex_`.
  if (already) {
    done(UpdatePreparation{false, *already});
    return;
  }
  auto names = try_begin_exit(ExitPurpose::update, snapshot, ToolsGate::begin_tools_exit);
  if (!names) {
    done(UpdatePreparation{true, 0});
    return;
  }
  // An update can still be cancelled, so `quit_final` is left alone: nothing here clears it, and
  // `replace_watch` refuses every list once it is set.
  set_quit_flags(QuitPending::yes, QuitFinal::unchanged);
  wait_for_installers(*names, ExitPurpose::update, [this, done = std::move(done)]() mutable {
    if (host_.enter_exiting_mode) host_.enter_exiting_mode();
    hand_off_for_update(std::move(done));
  });
}

namespace {

// The answer of an update preparation whose hand-off went to the blocking
// pool: given by the task when it runs, or, when the pool drops the task
// unrun (it is shutting down), by this guard as a failed hand-off.
struct HandOffAnswer {
  std::function<void()> on_dropped;
  bool ran = false;
  ~HandOffAnswer() {
    if (!ran && on_dropped) on_dropped();
  }
};

constexpr std::string_view hand_off_dropped_text = "the tools' quit hand-off was dropped before it ran";

}  // namespace

void Lifecycle::hand_off_for_update(UpdatePrepared done) {
  // The guard and the task can each be the one to answer, so they share `done`; the guard's `ran`
  // flag decides between them.
  auto shared_done = std::make_shared<UpdatePrepared>(std::move(done));
  // Copies of the task copy this pointer and not the guard, so the destructor runs once, when the
  // last holder is gone.
  auto answer = std::make_shared<HandOffAnswer>();
  answer->on_dropped = [this, shared_done] {
    cancel_exit_and_restore();
    (*shared_done)(fail(std::string(hand_off_dropped_text)));
  };
  host_.spawn_blocking([this, answer, shared_done] {
    // Set before anything else: from here the task owes the answer, and the guard stays silent
    // even after an early return.
    answer->ran = true;
    Result<ToolQuitSummary, std::string> handed = fail(std::string());
    try {
      handed = tools_->hand_off_quit_to_running_tools();
    } catch (const std::exception& e) {
      // Undone before the failure is answered, so a caller that reacts by trying again does not
      // meet its own unfinished preparation. The other failure branches keep the same order.
      cancel_exit_and_restore();
      (*shared_done)(fail(std::string(e.what())));
      return;
    }
    if (!handed) {
      cancel_exit_and_restore();
      (*shared_done)(fail(handed.error()));
      return;
    }
    // The hand-off can succeed as a whole and still count tools that failed; a single one calls
    // the update off.
    if (handed->failed != 0) {
      cancel_exit_and_restore();
      (*shared_done)(fail(std::string(tools_did_not_quit_text)));
      return;
    }
    if (host_.flush_reports_for_exit) host_.flush_reports_for_exit();
    {
      std::lock_guard lock(mutex_);
      if (phase_ == LifecyclePhase::update_preparing) {
        phase_ = LifecyclePhase::update_ready;
        // Kept so that a later `prepare_update` can answer with the same count without a second
        // hand-off.
        quit_tools_ = handed->quit_tools;
      }
    }
    (*shared_done)(UpdatePreparation{false, handed->quit_tools});
  });
}

Result<void, std::string> Lifecycle::cancel_update() {
  switch (phase()) {
    case LifecyclePhase::exit_requested:
    case LifecyclePhase::exit_allowed:
      return fail(std::string(exiting_text));
    // A preparation or a cancel under way settles by itself in update_ready or idle, so a cancel
    // is refused until then.
    case LifecyclePhase::update_preparing:
    case LifecyclePhase::update_cancelling:
      return fail(std::string(update_not_settled_text));
    case LifecyclePhase::idle:
    case LifecyclePhase::update_ready:
      break;
  }
  // From idle this changes nothing, as the callee acts only on an update in preparation or ready.
  // Cancelling a second time therefore also answers ok.
  cancel_exit_and_restore();
  return ok;
}

void Lifecycle::cancel_exit_and_restore() {
  MainWindowSnapshot snapshot;
  {
    // The check and the change to UpdateCancelling are one step, so a
    // cancel and a failing preparation never both restore the window.
    std::lock_guard lock(mutex_);
    if (phase_ != LifecyclePhase::update_preparing && phase_ != LifecyclePhase::update_ready) return;
    // Copied out before it is cleared, because the window is restored after the lock is released.
    snapshot = snapshot_;
    phase_ = LifecyclePhase::update_cancelling;
    snapshot_ = MainWindowSnapshot{};
    quit_tools_ = 0;
  }
  // The tools and the host are called without `mutex_`. Meanwhile the update_cancelling phase
  // keeps new exits and updates out, since `try_begin_exit` accepts idle alone.
  tools_->reopen_tools_after_exit();
  if (host_.clear_exiting) host_.clear_exiting();
  if (host_.main_window) {
    if (auto restored = host_.main_window->restore(snapshot); !restored) {
      log::write_log_line("[ridod-tidewell] main window not restored: " + restored.error());
    }
  }
  set_quit_flags(QuitPending::no, QuitFinal::unchanged);
  {
    std::lock_guard lock(mutex_);
    // Idle returns only after tools, window and quit flags are restored, so a new exit cannot
    // begin on a half-undone state.
    if (phase_ == LifecyclePhase::update_cancelling) phase_ = LifecyclePhase::idle;
  }
  if (host_.resume_reports) host_.resume_reports();
}

Result<QuitBusyStatus, std::string> Lifecycle::quit_busy_status() {
  auto names = tools_->running_tool_names();
  if (!names) return fail(names.error());
  QuitBusyStatus status;
  // These questions are asked one after another, so the status is not a picture of a single
  // moment; an install may end between them.
  status.busy = tools_->is_any_tool_installing();
  status.runtime_work_busy = tools_->is_game_runtime_installing();
  status.running_tools = std::move(*names);
  // `std::unique` drops only neighbouring duplicates, so the names are sorted first: b, a, b
  // becomes a, b.
  std::sort(status.running_tools.begin(), status.running_tools.end());
  status.running_tools.erase(std::unique(status.running_tools.begin(), status.running_tools.end()),
                             status.running_tools.end());
  return status;
}

json::Value quit_busy_status_view(const QuitBusyStatus& status) {
  json::Array tools;
  for (const auto& name : status.running_tools) tools.emplace_back(name);
  json::Object view;
  view.insert_or_assign("busy", json::Value(status.busy));
  view.insert_or_assign("runtimeWorkBusy", json::Value(status.runtime_work_busy));
  view.insert_or_assign("runningTools", json::Value(std::move(tools)));
  return json::Value(std::move(view));
}

json::Value update_preparation_view(const UpdatePreparation& answer) {
  json::Object view;
  if (answer.busy) {
    view.insert_or_assign("kind", json::Value("busy"));
  } else {
    view.insert_or_assign("kind", json::Value("ready"));
    // The count exists only in a ready answer, so a reader has to look at "kind" first.
    view.insert_or_assign("quitTools", json::Value(answer.quit_tools));
  }
  return json::Value(std::move(view));
}

bool game_has_known_processes(std::string_view game) {
  static constexpr std::array<std::string_view, 7> keys = {"pbz",   "gta6",    "poe1",           "poe2",
                                                           "aion2", "lostark", "throneAndLiberty"};
  // The match is exact and case-sensitive: "poe1" is known, "POE1" is not.
  return std::find(keys.begin(), keys.end(), game) != keys.end();
}


// Replaces the whole watched list or, on any refusal, leaves the old one in place. The limit
// counts entries as sent, before duplicates and unknown games are dropped: 256 pass, 257 are
// refused. An empty list is accepted and ends the watching of all installs.
Result<void, std::string> Lifecycle::replace_watch(const std::vector<Install>& installs) {
  if (installs.size() > 256) return fail(std::string("要观察的安装过多"));
  std::vector<Install> next;
  std::vector<std::pair<std::string, std::string>> seen;
  for (const Install& install : installs) {
    // Checked before the game is, so a bad path refuses the whole request even when its entry
    // would have been skipped.
    if (!is_safe_absolute_path_argument(install.install_root)) return fail(std::string("游戏安装目录不合规"));
    if (!game_has_known_processes(install.game)) continue;
    // Two entries count as the same when the game and the normalised folder agree. The first is
    // kept, with its path as it was sent.
    std::pair identity{install.game, text::normalize_windows_path_text(install.install_root)};
    if (std::find(seen.begin(), seen.end(), identity) != seen.end()) continue;
    seen.push_back(std::move(identity));
    next.push_back(install);
  }
  {
    std::lock_guard lock(watch_->mutex);
    // Read under the lock that also guards its setting, so no list can be stored once the final
    // flag is up.
    if (watch_->quit_final) return fail(std::string("Lanternhall正在退出"));
    watch_->installs = std::move(next);
    ++watch_->revision;
  }
  watch_->changed.notify_all();
  // A watched game folder is one of the player's game folders even before
  // anything is installed into it, and its path may hold the player's
  // name: logs and error reports hide it from now on.
  if (log::LogSink* sink = log::installed_log_sink()) {
    // Goes through the list as sent, not the filtered one, so folders of games without known
    // processes are hidden too.
    for (const Install& install : installs) log::remember_unique_name_ci(*sink, install.install_root);
  }
  return ok;
}

}  // namespace ridod::shell

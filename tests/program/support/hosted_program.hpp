// The whole program opened over a composition fixture, as `ShellApp::run`
// opens it, for the tests that look at a feature after every setup step.
//
// What it promises:
// - The program is opened on a runtime and dispatcher of its own, over the
//   fixture's home and a stand-in shell that has a main window (the block
//   foundation sets up the block app only then) and keeps the folders it
//   was asked to open with the desktop's file manager; with an identifier,
//   as the build of that application identifier; with runtime options, on
//   a runtime of those sizes rather than the machine's.
// - `register_commands` and `run_setup` do what the shell does at those
//   points; a test calls them in that order, or not at all.
// - Going away, it ends the game-process watcher the way the final exit
//   does and waits until the watcher's thread has let go, then stops the
//   program and its runtime, so no thread outlives the context it reads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "program/composition/program.hpp"
#include "program/support/program_fixture.hpp"
#include "shell/core/dispatcher.hpp"
#include "shell/core/program_host.hpp"

namespace ridod::program::testing {

// The fixture's stand-in shell with a main window.
class ShellWithWindow final : public shell::ShellHost {
public:
  ShellWithWindow(shell::ShellHost& inner, std::optional<std::string> identifier);
  const shell::AppContext& context() const override { return context_; }
  void emit(std::string_view event, json::Value payload, std::optional<std::string_view> to_label) override;
  void evaluate_in_view_later(std::string label, std::string script) override;
  shell::Dialogs& dialogs() override { return inner_.dialogs(); }
  void show_main_window() override {}
  bool open_folder(const std::filesystem::path& folder) override;
  bool has_main_window() const override { return true; }
  void show_running_tools(std::vector<shell::TrayToolEntry> tools) override;
  void remember_monitors() override {}
  std::optional<std::vector<shell::MonitorFact>> monitors() const override { return std::nullopt; }
  shell::Lifecycle& lifecycle() override { return inner_.lifecycle(); }
  shell::PendingOpen& pending_open() override { return inner_.pending_open(); }
  shell::RuntimeNoticeState& runtime_notice() override { return inner_.runtime_notice(); }

  // The folders the program asked to open, in order.
  std::vector<std::filesystem::path> opened() const;

private:
  shell::ShellHost& inner_;
  shell::AppContext context_;
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> opened_;
};

class HostedProgram {
public:
  explicit HostedProgram(std::optional<std::string> identifier = std::nullopt,
                         async::Runtime::Options runtime = {});
  // With `prepare_home` run on the fixture's home before the program opens
  // (a home an earlier release left behind).
  explicit HostedProgram(const std::function<void(ProgramFixture&)>& prepare_home);
  ~HostedProgram();
  HostedProgram(const HostedProgram&) = delete;
  HostedProgram& operator=(const HostedProgram&) = delete;

  // What the shell does at its command registration; false when refused.
  bool register_commands();
  // Every setup step, the program's filled as the program fills them.
  void run_setup();

  Program& program() { return *program_; }
  ProgramContext& ctx() { return *program_->context(); }
  ProgramFixture& fixture() { return fixture_; }
  ShellWithWindow& shell() { return shell_; }
  shell::Dispatcher& dispatcher() { return dispatcher_; }
  ScriptedDialogs& dialogs() { return fixture_.shell().scripted_dialogs(); }
  const std::filesystem::path& local_data() { return *ctx().folders().app_data; }

  // Dispatches `name` with the JSON object `args` from the main page and
  // waits (up to a minute) for the answer.
  CommandReply call(std::string name, const std::string& args);
  // How many events "<label>:<event> <payload>" the shell saw with this head.
  std::size_t events_starting(const std::string& head);

private:
  ProgramFixture fixture_;
  ShellWithWindow shell_;
  async::Runtime runtime_;
  shell::Dispatcher dispatcher_;
  std::shared_ptr<shell::ShellHostCell> cell_;
  std::unique_ptr<Program> program_ = make_program();
  // The holds on the lifecycle's watch that the watcher's start added (its
  // thread's), given back when the thread returns.
  long watcher_holds_ = 0;
};

}  // namespace ridod::program::testing

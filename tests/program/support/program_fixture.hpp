// A program context the way `Program::open` makes one, for the tests of a
// feature's composition.
//
// What it promises:
// - A temporary home of its own: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME,
//   XDG_CACHE_HOME and WINEPREFIX point into it for the fixture's life (restored afterwards),
//   so the data folders the context resolves (`resolve_data_folders`) and
//   the machine the features read are the home's, never the user's.
// - A real `async::Runtime` and a real `shell::Dispatcher` posting to it;
//   `call` dispatches a command as the main page would and waits for its
//   answer.
// - A `ShellHost` standing in for the desktop shell: it records the events
//   emitted, holds a real `shell::Lifecycle` (no-op host, no tools gate),
//   and answers dialogs from a script (`ScriptedDialogs`), recording what
//   was asked. Without a scripted answer a dialog declines.
// - Two plantings every tools test needs: a tools catalogue accepted into
//   the data folder under keys the fixture installs as the program's, and
//   a tool installed in the home's Wine prefix (its uninstall entry and
//   its executable), and a tool process started from there and reaped by
//   the test (`RunningTool`).
// The runtime is shut down first when the fixture goes, so no task of a
// feature outlives the context it captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/signed_sources/signed_sources.hpp"
#include "core/async/runtime.hpp"
#include "program/context/context.hpp"
#include "shell/core/dispatcher.hpp"
#include "shell/core/lifecycle.hpp"
#include "shell/core/open_request.hpp"
#include "shell/core/program_host.hpp"
#include "shell/core/runtime_notice.hpp"
#include "support/temp_dir.hpp"
#include "support_signing/test_signing.hpp"

namespace ridod::program::testing {

// A tool process started from its install folder, reaped by the test: how
// it ended tells whether it quit when asked or was ended by force. It is
// ended by force when the test is done with it and it still runs.
class RunningTool {
public:
  explicit RunningTool(const std::filesystem::path& image);
  ~RunningTool();
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;
  bool started() const { return pid_ > 0; }
  // The wait status once it ended within `limit`; none while it runs.
  std::optional<int> ended_within(std::chrono::milliseconds limit);

private:
  pid_t pid_ = -1;
  std::future<int> ended_;
};

// The dialogs of the main window, answered from a script.
class ScriptedDialogs final : public shell::Dialogs {
public:
  struct Asked {
    std::string kind;  // "confirm", "choose", "folder", "saveFile"
    std::string title;
    std::string message;
  };

  void script_confirm(bool answer);
  void script_choice(std::optional<std::string> answer);
  void script_folder(std::optional<std::filesystem::path> answer);
  void script_save_file(std::optional<shell::SaveFileChoice> answer);
  std::vector<Asked> asked() const;

  bool confirm(const shell::ConfirmDialogRequest& request) override;
  std::optional<std::string> choose(const shell::ChoiceDialogRequest& request) override;
  std::optional<std::filesystem::path> pick_folder(const shell::FolderDialogRequest& request) override;
  std::optional<shell::SaveFileChoice> pick_save_file(const shell::SaveFileDialogRequest& request) override;

private:
  mutable std::mutex mutex_;
  std::vector<Asked> asked_;
  std::deque<bool> confirms_;
  std::deque<std::optional<std::string>> choices_;
  std::deque<std::optional<std::filesystem::path>> folders_;
  std::deque<std::optional<shell::SaveFileChoice>> save_files_;
};

// The notice window that is never there.
class AbsentNoticeWindow final : public shell::RuntimeNoticeHost {
public:
  bool window_exists() override { return false; }
  Result<void, std::string> create_window() override { return fail(std::string("no notice window in tests")); }
  Result<void, std::string> emit_notice(json::Value) override { return fail(std::string("no notice window in tests")); }
  Result<void, std::string> place_and_show() override { return fail(std::string("no notice window in tests")); }
  Result<void, std::string> hide_window() override { return ok; }
  void schedule_auto_close(std::uint64_t) override {}
};

class TestShellHost final : public shell::ShellHost {
public:
  TestShellHost();

  const shell::AppContext& context() const override { return context_; }
  void emit(std::string_view event, json::Value payload, std::optional<std::string_view> to_label) override;
  void evaluate_in_view_later(std::string label, std::string script) override;
  shell::Dialogs& dialogs() override { return dialogs_; }
  void show_main_window() override {}
  bool open_folder(const std::filesystem::path& folder) override;
  bool has_main_window() const override { return false; }
  void show_running_tools(std::vector<shell::TrayToolEntry> tools) override;
  void remember_monitors() override {}
  std::optional<std::vector<shell::MonitorFact>> monitors() const override;
  shell::Lifecycle& lifecycle() override { return lifecycle_; }
  shell::PendingOpen& pending_open() override { return pending_open_; }
  shell::RuntimeNoticeState& runtime_notice() override { return notice_; }

  ScriptedDialogs& scripted_dialogs() { return dialogs_; }
  // "<event> <canonical payload>", in the order emitted.
  std::vector<std::string> events() const;
  // Every list of running tools the tray was given, in order.
  std::vector<std::vector<shell::TrayToolEntry>> tray_lists() const;
  // The monitors the shell answers from now on (none until set).
  void set_monitors(std::vector<shell::MonitorFact> monitors);

private:
  shell::AppContext context_;
  ScriptedDialogs dialogs_;
  shell::Lifecycle lifecycle_;
  shell::PendingOpen pending_open_;
  AbsentNoticeWindow notice_window_;
  shell::RuntimeNoticeState notice_{notice_window_};
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::vector<shell::TrayToolEntry>> tray_lists_;
  std::optional<std::vector<shell::MonitorFact>> monitors_;
};

struct CommandReply {
  bool ok = false;
  json::Value value;
};

class ProgramFixture {
public:
  ProgramFixture();
  ~ProgramFixture();
  ProgramFixture(const ProgramFixture&) = delete;
  ProgramFixture& operator=(const ProgramFixture&) = delete;

  const std::filesystem::path& home() const { return home_.path(); }
  // The program's local data folder (the tools' home) and roaming folder.
  std::filesystem::path data_folder() const;
  std::filesystem::path roaming_folder() const;
  // The error reports queued in the roaming folder whose text holds
  // `piece`, waited for up to two seconds (reports are queued off the
  // caller's thread).
  std::vector<std::string> queued_reports_holding(std::string_view piece) const;
  std::filesystem::path wine_prefix() const { return home() / ".wine"; }
  std::filesystem::path drive_c() const { return wine_prefix() / "drive_c"; }

  ProgramContext& context() { return *context_; }
  TestShellHost& shell() { return host_; }
  async::Runtime& runtime() { return runtime_; }

  // Dispatches `name` with the JSON object `args` from the main page and
  // waits (up to a minute) for the answer.
  CommandReply call(std::string name, const std::string& args);
  // The same dispatch, handed over before it returns; the answer comes in
  // the future.
  std::future<CommandReply> start_call(std::string name, const std::string& args);

  // Accepts a tools catalogue holding `tools` (each a tool's JSON object)
  // and the runtime profiles `runtimes` into the data folder, signed with
  // the fixture's key; `features` is its switches' JSON object.
  void plant_tools_catalogue(const std::vector<std::string>& tools, const std::vector<std::string>& runtimes = {},
                             std::string_view features = R"({"feedback": true})");
  // Copies `program` to C:\Tools\<folder>\<exe> of the prefix and writes the
  // uninstall entry `key` naming that folder; the installed path.
  std::filesystem::path install_tool(const std::string& key, const std::string& folder, const std::string& exe,
                                     const std::filesystem::path& program);

private:
  ridod::testing::TempDir home_;
  ridod::testing::ScopedEnv home_env_;
  ridod::testing::ScopedEnv data_env_;
  ridod::testing::ScopedEnv config_env_;
  ridod::testing::ScopedEnv cache_env_;
  ridod::testing::ScopedEnv prefix_env_;
  ridod::testing::TestSigningKey key_ = ridod::testing::TestSigningKey::generate();
  signed_sources::ScopedSignedSourceKeys keys_;
  async::Runtime runtime_;
  shell::Dispatcher dispatcher_;
  TestShellHost host_;
  std::shared_ptr<shell::ShellHostCell> cell_;
  std::optional<ProgramContext> context_;
};

}  // namespace ridod::program::testing

#include "program/support/hosted_program.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <asio/post.hpp>

#include "core/json/json.hpp"
#include "shell/core/lifecycle.hpp"
#include "shell/core/setup_steps.hpp"

namespace ridod::program::testing {

ShellWithWindow::ShellWithWindow(shell::ShellHost& inner, std::optional<std::string> identifier)
    : inner_(inner), context_(inner.context()) {
  if (identifier) context_.identifier = std::move(*identifier);
}

void ShellWithWindow::emit(std::string_view event, json::Value payload, std::optional<std::string_view> to_label) {
  inner_.emit(event, std::move(payload), to_label);
}

void ShellWithWindow::evaluate_in_view_later(std::string label, std::string script) {
  inner_.evaluate_in_view_later(std::move(label), std::move(script));
}

bool ShellWithWindow::open_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  opened_.push_back(folder);
  return true;
}

void ShellWithWindow::show_running_tools(std::vector<shell::TrayToolEntry> tools) {
  inner_.show_running_tools(std::move(tools));
}

std::vector<std::filesystem::path> ShellWithWindow::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

HostedProgram::HostedProgram(std::optional<std::string> identifier, async::Runtime::Options runtime)
    : shell_(fixture_.shell(), std::move(identifier)),
      runtime_(runtime),
      dispatcher_([this](std::function<void()> work) { asio::post(runtime_.executor(), std::move(work)); }),
      cell_(std::make_shared<shell::ShellHostCell>(&shell_)) {
  program_->open(cell_, runtime_, dispatcher_);
}

HostedProgram::HostedProgram(const std::function<void(ProgramFixture&)>& prepare_home)
    : shell_(fixture_.shell(), std::nullopt),
      dispatcher_([this](std::function<void()> work) { asio::post(runtime_.executor(), std::move(work)); }),
      cell_(std::make_shared<shell::ShellHostCell>(&shell_)) {
  prepare_home(fixture_);
  program_->open(cell_, runtime_, dispatcher_);
}

HostedProgram::~HostedProgram() {
  if (watcher_holds_ > 0) {
    // The final exit ends the game-process watcher, whose thread holds the
    // watch until it returns; the runtime may stop only after that.
    const auto watch = fixture_.shell().lifecycle().watch();
    {
      std::lock_guard lock(watch->mutex);
      watch->quit_final = true;
    }
    watch->changed.notify_all();
    const long without_watcher = watch.use_count() - watcher_holds_;
    for (int i = 0; i < 500 && watch.use_count() > without_watcher; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  program_->stop();
  runtime_.shutdown();
  cell_->clear();
}

bool HostedProgram::register_commands() { return program_->register_commands(); }

void HostedProgram::run_setup() {
  shell::AppSetupSteps steps;
  program_->fill_setup_steps(steps);
  // The watcher's thread holds the lifecycle's watch until it returns: what
  // its start adds is what the destructor waits to see given back.
  if (auto start_watcher = std::move(steps.start_game_process_watcher)) {
    steps.start_game_process_watcher = [this, start_watcher = std::move(start_watcher)] {
      const long before = fixture_.shell().lifecycle().watch().use_count();
      start_watcher();
      watcher_holds_ = fixture_.shell().lifecycle().watch().use_count() - before;
    };
  }
  shell::run_app_setup(steps);
}

CommandReply HostedProgram::call(std::string name, const std::string& args) {
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto answer = promise->get_future();
  shell::Resolver resolver([promise](bool ok, json::Value value) { promise->set_value({ok, std::move(value)}); });
  auto payload = json::from_text<json::Value>(args);
  EXPECT_TRUE(payload) << args;
  EXPECT_TRUE(dispatcher_.dispatch_command(shell::CommandCall{std::move(name), payload ? std::move(*payload) : json::Value(),
                                                              shell::CallerInfo{"main", "ridod://localhost"}, resolver}));
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  return answer.get();
}

std::size_t HostedProgram::events_starting(const std::string& head) {
  std::size_t count = 0;
  for (const auto& event : fixture_.shell().events()) count += event.starts_with(head) ? 1 : 0;
  return count;
}

}  // namespace ridod::program::testing

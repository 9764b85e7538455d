// A program context with the build's update keys, and the update's
// reserved commands called as the shell hands them to the program, for the
// update's composition tests.
//
// The fixture's shell has everything a build with an update feed has but
// its keys: `KeyedShell` adds them and passes the rest to the fixture's
// shell, so the events it records are this shell's. `KeyedProgram` makes
// the program context the way `Program::open` makes it, on the keyed
// shell, over the fixture's home and runtime. `reserved` hands one
// reserved command to the update and waits (up to a minute) for its answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/post.hpp>

#include "core/json/json.hpp"
#include "program/support/program_fixture.hpp"
#include "program/update/app_update_service.hpp"
#include "program/update/compose.hpp"
#include "support/maker_services/maker_services.hpp"

namespace ridod::program {

// The one newer release the update's tests are offered, with its package's
// bytes.
inline ridod::testing::maker::UpdateRelease newer_release(std::string package) {
  ridod::testing::maker::UpdateRelease release;
  release.version = "2.10.5";
  release.notes = "修复了一些问题";
  release.package = std::move(package);
  return release;
}

// The fixture's shell with the build's update keys in its context: the
// keys are the only thing a build with an update feed has that the
// fixture's shell lacks. Everything else goes to the fixture's shell, so
// its recorded events are this shell's.
class KeyedShell final : public shell::ShellHost {
public:
  KeyedShell(testing::TestShellHost& inner, std::string keys) : inner_(inner), context_(inner.context()) {
    context_.update_public_keys = std::move(keys);
  }
  const shell::AppContext& context() const override { return context_; }
  void emit(std::string_view event, json::Value payload, std::optional<std::string_view> to_label) override {
    inner_.emit(event, std::move(payload), to_label);
  }
  void evaluate_in_view_later(std::string label, std::string script) override {
    inner_.evaluate_in_view_later(std::move(label), std::move(script));
  }
  shell::Dialogs& dialogs() override { return inner_.dialogs(); }
  void show_main_window() override {}
  bool open_folder(const std::filesystem::path& folder) override { return inner_.open_folder(folder); }
  bool has_main_window() const override { return inner_.has_main_window(); }
  void show_running_tools(std::vector<shell::TrayToolEntry> tools) override { inner_.show_running_tools(std::move(tools)); }
  void remember_monitors() override {}
  std::optional<std::vector<shell::MonitorFact>> monitors() const override { return inner_.monitors(); }
  shell::Lifecycle& lifecycle() override { return inner_.lifecycle(); }
  shell::PendingOpen& pending_open() override { return inner_.pending_open(); }
  shell::RuntimeNoticeState& runtime_notice() override { return inner_.runtime_notice(); }

private:
  testing::TestShellHost& inner_;
  shell::AppContext context_;
};

// A program context made the way `Program::open` makes it, on the keyed
// shell, over the fixture's home and runtime.
struct KeyedProgram {
  KeyedProgram(testing::ProgramFixture& fx, std::string keys)
      : host(fx.shell(), std::move(keys)),
        dispatcher([&runtime = fx.runtime()](std::function<void()> work) {
          asio::post(runtime.executor(), std::move(work));
        }),
        cell(std::make_shared<shell::ShellHostCell>(&host)),
        context(cell, host, fx.runtime(), dispatcher, resolve_data_folders()) {}
  ~KeyedProgram() { cell->clear(); }
  KeyedShell host;
  shell::Dispatcher dispatcher;
  std::shared_ptr<shell::ShellHostCell> cell;
  ProgramContext context;
};

// The copy an install replaces, placed as the test says (the program
// locates its own running copy; a test never replaces that one).
inline ProgramLocator copy_at(std::filesystem::path file, app_update::InstallPlace place) {
  return [file = std::move(file), place]() -> Result<ProgramCopy, std::string> { return ProgramCopy{file, place}; };
}

struct Handled {
  bool handled = false;
  bool ok = false;
  json::Value value;
};

// A reserved command as the shell hands it to the program, waited for.
inline Handled reserved(ProgramContext& ctx, std::string name, const std::string& args) {
  auto promise = std::make_shared<std::promise<std::pair<bool, json::Value>>>();
  auto future = promise->get_future();
  shell::Resolver resolver([promise](bool ok, json::Value v) { promise->set_value({ok, std::move(v)}); });
  auto payload = json::from_text<json::Value>(args);
  EXPECT_TRUE(payload) << args;
  Handled out;
  out.handled = handle_update_command(
      ctx, shell::CommandCall{std::move(name), payload ? std::move(*payload) : json::Value(),
                              shell::CallerInfo{"main", "ridod://localhost"}, resolver});
  if (!out.handled) {
    EXPECT_FALSE(resolver.answered()) << "a command the update does not own is left unanswered";
    return out;
  }
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return out;
  }
  auto [ok, value] = future.get();
  out.ok = ok;
  out.value = std::move(value);
  return out;
}

}  // namespace ridod::program

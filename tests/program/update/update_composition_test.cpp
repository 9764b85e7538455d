// The program's own update as the program composes it over a temporary
// home: a build without a feed key has no service and every reserved
// update command says so; a build with the maker's key checks the feed of
// the maker's stand-in over HTTPS, downloads the offered package into the
// local data folder with its progress sent to the main view, and closes
// the offer; the composed service installs the verified build over a copy
// of the program in the home, and not before it was downloaded.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <asio/post.hpp>

#include "commands/app_update/update_install.hpp"
#include "core/http/network_settings.hpp"
#include "platform/process.hpp"
#include "core/json/json.hpp"
#include "program/support/program_fixture.hpp"
#include "program/update/app_update_service.hpp"
#include "program/update/compose.hpp"
#include "support/maker_services/maker_services.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::maker::MakerServices;
using ridod::testing::maker::UpdateRelease;

const std::string new_build = std::string("#!/bin/sh\necho new build\n") + std::string(300000, 'x');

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
  bool open_folder(const stdfs::path& folder) override { return inner_.open_folder(folder); }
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

struct Handled {
  bool handled = false;
  bool ok = false;
  json::Value value;
};

// A reserved command as the shell hands it to the program, waited for.
Handled reserved(ProgramContext& ctx, std::string name, const std::string& args) {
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

const std::vector<std::string> update_commands{"shell:update_check", "shell:update_download", "shell:update_install",
                                               "shell:update_close"};

class UpdateComposition : public ::testing::Test {
protected:
  // Made after the fixture, gone after it: the runtime stops first.
  std::optional<KeyedProgram> keyed;
  testing::ProgramFixture fx;
};

TEST_F(UpdateComposition, WithoutAFeedKeyEveryUpdateCommandAnswersNotConfigured) {
  ASSERT_TRUE(fx.context().app().update_public_keys.empty());
  open_update(fx.context());
  EXPECT_EQ(fx.context().states().update, nullptr);
  for (const auto& name : update_commands) {
    SCOPED_TRACE(name);
    const auto answer = reserved(fx.context(), name, R"({"rid": 1})");
    ASSERT_TRUE(answer.handled);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, json::Value(std::string(program::update_not_configured_text)));
  }
  for (const char* other : {"shell:relaunch", "shell:update", "update_check", "shell:update_checks"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(reserved(fx.context(), other, "{}").handled);
  }
}

TEST_F(UpdateComposition, WithTheMakersKeyTheOfferIsDownloadedIntoTheLocalDataFolderWithProgressToTheMainView) {
  MakerServices::Options options;
  UpdateRelease release;
  release.version = "2.10.5";
  release.notes = "修复了一些问题";
  release.package = new_build;
  options.update_release = std::move(release);
  MakerServices services(std::move(options));
  http::ScopedNetworkOverrides overrides(services.overrides());

  keyed.emplace(fx, services.maker_key().public_key_base64());
  ProgramContext& ctx = keyed->context;
  open_update(ctx);
  ASSERT_NE(ctx.states().update, nullptr);
  EXPECT_FALSE(reserved(ctx, "shell:relaunch", "{}").handled);

  const auto offer = reserved(ctx, "shell:update_check", "{}");
  ASSERT_TRUE(offer.handled);
  ASSERT_TRUE(offer.ok) << json::to_canonical_text(offer.value);
  ASSERT_TRUE(offer.value.is_object()) << json::to_canonical_text(offer.value);
  EXPECT_EQ(offer.value.as_object().find("version")->as_string(), "2.10.5");
  EXPECT_EQ(offer.value.as_object().find("currentVersion")->as_string(), std::string(shell::app_version));
  const auto rid = offer.value.as_object().find("rid")->as_unsigned();
  const std::string rid_args = R"({"rid": )" + std::to_string(rid) + "}";

  const auto downloaded = reserved(ctx, "shell:update_download", rid_args);
  ASSERT_TRUE(downloaded.handled);
  ASSERT_TRUE(downloaded.ok) << json::to_canonical_text(downloaded.value);

  // Every progress event went to the main view, carrying the offer's rid.
  std::vector<std::string> stages;
  std::uint64_t bytes = 0;
  const std::string prefix = "main:ridod://update-download ";
  for (const auto& event : fx.shell().events()) {
    if (event.find("update-download") == std::string::npos) continue;
    ASSERT_EQ(event.rfind(prefix, 0), 0u) << event;
    const auto payload = json::from_text<json::Value>(event.substr(prefix.size()));
    ASSERT_TRUE(payload) << event;
    const auto& object = payload->as_object();
    EXPECT_EQ(object.find("rid")->as_unsigned(), rid) << event;
    stages.push_back(object.find("event")->as_string());
    if (stages.back() == "Progress") bytes += object.find("data")->as_object().find("chunkLength")->as_unsigned();
  }
  ASSERT_GE(stages.size(), 3u);
  EXPECT_EQ(stages.front(), "Started");
  EXPECT_EQ(stages.back(), "Finished");
  EXPECT_EQ(bytes, new_build.size());

  // The package was kept in the local data folder's "updates".
  const stdfs::path updates = *ctx.folders().local_data / "updates";
  std::vector<std::string> kept;
  for (const auto& entry : stdfs::directory_iterator(updates)) {
    if (entry.is_regular_file() && ridod::testing::read_bytes(entry.path()) == new_build) {
      kept.push_back(entry.path().filename().string());
    }
  }
  EXPECT_EQ(kept.size(), 1u) << updates;

  const auto closed = reserved(ctx, "shell:update_close", rid_args);
  ASSERT_TRUE(closed.handled);
  EXPECT_TRUE(closed.ok);
  EXPECT_TRUE(closed.value.is_null());
  // A closed offer is gone: installing it is refused, never another release.
  const auto install = reserved(ctx, "shell:update_install", rid_args);
  ASSERT_TRUE(install.handled);
  EXPECT_FALSE(install.ok);
  EXPECT_EQ(install.value, json::Value(std::string(program::update_handle_unknown_text)));
}

// The offer of the stand-in's feed checked and downloaded through the
// program's commands; its rid.
std::optional<std::uint64_t> download_offer(ProgramContext& ctx) {
  const auto offer = reserved(ctx, "shell:update_check", "{}");
  EXPECT_TRUE(offer.ok && offer.value.is_object()) << json::to_canonical_text(offer.value);
  if (!offer.ok || !offer.value.is_object()) return std::nullopt;
  const auto rid = offer.value.as_object().find("rid")->as_unsigned();
  const auto downloaded = reserved(ctx, "shell:update_download", R"({"rid": )" + std::to_string(rid) + "}");
  EXPECT_TRUE(downloaded.ok) << json::to_canonical_text(downloaded.value);
  if (!downloaded.ok) return std::nullopt;
  return rid;
}

// The composed service over a copy of this program in the home: the real
// binary is never the target.
TEST_F(UpdateComposition, TheComposedServiceInstallsTheVerifiedBuildOverACopyOfTheProgramInTheHome) {
  const auto running = platform::current_executable_path();
  ASSERT_TRUE(running) << running.error().display();
  const auto running_size = stdfs::file_size(*running);
  const stdfs::path program = fx.home() / "opt" / "ridod_tidewell" / "ridod_tidewell";
  stdfs::create_directories(program.parent_path());
  stdfs::copy_file(*running, program);
  // The copy is the user's own, in the user's own home: the place a run as
  // the superuser would give it (refused) is the service test's to show.
  const auto place_of_copy = [] { return app_update::InstallPlace::user_owned; };

  MakerServices::Options options;
  UpdateRelease release;
  release.version = "2.10.5";
  release.notes = "修复了一些问题";
  release.package = new_build;
  options.update_release = std::move(release);
  MakerServices services(std::move(options));
  http::ScopedNetworkOverrides overrides(services.overrides());
  keyed.emplace(fx, services.maker_key().public_key_base64());
  ProgramContext& ctx = keyed->context;
  open_update(ctx);
  ASSERT_NE(ctx.states().update, nullptr);

  // Nothing downloaded yet: the copy is left as it was.
  const auto early = reserved(ctx, "shell:update_check", "{}");
  ASSERT_TRUE(early.ok && early.value.is_object()) << json::to_canonical_text(early.value);
  const auto early_rid = static_cast<std::uint32_t>(early.value.as_object().find("rid")->as_unsigned());
  const auto refused = ctx.states().update->install(early_rid, program, place_of_copy());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string(program::update_not_downloaded_text));
  EXPECT_EQ(stdfs::file_size(program), running_size);

  const auto rid = download_offer(ctx);
  ASSERT_TRUE(rid);
  const auto installed = ctx.states().update->install(static_cast<std::uint32_t>(*rid), program, place_of_copy());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(ridod::testing::read_bytes(program), new_build);
  EXPECT_EQ(stdfs::file_size(*running), running_size) << "the running binary is untouched";
}

}  // namespace
}  // namespace ridod::program

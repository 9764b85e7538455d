// The program's own update as the program composes it over a temporary
// home: a build without a feed key has no service and every reserved
// update command says so; a build with the maker's key checks the feed of
// the maker's stand-in over HTTPS, downloads the offered package into the
// local data folder with its progress sent to the main view, and closes
// the offer; the composed service installs the verified build over a copy
// of the program in the home, and not before it was downloaded. The
// program as it opens places its own running copy: run by the superuser
// (or from a folder not the user's) the offer says "system" and nothing
// is fetched.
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
#include "keyed_program.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::maker::MakerServices;

const std::string new_build = std::string("#!/bin/sh\necho new build\n") + std::string(300000, 'x');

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
  options.update_release = newer_release(new_build);
  MakerServices services(std::move(options));
  http::ScopedNetworkOverrides overrides(services.overrides());

  keyed.emplace(fx, services.maker_key().public_key_base64());
  ProgramContext& ctx = keyed->context;
  open_update(ctx, copy_at(fx.home() / "ridod_tidewell", app_update::InstallPlace::user_owned));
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
  stdfs::permissions(program, stdfs::perms(0755), stdfs::perm_options::replace);

  MakerServices::Options options;
  options.update_release = newer_release(new_build);
  MakerServices services(std::move(options));
  http::ScopedNetworkOverrides overrides(services.overrides());
  keyed.emplace(fx, services.maker_key().public_key_base64());
  ProgramContext& ctx = keyed->context;
  open_update(ctx, copy_at(program, place_of_copy()));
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
  const auto installed = reserved(ctx, "shell:update_install", R"({"rid": )" + std::to_string(*rid) + "}");
  ASSERT_TRUE(installed.ok) << json::to_canonical_text(installed.value);
  EXPECT_EQ(ridod::testing::read_bytes(program), new_build);
  EXPECT_EQ(stdfs::status(program).permissions() & stdfs::perms::all, stdfs::perms(0755));
  EXPECT_EQ(stdfs::file_size(*running), running_size) << "the running binary is untouched";
}

// The program opens the update over its own running copy, placed by who
// owns it and the folders above it and by who runs it; a copy it may not
// replace is told so in the offer and fetches nothing.
TEST_F(UpdateComposition, TheProgramPlacesItsOwnRunningCopyBeforeAnythingIsFetched) {
  const auto chain = platform::program_location_writers();
  ASSERT_TRUE(chain) << chain.error().display();
  const bool system_copy =
      app_update::install_place_of(*chain, platform::running_as_superuser()) == app_update::InstallPlace::system;

  MakerServices::Options options;
  options.update_release = newer_release(new_build);
  MakerServices services(std::move(options));
  http::ScopedNetworkOverrides overrides(services.overrides());
  keyed.emplace(fx, services.maker_key().public_key_base64());
  ProgramContext& ctx = keyed->context;
  open_update(ctx);

  const auto offer = reserved(ctx, "shell:update_check", "{}");
  ASSERT_TRUE(offer.ok && offer.value.is_object()) << json::to_canonical_text(offer.value);
  const auto* place = offer.value.as_object().find("installPlace");
  ASSERT_NE(place, nullptr) << "the offer does not say where the copy stands";
  EXPECT_EQ(place->as_string(), system_copy ? "system" : "userOwned");
  const std::string rid_args = R"({"rid": )" + std::to_string(offer.value.as_object().find("rid")->as_unsigned()) + "}";
  const auto downloaded = reserved(ctx, "shell:update_download", rid_args);
  // The user's own copy downloads as above (and is never installed over
  // here: it is this test program).
  if (!system_copy) {
    EXPECT_TRUE(downloaded.ok) << json::to_canonical_text(downloaded.value);
    return;
  }
  EXPECT_FALSE(downloaded.ok);
  EXPECT_EQ(downloaded.value, json::Value(std::string(app_update::system_copy_text)));
  for (const auto& request : services.requests()) {
    EXPECT_NE(request.path, ridod::testing::maker::update_package_path) << "the package was fetched";
  }
  const stdfs::path updates = *ctx.folders().local_data / "updates";
  EXPECT_TRUE(!stdfs::exists(updates) || stdfs::is_empty(updates)) << updates;
  const auto installed = reserved(ctx, "shell:update_install", rid_args);
  EXPECT_FALSE(installed.ok);
}

}  // namespace
}  // namespace ridod::program

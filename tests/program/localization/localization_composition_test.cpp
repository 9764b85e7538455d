// The games' localizations as the program composes them over a temporary
// home: every command the wiring table gives the feature gets its body
// from this feature alone, the Path of Exile language services read the
// program's sign-in sessions at each call, the "traditional" reset is
// handed the engine's own road, and an adapter's progress
// reaches the shell while a real install runs against a package served
// over HTTPS.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/poe_language/language_services.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/http/network_settings.hpp"
#include "core/json/json.hpp"
#include "program/localization/compose.hpp"
#include "program/signed_content/compose.hpp"
#include "program/signed_content/session_commands.hpp"
#include "program/support/program_fixture.hpp"
#include "shell/core/command_wiring.hpp"
#include "support_https/https_server.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::read_bytes;
using ridod::testing::write_bytes;

class LocalizationComposition : public ::testing::Test {
protected:
  // Served to the feature's downloads; gone after the fixture's runtime.
  ridod::testing::TestHttpsServer server;
  http::ScopedNetworkOverrides overrides{server.overrides()};
  testing::ProgramFixture fx;

  // The program's open of the states the feature reads, then the feature.
  void register_feature() {
    open_signed(fx.context());
    ASSERT_TRUE(register_localization_feature(fx.context()));
  }
};

TEST_F(LocalizationComposition, EveryCommandOfTheFeatureHasItsBodyAndNoOtherOwnersCommand) {
  register_feature();
  std::size_t owned = 0;
  for (const auto& w : shell::command_wiring()) owned += w.owner == shell::CommandOwner::localization;
  ASSERT_GT(owned, 0u);
  // Registered alone, the feature leaves only the not-built answers
  // missing: none of its own commands, and no command of another owner
  // answered by it.
  const std::array owners{shell::CommandOwner::localization};
  for (const auto& name : shell::wiring_mismatches(fx.context().dispatcher(), owners)) {
    EXPECT_EQ(shell::command_owner(name), shell::CommandOwner::not_built) << name;
  }
  ASSERT_TRUE(shell::register_not_built_commands(fx.context().dispatcher()));
  EXPECT_TRUE(shell::wiring_mismatches(fx.context().dispatcher(), owners).empty());
}

TEST_F(LocalizationComposition, TheLanguageServicesReadTheProgramsSessionsWhenAsked) {
  register_feature();
  const auto services = fx.context().states().language_services;
  ASSERT_TRUE(services);
  ASSERT_TRUE(services->session_source);
  // The sessions start at a later setup step: until then there are none.
  EXPECT_EQ(services->session_source(), nullptr);

  compose_sessions(fx.context());
  const auto held = fx.context().states().sessions->sessions();
  ASSERT_TRUE(held);
  const auto seen = services->session_source();
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->snapshot().access_token);
  // A sign-in stored in the sessions' state is the one the source answers.
  ASSERT_TRUE(held->set_session(sessions::Session{7, "token-of-seven"}, sessions::SessionStamp{"login-7", 1}));
  const auto snapshot = seen->snapshot();
  EXPECT_EQ(snapshot.access_token, std::optional<std::string>("token-of-seven"));
  EXPECT_EQ(snapshot.account_id, 7u);
  EXPECT_EQ(seen->identity(), held->identity());
  EXPECT_TRUE(seen->identity().signed_in);
}

TEST_F(LocalizationComposition, TheTraditionalResetIsHandedTheEnginesRoad) {
  register_feature();
  const auto services = fx.context().states().language_services;
  ASSERT_TRUE(services);
  ASSERT_TRUE(services->restore_engine_change);
  // The engine road's own answer for a folder that holds no client.
  const auto empty = fx.home() / "no-client";
  stdfs::create_directories(empty);
  auto restored = services->restore_engine_change(empty);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), "未找到 Content.ggpk 或 Bundles2/_.index.bin");
}

TEST_F(LocalizationComposition, ALostArkInstallSendsItsProgressToTheShell) {
  register_feature();
  const stdfs::path game = fx.home() / "games" / "Lost Ark";
  const stdfs::path font = game / "EFGame" / "font.lpk";
  write_bytes(font, "the game's own font");
  server.handle("/lostark/font.lpk", [](const ridod::testing::ServedRequest& r) {
    ridod::testing::Reply reply{200, {}, r.method == "HEAD" ? std::string() : std::string("the localized font")};
    if (r.method == "HEAD") {
      reply.content_length = false;
      reply.headers.emplace_back("Content-Length", std::to_string(std::string("the localized font").size()));
    }
    return reply;
  });
  json::Object args{{"installPath", (game / "EFGame").string()},
                    {"downloadUrl", "https://dl.example.test/lostark/font.lpk?sig=1"},
                    {"version", nullptr}};
  const auto answer = fx.call("lostark_execute_localization", json::to_canonical_text(json::Value(std::move(args))));
  ASSERT_TRUE(answer.ok) << json::to_canonical_text(answer.value);
  EXPECT_EQ(read_bytes(font), "the localized font");

  std::vector<std::string> stages;
  const std::string prefix = "lostark://progress ";
  for (const auto& event : fx.shell().events()) {
    if (event.rfind(prefix, 0) != 0) continue;
    const auto payload = json::from_text<json::Value>(event.substr(prefix.size()));
    ASSERT_TRUE(payload && payload->is_object()) << event;
    if (const auto* stage = payload->as_object().find("stage")) stages.push_back(stage->as_string());
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"preparing", "downloading", "backup", "installing", "complete"}))
      << ::testing::PrintToString(fx.shell().events());
}

}  // namespace
}  // namespace ridod::program

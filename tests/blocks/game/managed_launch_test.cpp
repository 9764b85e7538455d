// The managed GTA6 start: a page launch of an installation with a slot runs
// the runtime's program from the slot with the game's program, and a
// Windows runtime program is started through Wine with the game's path in
// Windows form.
#include "blocks/game/managed_launch.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/launch/launch_fixture.hpp"
#include "core/json/json.hpp"
#include "game_world.hpp"

namespace ridod::blocks::game {
namespace {

using testing_game::GameWorld;
using testing_game::request_of;
using testing_game::settings_with;

TEST(ManagedGta6Launch, StartsTheRuntimeFromTheSlotWithTheGameAndRefusesASecondStart) {
  GameWorld w;
  const auto a = w.stand_in_folder("A", "a").string();
  const auto id_a = installation_identifier("gta6", "fixture-a", a);
  const auto settings = settings_with(a, std::string("fixture-a"));
  const auto slot = w.dir.path() / "slots" / "A-RIDOD";
  const auto runtime = launch::fixture::install_stub(slot / "Vantle" / "bin", "vantle.exe");
  std::vector<std::string> asked;
  w.services->managed_slot = [&](std::string_view install_id,
                                 const std::filesystem::path& root) -> std::optional<std::filesystem::path> {
    asked.push_back(std::string(install_id) + " " + root.string());
    return slot;
  };
  const auto launch_request = request_of("game.launch", json::Object{{"versionId", "fixture-a"}, {"installId", id_a}});
  auto launched = w.call(launch_request, settings);
  ASSERT_TRUE(launched.has_value()) << launched.error().message;
  EXPECT_EQ(asked, std::vector<std::string>{id_a + " " + a});
  const auto record = launch::fixture::wait_for_start_record(runtime);
  EXPECT_EQ(record, "cwd=" + (slot / "Vantle" / "bin").string() + "\narg=run\narg=" +
                        (std::filesystem::path(a) / "ridod-dulmer-stub.exe").string() + "\narg=--execute\n");
  // The game itself was not started: the runtime starts it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(a) / "ridod-dulmer-stub.exe.started"));

  auto meanwhile = w.call(launch_request, settings);
  ASSERT_FALSE(meanwhile.has_value());
  EXPECT_EQ(meanwhile.error().code, ErrorCode::busy);

  Result<json::Value, GameBlockError> state = fail(block_error(ErrorCode::failed, "no state"));
  ASSERT_TRUE(launch::fixture::wait_until([&] {
    state = w.call(request_of("game.state"), settings);
    return state && state->as_object().find("lastOperation")->is_object() &&
           state->as_object().find("lastOperation")->as_object().find("state")->as_string() != "pending";
  })) << (state ? json::to_text(*state) : state.error().message);
  EXPECT_EQ(state->as_object().find("lastOperation")->as_object().find("state")->as_string(), "succeeded")
      << json::to_text(*state);
  const auto& running = state->as_object().find("running")->as_array();
  ASSERT_EQ(running.size(), 1U) << json::to_text(*state);
  EXPECT_EQ(running[0].as_object().find("installId")->as_string(), id_a);
  auto second = w.call(launch_request, settings);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, ErrorCode::busy);
  w.end_games();
}

TEST(ManagedGta6Launch, ASlotWithoutItsRuntimeProgramStartsNothing) {
  GameWorld w;
  const auto a = w.stand_in_folder("A", "a").string();
  const auto id_a = installation_identifier("gta6", "fixture-a", a);
  const auto slot = w.dir.path() / "slots" / "A-RIDOD";
  std::filesystem::create_directories(slot / "Vantle" / "bin");
  w.services->managed_slot = [&](std::string_view, const std::filesystem::path&) {
    return std::optional<std::filesystem::path>(slot);
  };
  auto launched = w.call(request_of("game.launch", json::Object{{"versionId", "fixture-a"}, {"installId", id_a}}),
                         settings_with(a, std::string("fixture-a")));
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error().message, "运行组件缺文件");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(a) / "ridod-dulmer-stub.exe.started"));
}

TEST(ManagedGta6Launch, AWindowsRuntimeStartsThroughWineWithTheGameInWindowsForm) {
  ridod::testing::TempDir home;
  const auto prefix = home.path() / "prefix";
  std::filesystem::create_directories(prefix / "dosdevices");
  std::filesystem::create_directory_symlink(home.path() / "games", prefix / "dosdevices" / "g:");
  const auto slot = home.path() / "games" / "GTA6-RIDOD";
  ridod::testing::write_bytes(slot / "Vantle" / "bin" / "vantle.exe", std::string("MZ") + std::string(62, '\0'));
  const auto game = home.path() / "games" / "GTA6" / "game_scarlett_master.exe";
  auto built = build_managed_gta6_launch(slot, game, prefix);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->target.args,
            (std::vector<std::string>{"run", "G:\\GTA6\\game_scarlett_master.exe", "--execute"}));
  const auto command = launch::build_start_command(built->target.exe, built->target.args,
                                                   launch::read_image_kind(built->target.exe), prefix);
  EXPECT_EQ(command.program, "wine");
  EXPECT_EQ(command.arguments, (std::vector<std::string>{(slot / "Vantle" / "bin" / "vantle.exe").string(), "run",
                                                          "G:\\GTA6\\game_scarlett_master.exe", "--execute"}));
  EXPECT_EQ(command.working_folder, slot / "Vantle" / "bin");
  EXPECT_EQ(command.environment,
            (std::vector<std::pair<std::string, std::string>>{{"WINEPREFIX", prefix.string()}}));
  // A game no drive of the prefix reaches is not handed over.
  EXPECT_FALSE(build_managed_gta6_launch(slot, "/elsewhere/game_scarlett_master.exe", prefix));
  // A link where the runtime's program belongs builds nothing.
  std::filesystem::remove(slot / "Vantle" / "bin" / "vantle.exe");
  std::filesystem::create_symlink(game, slot / "Vantle" / "bin" / "vantle.exe");
  EXPECT_FALSE(build_managed_gta6_launch(slot, game, prefix));
}

}  // namespace
}  // namespace ridod::blocks::game

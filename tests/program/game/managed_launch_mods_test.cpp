// The MOD switch of a managed GTA6 start as the shell wires the game host:
// the desktop services keep the page's saved options in the program's
// launch options folder, the page's "game.setlaunchoptions" writes the
// switch there, and the start it approved reads it back, starting the
// runtime with or without mods.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "blocks/game/builtin_description.hpp"
#include "blocks/game/game_host.hpp"
#include "content_rules/game_description/description_validation.hpp"
#include "core/async/named_locks.hpp"
#include "core/async/runtime.hpp"
#include "core/crypto/sha256.hpp"
#include "game_world.hpp"
#include "program/game/game_block_commands.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

namespace game = blocks::game;
namespace stdfs = std::filesystem;

// Plays three requests of a page against a host built on the program's own services, once with the
// switch on and once with it off: save the option, check compatibility, launch. The order is
// needed because the launch sends the plan id taken from the check's answer. Neither the check nor
// the launch mentions mods, so the saved option is what has to carry the choice. The result is
// read from the environment of the running process. Each pass has a world, slot and options folder
// of its own, so no switch carries over.
TEST(ManagedLaunchModsWiring, TheProgramsSavedModSwitchDecidesWhetherTheRuntimeLoadsMods) {
  struct Case {
    const char* name;
    bool mods_enabled;
  };
  for (const auto& c : {Case{"switch on", true}, Case{"switch off", false}}) {
    game::testing_game::GameWorld w;
    const std::string folder = w.stand_in_folder("A", "a").string();
    // The id is derived from the game key, the version and the folder, so the version must be the
    // "fixture-a" that the requests and settings below also name.
    const std::string id = game::installation_identifier("gta6", "fixture-a", folder);
    const stdfs::path slot = w.dir.path() / "slots" / "A-RIDOD";
    const auto runtime = launch::fixture::install_stub(slot / "Vantle" / "bin", "vantle.exe");
    testing::write_bytes(slot / "Vantle" / "bin" / "D3D12" / "D3D12Core.dll", "core");
    testing::write_bytes(slot / "Vantle" / "bin" / "DLSS" / "nvngx_dlss.dll", "dlss");
    testing::write_bytes(slot / "Vantle" / "bin" / "DLSS" / "nvngx_dlssg.dll", "dlssg");

    // The program's own services, with the options folder the shell gives
    // them; the installs, the process list and the slot are the world's.
    async::Runtime runtime_pool(async::Runtime::Options{1, 1});
    const stdfs::path options_folder = w.dir.path() / "game-launch-options";
    // The services are copied into an object of the test's own so that single functions can be
    // replaced before the host is made; the saved options stay the program's.
    auto services = std::make_shared<game::GameHostServices>(
        *desktop_game_host_services(std::make_shared<async::NamedLockTable>(), options_folder, runtime_pool, {}));
    ASSERT_TRUE(services->saved_options) << c.name;
    services->find_installs = w.services->find_installs;
    services->snapshot_processes = w.services->snapshot_processes;
    services->windows = w.services->windows;
    services->managed_slot = [slot](std::string_view, const stdfs::path&) { return std::optional<stdfs::path>(slot); };
    // An empty function gives the host no engine record for the slot, which here holds a stub that
    // no engine installed.
    services->managed_runtime_channel = {};
    auto description = content_rules::parse_and_validate_game_description(game::builtin_gta6_game_description());
    ASSERT_TRUE(description);
    auto host = game::new_game_host(std::make_shared<const game::GameDescription>(std::move(*description)), services,
                                    crypto::sha256_hex(game::builtin_gta6_game_description()));
    game::GameCallContext context = game::testing_game::gta6_page_context_with_game_grant();
    // Adds the version and installation to each request and reads the settings anew each time. It
    // returns a value, so the ASSERT macros, which need a void function, cannot be used inside it.
    const auto call = [&](std::string name, json::Object args) {
      args.insert_or_assign("versionId", "fixture-a");
      args.insert_or_assign("installId", id);
      auto request = game::read_game_request_value(game::testing_game::request_of(std::move(name), std::move(args)));
      EXPECT_TRUE(request);
      auto settings =
          game::read_game_folder_settings(game::testing_game::settings_with(folder, std::string("fixture-a")));
      EXPECT_TRUE(settings);
      return game::handle_game_request(*host, *settings, *request, context);
    };

    auto saved = call("game.setlaunchoptions", json::Object{{"modsEnabled", c.mods_enabled}});
    ASSERT_TRUE(saved) << c.name << ": " << saved.error().message;
    // The switch lies in the program's options folder.
    EXPECT_TRUE(stdfs::exists(services->saved_options->options_path("gta6", folder))) << c.name;
    // A result of 0 from rfind with start position 0 means the path begins with the options
    // folder; a path elsewhere gives npos.
    EXPECT_EQ(services->saved_options->options_path("gta6", folder).string().rfind(options_folder.string(), 0), 0U)
        << c.name;
    auto checked = call("game.compatibility", json::Object{{"mode", "managed"}});
    ASSERT_TRUE(checked) << c.name << ": " << checked.error().message;
    // The pointer leads into the check's answer, so that answer has to live until the launch
    // request is built.
    const auto* plan = checked->as_object().find("plan");
    ASSERT_TRUE(plan != nullptr && plan->is_string()) << c.name << ": " << json::to_text(*checked);
    auto launched = call("game.launch", json::Object{{"compatibilityPlanId", plan->as_string()}});
    ASSERT_TRUE(launched) << c.name << ": " << launched.error().message;
    ASSERT_FALSE(launch::fixture::wait_for_start_record(runtime).empty()) << c.name;
    const auto environment = game::testing_game::environment_of_running(runtime);
    ASSERT_FALSE(environment.empty()) << c.name;
    // Tested in both directions: with mods on the variable must be absent, with mods off it must
    // be present.
    EXPECT_EQ(environment.contains("VANTLE_NO_MODS"), !c.mods_enabled) << c.name;
    if (!c.mods_enabled) {
      EXPECT_EQ(environment.at("VANTLE_NO_MODS"), "1") << c.name;
      EXPECT_EQ(environment.at("VANTLE_MFG_UNLOCKER"), "0") << c.name;
    } else {
      EXPECT_FALSE(environment.contains("VANTLE_MFG_UNLOCKER")) << c.name;
    }
    host->with_working([](game::GameWorking& working) {
      for (auto& [key, session] : working.game.sessions.managed) (void)session.process.terminate();
      return 0;
    });
    // An empty environment means that the runtime is no longer running; waiting for it keeps the
    // process from outliving the folders of this pass.
    ASSERT_TRUE(launch::fixture::wait_until([&] { return game::testing_game::environment_of_running(runtime).empty(); })) << c.name;
  }
}

}  // namespace
}  // namespace ridod::program

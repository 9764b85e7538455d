// The signed-content feature as the program composes it, after every setup
// step ran in a temporary home: the sessions announce a token rotation to
// the main view, the configuration and logs blocks use the shell's folder
// dialog and file manager, the cache block finds the home's managed
// install, and the block scheme serves and guards the mounted page.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/post.hpp>

#include "blocks/cache/cache_host.hpp"
#include "blocks/cache/cache_scope.hpp"
#include "blocks/configuration/config_service.hpp"
#include "blocks/logs/logs_host.hpp"
#include "blocks/permit/preview.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/async/runtime.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "program/composition/program.hpp"
#include "program/signed_content/compose.hpp"
#include "program/signed_content/session_commands.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "program/support/hosted_program.hpp"
#include "program/support/program_fixture.hpp"
#include "shell/core/app_context.hpp"
#include "shell/core/lifecycle.hpp"
#include "shell/core/permissions.hpp"
#include "shell/core/setup_steps.hpp"
#include "support/managed_install_records.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;

// The whole program, its commands registered and every setup step run in
// the fixture's home, as `ShellApp::run` does; with `identifier`, as the
// build of that application identifier.
struct SetUpProgram : testing::HostedProgram {
  explicit SetUpProgram(std::optional<std::string> identifier = std::nullopt) : HostedProgram(std::move(identifier)) {
    EXPECT_TRUE(register_commands());
    run_setup();
  }
};

TEST(SignedContentComposition, ATokenRotationIsAnnouncedToTheMainView) {
  SetUpProgram run;
  const auto running = run.ctx().states().sessions->sessions();
  ASSERT_TRUE(running) << "the setup started the sessions";
  const auto set = running->set_session(sessions::Session{5, "tok"}, sessions::SessionStamp{"a", 1});
  ASSERT_TRUE(set);
  EXPECT_EQ(run.events_starting("main:auth://token-rotation"), 0u);
  // The API answered a request of this sign-in with a renewed token.
  running->accept_rotated_token(set->revision, 5, sessions::ApiAnswerFacts{200, "renewed-token"});
  const auto events = run.fixture().shell().events();
  std::vector<std::string> rotations;
  for (const auto& event : events)
    if (event.starts_with("main:auth://token-rotation ")) rotations.push_back(event);
  ASSERT_EQ(rotations.size(), 1u);
  const auto payload = json::from_text<json::Value>(rotations[0].substr(std::string("main:auth://token-rotation ").size()));
  ASSERT_TRUE(payload) << rotations[0];
  EXPECT_EQ(*payload, json::Value(json::Object{{"accountId", json::Value(5u)}, {"revision", json::Value(set->revision)}}))
      << rotations[0];
  EXPECT_EQ(running->take_rotation(set->revision, 5, sessions::RotationCaller::main_window), "renewed-token");
}

TEST(SignedContentComposition, TheConfigurationAndLogsBlocksUseTheShellsFolderDialogAndFileManager) {
  SetUpProgram run;
  const auto config = run.ctx().states().signed_states->config_service();
  ASSERT_TRUE(config && config->neighbours.pick_folder);
  const auto chosen = run.fixture().home() / "games" / "GTA6";
  run.dialogs().script_folder(chosen);
  EXPECT_EQ(config->neighbours.pick_folder(), chosen);
  EXPECT_EQ(config->neighbours.pick_folder(), std::nullopt) << "unscripted: cancelled";
  const auto asked = run.dialogs().asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].kind, "folder");

  const auto logs = run.ctx().states().signed_states->logs_block_host();
  ASSERT_TRUE(logs && logs->open_folder);
  const auto folder = run.fixture().home() / "games" / "GTA6-RIDOD" / "Vantle" / "logs";
  stdfs::create_directories(folder);
  const auto opened = logs->open_folder(folder);
  ASSERT_TRUE(opened) << payload::task_error_word(opened.error());
  EXPECT_EQ(run.shell().opened(), std::vector<stdfs::path>{folder});
}

TEST(SignedContentComposition, TheCacheBlocksNeighboursFindTheHomesManagedInstall) {
  SetUpProgram run;
  const auto cache = run.ctx().states().signed_states->cache_block_host();
  ASSERT_TRUE(cache && cache->neighbours.find_managed_slot && cache->neighbours.find_page_install);
  ridod::testing::PlantedManagedInstall planted;
  planted.install_id = std::string(12, 'e');
  planted.game_root = run.fixture().home() / "games" / "GTA6";
  planted.layout_root = run.fixture().home() / "games";
  planted.slot_directory = planted.layout_root / "GTA6-RIDOD";
  planted.runtime_sha256 = crypto::sha256_hex("vantle runtime");
  ridod::testing::write_bytes(planted.game_root / "game_scarlett_master.exe", "MZ");
  ridod::testing::write_bytes(planted.slot_directory / "Vantle" / "bin" / "vantle.exe", "vantle runtime");
  ridod::testing::plant_managed_install(run.local_data(), planted);

  const auto found = cache->neighbours.find_managed_slot(planted.install_id);
  ASSERT_TRUE(found) << payload::task_error_word(found.error());
  EXPECT_TRUE(found->engine_ready);
  EXPECT_TRUE(found->has_install);
  EXPECT_EQ(found->slot_folder, planted.slot_directory / "Vantle") << "the runtime's folder in the slot";
  const auto other = cache->neighbours.find_managed_slot(std::string(12, 'a'));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_install);
  // The page's own install is looked up in the mounted signed page's game
  // description; with no signed page mounted there is none to find.
  EXPECT_FALSE(cache->neighbours.find_page_install(payload::Scope{0, "gta6", planted.install_id, std::nullopt}));
}

TEST(SignedContentComposition, TheBlockSchemeServesAndGuardsOnlyTheMountedPage) {
  // The preview build mounts its compiled-in page without a signed release.
  SetUpProgram run{std::string(blocks::preview_app_identifier)};
  const std::string prefix = std::string(shell::blocks_origin) + "/gta6/1/";
  struct Request {
    const char* address;
    int status;
  };
  // No page mounted: nothing is served and no frame may navigate.
  EXPECT_EQ(answer_block_scheme(run.ctx(), "GET", prefix + "index.html", "document", std::nullopt).status, 404);
  EXPECT_FALSE(block_frame_navigation_allowed(run.ctx(), prefix + "index.html"));

  const auto mounted = run.call("block_preview_permit", R"({"game":"gta6","generation":1,"mode":"mount"})").value;
  ASSERT_TRUE(mounted.is_object()) << json::to_text(mounted);
  ASSERT_EQ(*mounted.as_object().find("kind"), json::Value("allowed")) << json::to_text(mounted);

  const Request requests[] = {
      {"index.html", 200},
      {"preview.js", 200},
      {"ridod.js", 200},
      {"no-such-file.js", 404},
  };
  for (const auto& request : requests) {
    const auto answer = answer_block_scheme(run.ctx(), "GET", prefix + request.address, "script", std::nullopt);
    EXPECT_EQ(answer.status, request.status) << request.address;
    if (request.status == 200) {
      EXPECT_FALSE(answer.body.empty()) << request.address;
    }
  }
  const auto page = answer_block_scheme(run.ctx(), "GET", prefix + "index.html", "document", std::nullopt);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("./preview.js"), std::string::npos);
  EXPECT_EQ(answer_block_scheme(run.ctx(), "POST", prefix + "index.html", "document", std::nullopt).status, 404)
      << "only a GET is served";
  EXPECT_EQ(answer_block_scheme(run.ctx(), "GET", std::string(shell::blocks_origin) + "/gta6/2/index.html", "document",
                                std::nullopt)
                .status,
            404)
      << "another generation's page";

  // A frame may go to the mounted page's entry only.
  EXPECT_TRUE(block_frame_navigation_allowed(run.ctx(), prefix + "index.html"));
  EXPECT_FALSE(block_frame_navigation_allowed(run.ctx(), prefix + "preview.js"));
  EXPECT_FALSE(block_frame_navigation_allowed(run.ctx(), "https://example.com/"));
}

// The configuration block admits a call through the block hosts' gate on
// the program's block app: only the main view's page of the app's origin,
// with an installation named, and only while a page of that generation is
// mounted. Each refusal has its own word, so a gate that admits everything
// or refuses everything alike is told apart.
TEST(SignedContentComposition, TheConfigurationBlockRefusesThroughTheGateWhatIsNotTheMountedPage) {
  SetUpProgram run;
  const auto config = run.ctx().states().signed_states->config_service();
  ASSERT_TRUE(config && config->admit);
  const blocks::CallerView main{std::string(shell::main_label), std::string(blocks::app_origin)};
  const blocks::CallerView stranger{std::string(shell::main_label), std::string("https://example.com")};
  struct Refusal {
    const char* name;
    blocks::CallerView caller;
    std::uint32_t generation;
    const char* install_id;
    payload::TaskError error;
  };
  const Refusal refusals[] = {
      {"another origin", stranger, 1, "inst-1", payload::TaskError::not_permitted},
      {"no installation named", main, 1, "", payload::TaskError::invalid_params},
      {"no page mounted", main, 1, "inst-1", payload::TaskError::unavailable},
  };
  for (const auto& c : refusals) {
    const auto admitted = config->admit({c.caller, c.generation, std::string(64, 'a'), c.install_id},
                                        payload::PermissionGroup::config_read);
    ASSERT_FALSE(admitted) << c.name;
    EXPECT_EQ(admitted.error(), c.error) << c.name << ": " << payload::task_error_word(admitted.error());
  }
}

}  // namespace
}  // namespace ridod::program

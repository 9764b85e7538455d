// The signed-content feature as the program composes it, after every setup
// step ran in a temporary home: the sessions announce a token rotation to
// the main view, the configuration and logs blocks use the shell's folder
// dialog and file manager, the cache block finds the home's managed
// install, and the block scheme serves and guards the mounted page; the
// foundation is given the home's data folder, the build's identity and the
// shell's window; the preferences store writes the game's file in the home
// and the configuration block's running check sees a real process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/post.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "blocks/cache/cache_host.hpp"
#include "blocks/cache/cache_scope.hpp"
#include "blocks/configuration/config_service.hpp"
#include "blocks/logs/logs_host.hpp"
#include "blocks/foundation/foundation_start.hpp"
#include "blocks/permit/preview.hpp"
#include "blocks/preferences/preferences_store.hpp"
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
#include "support/log_capture.hpp"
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
  planted.slot_directory = run.fixture().home() / "games" / "GTA6-RIDOD";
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

// The foundation's hooks as the program fills them: the data folder is the
// home's local data folder, the block manifest is accepted for the
// production build alone, and the main window is the shell's.
TEST(SignedContentComposition, TheFoundationIsGivenTheHomesDataFolderTheBuildsIdentityAndTheShellsWindow) {
  const struct {
    const char* name;
    std::string identifier;
    bool accepted;
  } builds[] = {
      {"the production build", std::string(blocks::production_identifier), true},
      {"the preview build", std::string(blocks::preview_app_identifier), false},
      {"another build", "com.example.other", false},
  };
  for (const auto& build : builds) {
    SCOPED_TRACE(build.name);
    testing::HostedProgram run{build.identifier};
    blocks::FoundationHooks hooks;
    add_signed_foundation_hooks(run.ctx(), hooks, {});
    ASSERT_TRUE(hooks.resolve_data_folder && hooks.check_block_manifest && hooks.has_main_window);
    const auto folder = hooks.resolve_data_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, run.local_data());
    EXPECT_EQ(folder->string().rfind(run.fixture().home().string(), 0), 0u) << "inside the home: " << *folder;
    EXPECT_EQ(hooks.check_block_manifest(), build.accepted);
    EXPECT_TRUE(hooks.has_main_window()) << "the hosted shell has its main window";
  }
  // A shell without a main window: the foundation stops before the block app.
  testing::ProgramFixture windowless;
  blocks::FoundationHooks hooks;
  add_signed_foundation_hooks(windowless.context(), hooks, {});
  EXPECT_FALSE(hooks.has_main_window());
}

// The block web view set-up ran on the main thread but the data folder it
// needs is gone: its own line, and the request counts as delivered so the
// foundation does not log its undelivered-request line as well.
TEST(SignedContentComposition, ABlockWebViewThatCannotBeSetUpLogsItsOwnLine) {
  testing::ProgramFixture fixture;
  DataFolders folders;
  folders.app_data_error = "no local data folder";
  ProgramContext ctx(std::make_shared<shell::ShellHostCell>(&fixture.shell()), fixture.shell(), fixture.runtime(),
                     fixture.context().dispatcher(), std::move(folders));
  blocks::FoundationHooks hooks;
  add_signed_foundation_hooks(ctx, hooks, {});
  ASSERT_TRUE(hooks.set_up_main_block_webview);
  // The process's sink may be the one an earlier program of this run set
  // up in a home that is gone by now: its folder is made again for the
  // line, and taken away after.
  log::LogSink& sink = ridod::testing::fresh_log();
  stdfs::path made;
  for (auto folder = sink.logs_folder(); !folder.empty() && !stdfs::exists(folder); folder = folder.parent_path())
    made = folder;
  stdfs::create_directories(sink.logs_folder());
  const auto delivered = hooks.set_up_main_block_webview();
  const std::string logged = sink.tail();
  if (!made.empty()) stdfs::remove_all(made);
  EXPECT_TRUE(delivered) << delivered.error();
  EXPECT_NE(logged.find("[blocks] block WebView unavailable: no local data folder"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("[blocks] preview WebView unavailable: "), std::string::npos) << logged;
}

TEST(SignedContentComposition, ThePreferencesStoreKeepsTheGamesFileInTheHomesDataFolder) {
  SetUpProgram run;
  const auto store = run.ctx().states().signed_states->preferences_store();
  ASSERT_TRUE(store);
  const auto declarations = blocks::preferences::admit_sample_preference_declarations();
  ASSERT_TRUE(declarations);
  const auto set = store->execute(
      "gta6", *declarations, payload::PreferencesRequest{payload::PreferenceSet{"list-limit", json::Value(7u)}});
  ASSERT_TRUE(set);
  const auto file = run.local_data() / "block-preferences" / blocks::preferences::preferences_file_name("gta6");
  ASSERT_TRUE(stdfs::exists(file)) << file;
  EXPECT_NE(ridod::testing::read_bytes(file).find("list-limit"), std::string::npos) << ridod::testing::read_bytes(file);
  // Read back by a store of its own over the same folder: it is the file.
  blocks::preferences::PreferencesStore again(run.local_data() / "block-preferences");
  const auto got =
      again.execute("gta6", *declarations, payload::PreferencesRequest{payload::PreferenceGet{"list-limit"}});
  ASSERT_TRUE(got);
  EXPECT_NE(json::to_canonical_text(*got).find('7'), std::string::npos) << json::to_canonical_text(*got);
}

// A program of the version's process names, started from the home and
// ended by the test.
class NamedProcess {
public:
  NamedProcess(const stdfs::path& image) {
    stdfs::create_directories(image.parent_path());
    stdfs::copy_file("/bin/sleep", image, stdfs::copy_options::overwrite_existing);
    const std::string program = image.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~NamedProcess() { end(); }
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;
  bool started() const { return pid_ > 0; }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
};

TEST(SignedContentComposition, TheConfigurationBlocksRunningCheckSeesAProcessOfTheVersionsNames) {
  SetUpProgram run;
  const auto config = run.ctx().states().signed_states->config_service();
  ASSERT_TRUE(config && config->neighbours.is_game_running);
  blocks::config::ConfigInstallation installation;
  installation.install_id = std::string(12, 'e');
  installation.game_folder = run.fixture().home() / "games" / "GTA6";
  installation.install_path = installation.game_folder;
  installation.runtime_root = run.fixture().home() / "games" / "GTA6-RIDOD" / "Vantle";
  installation.process_names = {"RidodProbe.bin"};
  stdfs::create_directories(installation.game_folder);
  stdfs::create_directories(installation.runtime_root / "bin");
  EXPECT_FALSE(config->neighbours.is_game_running(installation)) << "nothing of the installation runs";

  NamedProcess probe(run.fixture().home() / "elsewhere" / "ridodprobe.bin");
  ASSERT_TRUE(probe.started());
  // The process list names the copy once its exec is through.
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = config->neighbours.is_game_running(installation);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(seen) << "a process of the version's names runs, wherever from";
  probe.end();
  EXPECT_FALSE(config->neighbours.is_game_running(installation));
}

}  // namespace
}  // namespace ridod::program

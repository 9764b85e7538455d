// A configuration change from a mounted block page, end to end: the
// program, built with the stand-in's key, mounts the stand-in's GTA6
// release (whose game description declares the settings file of the
// stand-in runtime); the private home holds the game folder, its managed
// slot with that runtime and a real settings file, and the managed
// engine's records of the installation. A host of our own in the main
// window relays the page's configuration calls through
// `block_preview_managed`; inside the page's frame the block SDK reads the
// file, previews a change, applies it (the file on disk changes) and
// undoes it (the file holds its original bytes again).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

#include "blocks/game/installations.hpp"
#include "core/crypto/sha256.hpp"
#include "stand_in_run.hpp"
#include "support/maker_services/documents.hpp"
#include "support/managed_install_records.hpp"
#include "support/running_stub_game.hpp"

namespace ridod::e2e {
namespace {

using namespace std::chrono_literals;

const std::string original_settings = "; written by the game\r\n[Graphics]\r\nfps = 60\r\n[Display]\r\nvsync = true\r\n";

class ConfigurationRun : public StandInRun {
protected:
  void prepare_stand_in_home() override {
    // The game folder, the slot beside it with the runtime and the game's
    // settings file, and the managed engine's records of the installation.
    testing::write_bytes(home_.path() / "games/GTA6/GTA6.exe", "game");
    const auto game_root = blocks::game::canonicalize_game_directory((home_.path() / "games/GTA6").string());
    ASSERT_TRUE(game_root.has_value());
    planted_.game_root = *game_root;
    planted_.slot_directory = planted_.game_root.parent_path() / "GTA6-RIDOD";
    planted_.runtime_artifact_id = std::string(testing::configured_runtime_artifact);
    planted_.runtime_sha256 = crypto::sha256_hex(testing::configured_runtime_bytes);
    planted_.install_id = blocks::game::installation_identifier("gta6", "pc", *game_root);
    testing::write_bytes(planted_.slot_directory / "Vantle/bin/vantle.exe", testing::configured_runtime_bytes);
    settings_ = planted_.slot_directory / "Vantle/data/7952987A/settings.ini";
    testing::write_bytes(settings_, original_settings);
    testing::plant_managed_install(local(), planted_);
  }

  // The page reads the settings file, previews a change, applies it (the
  // file on disk changes) and undoes it (the original bytes again).
  void apply_and_undo_through_the_page() {
    ASSERT_TRUE(wait_until(
        [&] {
          auto state = session_->run("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;");
          return state && *state == json::Value("complete object");
        },
        30s));
    // Configuration calls belong to a signed-in account: the front end's
    // hand-over of a sign-in, before the page is mounted. The front end
    // publishes its own (signed-out) state once while it starts; the
    // hand-over is repeated until the stored sign-in stays ours (the same
    // hand-over again leaves the revision as it was).
    ASSERT_TRUE(hand_over_sign_in(4242, "e2e-token", "e2e"));

    const json::Value allowed = offer_and_mount_page("gta6", 9);
    ASSERT_EQ(string_member(allowed, "kind"), "allowed");
    const std::string digest = string_member(allowed, "pageSha256");

    // The host: a sandboxed frame at the entry address; the page's
    // configuration calls go to `block_preview_managed` for the installation
    // the host selected, other calls are refused.
    const std::string host_script =
        "const done = arguments[arguments.length - 1];"
        "const frame = document.createElement('iframe');"
        "frame.id = 'e2e-config'; frame.setAttribute('sandbox', 'allow-scripts');"
        "document.body.appendChild(frame);"
        "const log = window.__e2eConfig = {ready: false, calls: []};"
        "window.addEventListener('message', (event) => {"
        "  if (event.origin !== 'null' || event.source !== frame.contentWindow) return;"
        "  if (!event.data || event.data.type !== 'ridod:ready') return;"
        "  log.ready = true;"
        "  const channel = new MessageChannel();"
        "  channel.port1.onmessage = async (m) => {"
        "    if (!m.data || m.data.type !== 'call') return;"
        "    log.calls.push(m.data.name);"
        "    if (!String(m.data.name).startsWith('config.')) {"
        "      channel.port1.postMessage({type: 'result', id: m.data.id, error: {code: 'unavailable', message: 'not here'}});"
        "      return;"
        "    }"
        "    try {"
        "      const value = await window.__RIDOD_IPC__.invoke('block_preview_managed', {generation: 9, seq: 1,"
        "          pageSha256: '" + digest + "', installId: '" + planted_.install_id + "',"
        "          request: {name: m.data.name, args: m.data.args}});"
        "      channel.port1.postMessage({type: 'result', id: m.data.id, value});"
        "    } catch (error) {"
        "      channel.port1.postMessage({type: 'result', id: m.data.id, error: {code: String(error), message: 'refused'}});"
        "    }"
        "  };"
        "  frame.contentWindow.postMessage({type: 'ridod:bind', version: '1.2.0', capabilities:"
        "      ['config.read', 'config.preview', 'config.apply', 'config.undo', 'config.state']}, '*', [channel.port2]);"
        "});"
        "frame.src = 'ridod-block://localhost/gta6/9/index.html';"
        "done('started');";
    ASSERT_NO_FATAL_FAILURE(enter_hosted_block_frame(host_script, "__e2eConfig", "e2e-config"));
    const json::Value install(planted_.install_id);

    // Read: the declared file as the game wrote it.
    const json::Value read = page_call(
        "config.read", json::Value(json::Object{{"installId", install}, {"configId", json::Value("settings")}}));
    const json::Value file = ok_value(read);
    ASSERT_EQ(string_member(file, "fileVersion"), crypto::sha256_hex(original_settings))
        << json::to_text(read) << "\n" << program_log();
    const json::Value* values = file.as_object().find("values");
    ASSERT_TRUE(values && values->is_object()) << json::to_text(file);
    ASSERT_NE(values->as_object().find("fps"), nullptr) << json::to_text(file);
    EXPECT_EQ(json::to_text(*values->as_object().find("fps")), "60") << json::to_text(file);

    // Preview: a plan for fps 120; nothing on disk changes yet.
    const json::Value preview = ok_value(page_call(
        "config.preview",
        json::Value(json::Object{{"intent", json::Value("write")},
                                 {"installId", install},
                                 {"configId", json::Value("settings")},
                                 {"fileVersion", json::Value(crypto::sha256_hex(original_settings))},
                                 {"values", json::Value(json::Object{{"fps", json::Value(120)}})}})));
    ASSERT_EQ(string_member(preview, "state"), "ready") << json::to_text(preview);
    const std::string plan = string_member(preview, "plan");
    ASSERT_FALSE(plan.empty()) << json::to_text(preview);
    EXPECT_EQ(read_file_text(settings_), original_settings);

    // Apply: the file on disk now holds the new value, the rest kept.
    const json::Value applied = ok_value(page_call(
        "config.apply", json::Value(json::Object{{"planId", json::Value(plan)}, {"requestId", json::Value("e2e-apply-1")}})));
    ASSERT_EQ(string_member(applied, "status"), "succeeded") << json::to_text(applied) << "\n" << program_log();
    ASSERT_EQ(applied.as_object().find("undoable") ? *applied.as_object().find("undoable") : json::Value(),
              json::Value(true))
        << json::to_text(applied);
    const std::string operation = string_member(applied, "operationId");
    ASSERT_FALSE(operation.empty());
    const std::string changed = read_file_text(settings_);
    EXPECT_NE(changed, original_settings);
    EXPECT_NE(changed.find("fps = 120"), std::string::npos) << changed;
    EXPECT_EQ(changed.find("fps = 60"), std::string::npos) << changed;
    EXPECT_NE(changed.find("vsync = true"), std::string::npos) << changed;
    const json::Value reread = ok_value(page_call(
        "config.read", json::Value(json::Object{{"installId", install}, {"configId", json::Value("settings")}})));
    EXPECT_EQ(string_member(reread, "fileVersion"), crypto::sha256_hex(changed));

    // Undo: the original bytes, exactly.
    const json::Value undone = ok_value(page_call(
        "config.undo", json::Value(json::Object{{"installId", install},
                                                {"operationId", json::Value(operation)},
                                                {"requestId", json::Value("e2e-undo-1")}})));
    EXPECT_EQ(string_member(undone, "status"), "succeeded") << json::to_text(undone) << "\n" << program_log();
    EXPECT_EQ(read_file_text(settings_), original_settings);
    (void)session_->post("frame/parent", json::Value(json::Object{}));
  }

  testing::PlantedManagedInstall planted_;
  std::filesystem::path settings_;
};

TEST_F(ConfigurationRun, APageAppliesAndUndoesAChangeOfTheGamesSettingsFile) { apply_and_undo_through_the_page(); }

// Other runs on the machine run stub games of their own meanwhile: under
// the game's own program name, under the stand-in's shared page game name,
// under another run's, and another installation's runtime. The checks that
// the game is not running count processes by the names the game's
// description gives and the runtime by its path; none of these is this
// run's game, and the change and its undo go as they do alone.
class ConfigurationBesideOtherRuns : public ConfigurationRun {
protected:
  void prepare_stand_in_home() override {
    ConfigurationRun::prepare_stand_in_home();
    if (HasFatalFailure()) return;
    others_ = std::make_unique<testing::OtherRunsStubGames>(
        LAUNCH_STUB_GAME, other_run_.path(),
        std::vector<std::string>{"games/GTA6/GTA6.exe", "games/" + std::string(testing::page_game_executable),
                                 "games/ridod-page-game-other-run.exe", "games/GTA6-RIDOD/Vantle/bin/vantle.exe"});
  }

  testing::TempDir other_run_;
  std::unique_ptr<testing::OtherRunsStubGames> others_;
};

TEST_F(ConfigurationBesideOtherRuns, AnotherRunsGamesDoNotHoldBackTheChange) {
  ASSERT_TRUE(others_);
  ASSERT_EQ(others_->still_running(), others_->size());
  apply_and_undo_through_the_page();
  EXPECT_EQ(others_->still_running(), others_->size());
}

}  // namespace
}  // namespace ridod::e2e

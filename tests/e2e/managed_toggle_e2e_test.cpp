// A mod toggle from a mounted GTA6 block page, end to end: the program,
// built with the stand-in's key, mounts the stand-in's GTA6 release; the
// private home holds the game folder in a Steam library, its claimed slot beside it (marker,
// binding and the managed engine's records) and two copies of one plug-in
// in the runtime's mod folders. A host of our own in the main window relays
// the page's managed calls through `block_preview_managed`; inside the
// page's frame the block SDK lists the plug-ins, previews disabling one
// (the other copy named as the one that stays loaded), confirms it, and the
// file on disk is renamed; the task row reads "succeeded" and the main
// window hears "block-game-used".
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "blocks/game/installations.hpp"
#include "core/crypto/sha256.hpp"
#include "stand_in_run.hpp"
#include "support/maker_services/documents.hpp"
#include "support/managed_install_records.hpp"

namespace ridod::e2e {
namespace {

using namespace std::chrono_literals;

class ManagedToggleRun : public StandInRun {
protected:
  void prepare_stand_in_home() override {
    // The page's game in a Steam library, where the game library finds it.
    const auto steam = home_.path() / ".local" / "share" / "Steam";
    const auto apps = steam / "steamapps";
    testing::write_bytes(apps / "libraryfolders.vdf",
                         "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() + "\"\n\t}\n}\n");
    const std::string app_id = testing::page_game_steam_app_id("gta6");
    testing::write_bytes(apps / ("appmanifest_" + app_id + ".acf"),
                         "\"AppState\"\n{\n\t\"appid\"\t\t\"" + app_id +
                             "\"\n\t\"installdir\"\t\t\"Page Game\"\n}\n");
    testing::write_bytes(apps / "common" / "Page Game" / page_game_executable(), "game");
    const auto game_root =
        blocks::game::canonicalize_game_directory((apps / "common" / "Page Game").string());
    ASSERT_TRUE(game_root.has_value());
    planted_.game_root = *game_root;
    planted_.slot_directory = planted_.game_root.parent_path() / "Page Game-RIDOD";
    planted_.runtime_artifact_id = std::string(testing::configured_runtime_artifact);
    planted_.runtime_sha256 = crypto::sha256_hex(testing::configured_runtime_bytes);
    planted_.install_id = blocks::game::installation_identifier("gta6", "pc", *game_root);
    testing::write_bytes(planted_.slot_directory / "Vantle/bin/vantle.exe", testing::configured_runtime_bytes);
    // The slot is this installation's own: its marker names it.
    testing::write_bytes(planted_.slot_directory / ".ridod-gta6-slot.json",
                         R"({"schema":1,"install_id":")" + planted_.install_id + R"(","test":false})");
    testing::write_bytes(planted_.slot_directory / "Vantle/mods/Effects.asi", "effects, first copy");
    testing::write_bytes(planted_.slot_directory / "Vantle/bin/mods/effects.ASI", "effects, second copy");
    testing::plant_managed_install(local(), planted_);
  }

  testing::PlantedManagedInstall planted_;
};

TEST_F(ManagedToggleRun, APageDisablesAPlugInWithAFallbackCopyAndTheFileIsRenamed) {
  ASSERT_TRUE(wait_until(
      [&] {
        auto state = session_->run("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;");
        return state && *state == json::Value("complete object");
      },
      30s));
  // A toggle belongs to a signed-in account: the front end's hand-over of
  // a sign-in, repeated until the stored sign-in stays ours.
  ASSERT_TRUE(hand_over_sign_in(4242, "e2e-token", "e2e"));
  // The main window hears of the game the page changed.
  ASSERT_TRUE(session_->run("const ipc = window.__RIDOD_IPC__; window.__gameUsed = [];"
                            "const handler = ipc.transformCallback(e => window.__gameUsed.push(e && e.payload !== undefined ? e.payload : e));"
                            "ipc.invoke('shell:event_listen', {event: 'block-game-used', target: {kind: 'Any'}, handler});"
                            "return 'listening';"));

  const json::Value allowed = offer_and_mount_page("gta6", 9);
  ASSERT_EQ(string_member(allowed, "kind"), "allowed");
  const std::string digest = string_member(allowed, "pageSha256");
  const std::string host_script =
      "const done = arguments[arguments.length - 1];"
      "const frame = document.createElement('iframe');"
      "frame.id = 'e2e-managed'; frame.setAttribute('sandbox', 'allow-scripts');"
      "document.body.appendChild(frame);"
      "const log = window.__e2eManaged = {ready: false, calls: []};"
      "window.addEventListener('message', (event) => {"
      "  if (event.origin !== 'null' || event.source !== frame.contentWindow) return;"
      "  if (!event.data || event.data.type !== 'ridod:ready') return;"
      "  log.ready = true;"
      "  const channel = new MessageChannel();"
      "  channel.port1.onmessage = async (m) => {"
      "    if (!m.data || m.data.type !== 'call') return;"
      "    log.calls.push(m.data.name);"
      "    try {"
      "      const value = await window.__RIDOD_IPC__.invoke('block_preview_managed', {generation: 9, seq: 1,"
      "          pageSha256: '" + digest + "', installId: '" + planted_.install_id + "',"
      "          request: {name: m.data.name, args: m.data.args}});"
      "      channel.port1.postMessage({type: 'result', id: m.data.id, value});"
      "    } catch (error) {"
      "      channel.port1.postMessage({type: 'result', id: m.data.id, error: error && error.code ? error"
      "          : {code: 'failed', message: String(error)}});"
      "    }"
      "  };"
      "  frame.contentWindow.postMessage({type: 'ridod:bind', version: '1.2.0', capabilities:"
      "      ['managed.mods', 'managed.preview', 'managed.apply', 'managed.state']}, '*', [channel.port2]);"
      "});"
      "frame.src = 'ridod-block://localhost/gta6/9/index.html';"
      "done('started');";
  ASSERT_NO_FATAL_FAILURE(enter_hosted_block_frame(host_script, "__e2eManaged", "e2e-managed"));
  const json::Value install(planted_.install_id);

  // The list: both copies, enabled.
  const json::Value listed = page_call("managed.mods", json::Value(json::Object{{"installId", install}}));
  const json::Value list = ok_value(listed);
  ASSERT_TRUE(list.is_object()) << json::to_text(listed) << "\n" << program_log();
  const auto* items = list.as_object().find("items");
  ASSERT_TRUE(items && items->is_array() && items->as_array().size() == 2) << json::to_text(list);
  std::string first_id;
  for (const auto& item : items->as_array()) {
    EXPECT_EQ(string_member(item, "state"), "enabled");
    if (string_member(item, "displayName") == "Effects.asi") first_id = string_member(item, "id");
  }
  ASSERT_FALSE(first_id.empty()) << json::to_text(list);

  // The preview names the copy that stays loaded; nothing is renamed yet.
  const json::Value preview = ok_value(page_call(
      "managed.preview",
      json::Value(json::Object{{"installId", install},
                               {"intent", json::Value("disable")},
                               {"itemIds", json::Value(json::Array{json::Value(first_id)})},
                               {"modRevision", json::Value(string_member(list, "revision"))}})));
  ASSERT_EQ(string_member(preview, "state"), "ready") << json::to_text(preview) << "\n" << program_log();
  const auto* summary = preview.as_object().find("summary");
  ASSERT_TRUE(summary && summary->is_object());
  ASSERT_NE(summary->as_object().find("fallbackCopy"), nullptr) << json::to_text(preview);
  EXPECT_TRUE(std::filesystem::exists(planted_.slot_directory / "Vantle/mods/Effects.asi"));

  // Confirmed: the file is renamed and the row reads "succeeded".
  const json::Value applied = ok_value(page_call(
      "managed.apply", json::Value(json::Object{{"planId", json::Value(string_member(preview, "planId"))},
                                                {"requestId", json::Value("e2e-toggle-1")}})));
  const std::string operation = string_member(applied, "operationId");
  ASSERT_FALSE(operation.empty()) << json::to_text(applied) << "\n" << program_log();
  EXPECT_FALSE(std::filesystem::exists(planted_.slot_directory / "Vantle/mods/Effects.asi"));
  EXPECT_EQ(read_file_text(planted_.slot_directory / "Vantle/mods/Effects.asi.disabled"), "effects, first copy");
  EXPECT_EQ(read_file_text(planted_.slot_directory / "Vantle/bin/mods/effects.ASI"), "effects, second copy");
  const json::Value state = ok_value(page_call(
      "managed.state", json::Value(json::Object{{"installId", install}, {"operationId", json::Value(operation)}})));
  const auto* tasks = state.is_object() ? state.as_object().find("tasks") : nullptr;
  ASSERT_TRUE(tasks && tasks->is_array() && tasks->as_array().size() == 1) << json::to_text(state);
  EXPECT_EQ(string_member(tasks->as_array()[0], "status"), "succeeded") << json::to_text(state);
  (void)session_->post("frame/parent", json::Value(json::Object{}));
  ASSERT_TRUE(wait_until(
      [&] {
        auto used = session_->run("return window.__gameUsed;");
        return used && used->is_array() && !used->as_array().empty();
      },
      10s));
  EXPECT_EQ(*session_->run("return window.__gameUsed[0];"), json::Value("gta6"));
}

}  // namespace
}  // namespace ridod::e2e

// The block list's refresh as the whole program's setup composes it: a
// refresh that brings a new signed list tells the main window with
// "block-list-updated", one that brings the list it already has does not.
// And a signed GTA6 page the list names, mounted as the main view mounts
// it, reads and clears the cache of the home's managed install through the
// program's own commands, as the page's calls arrive; its logs calls read
// and open the log folder of the home's installed game, and once the
// managed engine's records name the install's runtime, the runtime's.
// The list is served by a local HTTPS server under the program's block
// download host and signed with the maker key whose public half this build
// has as its block list key.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/post.hpp>

#include "blocks/game/installations.hpp"
#include "core/async/runtime.hpp"
#include "core/crypto/sha256.hpp"
#include "core/http/network_settings.hpp"
#include "core/payload/task_error.hpp"
#include "program/composition/program.hpp"
#include "program/signed_content/served_block_list.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "program/support/hosted_program.hpp"
#include "program/support/program_fixture.hpp"
#include "program/support/signed_page.hpp"
#include "shell/core/lifecycle.hpp"
#include "shell/core/setup_steps.hpp"
#include "support/held_step.hpp"
#include "support/managed_install_records.hpp"
#include "support/maker_services/documents.hpp"
#include "support/temp_dir.hpp"
#include "support/wire/recorded_forms.hpp"
#include "support_https/https_server.hpp"
#include "support_signing/test_signing.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

using testing::block_list_signing_key;
using testing::eventually;
using testing::gta6_release;
using testing::list_updates;
using testing::reply_with;
using testing::served_path;

// A list of `seq` with `release` (by default a plain one) for GTA6.
std::string list_text(const ridod::testing::TestSigningKey& release_key, std::uint64_t seq,
                      std::optional<block_manifest::Release> release = std::nullopt) {
  return testing::list_text(release_key, seq, release ? *release : gta6_release(release_key).release);
}

constexpr std::string_view block_list_path = "/blocks/v1/block-list.json";

// Serves the list of `seq` and its signature by the build's list key.
void serve_list(ridod::testing::TestHttpsServer& server, const ridod::testing::TestSigningKey& list_key,
                const ridod::testing::TestSigningKey& release_key, std::uint64_t seq) {
  const std::string text = list_text(release_key, seq);
  server.handle(std::string(block_list_path), reply_with(text));
  server.handle(std::string(block_list_path) + ".minisig", reply_with(ridod::testing::sign_list(list_key, text)));
}

// The payload of the first "block-list-updated" the main window heard.
json::Value first_list_update_payload(testing::HostedProgram& run) {
  constexpr std::string_view head = "main:block-list-updated ";
  for (const auto& event : run.fixture().shell().events()) {
    if (!event.starts_with(head)) continue;
    auto payload = json::from_text<json::Value>(std::string_view(event).substr(head.size()));
    if (payload) return std::move(*payload);
  }
  ADD_FAILURE() << "the main window heard no block-list-updated";
  return json::Value("none");
}

TEST(ProgramBlockListEvent, ARefreshThatBringsANewListTellsTheMainWindow) {
  const auto list_key = testing::block_list_signing_key();
  if (!list_key) GTEST_SKIP() << "this build has no maker key file for its block list key (RIDOD_MAKER_KEY_FILE)";
  const auto release_key = ridod::testing::TestSigningKey::generate();
  ridod::testing::TestHttpsServer server({program::built_in_block_download_host()});
  http::ScopedNetworkOverrides network(server.overrides());
  const auto serve = [&](std::uint64_t seq) { serve_list(server, *list_key, release_key, seq); };
  const auto fetches = [&] {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == block_list_path ? 1 : 0;
    return n;
  };
  serve(1);

  testing::HostedProgram run;
  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  const auto app = run.ctx().states().signed_states->block_app();
  ASSERT_TRUE(app && app->block_list) << "the block app with the build's block list key";

  // The loop's first refresh accepts the first list the program sees.
  ASSERT_TRUE(eventually([&] { return list_updates(run) == 1; })) << list_updates(run);
  ASSERT_TRUE(app->block_list->snapshot().current);
  EXPECT_EQ(app->block_list->snapshot().current->seq(), 1u);
  // The event's form, as the front end's tests fake it.
  EXPECT_TRUE(ridod::testing::wire::RecordedForms::event("block-list-updated")
                  .payload("updated", first_list_update_payload(run))
                  .matches_checked_in());

  // The main window gains focus: a refresh; one that arrives while another
  // still runs only waits for it, so focus is gained again until one
  // fetches.
  const auto focus_until_fetched = [&](std::size_t n) {
    return eventually([&] {
      if (fetches() >= n) return true;
      run.program().on_main_window_event(true);
      return eventually([&] { return fetches() >= n; }, 500ms);
    });
  };

  // The same list again changes nothing: no event.
  ASSERT_TRUE(focus_until_fetched(fetches() + 1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(list_updates(run), 1u);

  // A new list reaches the main window.
  serve(2);
  ASSERT_TRUE(focus_until_fetched(fetches() + 1));
  EXPECT_TRUE(eventually([&] { return list_updates(run) == 2; })) << list_updates(run);
  ASSERT_TRUE(app->block_list->snapshot().current);
  EXPECT_EQ(app->block_list->snapshot().current->seq(), 2u);
}

// The main window peeks at the block games only when it hears
// "block-list-updated": a list the first refresh accepts while the start
// has not yet registered the app that answers those peeks is told once the
// app answers, not before (the start held between the two, as a loaded
// machine holds it).
TEST(ProgramBlockListEvent, AListAcceptedBeforeTheAppAnswersIsToldOnceItAnswers) {
  const auto list_key = testing::block_list_signing_key();
  if (!list_key) GTEST_SKIP() << "this build has no maker key file for its block list key (RIDOD_MAKER_KEY_FILE)";
  const auto release_key = ridod::testing::TestSigningKey::generate();
  ridod::testing::TestHttpsServer server({program::built_in_block_download_host()});
  http::ScopedNetworkOverrides network(server.overrides());
  serve_list(server, *list_key, release_key, 1);

  testing::HostedProgram run;
  ASSERT_TRUE(run.register_commands());
  ridod::testing::TempDir hold;
  const auto accepted = [&] {
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(run.local_data(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() == "accepted.json") return true;
    return false;
  };
  std::optional<std::size_t> told_while_unregistered;
  const bool held = ridod::testing::run_held_at(
      "signed.block-app.before-register", hold.path() / "hold", [&] { run.run_setup(); },
      [&] {
        // The refresh runs on while the start waits: the list is accepted
        // and stored before any app answers a peek.
        EXPECT_TRUE(eventually([&] { return accepted(); }, 60s)) << "the first refresh stored no list";
        EXPECT_FALSE(run.ctx().states().signed_states->block_app());
        (void)eventually([&] { return list_updates(run) > 0; }, 5s);
        told_while_unregistered = list_updates(run);
      },
      ridod::testing::StepThread::caller);
  ASSERT_TRUE(held) << "the start never reached the app's registration";
  EXPECT_EQ(told_while_unregistered, std::optional<std::size_t>(0)) << "told a window whose peeks find no app";
  ASSERT_TRUE(eventually([&] { return list_updates(run) == 1; })) << list_updates(run);
  // The peek the window makes on hearing it finds the list's page offered.
  const auto peek = run.call("block_preview_permit", R"({"game":"gta6","generation":0,"mode":"peek"})");
  const std::string answer = json::to_text(peek.value);
  ASSERT_TRUE(peek.ok) << answer;
  EXPECT_NE(answer.find("available"), std::string::npos) << answer;
}

// A page's call of the cache block as the main view relays it.
std::string cache_call(const std::string& page_sha256, const std::string& install_id, const std::string& request) {
  return R"({"generation":1,"name":"gta6","seq":1,"pageSha256":")" + page_sha256 + R"(","installId":")" + install_id +
         R"(","request":)" + request + "}";
}

TEST(ProgramBlockListEvent, ASignedPagesCacheReadAndClearReachTheHomesManagedInstall) {
  const auto list_key = testing::block_list_signing_key();
  if (!list_key) GTEST_SKIP() << "this build has no maker key file for its block list key (RIDOD_MAKER_KEY_FILE)";
  const auto release_key = ridod::testing::TestSigningKey::generate();
  ridod::testing::TestHttpsServer server({program::built_in_block_download_host()});
  http::ScopedNetworkOverrides network(server.overrides());

  // A GTA6 page granted the cache group, whose game is found in a Steam
  // library.
  ridod::testing::ReleaseOptions options;
  options.page_groups = {"ui", "cache"};
  options.release_groups = {"ui", "cache"};
  options.definition = R"({"schema": 1, "seq": 1, "gameKey": "gta6", "displayName": "GTA6", "regions": [],
      "versions": [{"versionId": "pc", "label": "PC", "findRules": [{"kind": "steam", "appId": "3240220"}],
      "folder": {"anyOf": [[{"path": "game_scarlett_master.exe", "kind": "file"}]]},
      "processNames": ["game_scarlett_master.exe"], "launch": {"kind": "none"}}], "minPlatformVersion": "2.10.0",
      "tools": []})";
  const auto release = gta6_release(release_key, options);
  const std::string text = list_text(release_key, 1, release.release);
  server.handle("/blocks/v1/block-list.json", reply_with(text));
  server.handle("/blocks/v1/block-list.json.minisig", reply_with(ridod::testing::sign_list(*list_key, text)));
  server.handle(served_path(release.release.page.url), reply_with(release.page_zip));
  server.handle(served_path(release.release.page.url) + ".minisig", reply_with(release.page_sig));
  server.handle(served_path(release.release.game.url), reply_with(release.game_json));
  server.handle(served_path(release.release.game.url) + ".minisig", reply_with(release.game_sig));

  testing::HostedProgram run;
  const auto steam = run.fixture().home() / ".local" / "share" / "Steam";
  const auto apps = steam / "steamapps";
  ridod::testing::write_bytes(apps / "libraryfolders.vdf",
                              "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() + "\"\n\t}\n}\n");
  ridod::testing::write_bytes(apps / "appmanifest_3240220.acf",
                              "\"AppState\"\n{\n\t\"appid\"\t\t\"3240220\"\n\t\"installdir\"\t\t\"GTA6\"\n}\n");
  ridod::testing::write_bytes(apps / "common" / "GTA6" / "game_scarlett_master.exe", "MZ");
  ridod::testing::PlantedManagedInstall planted;
  planted.game_root = stdfs::canonical(apps / "common" / "GTA6");
  planted.slot_directory = planted.game_root.parent_path() / "GTA6-RIDOD";
  planted.runtime_sha256 = crypto::sha256_hex("vantle runtime");
  planted.install_id = blocks::game::installation_identifier("gta6", "pc", planted.game_root.string());
  ridod::testing::write_bytes(planted.slot_directory / "Vantle" / "bin" / "vantle.exe", "vantle runtime");
  const auto cache = planted.slot_directory / "Vantle" / "cache";
  ridod::testing::write_bytes(cache / "shaders" / "a.bin", std::string(100, 's'));
  ridod::testing::write_bytes(cache / "dstorage" / "c.bin", "cccc");

  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  ridod::testing::plant_managed_install(run.local_data(), planted);
  const auto app = run.ctx().states().signed_states->block_app();
  ASSERT_TRUE(app && app->block_list);
  ASSERT_TRUE(eventually([&] { return app->block_list->snapshot().current != nullptr; }));

  const auto mounted = run.call("block_preview_permit", R"({"game":"gta6","generation":1,"mode":"mount"})").value;
  ASSERT_TRUE(mounted.is_object()) << json::to_text(mounted);
  ASSERT_EQ(*mounted.as_object().find("kind"), json::Value("allowed")) << json::to_text(mounted);
  const auto* sha = mounted.as_object().find("pageSha256");
  ASSERT_TRUE(sha && sha->is_string()) << json::to_text(mounted);
  const std::string page_sha256 = sha->as_string();
  const std::string id = planted.install_id;

  // A call that does not come from the mounted page is refused by the
  // block-host gate before anything is read.
  const auto foreign = run.call(
      "block_preview_managed",
      cache_call(std::string(64, 'a'), id, R"({"name":"cache.read","args":{"installId":")" + id + R"("}})"));
  EXPECT_FALSE(foreign.ok);
  EXPECT_EQ(foreign.value, payload::write_managed_block_error(payload::managed_block_error(payload::TaskError::unavailable)))
      << json::to_text(foreign.value);

  const auto read = run.call("block_preview_managed",
                             cache_call(page_sha256, id, R"({"name":"cache.read","args":{"installId":")" + id + R"("}})"));
  ASSERT_TRUE(read.ok) << json::to_text(read.value);
  ASSERT_TRUE(read.value.is_object()) << json::to_text(read.value);
  const auto tally = [](std::uint64_t bytes, std::uint64_t files) {
    return json::Value(json::Object{{"bytes", json::Value(bytes)}, {"files", json::Value(files)},
                                    {"limited", json::Value(false)}, {"skipped", json::Value(0u)}});
  };
  // What the runtime's folder in the slot of the home's managed records holds.
  EXPECT_EQ(*read.value.as_object().find("shaders"), tally(100, 1)) << json::to_text(read.value);
  EXPECT_EQ(*read.value.as_object().find("directStorage"), tally(4, 1)) << json::to_text(read.value);
  EXPECT_EQ(*read.value.as_object().find("canClear"), json::Value(true)) << json::to_text(read.value);

  const auto cleared = run.call(
      "block_preview_managed",
      cache_call(page_sha256, id,
                 R"({"name":"cache.clear","args":{"installId":")" + id + R"(","target":"shaders","requestId":"r-1"}})"));
  ASSERT_TRUE(cleared.ok) << json::to_text(cleared.value);
  ASSERT_TRUE(cleared.value.is_object()) << json::to_text(cleared.value);
  EXPECT_EQ(*cleared.value.as_object().find("status"), json::Value("succeeded")) << json::to_text(cleared.value);
  EXPECT_EQ(*cleared.value.as_object().find("removed"), tally(100, 1)) << json::to_text(cleared.value);
  EXPECT_FALSE(stdfs::exists(cache / "shaders" / "a.bin")) << "the install's shader cache was cleared";
  EXPECT_TRUE(stdfs::exists(cache / "dstorage" / "c.bin")) << "and nothing else";
  EXPECT_TRUE(stdfs::exists(planted.slot_directory / "Vantle" / "bin" / "vantle.exe"));
}

// A page's call of the logs block as the main view relays it.
std::string logs_call(const std::string& page_sha256, const std::string& install_id, const std::string& name,
                      const std::string& more_args = "") {
  return R"({"generation":1,"name":"gta6","seq":1,"pageSha256":")" + page_sha256 + R"(","installId":")" + install_id +
         R"(","request":{"name":")" + name + R"(","args":{"installId":")" + install_id + "\"" + more_args + "}}}";
}

TEST(ProgramBlockListEvent, ASignedPagesLogsReachTheHomesInstallAndItsManagedRuntime) {
  const auto list_key = testing::block_list_signing_key();
  if (!list_key) GTEST_SKIP() << "this build has no maker key file for its block list key (RIDOD_MAKER_KEY_FILE)";
  // A GTA6 page granted the logs groups, whose game is found in a Steam
  // library and whose play log lies below the runtime's root (the game
  // folder when the game runs without one).
  ridod::testing::ReleaseOptions options;
  options.page_groups = {"ui", "logsread", "logs"};
  options.release_groups = {"ui", "logsread", "logs"};
  options.definition = R"({"schema": 1, "seq": 1, "gameKey": "gta6", "displayName": "GTA6", "regions": [],
      "versions": [{"versionId": "pc", "label": "PC", "findRules": [{"kind": "steam", "appId": "3240220"}],
      "folder": {"anyOf": [[{"path": "game_scarlett_master.exe", "kind": "file"}]]},
      "processNames": ["game_scarlett_master.exe"], "launch": {"kind": "none"},
      "logSources": [{"sourceId": "play", "rootId": "vantleRoot", "relativeDirectory": "logs",
                      "fileNames": ["play.log"], "maxFiles": 1, "maxBytes": 65536, "maxDepth": 0}]}],
      "minPlatformVersion": "2.10.0", "tools": []})";
  const testing::ServedSignedPage served(*list_key, options);

  testing::HostedProgram run;
  const auto game = testing::plant_steam_game(run.fixture().home(), "3240220", "GTA6", "game_scarlett_master.exe");
  ridod::testing::write_bytes(game / "logs" / "play.log", "played from the game folder\n<password>hunter2</password>\n");
  ridod::testing::PlantedManagedInstall planted;
  planted.game_root = game;
  planted.slot_directory = game.parent_path() / "GTA6-RIDOD";
  planted.runtime_sha256 = crypto::sha256_hex("vantle runtime");
  planted.install_id = blocks::game::installation_identifier("gta6", "pc", game.string());
  const auto runtime_root = planted.slot_directory / "Vantle";
  ridod::testing::write_bytes(runtime_root / "bin" / "vantle.exe", "vantle runtime");
  ridod::testing::write_bytes(runtime_root / "logs" / "play.log", "played under the managed runtime\n");

  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  const auto page_sha256 = testing::mount_signed_page(run, "gta6");
  ASSERT_TRUE(page_sha256) << page_sha256.error();
  const std::string id = planted.install_id;
  const auto read_logs = [&] {
    const auto read = run.call("block_preview_managed", logs_call(*page_sha256, id, "logs.read"));
    EXPECT_TRUE(read.ok) << json::to_text(read.value);
    return json::to_text(read.value);
  };
  const auto open_logs = [&] {
    const auto opened =
        run.call("block_preview_managed", logs_call(*page_sha256, id, "logs.open", R"(,"sourceId":"play")"));
    EXPECT_TRUE(opened.ok) << json::to_text(opened.value);
    const auto folders = run.shell().opened();
    return folders.empty() ? stdfs::path() : stdfs::canonical(folders.back());
  };

  // The install the home's Steam library holds, without the engine's
  // records: its play log lies in the game folder, read redacted.
  const auto plain = read_logs();
  EXPECT_NE(plain.find("played from the game folder"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("hunter2"), std::string::npos) << plain;
  EXPECT_EQ(open_logs(), game / "logs");

  // Once the engine's records name the install's slot, its runtime's logs
  // are the ones read and opened.
  ridod::testing::plant_managed_install(run.local_data(), planted);
  const auto managed = read_logs();
  EXPECT_NE(managed.find("played under the managed runtime"), std::string::npos) << managed;
  EXPECT_EQ(managed.find("played from the game folder"), std::string::npos) << managed;
  EXPECT_EQ(open_logs(), stdfs::canonical(runtime_root / "logs"));
}

}  // namespace
}  // namespace ridod::program

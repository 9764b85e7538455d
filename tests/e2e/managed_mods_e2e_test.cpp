// Managed mods of a VevidovORO block page, end to end: the program, built
// with the stand-in's key, mounts the stand-in's VevidovORO release with its
// signed mod library; the private home holds the game in a Steam library.
// A host of our own in the main window relays the page's calls through
// `block_preview_managed` and `block_preview_download`; inside the page's
// frame the block SDK downloads the library's mod archive, reads the
// library, previews the install file by file and confirms it; the worker
// writes the files into the game folder, the row reads "succeeded", the
// main window hears "block-game-used" and the library shows the mod
// current.
//
// The second run is cut while the worker writes (after its first file):
// the program ends there; the player edits the one file that was written;
// at the next start the program rolls the install back, keeping the
// player's file, and settles the row.
//
// A third run is quit while the worker writes (held after its first
// file): the exit completes cleanly, and at the next start the game's mod
// files are wholly the old ones or wholly the new, with the row ended
// accordingly.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "blocks/game/installations.hpp"
#include "core/crypto/sha256.hpp"
#include "held_quit_run.hpp"
#include "stand_in_run.hpp"
#include "support/maker_services/documents.hpp"
#include "support/maker_services/managed_library.hpp"

namespace ridod::e2e {
namespace {

using namespace std::chrono_literals;

// Whether each of `keys` appears in `text`, each after the one before.
bool keys_in_order(const std::string& text, const std::vector<std::string>& keys) {
  std::size_t at = 0;
  for (const auto& key : keys) {
    at = text.find(key, at);
    if (at == std::string::npos) return false;
    at += key.size();
  }
  return true;
}

class ManagedModsRun : public StandInRun {
protected:
  void prepare_stand_in_home() override {
    const auto steam = home_.path() / ".local" / "share" / "Steam";
    const auto apps = steam / "steamapps";
    testing::write_bytes(apps / "libraryfolders.vdf",
                         "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() + "\"\n\t}\n}\n");
    const std::string app_id = testing::page_game_steam_app_id("pbz");
    testing::write_bytes(apps / ("appmanifest_" + app_id + ".acf"),
                         "\"AppState\"\n{\n\t\"appid\"\t\t\"" + app_id +
                             "\"\n\t\"installdir\"\t\t\"Page Game\"\n}\n");
    testing::write_bytes(apps / "common" / "Page Game" / page_game_executable(), "game");
    const auto game_root = blocks::game::canonicalize_game_directory((apps / "common" / "Page Game").string());
    ASSERT_TRUE(game_root.has_value());
    game_root_ = *game_root;
    install_id_ = blocks::game::installation_identifier("pbz", "pc", game_root_.string());
  }

  std::filesystem::path mod_file(std::string_view name) const {
    return game_root_ / "VevidovORO" / "Content" / "Paks" / "~mods" / std::string(name);
  }

  // Signs in, listens for "block-game-used", mounts the page and binds it
  // to a host that relays its managed and download calls; then enters
  // the page's frame.
  void open_page() {
    ASSERT_TRUE(wait_until(
        [&] {
          auto state = session_->run("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;");
          return state && *state == json::Value("complete object");
        },
        30s));
    ASSERT_TRUE(hand_over_sign_in(4242, "e2e-token", "e2e"));
    ASSERT_TRUE(session_->run("const ipc = window.__RIDOD_IPC__; window.__gameUsed = [];"
                              "const handler = ipc.transformCallback(e => window.__gameUsed.push(e && e.payload !== undefined ? e.payload : e));"
                              "ipc.invoke('shell:event_listen', {event: 'block-game-used', target: {kind: 'Any'}, handler});"
                              "return 'listening';"));
    const json::Value allowed = offer_and_mount_page("pbz", 9);
    ASSERT_EQ(string_member(allowed, "kind"), "allowed") << json::to_text(allowed);
    const std::string digest = string_member(allowed, "pageSha256");
    page_digest_ = digest;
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
        "    const identity = {generation: 9, seq: 1, pageSha256: '" + digest + "'};"
        "    try {"
        "      const value = m.data.name.startsWith('download.')"
        "          ? await window.__RIDOD_IPC__.invoke('block_preview_download', {...identity,"
        "              request: {name: m.data.name, args: m.data.args}, online: true})"
        "          : await window.__RIDOD_IPC__.invoke('block_preview_managed', {...identity,"
        "              installId: '" + install_id_ + "', request: {name: m.data.name, args: m.data.args}});"
        "      channel.port1.postMessage({type: 'result', id: m.data.id, value});"
        "    } catch (error) {"
        "      channel.port1.postMessage({type: 'result', id: m.data.id, error: error && error.code ? error"
        "          : {code: 'failed', message: String(error)}});"
        "    }"
        "  };"
        "  frame.contentWindow.postMessage({type: 'ridod:bind', version: '1.2.0', capabilities:"
        "      ['managed.library', 'managed.preview', 'managed.apply', 'managed.state', 'download.start',"
        "       'download.state']}, '*', [channel.port2]);"
        "});"
        "frame.src = 'ridod-block://localhost/pbz/9/index.html';"
        "done('started');";
    ASSERT_NO_FATAL_FAILURE(enter_hosted_block_frame(host_script, "__e2eManaged", "e2e-managed"));
  }

  // The page downloads the library's archive and waits for its row to be ready.
  void download_mod() {
    const std::string artifact = std::string(testing::managed_library_item) + "-art";
    const json::Value started = ok_value(page_call(
        "download.start", json::Value(json::Object{{"artifactId", json::Value(artifact)},
                                                   {"requestId", json::Value("e2e-mod-download")}})));
    const std::string operation = string_member(started, "operationId");
    ASSERT_FALSE(operation.empty()) << json::to_text(started) << "\n" << program_log();
    std::string status;
    ASSERT_TRUE(wait_until(
        [&] {
          const json::Value state = ok_value(page_call("download.state", json::Value(json::Object{})));
          const auto* tasks = state.is_object() ? state.as_object().find("tasks") : nullptr;
          if (tasks == nullptr || !tasks->is_array()) return false;
          for (const auto& task : tasks->as_array()) {
            if (string_member(task, "operationId") == operation) status = string_member(task, "status");
          }
          return status == "ready";
        },
        60s))
        << status << "\n" << program_log();
  }

  // Reads the library, previews the install of the mod and confirms it;
  // answers the operation id.
  std::string preview_and_confirm(const std::string& request_id) {
    const json::Value install(install_id_);
    const json::Value library =
        ok_value(page_call("managed.library", json::Value(json::Object{{"installId", install}})));
    const auto* items = library.is_object() ? library.as_object().find("items") : nullptr;
    EXPECT_TRUE(items && items->is_array() && items->as_array().size() == 1) << json::to_text(library) << "\n"
                                                                            << program_log();
    const json::Value preview_args(json::Object{
        {"installId", install},
        {"intent", json::Value("install")},
        {"itemIds", json::Value(json::Array{json::Value(std::string(testing::managed_library_item))})}});
    // The page reads the plan view's keys, and its summary's, in their
    // order (a second preview: each registers a plan of its own).
    const std::string seen = page_call_text("managed.preview", preview_args);
    EXPECT_TRUE(keys_in_order(seen, {"\"planId\"", "\"expiresAt\"", "\"state\"", "\"conflicts\"", "\"warnings\"",
                                     "\"blockers\"", "\"summary\"", "\"added\"", "\"removed\"", "\"kept\"",
                                     "\"stagingBytes\"", "\"backupBytes\"", "\"waitsForExit\"", "\"foreignFilesKept\""}))
        << seen;
    const json::Value preview = ok_value(page_call("managed.preview", preview_args));
    EXPECT_EQ(string_member(preview, "state"), "ready") << json::to_text(preview) << "\n" << program_log();
    // The plan adds the library's item, and nothing is written yet.
    const auto* summary = preview.is_object() ? preview.as_object().find("summary") : nullptr;
    const auto* added = summary && summary->is_object() ? summary->as_object().find("added") : nullptr;
    EXPECT_TRUE(added && added->is_array() && added->as_array().size() == 1) << json::to_text(preview);
    if (added && added->is_array() && added->as_array().size() == 1) {
      EXPECT_EQ(string_member(added->as_array()[0], "itemId"), testing::managed_library_item) << json::to_text(preview);
    }
    for (const auto name : testing::managed_library_files) EXPECT_FALSE(std::filesystem::exists(mod_file(name)));
    const json::Value applied = ok_value(page_call(
        "managed.apply", json::Value(json::Object{{"planId", json::Value(string_member(preview, "planId"))},
                                                  {"requestId", json::Value(request_id)}})));
    return string_member(applied, "operationId");
  }

  std::string task_status(const std::string& operation) {
    const json::Value state = ok_value(page_call(
        "managed.state",
        json::Value(json::Object{{"installId", json::Value(install_id_)}, {"operationId", json::Value(operation)}})));
    const auto* tasks = state.is_object() ? state.as_object().find("tasks") : nullptr;
    if (tasks == nullptr || !tasks->is_array() || tasks->as_array().size() != 1) return "no row: " + json::to_text(state);
    return string_member(tasks->as_array()[0], "status");
  }

  std::filesystem::path game_root_;
  std::string install_id_;
  std::string page_digest_;
};

TEST_F(ManagedModsRun, APageInstallsAModOfTheSignedLibraryAsOneTransaction) {
  open_page();
  download_mod();
  const std::string operation = preview_and_confirm("e2e-install-1");
  ASSERT_FALSE(operation.empty()) << program_log();
  std::string status;
  ASSERT_TRUE(wait_until(
      [&] {
        status = task_status(operation);
        return status == "succeeded";
      },
      60s))
      << status << "\n" << program_log();
  for (const auto name : testing::managed_library_files) {
    EXPECT_EQ(read_file_text(mod_file(name)), testing::managed_library_file_bytes(name)) << name;
  }
  // The library shows the mod installed and current.
  const json::Value library =
      ok_value(page_call("managed.library", json::Value(json::Object{{"installId", json::Value(install_id_)}})));
  const auto* installed = library.is_object() ? library.as_object().find("installed") : nullptr;
  ASSERT_TRUE(installed && installed->is_array() && installed->as_array().size() == 1) << json::to_text(library);
  EXPECT_EQ(string_member(installed->as_array()[0], "itemId"), testing::managed_library_item);
  EXPECT_EQ(installed->as_array()[0].as_object().find("current")->as_bool(), true);
  (void)session_->post("frame/parent", json::Value(json::Object{}));
  ASSERT_TRUE(wait_until(
      [&] {
        auto used = session_->run("return window.__gameUsed;");
        return used && used->is_array() && !used->as_array().empty();
      },
      10s));
  EXPECT_EQ(*session_->run("return window.__gameUsed[0];"), json::Value("pbz"));
  // A call that names an older generation of the page is refused.
  const auto stale = session_->run_async(
      "const done = arguments[arguments.length - 1];"
      "window.__RIDOD_IPC__.invoke('block_preview_managed', {generation: 8, seq: 1, pageSha256: '" + page_digest_ +
      "', installId: '" + install_id_ + "', request: {name: 'managed.library', args: {installId: '" + install_id_ +
      "'}}}).then(v => done(['ok', v]), e => done(['err', e]));");
  ASSERT_TRUE(stale && stale->is_array() && !stale->as_array().empty());
  EXPECT_EQ(stale->as_array()[0], json::Value("err")) << json::to_text(*stale);
}

#ifdef RIDOD_E2E_CRASH_POINTS
// The same run with the worker held once its write has moved past the
// first file, for as long as the test keeps its hold, and the program's
// sanitizer reports (in a build that has them) in the private home.
class ManagedModsQuitRun : public HeldQuitRun<ManagedModsRun> {
protected:
  std::string hold_point() const override { return "managed.after-attempted.1"; }

  // Where the game's mod files stand: "new" (every file of the item, its
  // bytes), "old" (none of them) or what lies between.
  std::string mod_files_state() const {
    std::size_t placed = 0;
    std::string between;
    for (const auto name : testing::managed_library_files) {
      if (!std::filesystem::exists(mod_file(name))) continue;
      ++placed;
      if (read_file_text(mod_file(name)) != testing::managed_library_file_bytes(name)) {
        between += std::string(name) + " holds other bytes; ";
      }
    }
    if (!between.empty()) return between;
    if (placed == 0) return "old";
    if (placed == testing::managed_library_files.size()) return "new";
    return std::to_string(placed) + " of " + std::to_string(testing::managed_library_files.size()) + " files";
  }
  bool journal_left() const {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(local() / "managed-installs", ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().filename() == "active.json") return true;
    }
    return false;
  }
};

// The player quits while the worker writes the install into the game
// folder (its first file in place, the rest waiting): the exit completes,
// with no sanitizer report and no unclean-exit marker; after the next
// start the journal is settled, the game's mod files are wholly the old
// ones or wholly the new, no temporary file is left beside them, and the
// task's row has ended the way the files say.
TEST_F(ManagedModsQuitRun, AQuitWhileTheWorkerWritesEndsCleanlyAndLeavesTheOldFilesOrTheNew) {
  open_page();
  download_mod();
  arm_hold();
  const std::string operation = preview_and_confirm("e2e-install-quit");
  ASSERT_FALSE(operation.empty()) << program_log();
  ASSERT_TRUE(wait_until([&] { return hold_reached(); }, 60s)) << program_log();
  ASSERT_NO_FATAL_FAILURE(quit_while_held([&] { release_hold(); }));

  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_TRUE(wait_until([&] { return !journal_left(); }, 60s)) << program_log();
  const std::string files = mod_files_state();
  ASSERT_TRUE(files == "old" || files == "new") << files << "\n" << program_log();
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(game_root_, ec), end; !ec && it != end; it.increment(ec)) {
    EXPECT_FALSE(it->path().filename().string().starts_with(".ridod-")) << it->path();
  }
  open_page();
  std::string status;
  EXPECT_TRUE(wait_until(
      [&] {
        status = task_status(operation);
        return files == "new" ? status == "succeeded" : status == "rolled_back" || status == "failed";
      },
      60s))
      << files << " files, row " << status << "\n" << program_log();
  EXPECT_EQ(sanitizer_report(), "");
}

// Every start of this run is cut once its write has moved past the first file.
class ManagedModsCutRun : public ManagedModsRun {
protected:
  std::map<std::string, std::string> program_environment() override {
    auto env = ManagedModsRun::program_environment();
    env.insert_or_assign("RIDOD_CRASH_AT", "managed.after-attempted.1");
    return env;
  }
};

TEST_F(ManagedModsCutRun, AnInstallCutMidWriteRollsBackAtTheNextStartKeepingTheFileThePlayerChanged) {
  open_page();
  download_mod();
  const int first_program = running_program_pid();
  (void)preview_and_confirm("e2e-install-cut");
  // The worker ends the program after its first file.
  ASSERT_TRUE(wait_until([&] { return first_program > 0 && !process_alive(first_program); }, 60s)) << program_log();
  std::vector<std::string_view> written;
  for (const auto name : testing::managed_library_files) {
    if (std::filesystem::exists(mod_file(name))) written.push_back(name);
  }
  ASSERT_EQ(written.size(), 1u) << program_log();
  EXPECT_EQ(read_file_text(mod_file(written[0])), testing::managed_library_file_bytes(written[0]));
  // The player changes the file that was written before the program starts again.
  write_file_text(mod_file(written[0]), "the player's own version");

  restart();
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code ec;
        bool journal = false;
        for (std::filesystem::recursive_directory_iterator it(local() / "managed-installs", ec), end; !ec && it != end;
             it.increment(ec)) {
          journal |= it->path().filename() == "active.json";
        }
        return !journal;
      },
      60s))
      << program_log();
  EXPECT_EQ(read_file_text(mod_file(written[0])), "the player's own version");
  for (const auto name : testing::managed_library_files) {
    if (name != written[0]) {
      EXPECT_FALSE(std::filesystem::exists(mod_file(name))) << name;
    }
  }
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(game_root_, ec), end; !ec && it != end; it.increment(ec)) {
    EXPECT_FALSE(it->path().filename().string().starts_with(".ridod-")) << it->path();
  }
}
#endif

}  // namespace
}  // namespace ridod::e2e

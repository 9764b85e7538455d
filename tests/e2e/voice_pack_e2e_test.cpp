// The Aion 2 voice pack through the real program against the maker
// services' stand-in: the signed voice manifest offers the stand-in's pack
// archive, the download stalls at its middle, is paused there, the program
// quits, and after the restart the partial download is still offered and
// resumes with Range from where it stopped. The finished pack is refused
// while the game runs and a damaged copy of it is refused, each leaving
// every game file as it was; then it installs over the game's own voice
// pak and the restore puts that pak back byte for byte. An install the
// player quits in the middle of ends the program cleanly and leaves the
// game's own files or the installed pack, which the restore takes back.
//
// The game folder is a generated Aion 2 tree whose AION2.exe is the stub
// game, so the running check sees the real process of the folder.
#include <gtest/gtest.h>

#include <map>

#include "core/crypto/sha256.hpp"
#include "held_quit_run.hpp"
#include "screenshot.hpp"
#include "stand_in_run.hpp"
#include "support/maker_services/voice_pack.hpp"

namespace ridod::e2e {
namespace {

namespace stdfs = std::filesystem;
using testing::maker::sample_voice_pack;

constexpr std::string_view game_running = "游戏正在运行，请先关闭游戏再安装或还原汉化";

class VoicePackRun : public StandInRun {
protected:
  // The pack's body pauses at its middle until the test lets it go.
  std::vector<std::string> stand_in_arguments() override {
    return {"--fault", "voice-pack=slow", "--slow-ms", "120000"};
  }

  void prepare_stand_in_home() override {
    root_ = home_.path() / "Games" / "AION2";
    const auto exe = root_ / "Aion2" / "Binaries" / "Win64" / "AION2.exe";
    stdfs::create_directories(exe.parent_path());
    stdfs::copy_file(LAUNCH_STUB_GAME, exe);
    stdfs::permissions(exe, stdfs::perms::owner_all);
    const auto& pack = sample_voice_pack();
    write(root_ / pack.pak_relative, pack.stock_pak);
    const auto pak = root_ / pack.pak_relative;
    for (const char* ext : {"sig", "ucas", "utoc"}) {
      write(stdfs::path(pak).replace_extension(ext), std::string("stock companion ") + ext);
    }
    root_ = stdfs::canonical(root_);
  }

  void TearDown() override {
    if (game_ > 0) stop_process(game_);
    StandInRun::TearDown();
  }

  static void write(const stdfs::path& path, const std::string& bytes) { write_file_text(path, bytes); }

  // Every file and folder below the game folder with its bytes.
  std::map<std::string, std::string> game_files() const { return files_below(root_); }

  stdfs::path cache() const { return roaming() / "cache" / "voice"; }
  // The voice cache's files with their sizes, for a failure message.
  std::string cache_listing() const {
    std::string out;
    std::error_code ec;
    for (stdfs::directory_iterator it(cache(), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code size_ec;
      out += it->path().filename().string() + "=" + std::to_string(stdfs::file_size(it->path(), size_ec)) + " ";
    }
    return out.empty() ? "(empty voice cache)" : out;
  }

  static json::Value args(std::initializer_list<std::pair<const char*, json::Value>> members) {
    json::Object o;
    for (const auto& [k, v] : members) o.insert_or_assign(k, v);
    return json::Value(std::move(o));
  }
  json::Value call(const std::string& command, const json::Value& arguments) {
    return invoke(command, json::to_text(arguments));
  }
  static json::Value parsed(const std::string& text) { return json::from_text<json::Value>(text).value(); }
  static json::Value err(std::string_view text) { return json::Value(json::Array{"err", std::string(text)}); }

  // Each request for the pack the stand-in saw: its Range header ("-" for
  // none) and the answer's status.
  std::vector<std::string> pack_requests() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file_text(state_ / "voice-pack-requests.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string run_text(const std::string& script) {
    auto answer = session_->run(script);
    return answer && answer->is_string() ? answer->as_string() : json::to_text(answer.value_or(json::Value()));
  }

  // The pack the signed manifest offers, once the program has it.
  json::Value offered_pack() {
    json::Value offered;
    const bool answered = wait_until(
        [&] {
          offered = invoke("voice_manifest");
          return offered.is_array() && offered.as_array().at(0) == json::Value("ok");
        },
        30s);
    const json::Value* offer = answered && offered.as_array().at(1).is_object()
                                   ? offered.as_array().at(1).as_object().find("pack")
                                   : nullptr;
    if (!offer || !offer->is_object()) {
      ADD_FAILURE() << "no pack offered: " << json::to_text(offered) << "\n" << program_log();
      return json::Value();
    }
    const json::Value& download = *offer->as_object().find("download");
    EXPECT_EQ(string_member(download, "sha256"), crypto::sha256_hex(sample_voice_pack().archive));
    return *offer;
  }
  // The download command's arguments for the offered pack.
  static json::Value download_arguments(const json::Value& offer) {
    const json::Value& download = *offer.as_object().find("download");
    return args({{"version", *offer.as_object().find("version")},
                 {"url", *download.as_object().find("url")},
                 {"size", *download.as_object().find("size")},
                 {"sha256", *download.as_object().find("sha256")}});
  }

  // Starts the download from the page without waiting for its answer,
  // sees bytes arrive until the stand-in holds back the second half, and
  // pauses it there: the partial file stays.
  void download_until_paused(const json::Value& download_args) {
    const auto& pack = sample_voice_pack();
    // The progress events the window receives, kept in the page.
    const auto listening = session_->run_async(
        "const done = arguments[arguments.length - 1];"
        "window.__voiceEvents = [];"
        "const ipc = window.__RIDOD_IPC__;"
        "const handler = ipc.transformCallback(e => window.__voiceEvents.push(e.payload));"
        "ipc.invoke('shell:event_listen', {event: 'aion2voice://progress', target: {kind: 'Any'}, handler})"
        ".then(() => done('listening'), e => done(String(e)));");
    ASSERT_EQ(listening, std::optional<json::Value>(json::Value("listening")));

    // Started from the page without waiting for its answer; bytes arrive
    // until the stand-in holds back the second half.
    ASSERT_EQ(session_->run("window.__voice = 'running';"
                            "window.__RIDOD_IPC__.invoke('aion2_voice_download', " + json::to_text(download_args) +
                            ").then(v => window.__voice = ['ok', v], e => window.__voice = ['err', e]);"
                            "return 'started';"),
              std::optional<json::Value>(json::Value("started")));
    const auto part = cache() / ("aion2-voice-" + pack.version + ".zip.part");
    std::string received;
    ASSERT_TRUE(wait_until(
        [&] {
          received = run_text("const last = window.__voiceEvents[window.__voiceEvents.length - 1];"
                              "return last ? last.stage + ' ' + last.bytes_downloaded + '/' + last.total_bytes : 'none';");
          return received.starts_with("downloading ") && !received.starts_with("downloading 0/");
        },
        60s))
        << received << " " << json::to_text(session_->run("return window.__voice;").value_or(json::Value())) << " "
        << cache_listing() << "\n" << program_log();
    keep("e2e-voice-downloading.png");
    // A second download while one runs is refused; the first goes on.
    EXPECT_EQ(call("aion2_voice_download", download_args), err("已经在下载语音包了"));

    // Paused: the running download answers, its partial file stays.
    EXPECT_EQ(invoke("aion2_voice_download_pause"), json::Value(json::Array{"ok", nullptr}));
    json::Value first;
    ASSERT_TRUE(wait_until(
        [&] {
          first = session_->run("return window.__voice;").value_or(json::Value());
          return first.is_array();
        },
        30s));
    EXPECT_EQ(first.as_array().at(0), json::Value("err")) << json::to_text(first);
    EXPECT_GT(stdfs::file_size(part), 0u) << cache_listing();
    EXPECT_FALSE(stdfs::exists(cache() / ("aion2-voice-" + pack.version + ".zip")));
  }

  void keep(const std::string& name) { keep_screenshot(*session_, stdfs::path(RIDOD_ARTEFACT_DIR) / name); }

  stdfs::path root_;
  pid_t game_ = -1;
};

TEST_F(VoicePackRun, DownloadPausedAcrossARestartResumesInstallsAndRestoresTheGamesOwnPak) {
  const auto& pack = sample_voice_pack();
  const std::string root = root_.string();
  const auto stock = game_files();

  const json::Value offer = offered_pack();
  ASSERT_TRUE(offer.is_object());
  const json::Value download = *offer.as_object().find("download");
  const json::Value base_pak = *offer.as_object().find("basePak");
  EXPECT_EQ(string_member(base_pak, "sha256"), crypto::sha256_hex(pack.stock_pak));
  const json::Value download_args = download_arguments(offer);

  // Room for it on both volumes.
  const json::Value space = call("aion2_voice_space", args({{"installPath", json::Value(root)},
                                                           {"downloadRemaining", *download.as_object().find("size")},
                                                           {"payloadBytes", json::Value(static_cast<std::uint64_t>(pack.payload_bytes))},
                                                           {"pakBytes", json::Value(static_cast<std::uint64_t>(pack.stock_pak.size()))}}));
  ASSERT_TRUE(space.is_array() && space.as_array().at(0) == json::Value("ok")) << json::to_text(space);
  EXPECT_EQ(space.as_array().at(1).as_object().find("ok")->as_bool(), true) << json::to_text(space);

  download_until_paused(download_args);
  if (HasFatalFailure()) return;

  // Quit and started again: the partial download is still offered.
  ASSERT_NO_FATAL_FAILURE(restart());
  const json::Value pending = invoke("aion2_voice_pending");
  ASSERT_TRUE(pending.is_array() && pending.as_array().at(1).is_object()) << json::to_text(pending);
  const auto& p = pending.as_array().at(1).as_object();
  EXPECT_EQ(p.find("version")->as_string(), pack.version);
  EXPECT_EQ(p.find("total")->as_unsigned(), pack.archive.size());
  const std::uint64_t kept = p.find("bytes")->as_unsigned();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, pack.archive.size());

  // Resumed at speed: the stand-in is asked for the rest only.
  ASSERT_TRUE(set_stand_in_fault("voice-pack", "none"));
  const json::Value finished = call("aion2_voice_download", download_args);
  ASSERT_TRUE(finished.is_array() && finished.as_array().at(0) == json::Value("ok"))
      << json::to_text(finished) << "\n" << program_log();
  const stdfs::path zip = finished.as_array().at(1).as_string();
  EXPECT_EQ(zip, cache() / ("aion2-voice-" + pack.version + ".zip"));
  EXPECT_EQ(read_file_text(zip), pack.archive);
  ASSERT_FALSE(pack_requests().empty());
  EXPECT_EQ(pack_requests().back(), "bytes=" + std::to_string(kept) + "- 206");
  EXPECT_EQ(invoke("aion2_voice_pending"), json::Value(json::Array{"ok", nullptr}));

  const json::Value install_args = args({{"installPath", json::Value(root)},
                                         {"zipPath", json::Value(zip.string())},
                                         {"version", json::Value(pack.version)},
                                         {"expectPak", base_pak}});

  // Refused while the game runs from the folder: nothing written.
  const auto exe = root_ / "Aion2" / "Binaries" / "Win64" / "AION2.exe";
  game_ = start_process({exe.string(), "sleep"}, {});
  ASSERT_GT(game_, 0);
  ASSERT_TRUE(wait_until([&] { return stdfs::exists(stdfs::path(exe.string() + ".started")); }, 10s));
  EXPECT_EQ(call("aion2_voice_install", install_args), err(game_running));
  EXPECT_EQ(call("aion2_voice_restore", args({{"installPath", json::Value(root)}})), err(game_running));
  stop_process(game_);
  game_ = -1;
  stdfs::remove(exe.string() + ".started");
  EXPECT_EQ(game_files(), stock);

  // A damaged copy of the pack (its central directory cut off) is not
  // installed, and the game folder keeps its own files.
  const auto damaged = cache() / "aion2-voice-damaged.zip";
  write(damaged, pack.archive.substr(0, pack.archive.size() - 200));
  json::Value damaged_args = install_args;
  damaged_args.as_object().insert_or_assign("zipPath", json::Value(damaged.string()));
  EXPECT_EQ(call("aion2_voice_install", damaged_args), err("这个语音包我们认不出该放到哪，没装"));
  // A pack from outside the download cache is refused as well.
  const auto outside = home_.path() / "aion2-voice-elsewhere.zip";
  write(outside, pack.archive);
  damaged_args.as_object().insert_or_assign("zipPath", json::Value(outside.string()));
  EXPECT_EQ(call("aion2_voice_install", damaged_args), err("语音包不在Lanternhall的下载缓存里，没装"));
  EXPECT_EQ(game_files(), stock);

  // Installed: the pak holds the stub, the payload is the loose audio.
  EXPECT_EQ(call("aion2_voice_install", install_args), json::Value(json::Array{"ok", true})) << program_log();
  EXPECT_EQ(read_file_text(root_ / pack.pak_relative), pack.stub);
  for (const auto& [name, bytes] : pack.payload) {
    EXPECT_EQ(read_file_text(root_ / pack.loose_relative / name), bytes) << name;
  }
  EXPECT_FALSE(stdfs::exists(zip)) << "a successful install deletes the pack";
  const json::Value status = call("aion2_voice_status", args({{"installPath", json::Value(root)}}));
  EXPECT_EQ(status, parsed(R"(["ok",{"installed":{"version":")" + pack.version + R"(","files":)" +
                            std::to_string(pack.payload.size()) + R"(,"bytes":)" + std::to_string(pack.payload_bytes) +
                            R"(},"drift":false,"foreign":null,"pakOriginal":{"size":)" +
                            std::to_string(pack.stock_pak.size()) + "}}]"))
      << json::to_text(status);

  // Restored: every game file is the game's own again.
  const json::Value restored = call("aion2_voice_restore", args({{"installPath", json::Value(root)}}));
  // The pak and its three companions back, the payload's files removed.
  EXPECT_EQ(restored, parsed(R"(["ok",{"restored":4,"removed":)" + std::to_string(pack.payload.size()) +
                             R"(,"kept":0,"stale":0,"needsRepair":0,"needsRepairFiles":[]}])"));
  EXPECT_EQ(game_files(), stock);
  EXPECT_EQ(call("aion2_voice_status", args({{"installPath", json::Value(root)}})),
            parsed(R"(["ok",{"installed":null,"drift":false,"foreign":null,"pakOriginal":{"size":)" +
                   std::to_string(pack.stock_pak.size()) + "}}]"));
  keep("e2e-voice-restored.png");
}

// The pack published again while the download was paused: the resumed
// request names the old ETag, the stand-in answers with the whole new file,
// and the download starts over from it rather than joining two files.
TEST_F(VoicePackRun, APackPublishedAgainDuringAPauseIsFetchedWhole) {
  const auto& pack = sample_voice_pack();
  const json::Value offer = offered_pack();
  ASSERT_TRUE(offer.is_object());
  const json::Value download_args = download_arguments(offer);
  download_until_paused(download_args);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(post_stand_in_control(std::string(testing::maker::voice_pack_republish_path)));
  ASSERT_TRUE(set_stand_in_fault("voice-pack", "none"));
  const json::Value finished = call("aion2_voice_download", download_args);
  ASSERT_TRUE(finished.is_array() && finished.as_array().at(0) == json::Value("ok"))
      << json::to_text(finished) << "\n" << program_log();
  EXPECT_EQ(read_file_text(finished.as_array().at(1).as_string()), pack.archive);
  const auto requests = pack_requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.front(), "- 200");
  EXPECT_TRUE(requests.back().starts_with("bytes=") && requests.back().ends_with("- 200"))
      << "resumed with Range, answered whole: " << requests.back();
  EXPECT_EQ(invoke("aion2_voice_pending"), json::Value(json::Array{"ok", nullptr}));
}

#ifdef RIDOD_E2E_CRASH_POINTS
// The same game folder with the install held once the pack's audio is
// moved into place (the pak not yet replaced), for as long as the test
// keeps its hold, and the program's sanitizer reports (in a build that has
// them) in the private home.
class VoicePackQuitRun : public HeldQuitRun<VoicePackRun> {
protected:
  std::string hold_point() const override { return "aion2-voice.after-move"; }
};

// The player quits while the voice pack is installed: the exit completes,
// with no sanitizer report and no unclean-exit marker; after the next
// start the game folder holds wholly its own files or wholly the
// installed pack, and the restore takes it back to the game's own files
// byte for byte.
TEST_F(VoicePackQuitRun, AQuitWhileThePackIsInstalledEndsCleanlyAndLeavesTheGamesFilesOldOrNew) {
  const auto& pack = sample_voice_pack();
  const std::string root = root_.string();
  const auto stock = game_files();
  ASSERT_TRUE(set_stand_in_fault("voice-pack", "none"));
  const json::Value offer = offered_pack();
  ASSERT_TRUE(offer.is_object());
  const json::Value finished = call("aion2_voice_download", download_arguments(offer));
  ASSERT_TRUE(finished.is_array() && finished.as_array().at(0) == json::Value("ok"))
      << json::to_text(finished) << "\n" << program_log();
  const json::Value install_args = args({{"installPath", json::Value(root)},
                                         {"zipPath", finished.as_array().at(1)},
                                         {"version", json::Value(pack.version)},
                                         {"expectPak", *offer.as_object().find("basePak")}});

  // Its answer is not awaited, the install being held.
  arm_hold();
  ASSERT_EQ(session_->run("window.__RIDOD_IPC__.invoke('aion2_voice_install', " + json::to_text(install_args) +
                          ").then(() => {}, () => {}); return 'asked';"),
            std::optional<json::Value>(json::Value("asked")));
  ASSERT_TRUE(wait_until([&] { return hold_reached(); }, 60s)) << program_log();
  ASSERT_NO_FATAL_FAILURE(quit_while_held([&] { release_hold(); }));

  ASSERT_NO_FATAL_FAILURE(restart());
  const bool is_new = read_file_text(root_ / pack.pak_relative) == pack.stub;
  if (is_new) {
    for (const auto& [name, bytes] : pack.payload) {
      EXPECT_EQ(read_file_text(root_ / pack.loose_relative / name), bytes) << name;
    }
  } else {
    EXPECT_TRUE(game_files() == stock) << "the game's files are neither its own nor the installed pack:\n"
                                       << listing_differences(game_files(), stock);
  }
  // Whatever the quit left, the restore finds the ledger's account of it.
  const json::Value restored = call("aion2_voice_restore", args({{"installPath", json::Value(root)}}));
  ASSERT_TRUE(restored.is_array() && restored.as_array().at(0) == json::Value("ok") &&
              restored.as_array().at(1).is_object())
      << json::to_text(restored);
  const json::Value* repair = restored.as_array().at(1).as_object().find("needsRepair");
  EXPECT_TRUE(repair && json::to_text(*repair) == "0") << json::to_text(restored);
  EXPECT_TRUE(game_files() == stock) << listing_differences(game_files(), stock);
  EXPECT_EQ(sanitizer_report(), "");
}
#endif

}  // namespace
}  // namespace ridod::e2e

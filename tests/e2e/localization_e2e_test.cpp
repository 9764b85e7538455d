// The Lost Ark, Throne and Liberty and Aion 2 localizations through the
// real program against the maker services' stand-in: each game's package
// is downloaded from the stand-in, installed into a generated game folder
// and reset to the game's own files. Lost Ark is refused while its stub
// game runs from the folder and from an address that is not https; the
// Aion 2 package, made for another version of one of its two paks, asks
// first and, confirmed, writes only the pak that matches. An Aion 2
// install the player quits in the middle of ends the program cleanly and
// leaves the game's own files or the installed ones, which the reset takes
// back to the game's own.
#include <gtest/gtest.h>

#include <map>

#include "held_quit_run.hpp"
#include "screenshot.hpp"
#include "stand_in_run.hpp"
#include "support/maker_services/maker_services.hpp"

namespace ridod::e2e {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view game_running = "游戏正在运行，请先关闭游戏再安装或还原汉化";
constexpr std::string_view locale_pak = "Aion2/Content/Paks/L10N/Text/zh-TW/pakchunk3-Windows_0_P.pak";
constexpr std::string_view subtitle_pak = "Aion2/Content/Paks/L10N/Text/zh-TW/pakchunk4-Windows_0_P.pak";

class LocalizationRun : public StandInRun {
protected:
  void prepare_stand_in_home() override {
    games_ = home_.path() / "games";
    write(games_ / "LA" / "EFGame" / "font.lpk", "original font");
    const auto lost_ark_exe = games_ / "LA" / "Binaries" / "Win64" / "LOSTARK.exe";
    stdfs::create_directories(lost_ark_exe.parent_path());
    stdfs::copy_file(LAUNCH_STUB_GAME, lost_ark_exe);
    stdfs::permissions(lost_ark_exe, stdfs::perms::owner_all);
    write(games_ / "TL" / "TL" / "Content" / "Paks" / "pakchunk0.pak", "pak");
    write(games_ / "TL" / "TL" / "Content" / "Paks" / "pakchunk-Localization-en.pak", "english text");
    write(games_ / "A2" / "Aion2" / "Binaries" / "Win64" / "AION2.exe", "game");
    write(games_ / "A2" / locale_pak, "locale pak v2");
    write(games_ / "A2" / subtitle_pak, "subtitle pak v1");
    games_ = stdfs::canonical(games_);
  }

  void TearDown() override {
    if (game_ > 0) stop_process(game_);
    StandInRun::TearDown();
  }

  static void write(const stdfs::path& path, const std::string& bytes) { write_file_text(path, bytes); }

  std::map<std::string, std::string> files_of(const stdfs::path& root) const { return files_below(root); }

  std::string package_address(const std::string& path) const {
    return "https://" + testing::maker::built_service_hosts().download + path;
  }
  json::Value call(const std::string& command, json::Object arguments) {
    return invoke(command, json::to_text(json::Value(std::move(arguments))));
  }
  static json::Value ok(json::Value v) { return json::Value(json::Array{"ok", std::move(v)}); }
  static json::Value err(std::string_view text) { return json::Value(json::Array{"err", std::string(text)}); }
  static std::string field_text(const json::Value& answer, std::string_view key) {
    if (!answer.is_array() || answer.as_array().size() != 2 || !answer.as_array()[1].is_object()) return "-";
    const json::Value* v = answer.as_array()[1].as_object().find(key);
    return v ? json::to_text(*v) : std::string("-");
  }

  void keep(const std::string& name) { keep_screenshot(*session_, stdfs::path(RIDOD_ARTEFACT_DIR) / name); }

  stdfs::path games_;
  pid_t game_ = -1;
};

TEST_F(LocalizationRun, EachGamesPackageInstallsFromTheStandInAndResetsToTheGamesOwnFiles) {
  // Lost Ark: refused while the game runs from the folder and from a
  // plain-text address, each before anything is written.
  const std::string lost_ark = (games_ / "LA").string();
  const auto lost_ark_before = files_of(games_ / "LA");
  EXPECT_EQ(call("lostark_validate_game_path", {{"installPath", lost_ark}}), ok(true));
  const auto exe = games_ / "LA" / "Binaries" / "Win64" / "LOSTARK.exe";
  game_ = start_process({exe.string(), "sleep"}, {});
  ASSERT_GT(game_, 0);
  ASSERT_TRUE(wait_until([&] { return stdfs::exists(exe.string() + ".started"); }, 10s));
  const std::string font = package_address("/localization/lostark/font.lpk");
  EXPECT_EQ(call("lostark_execute_localization", {{"installPath", lost_ark}, {"downloadUrl", font}}),
            err(game_running));
  EXPECT_EQ(call("lostark_reset_localization", {{"installPath", lost_ark}}), err(game_running));
  stop_process(game_);
  game_ = -1;
  stdfs::remove(exe.string() + ".started");
  EXPECT_EQ(files_of(games_ / "LA"), lost_ark_before);
  EXPECT_EQ(call("lostark_execute_localization",
                 {{"installPath", lost_ark}, {"downloadUrl", "http://" + font.substr(8)}}),
            err("下载地址无效"));
  EXPECT_EQ(files_of(games_ / "LA"), lost_ark_before);

  EXPECT_EQ(call("lostark_execute_localization", {{"installPath", lost_ark}, {"downloadUrl", font}}), ok(true))
      << program_log();
  EXPECT_EQ(read_file_text(games_ / "LA" / "EFGame" / "font.lpk"), "stand-in localized font");

  // Throne and Liberty: the package rooted at "Content/" lands below "TL".
  const std::string tl = (games_ / "TL").string();
  const auto tl_before = files_of(games_ / "TL");
  EXPECT_EQ(call("tl_validate_game_path", {{"installPath", tl}}), ok(true));
  EXPECT_EQ(call("tl_execute_localization",
                 {{"installPath", tl}, {"downloadUrl", package_address("/localization/tl/tl_localization.zip")}}),
            ok(true))
      << program_log();
  EXPECT_EQ(read_file_text(games_ / "TL" / "TL" / "Content" / "Localization" / "Game" / "zh" / "Game.locres"),
            "stand-in chinese text");

  // Aion 2: the locale pak is of another version, so the install asks
  // first and writes nothing; confirmed, it writes the pak that matches.
  const std::string aion2 = (games_ / "A2").string();
  const auto aion2_before = files_of(games_ / "A2");
  const std::string two = package_address("/localization/aion2/overwrite-two.zip");
  const json::Object steam{{"installPath", aion2}, {"downloadUrl", two}, {"platform", "steam"}};
  const json::Value asked = call("aion2_execute_localization", steam);
  EXPECT_EQ(field_text(asked, "status"), R"("needsConfirmation")") << json::to_text(asked) << program_log();
  EXPECT_EQ(field_text(asked, "reason"), R"("versionMismatch")");
  EXPECT_EQ(field_text(asked, "mismatchCount"), "1");
  EXPECT_EQ(field_text(asked, "confirmationMode"), R"("skipMismatched")");
  EXPECT_EQ(files_of(games_ / "A2"), aion2_before) << "nothing is written before the confirmation";
  const std::string token_text = field_text(asked, "confirmationToken");
  ASSERT_EQ(token_text.size(), 66u) << json::to_text(asked);
  json::Object confirmed = steam;
  confirmed.insert_or_assign("confirmationToken", token_text.substr(1, 64));
  EXPECT_EQ(call("aion2_execute_localization", confirmed),
            ok(json::Object{{"status", "installed"},
                            {"reason", "versionMismatch"},
                            {"mismatchCount", 1},
                            {"skippedCount", 1},
                            {"writtenCount", 1},
                            {"confirmationMode", "skipMismatched"}}))
      << program_log();
  EXPECT_EQ(read_file_text(games_ / "A2" / subtitle_pak), "stand-in chinese subtitle pak");
  EXPECT_EQ(read_file_text(games_ / "A2" / locale_pak), "locale pak v2");
  keep("e2e-localizations-installed.png");

  // Each reset brings back the game's own files and takes away what the
  // package added.
  const json::Value lost_ark_reset = call("lostark_reset_localization", {{"installPath", lost_ark}});
  EXPECT_EQ(field_text(lost_ark_reset, "needsRepair"), "0") << json::to_text(lost_ark_reset);
  const json::Value tl_reset = call("tl_reset_localization", {{"installPath", tl}});
  EXPECT_EQ(field_text(tl_reset, "needsRepair"), "0") << json::to_text(tl_reset);
  const json::Value aion2_reset = call("aion2_reset_localization", {{"installPath", aion2}});
  EXPECT_EQ(field_text(aion2_reset, "needsRepair"), "0") << json::to_text(aion2_reset);
  EXPECT_EQ(files_of(games_ / "LA"), lost_ark_before);
  EXPECT_EQ(files_of(games_ / "TL"), tl_before);
  EXPECT_EQ(files_of(games_ / "A2"), aion2_before);
  // A second reset finds nothing left to undo and changes nothing.
  EXPECT_EQ(call("aion2_reset_localization", {{"installPath", aion2}}), err("未找到备份文件，无法还原"));
  EXPECT_EQ(files_of(games_ / "A2"), aion2_before);
}

#ifdef RIDOD_E2E_CRASH_POINTS
// The same folders with Aion 2's install held once it has written a file
// into the game folder, for as long as the test keeps its hold, and the
// program's sanitizer reports (in a build that has them) in the private
// home.
class LocalizationQuitRun : public HeldQuitRun<LocalizationRun> {
protected:
  std::string hold_point() const override { return "aion2-install.after-file"; }
};

// The player quits while Aion 2's confirmed install writes the game's
// files: the exit completes, with no sanitizer report and no unclean-exit
// marker; after the next start the game folder holds wholly its own files
// or wholly the installed ones, and the install ledger the program kept
// takes it back to the game's own files byte for byte.
TEST_F(LocalizationQuitRun, AQuitWhileAion2sPackageIsWrittenEndsCleanlyAndLeavesTheGamesFilesOldOrNew) {
  const std::string aion2 = (games_ / "A2").string();
  const auto aion2_before = files_of(games_ / "A2");
  const json::Object steam{{"installPath", aion2},
                           {"downloadUrl", package_address("/localization/aion2/overwrite-two.zip")},
                           {"platform", "steam"}};
  const json::Value asked = call("aion2_execute_localization", steam);
  const std::string token_text = field_text(asked, "confirmationToken");
  ASSERT_EQ(token_text.size(), 66u) << json::to_text(asked) << program_log();
  json::Object confirmed = steam;
  confirmed.insert_or_assign("confirmationToken", token_text.substr(1, 64));

  // Confirmed; its answer is not awaited, the install being held.
  arm_hold();
  ASSERT_EQ(session_->run("window.__RIDOD_IPC__.invoke('aion2_execute_localization', " +
                          json::to_text(json::Value(confirmed)) + ").then(() => {}, () => {}); return 'asked';"),
            json::Value("asked"));
  ASSERT_TRUE(wait_until([&] { return hold_reached(); }, 60s)) << program_log();
  ASSERT_NO_FATAL_FAILURE(quit_while_held([&] { release_hold(); }));

  ASSERT_NO_FATAL_FAILURE(restart());
  const bool is_new = read_file_text(games_ / "A2" / subtitle_pak) == "stand-in chinese subtitle pak";
  if (is_new) {
    EXPECT_EQ(read_file_text(games_ / "A2" / locale_pak), "locale pak v2");
  } else {
    EXPECT_TRUE(files_of(games_ / "A2") == aion2_before)
        << "the game's files are neither its own nor the installed ones:\n"
        << listing_differences(files_of(games_ / "A2"), aion2_before);
  }
  // Whatever the quit left, the reset finds the ledger's account of it:
  // the installed pak is undone, or nothing is left to undo.
  const json::Value reset = call("aion2_reset_localization", {{"installPath", aion2}});
  if (is_new) {
    EXPECT_EQ(field_text(reset, "needsRepair"), "0") << json::to_text(reset) << program_log();
  } else {
    EXPECT_TRUE(reset == err("未找到备份文件，无法还原") || field_text(reset, "needsRepair") == "0")
        << json::to_text(reset) << program_log();
  }
  EXPECT_EQ(files_of(games_ / "A2"), aion2_before);
  EXPECT_EQ(sanitizer_report(), "");
}
#endif

}  // namespace
}  // namespace ridod::e2e

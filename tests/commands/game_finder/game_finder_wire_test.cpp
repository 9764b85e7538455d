// The forms of the game library's commands, as the front end's tests fake
// them: written here by the commands' own bodies and writers into
// tests/wire (see support/wire/recorded_forms.hpp).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/game_finder/answer_text.hpp"
#include "commands/game_finder/folder_scan_commands.hpp"
#include "commands/game_finder/game_art.hpp"
#include "commands/game_finder/game_finder_commands.hpp"
#include "commands/game_finder/local_facts.hpp"
#include "commands/game_folder/block_folder_discovery.hpp"
#include "core/async/runtime.hpp"
#include "core/json/json.hpp"
#include "discovery/finders.hpp"
#include "support/temp_dir.hpp"
#include "support/wire/body_answers.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::game_finder {
namespace {

using namespace std::chrono_literals;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;
using testing::wire::answered;
using testing::wire::call_body;
using testing::wire::RecordedForms;
using testing::wire::refused;

// The records as the finder commands answer them (`answer_from_records`).
template <class T>
json::Value records_value(const std::vector<T>& records) {
  // A conversion that fails marks the test as failed and yields a default-built value, so the
  // caller's comparison still runs and the error text of the conversion is in the log. The value
  // is moved out only when there is one.
  auto value = json::to_value(records);
  EXPECT_TRUE(value) << value.error().display();
  return value ? std::move(*value) : json::Value();
}

// The first install fills the optional fields and the second sets only path and source, so the
// record holds both the full form and the form with everything else left at its default. An empty
// list is an answer of its own, not an error.
TEST(GameFinderWireForms, InstallsAndLeadsAsTheFinderWritesThem) {
  discovery::GameInstallView steam;
  steam.path = "D:\\SteamLibrary\\steamapps\\common\\LOST ARK";
  steam.label = "Steam 库";
  steam.source = "steam";
  steam.evidence = {{"Steam 应用清单", "D:\\SteamLibrary\\steamapps\\appmanifest_1599340.acf"}};
  steam.region_hint = games::FinderKeyBasis{"steam", "Steam 远程版"};
  steam.platform_name = "Steam";
  steam.exe = "D:\\SteamLibrary\\steamapps\\common\\LOST ARK\\Binaries\\Win64\\LOSTARK.exe";
  steam.note = "由 Steam 管理";
  steam.launch = games::UrlTarget{"steam://rungameid/1599340"};
  discovery::GameInstallView bare;
  bare.path = "C:\\Games\\LOST ARK";
  bare.source = "defaultPath";
  // Each call in the chain adds one named form, and matches_checked_in closes it by giving the
  // verdict that EXPECT_TRUE reads. The error text is put together from the find_failed_prefix
  // constant, so a change to that prefix shows up here as a changed form.
  EXPECT_TRUE(RecordedForms::command("find_game_installs")
                  .answer("found", records_value(std::vector{steam}))
                  .answer("foundWithoutExtras", records_value(std::vector{bare}))
                  .answer("none", records_value(std::vector<discovery::GameInstallView>{}))
                  .error("findFailed", text_value(std::string(find_failed_prefix) + "task failed"))
                  .matches_checked_in());

  // A launcher's shortcut whose game files are gone, launched as the
  // launcher is; and a shortcut pointing at a folder no longer there,
  // which has no launch.
  discovery::GameLeadView launcher;
  launcher.source = "vkplay";
  launcher.reason = "launcherOnly";
  launcher.label = "VK Play 快捷方式";
  launcher.evidence = {{"快捷方式", "C:\\Users\\p\\Desktop\\Lost Ark.url"}};
  launcher.region_hint = games::FinderKeyBasis{"ru", "vkplay"};
  launcher.pick_from = "D:\\Games";
  launcher.launch = games::UrlTarget{"vkplay://play/0.2000811"};
  // lead_id is handed the whole lead, so it is called after the other fields are filled. Setting a
  // field after this line could leave an id that no longer belongs to the record.
  launcher.id = discovery::lead_id(launcher);
  discovery::GameLeadView shortcut;
  shortcut.source = "shortcut";
  shortcut.reason = "targetMissing";
  shortcut.label = "快捷方式「Lost Ark」";
  shortcut.evidence = {{"快捷方式", "C:\\Users\\p\\Desktop\\Lost Ark.lnk"}, {"指向（已不在）", "E:\\LOSTARK.exe"}};
  shortcut.id = discovery::lead_id(shortcut);
  // A registry record of a folder that holds no game files any more.
  discovery::GameLeadView recorded;
  // The three leads differ in what they let the player do: the launcher has both pick_from and
  // launch, this one has pick_from alone, and the shortcut above has neither.
  recorded.source = "registry";
  recorded.reason = "noGameFiles";
  recorded.label = "注册表记录";
  recorded.evidence = {{"注册表", "HKLM\\SOFTWARE\\Smilegate\\LOSTARK\\InstallPath"}, {"记录的目录", "E:\\LOST ARK"}};
  recorded.pick_from = "E:\\";
  recorded.id = discovery::lead_id(recorded);
  EXPECT_TRUE(RecordedForms::command("find_game_leads")
                  .answer("launchable", records_value(std::vector{launcher}))
                  .answer("noGameFiles", records_value(std::vector{recorded}))
                  .answer("withoutLaunch", records_value(std::vector{shortcut}))
                  .answer("none", records_value(std::vector<discovery::GameLeadView>{}))
                  .error("findFailed", text_value(std::string(find_failed_prefix) + "task failed"))
                  .matches_checked_in());
}

// Here the forms come from the command bodies themselves, run against files planted in a temporary
// folder. Where a form is wrapped in answered the body has to succeed, and where it is wrapped in
// refused the body has to end in an error.
TEST(GameFinderWireForms, LocalFactsThroughTheirBodies) {
  async::Runtime runtime{async::Runtime::Options{1, 2}};
  TempDir home;
  const auto steam = home / ".local" / "share" / "Steam";
  // The manifest's installdir is the name of the folder made under common just below, which is
  // where Steam keeps an installed app. Renaming one without the other would break the link
  // between the manifest and the install path the commands are asked about.
  write_bytes(steam / "steamapps" / "appmanifest_1599340.acf",
              "\"AppState\" { \"installdir\" \"LOST ARK\" \"SizeOnDisk\" \"4096\" \"LastPlayed\" \"1700000000\" }");
  const auto game = steam / "steamapps" / "common" / "LOST ARK";
  // One file of four bytes makes the folder exist and gives the size command something small and
  // fixed to measure. The same file later stands for a path that exists but is not a folder.
  write_bytes(game / "x.bin", "1234");
  const std::string h = home.path().string();
  // The lookup answers only HOME, with the temporary folder, and reports every other variable as
  // unset, so variables of the computer running the test do not come in through it. The home path
  // is copied into both lambdas because the service may call them after this statement.
  discovery::FinderService service([h] {
    return discovery::read_discovery_machine([h](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return h;
      return std::nullopt;
    });
  });
  // These adapters turn bodies that need a runtime or a service into callables taking just the
  // call, which is the shape call_body is given. They hold the runtime and the service by
  // reference, so both have to stay alive while calls run.
  const auto facts = [&](shell::CommandCall c) { answer_game_local_facts(std::move(c), runtime, service); };
  const auto size = [&](shell::CommandCall c) { answer_measure_install_size(std::move(c), runtime); };
  const auto check = [&](shell::CommandCall c) { answer_game_folder_check(std::move(c), runtime); };
  // Both answers ask about the same folder and differ only in the game key: lostark is the game
  // the manifest belongs to, aion2 gives the unknown form. Leaving out installPath is an error
  // instead.
  EXPECT_TRUE(RecordedForms::command("game_local_facts")
                  .answer("steam", answered(call_body("game_local_facts", facts, json::Object{{"gameKey", "lostark"},
                                                                      {"installPath", game.string()}})))
                  .answer("unknown", answered(call_body("game_local_facts", facts, json::Object{{"gameKey", "aion2"},
                                                                        {"installPath", game.string()}})))
                  .error("missingArgument", refused(call_body("game_local_facts", facts, json::Object{{"gameKey", "lostark"}})))
                  .matches_checked_in());
  // The folder "gone" is never created. A folder that cannot be measured is still an answer with
  // its own form, while a call without the argument is refused.
  EXPECT_TRUE(RecordedForms::command("measure_install_size")
                  .answer("measured", answered(call_body("measure_install_size", size, json::Object{{"installPath", game.string()}})))
                  .answer("notMeasured", answered(call_body("measure_install_size", size, json::Object{{"installPath", (home / "gone").string()}})))
                  .error("missingArgument", refused(call_body("measure_install_size", size, json::Object{})))
                  .matches_checked_in());

  const auto gta6 = home / "Grand Theft Auto VI";
  write_bytes(gta6 / "game_scarlett_master.exe", "MZ");
  write_bytes(gta6 / "shaders.rpf", "RPF");
  // The two files planted above are enough for gta6 to be judged valid. The Lost Ark folder holds
  // only x.bin and is invalid under the same key, and pbz gets the third form, unavailable. The
  // error form is recorded from its text constant, without making a body fail.
  EXPECT_TRUE(RecordedForms::command("game_folder_check")
                  .answer("valid", answered(call_body("game_folder_check", check, json::Object{{"gameKey", "gta6"},
                                                                      {"installPath", gta6.string()}})))
                  .answer("invalid", answered(call_body("game_folder_check", check, json::Object{{"gameKey", "gta6"},
                                                                        {"installPath", game.string()}})))
                  .answer("unavailable", answered(call_body("game_folder_check", check, json::Object{{"gameKey", "pbz"},
                                                                            {"installPath", game.string()}})))
                  .error("failed", text_value(folder_check_failed_text))
                  .matches_checked_in());
  // The missing case asks about x.bin, which does exist, but as a file: dir_exists must tell the
  // two kinds apart. The file_exists forms below mirror this by asking about the folder.
  EXPECT_TRUE(RecordedForms::command("dir_exists")
                  .answer("exists", answered(call_body("dir_exists", answer_dir_exists, json::Object{{"installPath", game.string()}})))
                  .answer("missing", answered(call_body("dir_exists", answer_dir_exists,
                                                    json::Object{{"installPath", (game / "x.bin").string()}})))
                  .error("missingArgument", refused(call_body("dir_exists", answer_dir_exists, json::Object{})))
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("file_exists")
                  .answer("exists", answered(call_body("file_exists", answer_file_exists, json::Object{{"path", (game / "x.bin").string()}})))
                  .answer("missing", answered(call_body("file_exists", answer_file_exists, json::Object{{"path", game.string()}})))
                  .error("missingArgument", refused(call_body("file_exists", answer_file_exists, json::Object{})))
                  .matches_checked_in());
}

// The three bytes are not a picture; only the form of the address is recorded. With no art the
// answer is a default-built value, not an empty string.
TEST(GameFinderWireForms, ArtIsADataAddressOrNothing) {
  EXPECT_TRUE(RecordedForms::command("game_art")
                  .answer("found", json::Value(encode_jpeg_data_url("abc")))
                  .answer("none", json::Value())
                  .matches_checked_in());
}

// The order of the steps matters in this test. All searches share one registry, the drive list is
// emptied between the first and the second, and the cancel of "early" has to come before the
// search under that id.
TEST(GameFinderWireForms, TheFolderSearchThroughItsBodies) {
  async::Runtime runtime{async::Runtime::Options{1, 2}};
  TempDir dir;
  const auto drive = dir / "drive";
  const auto game = drive / "Games" / "GTA6";
  write_bytes(game / "game_scarlett_master.exe", "MZ");
  write_bytes(game / "shaders.rpf", "RPF");
  game_folder::FolderScanRegistry registry;
  std::vector<game_folder::ScanDrive> drives{{"D", drive, std::nullopt}};
  // Each call builds a new environment around the same registry, which is how the cancel body and
  // the search body meet. The drive list is read through a reference, so clearing the vector later
  // changes what the next search sees.
  const ScanEnvironmentSource source = [&registry, &drives] {
    game_folder::ScanEnvironment env;
    env.registry = &registry;
    env.machine.list_drives = [&drives] { return drives; };
    // An empty but successful process list keeps games running on the test computer from having
    // any effect on the search.
    env.machine.list_processes = [](const std::vector<std::string>&) {
      return Result<std::vector<discovery::RunningProcess>, IoError>(std::vector<discovery::RunningProcess>{});
    };
    return env;
  };
  const auto find = [&](shell::CommandCall c) { answer_find_legacy_game_folder(std::move(c), runtime, source); };
  // This body returns its result instead of resolving the call, so the adapter passes the result
  // on to the resolver.
  const auto cancel = [&](shell::CommandCall c) { c.resolver.answer(answer_cancel_game_folder_scan(c, source)); };
  auto found = answered(call_body("find_legacy_game_folder", find, json::Object{{"gameKey", "gta6"}, {"scanId", "scan-1"}}));
  // The folder found lies in this run's temporary drive; the record names
  // it as a player's drive does, so that it stays the same from run to run.
  ASSERT_TRUE(found.is_object() && found.as_object().find("folders") != nullptr);
  // The directory is compared with the planted folder before it is overwritten, so replacing it
  // cannot hide a wrong find.
  for (auto& folder : found.as_object().find("folders")->as_array()) {
    ASSERT_EQ(*folder.as_object().find("directory"), json::Value(game.string()));
    folder.as_object().insert_or_assign("directory", json::Value("D:\\Games\\Grand Theft Auto VI"));
  }
  // The scan can still be registered when its answer arrives, and the next search could then be
  // told busy. The loop waits at most 400 times 10 ms, about four seconds.
  for (int i = 0; i < 400 && registry.has_active_scan(); ++i) std::this_thread::sleep_for(10ms);
  drives.clear();
  const auto nothing = answered(call_body("find_legacy_game_folder", find, json::Object{{"gameKey", "gta6"}, {"scanId", "scan-2"}}));
  for (int i = 0; i < 400 && registry.has_active_scan(); ++i) std::this_thread::sleep_for(10ms);
  // No scan with this id exists yet, so the cancel is kept for later. The search under "early" in
  // the chain below runs into it and gives the cancelled form.
  const auto cancelled_early = answered(call_body("cancel_game_folder_scan", cancel, json::Object{{"scanId", "early"}}));
  // The id "bad_id" is refused for its underscore, and pbz is refused as a game this command does
  // not search for. The busy form is taken from its constant, which spares the test from holding
  // one search open while starting another.
  EXPECT_TRUE(RecordedForms::command("find_legacy_game_folder")
                  .answer("found", found)
                  .answer("notFound", nothing)
                  .error("cancelled", refused(call_body("find_legacy_game_folder", find, json::Object{{"gameKey", "gta6"}, {"scanId", "early"}})))
                  .error("invalidScanId",
                         refused(call_body("find_legacy_game_folder", find, json::Object{{"gameKey", "gta6"}, {"scanId", "bad_id"}})))
                  .error("unsupportedGame", refused(call_body("find_legacy_game_folder", find, json::Object{{"gameKey", "pbz"}, {"scanId", "a"}})))
                  .error("busy", text_value(game_folder::scan_busy))
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("cancel_game_folder_scan")
                  .answer("cancelled", cancelled_early)
                  .error("missingArgument", refused(call_body("cancel_game_folder_scan", cancel, json::Object{})))
                  .matches_checked_in());

  // The emitter stores each payload in a local vector, and the two calls have filled it by the
  // time they return. A drive letter and a mount point are recorded separately because their
  // payload texts are formed differently.
  std::vector<json::Value> progress;
  const game_folder::EmitEvent emit = [&progress](std::string_view, json::Value payload) {
    progress.push_back(std::move(payload));
  };
  game_folder::emit_folder_scan_progress(emit, "scan-1", "D");
  game_folder::emit_folder_scan_progress(emit, "scan-1", "/mnt/games");
  // The count is asserted, ending the test on a mismatch, because the lines below index both
  // entries.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_TRUE(RecordedForms::event(std::string(game_folder::folder_scan_progress_event))
                  .payload("driveLetter", progress[0])
                  .payload("mountPoint", progress[1])
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::game_finder

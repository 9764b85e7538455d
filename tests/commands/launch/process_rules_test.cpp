/*
 * Tests how running processes are tied to games, and how game folders are compared and chosen.
 * Hand-made process lists go through the name and folder rules and through the watch, which
 * compares each snapshot with the matches kept from the call before and reports only the
 * differences. Other tests start real children and look them up in the system's process list, or
 * map Wine paths through a prefix built on disk. The last group covers the folder side: normalized
 * roots, candidates for a version, and the process names taken from finder rules.
 */
#include "commands/launch/process_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/text/path_text.hpp"
#include "launch_fixture.hpp"
#include "platform/process_list.hpp"
#include "support/temp_dir.hpp"

namespace ridod::launch {
namespace {

// Builds a process entry without starting anything. Leaving out the image stands for a process
// whose program path could not be read, and the default user id 1000 is the one the watch tests
// pass as the current user. The creation value follows from the pid, so pid 10 gets 110 and the
// same pid keeps the same value across snapshots.
platform::RunningProcess listed(std::uint32_t pid, std::string name, std::optional<std::string> image,
                                std::optional<std::uint32_t> uid = 1000) {
  platform::RunningProcess p;
  p.pid = pid;
  p.name = std::move(name);
  if (image) p.image = std::filesystem::path(*image);
  p.user_id = uid;
  p.creation = 100 + pid;
  return p;
}

TEST(GameProcessRules, MatchNamesWholeAndFoldersByTheirSeparatorEndedPrefix) {
  struct Row {
    const char* what;
    const char* game;
    // nullopt means no folder is known, and then the name alone decides.
    std::optional<std::string> folder;
    platform::RunningProcess process;
    bool running;
  };
  // Both sides are compared without regard to case, and the folder ends in a separator before the
  // prefix test. "/games/PoE" becomes "\games\poe\", which begins "\games\poe\pathofexile.exe" but
  // not "\games\poe2\pathofexile.exe"; without the separator the sibling folder would match. For
  // lostark the last folder is dropped first, so a program in Binaries next to EFGame still
  // counts.
  const std::vector<Row> rows = {
      {"name in other case, no folder", "poe2", std::nullopt, listed(5, "pathofexile_x64steam.EXE", "/x/a.exe"), true},
      {"name that only begins alike", "poe1", std::nullopt, listed(5, "PathOfExile.exe.bak", "/g/PathOfExile.exe.bak"), false},
      {"inside the folder", "poe1", "/games/PoE", listed(5, "PathOfExile.exe", "/games/PoE/PathOfExile.exe"), true},
      {"folder and image differ in case", "poe1", "/Games/POE", listed(5, "PathOfExile.exe", "/games/poe/PathOfExile.exe"), true},
      {"folder with a trailing separator", "poe1", "/games/PoE/", listed(5, "PathOfExile.exe", "/games/PoE/bin/PathOfExile.exe"), true},
      {"sibling folder with a longer name", "poe1", "/games/PoE", listed(5, "PathOfExile.exe", "/games/PoE2/PathOfExile.exe"), false},
      {"image unreadable counts as running", "poe1", "/games/PoE", listed(5, "PathOfExile.exe", std::nullopt), true},
      {"game without names", "torchlightInfinite", std::nullopt, listed(5, "torchlight.exe", "/t/torchlight.exe"), false},
      {"lostark game folder is the one above efgame", "lostark", "/g/LostArk/EFGame", listed(5, "LOSTARK.exe", "/g/LostArk/Binaries/Win64/LOSTARK.exe"), true},
  };
  for (const Row& row : rows) {
    const std::vector<platform::RunningProcess> snapshot = {row.process};
    EXPECT_EQ(game_process_running_in(row.game, row.folder, snapshot), row.running) << row.what;
  }
  EXPECT_FALSE(game_process_running_in("poe1", std::nullopt, {}));
}

// An unreadable process list counts as the game running, so a failed read cannot pass for proof
// that the game is closed. The answer is limited to gta6: the same process list gives false for
// poe1.
TEST(GameProcessRules, TheGtaCheckAnswersRunningWhenTheListCannotBeRead) {
  const std::vector<platform::RunningProcess> with_game = {listed(9, "GAME_SCARLETT_MASTER.exe", "/g/x.exe")};
  const std::vector<platform::RunningProcess> without = {listed(9, "other.exe", "/g/x.exe")};
  EXPECT_TRUE(find_known_gta6_launcher_processes("gta6", with_game));
  EXPECT_FALSE(find_known_gta6_launcher_processes("gta6", without));
  EXPECT_FALSE(find_known_gta6_launcher_processes("poe1", with_game));
  // Error stands in for the whole list here, unlike an empty list, which would mean that no
  // process was found.
  const Result<std::vector<platform::RunningProcess>, IoError> unreadable = fail(IoError::from_os(5, "denied"));
  EXPECT_TRUE(find_known_gta6_launcher_processes("gta6", unreadable));
  EXPECT_EQ(gta6_executable_names.size(), 11U);
  // The table holds lower-case names while the process above is listed in capitals, so the match
  // has to ignore case.
  EXPECT_EQ(gta6_executable_names.front(), "game_scarlett_master.exe");
}

TEST(GameProcessWatch, ReportsStartsOnceAndExitsWhenTheProcessOrTheWatchGoes) {
  const std::vector<WatchedInstall> watched = {{"poe2", std::nullopt, "/games/PoE2"},
                                               {"lostark", "ru", "/g/LostArk/efgame"}};
  // Carries the matches from one call to the next and is updated by each call, so the steps below
  // depend on their order.
  WatchMatches previous;
  // Four processes, two events: pid 12 runs outside both watched folders, and pid 0 gives no event
  // although its image lies inside the poe2 folder.
  std::vector<platform::RunningProcess> snapshot = {
      listed(10, "PathOfExile_x64Steam.exe", "/games/PoE2/PathOfExile_x64Steam.exe"),
      listed(11, "LOSTARK.exe", "/g/LostArk/Binaries/LOSTARK.exe"),
      listed(12, "PathOfExile.exe", "/elsewhere/PathOfExile.exe"),
      listed(0, "PathOfExile.exe", "/games/PoE2/PathOfExile.exe")};
  auto events = compute_game_process_events(watched, snapshot, 1000, previous);
  // Stops the test here on a wrong count, since the lines below index into the vector.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].install.game, "lostark");  // key order: "\g\lostark\efgame" < "\games\poe2"
  // The install comes back as it was written in the watch list, although the match was made
  // against the folder above efgame.
  EXPECT_EQ(events[0].install.install_root, "/g/LostArk/efgame");
  EXPECT_EQ(events[0].pid, 11U);
  EXPECT_EQ(events[1].pid, 10U);
  EXPECT_EQ(events[1].state, ProcessState::started);
  // The same snapshot again yields nothing, because both matches are already in previous.
  EXPECT_TRUE(compute_game_process_events(watched, snapshot, 1000, previous).empty());

  // Removes pid 10, the first entry. Its exit event can only be built from previous, as the
  // process is no longer in the snapshot.
  snapshot.erase(snapshot.begin());
  events = compute_game_process_events(watched, snapshot, 1000, previous);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].pid, 10U);
  EXPECT_EQ(events[0].state, ProcessState::exited);

  // pid 11 is still running, but with nothing watched its match is gone, and that is reported as
  // an exit too.
  events = compute_game_process_events({}, snapshot, 1000, previous);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].state, ProcessState::exited);
  EXPECT_EQ(game_process_event_view(events[0]),
            json::Value(json::Object{{"game", "lostark"},
                                     {"installRoot", "/g/LostArk/efgame"},
                                     {"pid", 11U},
                                     {"region", "ru"},
                                     {"state", "exited"}}));
}

// Without an image there is no folder to compare, so the watch falls back on the user id. This is
// stricter than game_process_running_in, which takes no user id and counts a process with an
// unreadable image as running.
TEST(GameProcessWatch, AProcessWithoutImageCountsOnlyWhenItRunsAsThisUser) {
  // The third install shares folder "/a" with the first but belongs to another game, so an
  // AION2.exe process must not match it.
  const std::vector<WatchedInstall> watched = {{"aion2", std::nullopt, "/a"}, {"aion2", std::nullopt, "/b"},
                                               {"throneAndLiberty", std::nullopt, "/a"}};
  WatchMatches previous;
  const std::vector<platform::RunningProcess> other_user = {listed(20, "AION2.exe", std::nullopt, 1001)};
  EXPECT_TRUE(compute_game_process_events(watched, other_user, 1000, previous).empty());
  const std::vector<platform::RunningProcess> own = {listed(20, "AION2.exe", std::nullopt, 1000)};
  const auto events = compute_game_process_events(watched, own, 1000, previous);
  ASSERT_EQ(events.size(), 2U);  // one per watched install of the game
  EXPECT_EQ(events[0].install.install_root, "/a");
  EXPECT_EQ(events[1].install.install_root, "/b");
  // With the current user unknown the process can no longer be shown to be this user's, so the two
  // matches from the previous call end although the process is still listed.
  EXPECT_TRUE(compute_game_process_events(watched, own, std::nullopt, previous).size() == 2U);  // both exit
}

TEST(ProcessSnapshot, NamesARunningStubByTheExecutableNameItWasCopiedUnder) {
  ridod::testing::TempDir home;
  const auto exe = fixture::install_stub(home / "PoE", "PathOfExile.exe");
  // The stub knows no mode called "sleep" and so takes its default, sleeping for a minute. That
  // keeps the child alive while the snapshot is taken.
  auto child = platform::start_child({exe, {"sleep"}, exe.parent_path(), {}});
  ASSERT_TRUE(child.has_value());
  auto snapshot = platform::snapshot_running_processes();
  ASSERT_TRUE(snapshot.has_value());
  const auto found = std::find_if(snapshot->begin(), snapshot->end(),
                                  [&](const platform::RunningProcess& p) { return p.pid == child->pid(); });
  ASSERT_NE(found, snapshot->end());
  EXPECT_EQ(found->name, "PathOfExile.exe");
  // The system reports the resolved program path, so the expected one is made canonical as well; a
  // temp folder reached through a link would otherwise differ.
  EXPECT_EQ(found->image, std::filesystem::canonical(exe));
  EXPECT_EQ(found->user_id, platform::current_user_id());
  EXPECT_TRUE(found->creation.has_value());
  EXPECT_TRUE(game_process_running_in("poe1", (home / "PoE").string(), *snapshot));
  ASSERT_TRUE(child->terminate().has_value());
  // Each poll waits zero milliseconds, which leaves the pacing to wait_until. Seeing the exit here
  // also keeps the child from outliving the temp folder its program lies in.
  EXPECT_TRUE(fixture::wait_until([&] { return *child->wait_for_exit(std::chrono::milliseconds(0)); }));
}

TEST(ProcessSnapshot, MapsWineProgramPathsThroughThePrefixDriveLinks) {
  ridod::testing::TempDir home;
  std::filesystem::create_directories(home / "pfx" / "drive_c" / "Games");
  std::filesystem::create_directories(home / "pfx" / "dosdevices");
  // A relative link target is resolved from the folder holding the link, so "../drive_c" in
  // dosdevices leads to pfx/drive_c.
  std::filesystem::create_symlink("../drive_c", home / "pfx" / "dosdevices" / "c:");
  const auto real = std::filesystem::canonical(home / "pfx" / "drive_c");
  // The drive letter is lowered to find the link "c:" and the backslashes become separators.
  // PBZ.exe is never created, so the mapping must not require the program to exist.
  EXPECT_EQ(platform::map_wine_program_path(home / "pfx", "C:\\Games\\PBZ.exe"), real / "Games" / "PBZ.exe");
  // A path that starts with a slash needs no drive link; it is only tidied, here from
  // "/opt/x/../game.exe" to "/opt/game.exe".
  EXPECT_EQ(platform::map_wine_program_path(home / "pfx", "/opt/x/../game.exe"), "/opt/game.exe");
  // The prefix has no link for drive d, and the next path has neither a drive nor a leading slash,
  // so neither can be placed.
  EXPECT_FALSE(platform::map_wine_program_path(home / "pfx", "D:\\x.exe").has_value());
  EXPECT_FALSE(platform::map_wine_program_path(home / "pfx", "x.exe").has_value());
  EXPECT_TRUE(platform::is_wine_loader_name("wine64-preloader"));
  // Beginning with "wine" is not enough to be a loader name.
  EXPECT_FALSE(platform::is_wine_loader_name("winecfg"));
}

// A Windows program started through Wine is first a shell running Wine's
// launcher script: already then it is known by the program it starts, not
// by the shell; a shell running any other script stays the shell.
TEST(ProcessSnapshot, AShellRunningWinesLauncherScriptIsTheProgramItStarts) {
  ridod::testing::TempDir home;
  // The shell stays (no last command it could replace itself with).
  ridod::testing::write_bytes(home / "bin" / "wine", "sleep 30\n:\n");
  // The content equals that of the wine script, so the script's file name is the only thing that
  // can make the results differ.
  ridod::testing::write_bytes(home / "bin" / "run.sh", "sleep 30\n:\n");
  struct Case {
    const char* script;
    bool hosted;
  };
  for (const Case c : {Case{"wine", true}, Case{"run.sh", false}}) {
    SCOPED_TRACE(c.script);
    // The "-e" before the script means the script is not simply the shell's first argument.
    // Game.exe does not exist, so its path can only come from the command line.
    auto child = platform::start_child(
        {"/bin/sh", {"-e", (home / "bin" / c.script).string(), "/opt/Games/Game.exe", "-x"}, home.path(), {}});
    ASSERT_TRUE(child.has_value());
    // The child is named by its program once the shell has started.
    Result<std::filesystem::path, IoError> image = fail(IoError::custom(IoErrorKind::not_found, "not yet"));
    // Right after the start the child may not show its final program yet, so this polls until a
    // fitting name appears. The wait's own result is not used: image keeps the last answer, and
    // the checks below judge it.
    fixture::wait_until([&] {
      image = platform::running_program_path(child->pid());
      if (!image) return false;
      if (c.hosted) return image->filename() == "Game.exe";
      // /bin/sh is a link to a different shell on different systems, so the resolved name may be
      // any of these.
      return image->filename() == "dash" || image->filename() == "bash" || image->filename() == "sh";
    });
    ASSERT_TRUE(image.has_value());
    if (c.hosted) {
      EXPECT_EQ(*image, std::filesystem::path("/opt/Games/Game.exe"));
    } else {
      EXPECT_NE(*image, std::filesystem::path("/opt/Games/Game.exe"));
      EXPECT_TRUE(image->filename() == "dash" || image->filename() == "bash" || image->filename() == "sh")
          << image->string();
    }
    ASSERT_TRUE(child->terminate().has_value());
    EXPECT_TRUE(fixture::wait_until([&] { return *child->wait_for_exit(std::chrono::milliseconds(0)); }));
  }
}

TEST(GameFolderLookups, OneRealFolderGivesOneNormalizedRoot) {
  ridod::testing::TempDir home;
  const auto real = home / "Games" / "GTA6";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, home / "Link");
  const std::string expected = normalized_install_root("gta6", real.string());
  EXPECT_EQ(expected, text::normalize_windows_path_text(std::filesystem::canonical(real).string()));
  // A trailing slash, a link to the folder and a link with a trailing slash must all give the root
  // of the real folder; otherwise one install could appear under several roots.
  for (const std::string& writing : {real.string() + "/", (home / "Link").string(), (home / "Link/").string()}) {
    EXPECT_EQ(normalized_install_root("gta6", writing), expected) << writing;
  }
  // A folder that does not exist keeps the text it was given.
  EXPECT_EQ(normalized_install_root("gta6", (home / "Gone/").string()),
            text::normalize_windows_path_text((home / "Gone").string()));
}

TEST(GameFolderLookups, CandidatesSkipFoldersChosenForAnotherVersion) {
  ridod::testing::TempDir home;
  const auto folder = home / "Game";
  fixture::install_stub(folder, "game.exe");
  // Satisfied by a file called game.exe, which the stub provides; other_rule asks for other.exe,
  // which the folder lacks.
  content_rules::FolderRule rule;
  rule.anyOf = {{content_rules::Marker{"game.exe", content_rules::MarkerKind::file, std::nullopt}}};
  content_rules::FolderRule other_rule;
  other_rule.anyOf = {{content_rules::Marker{"other.exe", content_rules::MarkerKind::file, std::nullopt}}};
  const std::string root = normalized_install_root("poe1", folder.string());
  const std::string canonical = std::filesystem::canonical(folder).string();
  struct Case {
    const char* name;
    ChosenFolders chosen;
    const content_rules::FolderRule* rule;
    bool candidate;
  };
  // Only a choice that names this same folder for a different version rules it out. The row with
  // the added "/" shows that the folders are compared after normalizing, and a current choice
  // without a version excludes nothing.
  const std::vector<Case> cases = {
      {"nothing chosen", {}, &rule, true},
      {"chosen for this version", {ChosenFolders::Current{folder.string(), "v1"}, {}}, &rule, true},
      {"current for another version", {ChosenFolders::Current{folder.string() + "/", "v2"}, {}}, &rule, false},
      {"current without a version", {ChosenFolders::Current{folder.string(), std::nullopt}, {}}, &rule, true},
      {"remembered for another version", {std::nullopt, {{"v2", folder.string()}}}, &rule, false},
      {"remembered for this version", {std::nullopt, {{"v1", folder.string()}}}, &rule, true},
      {"another folder remembered", {std::nullopt, {{"v2", (home / "Elsewhere").string()}}}, &rule, true},
      {"folder fails the rule", {}, &other_rule, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The context holds pointers to the row's choice and rule, so both must stay alive until the
    // lookup below is done.
    const VersionFolderContext context{&c.chosen, "poe1", "v1", c.rule};
    const auto found = version_folder_candidate(context, root, folder.string());
    ASSERT_EQ(found.has_value(), c.candidate);
    if (found) {
      // A candidate pairs the normalized root, used for comparing, with the canonical path on
      // disk.
      EXPECT_EQ(*found, (FolderCandidate{root, canonical}));
    }
  }
}

// Names come only from rules of kind "process": Ignored.exe is dropped although its steam rule
// belongs to the same game as a process rule. A game with no rules adds nothing.
TEST(GameFolderLookups, FinderProcessNamesAreTheProcessRulesLowercased) {
  content_rules::FinderRule process_rule;
  process_rule.kind = "process";
  process_rule.exes = {"Game.EXE", "launcher.exe"};
  content_rules::FinderRule steam_rule;
  steam_rule.kind = "steam";
  steam_rule.exes = {"Ignored.exe"};
  content_rules::FinderRule second;
  second.kind = "process";
  second.exes = {"PBZ.exe"};
  const std::map<std::string, std::vector<content_rules::FinderRule>> table = {
      {"a-game", {process_rule, steam_rule}}, {"pbz", {second}}, {"empty", {}}};
  EXPECT_EQ(finder_process_names(table), (std::vector<std::string>{"game.exe", "launcher.exe", "pbz.exe"}));
  EXPECT_TRUE(finder_process_names({}).empty());
}

}  // namespace
}  // namespace ridod::launch

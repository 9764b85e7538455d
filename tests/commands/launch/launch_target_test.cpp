/*
 * Follows a launch target from its stored form to a started game: which targets are allowed,
 * whether the JSON form reads back to an equal value, and what opening one does. Store addresses,
 * including those read from .url files, go to an opener port, and executables go to a starter
 * port. Most opening tests use recording ports and inspect what reached them, while two use the
 * desktop ports and attempt real process starts. The test that needs a second disk runs in a child
 * process with its own mounts and reports back through a file.
 */
#include "commands/launch/launch_target.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include "launch_fixture.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::launch {
namespace {

using fixture::install_stub;
using fixture::RecordingOpener;
using fixture::RecordingStarter;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// The check looks at real files, so the folder is filled first: rows that name a file not created
// here are refused even though their extension is right.
TEST(LaunchTargetCheck, AllowsOnlyStoreAddressesShortcutsAndExecutablesInsideTheFolder) {
  TempDir home;
  const auto game = home / "Game";
  write_bytes(game / "Game.exe", "x");
  write_bytes(game / "Play.URL", "[InternetShortcut]\nURL=steam://rungameid/1\n");
  write_bytes(game / "Play.lnk", "x");
  write_bytes(game / "Play.link", "x");
  write_bytes(game / "Game.bin", "x");
  write_bytes(home / "Other" / "Other.exe", "x");
  // A directory with the right extension and place, so the refusal rests on its not being a file.
  std::filesystem::create_directories(game / "Folder.exe");
  // By its text this path lies inside the game folder, but it resolves to Other.exe outside it.
  // The row is refused only if links are followed before the folder comparison.
  std::filesystem::create_symlink(home / "Other" / "Other.exe", game / "Linked.exe");
  const std::optional<std::filesystem::path> folder = game;
  const std::optional<std::filesystem::path> none;

  // The folder matters to executables, which must lie inside it. Address and shortcut rows pass
  // none and can still be allowed.
  struct Row {
    const char* what;
    LaunchTarget target;
    std::optional<std::filesystem::path> folder;
    bool allowed;
  };
  // Neighbouring rows mark the edge of a rule. A Steam address needs the slash after rungameid and
  // matches in any letter case; an argument may hold a space but not a double quote. The .lnk row
  // is allowed here although opening such a shortcut is refused in a later test, so passing this
  // check does not promise a start.
  const std::vector<Row> rows = {
      {"steam address", UrlTarget{"steam://rungameid/238960"}, none, true},
      {"steam address in capitals", UrlTarget{"STEAM://RUNGAMEID/238960"}, none, true},
      {"steam prefix without slash", UrlTarget{"steam://rungameid"}, none, false},
      {"steam address of another path", UrlTarget{"steam://install/238960"}, none, false},
      {"vk play address", UrlTarget{"vkplay://play/0.2001086"}, none, true},
      {"epic address as the library builds it",
       UrlTarget{"com.epicgames.launcher://apps/a%3Ab%3Ac?action=launch&silent=true"}, none, true},
      {"web address", UrlTarget{"https://example.invalid/"}, none, false},
      {"file address", UrlTarget{"file:///bin/sh"}, none, false},
      {"url shortcut in capitals", ShortcutTarget{(game / "Play.URL").string()}, none, true},
      {"lnk shortcut", ShortcutTarget{(game / "Play.lnk").string()}, none, true},
      {"four-letter extension", ShortcutTarget{(game / "Play.link").string()}, none, false},
      {"missing shortcut", ShortcutTarget{(game / "Gone.url").string()}, none, false},
      {"executable", ExeTarget{(game / "Game.exe").string(), {}}, folder, true},
      {"executable with spaced arguments", ExeTarget{(game / "Game.exe").string(), {"-a b", "c"}}, folder, true},
      {"quote in an argument", ExeTarget{(game / "Game.exe").string(), {"-name=\"x\""}}, folder, false},
      {"not an exe", ExeTarget{(game / "Game.bin").string(), {}}, folder, false},
      {"folder named like an exe", ExeTarget{(game / "Folder.exe").string(), {}}, folder, false},
      {"missing exe", ExeTarget{(game / "Gone.exe").string(), {}}, folder, false},
      {"exe outside the folder", ExeTarget{(home / "Other" / "Other.exe").string(), {}}, folder, false},
      {"link leading outside the folder", ExeTarget{(game / "Linked.exe").string(), {}}, folder, false},
  };
  for (const Row& row : rows) {
    auto checked = check_launch_target_allowed(row.target, row.folder);
    EXPECT_EQ(checked.has_value(), row.allowed) << row.what;
    // Every refusal carries the same text, whichever rule turned the target down.
    if (!checked) {
      EXPECT_EQ(checked.error(), "这个启动方式不能用") << row.what;
    }
  }
}

// Writing and then reading must give an equal value for each kind of target. The argument "b c"
// shows that arguments stay separate list items and are not joined and split again.
TEST(LaunchTargetForm, ReadsWhatItWritesAndRefusesOtherShapes) {
  const std::vector<LaunchTarget> targets = {UrlTarget{"steam://rungameid/1"}, ExeTarget{"/g/Game.exe", {"-a", "b c"}},
                                             ShortcutTarget{"/d/Game.url"}};
  for (const auto& target : targets) {
    auto read = read_launch_target(games::write_launch_target_value(target));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, target);
  }
  // The kind and url are valid by themselves, so the unknown member "more" is what causes the
  // refusal: extra members are not ignored.
  json::Object extra;
  extra.insert_or_assign("kind", "url");
  extra.insert_or_assign("url", "steam://rungameid/1");
  extra.insert_or_assign("more", true);
  EXPECT_FALSE(read_launch_target(json::Value(extra)).has_value());
  // The url member is present but the kind is unknown, so a reader that went by the members alone
  // would wrongly accept it.
  json::Object other;
  other.insert_or_assign("kind", "script");
  other.insert_or_assign("url", "x");
  EXPECT_FALSE(read_launch_target(json::Value(other)).has_value());
}

// The same address is opened first with a willing opener and later with a refusing one, so the
// failure text can be tied to the opener's answer.
TEST(LaunchTargetOpen, StoreAddressesGoToTheOpenerAndItsFailureNamesTheStore) {
  auto opener = std::make_shared<RecordingOpener>();
  auto starter = std::make_shared<RecordingStarter>();
  auto ports = fixture::recording_ports(opener, starter);
  ASSERT_TRUE(open_launch_target(UrlTarget{"steam://rungameid/238960"}, ports).has_value());
  EXPECT_EQ(opener->opened, std::vector<std::string>{"steam://rungameid/238960"});
  // Set after the successful call above; from here on the opener turns down the addresses it is
  // given.
  opener->refuse = true;
  // No program takes the address: the player reads which store did not
  // answer, never a Windows shell code.
  const struct {
    const char* address;
    const char* text;
  } cases[] = {
      {"steam://rungameid/238960", "启动游戏失败：这台电脑上没有程序接手 Steam 的启动链接。请确认 Steam 已经安装并正在运行。"},
      {"STEAM://rungameid/1", "启动游戏失败：这台电脑上没有程序接手 Steam 的启动链接。请确认 Steam 已经安装并正在运行。"},
      {"vkplay://play/1", "启动游戏失败：这台电脑上没有程序接手 VK Play 的启动链接。请确认 VK Play 已经安装并正在运行。"},
      {"com.epicgames.launcher://apps/x?action=launch",
       "启动游戏失败：这台电脑上没有程序接手 Epic Games 的启动链接。请确认 Epic Games 已经安装并正在运行。"},
  };
  for (const auto& c : cases) {
    auto refused = open_launch_target(UrlTarget{c.address}, ports);
    ASSERT_FALSE(refused.has_value()) << c.address;
    EXPECT_EQ(refused.error(), c.text) << c.address;
    EXPECT_EQ(refused.error().find("错误码"), std::string::npos) << c.address;
  }
  // A refused address must not fall back to starting a program.
  EXPECT_TRUE(starter->commands.empty());
}

// Opening a .url file means reading the address out of it and passing that address on, not handing
// over the file.
TEST(LaunchTargetOpen, InternetShortcutsOpenOnlyTheStoreAddressTheyHoldAndLinkShortcutsAreRefused) {
  TempDir home;
  // Windows line ends and a key before URL: the address must be found on the third line and reach
  // the opener without its trailing carriage return.
  write_bytes(home / "Steam.url", "[InternetShortcut]\r\nIconIndex=0\r\nURL=steam://rungameid/238960\r\n");
  // The section is right but the address is not a store's, so the address rules also apply to what
  // a file holds.
  write_bytes(home / "File.url", "[InternetShortcut]\nURL=file:///usr/bin/xterm\n");
  // A valid store address under another section does not count.
  write_bytes(home / "Other.url", "[Other]\nURL=steam://rungameid/1\n");
  write_bytes(home / "Game.lnk", "L\0\0\0");
  auto opener = std::make_shared<RecordingOpener>();
  auto ports = fixture::recording_ports(opener, std::make_shared<RecordingStarter>());
  ASSERT_TRUE(open_launch_target(ShortcutTarget{(home / "Steam.url").string()}, ports).has_value());
  EXPECT_EQ(opener->opened, std::vector<std::string>{"steam://rungameid/238960"});
  for (const char* name : {"File.url", "Other.url", "Game.lnk"}) {
    auto opened = open_launch_target(ShortcutTarget{(home / name).string()}, ports);
    ASSERT_FALSE(opened.has_value()) << name;
    EXPECT_EQ(opened.error(), "这个启动方式不能用") << name;
  }
  // The count is still one from the first shortcut, so the three refused files never got as far as
  // the opener.
  EXPECT_EQ(opener->opened.size(), 1U);
}

// Both refused files lead to a valid store address, so neither refusal can be put down to the
// content.
TEST(LaunchTargetOpen, AnInternetShortcutThroughALinkOrOverTheCapIsRefusedUnread) {
  TempDir home;
  write_bytes(home / "elsewhere" / "Real.url", "[InternetShortcut]\nURL=steam://rungameid/238960\n");
  std::filesystem::create_symlink(home / "elsewhere" / "Real.url", home / "Linked.url");
  // The address stands at the very start and the padding after it pushes the size past the cap. A
  // reader that merely cut the file at the cap would still find the address and open it.
  std::string big = "[InternetShortcut]\nURL=steam://rungameid/238960\n";
  big.append(internet_shortcut_cap, ';');
  write_bytes(home / "Big.url", big);
  std::string at_cap = "[InternetShortcut]\nURL=steam://rungameid/238960\n";
  // Padding to exactly the cap shows that the limit itself is allowed. The text ends with a
  // newline, so the padding forms a line of its own and does not become part of the address.
  at_cap.resize(internet_shortcut_cap, ';');
  write_bytes(home / "AtCap.url", at_cap);
  auto opener = std::make_shared<RecordingOpener>();
  auto ports = fixture::recording_ports(opener, std::make_shared<RecordingStarter>());
  for (const char* name : {"Linked.url", "Big.url"}) {
    auto opened = open_launch_target(ShortcutTarget{(home / name).string()}, ports);
    ASSERT_FALSE(opened.has_value()) << name;
    EXPECT_EQ(opened.error(), "这个启动方式不能用") << name;
  }
  EXPECT_TRUE(opener->opened.empty());
  ASSERT_TRUE(open_launch_target(ShortcutTarget{(home / "AtCap.url").string()}, ports).has_value());
  EXPECT_EQ(opener->opened, std::vector<std::string>{"steam://rungameid/238960"});
}

// A real start with the desktop ports: the stub records the folder and arguments it received,
// which proves more than a recorded command would.
TEST(LaunchTargetOpen, ANativeExecutableStartsWithItsArgumentVectorInItsOwnFolder) {
  TempDir home;
  const auto exe = install_stub(home / "My Game", "Game.exe");
  auto ports = desktop_launch_ports();
  // The arguments would come apart if a shell saw them: "two words" would split and the semicolon
  // would begin a second command. Each must arrive as one argument, and the folder's name has a
  // space for the same reason.
  ASSERT_TRUE(open_launch_target(ExeTarget{exe.string(), {"exit", "two words", "-x=1;echo no"}}, ports).has_value());
  EXPECT_EQ(fixture::wait_for_start_record(exe),
            "cwd=" + (home / "My Game").string() + "\narg=exit\narg=two words\narg=-x=1;echo no\n");
}

// The test passes no prefix; it has to be worked out from the executable's path, here the folder
// that holds drive_c and system.reg.
TEST(LaunchTargetOpen, AWindowsProgramInAPrefixStartsThroughWineWithThatPrefix) {
  TempDir home;
  const auto prefix = home / "prefix";
  const auto exe = prefix / "drive_c" / "Games" / "PoE" / "PathOfExile.exe";
  // The length is given because the bytes contain zeros; built from a plain C string, the content
  // would stop after three bytes.
  write_bytes(exe, std::string("MZ\x90\0\3\0\0\0", 8));
  write_bytes(prefix / "system.reg", "WINE REGISTRY Version 2\n");
  auto starter = std::make_shared<RecordingStarter>();
  // The command is recorded but not run, so Wine need not be installed. The call then reports a
  // failure with code 2, which is expected here; the recorded command is what matters.
  starter->start_for_real = false;
  auto ports = fixture::recording_ports(std::make_shared<RecordingOpener>(), starter);
  auto opened = open_launch_target(ExeTarget{exe.string(), {"--lang", "zh cn"}}, ports);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "启动游戏失败，错误码 2");
  ASSERT_EQ(starter->commands.size(), 1U);
  const auto& command = starter->commands.front();
  EXPECT_EQ(command.program, "wine");
  // Wine gets the full path of the program as its first argument, followed by the target's own
  // arguments, unchanged and still separate.
  EXPECT_EQ(command.arguments, (std::vector<std::string>{exe.string(), "--lang", "zh cn"}));
  EXPECT_EQ(command.working_folder, exe.parent_path());
  ASSERT_EQ(command.environment.size(), 1U);
  EXPECT_EQ(command.environment.front(), (std::pair<std::string, std::string>{"WINEPREFIX", prefix.string()}));
}

// Prefixes moved to another disk (a tmpfs in a child with mounts of its
// own) and linked back, as players do to make room: the prefix a Windows
// program starts in, by the path it is given. The default prefix is the
// one WINEPREFIX names.
TEST(LaunchTargetOpen, AProgramOnAPrefixsDriveLinkedToAnotherDiskStartsInThatPrefix) {
  // Exit codes of the child: no_mount tells the parent to skip the test, so a machine that forbids
  // mounting does not count as a failure.
  enum Ending : int { ran = 0, no_mount = 3 };
  // Made by the parent before the child starts, so the report outlives the child's own temporary
  // folder and mounts.
  TempDir results;
  const auto seen = results / "seen";
  const auto child = ridod::testing::run_in_child([&] {
    // The order matters: the child first gets its own mount namespace, then marks all its mounts
    // private. Without the second step the tmpfs could spread to the host's mounts; without the
    // first, the change would be made to the host itself.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return static_cast<int>(no_mount);
    TempDir home;
    const auto other_disk = home / "other disk";
    std::filesystem::create_directories(other_disk);
    // A tmpfs is a file system of its own, so the drive is truly on another device and a search
    // that walks up from it cannot meet the prefix.
    if (::mount("tmpfs", other_disk.c_str(), "tmpfs", 0, "size=16m") != 0) return static_cast<int>(no_mount);
    // A prefix made by Wine, its drive moved to `target` and linked back.
    const auto prefix_moved_to = [&](const std::string& name, const std::filesystem::path& target) {
      const auto prefix = home / name;
      write_bytes(prefix / "system.reg", "WINE REGISTRY Version 2\n");
      std::filesystem::create_directories(prefix / "dosdevices");
      // The link is relative to dosdevices, so it leads to the prefix's drive_c. It may be created
      // before drive_c exists, as a link's target is not checked.
      std::filesystem::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
      std::filesystem::create_directories(target);
      std::filesystem::create_directory_symlink(target, prefix / "drive_c");
      write_bytes(target / "Games" / "PBZ" / "PBZ.exe", "MZ");
      return prefix;
    };
    // The moved folder keeps the name drive_c, so its parent "moved" looks like a prefix by name
    // but has no system.reg. The second prefix's drive is called wine-c and gives no such hint.
    const auto main_prefix = prefix_moved_to("default prefix", other_disk / "moved" / "drive_c");
    const auto other_prefix = prefix_moved_to("其他 prefix", other_disk / "wine-c");
    ::setenv("WINEPREFIX", main_prefix.c_str(), 1);
    // The first row is the hard one: nothing in that path names the prefix, so it can be found
    // only by comparing with where the default prefix's drive leads. The last row must give its
    // own prefix although WINEPREFIX names another.
    const struct {
      const char* name;
      std::filesystem::path exe;
      std::filesystem::path prefix;
    } rows[] = {
        {"the default prefix's drive at its real place, named drive_c there",
         other_disk / "moved" / "drive_c" / "Games" / "PBZ" / "PBZ.exe", main_prefix},
        {"the default prefix's drive through its link", main_prefix / "drive_c" / "Games" / "PBZ" / "PBZ.exe",
         main_prefix},
        {"another prefix's drive through its link", other_prefix / "drive_c" / "Games" / "PBZ" / "PBZ.exe",
         other_prefix},
    };
    std::string report;
    for (const auto& row : rows) {
      auto starter = std::make_shared<RecordingStarter>();
      starter->start_for_real = false;
      auto ports = fixture::recording_ports(std::make_shared<RecordingOpener>(), starter);
      (void)open_launch_target(ExeTarget{row.exe.string(), {}}, ports);
      const std::vector<std::pair<std::string, std::string>> wanted = {{"WINEPREFIX", row.prefix.string()}};
      // Right means exactly one command whose whole environment is the expected WINEPREFIX; a
      // second command or an extra variable counts as wrong.
      const bool right = starter->commands.size() == 1 && starter->commands.front().environment == wanted;
      report += std::string(row.name) + ": ";
      if (right) report += "its prefix";
      // For a wrong row the report lists the variables actually set, so the comparison in the
      // parent shows which prefix was chosen.
      for (const auto& command : starter->commands) {
        if (right) break;
        for (const auto& [name, value] : command.environment) report += name + "=" + value;
      }
      report += "\n";
    }
    (void)::umount2(other_disk.c_str(), MNT_DETACH);
    write_bytes(seen, report);
    return static_cast<int>(ran);
  });
  // Checked before the code, since a child ended by a signal has no exit code to judge.
  ASSERT_TRUE(child.exited) << "signal " << child.signal;
  if (child.code == no_mount) GTEST_SKIP() << "no tmpfs can be mounted here";
  ASSERT_EQ(child.code, ran);
  // The whole report is compared at once, so a failure shows the result of all three rows
  // together.
  EXPECT_EQ(ridod::testing::read_bytes(seen),
            "the default prefix's drive at its real place, named drive_c there: its prefix\n"
            "the default prefix's drive through its link: its prefix\n"
            "another prefix's drive through its link: its prefix\n");
}

TEST(LaunchTargetOpen, AnExecutableThatCannotStartAnswersTheSystemCode) {
  TempDir home;
  // The file exists and is made executable below, but the interpreter it names does not exist, so
  // the failure arises when the system tries to run it, not in an earlier look at the file.
  write_bytes(home / "Game.exe", "#!/nonexistent/interpreter\n");
  std::filesystem::permissions(home / "Game.exe", std::filesystem::perms::owner_all);
  auto ports = desktop_launch_ports();
  auto opened = open_launch_target(ExeTarget{(home / "Game.exe").string(), {}}, ports);
  ASSERT_FALSE(opened.has_value());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the number open.
  EXPECT_EQ(opened.error().rfind("启动游戏失败，错误码 ", 0), 0U);
  // Code 0 would mean success, so its appearance would show that the system's error was lost on
  // the way back.
  EXPECT_NE(opened.error(), "启动游戏失败，错误码 0");
}

}  // namespace
}  // namespace ridod::launch

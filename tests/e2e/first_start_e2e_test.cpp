// The program's own folders are the player's alone from the first moment.
//
// The real program's first start in an empty home, under umask 022 and
// under umask 0: the local data, configuration and cache folders exist as
// 0700 folders of the player, the web view keeps its site data (the front
// end's local storage) and its cache in them, and another user of the
// machine (run as "nobody" where the tests run as root) reaches not one
// entry below them, though the home itself is open to all.
//
// A home an earlier release left open (0755 folders, 0644 files, a GTA6
// slot holding live saves, a session another user planted) is closed at
// the first start of this release, the planted entry set aside unread.
//
// A configuration folder reached through a link (what a dotfiles manager
// makes) keeps the logs and the running marker. A cache folder that cannot
// be had costs the web view only its cache's place; a data folder another
// user owns is never written into, and the window says nothing is kept.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "core/json/json.hpp"
#include "games/slots/gta6_slot_claim.hpp"
#include "games/slots/gta6_slots.hpp"
#include "support/another_user.hpp"
#include "program_run.hpp"

namespace ridod::e2e {
namespace {

using ridod::testing::mode_bits_of;

namespace stdfs = std::filesystem;

constexpr uid_t another_user = ridod::testing::another_uid;

uid_t owner_of(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

// Every entry below `root`, links not followed.
std::vector<stdfs::path> entries_below(const stdfs::path& root) {
  std::vector<stdfs::path> found;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    found.push_back(it->path());
  }
  return found;
}

// The entries of `paths` that the user "nobody" can open (a folder: list),
// tried by a real process of that user. The child only makes system calls:
// the texts are ready before it is forked.
std::vector<std::string> reachable_by_another_user(const std::vector<stdfs::path>& paths) {
  std::vector<std::string> texts;
  for (const auto& path : paths) texts.push_back(path.string() + "\n");
  int out[2];
  if (::pipe(out) != 0) return {"(no pipe)"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setgid(another_user) != 0 || ::setuid(another_user) != 0) ::_exit(90);
    for (const auto& text : texts) {
      const std::string_view path(text.data(), text.size() - 1);
      char name[4096];
      if (path.size() >= sizeof name) continue;
      path.copy(name, path.size());
      name[path.size()] = '\0';
      const int fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      ::close(fd);
      (void)!::write(out[1], text.data(), text.size());
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"(the other user's process failed)"};
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class FolderRun : public ProgramRun {
protected:
  stdfs::path cache() const { return home_folder() / ".cache" / "com.ridod.tidewell"; }

  void wait_for_page() {
    ASSERT_TRUE(wait_until(
        [&] {
          auto state = session_->run("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;");
          return state && *state == json::Value("complete object");
        },
        60s));
  }

  // The page stores something of its own, as after a sign-in, and the web
  // view puts it on disk.
  void store_in_local_storage() {
    ASSERT_TRUE(session_->run("localStorage.setItem('probe', 'account'); return 'stored';"));
    ASSERT_TRUE(wait_until([&] { return stdfs::exists(local() / "localstorage"); }, 60s))
        << "the web view keeps its local storage in the local data folder";
  }

  // The program's three folders, 0700 and the player's, and nothing below
  // them that another user of the machine reaches.
  void expect_folders_private() {
    for (const auto& root : {local(), roaming(), cache()}) {
      EXPECT_EQ(mode_bits_of(root), 0700u) << root;
      EXPECT_EQ(owner_of(root), ::geteuid()) << root;
    }
    std::vector<stdfs::path> every{local(), roaming(), cache()};
    for (const auto& root : {local(), roaming(), cache()}) {
      for (auto& entry : entries_below(root)) {
        EXPECT_EQ(owner_of(entry), ::geteuid()) << entry;
        every.push_back(std::move(entry));
      }
    }
    EXPECT_GT(every.size(), 10u) << "the start and the web view wrote their files";
    if (::geteuid() != 0) return;
    // The home itself is open to the machine: what keeps the other user
    // out is the program's folders alone.
    ASSERT_EQ(reachable_by_another_user({home_folder()}).size(), 1u) << "the home must be open to the other user";
    const auto reached = reachable_by_another_user(every);
    EXPECT_TRUE(reached.empty()) << "another user reached " << reached.size() << " of " << every.size()
                                 << " entries, the first: " << reached.front();
  }
};

// A new, empty home open to the machine (as homes are by default), and a
// umask the run names.
class FirstStartRun : public FolderRun, public ::testing::WithParamInterface<unsigned> {
protected:
  void prepare_home() override {
    // Empty but for the session's runtime folder the run gives it.
    for (const auto& entry : stdfs::directory_iterator(home_folder())) {
      ASSERT_EQ(entry.path().filename(), "run");
    }
    stdfs::permissions(home_folder(), stdfs::perms(0755));
  }
  std::vector<std::string> driver_prefix() const override {
    char mask[8];
    std::snprintf(mask, sizeof mask, "%03o", GetParam());
    return {"sh", "-c", std::string("umask ") + mask + " && exec \"$@\"", "sh"};
  }
};

TEST_P(FirstStartRun, TheProgramsFoldersAreThePlayersAloneFromTheFirstMoment) {
  ASSERT_NO_FATAL_FAILURE(wait_for_page());
  ASSERT_NO_FATAL_FAILURE(store_in_local_storage());
  EXPECT_TRUE(wait_until([&] { return stdfs::exists(roaming() / "logs" / "running.json"); }, 30s));
  expect_folders_private();
  // Under either umask the start is not disturbed by the modes it keeps:
  // a second start in the same home finds the page's store.
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_NO_FATAL_FAILURE(wait_for_page());
  auto kept = session_->run("return localStorage.getItem('probe');");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, json::Value("account"));
  expect_folders_private();
}

INSTANTIATE_TEST_SUITE_P(Umask, FirstStartRun, ::testing::Values(0022u, 0u),
                         [](const auto& info) { return info.param == 0 ? "umask0" : "umask022"; });

// A home an earlier release left under the usual umask, with a GTA6 slot
// beside the game that holds the player's live saves.
class EarlierHomeRun : public FolderRun {
protected:
  stdfs::path slot() const { return home_folder() / "library" / "Page Game-RIDOD"; }
  // The start speaks before the log file exists: its lines go to the
  // error stream, which the driver hands on to the program.
  stdfs::path errors() const { return home_folder() / "driver.err"; }
  std::vector<std::string> driver_prefix() const override {
    return {"sh", "-c", "exec \"$@\" 2>>'" + errors().string() + "'", "sh"};
  }
  stdfs::path save() const { return slot() / "Vantle/data/7952987A/saves/slot.sav"; }

  void prepare_home() override {
    stdfs::permissions(home_folder(), stdfs::perms(0755));
    testing::write_bytes(local() / "local-saves/snapshots/s1/save.bin", "SAVE-BYTES\n");
    testing::write_bytes(roaming() / "logs/2026-12-30.log", "an old line\n");
    // The slot as the managed engine claims it (marker and binding), then
    // filled by the game.
    const auto game = home_folder() / "library" / "Page Game";
    stdfs::create_directories(game);
    const auto context = games::build_slot_context(local(), home_folder() / ".local/share", game,
                                                   "0a1b2c3d4e5f60718293a4b5", games::SlotBuild::production);
    ASSERT_TRUE(context);
    auto claimed = games::claim_gta6_slot_folder(*context, context->adjacent);
    ASSERT_TRUE(claimed) << claimed.error().display();
    ASSERT_EQ(context->adjacent.slot_folder(), slot());
    testing::write_bytes(save(), "LIVE");
    for (const auto& root : {local(), roaming(), slot()}) {
      for (const auto& entry : entries_below(root)) {
        stdfs::permissions(entry, stdfs::perms(stdfs::is_directory(entry) ? 0755 : 0644));
      }
      stdfs::permissions(root, stdfs::perms(0755));
    }
    for (auto folder = local().parent_path(); folder != home_folder(); folder = folder.parent_path()) {
      stdfs::permissions(folder, stdfs::perms(0755));
    }
    stdfs::permissions(home_folder() / ".config", stdfs::perms(0755));
    stdfs::permissions(home_folder() / "library", stdfs::perms(0755));
    if (!testing::can_act_as_other_users()) return;
    // Planted by another user while the earlier release left it open.
    testing::write_bytes(local() / "session.json", R"({"epoch":9})");
    testing::hand_to(local() / "session.json", another_user, 0666);
  }
};

TEST_F(EarlierHomeRun, TheFirstStartOfThisReleaseClosesWhatAnEarlierOneLeftOpenOnce) {
  ASSERT_NO_FATAL_FAILURE(wait_for_page());
  EXPECT_TRUE(wait_until([&] { return stdfs::exists(local() / "owner-only-modes.done"); }, 30s));
  EXPECT_EQ(mode_bits_of(local() / "local-saves/snapshots/s1/save.bin"), 0600u);
  EXPECT_EQ(mode_bits_of(local() / "local-saves/snapshots/s1"), 0700u);
  EXPECT_EQ(mode_bits_of(roaming() / "logs/2026-12-30.log"), 0600u);
  EXPECT_EQ(mode_bits_of(slot()), 0700u);
  EXPECT_EQ(mode_bits_of(slot() / "Vantle"), 0700u);
  EXPECT_EQ(mode_bits_of(save()), 0600u);
  EXPECT_EQ(testing::read_bytes(save()), "LIVE");
  EXPECT_EQ(testing::read_bytes(local() / "local-saves/snapshots/s1/save.bin"), "SAVE-BYTES\n");
  if (::geteuid() != 0) return;
  // The planted session was set aside whole, unread and unchanged, and the
  // log says so.
  std::vector<stdfs::path> aside;
  for (const auto& entry : entries_below(local() / "left-aside")) aside.push_back(entry);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(owner_of(aside[0]), another_user);
  EXPECT_EQ(testing::read_bytes(aside[0]), R"({"epoch":9})");
  EXPECT_TRUE(!stdfs::exists(local() / "session.json") || owner_of(local() / "session.json") == ::geteuid());
  const std::string log = testing::read_bytes(errors());
  const auto line = log.find("an entry another user owns was set aside, neither read nor written: ");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_NE(log.substr(line, log.find('\n', line) - line).find("session.json"), std::string::npos) << log;
}

// ~/.cache is a file where a folder belongs: the web view keeps its site
// data in the data folder all the same, its cache below it, so what the
// front end stores outlives the run.
class CacheFileRun : public FolderRun {
protected:
  void prepare_home() override { testing::write_bytes(home_folder() / ".cache", "not a folder\n"); }
};

TEST_F(CacheFileRun, TheSiteDataStaysInTheDataFolderWhenTheCacheFolderCannotBeHad) {
  ASSERT_NO_FATAL_FAILURE(wait_for_page());
  ASSERT_NO_FATAL_FAILURE(store_in_local_storage());
  EXPECT_TRUE(wait_until([&] { return stdfs::is_directory(local() / "web-view-cache"); }, 30s));
  EXPECT_EQ(mode_bits_of(local()), 0700u);
}

// Another user made the local data folder first. The program, run here as
// the superuser, sets nothing aside (in a player's home every folder would
// look like another user's): it keeps nothing in that folder, and the
// window says that nothing is kept.
class TheirDataFolderRun : public FolderRun {
protected:
  void prepare_home() override {
    if (!testing::can_act_as_other_users()) return;
    testing::write_bytes(local() / "session.json", R"({"epoch":99})");
    testing::hand_tree_to(local(), another_user, 0777);
  }
};

TEST_F(TheirDataFolderRun, NothingIsKeptInItAndTheWindowSaysSo) {
  if (!testing::can_act_as_other_users()) GTEST_SKIP() << "needs root to plant a folder of another user";
  ASSERT_NO_FATAL_FAILURE(wait_for_page());
  const std::string notice = "Lanternhall这次没有能用的数据文件夹，设置、记录和日志都不会保存。";
  EXPECT_TRUE(wait_until(
      [&] {
        auto text = session_->run("return document.body.innerText;");
        return text && text->is_string() && text->as_string().find(notice) != std::string::npos;
      },
      60s))
      << "the window tells the player";
  std::vector<stdfs::path> below = entries_below(local());
  EXPECT_EQ(below, std::vector<stdfs::path>{local() / "session.json"}) << "nothing written into their folder";
  EXPECT_EQ(testing::read_bytes(local() / "session.json"), R"({"epoch":99})");
  EXPECT_EQ(owner_of(local()), another_user);
}

// ~/.config is a link into a dotfiles folder.
class LinkedConfigRun : public FolderRun {
protected:
  void prepare_home() override {
    stdfs::create_directories(home_folder() / "dotfiles" / "config");
    stdfs::create_directory_symlink(home_folder() / "dotfiles" / "config", home_folder() / ".config");
  }
};

TEST_F(LinkedConfigRun, AConfigurationFolderReachedThroughALinkKeepsLogsAndTheRunningMarker) {
  ASSERT_NO_FATAL_FAILURE(wait_for_page());
  const auto real = home_folder() / "dotfiles" / "config" / "com.ridod.tidewell";
  EXPECT_TRUE(wait_until([&] { return stdfs::exists(real / "logs" / "running.json"); }, 30s))
      << "the reports keep their running marker at the folder's real place";
  EXPECT_EQ(mode_bits_of(real), 0700u);
  bool logged = false;
  for (const auto& entry : entries_below(real / "logs")) logged = logged || entry.extension() == ".log";
  EXPECT_TRUE(logged) << "the start keeps its log";
}

}  // namespace
}  // namespace ridod::e2e

// Where the folders for names Wine opens later (the run's link, a live
// registry export) are made: only below a folder where no other user can
// rename or replace an entry, on the whole way up, whatever TMPDIR names.
// The cases that a permission decides run as an ordinary user (the tests
// run as the superuser, who passes every permission).
#include "platform/private_temp_folder.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/program_location.hpp"
#include "platform/runtime_folder.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::platform {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::TempDir;

constexpr uid_t player = 65534;
constexpr uid_t other_user = 65533;

TEST(PrivateTempFolder, TheBasesAreTheTemporaryFolderThenTmpThenTheProgramsOwn) {
  const stdfs::path own = "/home/player/.ridod-run";
  const struct {
    const char* tmpdir;  // nullptr: unset
    stdfs::path own;
    std::vector<stdfs::path> bases;
  } rows[] = {
      {nullptr, own, {"/tmp", own}},
      {"", own, {"/tmp", own}},
      {"/tmp", own, {"/tmp", own}},
      {"/var/tmp/ridod_run-1.x", own, {"/var/tmp/ridod_run-1.x", "/tmp", own}},
      {"/home/player/玩家 的 文件", own, {"/tmp", own}},
      {"/home/player/a b", own, {"/tmp", own}},
      {"/home/player/a&b", own, {"/tmp", own}},
      {"/home/player/100%", own, {"/tmp", own}},
      {"/home/player/(x)", own, {"/tmp", own}},
      {"relative/tmp", own, {"/tmp", own}},
      // An own folder the interpreter would read is no base either.
      {nullptr, "/home/玩家 一/.ridod-run", {"/tmp"}},
      {"/run/user/1000/ridod", "/run/user/1000/ridod", {"/run/user/1000/ridod", "/tmp"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(choose_temp_folder_bases(row.tmpdir, row.own), row.bases) << (row.tmpdir ? row.tmpdir : "unset");
  }
}

TEST(PrivateTempFolder, AFolderServesOnlyWhereNoOtherUserCanRenameInItOrAbove) {
  // path, superuser's, this user's, others may write, sticky
  const LocationWriter root{"/", true, false, false, false};
  const LocationWriter tmp{"/tmp", true, false, true, true};
  const struct {
    std::vector<LocationWriter> chain;  // the folder first
    std::optional<stdfs::path> open;
  } rows[] = {
      {{tmp, root}, std::nullopt},
      {{{"/home/p/tmp", false, true, false, false}, {"/home/p", false, true, false, false}, {"/home", true, false, false, false}, root},
       std::nullopt},
      // This user's own folder others may write, and it sticky: still its own.
      {{{"/home/p/shared", false, true, true, true}, {"/home/p", false, true, false, false}, root}, std::nullopt},
      {{{"/srv/open", true, false, true, false}, {"/srv", true, false, false, false}, root}, stdfs::path("/srv/open")},
      {{{"/srv/theirs", false, false, true, true}, {"/srv", true, false, false, false}, root}, stdfs::path("/srv/theirs")},
      {{{"/srv/theirs", false, false, false, false}, {"/srv", true, false, false, false}, root}, stdfs::path("/srv/theirs")},
      // A closed folder of this user below a folder others may rename in.
      {{{"/srv/open/mine", false, true, false, false}, {"/srv/open", true, false, true, false}, root},
       stdfs::path("/srv/open")},
      {{{"/tmp/theirs/mine", false, true, false, false}, {"/tmp/theirs", false, false, false, false}, tmp, root},
       stdfs::path("/tmp/theirs")},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(first_folder_others_can_rename_in(row.chain), row.open) << row.chain.front().path;
  }
}

void make_folder(const stdfs::path& path, uid_t owner, mode_t mode) {
  stdfs::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The folder above the one made, or the error's text.
std::string where_made() {
  auto made = PrivateTempFolder::make("ridod-run-");
  if (!made) return "refused: " + made.error().display();
  struct stat st {};
  if (::lstat(made->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 ||
      st.st_uid != ::geteuid()) {
    return "not private: " + made->path().string();
  }
  return made->path().parent_path().string();
}

// A folder the ordinary user may pass through, for its fixtures.
struct OrdinaryUserFixture {
  TempDir dir;
  OrdinaryUserFixture() { ::chmod(dir.path().c_str(), 0755); }
};

int run_as_player(const std::function<int()>& body) {
  if (::setgid(player) != 0 || ::setuid(player) != 0) return 90;
  return body();
}

TEST(PrivateTempFolder, AsAnOrdinaryUserTheFolderIsMadeOnlyWhereNoOtherUserCanRenameIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to act as two other users";
  OrdinaryUserFixture fixture;
  const TempDir& dir = fixture.dir;
  make_folder(dir / "mine", player, 0700);
  make_folder(dir / "root-sticky", 0, 01777);
  make_folder(dir / "open", 0, 0777);
  make_folder(dir / "theirs-sticky", other_user, 01777);
  make_folder(dir / "open" / "mine-inside", player, 0700);
  ridod::testing::write_bytes(dir / "a-file", "x");
  stdfs::create_directory_symlink(dir / "mine", dir / "link-to-mine");
  make_folder(dir / "results", player, 0700);
  const stdfs::path tmp = stdfs::canonical("/tmp");
  const struct {
    std::optional<stdfs::path> tmpdir;
    stdfs::path made_below;
  } rows[] = {
      {dir / "mine", dir / "mine"},
      {dir / "root-sticky", dir / "root-sticky"},
      {dir / "link-to-mine", dir / "mine"},  // at its real path
      {dir / "open", tmp},
      {dir / "theirs-sticky", tmp},
      {dir / "open" / "mine-inside", tmp},
      {dir / "missing", tmp},
      {dir / "a-file", tmp},
      {std::nullopt, tmp},
  };
  const stdfs::path results = dir / "results" / "where";
  const auto ended = ridod::testing::run_in_child([&] {
    return run_as_player([&] {
      std::ofstream out(results);
      for (const auto& row : rows) {
        if (row.tmpdir) {
          ::setenv("TMPDIR", row.tmpdir->c_str(), 1);
        } else {
          ::unsetenv("TMPDIR");
        }
        out << where_made() << "\n";
      }
      return out ? 0 : 91;
    });
  });
  ASSERT_TRUE(ended.exited && ended.code == 0) << ended.code << " " << ended.signal;
  std::ifstream in(results);
  for (const auto& row : rows) {
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, row.made_below.string()) << (row.tmpdir ? row.tmpdir->string() : "unset");
  }
}

// The rule's verdict on a base, as the player judges it, is what another
// user can do there: rename a folder of the player's aside (the first step
// of putting another at its name).
TEST(PrivateTempFolder, TheRuleRefusesExactlyTheBasesWhereAnotherUserCanRenameThePlayersFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to act as two other users";
  OrdinaryUserFixture fixture;
  const TempDir& dir = fixture.dir;
  make_folder(dir / "results", player, 0777);
  const struct {
    const char* base;
    uid_t owner;
    mode_t mode;
  } rows[] = {
      {"root-sticky", 0, 01777},
      {"open", 0, 0777},
      {"theirs-sticky", other_user, 01777},
      {"theirs-open", other_user, 0777},
      {"players-sticky", player, 01777},
      {"players-closed", player, 0755},
  };
  for (const auto& row : rows) {
    const stdfs::path base = dir / row.base;
    make_folder(base, row.owner, row.mode);
    make_folder(base / "ridod-run-x", player, 0700);
    const auto judged = ridod::testing::run_in_child([&] {
      return run_as_player([&] {
        auto chain = location_writers(base);
        if (!chain) return 2;
        return first_folder_others_can_rename_in(*chain) ? 1 : 0;
      });
    });
    ASSERT_TRUE(judged.exited && judged.code <= 1) << row.base << " " << judged.code;
    const auto renamed = ridod::testing::run_in_child([&] {
      if (::setgid(other_user) != 0 || ::setuid(other_user) != 0) return 90;
      return ::rename((base / "ridod-run-x").c_str(), (base / "aside").c_str()) == 0 ? 1 : 0;
    });
    ASSERT_TRUE(renamed.exited && renamed.code <= 1) << row.base << " " << renamed.code;
    EXPECT_EQ(judged.code == 1, renamed.code == 1)
        << row.base << ": refused " << judged.code << ", another user renamed " << renamed.code;
  }
}

// With "/tmp" open to every user (a system that made it so, seen through
// a mount of this case's own), the folder goes into the program's own
// runtime folder; where even that cannot pass Wine's interpreter, nothing
// is made and the error says why.
TEST(PrivateTempFolder, WithoutASafeTmpTheProgramsOwnFolderServesElseNothingIsMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to mount and to act as another user";
  OrdinaryUserFixture fixture;
  const TempDir& dir = fixture.dir;
  make_folder(dir / "open-tmp", 0, 0777);
  make_folder(dir / "open", 0, 0777);
  make_folder(dir / "home", player, 0700);
  make_folder(dir / "玩家 home", player, 0700);
  make_folder(dir / "results", player, 0700);
  // Seen through "/mnt" once "/tmp" is covered: the fixture may lie below it.
  const stdfs::path seen = "/mnt";
  const auto ended = ridod::testing::run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return 77;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 78;
    if (::mount(dir.path().c_str(), seen.c_str(), nullptr, MS_BIND, nullptr) != 0) return 79;
    if (::mount((dir / "open-tmp").c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) return 80;
    return run_as_player([&] {
      std::ofstream out(seen / "results" / "where");
      ::setenv("TMPDIR", (seen / "open").c_str(), 1);
      {
        ScopedRuntimeFolderRoots roots{{seen / "user", seen / "home"}};
        out << where_made() << "\n";
      }
      {
        ScopedRuntimeFolderRoots roots{{seen / "user", seen / "玩家 home"}};
        out << where_made() << "\n";
      }
      return out ? 0 : 91;
    });
  });
  if (ended.exited && ended.code >= 77 && ended.code <= 80) GTEST_SKIP() << "no mount namespace here: " << ended.code;
  ASSERT_TRUE(ended.exited && ended.code == 0) << ended.code << " " << ended.signal;
  std::ifstream in(dir / "results" / "where");
  std::string own_line;
  std::string refused_line;
  std::getline(in, own_line);
  std::getline(in, refused_line);
  EXPECT_EQ(own_line, (seen / "home" / ".ridod-run").string());
  EXPECT_EQ(ridod::testing::mode_bits_of(dir / "home" / ".ridod-run"), 0700u);
  EXPECT_TRUE(refused_line.starts_with("refused: no temporary folder that only this user may change")) << refused_line;
  EXPECT_NE(refused_line.find("/tmp: another user may rename or replace entries in /tmp"), std::string::npos)
      << refused_line;
  EXPECT_NE(refused_line.find("cannot pass Wine's command interpreter"), std::string::npos) << refused_line;
  EXPECT_FALSE(stdfs::exists(dir / "玩家 home" / ".ridod-run"));
}

}  // namespace
}  // namespace ridod::platform

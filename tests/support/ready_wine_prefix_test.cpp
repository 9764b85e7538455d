// The ready Wine prefix made where wineboot fails: a `wineboot` first on
// the path that fails as a loaded machine's does (the first time, or
// every time) and otherwise leaves the prefix Debian's own leaves. A failed making is tried
// again from a clean folder, and the copy is a complete prefix; one that
// never succeeds is an error naming its attempts and Wine's last words,
// and leaves no half-made prefix in the cache.
#include "support/ready_wine_prefix.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace ridod::testing {
namespace {

namespace stdfs = std::filesystem;

// PATH with `folder` first, for the life of the object.
class PathFirst {
public:
  explicit PathFirst(const stdfs::path& folder) {
    const char* path = std::getenv("PATH");
    saved_ = path != nullptr ? path : "";
    ::setenv("PATH", (folder.string() + ":" + saved_).c_str(), 1);
  }
  ~PathFirst() { ::setenv("PATH", saved_.c_str(), 1); }
  PathFirst(const PathFirst&) = delete;
  PathFirst& operator=(const PathFirst&) = delete;

private:
  std::string saved_;
};

// A `wineboot` that fails its first `failures` runs, counting every run in
// `runs`, and then makes the prefix as `wineboot --init` leaves one: the
// registry files, the C: drive with the user's folder, the drive links
// and a link from the user's desktop into the making home. (Debian's own
// takes a quarter of a minute and leaves some 700 MB, twice over with the
// copy: the rest of the tests' Wine runs show it at work.)
void plant_failing_wineboot(const stdfs::path& folder, int failures) {
  stdfs::create_directories(folder);
  const stdfs::path script = folder / "wineboot";
  const std::string runs = "'" + (folder / "runs").string() + "'";
  std::ofstream(script) << "#!/bin/sh\n"
                           "runs=$(cat " << runs << " 2>/dev/null || echo 0)\n"
                           "runs=$((runs + 1))\n"
                           "echo $runs > " << runs << "\n"
                           "if [ $runs -le " << failures << " ]; then\n"
                           "  echo \"wine: a service did not start in time (run $runs)\" >&2\n"
                           "  exit 1\n"
                           "fi\n"
                           "user=$(id -un)\n"
                           "mkdir -p \"$WINEPREFIX/drive_c/users/$user\" \"$WINEPREFIX/dosdevices\" \"$HOME/Desktop\" || exit 1\n"
                           "for reg in system user userdef; do echo 'WINE REGISTRY Version 2' > \"$WINEPREFIX/$reg.reg\"; done\n"
                           "ln -s ../drive_c \"$WINEPREFIX/dosdevices/c:\"\n"
                           "ln -s / \"$WINEPREFIX/dosdevices/z:\"\n"
                           "ln -s \"$HOME/Desktop\" \"$WINEPREFIX/drive_c/users/$user/Desktop\"\n";
  stdfs::permissions(script, stdfs::perms::owner_all);
}

int runs_of(const stdfs::path& folder) {
  std::ifstream in(folder / "runs");
  int runs = 0;
  in >> runs;
  return runs;
}

TEST(ReadyWinePrefix, AFailedMakingIsMadeAgainFromACleanFolder) {
  TempDir dir;
  plant_failing_wineboot(dir / "bin", 1);
  PathFirst path(dir / "bin");
  const stdfs::path home = dir / "玩家 home";
  const stdfs::path prefix = home / ".wine";
  stdfs::create_directories(home);
  const std::string failed = copy_ready_wine_prefix(home, prefix, dir / "cache");
  ASSERT_EQ(failed, "");
  EXPECT_EQ(runs_of(dir / "bin"), 2);
  EXPECT_TRUE(stdfs::exists(prefix / "user.reg"));
  EXPECT_TRUE(stdfs::exists(prefix / "dosdevices" / "c:"));
  // The copy's desktop link leads into the caller's home, not the making's.
  for (const auto& user : stdfs::directory_iterator(prefix / "drive_c" / "users")) {
    EXPECT_EQ(stdfs::read_symlink(user.path() / "Desktop"), home / "Desktop");
  }
  // Only the ready entry and the lock are left in the cache.
  std::vector<std::string> kept;
  for (const auto& entry : stdfs::directory_iterator(dir / "cache")) kept.push_back(entry.path().filename().string());
  ASSERT_EQ(kept.size(), 2u);
  std::erase(kept, std::string("lock"));
  ASSERT_EQ(kept.size(), 1u) << "no lock file";
  EXPECT_FALSE(kept[0].starts_with("making-")) << kept[0];
}

TEST(ReadyWinePrefix, AMakingThatNeverSucceedsNamesItsAttemptsAndWinesWords) {
  TempDir dir;
  plant_failing_wineboot(dir / "bin", 1000);
  PathFirst path(dir / "bin");
  const stdfs::path home = dir / "home";
  stdfs::create_directories(home);
  const std::string failed = copy_ready_wine_prefix(home, home / ".wine", dir / "cache");
  EXPECT_NE(failed.find("3 attempts"), std::string::npos) << failed;
  EXPECT_NE(failed.find("wineboot --init failed"), std::string::npos) << failed;
  EXPECT_NE(failed.find("a service did not start in time (run 3)"), std::string::npos) << failed;
  EXPECT_EQ(runs_of(dir / "bin"), 3);
  EXPECT_FALSE(stdfs::exists(home / ".wine"));
  for (const auto& entry : stdfs::directory_iterator(dir / "cache")) {
    EXPECT_EQ(entry.path().filename(), "lock") << "left in the cache";
  }
}

}  // namespace
}  // namespace ridod::testing

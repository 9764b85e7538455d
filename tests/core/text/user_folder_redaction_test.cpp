// The user's own folders on this system: with the home, the XDG folders,
// a Wine prefix with its user folder and the login name planted in the
// environment, no way of writing one of those paths keeps the user's name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/redaction.hpp"
#include "support/temp_dir.hpp"

namespace ridod::text {
namespace {

using ridod::testing::ScopedEnv;
using ridod::testing::TempDir;

struct Case {
  std::string input;
  std::string expected;
};

TEST(UserFolderRedaction, HomeXdgFoldersWinePrefixAndLoginNameLeaveNoUserName) {
  TempDir dir;
  // A home whose folder name the built-in home row does not know ("users"
  // in lower case), a prefix outside it, and a Wine user folder.
  const std::string home = "/users/alice";
  const std::string prefix = (dir / "prefixes" / "game").string();
  std::filesystem::create_directories(dir / "prefixes" / "game" / "drive_c" / "users" / "alice");
  std::filesystem::create_directories(dir / "prefixes" / "game" / "drive_c" / "users" / "Public");
  ScopedEnv profile{"USERPROFILE", nullptr};
  ScopedEnv appdata{"APPDATA", nullptr};
  ScopedEnv local{"LOCALAPPDATA", nullptr};
  ScopedEnv home_env{"HOME", home.c_str()};
  ScopedEnv data{"XDG_DATA_HOME", "/data/alice-data"};
  ScopedEnv config{"XDG_CONFIG_HOME", "/users/alice/.config"};
  ScopedEnv cache{"XDG_CACHE_HOME", "/var/cache/alice"};
  ScopedEnv state{"XDG_STATE_HOME", nullptr};
  ScopedEnv wine{"WINEPREFIX", prefix.c_str()};
  ScopedEnv user{"USER", "alice"};
  ScopedEnv logname{"LOGNAME", nullptr};

  const auto redactions = build_privacy_redactions({});
  const std::vector<Case> cases = {
      {"installed to /users/alice/Games/x", "installed to %HOME%/Games/x"},
      {"installed to /USERS/ALICE/Games/x", "installed to %HOME%/Games/x"},
      {"read /users/alice/.config/ridod/settings.json", "read %XDG_CONFIG_HOME%/ridod/settings.json"},
      {"wrote /data/alice-data/com.ridod.tidewell/x", "wrote %XDG_DATA_HOME%/com.ridod.tidewell/x"},
      {"cache /var/cache/alice/art", "cache %XDG_CACHE_HOME%/art"},
      {"save " + prefix + "/drive_c/users/alice/Documents/s.sav", "save %USERPROFILE%/Documents/s.sav"},
      {"save C:\\users\\alice\\Documents\\s.sav", "save %USERPROFILE%\\Documents\\s.sav"},
      {"save c:/USERS/Alice/AppData", "save %USERPROFILE%/AppData"},
      {"Z:\\users\\alice\\Downloads\\setup.exe", "Z:%HOME%\\Downloads\\setup.exe"},
      {"mounted /mnt/alice/games", "mounted /mnt/<user>/games"},
      {"path D:\\Alice\\x", "path D:\\<user>\\x"},
      // The shared Public folder of the prefix is nobody's.
      {"C:\\users\\Public\\Desktop", "C:\\Users\\<user>\\Desktop"},
      // A word that merely contains the name is left alone.
      {"malice and aliceblue", "malice and aliceblue"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_text(redactions, c.input), c.expected) << c.input;
  }
}

TEST(UserFolderRedaction, ShortOrUnsetVariablesAddNothing) {
  ScopedEnv profile{"USERPROFILE", nullptr};
  ScopedEnv appdata{"APPDATA", nullptr};
  ScopedEnv local{"LOCALAPPDATA", nullptr};
  ScopedEnv home_env{"HOME", "/"};
  ScopedEnv data{"XDG_DATA_HOME", ""};
  ScopedEnv config{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv cache{"XDG_CACHE_HOME", nullptr};
  ScopedEnv state{"XDG_STATE_HOME", nullptr};
  ScopedEnv wine{"WINEPREFIX", "/nonexistent-prefix"};
  ScopedEnv user{"USER", "al"};
  ScopedEnv logname{"LOGNAME", nullptr};
  EXPECT_TRUE(build_privacy_redactions({}).empty());
  EXPECT_EQ(redact_text(build_privacy_redactions({}), "/opt/al/x"), "/opt/al/x");
}

}  // namespace
// A writer of many lines keeps one list while nothing it is built from
// changes, and each change of a source shows in the very next line.
TEST(UserFolderRedaction, TheKeptListFollowsEachOfItsSources) {
  TempDir dir;
  const std::filesystem::path prefix = dir / "prefix";
  std::filesystem::create_directories(prefix / "drive_c" / "users" / "alice");
  ScopedEnv profile{"USERPROFILE", nullptr};
  ScopedEnv appdata{"APPDATA", nullptr};
  ScopedEnv local{"LOCALAPPDATA", nullptr};
  ScopedEnv home_env{"HOME", "/users/alice"};
  ScopedEnv data{"XDG_DATA_HOME", nullptr};
  ScopedEnv config{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv cache_env{"XDG_CACHE_HOME", nullptr};
  ScopedEnv state{"XDG_STATE_HOME", nullptr};
  ScopedEnv wine{"WINEPREFIX", prefix.c_str()};
  ScopedEnv user{"USER", "alice"};
  ScopedEnv logname{"LOGNAME", nullptr};

  PrivacyRedactionCache cache;
  const std::vector<std::string> none;
  const auto first = cache.current(none);
  EXPECT_EQ(cache.current(none), first) << "nothing changed, so the list is not built again";
  EXPECT_EQ(redact_text(*first, "/users/alice/x"), "%HOME%/x");

  // A remembered game folder.
  const std::vector<std::string> games = {"/games/Lantern Isle"};
  const auto with_game = cache.current(games);
  EXPECT_NE(with_game, first);
  EXPECT_EQ(redact_text(*with_game, "ran /games/Lantern Isle/run.exe"), "ran <game>/run.exe");
  EXPECT_EQ(cache.current(games), with_game);

  // An environment variable.
  {
    ScopedEnv moved_home{"HOME", "/srv/people/alice2"};
    EXPECT_EQ(redact_text(*cache.current(games), "/srv/people/alice2/x"), "%HOME%/x");
  }
  EXPECT_EQ(redact_text(*cache.current(games), "/srv/people/alice2/x"), "/srv/people/alice2/x");

  // A user folder added to the Wine prefix.
  const auto before = cache.current(games);
  EXPECT_EQ(redact_text(*before, "D:\\bobby\\x"), "D:\\bobby\\x");
  std::filesystem::create_directories(prefix / "drive_c" / "users" / "bobby");
  const auto after = cache.current(games);
  EXPECT_NE(after, before);
  EXPECT_EQ(redact_text(*after, "D:\\bobby\\x"), "D:\\<user>\\x");
}

}  // namespace ridod::text

// Which save paths a cloud bundle may hold, as a table.
#include "blocks/cloud_saves/format/bundle_paths.hpp"

#include <gtest/gtest.h>

namespace ridod::cloud_format {
namespace {

TEST(CloudBundlePaths, ProgramsArchivesAndNoisyFoldersStayOut) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"Profiles/slot1.sav", true},
      {"Profiles/settings.cfg", true},
      {"Profiles/save.EXE", false},
      {"run.exe", false},
      {"data.sav.zip", false},
      {"7z", false},
      {"Profiles/bundle.MsixBundle", false},
      {"noextension", true},
      {"trailing.", false},  // not portable to Windows
      {"Logs/today.txt", false},
      {"Profiles/CACHE/x.bin", false},
      {"temp", false},
      {"overlay/a", false},
      {"Profiles/cachefile.bin", true},
      {"Profiles/50%.sav", false},
      {"Profiles\\slot1.sav", false},
      {"../slot1.sav", false},
      {"/abs/slot1.sav", false},
      {"Profiles/con.sav", false},
      {"", false},
  };
  for (const auto& [path, included] : cases) {
    EXPECT_EQ(is_cloud_bundle_path_included(path), included) << path;
  }
  // Only the last segment counts; one without a dot is its own extension.
  EXPECT_FALSE(has_blocked_extension("dir.zip/readme"));
  EXPECT_TRUE(has_blocked_extension("dir/zip"));
  EXPECT_FALSE(has_blocked_extension("dir/name."));
}

}  // namespace
}  // namespace ridod::cloud_format

#include "shell/core/web_view_folders.hpp"

#include <gtest/gtest.h>

namespace ridod::shell {
namespace {

// The site data hangs on the data folder alone: a cache folder that cannot
// be had (a file at ~/.cache, a link loop, a folder the user cannot enter)
// no longer costs the front end its stored state at every start.
TEST(WebViewFolders, TheSiteDataStaysInTheDataFolderWhateverTheCacheFolderDoes) {
  const std::filesystem::path data = "/home/ann/.local/share/com.ridod.tidewell";
  const std::filesystem::path cache = "/home/ann/.cache/com.ridod.tidewell";
  struct Case {
    const char* name;
    ResolvedFolder data;
    ResolvedFolder cache;
    std::optional<std::filesystem::path> kept_data;
    std::optional<std::filesystem::path> kept_cache;
    std::vector<std::string> log_lines;
  };
  const Case cases[] = {
      {"both", {data, ""}, {cache, ""}, data, cache, {}},
      {"no cache folder",
       {data, ""},
       {std::nullopt, "Not a directory (os error 267)"},
       data,
       data / "web-view-cache",
       {"[ridod-tidewell] the web view keeps its cache in the data folder: no cache folder: Not a directory (os "
        "error 267)"}},
      {"no data folder",
       {std::nullopt, "应用数据目录属于另一个用户"},
       {cache, ""},
       std::nullopt,
       std::nullopt,
       {"[ridod-tidewell] the web view keeps no site data: no data folder: 应用数据目录属于另一个用户"}},
      {"neither",
       {std::nullopt, "no home"},
       {std::nullopt, "no home"},
       std::nullopt,
       std::nullopt,
       {"[ridod-tidewell] the web view keeps no site data: no data folder: no home"}},
  };
  for (const auto& c : cases) {
    const WebViewFolders chosen = choose_web_view_folders(c.data, c.cache);
    EXPECT_EQ(chosen.data, c.kept_data) << c.name;
    EXPECT_EQ(chosen.cache, c.kept_cache) << c.name;
    EXPECT_EQ(chosen.log_lines, c.log_lines) << c.name;
  }
}

}  // namespace
}  // namespace ridod::shell

// Where the web view keeps its site data (the front end's local storage
// among it) and its cache.
//
// The site data lives in the local data folder and the cache in the cache
// folder, the two the program made 0700 before the view exists: left to
// itself the view makes folders of the same names with the umask, 0755 or
// 0777. The site data hangs on the data folder alone. Where the cache
// folder cannot be had (the cache base a file, a link loop, a folder the
// user cannot enter, another user's) the cache goes below the data folder,
// private with it: the front end's stored state (the tools' preparation
// marks, switched-off openings, tried updates, the player's games) outlives
// the run as it did before the view was handed its folders. Without a data
// folder the view keeps nothing on disk. Each fallback names in the log
// what is missing and why.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ridod::shell {

// The cache's folder below the data folder when the cache folder is
// missing.
inline constexpr std::string_view web_view_cache_below_data = "web-view-cache";

struct WebViewFolders {
  // None: the view keeps nothing on disk.
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> cache;
  std::vector<std::string> log_lines;
};

// The choice from the two folders as they resolved, or the error text of
// each that did not.
struct ResolvedFolder {
  std::optional<std::filesystem::path> path;
  std::string error;
};
WebViewFolders choose_web_view_folders(const ResolvedFolder& data, const ResolvedFolder& cache);

}  // namespace ridod::shell

/*
 * Picks the web view's data and cache folders from two already resolved ones and collects a log
 * line for each fallback.
 */
#include "shell/core/web_view_folders.hpp"

namespace ridod::shell {

WebViewFolders choose_web_view_folders(const ResolvedFolder& data, const ResolvedFolder& cache) {
  WebViewFolders chosen;
  // A cache folder that did resolve goes unused here too.
  if (!data.path) {
    chosen.log_lines.push_back("[ridod-tidewell] the web view keeps no site data: no data folder: " + data.error);
    return chosen;
  }
  chosen.data = data.path;
  if (cache.path) {
    chosen.cache = cache.path;
    return chosen;
  }
  // With data at /d the cache becomes /d/web-view-cache.
  chosen.cache = *data.path / std::string(web_view_cache_below_data);
  chosen.log_lines.push_back("[ridod-tidewell] the web view keeps its cache in the data folder: no cache folder: " +
                             cache.error);
  return chosen;
}

}  // namespace ridod::shell

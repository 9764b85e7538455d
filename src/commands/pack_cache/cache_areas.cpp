/*
 * Measures and empties the two cache areas and turns the results into JSON. Measuring walks with
 * its own stack under an entry cap, while clearing recurses without one. Both look at each path
 * without following links before they descend, and both carry on past entries they cannot read, so
 * a result may cover only part of an area.
 */
#include "commands/pack_cache/cache_areas.hpp"

#include <limits>
#include <vector>

#include "core/fs/data_dirs.hpp"
#include "platform/fs.hpp"

namespace ridod::pack_cache {
namespace stdfs = std::filesystem;

Result<stdfs::path, std::string> resolve_cache_dir() {
  auto roaming = fs::resolve_roaming_data_dir();
  if (!roaming) return fail(std::string(fs::app_data_dir_failed_prefix) + roaming.error().display());
  return *roaming / "cache";
}

std::optional<std::uint64_t> measure_folder_capped(const stdfs::path& folder, std::size_t cap) {
  auto top = platform::metadata_no_follow(folder);
  if (!top || !top->is_directory()) return std::nullopt;
  std::vector<stdfs::path> stack{folder};
  std::size_t count = 0;
  std::uint64_t total = 0;
  while (!stack.empty()) {
    const stdfs::path current = std::move(stack.back());
    stack.pop_back();
    auto entries = platform::list_directory(current);
    // A folder that cannot be listed adds nothing, and the walk goes on with the rest.
    if (!entries) continue;
    for (const auto& entry : *entries) {
      // The count runs over the whole walk and includes links and folders. With a cap of 2, two
      // entries pass and the third ends the walk with no result.
      if (++count > cap) return std::nullopt;
      const stdfs::path path = current / entry.name;
      auto status = platform::metadata_no_follow(path);
      if (!status || status->is_link_or_reparse()) continue;
      if (status->is_directory()) {
        stack.push_back(path);
      } else {
        // The sum stops at the maximum instead of wrapping. If the maximum were 255, a total of
        // 250 and a size of 10 would give 255, because 250 is above 245.
        total = total > std::numeric_limits<std::uint64_t>::max() - status->size
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + status->size;
      }
    }
  }
  return total;
}

CacheUsage cache_areas_usage(const stdfs::path& cache_dir) {
  // A missing area, an empty one and one over the cap all show as 0.
  return CacheUsage{measure_folder_capped(cache_dir / "packs").value_or(0),
                    measure_folder_capped(cache_dir / "art").value_or(0)};
}

CacheClear clear_folder_contents(const stdfs::path& folder) {
  CacheClear out;
  // The area itself may have been replaced by a link (to the player's
  // documents, say): listing it would follow the link and empty its target.
  // A link is removed as a link; only a real folder is listed.
  auto top = platform::metadata_no_follow(folder);
  if (!top) return out;
  if (!top->is_directory()) {
    // A plain file in the area's place is left alone and not counted; only a link that could not
    // be removed counts as skipped.
    if (top->is_link_or_reparse() && !platform::remove_file(folder)) ++out.skipped;
    return out;
  }
  auto entries = platform::list_directory(folder);
  if (!entries) return out;
  for (const auto& entry : *entries) {
    const stdfs::path path = folder / entry.name;
    auto status = platform::metadata_no_follow(path);
    if (!status) continue;
    if (status->is_directory()) {
      // The contents go before the folder itself, whose own removal changes neither freed nor
      // skipped.
      const CacheClear inner = clear_folder_contents(path);
      out.freed += inner.freed;
      out.skipped += inner.skipped;
      (void)platform::remove_directory(path);
      continue;
    }
    if (platform::remove_file(path)) {
      // The size comes from the status read before the removal, as the file is gone by now.
      out.freed += status->size;
    } else {
      ++out.skipped;
    }
  }
  return out;
}

CacheClear clear_cache_areas(const stdfs::path& cache_dir) {
  const CacheClear packs = clear_folder_contents(cache_dir / "packs");
  const CacheClear art = clear_folder_contents(cache_dir / "art");
  return CacheClear{packs.freed + art.freed, packs.skipped + art.skipped};
}

json::Value cache_usage_value(const CacheUsage& usage) {
  json::Object object;
  object.insert_or_assign("packs", json::Value(usage.packs));
  object.insert_or_assign("art", json::Value(usage.art));
  return json::Value(std::move(object));
}

json::Value cache_clear_value(const CacheClear& cleared) {
  json::Object object;
  object.insert_or_assign("freed", json::Value(cleared.freed));
  object.insert_or_assign("skipped", json::Value(static_cast<std::uint64_t>(cleared.skipped)));
  return json::Value(std::move(object));
}

}  // namespace ridod::pack_cache

// The program's own two caches inside the roaming data folder's "cache":
// "packs" (the pack cache of localization packages) and "art" (game art).
//
// Promises: a link inside an area is never followed, never counted in
// its size, and clearing deletes the link itself, never what it points
// to; an area with more entries than the cap reports 0 rather than a
// partial sum; the area folders themselves stay.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/result.hpp"
#include "core/json/value.hpp"

namespace ridod::pack_cache {

inline constexpr std::size_t cache_entry_cap = 200000;

// The roaming data folder joined with "cache", or "获取应用数据目录失败: "
// followed by the reason.
Result<std::filesystem::path, std::string> resolve_cache_dir();

struct CacheUsage {
  std::uint64_t packs = 0;
  std::uint64_t art = 0;
};
struct CacheClear {
  std::uint64_t freed = 0;
  std::uint32_t skipped = 0;
};

// Bytes of the regular files below the folder; none for a path that is not
// a folder or a walk that met more than `cap` entries.
std::optional<std::uint64_t> measure_folder_capped(const std::filesystem::path& folder,
                                                   std::size_t cap = cache_entry_cap);
CacheUsage cache_areas_usage(const std::filesystem::path& cache_dir);

// Deletes everything below the folder (links as themselves).
CacheClear clear_folder_contents(const std::filesystem::path& folder);
CacheClear clear_cache_areas(const std::filesystem::path& cache_dir);

json::Value cache_usage_value(const CacheUsage& usage);
json::Value cache_clear_value(const CacheClear& cleared);

}  // namespace ridod::pack_cache

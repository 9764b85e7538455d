// Which GTA6 install a cache request works on, whether its cache is in use,
// and the usage read of the cache block.
//
// The install lookup of the game library, the managed engine's slot lookup
// and the process checks belong to other parts of the program; the cache
// services reach them through `CacheNeighbours`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/cache/cache_walk.hpp"
#include "blocks/foundation/task_model.hpp"
#include "core/base/result.hpp"
#include "core/json/value.hpp"

namespace ridod::blocks {

// The page's install as the game library knows it.
struct PageInstall {
  std::string key;
  std::filesystem::path game_root;
  std::vector<std::string> process_names;
};

// What the managed engine answers about an install key.
struct ManagedSlotLookup {
  bool engine_ready = false;
  bool has_install = false;
  // The install's managed slot folder; none when it has no slot binding.
  std::optional<std::filesystem::path> slot_folder;
};

struct CacheNeighbours {
  // The page's install lookup for its scope (game key and install id).
  std::function<Result<PageInstall, TaskError>(const Scope& page)> find_page_install;
  // The managed engine's lookup of an install key.
  std::function<Result<ManagedSlotLookup, TaskError>(std::string_view install_key)> find_managed_slot;
  // Whether the runtime executable runs from this "bin" folder.
  std::function<Result<bool, TaskError>(const std::filesystem::path& runtime_bin)> is_game_runtime_running;
  // ok when the game of `game_key` does not run from `game_root`.
  std::function<Result<void, TaskError>(std::string_view game_key, const std::filesystem::path& game_root)>
      check_game_not_running;
  // The ids of the running processes with one of these names.
  std::function<Result<std::vector<std::uint32_t>, TaskError>(const std::vector<std::string>& names)>
      list_running_processes_by_name;
};

// The install's folders at the time of the resolution.
struct Gta6CacheResolution {
  std::filesystem::path runtime_folder;  // canonical managed slot folder
  std::filesystem::path game_root;       // canonical
  std::string install_key;
  std::vector<std::string> process_names;
  friend bool operator==(const Gta6CacheResolution&, const Gta6CacheResolution&) = default;
};

inline constexpr std::string_view gta6_game_key = "gta6";

// not_permitted for another game than "gta6"; the lookups' codes;
// unavailable when the engine is not ready or lacks the install, when
// "data" or "cache" cannot be joined onto the slot folder, when a folder
// does not canonicalise, or when one folder lies inside the other (or both
// are one); not_installed when the install has no slot folder.
Result<Gta6CacheResolution, TaskError> resolve_gta6_data_progress_cache(const CacheNeighbours& neighbours,
                                                                        const Scope& page);

// ok, or busy when the runtime, the game or a listed process runs, or when
// any of these checks cannot answer.
Result<void, TaskError> ensure_gta6_cache_not_in_use(const CacheNeighbours& neighbours,
                                                     const Gta6CacheResolution& resolution);

// The re-check of a clean-up: the page must still be admitted (strictly),
// the install must still resolve to the same folders, and nothing of it
// may run.
CacheRecheck recheck_gta6_cache_scope(const CacheNeighbours& neighbours, std::function<bool()> still_admitted,
                                      Scope page, Gta6CacheResolution first);

// True when the runtime's "data/7952987A/settings.ini" names a pipeline
// cache folder that exists and is not the runtime folder's
// "cache/pipelines"; false when the file or the setting is missing or
// cannot be read.
bool names_other_pipeline_directory(const std::filesystem::path& runtime_folder);

// {"shaders": Tally, "directStorage": Tally, "canClear": bool,
//  "otherPipelineDirectory": bool}, both tallies measured (nothing removed).
Result<json::Value, TaskError> read_gta6_cache_usage(const CacheNeighbours& neighbours,
                                                     const Gta6CacheResolution& resolution);

}  // namespace ridod::blocks

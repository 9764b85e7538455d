// The walk that measures or removes one of the caches the GTA6 runtime
// keeps in its runtime folder: the shader cache with the pipeline blobs
// ("shaders") or the DirectStorage cache ("direct_storage").
//
// Every folder is opened by handle without following links, and every
// entry is removed relative to the folder handle it was found in, never by
// a second lookup of its full path. Links are never followed nor removed;
// they count as skipped. The walk is bounded (entries, depth) and, when it
// removes, asks its re-check before it starts, at every walked top folder
// and after every 128th entry, so that it stops soon after the game starts
// or the page loses its admission.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/base/result.hpp"
#include "core/json/enum_identifiers.hpp"
#include "core/payload/task_error.hpp"
#include "core/payload/task_records.hpp"

namespace ridod::blocks {

using payload::CacheScope;
using payload::TaskError;
using payload::Tally;

// Answers ok while the clean-up may go on, otherwise the code that stops it.
using CacheRecheck = std::function<Result<void, TaskError>()>;

inline constexpr std::uint64_t max_tally_bytes = 9007199254740991ULL;

struct CacheWalkLimits {
  std::uint64_t max_entries = 262144;  // listed entries in one call
  std::uint32_t max_depth = 48;        // folder levels below a walked folder
  std::uint64_t recheck_every = 128;   // entries between two re-checks
};

// With a re-check the walk removes (removing mode), without one it only
// counts (measuring mode). `tally` holds what was removed or counted up to
// the point where the walk stopped. Answers ok, not_installed when the
// runtime folder is missing, unavailable when it or its "cache" folder is
// there but does not open as a plain folder, or the re-check's code.
Result<void, TaskError> clear_gta6_cache_scope(const std::filesystem::path& runtime_folder, CacheScope scope,
                                               Tally& tally, const CacheRecheck* recheck);

// The same walk under other limits; the defaults are the walk's own.
Result<void, TaskError> clear_gta6_cache_scope_limited(const std::filesystem::path& runtime_folder, CacheScope scope,
                                                       Tally& tally, const CacheRecheck* recheck,
                                                       const CacheWalkLimits& limits);

// True for a "pipelines" entry that holds pipeline blobs: a valid UTF-8
// name of at least five bytes whose first five, in ASCII lower case, are
// "blobs".
bool is_pipeline_blobs_name(std::string_view name);

}  // namespace ridod::blocks

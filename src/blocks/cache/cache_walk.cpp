#include "blocks/cache/cache_walk.hpp"

#include <limits>
#include <string>

#include "core/fs/path_safety.hpp"
#include "core/text/unicode.hpp"
#include "platform/fs.hpp"

namespace ridod::blocks {
namespace {

constexpr std::int32_t not_found_code = 2;

bool is_not_found(const IoError& error) { return error.os_code() == not_found_code; }

class CacheWalk {
public:
  CacheWalk(Tally& tally, const CacheRecheck* recheck, const CacheWalkLimits& limits)
      : tally_(tally), recheck_(recheck && *recheck ? recheck : nullptr), limits_(limits) {}

  bool removing() const { return recheck_ != nullptr; }

  Result<void, TaskError> recheck() {
    if (!recheck_) return ok;
    return (*recheck_)();
  }

  // A folder walked with everything below it. In removing mode the folder
  // itself goes last, when nothing below it was left in place.
  Result<void, TaskError> walk_folder(const platform::Dir& parent, std::string_view name, std::uint32_t depth) {
    if (depth >= limits_.max_depth) {
      tally_.limited = true;
      skip();
      return ok;
    }
    if (depth == 0 && removing()) RIDOD_TRY_VOID(recheck());
    // O_NOFOLLOW | O_DIRECTORY: a link or anything but a folder fails here
    // and is left in place.
    auto folder = platform::open_dir_at(parent, name);
    if (!folder) {
      if (!is_not_found(folder.error())) skip();
      return ok;
    }
    auto stream = platform::DirStream::open(*folder);
    if (!stream) {
      skip();
      return ok;
    }
    const std::uint64_t kept_before = kept_;
    bool stopped = false;
    for (;;) {
      auto next = stream->next();
      if (!next) {
        // The rest of the folder cannot be read; what is there stays.
        skip();
        break;
      }
      if (!*next) break;
      auto counted = count_entry();
      if (!counted) return fail(counted.error());
      if (!*counted) {
        stopped = true;
        break;
      }
      RIDOD_TRY_VOID(visit_entry(*folder, (*next)->name, depth));
    }
    if (removing() && !stopped && kept_ == kept_before && !tally_.limited) remove_folder(parent, name, *folder);
    return ok;
  }

  // Only the pipeline blobs of "pipelines" are walked; the folder stays.
  Result<void, TaskError> walk_pipelines(const platform::Dir& cache) {
    auto folder = platform::open_dir_at(cache, "pipelines");
    if (!folder) {
      if (!is_not_found(folder.error())) skip();
      return ok;
    }
    auto stream = platform::DirStream::open(*folder);
    if (!stream) {
      skip();
      return ok;
    }
    for (;;) {
      auto next = stream->next();
      if (!next) {
        skip();
        break;
      }
      if (!*next) break;
      auto counted = count_entry();
      if (!counted) return fail(counted.error());
      if (!*counted) break;
      if (!is_pipeline_blobs_name((*next)->name)) continue;
      RIDOD_TRY_VOID(walk_folder(*folder, (*next)->name, 0));
    }
    return ok;
  }

private:
  void skip() {
    ++kept_;
    if (tally_.skipped < std::numeric_limits<std::uint32_t>::max()) ++tally_.skipped;
  }

  void add_file(std::uint64_t size) {
    if (tally_.files < std::numeric_limits<std::uint64_t>::max()) ++tally_.files;
    tally_.bytes = tally_.bytes >= max_tally_bytes || size >= max_tally_bytes - tally_.bytes ? max_tally_bytes
                                                                                        : tally_.bytes + size;
  }

  // Counts one listed entry toward the limit: false when the limit was
  // already reached (the walk stops), the re-check's code when it refuses.
  Result<bool, TaskError> count_entry() {
    if (visited_ >= limits_.max_entries) {
      tally_.limited = true;
      return false;
    }
    ++visited_;
    if (removing() && limits_.recheck_every != 0 && visited_ % limits_.recheck_every == 0) {
      RIDOD_TRY_VOID(recheck());
    }
    return true;
  }

  Result<void, TaskError> visit_entry(const platform::Dir& folder, const std::string& name, std::uint32_t depth) {
    auto status = platform::metadata_at(folder, name);
    if (!status) {
      skip();
      return ok;
    }
    switch (status->type) {
      case platform::FileType::symlink:
        // A link is neither followed nor removed.
        skip();
        return ok;
      case platform::FileType::directory: return walk_folder(folder, name, depth + 1);
      case platform::FileType::regular:
        if (!removing()) {
          add_file(status->size);
          return ok;
        }
        // unlinkat never follows a link: a name swapped for a link since
        // it was looked at loses only the link.
        if (platform::remove_file_at(folder, name)) {
          add_file(status->size);
        } else {
          skip();
        }
        return ok;
      case platform::FileType::other:
        // Devices, pipes and sockets are not plain files.
        skip();
        return ok;
    }
    return ok;
  }

  void remove_folder(const platform::Dir& parent, std::string_view name, const platform::Dir& folder) {
    // The name must still lead to the folder that was emptied.
    auto held = platform::metadata_of(folder);
    auto named = platform::metadata_at(parent, name);
    if (!held || !named || !named->is_directory() || !(held->identity == named->identity) ||
        !platform::remove_directory_at(parent, name)) {
      skip();
    }
  }

  Tally& tally_;
  const CacheRecheck* recheck_;
  CacheWalkLimits limits_;
  std::uint64_t visited_ = 0;
  std::uint64_t kept_ = 0;  // entries left in place; unlike `skipped` it never saturates
};

}  // namespace

bool is_pipeline_blobs_name(std::string_view name) {
  if (name.size() < 5 || !text::is_valid_utf8(name)) return false;
  constexpr std::string_view prefix = "blobs";
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

Result<void, TaskError> clear_gta6_cache_scope_limited(const std::filesystem::path& runtime_folder, CacheScope scope,
                                                       Tally& tally, const CacheRecheck* recheck,
                                                       const CacheWalkLimits& limits) {
  if (!fs::join_checked_relative_path(runtime_folder, "cache")) return fail(TaskError::unavailable);
  auto root = platform::Dir::open(runtime_folder);
  if (!root) return fail(is_not_found(root.error()) ? TaskError::not_installed : TaskError::unavailable);
  auto cache = platform::open_dir_at(*root, "cache");
  if (!cache) {
    if (is_not_found(cache.error())) return ok;
    return fail(TaskError::unavailable);
  }
  CacheWalk walk(tally, recheck, limits);
  if (walk.removing()) RIDOD_TRY_VOID(walk.recheck());
  switch (scope) {
    case CacheScope::shaders:
      RIDOD_TRY_VOID(walk.walk_folder(*cache, "shaders", 0));
      return walk.walk_pipelines(*cache);
    case CacheScope::direct_storage: return walk.walk_folder(*cache, "dstorage", 0);
  }
  return ok;
}

Result<void, TaskError> clear_gta6_cache_scope(const std::filesystem::path& runtime_folder, CacheScope scope,
                                               Tally& tally, const CacheRecheck* recheck) {
  return clear_gta6_cache_scope_limited(runtime_folder, scope, tally, recheck, CacheWalkLimits{});
}

}  // namespace ridod::blocks

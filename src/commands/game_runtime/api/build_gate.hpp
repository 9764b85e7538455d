// Whether the installed game build is one the runtime profile supports:
// the Steam build id from the install's app manifest must be listed, and
// the SHA-256 of the game executable must equal the digest listed for it.
//
// What this unit promises:
// - It never fails: every problem is "not verified", with the build id
//   when one was read (callers show buildNotListed) or without (buildUnknown).
// - Executable digests are cached per executable in the cache folder
//   (file named by the SHA-256 of the lowercased canonical path with "\"
//   separators, ".json"), trusted only while the file's size and
//   modification time in nanoseconds are those recorded and the digest is
//   64 lowercase hexadecimal digits.
// - Modification times are counted in 128 bits of nanoseconds, so a file
//   dated past 2262 still has its stamp.
// - A file that changed while it was hashed gives no digest and no cache
//   entry. The cache entry goes through a temporary sibling
//   ("<hash>.tmp-<pid>-<n>": the ".json" replaced, <n> counting this
//   process's writes) renamed over it, the sibling removed if it is still
//   there; cache failures are silent. A cache file in any other form is not
//   trusted and is written again.
// - One process-wide lock serializes the digest step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content_rules/runtime_profiles.hpp"
#include "core/json/record.hpp"

namespace ridod::runtime_api {

inline constexpr std::uint64_t app_manifest_cap = 1048576;
inline constexpr std::uint64_t exe_cache_entry_cap = 4096;

__extension__ typedef unsigned __int128 Uint128;

struct Stamp {
  std::uint64_t size = 0;
  Uint128 modified_ns = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// The decimal digits of a 128-bit count.
std::string decimal_text(Uint128 value);

struct GameBuildCheck {
  bool verified = false;
  std::optional<std::string> build_id;
};

std::optional<std::string> read_steam_build_id(std::string_view manifest_text);
std::optional<Stamp> stamp_regular_file(const std::filesystem::path& path);

GameBuildCheck verify_runtime_game_build(const std::filesystem::path& root, std::string_view steam_app_id,
                                         std::string_view exe, const std::vector<content_rules::RuntimeBuild>& builds,
                                         const std::vector<std::string>& build_ids,
                                         const std::filesystem::path& cache_folder);

// The profile's own builds for this game; unverified without a build id
// for another game's profile or without a cache folder.
GameBuildCheck collect_runtime_gate_names(std::string_view game_key, const std::filesystem::path& root,
                                          const content_rules::RuntimeProfile& profile,
                                          const std::optional<std::filesystem::path>& cache_folder);

// The cache file of an executable's canonical path.
std::filesystem::path exe_cache_file(const std::filesystem::path& cache_folder, const std::filesystem::path& canonical);
// The temporary sibling a cache file is written through: its extension
// replaced by "tmp-<pid>-<counter>".
std::filesystem::path exe_cache_temp_file(const std::filesystem::path& cache_file, std::uint32_t pid,
                                          std::uint64_t counter);

}  // namespace ridod::runtime_api

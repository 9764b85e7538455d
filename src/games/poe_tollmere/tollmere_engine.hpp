// Our Path of Exile localization engine: the three operations the program
// loads from "resources/poe/Tollmere.dll", built on the bundle library.
//
// What the unit promises:
// - Only a Bundles2 client is worked on: the target is its
//   "Bundles2/_.index.bin". A missing target answers `code_not_found`, any
//   other target (the single-archive "Content.ggpk") `code_unsupported`,
//   without being opened: we hold no description of that archive's
//   layout, and a write in a guessed one would break the file that holds
//   the whole game, which the program cannot put back.
// - A change never touches a byte of the game's own bundles: the new
//   contents go into new bundles "Bundles2/LibGGPK3/<n>.bundle.bin" and a
//   new index names them; the bundles are flushed before the index is
//   replaced in one move, so after a crash the index is the old or the new
//   one and every bundle it names is whole.
// - The game's own index is kept: before the first change over it, its
//   bytes go to "LibGGPK3/_.index.bin.original", and the digests of the
//   indexes this engine wrote to "LibGGPK3/_.index.bin.written". A later
//   change over one of our indexes keeps that copy; a change over an index
//   that is not ours (the game updated it, or a restore put the original
//   back) takes it as the new original. The written digests name the old
//   and the new index while the index is being replaced, so a crash there
//   never loses the original.
// - The traditional-Chinese apply puts Traditional Chinese where the
//   client offers French (the French slot of the Languages table); a table
//   already exchanged is left alone and answers success.
// - The restore puts the original back when the index in place is one this
//   engine wrote; over any other index it changes nothing and answers
//   success. The original is checked to be a readable index first.
// - The package patch replaces every game file the ZIP package names by
//   its exact path (folders and links among the entries are skipped) and
//   answers the count; a package naming none changes nothing and answers
//   0. A missing package answers `code_package_not_found`.
// - Every other failure answers `code_internal` and, for the patch, says
//   why through the message sink first.
//
// Crash points (RIDOD_CRASH_AT) of a change's commit, in order:
// poe-tollmere.commit.original-kept, poe-tollmere.commit.bundle-written
// (once per new bundle), poe-tollmere.commit.index-written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace ridod::tollmere {

inline constexpr std::int32_t code_ok = 0;
inline constexpr std::int32_t code_not_found = -1;
inline constexpr std::int32_t code_unsupported = -2;
inline constexpr std::int32_t code_package_not_found = -3;
inline constexpr std::int32_t code_internal = -99;

inline constexpr std::string_view engine_folder_name = "LibGGPK3";
inline constexpr std::string_view original_index_name = "_.index.bin.original";
inline constexpr std::string_view written_digests_name = "_.index.bin.written";

namespace crash_points {
inline constexpr std::string_view original_kept = "poe-tollmere.commit.original-kept";
inline constexpr std::string_view bundle_written = "poe-tollmere.commit.bundle-written";
inline constexpr std::string_view index_written = "poe-tollmere.commit.index-written";
}  // namespace crash_points

using MessageSink = std::function<void(std::string_view)>;

std::int32_t apply_traditional_chinese(const std::filesystem::path& target, const MessageSink& messages = {});
std::int32_t restore_original_index(const std::filesystem::path& target, const MessageSink& messages = {});
std::int32_t patch_from_zip(const std::filesystem::path& target, const std::filesystem::path& package,
                            const MessageSink& messages = {});

}  // namespace ridod::tollmere

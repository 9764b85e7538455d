// What the voice pack commands read of the game folder and the volumes
// before they change anything: the install root, where a game file lies,
// the voice pak that is there now and where the game's own pak is kept,
// file digests, free space, and whether the game runs.
//
// What this unit promises:
// - `resolve_voice_install_root` accepts the folder that holds
//   "Aion2/Binaries/Win64/AION2.exe", or that "Aion2" folder itself (any
//   letter case); it answers the canonical folder or "这个目录里没有找到
//   永恒之塔2的游戏文件", and logs why.
// - `voice_game_path` finds a game file as Wine does on a case-sensitive
//   file system: each part by its exact name, else by the single entry that
//   matches it ignoring ASCII case; a part that is missing or ambiguous
//   keeps the name as given (so a file about to be created gets its
//   expected name).
// - Reads follow links only where the rule says so; nothing is written.
// - `check_voice_game_not_running` refuses while a process of the game
//   runs from the root, and also when the process list cannot be taken:
//   writing under a running game corrupts it, so an unanswerable check
//   counts as running.
// - `free_bytes_for_path` measures the nearest existing folder (not one
//   reached through a link); `same_volume` compares the devices of the two
//   nearest existing folders. Either gives no value (false) when nothing
//   on the way up exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/ledger/ledger_records.hpp"
#include "core/base/result.hpp"

namespace ridod::aion2_voice {

namespace stdfs = std::filesystem;

enum class VoicePakClass { none, script, unknown };
// "script", "unknown"; empty for none.
std::string_view voice_pak_class_text(VoicePakClass c);

Result<stdfs::path, std::string> resolve_voice_install_root(std::string_view given, std::string_view command);

// The root joined with "Aion2" and each "/"-separated part of `relative`.
stdfs::path voice_game_path(const stdfs::path& root, std::string_view relative);
// A manifest path ("Aion2/..."): its "Aion2/" cut and the rest placed by
// `voice_game_path`.
stdfs::path voice_target_path(const stdfs::path& root, std::string_view manifest_path);
// The pak with its extension replaced by "sig", "ucas" or "utoc".
stdfs::path companion_path(const stdfs::path& pak, std::string_view extension);

// The path exists, is larger than 64 bytes and is neither a folder nor a
// link (metadata follows links; a link is refused by its own metadata).
bool is_proper_pak_file(const stdfs::path& path);

VoicePakClass classify_present_voice_pak(const ledger::Ledger& ledger, const stdfs::path& root, const stdfs::path& pak,
                                         const stdfs::path& loose);
std::optional<stdfs::path> locate_stock_voice_pak(const ledger::Ledger& ledger, const stdfs::path& root,
                                                  const stdfs::path& pak, VoicePakClass c);
// The ledger records content written to the file and the file holds it.
bool ledger_file_still_written(const ledger::Ledger& ledger, const stdfs::path& root, const stdfs::path& file);

// 64 lowercase hexadecimal digits, read in blocks of 1 MiB.
Result<std::string, std::string> voice_file_sha256_hex(const stdfs::path& path);

std::optional<std::uint64_t> free_bytes_for_path(const stdfs::path& path);
bool same_volume(const stdfs::path& a, const stdfs::path& b);

Result<void, std::string> check_voice_game_not_running(const stdfs::path& root);

}  // namespace ridod::aion2_voice

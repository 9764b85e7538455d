// A downloaded community-mod package turned into a folder of verified
// files under "mods/staging", from which the install steps work.
//
// What this unit promises:
// - The archive is proved to be exactly the announced package (size and
//   SHA-256) before the ZIP reader sees it, and each declared file to be in
//   it exactly once, spelled as declared, not a folder or a link, with the
//   declared size and SHA-256. Entries no declared file names are ignored;
//   nothing of the archive is unpacked unchecked. Reads are bounded by the
//   declared sizes: the package by 256 MiB, each entry by its size + 1.
// - The downloaded package is deleted on every path after the receipt
//   digest was computed; a failed deletion after a successful check is
//   the failure, and nothing is staged then.
// - The staging folder is "<receipt digest>-<process id>-<nanoseconds since
//   the epoch>-<sequence>", the sequence taken atomically per staging, so
//   two stagings never share a folder, not even across runs that are given
//   the same process id. Files are written in byte order of their paths,
//   each flushed; a failure part way leaves what was written for the
//   caller to remove.
// - The receipt digest is the community-mod transactions' own
//   (`serialize_mod_receipt`), handed in by the caller.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "content_rules/mods_catalog.hpp"
#include "core/base/failure.hpp"
#include "core/base/result.hpp"

namespace ridod::community_mods {

inline constexpr std::string_view mod_package_mismatch_text = "Mod 压缩包大小或 SHA256 不符";
inline constexpr std::string_view mod_zip_entry_mismatch_text = "Mod ZIP 条目重复、类型或大小不符";
inline constexpr std::string_view mod_file_mismatch_text = "Mod 文件大小或 SHA256 不符";
inline constexpr std::string_view mod_zip_missing_file_text = "Mod ZIP 缺少声明的文件";
inline constexpr std::uint64_t mod_package_read_cap = 268'435'456;

// The lowercase hexadecimal SHA-256 of the entry's serialized receipt.
using ModReceiptDigest = std::function<Result<std::string, RuntimeStatus>(const content_rules::ModEntry&)>;

struct StagedModPackage {
  content_rules::ModEntry entry;
  std::filesystem::path staging_dir;
};

Result<StagedModPackage, RuntimeStatus> verify_and_stage_mod_package(const std::filesystem::path& data_dir,
                                                                     const std::filesystem::path& package,
                                                                     content_rules::ModEntry entry,
                                                                     const ModReceiptDigest& receipt_digest);

}  // namespace ridod::community_mods

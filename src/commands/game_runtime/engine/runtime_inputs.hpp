// What the placement takes from outside the game folder, read whole into
// memory and proven before anything is planned: a tool's Mod folder and
// the cached runtime package.
//
// What this unit promises:
// - `read_tool_mod_folder` returns only plain files of the allowed kinds
//   ("lua", "dll", "txt", "json", "ini", "md", any letter case), at most
//   200 files and 64 MiB in all, named by their "/"-separated path below
//   the folder; a link anywhere, an unsafe name, another kind or a limit
//   passed fails the whole read.
// - `read_runtime_package_archive` proves the package by its size and
//   SHA-256, then takes out exactly the files the profile lists, each
//   proven by its recorded size, its real length and its SHA-256. Entries
//   the profile does not list are ignored; a listed entry given twice, as
//   a folder or a link, in another letter case or with another recorded
//   size is refused. An entry is never read past its listed size plus one
//   byte, so a header that lies about the size cannot make it larger.
// Nothing is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "content_rules/runtime_profiles.hpp"
#include "core/base/failure.hpp"
#include "core/base/result.hpp"

namespace ridod::runtime_engine {

inline constexpr std::size_t tool_mod_file_limit = 200;
inline constexpr std::uint64_t tool_mod_byte_limit = 67108864;
inline constexpr std::uint64_t runtime_package_cap = 134217728;

inline constexpr std::string_view tool_mod_folder_missing_text = "工具的 Mod 目录不存在";
inline constexpr std::string_view tool_mod_kind_text = "Mod 文件类型不受支持";
inline constexpr std::string_view tool_mod_limit_text = "Mod 超过文件数或大小上限";
inline constexpr std::string_view tool_mod_grew_text = "Mod 超过大小上限";
inline constexpr std::string_view package_check_failed_text = "运行库压缩包校验失败";
inline constexpr std::string_view package_entry_refused_text = "运行库条目重复、类型或大小不符";
inline constexpr std::string_view package_file_check_failed_text = "运行库文件校验失败";
inline constexpr std::string_view package_file_missing_text = "运行库缺少列出的文件";

using FileMap = std::map<std::string, std::string>;

Result<FileMap, RuntimeStatus> read_tool_mod_folder(const std::filesystem::path& folder);
Result<FileMap, RuntimeStatus> read_runtime_package_archive(const std::filesystem::path& package,
                                                            const content_rules::RuntimeProfile& profile);

}  // namespace ridod::runtime_engine

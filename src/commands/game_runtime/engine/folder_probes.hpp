// Read-only looks at a game folder that decide who owns what: foreign
// files in the runtime's "ue4ss" folder, whether runtime files or the
// allow-list file are present exactly as listed, and the optional-file
// reader of mods.txt.
//
// What this unit promises:
// - Nothing is written, and no link is followed: a link anywhere inside
//   the scanned folder is a failure; every target is joined onto the root
//   with the checked join.
// - The scan gives up as blocked `foreignRuntime` rather than walking an
//   unbounded tree: more than 64 folder levels or 20000 listed entries.
// - Sizes are compared before any content is read.
// - `read_file_if_present` reads only "not found" as an empty file: any
//   other failure to look at the file is returned, so a passing failure
//   never makes a caller rewrite or delete the player's mod list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/failure.hpp"
#include "core/base/result.hpp"
#include "content_rules/runtime_profiles.hpp"

namespace ridod::runtime_engine {

inline constexpr std::uint32_t scan_depth_limit = 64;
inline constexpr std::uint64_t scan_entry_limit = 20000;
inline constexpr std::uint64_t mods_txt_cap = 4194304;
inline constexpr std::uint64_t gate_file_cap = 65536;

// The allow-list file as the placement marker records it.
struct GateRecord {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  bool owned = false;
  std::uint64_t policy_version = 0;
  friend bool operator==(const GateRecord&, const GateRecord&) = default;
};

// "<base>/<relative>", or the relative path alone for an empty base.
std::string under_base(std::string_view base, std::string_view relative);

Result<bool, RuntimeStatus> scan_runtime_folder_for_foreign_files(const std::filesystem::path& root,
                                                                  std::string_view base);
Result<bool, RuntimeStatus> runtime_files_intact(const std::filesystem::path& root, std::string_view base,
                                                 const std::vector<content_rules::RuntimeFile>& files);
Result<bool, RuntimeStatus> gate_file_matches_record(const GateRecord& gate, const std::filesystem::path& root,
                                                     std::string_view base);
bool owned_gate_file_matches_record(const GateRecord& gate, const std::filesystem::path& root, std::string_view base);
Result<std::string, RuntimeStatus> read_file_if_present(const std::filesystem::path& path);

}  // namespace ridod::runtime_engine

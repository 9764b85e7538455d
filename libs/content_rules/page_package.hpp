// page.zip of a block release: a small, plain, single-volume ZIP of
// ordinary files with safe names, nothing executable in it, and a signed
// manifest.json at its root listing every other file. The page runs with
// host permissions, so nothing is unpacked before the signature passed and
// every entry is read in memory under a fixed budget.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "content_rules/page_manifest.hpp"
#include "content_rules/release_files.hpp"

namespace ridod::content_rules {

inline constexpr std::uint64_t max_page_package_bytes = 2097152;  // 2 MiB
inline constexpr std::uint64_t max_page_unpacked_bytes = 6291456;  // 6 MiB

struct CheckedPage {
  Header header;
  PageManifest manifest;
  PageFiles files;  // without manifest.json
};

SubmissionResult<CheckedPage> check_page_package(std::span<const std::uint8_t> page_bytes,
                                                 std::string_view signature_text,
                                                 const MinisignKeyInfo& release_key,
                                                 std::string_view expected_game_key);

}  // namespace ridod::content_rules

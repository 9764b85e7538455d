// The text rules of a game description and the checks of its sub-records
// that stand on their own: download artifacts, and a version's log sources
// with its exit-code rules. Each answers yes or no, or names the path of
// the first failing field; none keeps state.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "content_rules/game_description/description_model.hpp"

namespace ridod::content_rules {

// ---- Text rules ------------------------------------------------------------

// Not blank after trimming Unicode white space; no character in U+0000..
// U+001F or U+007F..U+009F. No length limit.
bool is_clean_text(std::string_view text) noexcept;
// A clean text of at most 128 characters (Unicode scalar values).
bool is_clean_display_text(std::string_view text) noexcept;
// 1..64 bytes of a-z, 0-9 and "-", neither first nor last "-" (region
// keys, version ids, data source ids, save library node ids).
bool is_description_id(std::string_view text) noexcept;
// A description id, or 1..32 bytes: a lower-case letter, then ASCII
// letters and digits.
bool is_game_key(std::string_view text) noexcept;
// Three "."-separated non-empty runs of ASCII digits, each below 2^53.
bool is_version_triple(std::string_view text) noexcept;
// Optional "v", a version triple, then optionally "-" pre-release and "+"
// build metadata (dot-separated non-empty [0-9A-Za-z-] identifiers).
bool is_tool_version(std::string_view text) noexcept;
// No "%"; with every "\" read as "/", a portable relative path.
bool is_marker_path(std::string_view text) noexcept;
// More than 4 bytes, no "/" or "\", a marker path, ending ".exe" in any
// ASCII case.
bool is_exe_file_name(std::string_view text) noexcept;
// At least 8 bytes, "https://" in any ASCII case, no "#" or "\", and an
// https address by the address rules.
bool is_secure_url(std::string_view text);
// 1..32 bytes of a-z, 0-9 and "-".
bool is_tool_view_name(std::string_view text) noexcept;
// 1..64 bytes: an ASCII letter, then letters, digits, "-" or "_".
bool is_xml_key_segment(std::string_view text) noexcept;

// The text after the last "/" or "\".
std::string_view last_path_component(std::string_view path) noexcept;

// ---- Download artifacts ------------------------------------------------------

// The path of the first rule the artifact breaks, or none when it is
// sound: "artifacts.identity", "artifacts.format", "artifacts.url",
// "artifacts.redirectHosts", "artifacts.size", "artifacts.sha256",
// "artifacts.upstreamLicense", "artifacts.upstreamLicense.bundledComponents"
// or "artifacts.sourceArchiveSha256". Uniqueness of ids is not checked here.
std::optional<std::string_view> find_invalid_download_artifact_field(const DownloadArtifact& artifact);

// ---- Log sources and exit-code rules ----------------------------------------

// A version's log sources (a fixed set of templates per game) and its exit
// rules; false on the first fault in either list.
bool check_version_logs(std::string_view game_key, std::span<const LogSource> sources,
                        std::span<const ExitRule> rules);

}  // namespace ridod::content_rules

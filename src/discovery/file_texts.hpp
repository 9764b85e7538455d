// Readers of other programs' text files that need nothing but the bytes:
// launcher text decoding, Steam's key/value text (library lists and app
// manifests), the VK Play settings line, the Lost Ark settings region, and
// the small text helpers the sources share. Pure functions: they never
// touch the file system, never fail, and are fuzzed with hostile input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace ridod::discovery {

// Launcher text: UTF-16 with a mark, UTF-16LE without one, else UTF-8
// (invalid sequences replaced, a leading mark removed). Never fails.
std::string decode_text_file_bytes(std::string_view bytes);

// A quoted string after white space: the string and the rest after the
// closing quote; none when the text does not start with a quote or ends
// before the closing one.
std::optional<std::pair<std::string, std::string_view>> read_vdf_quoted_string(std::string_view text);
// The next quoted key directly followed by a quoted value: key, value and
// the rest; none at the end of the scan.
std::optional<std::tuple<std::string, std::string, std::string_view>> next_vdf_pair(std::string_view text);
// Every value whose key equals `key` without regard to ASCII case, in text
// order.
std::vector<std::string> find_app_manifest_value(std::string_view manifest, std::string_view key);
// The folder values of a library folder file: "path" values first, then the
// drive-path values of numbered keys (the older form).
std::vector<std::string> library_folder_values(std::string_view text);

// The value of the first "GamesInstallPath" line of GameCenter.ini.
std::optional<std::string> read_games_install_path(std::string_view text);
// The region key and its basis from Lost Ark's UserOption.xml text.
std::optional<std::pair<std::string, std::string>> read_lostark_region(std::string_view text);

std::string trim_unicode(std::string_view text);
std::string lower_ascii(std::string_view text);
std::string upper_ascii(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);
std::string strip_outer_quotes(std::string_view text);

}  // namespace ridod::discovery

namespace ridod::discovery {

// The outcome of a marker's content test.
enum class XmlMarkerOutcome : std::uint8_t { match, differs, unusable };

inline constexpr std::size_t xml_marker_max_nodes = 8192;

// The XML content test of a folder marker over the file's bytes: decoded by
// their byte order mark (UTF-8 without one; malformed text is unusable),
// parsed with document type declarations refused and at most 8192 nodes,
// the element path followed from the root (no namespaces; a name found
// twice under one parent is unusable), and the text below the final
// element compared byte for byte with `expected`.
XmlMarkerOutcome check_xml_marker_content(std::string_view bytes, const std::vector<std::string>& key_path,
                                          std::string_view expected);

}  // namespace ridod::discovery

/*
 * Decides by name alone which save files may go into a bundle or be restored; no file is opened.
 * is_cloud_bundle_path_included applies the folder and path rules of is_restorable_save_path and
 * adds the extension test.
 */
#include "blocks/cloud_saves/format/bundle_paths.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "content_rules/identifier_rules.hpp"
#include "core/text/ansi_best_fit.hpp"

namespace ridod::cloud_format {
namespace {

// Leaves bytes outside A to Z alone, so multi-byte UTF-8 text is not damaged.
std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Entries must be lower case and without a dot, as the path's extension is lowered before the
// search.
constexpr std::array<std::string_view, 31> blocked_extensions = {
    "js",  "7z",  "exe", "dll", "asi", "com", "msi", "msp", "cab", "bat",  "cmd",  "ps1",        "vbs",        "vbe",  "wsf", "hta",
    "scr", "sys", "reg", "jar", "apk", "lnk", "zip", "rar", "iso", "dmg", "msix", "appx", "psm1", "appxbundle", "msixbundle"};

constexpr std::array<std::string_view, 4> left_out_folders = {"logs", "temp", "overlay", "cache"};

}  // namespace

bool has_blocked_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = segment.rfind('.');
  // "a/run.EXE" gives "EXE", "a/js" gives "js" and is blocked, "save.tar.gz" gives "gz" and is
  // not, and "save." gives an empty text.
  const auto extension = dot == std::string_view::npos ? segment : segment.substr(dot + 1);
  if (extension.empty()) return false;
  const auto lowered = ascii_lowered(extension);
  return std::find(blocked_extensions.begin(), blocked_extensions.end(), lowered) != blocked_extensions.end();
}

bool is_cloud_bundle_path_included(std::string_view path) {
  // "x．exe" is "x.exe" to a Windows program listing it through the ANSI calls.
  return is_restorable_save_path(path) && !has_blocked_extension(path) &&
         !has_blocked_extension(text::ansi_best_fit_form(path));
}

bool is_restorable_save_path(std::string_view path) {
  if (!content_rules::is_portable_relative_path(path)) return false;
  if (path.find('%') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    // The last segment has no slash after it, so the end falls back to the path's length.
    // "saves/Cache/a.sav" is refused at its second segment, while "cached" passes, as whole
    // segments are compared.
    const auto end = std::min(path.find('/', start), path.size());
    const auto segment = ascii_lowered(path.substr(start, end - start));
    if (std::find(left_out_folders.begin(), left_out_folders.end(), segment) != left_out_folders.end()) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace ridod::cloud_format

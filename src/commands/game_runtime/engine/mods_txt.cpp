/*
 * Edits the text of a mod list by cutting it into lines and asking `is_enabled_line_of` about
 * each, so a line goes only if it switches a dropped name on. Nothing is kept between calls, and
 * no file is touched here.
 */
#include "commands/game_runtime/engine/mods_txt.hpp"

#include <algorithm>

#include "core/text/unicode.hpp"

namespace ridod::runtime_engine {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool is_enabled_line_of(std::string_view line, std::string_view name) {
  if (!text::is_valid_utf8(line)) return false;
  const auto trimmed = trim(line);
  // The first colon splits the line: "a:b:1" has the name "a" and the state "b:1", so it does not
  // count as enabled.
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return false;
  return trim(trimmed.substr(0, colon)) == name && trim(trimmed.substr(colon + 1)) == "1";
}

std::string build_mods_txt(std::string_view old_content, const std::vector<std::string>& names_to_drop,
                           const std::vector<std::string>& names_to_add) {
  std::string kept;
  std::size_t start = 0;
  while (start < old_content.size()) {
    const auto end = old_content.find('\n', start);
    // The newline counts as part of its line: "A : 1\nB : 0" is cut into lengths 6 and 5, and an
    // unfinished last line keeps its exact end.
    const auto length = end == std::string_view::npos ? old_content.size() - start : end - start + 1;
    const auto line = old_content.substr(start, length);
    const bool dropped = std::any_of(names_to_drop.begin(), names_to_drop.end(),
                                     [&](const std::string& name) { return is_enabled_line_of(line, name); });
    if (!dropped) kept += line;
    start += length;
  }
  const std::string_view newline = old_content.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string out;
  for (const auto& name : names_to_add) {
    out += name;
    out += " : 1";
    out += newline;
  }
  return out + kept;
}

}  // namespace ridod::runtime_engine

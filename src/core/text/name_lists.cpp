#include "core/text/name_lists.hpp"

#include <algorithm>

namespace ridod::text {

namespace name_lists_detail {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace name_lists_detail

bool process_names_are_bare_exe(std::span<const std::string> names) {
  return std::all_of(names.begin(), names.end(), [](const std::string& name) {
    return name.find_first_of("/\\") == std::string::npos && name.ends_with(".exe");
  });
}

bool list_contains_str(std::span<const std::string_view> names, std::string_view text) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

bool list_contains_ascii_ci(std::span<const std::string_view> names, std::string_view text) {
  return std::any_of(names.begin(), names.end(),
                     [text](std::string_view name) { return name_lists_detail::equal_ascii_ci(name, text); });
}

}  // namespace ridod::text

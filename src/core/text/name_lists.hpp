// Lookups in short lists of names with fixed comparison rules. Each walks
// the list once and stops at the first hit.
//
// - process_names_are_bare_exe: every name is a bare executable file name:
//   no "/" or "\" in it and ending in ".exe" exactly (lower case, byte for
//   byte); an empty list passes.
// - list_contains_str: one name equals the text byte for byte.
// - list_contains_ascii_ci: one name equals the text with ASCII letters
//   compared without regard to case (every other byte exactly), as window
//   class names are compared.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ridod::text {

bool process_names_are_bare_exe(std::span<const std::string> names);
bool list_contains_str(std::span<const std::string_view> names, std::string_view text);
bool list_contains_ascii_ci(std::span<const std::string_view> names, std::string_view text);

}  // namespace ridod::text

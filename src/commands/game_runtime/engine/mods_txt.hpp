// The runtime's mod list "ue4ss/Mods/mods.txt": one line per mod, name,
// colon, state. The program adds the lines of the tool mods it places and
// takes away the enabled lines of tool mods it owned before; every other
// line (the player's own mods, comments, lines that are not valid text, a
// last line without a newline) stays byte for byte and in its order.
//
// `build_mods_txt` is pure and cannot fail: the new lines come first, in
// the order given, each "<name> : 1" followed by "\r\n" when the old
// content uses "\r\n" anywhere and "\n" otherwise; the kept lines follow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ridod::runtime_engine {

// Whether `line` (without or with its "\n") enables `name`: valid UTF-8,
// the trimmed text before the first ":" equal to the name byte for byte
// and the trimmed text after it exactly "1".
bool is_enabled_line_of(std::string_view line, std::string_view name);

std::string build_mods_txt(std::string_view old_content, const std::vector<std::string>& names_to_drop,
                           const std::vector<std::string>& names_to_add);

}  // namespace ridod::runtime_engine

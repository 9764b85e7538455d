// The character type every Windows program the program starts gets.
//
// Wine turns the bytes of a native path into a Windows name (and back)
// through the character set of its locale's character type. The program's
// paths are UTF-8 bytes, whatever locale the program itself was started
// under. Under a locale that is not UTF-8 (`LANG=C`, as for a program
// started from cron, `su` or a bare service) Wine cannot name a file whose
// path holds anything but ASCII: a save tool handed a folder named
// "玩家文件" fails with Windows code 53 and the backup or restore with it.
// Every start of Wine therefore gets a UTF-8 character type when the one
// it would inherit is not one: `LC_CTYPE=C.UTF-8` (a locale every glibc
// has built in), and where `LC_ALL` would override that, its value moves
// to the other categories it governed (`LANG` and each category variable
// already set), so messages, numbers and times stay as the player set
// them. An environment whose character type is already UTF-8 is left as
// it is.
//
// The rule works on the child's environment text ("NAME=value" entries),
// apart from any start, so it is tested with a table; `start_child` (for
// a program named "wine") and the bounded run (for a Windows program)
// apply it to the environment they hand over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ridod::platform {

// Whether a locale name ("zh_CN.UTF-8", "C.utf8", "en_US.GB18030@euro")
// names the UTF-8 character set. "C" and "POSIX" do not.
bool names_utf8_locale(std::string_view locale) noexcept;

// `environment` with a UTF-8 character type, as above.
std::vector<std::string> with_utf8_character_type(std::vector<std::string> environment);

}  // namespace ridod::platform

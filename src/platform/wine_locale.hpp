// The character type every Windows program the program starts gets.
//
// Wine turns the bytes of a native path into a Windows name (and back)
// through the character set of its locale's character type, and takes the
// ANSI code page its programs see from the locale's language. The
// program's paths are UTF-8 bytes, whatever locale the program itself was
// started under. Under a locale that is not UTF-8 (`LANG=C`, as for a
// program started from cron, `su` or a bare service) Wine cannot name a
// file whose path holds anything but ASCII: a save tool handed a folder
// named "玩家文件" fails with Windows code 53 and the backup or restore
// with it. Every start of Wine therefore gets a UTF-8 character type when
// the one it would inherit does not load as one:
//   - the UTF-8 form of the player's own locale when it is installed
//     (`zh_CN.GB18030` gives `zh_CN.UTF-8`), so that the ANSI code page
//     stays the player's (936 for Chinese: a game that opens its own files
//     through the ANSI calls still finds them in a folder named in
//     Chinese, which code page 1252 cannot name);
//   - else `C.UTF-8`, a locale every glibc has built in.
// Whether a locale loads, and with which character set, is the C
// library's answer (`newlocale`, `nl_langinfo_l(CODESET)`), not its
// name's: `de_DE.UTF-8` on a system that never generated it is the "C"
// locale to Wine. Where `LC_ALL` would override the character type, its
// value moves to the other categories it governed (`LANG` and each
// category variable already set), so messages, numbers and times stay as
// the player set them. An environment whose character type already loads
// as UTF-8 is left as it is.
//
// The rule works on the child's environment text ("NAME=value" entries)
// and a lookup of how a locale loads, apart from any start, so it is
// tested with a table; `start_child` (for a program named "wine") and the
// bounded run (for a Windows program) apply it with the system's lookup
// to the environment they hand over.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ridod::platform {

// Whether a locale name ("zh_CN.UTF-8", "C.utf8", "en_US.GB18030@euro")
// names the UTF-8 character set. "C" and "POSIX" do not.
bool names_utf8_locale(std::string_view locale) noexcept;

// The UTF-8 form of a locale name: its language and territory with the
// UTF-8 set and its modifier ("zh_CN.GB18030" -> "zh_CN.UTF-8",
// "sr_RS@latin" -> "sr_RS.UTF-8@latin"); "C.UTF-8" for "C", "POSIX" and
// the empty name.
std::string utf8_form_of_locale(std::string_view locale);

// How a locale name loads as a character type.
enum class LocaleLoad : std::uint8_t { utf8, other_set, missing };
using LocaleLookup = std::function<LocaleLoad(std::string_view locale)>;
// The C library's answer on this system.
LocaleLoad load_system_locale(std::string_view locale);

// `environment` with a UTF-8 character type, as above.
std::vector<std::string> with_utf8_character_type(std::vector<std::string> environment,
                                                  const LocaleLookup& load_locale);
// The same with the system's lookup.
std::vector<std::string> with_utf8_character_type(std::vector<std::string> environment);

}  // namespace ridod::platform

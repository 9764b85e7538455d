// Shortcut files: Shell Link files (.lnk) and internet shortcuts (.url).
//
// The Shell Link reader is our own and reads only what discovery needs: the
// LinkInfo target (local base path, or the network share name, then the
// common path suffix) and the StringData working folder. Every offset and
// count is checked against the bytes, so a damaged or hostile file gives
// none, never a read outside the buffer. ANSI strings are decoded in the
// encoding of the configured Windows code page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ridod::discovery {

struct ShellLinkFacts {
  // The LinkInfo target path; none without LinkInfo (or when it is to be
  // ignored) or when it is empty.
  std::optional<std::string> link_info_target;
  // The StringData working folder, when present.
  std::optional<std::string> working_dir;
};

// The facts of a Shell Link file, or none when the bytes are not one.
std::optional<ShellLinkFacts> read_shell_link(std::string_view bytes, std::string_view ansi_encoding);
// The LinkInfo target, else the working folder, else empty.
std::string shell_link_target(const ShellLinkFacts& facts);

// The encoding name of a Windows ANSI code page (866 IBM866, 936 GBK, ...;
// windows-1252 for any code page not listed).
std::string_view ansi_encoding_for_code_page(std::uint32_t code_page);
// Bytes in the named encoding as UTF-8; unconvertible bytes become U+FFFD.
std::string decode_ansi(std::string_view bytes, std::string_view encoding);

// The target of an internet shortcut's text: the rest of the first line
// that starts with "URL=" (letters in any case) and has something after the
// equals sign; empty when there is none.
std::string read_url_shortcut_target(std::string_view text);

}  // namespace ridod::discovery

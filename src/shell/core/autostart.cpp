/*
 * Turns starting with the desktop session on or off by writing or removing one desktop entry file,
 * and tells whether that entry is there. Turning on builds the text first, then makes the folder,
 * then writes the file, so a refused program path leaves the disk untouched. Nothing is remembered
 * between calls: the file is the only state, and setting and reading must be given the same folder
 * to agree.
 */
#include "shell/core/autostart.hpp"

#include <cstdlib>

#include "core/fs/durable_write.hpp"
#include "platform/fs.hpp"
#include "shell/core/app_context.hpp"

namespace ridod::shell {
namespace {

constexpr std::string_view save_failed_prefix = "保存开机自启失败: ";
constexpr std::string_view read_failed_prefix = "读取开机自启失败: ";

// The lead byte fixes the sequence length, and each byte after it must have the form 10xxxxxx. C3
// A9 gives length 2 and passes; a lone C3 at the end would run past the size and fails. Empty text
// passes.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

Result<std::filesystem::path, std::string> autostart_folder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty value is passed over in favour of HOME, so the result never depends on the
  // working directory.
  if (config != nullptr && *config == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return fail(std::string("HOME is not set"));
  return std::filesystem::path(home) / ".config" / "autostart";
}

std::filesystem::path autostart_entry_path(const std::filesystem::path& folder) {
  return folder / "ridod_tidewell.desktop";
}

Result<std::string, std::string> autostart_entry_text(const std::string& path) {
  if (!is_valid_utf8(path)) return fail(std::string("程序路径不是有效文本"));
  if (path.empty() || path.front() != '/') return fail(std::string("程序路径不合规"));
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f || c == '"') return fail(std::string("程序路径不合规"));
    // C2 80 to C2 9F encode the control characters U+0080 to U+009F. After the UTF-8 check, C2 can
    // only be a lead byte, so this cannot match inside another character.
    if (c == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) <= 0x9F) {
      return fail(std::string("程序路径不合规"));
    }
  }
  // Inside a quoted Exec argument, `$`, backquote and backslash must be
  // escaped, and the desktop file's own string escaping doubles the
  // backslash again; otherwise a path could change what the session runs.
  // "%" opens a field code anywhere in the Exec value, quoted or not, so a
  // literal one is doubled, or the session expands or refuses the entry.
  std::string quoted;
  // For example /opt/a$b%c is written as /opt/a\\$b%%c: reading the string value leaves \$, and
  // reading the quoted argument then leaves $.
  for (char c : path) {
    if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else if (c == '$' || c == '`') {
      quoted += "\\\\";
      quoted += c;
    } else {
      quoted += c;
    }
  }
  return "[Desktop Entry]\nType=Application\nName=" + std::string(product_name) + "\nExec=\"" + quoted +
         "\" --minimized\nX-GNOME-Autostart-enabled=true\n";
}

Result<void, std::string> set_autostart(const std::filesystem::path& folder, bool on,
                                        const std::filesystem::path& program_path) {
  const std::filesystem::path entry = autostart_entry_path(folder);
  if (!on) {
    auto removed = platform::remove_file(entry);
    // Codes 2 and 3 count as already off, so turning autostart off twice succeeds.
    if (!removed && removed.error().os_code() != 2 && removed.error().os_code() != 3) {
      return fail(std::string(save_failed_prefix) + removed.error().display());
    }
    return ok;
  }
  auto text = autostart_entry_text(program_path.string());
  if (!text) return fail(text.error());
  auto made = platform::make_directories(folder);
  if (!made) return fail(std::string(save_failed_prefix) + made.error().display());
  auto written = fs::write_file_atomically(entry, *text);
  if (!written) return fail(std::string(save_failed_prefix) + written.error().display());
  return ok;
}

Result<bool, std::string> read_autostart_entry(const std::filesystem::path& folder) {
  auto text = platform::read_file(autostart_entry_path(folder));
  if (!text) {
    if (text.error().os_code() == 2 || text.error().os_code() == 3) return false;
    return fail(std::string(read_failed_prefix) + text.error().display());
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A bare "Exec=" is exactly 5 characters long and does not count as a command.
    if (line.starts_with("Exec=") && line.size() > 5) return true;
    // The last line may lack a newline. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

Result<std::filesystem::path, std::string> current_program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return path;
}

}  // namespace ridod::shell

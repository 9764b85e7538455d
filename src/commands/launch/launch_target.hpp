// How one installation of a game is started, and the checks before it is.
//
// A launch target is a store launcher address, an executable with its
// argument vector, or a shortcut file. Only a narrow set is ever opened:
// the three store addresses the game library builds (checked by prefix,
// ASCII case-insensitively), an existing ".url" or ".lnk" file, and an
// existing ".exe" whose arguments hold no double quote and which lies
// inside the installation folder it was found for. Anything else answers
// "这个启动方式不能用".
//
// Opening never goes through a shell: an address goes to the desktop's
// handler (GIO) and a ".url" file's address only when it is itself one of
// the store addresses; an executable is started from its argument vector
// with its own folder as working folder, a Windows program (PE image)
// through Wine with the prefix it was installed in. A ".lnk" file names a
// Windows shell link this system cannot follow, so it is refused with the
// same text as any unusable target.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "games/game_lead_forms.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/process_list.hpp"

namespace ridod::launch {

inline constexpr std::string_view unusable_target_text = "这个启动方式不能用";
// An internet shortcut larger than this, or reached through a link, is
// refused unread.
inline constexpr std::uint64_t internet_shortcut_cap = 65536;
inline constexpr std::string_view no_target_text = "没找到这个目录的启动方式";
inline constexpr std::string_view launch_failed_text = "启动游戏失败";

// The game library's launch target forms.
using games::ExeTarget;
using games::ShortcutTarget;
using games::UrlTarget;
using LaunchTarget = games::LaunchTargetView;

// Reads the form games::write_launch_target_value writes; unknown kinds
// and keys are refused.
Result<LaunchTarget, std::string> read_launch_target(const json::Value& value);

// True when the text starts (ASCII case-insensitively) with one of the
// store launcher prefixes.
bool is_store_launcher_address(std::string_view address);

// What the player reads when the desktop has no program for a store
// address (the store's client is missing or not registered): which store
// did not answer and what to check, in place of the code the Windows shell
// would give, which says nothing on this desktop.
std::string store_unanswered_text(std::string_view address);

// Whether the target may be opened. With an installation folder, an
// executable must also lie inside it (both resolved through links).
Result<void, std::string> check_launch_target_allowed(const LaunchTarget& target,
                                                      const std::optional<std::filesystem::path>& install_folder);

// The start of an executable: the program itself, or Wine running it.
enum class ImageKind : std::uint8_t { native, windows };
// A file that starts with "MZ" is a Windows program.
ImageKind read_image_kind(const std::filesystem::path& exe);
// The Wine prefix the path lies in: the folder above its "drive_c", when
// that folder is a prefix (Wine made its "system.reg" or "dosdevices"
// there). The path's own text decides, as it was found: through a
// prefix's linked drive the prefix is the link's; a drive moved to another
// disk and named "drive_c" there is no prefix of its own, and a program
// found at its real place runs in the default prefix, never in a folder
// Wine would fill as a new prefix beside the moved drive.
std::optional<std::filesystem::path> enclosing_wine_prefix(const std::filesystem::path& exe);
platform::ChildCommand build_start_command(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                           ImageKind kind, const std::filesystem::path& wine_prefix);

// The store address of an Internet shortcut file ("URL=" of its
// [InternetShortcut] section), or nothing.
std::optional<std::string> read_internet_shortcut_address(std::string_view text);

// What opening needs of the desktop; tests give a recording opener and a
// recording child starter.
struct LaunchPorts {
  std::shared_ptr<platform::AddressOpener> opener;
  std::function<Result<platform::ProcessHandle, IoError>(const platform::ChildCommand&)> start_child;
};
// The desktop's own: GIO and platform::start_child.
LaunchPorts desktop_launch_ports();

// Opens a target; the failure is the text the player sees (the store that
// did not answer, "启动游戏失败，错误码 N" with the system's code of a program
// that would not start, or the unusable-target text).
Result<void, std::string> open_launch_target(const LaunchTarget& target, LaunchPorts& ports);

// Starts an executable target and hands back its process (the page's
// registered launches track what they start).
Result<platform::ProcessHandle, std::string> start_executable(const ExeTarget& target, LaunchPorts& ports);

}  // namespace ridod::launch

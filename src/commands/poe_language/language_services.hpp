// What the Path of Exile language commands need of the program around
// them, in one record, so the bodies run on fixture clients in a temporary
// home exactly as they run in the program.
//
// What this unit promises:
// - Every folder the bodies use comes from here: the install ledger, and
//   the local data folder that holds "poe-localization" and
//   "poe2-localization" (packages and plans) and the tools' facts files.
// - The running-game check answers "游戏正在运行，请先关闭游戏再安装或还原汉化"
//   when a process of the game runs from the install, under Wine too; a
//   process list that cannot be read stops the operation with its text.
// - Available memory is `MemAvailable` of /proc/meminfo, lowered to
//   `CommitLimit` − `Committed_AS` (never below 0) when the kernel refuses
//   to overcommit (`vm.overcommit_memory` 2); an unreadable figure gives
//   "可用内存不足: 无法读取系统内存".
// - The second game's preflight admits only a Steam install that Steam is
//   not updating ("StateFlags" exactly "4" or "6", once) and that carries
//   no localization marker file; every refusal has its fixed text.
// - "now" is whole seconds since 1970 (0 before it) and its RFC 3339 text
//   in UTC ending in "Z".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/poe_localization/plan_registry.hpp"
#include "commands/poe_localization/poe2_client_kind.hpp"
#include "core/base/io_error.hpp"
#include "core/json/value.hpp"

namespace ridod::sessions {
class Sessions;
}

namespace ridod::poe_language {

using poe_localization::LocResult;

enum class Game { poe1, poe2 };

std::string_view game_key(Game game);

inline constexpr std::string_view game_running_text = "游戏正在运行，请先关闭游戏再安装或还原汉化";
inline constexpr std::string_view memory_unreadable_detail = "无法读取系统内存";

struct LanguageServices {
  // The local data folder (created), or the resolver's text.
  std::function<Result<std::filesystem::path, std::string>()> local_folder;
  // "install_ledger.json", or the resolver's text.
  std::function<Result<std::filesystem::path, std::string>()> ledger_path;
  // Whether the game runs from the canonical install folder.
  std::function<LocResult<void>(Game game, const std::filesystem::path& root)> running_check;
  // Sends one event to every window.
  std::function<void(std::string_view event, json::Value payload)> emit;
  // The second game's lookups in the game library.
  poe_localization::Poe2InstallLookups poe2_lookups;
  // Available memory in bytes, or "无法读取系统内存".
  std::function<Result<std::uint64_t, std::string>()> available_memory;
  std::function<std::uint64_t()> now_seconds;
  std::function<Result<void, IoError>(std::span<std::uint8_t>)> random;
  poe_localization::LocalizationRegistry* registry = nullptr;
  // The engine's own restore of its traditional-Chinese change on an
  // install the caller has reserved: nothing, or the player's text.
  std::function<Result<void, std::string>(const std::filesystem::path& install)> restore_engine_change;
  // The sign-in the downloads are made under, the API service's origin
  // ("https://host") and the pack cache folder (none: the program's own).
  std::shared_ptr<sessions::Sessions> sessions;
  // Where the sign-in store is found when `sessions` is not given: the
  // program starts its store after the commands are registered.
  std::function<std::shared_ptr<sessions::Sessions>()> session_source;
  std::string api_origin;
  std::optional<std::filesystem::path> pack_cache_folder;
};

// The machine's answers the program fills the services with.
// Whether a process of the game runs from `root`, read from the system's
// process list (Wine-hosted ones included).
LocResult<void> check_game_not_running_from(Game game, const std::filesystem::path& root);
// Available memory by the rule above, from /proc.
Result<std::uint64_t, std::string> read_available_memory();
// The second game's Steam manifest and install candidates as the game
// library finds them.
poe_localization::Poe2InstallLookups game_library_poe2_lookups();
// Whole seconds of the wall clock since 1970, 0 before it.
std::uint64_t wall_clock_seconds();

std::string rfc3339_of(std::uint64_t seconds);

// The folders of one game in the local data folder.
LocResult<std::filesystem::path> packages_folder(const LanguageServices& services, Game game);
LocResult<std::filesystem::path> plans_folder(const LanguageServices& services, Game game);

// Available memory from the text of /proc/meminfo and the overcommit
// setting (none when unreadable); none when a needed figure is missing.
std::optional<std::uint64_t> available_memory_from(std::string_view meminfo, std::optional<int> overcommit_mode);

// Nothing, or "可用内存不足: …" (the threshold is the library's).
LocResult<void> check_poe2_memory(const LanguageServices& services);

// The Steam build id of a ready Steam install, or the refusal.
LocResult<std::string> check_poe2_install_ready(const LanguageServices& services, const std::filesystem::path& root);

}  // namespace ridod::poe_language

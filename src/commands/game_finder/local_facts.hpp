// Small questions about the local machine that the front end asks: does a
// file or folder exist, how large is an install folder, what Steam knows of
// an install (its size on disk and when it was last played), and whether a
// folder is a GTA6 installation folder.
// Nothing here writes, logs or reaches the network.
//
// The size walk opens no file: it sums the sizes read from each entry's
// metadata (links not followed, never sized), walks with an explicit stack
// and gives up after 2,000,000 entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/finders.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::game_finder {

inline constexpr std::uint64_t install_size_entry_limit = 2000000;
inline constexpr std::string_view local_facts_failed_prefix = "读取本机信息失败: ";

struct InstallSizeView {
  std::optional<std::int64_t> size_bytes;
  std::optional<std::int64_t> last_played;
  std::optional<std::string> source;
  friend bool operator==(const InstallSizeView&, const InstallSizeView&) = default;
};
json::Value write_install_size_value(const InstallSizeView& view);

std::optional<std::uint64_t> measure_dir_size(const std::filesystem::path& folder, std::uint64_t entry_limit);
// The first value of the key as a signed 64-bit decimal number.
std::optional<std::int64_t> parse_app_manifest_i64(std::string_view manifest, std::string_view key);
InstallSizeView read_steam_size_and_last_played(discovery::FinderService& service, std::string_view game_key,
                                                std::string_view install_path);

inline constexpr std::string_view folder_check_failed_text = "游戏文件夹校验失败";

// `game_folder_check`: {"available": the game key is "gta6", "valid": the
// folder is a real GTA6 installation folder on a fixed drive}.
json::Value check_game_folder(std::string_view game_key, const std::optional<std::string>& install_path);

// The bodies of the local facts commands, which the program registers.
// Each reads its call's arguments (rejecting a missing or mistyped one at
// once) and answers through the call's resolver; those given the runtime
// answer from its blocking pool, "读取本机信息失败: " and the failure's
// text (or "游戏文件夹校验失败" for the folder check) when that work fails.
void answer_game_folder_check(shell::CommandCall call, async::Runtime& runtime);
void answer_file_exists(shell::CommandCall call);
void answer_dir_exists(shell::CommandCall call);
void answer_measure_install_size(shell::CommandCall call, async::Runtime& runtime);
void answer_game_local_facts(shell::CommandCall call, async::Runtime& runtime, discovery::FinderService& service);
// `game_header_description` answers null (no description is kept).
shell::CommandAnswer answer_game_header_description(const shell::CommandCall& call);

}  // namespace ridod::game_finder

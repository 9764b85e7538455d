// The small steps every game localization adapter shares before it writes
// into a game folder.
//
// What this unit promises:
// - `check_game_not_running` refuses while a process of the game runs from
//   the install folder (a Wine-hosted game counts by its Windows program),
//   and also when the list of processes cannot be taken: writing under a
//   running game corrupts its files, so a check that cannot answer refuses.
// - `find_game_path` finds a game file as the game itself finds it under
//   Wine: each part of the relative path by its exact name, else by the one
//   entry of the folder whose name matches ignoring ASCII case; a part
//   matched by none or by several keeps the name as given (so the file can
//   be created there). It never lists through a link it does not need.
// - `check_package_address` passes only https addresses without user,
//   password or fragment: a package brings files the game loads, so it is
//   fetched only from an authenticated server.
// - A `PrivatePackageFile` names one file of its own per call in "tmp" of
//   the local data folder (0700), so two installs never share a download;
//   the file is deleted whichever way the call ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "platform/process_list.hpp"

namespace ridod::game_adapters {

inline constexpr std::string_view game_running_text = "游戏正在运行，请先关闭游戏再安装或还原汉化";
inline constexpr std::string_view invalid_download_address_text = "下载地址无效";
inline constexpr std::string_view temp_folder_failed_prefix = "创建临时目录失败: ";
inline constexpr std::string_view prepare_failed_text = "没能准备这次安装，请重试";
inline constexpr std::string_view unknown_package_text = "这个包我们认不出该放到哪，没装";

using ProcessSnapshot = Result<std::vector<platform::RunningProcess>, IoError>;

// The policy over one snapshot.
Result<void, std::string> check_game_not_running_in(std::string_view game_key, const std::filesystem::path& root,
                                                    const ProcessSnapshot& snapshot);
// The same over a fresh snapshot of the system.
Result<void, std::string> check_game_not_running(std::string_view game_key, const std::filesystem::path& root);

// `relative` is "/"-separated.
std::filesystem::path find_game_path(const std::filesystem::path& root, std::string_view relative);

bool equal_ascii_nocase(std::string_view a, std::string_view b) noexcept;
std::string lower_ascii(std::string_view text);

Result<void, std::string> check_package_address(std::string_view address);

// The folder "tmp" of the local data folder, created and made 0700.
Result<std::filesystem::path, std::string> prepare_package_folder();

class PrivatePackageFile {
public:
  // `stem` and `suffix` frame 64 random hexadecimal digits.
  static Result<PrivatePackageFile, std::string> create(const std::filesystem::path& folder, std::string_view stem,
                                                        std::string_view suffix);
  PrivatePackageFile(PrivatePackageFile&& other) noexcept;
  PrivatePackageFile& operator=(PrivatePackageFile&&) = delete;
  PrivatePackageFile(const PrivatePackageFile&) = delete;
  PrivatePackageFile& operator=(const PrivatePackageFile&) = delete;
  ~PrivatePackageFile();

  const std::filesystem::path& path() const noexcept { return path_; }

private:
  explicit PrivatePackageFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// 32 random bytes as 64 lowercase hexadecimal digits, or none.
std::optional<std::string> random_hex_token();

// A folder's path as the ledger and the guards take it: absolute, lexically
// normal, without a trailing separator.
std::filesystem::path normal_install_path(std::string_view text);

}  // namespace ridod::game_adapters

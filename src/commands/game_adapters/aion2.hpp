// The Aion 2 localization: its game folder, the package layouts it
// installs on the install ledger, the version-mismatch confirmation and the
// reset.
//
// A package is one of two layouts here: without a "manifest.json" (the
// shallowest one, the first listed among equals) it is the loader layout
// (three loader files); with a manifest of schema 2 and mechanism
// "overwrite-files" it replaces listed game files, each checked against
// its declared size and SHA-256 before anything is written.
//
// What this unit promises:
// - Every file written into the game folder is recorded in the ledger,
//   with its original kept as a backup (".ridod-orig" for overwritten
//   files), and the ledger is saved before the file is touched; a failed
//   overwrite install rolls its files back from their backups.
// - When the game's files are not in a state the package says it was made
//   for, nothing is written: the answer asks for a confirmation and carries
//   a one-time token bound to a fingerprint of everything compared (the
//   platform, the package, the ledger's records of the install and the
//   facts of every file). Only the same token for the same folder with
//   nothing changed installs; at most 32 offers are kept, the oldest
//   dropped first.
// - Every target lies inside the game folder through plain names and no
//   link.
// The caller holds the game-file lock; the pending offers have their own
// lock, taken after it.
//
// Crash points (a test build ends the process at the step named by
// RIDOD_CRASH_AT): aion2-install.after-ledger-saved (every layout, once
// the ledger records the files and before the first is written),
// aion2-install.after-file (after each written file).
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ledger/file_checks.hpp"
#include "commands/ledger/ledger_records.hpp"
#include "core/base/result.hpp"
#include "core/json/value.hpp"

namespace ridod::game_adapters {

inline constexpr std::string_view aion2_key = "aion2";
inline constexpr std::string_view aion2_missing_text = "这个目录里没有找到永恒之塔2的游戏文件";
inline constexpr std::string_view update_program_text = "这个汉化包需要新版Lanternhall，请先更新Lanternhall再装";
inline constexpr std::string_view payload_mismatch_text = "汉化包里的文件校验不对，没装（请重新下载）";
inline constexpr std::string_view aion2_exe_relative = "Binaries/Win64/AION2.exe";

// The loader library, settings, pak and signature, below "Aion2".
inline constexpr std::string_view aion2_loader_paths[] = {
    "Binaries/Win64/dxgi.dll", "Binaries/Win64/cinder.ini", "Content/Paks/pakchunk999999-Windows_999_P.pak",
    "Content/Paks/pakchunk999999-Windows_999_P.sig"};
inline constexpr std::string_view aion2_main_pak = "Content/Paks/pakchunk0-Windows.pak";
inline constexpr std::string_view crash_aion2_after_ledger_saved = "aion2-install.after-ledger-saved";
inline constexpr std::string_view crash_aion2_after_file = "aion2-install.after-file";

// The root, "Aion2", then each "/"-separated part (found as the game finds it).
std::filesystem::path aion2_path_under_root(const std::filesystem::path& root, std::string_view relative);
bool aion2_exe_present(const std::filesystem::path& folder);
// The chosen folder, or its parent when it is the game's "aion2" folder;
// a miss is logged under the command's name.
Result<std::filesystem::path, std::string> find_aion2_game_root(std::string_view chosen, std::string_view command);

// The shallowest entry named "manifest.json" (any case, "\" read as "/"),
// at the root or one folder deep, first listed among equals; with the
// folder prefix ("" or "<folder>/").
struct PackageManifest {
  std::size_t index = 0;
  std::string prefix;
};
std::optional<PackageManifest> find_package_manifest(const std::vector<std::string>& names);

// An overwrite target mapped to its canonical form, or none when the
// package may not write there.
std::optional<std::string> canonical_overwrite_target(std::string_view target);

enum class WriteStatus : std::uint8_t { needs_confirmation, installed, no_changes };
enum class ConfirmationMode : std::uint8_t { skip_mismatched, whole_package };
struct LocalizationWriteResult {
  WriteStatus status = WriteStatus::installed;
  std::optional<std::string> reason;
  std::uint64_t mismatch_count = 0;
  std::uint64_t skipped_count = 0;
  std::uint64_t written_count = 0;
  std::optional<ConfirmationMode> confirmation_mode;
  std::optional<std::string> confirmation_token;
};
json::Value localization_write_result_value(const LocalizationWriteResult& result);

// The offers of version-mismatch confirmations waiting for the page.
struct PendingConfirmation {
  std::string token;
  std::string install_key;
  std::string fingerprint;
};
class PendingAion2Confirmations {
public:
  static constexpr std::size_t capacity = 32;
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
  // The calls below need the lock held.
  void drop_for(std::string_view install_key, const std::optional<std::string>& token);
  std::optional<PendingConfirmation> take(std::string_view token);
  void offer(PendingConfirmation confirmation);
  std::size_t size() const { return entries_.size(); }
  bool holds(std::string_view token) const;

private:
  std::mutex mutex_;
  std::deque<PendingConfirmation> entries_;
};
PendingAion2Confirmations& pending_aion2_confirmations();

using Aion2Note = std::function<void(std::string_view stage, double percentage, std::string_view message)>;

struct Aion2Request {
  std::filesystem::path package;
  std::filesystem::path root;
  std::filesystem::path ledger_path;
  std::optional<std::string> platform;
  std::optional<std::string> confirmation_token;
};

// Both locks held by the caller.
Result<LocalizationWriteResult, std::string> install_aion2_localization_package(const Aion2Request& request,
                                                                                ledger::Ledger& ledger,
                                                                                PendingAion2Confirmations& pending,
                                                                                const Aion2Note& note);

// Puts the game's own files back; "未找到备份文件，无法还原" without a
// recorded install.
Result<ledger::RestoreResultView, std::string> restore_aion2_localization(ledger::Ledger& ledger,
                                                                          const std::filesystem::path& root);

}  // namespace ridod::game_adapters

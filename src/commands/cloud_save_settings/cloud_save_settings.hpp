// The player's one cloud-save setting: whether saves go to the cloud by
// themselves ("cloud-save-settings.json" in the local data folder), the
// two commands that read and change it while GTA6 cloud saves are
// available, and the wake signal that tells the upload watcher to look
// again (after a change, or when the front end says the network is back).
//
// What it promises:
// - The file is {"automaticCloudBackup":true|false}, nothing else, written
//   compactly and atomically; a missing file means on. A key it does not
//   know, a key twice, a file over 4096 bytes, a folder or a link in its
//   place is refused; the reader never repairs or rewrites the file.
// - Every failure reaches the front end as "云存档设置不可用", or as the
//   writer's own text for a failed write; other readers take a failure as
//   off. Automatic backup also needs the consent to the current agreement
//   (whose privacy policy is 1.5.8 or later) on record.
// - Changes are serialised by one process-wide lock held across the
//   availability check, the write and the wake-up; the wake-up is given
//   only after a write succeeded. Several wake-ups given while nobody
//   waits count as one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::cloud_settings {

inline constexpr std::string_view settings_unavailable_text = "云存档设置不可用";
inline constexpr std::string_view settings_file_name = "cloud-save-settings.json";
inline constexpr std::uint64_t settings_file_cap = 4096;

struct CloudSaveSettings {
  bool automatic_cloud_backup = true;
  friend bool operator==(const CloudSaveSettings&, const CloudSaveSettings&) = default;
};
const json::RecordForm<CloudSaveSettings>& json_record(json::Tag<CloudSaveSettings>);

std::string write_cloud_save_settings(const CloudSaveSettings& settings);
Result<CloudSaveSettings, std::string> parse_cloud_save_settings(std::string_view text);

// The settings file of a local data folder (checked, then joined).
Result<std::filesystem::path, std::string> cloud_save_settings_path(const std::filesystem::path& data_folder);
Result<CloudSaveSettings, std::string> read_cloud_save_settings(const std::filesystem::path& data_folder);

// Whether the consent to the agreement in force is on record, and that
// agreement's privacy policy is 1.5.8 or later.
bool user_consent_state(const std::filesystem::path& data_folder);
// The setting is on, readable, and the consent holds.
bool automatic_cloud_backup_enabled(const std::filesystem::path& data_folder);

// The process-wide notifier of the upload watcher. A wake-up given while
// nobody waits is kept for the next wait; several count as one.
class CloudWakeSignal {
public:
  static CloudWakeSignal& instance();
  void wake();
  // Takes a stored wake-up, waiting up to `timeout` for one (or until a
  // nudge); true when a wake-up was taken.
  bool wait_for(std::chrono::milliseconds timeout);
  // Takes a stored wake-up without waiting.
  bool take();
  // Ends the current or next wait without giving a wake-up: the watcher
  // looks again (its upload pass ended) and nothing counts as a trigger.
  void nudge();

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool nudged_ = false;
};

// The time until which GTA6 cloud saves are available, or none.
using AvailabilitySource = std::function<std::optional<std::chrono::system_clock::time_point>()>;

// The blocking bodies of the two commands. `data_folder` is the local data
// folder as resolved (none when it could not be).
// get: none when not available (checked before and after reading).
Result<std::optional<CloudSaveSettings>, std::string> load_cloud_save_settings(
    const std::optional<std::filesystem::path>& data_folder, const AvailabilitySource& available);
// set: the stored record, after one wake-up of `wake`.
Result<CloudSaveSettings, std::string> store_cloud_save_settings(const std::optional<std::filesystem::path>& data_folder,
                                                                 const AvailabilitySource& available, bool enabled,
                                                                 CloudWakeSignal& wake);

}  // namespace ridod::cloud_settings

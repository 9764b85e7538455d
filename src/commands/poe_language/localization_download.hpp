// Small pieces that the Path of Exile localization commands share with the
// shell: putting a game file back from its ".bak" sibling, the random nonce
// of a language-package download, the one process-wide download slot, and
// the relay that turns a download's own progress events into the page's
// progress events.
//
// Promises:
// - `restore_from_bak` never half-restores: the backup's bytes replace the
//   file through the durable writer (old content or new, never a mix), and
//   the backup is deleted only after that succeeded. A missing or
//   unreadable backup means "nothing to restore" (false), not an error.
// - At most one language-package download runs in the whole process: the
//   slot is filled under its lock and emptied when the registration ends,
//   whichever way the download ends (an explicit finish or the
//   registration going out of scope).
// - The relay never reports anything: a malformed progress payload is
//   skipped, a failed emit is dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "core/json/value.hpp"

namespace ridod::shell {

inline constexpr std::string_view restore_copy_failed_prefix = "恢复文件失败 ";
inline constexpr std::string_view backup_delete_failed_prefix = "删除备份失败: ";
inline constexpr std::string_view localization_nonce_failed_text = "localization nonce failed";
inline constexpr std::string_view invalid_localization_operation_id_text = "invalid localization operationId";
inline constexpr std::string_view package_download_busy_text = "汉化操作进行中: package download";
inline constexpr std::string_view poe_download_progress_event = "poe://localization-download-progress";
inline constexpr std::string_view poe2_download_progress_event = "poe2://localization-download-progress";

// Backup files are never larger than the game files they stand for; this
// bound only keeps a broken backup from exhausting memory.
inline constexpr std::uint64_t max_backup_file_size = std::uint64_t{4} << 30;

// The name with ".bak" appended when it has an extension ("_.index.bin"
// gives "_.index.bin.bak"); without one (or with one that is not valid
// text) the extension is taken as empty, giving two dots in a row
// ("README" gives "README..bak").
std::filesystem::path backup_sibling_path(const std::filesystem::path& file);

// True when the file was put back from its backup sibling (which is then
// deleted); false when there is no readable backup. Failures read
// "恢复文件失败 <path>: <reason>" (the copy) or "删除备份失败: <reason>"
// (the file has been restored at that point).
Result<bool, std::string> restore_from_bak(const std::filesystem::path& file);

// 32 random bytes as 64 lowercase hexadecimal digits, or
// "localization nonce failed".
using RandomSource = std::function<Result<void, IoError>(std::span<std::uint8_t>)>;
Result<std::string, std::string> localization_nonce();
Result<std::string, std::string> localization_nonce_from(const RandomSource& source);

// 1 to 80 characters, each A-Z, a-z, 0-9, "-" or "_".
bool is_valid_localization_operation_id(std::string_view id);

// One running language-package download, shared by the job and a cancel.
enum class LanguageDownloadState : int { running = 0, committing = 1, cancel_requested = 2, finished = 3 };

struct LanguageDownloadJob {
  LanguageDownloadJob(std::string key, std::string id) : install_key(std::move(key)), operation_id(std::move(id)) {}

  const std::string install_key;   // the install's record key ("poe2:"-prefixed for the second game)
  const std::string operation_id;
  std::atomic<LanguageDownloadState> state{LanguageDownloadState::running};
  std::atomic<bool> cleaned_up{false};

  // Wakes everyone waiting for a change of state.
  void wake_all();
  // Waits until woken after `seen` (the generation read before testing
  // the state), so a wake between the test and the wait is not missed.
  std::uint64_t wake_generation() const;
  void wait_for_wake_after(std::uint64_t seen);

private:
  mutable std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::uint64_t generation_ = 0;
};

// The process-wide place of the one running download. Its lock is held
// only while testing and filling or emptying it.
class LanguageDownloadSlot {
public:
  // The running job, or none.
  std::shared_ptr<LanguageDownloadJob> current() const;
  // A new job in state running put into the empty slot; none when the slot
  // holds a job already.
  std::shared_ptr<LanguageDownloadJob> try_fill(std::string_view install_key, std::string_view operation_id);
  // Marks the job finished, wakes its waiters and empties the slot when it
  // still holds this very job (another job is left alone).
  void finish(LanguageDownloadJob& job);

private:
  mutable std::mutex mutex_;
  std::shared_ptr<LanguageDownloadJob> job_;
};

// The slot of the program.
LanguageDownloadSlot& language_download_slot();

// A download's hold on the slot. Ending it (finish, or destruction) marks
// the job finished, wakes its waiters and empties the slot when the slot
// still holds this very job.
class LanguageDownloadRegistration {
public:
  LanguageDownloadRegistration(LanguageDownloadSlot& slot, std::shared_ptr<LanguageDownloadJob> job)
      : slot_(&slot), job_(std::move(job)) {}
  LanguageDownloadRegistration(LanguageDownloadRegistration&& other) noexcept
      : slot_(other.slot_), job_(std::move(other.job_)) {}
  LanguageDownloadRegistration& operator=(LanguageDownloadRegistration&&) = delete;
  LanguageDownloadRegistration(const LanguageDownloadRegistration&) = delete;
  ~LanguageDownloadRegistration() { finish(); }

  const std::shared_ptr<LanguageDownloadJob>& job() const { return job_; }
  void finish();

private:
  LanguageDownloadSlot* slot_;
  std::shared_ptr<LanguageDownloadJob> job_;
};

// Checks the operation id, then fills the slot: fails with
// "invalid localization operationId" (the slot untouched) or
// "汉化操作进行中: package download" when a download runs already.
Result<LanguageDownloadRegistration, std::string> begin_localization_download(LanguageDownloadSlot& slot,
                                                                              std::string_view install_key,
                                                                              std::string_view operation_id);

// The payload of a download's own progress event:
// {"bytes_downloaded": n, "total_bytes": n, "cached": bool}.
std::string write_internal_download_progress(std::uint64_t bytes_downloaded, std::uint64_t total_bytes, bool cached);

enum class PoeGame { poe1, poe2 };
using EmitEvent = std::function<void(std::string_view event, json::Value payload)>;

// The listener a language-package download registers for its own progress
// event: each readable payload becomes one LocalizationDownloadProgress
// emitted to every web view.
class LocalizationDownloadProgressRelay {
public:
  LocalizationDownloadProgressRelay(std::string install_path, std::uint32_t server_region_id,
                                    std::string operation_id, PoeGame game, EmitEvent emit)
      : install_path_(std::move(install_path)),
        server_region_id_(server_region_id),
        operation_id_(std::move(operation_id)),
        game_(game),
        emit_(std::move(emit)) {}

  void operator()(std::string_view payload) const { relay_localization_download_progress(payload); }
  void relay_localization_download_progress(std::string_view payload) const;

private:
  std::string install_path_;
  std::uint32_t server_region_id_;
  std::string operation_id_;
  PoeGame game_;
  EmitEvent emit_;
};

}  // namespace ridod::shell

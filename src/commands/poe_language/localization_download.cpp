/*
 * Restores a game file from its backup, and handles the nonce, the exclusive slot and the progress
 * events of a language-package download. A download starts in begin_localization_download, which
 * checks the id and fills the slot; the registration it returns holds the job until it ends. The
 * slot's mutex decides which job is current, while each job has its own mutex and generation
 * counter for waking waiters. Progress travels as JSON text: write_internal_download_progress
 * produces it, and the relay parses it, adds the install's identity and emits it under the game's
 * event name.
 */
#include "commands/poe_language/localization_download.hpp"

#include <array>

#include "core/crypto/hex.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/json/json.hpp"
#include "core/text/unicode.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "shell/core/payload_forms.hpp"

namespace ridod::shell {
namespace {

// A download's own progress event as the transfer step writes it; other
// keys are ignored, a missing "cached" is false.
struct InternalDownloadProgress {
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t total_bytes = 0;
  bool cached = false;
};

// Writer and relay both go through this one declaration, so the key names cannot drift apart. The
// static is built on the first call and shared afterwards.
const json::RecordForm<InternalDownloadProgress>& json_record(json::Tag<InternalDownloadProgress>) {
  static const auto declared =
      json::RecordForm<InternalDownloadProgress>("InternalDownloadProgress", json::Casing::snake,
                                                 json::UnknownKeys::skip)
          .field("bytes_downloaded", &InternalDownloadProgress::bytes_downloaded)
          .field("total_bytes", &InternalDownloadProgress::total_bytes)
          .field("cached", &InternalDownloadProgress::cached, json::defaulted_field);
  return declared;
}

std::string status_text(const RuntimeStatus& status) { return status.detail.message.value_or(status.display()); }

}  // namespace

std::filesystem::path backup_sibling_path(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  // The last dot decides: "data.bin" has it at 4 and gives "data.bin.bak", while ".config" has it
  // at 0, counts as having no extension and gives ".config..bak".
  const std::size_t dot = name.rfind('.');
  // A name that only begins with a dot has no extension.
  const bool has_extension = dot != std::string::npos && dot > 0;
  std::string sibling;
  if (has_extension && text::is_valid_utf8(std::string_view(name).substr(dot + 1))) {
    sibling = name + ".bak";
  } else {
    // An extension that is not valid UTF-8 is cut off together with its dot before "..bak" is
    // added, so its bytes never reach the backup's name.
    sibling = (has_extension ? name.substr(0, dot) : name) + "..bak";
  }
  return file.parent_path() / sibling;
}

Result<bool, std::string> restore_from_bak(const std::filesystem::path& file) {
  const std::filesystem::path backup = backup_sibling_path(file);
  // Any failure to look the backup up ends here with false, before the game file is touched.
  if (!platform::metadata_follow(backup)) return false;
  auto copy_failed = [&](const std::string& reason) {
    return std::string(restore_copy_failed_prefix) + file.string() + ": " + reason;
  };
  // The whole backup is held in memory before the game file is replaced; the cap is 4 << 30 =
  // 4,294,967,296 bytes.
  auto bytes = fs::read_regular_file_capped(backup, max_backup_file_size);
  if (!bytes) return fail(copy_failed(status_text(bytes.error())));
  auto written = fs::write_file_atomically(file, *bytes);
  if (!written) return fail(copy_failed(status_text(written.error())));
  // Deleting comes last because until the write has succeeded the backup may be the only good
  // copy. If only the deletion fails, the backup is still there and a second call copies the same
  // bytes again.
  auto removed = fs::remove_file_checked(backup);
  if (!removed) return fail(std::string(backup_delete_failed_prefix) + status_text(removed.error()));
  return true;
}

Result<std::string, std::string> localization_nonce_from(const RandomSource& source) {
  std::array<std::uint8_t, 32> bytes{};
  // An empty std::function would throw when called, so it is tested first. The source's own error
  // is replaced by the fixed text.
  if (!source || !source(bytes)) return fail(std::string(localization_nonce_failed_text));
  return crypto::hex_lower(bytes);
}

Result<std::string, std::string> localization_nonce() {
  return localization_nonce_from([](std::span<std::uint8_t> buffer) { return platform::fill_random(buffer); });
}

bool is_valid_localization_operation_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  // The test is per byte and independent of locale, so any byte of a multi-byte UTF-8 character is
  // refused.
  for (char c : id) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
    if (!allowed) return false;
  }
  return true;
}

void LanguageDownloadJob::wake_all() {
  {
    std::lock_guard lock(wake_mutex_);
    // The counter changes under the mutex that waiters hold while testing it, so no wake can slip
    // in between their test and their sleep. Notifying happens after the unlock, so the caller
    // must keep the job alive until this returns.
    ++generation_;
  }
  wake_.notify_all();
}

std::uint64_t LanguageDownloadJob::wake_generation() const {
  std::lock_guard lock(wake_mutex_);
  return generation_;
}

void LanguageDownloadJob::wait_for_wake_after(std::uint64_t seen) {
  std::unique_lock lock(wake_mutex_);
  // With `seen` 5 and a wake that has already made the counter 6, this returns at once; a spurious
  // wake-up at 5 goes back to sleep. Returning says only that a wake happened, so the caller has
  // to read the state again.
  wake_.wait(lock, [&] { return generation_ != seen; });
}

std::shared_ptr<LanguageDownloadJob> LanguageDownloadSlot::current() const {
  std::lock_guard lock(mutex_);
  // The caller gets shared ownership, so the job stays valid even if the slot is emptied right
  // afterwards.
  return job_;
}

std::shared_ptr<LanguageDownloadJob> LanguageDownloadSlot::try_fill(std::string_view install_key,
                                                                    std::string_view operation_id) {
  std::lock_guard lock(mutex_);
  // Test and fill share one lock, so of two simultaneous callers just one gets a job.
  if (job_) return nullptr;
  job_ = std::make_shared<LanguageDownloadJob>(std::string(install_key), std::string(operation_id));
  return job_;
}

void LanguageDownloadSlot::finish(LanguageDownloadJob& job) {
  std::lock_guard lock(mutex_);
  // The state is set before the wake so that woken waiters see `finished`, whatever state it
  // replaces. The slot's lock is held throughout and the job's wake lock is taken inside it; code
  // holding the wake lock must therefore not call into the slot.
  job.state.exchange(LanguageDownloadState::finished);
  job.wake_all();
  if (job_.get() == &job) job_.reset();
}

LanguageDownloadSlot& language_download_slot() {
  static LanguageDownloadSlot slot;
  return slot;
}

void LanguageDownloadRegistration::finish() {
  // The job is null after an earlier finish or after being moved from, which makes the
  // destructor's call harmless in both cases.
  if (!job_) return;
  slot_->finish(*job_);
  job_.reset();
}

Result<LanguageDownloadRegistration, std::string> begin_localization_download(LanguageDownloadSlot& slot,
                                                                              std::string_view install_key,
                                                                              std::string_view operation_id) {
  if (!is_valid_localization_operation_id(operation_id)) {
    return fail(std::string(invalid_localization_operation_id_text));
  }
  auto job = slot.try_fill(install_key, operation_id);
  if (!job) return fail(std::string(package_download_busy_text));
  // From here the registration owns the slot's release: dropping the returned value frees the slot
  // at once, so the caller must keep it for as long as the download runs.
  return LanguageDownloadRegistration(slot, std::move(job));
}

std::string write_internal_download_progress(std::uint64_t bytes_downloaded, std::uint64_t total_bytes, bool cached) {
  auto text = json::to_json_text(InternalDownloadProgress{bytes_downloaded, total_bytes, cached});
  // A serialization failure becomes an empty string, not an error.
  return text ? std::move(*text) : std::string();
}

void LocalizationDownloadProgressRelay::relay_localization_download_progress(std::string_view payload) const {
  // Byte counts pass through unchanged: 50 of 200 is emitted as those two numbers, not as a
  // percentage. The install path, region and operation id come from the relay, since the payload
  // does not carry them.
  auto read = json::from_text<InternalDownloadProgress>(payload);
  if (!read || !emit_) return;
  const LocalizationDownloadProgress progress{install_path_,     server_region_id_, operation_id_,
                                              read->bytes_downloaded, read->total_bytes, read->cached};
  auto value = json::to_value(progress);
  if (!value) return;
  emit_(game_ == PoeGame::poe2 ? poe2_download_progress_event : poe_download_progress_event, std::move(*value));
}

}  // namespace ridod::shell

/*
 * Stores a run's key in progress.json and lifts a paused retry, provided the game's upload queue
 * has entries. with_noted_exit works out the new state, exit_note_write does the read, change and
 * write, and note_cloud_exit_in_progress wraps both in a cloud commit. The wake callback runs
 * after the commit has returned, outside its locks.
 */
#include "blocks/cloud_saves/host/exit_note.hpp"

#include <mutex>
#include <system_error>

#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "core/fs/durable_write.hpp"
#include "core/json/json.hpp"
#include "platform/fs.hpp"

namespace ridod::blocks::cloud_host {
namespace {

// Only a string under "paused" counts: a retry such as {"paused": null} is not paused and stays
// untouched.
bool exit_note_retry_paused(const Progress& progress) {
  if (!progress.retry || !progress.retry->is_object()) return false;
  const auto* paused = progress.retry->as_object().find("paused");
  return paused && paused->is_string();
}

// The noted state written back whole; false when it could not be read or
// written.
bool exit_note_write(const std::filesystem::path& game_dir, std::string_view key) {
  // Held from the read to the write, so no other holder of this lock can change the state in
  // between and have its change overwritten.
  std::lock_guard lock(cloud_state_file_lock());
  auto progress = read_cloud_progress(game_dir);
  if (!progress) return false;
  const auto noted = with_noted_exit(*progress, key);
  // Noting the same key twice with no paused retry changes nothing, so the disk is left alone and
  // the call still succeeds.
  if (noted == *progress) return true;
  auto text = progress_file_text(noted);
  if (!text) return false;
  if (!platform::make_directories(game_dir)) return false;
  return fs::write_file_atomically(game_dir / "progress.json", *text).has_value();
}

}  // namespace

Progress with_noted_exit(Progress progress, std::string_view key) {
  if (progress.last_exit != key) progress.last_exit = std::string(key);
  if (exit_note_retry_paused(progress)) progress.retry = lifted_retry();
  return progress;
}

bool note_cloud_exit_in_progress(const CloudSignIn& sign_in, const std::filesystem::path& data_folder,
                                 const payload::Scope& scope, std::string_view key, const std::function<void()>& wake) {
  return note_cloud_exit_in_progress(sign_in, data_folder, scope, key, wake, nullptr, nullptr);
}

bool note_cloud_exit_in_progress(const CloudSignIn& sign_in, const std::filesystem::path& data_folder,
                                 const payload::Scope& scope, std::string_view key, const std::function<void()>& wake,
                                 const std::function<bool()>& confirm, const ExitNoteRecordGate& record_gate) {
  bool waiting = false;
  std::function<bool(const std::function<void()>&)> around;
  if (record_gate) {
    around = [&record_gate, account = scope.account](const std::function<void()>& look) {
      return record_gate(account, look);
    };
  }
  const auto ran = run_cloud_commit(sign_in, scope.account, confirm, around, [&] {
    auto game_dir = resolve_cloud_game_dir(data_folder, scope.account, scope.game);
    // Leaving here still counts as a commit that ran: the caller gets true, but nobody is woken.
    if (!game_dir) return;
    auto queue = read_upload_queue(*game_dir);
    if (!queue || queue->empty()) return;
    // Set before the write and whatever its result, since the queued entries need the loop even
    // when the note fails.
    waiting = true;
    (void)exit_note_write(*game_dir, key);
  });
  if (ran != CommitRun::ran) return false;
  if (waiting && wake) wake();
  return true;
}

}  // namespace ridod::blocks::cloud_host

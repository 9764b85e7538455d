// How far a journaled transaction got through its files, kept beside its
// journal as an append-only log ("active.progress"), so that marking the
// next files as started costs a few flushed bytes instead of rewriting,
// checksumming and flushing the whole journal.
//
// What this unit promises:
// - The log names the journal it belongs to: its first line is the checksum
//   of that journal's `Decision` as it stands in "active.json". A log whose
//   first line names another journal (one left by an earlier operation) is
//   not read: it tells nothing.
// - `begin` creates the log fresh (truncating any left one) and flushes it
//   before the journal is written, so a journal on disk always finds its own
//   log beside it, or none when it was written without one.
// - `record` appends one line "<started> <check>\n" and flushes it before it
//   returns; the transaction calls it before any file of the batch is
//   touched, so the recorded count never falls short of the files that may
//   have been changed. The check is the first 16 hex digits of the SHA-256
//   of "<journal checksum>:<started>", so a torn or zero-filled tail left by
//   a power cut ends the log instead of being read as a count.
// - `read_journal_progress` answers the last whole line's count (0 for a
//   log holding only its first line), or none when there is no readable log
//   of this journal; counts must not fall and must not exceed the journal's files,
//   else it is none too. The caller then goes by the journal's own
//   `attempted`, which the transaction writes as the number of all its
//   files (every file may have started), so a journal without its log is
//   rolled back whole: rolling back a file that never started finds its
//   prior content and leaves it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "blocks/managed/engine/managed_error.hpp"
#include "platform/fs.hpp"

namespace ridod::managed {

inline constexpr std::string_view journal_progress_name = "active.progress";

class JournalProgress {
public:
  static ManagedResult<JournalProgress> begin(const std::filesystem::path& path, std::string_view journal_checksum);
  // Files [0, started) may have been touched from now on.
  ManagedResult<void> record(std::uint64_t started);

private:
  JournalProgress(platform::File file, std::string journal_checksum)
      : file_(std::move(file)), journal_checksum_(std::move(journal_checksum)) {}
  platform::File file_;
  std::string journal_checksum_;
};

// One line of the log for `started` files of the journal `journal_checksum`.
std::string journal_progress_line(std::string_view journal_checksum, std::uint64_t started);

// The count the log of this journal holds; none without a readable log of
// it (missing, a link, unreadable, another journal's, or out of order).
std::optional<std::uint64_t> read_journal_progress(const std::filesystem::path& path,
                                                   std::string_view journal_checksum, std::uint64_t file_count);

}  // namespace ridod::managed

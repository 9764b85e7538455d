// The crash note: what the crash capture of the platform layer writes into
// a file it opened in advance when a fatal signal or an uncaught exception
// ends the program ("ridod-crash 1", the time, the message, then the
// in-memory log tail, see platform/crash_capture.hpp). The next start reads
// it and files it like a panic: the last-panic record and, while reporting
// is on, "reports/panic.json", which the queue takes in as it opens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/reports/model/queue_records.hpp"
#include "core/base/result.hpp"

namespace ridod::reports {

inline constexpr std::string_view crash_note_file_name = "crash-note";
inline constexpr std::uint64_t crash_note_read_cap = 65536;

struct CrashNote {
  std::int64_t at = 0;
  std::string message;
  std::optional<std::string> log_tail;
};

// None for an empty note or one that is not in the note's form.
std::optional<CrashNote> parse_crash_note(std::string_view bytes);

// "reports/crash-note" under the roaming folder (beside the queue, so the
// logs folder holds only what the log sink writes there).
std::filesystem::path crash_note_path(const std::filesystem::path& roaming_folder);
// The note's bytes, empty when there is none or it cannot be read.
std::string read_crash_note(const std::filesystem::path& roaming_folder);

// Writes "reports/panic.json" when the entry's text is at most 65536
// bytes ("崩溃报告超过上限" otherwise).
Result<void, std::string> write_panic_report(const std::filesystem::path& roaming_folder, const Disk& entry);

}  // namespace ridod::reports

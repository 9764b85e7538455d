// Collecting a game's logs for one launch: each log source of the game
// description is read (the run's host log, what the run appended to the
// game's own logs, or the newest files of a folder), desensitised, and
// summed up in a `LaunchDiagnosisView` with the run's exit classification.
// Collection never fails: a source that cannot be read only changes its
// status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/foundation/game_diagnostics.hpp"
#include "blocks/logs/log_install_context.hpp"
#include "blocks/logs/run_records.hpp"

namespace ridod::blocks::logs {

// The redacted texts kept by one collection together stay within this.
inline constexpr std::uint64_t kept_log_bytes_cap = 1048576;
// Folder search looks at this many listed entries at most, in all folders.
inline constexpr std::size_t folder_search_entry_cap = 256;

inline constexpr std::int32_t device_removed_exit_code = -2005270523;  // 0x887A0005
inline constexpr std::string_view graphics_failure_id = "graphics_failure";
inline constexpr std::string_view graphics_failure_text = "游戏的图形部分停止了工作。";
inline constexpr std::string_view graphics_failure_action = "查看这次日志中的图形错误，核对当前使用的显卡和驱动。";

inline constexpr std::string_view log_replaced_text = "log was replaced or truncated";
inline constexpr std::string_view log_range_changed_text = "log range changed";

struct LogTail {
  std::string bytes;
  bool cut = false;  // the start of the data was left out
};

// At most `budget` bytes from the end of the file, or of the recorded range
// (whose file must still be the recorded one and at least as long). When
// bytes were left out, everything up to the first line feed of what was
// read is dropped too, so the text starts on a whole line.
Result<LogTail, IoError> read_log_tail(const std::filesystem::path& path, const std::optional<LogRange>& range,
                                       std::uint32_t budget);

// The fixed places of the runtime's crash and stall logs below its root.
std::optional<std::string> crash_log_relative_path(const LogSource& source);

// The entries of a crash log that belong to the run: blocks opened by a
// header "unix time <seconds>, process <id>" of the run's process within
// [start, end] seconds, without lines naming a first-chance exception.
std::string keep_run_crash_blocks(std::string_view text, std::uint32_t process_id, std::int64_t start_seconds,
                                  std::int64_t end_seconds);

// The text before the first line that contains "relaunch: started".
std::string_view cut_before_relaunch(std::string_view text);

// The folder of a log source below the context's folders (the runtime
// root, the game root or the local application data), when it resolves.
std::optional<std::filesystem::path> find_log_source_folder(const LogInstallContext& context, const LogSource& source);

struct CollectedGameLogs {
  LaunchDiagnosisView view;
  std::vector<RedactedLogFile> files;
};

// Reads the context's log sources for the run (or without one, only the
// folder sources, when folder search is allowed), redacts the texts and
// classifies the run's exit code with the context's exit rules.
CollectedGameLogs collect_game_logs_redacted(const LogInstallContext& context, const std::optional<RunRecord>& run,
                                             bool folder_search_allowed);

// The diagnosis id the exit rules give an exit code when no log is read
// (the game state's last run): a rule that asks for log evidence never
// matches, so only a single plain rule for the code (or the built-in
// graphics failure in its place) classifies it. None: unclassified.
std::optional<std::string> diagnose_exit_code_without_logs(std::int32_t exit_code, const std::vector<ExitRule>& rules);

}  // namespace ridod::blocks::logs

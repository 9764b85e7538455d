// The run records of managed game launches as the logs block reads them:
// one JSON record per launch in the evidence folder of a save scope, and
// "latest.json" naming the newest launch. Also the one way run logs are
// opened, so that a byte range recorded at launch can be checked against
// the file that is read later.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "blocks/foundation/task_kinds.hpp"
#include "core/base/io_error.hpp"
#include "core/payload/permission_approval.hpp"
#include "platform/fs.hpp"

namespace ridod::blocks::logs {

inline constexpr std::uint64_t latest_run_pointer_cap = 256;
inline constexpr std::uint64_t run_record_cap = 65536;
inline constexpr std::string_view invalid_log_file_text = "invalid log file";

// The identity of a log file: volume, file index and creation time. Here
// the volume is the low 32 bits of the device number and the file index the
// inode, and the creation time a Windows file time (100 ns steps since
// 1601), 0 when the volume keeps none (see same_log_identity).
struct LogFileIdentity {
  std::uint32_t volume = 0;
  std::uint64_t file = 0;
  std::uint64_t created = 0;
  friend bool operator==(const LogFileIdentity&, const LogFileIdentity&) = default;
};
const json::RecordForm<LogFileIdentity>& json_record(json::Tag<LogFileIdentity>);
// {"volume","file","created"} compact, and back (also from the array of
// the three values); unknown, repeated or missing keys and values out of
// range are refused.
std::string write_identity_record(const LogFileIdentity& identity);
json::JsonResult<LogFileIdentity> read_identity_record(std::string_view text);

// A byte range [start, end) of one log file.
struct LogRange {
  LogFileIdentity identity;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const LogRange&, const LogRange&) = default;
};
const json::RecordForm<LogRange>& json_record(json::Tag<LogRange>);

// One launch's run record. Unknown and repeated keys are refused.
struct RunRecord {
  std::string operation;
  std::string game_sha256;
  std::string slot_key;
  std::optional<ProfileToken> profile;
  payload::UtcTime started_at;
  payload::UtcTime observed_at;
  std::optional<std::uint32_t> process_id;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> host_log;
  std::optional<LogRange> host_range;
  std::map<std::string, LogRange> append;
  std::optional<std::string> performance_samples;
  std::optional<std::string> host_performance_samples;
  friend bool operator==(const RunRecord&, const RunRecord&) = default;
};
const json::RecordForm<RunRecord>& json_record(json::Tag<RunRecord>);

// "launch-evidence/<sha256 of account/game/install>" below the data folder.
std::filesystem::path run_evidence_dir(const std::filesystem::path& data_folder, std::uint64_t account,
                                       std::string_view game_key, std::string_view install_id);

// "gta6-launch-" + 20 digits + "-" + 32 hexadecimal digits + ".log".
bool is_run_log_file_name(std::string_view name);
// The host log of that name in "data/logs" below the runtime root.
std::optional<std::filesystem::path> run_log_path(const std::filesystem::path& runtime_root, std::string_view name);

struct OpenRunLog {
  platform::File file;
  LogFileIdentity identity;
  std::uint64_t size = 0;
};
// Opens a plain log file for reading: links on the chain are refused with
// the link refusal text, and a folder, a link or a file with more than one
// name is "invalid log file".
Result<OpenRunLog, IoError> open_run_log_checked(const std::filesystem::path& path);

// Whether a file opened now is the one a range was recorded for. The
// creation time is not compared: records written before it was kept hold
// 0 there, and device plus inode already name one file.
bool same_log_identity(const LogFileIdentity& recorded, const LogFileIdentity& now);

// The run record of the launch `launch_operation_id` of the page's scope,
// or without an id of the launch named by "latest.json" (at most 256
// bytes, one JSON string). Records are at most 65536 bytes; both files are
// refused when they or a folder above them is a link. None when the scope
// has no install, the context has no runtime root, a file is missing,
// unreadable or oversized, the id is not 32 hexadecimal digits, or the
// record names another launch.
std::optional<RunRecord> find_launch_run_record(const std::optional<std::filesystem::path>& runtime_root,
                                                const std::filesystem::path& data_folder, const Scope& scope,
                                                const std::optional<std::string>& launch_operation_id);

}  // namespace ridod::blocks::logs

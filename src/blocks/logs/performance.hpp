// Performance samples of a GTA6 run: the GPU host's frame-rate lines of
// the run's window, kept as a bounded sample text (the first 6 and the
// latest 120 lines, at most 32768 bytes), and the performance view the
// logs block answers for a run that ended cleanly.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "blocks/logs/log_install_context.hpp"
#include "blocks/logs/run_records.hpp"
#include "core/json/value.hpp"

namespace ridod::blocks::logs {

inline constexpr std::string_view ansi_escape_pattern =
    R"re(\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\))re";
inline constexpr std::string_view performance_line_pattern =
    R"re(^([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]{1,9})?Z)[ \t]+.*?vantle_gpu::host: ([0-9]{1,8}(?:\.[0-9]{1,8})?) fps, ([0-9]{1,8}(?:\.[0-9]{1,8})?) ms/frame.*?the card about ([0-9]{1,3})% busy\b)re";

// The sample text of the performance lines in `text` that lie in the run's
// window, or none (nothing accepted, the input or the result over 32768
// bytes).
std::optional<std::string> parse_performance_samples(std::string_view text, const RunRecord& run);

// The sample text of the performance lines in the recorded range of the
// log at `path` (its file still the recorded one and at least as long),
// read 8 KiB at a time; none once `deadline` passed, for a range over
// 32 MiB, a file that changed or shrank, or no accepted line.
std::optional<std::string> read_performance_samples(const std::filesystem::path& path, const LogRange& range,
                                                    const RunRecord& run,
                                                    std::chrono::steady_clock::time_point deadline);

struct PerformanceView {
  std::string launch_operation_id;
  std::string started_at;  // RFC 3339 UTC, three fraction digits
  std::string ended_at;
  std::string samples;
};
// {"launchOperationId", "exit": "normal", "startedAt", "endedAt", "samples"}.
json::Value write_performance_view(const PerformanceView& view);

// The view of a run that ended with exit code 0 from its stored play-log
// samples, or else its host-log samples when a launch-log source names its
// host log; none otherwise.
std::optional<PerformanceView> performance_for_run(std::span<const LogSource> sources, const RunRecord& run);

}  // namespace ridod::blocks::logs

/*
 * Turns the frame-rate lines logged during a run into a short, cleaned text of samples. Lines come
 * either from text stored in the run record or from a byte range of a log file, and both ways feed
 * take_line, which filters each line into a SampleState that joined then writes out. Lines must be
 * fed in file order, because a sample counts only when it is later than the last one kept.
 * performance_for_run uses the stored texts and builds the view that write_performance_view turns
 * into JSON.
 */
#include "blocks/logs/performance.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

#include "core/base/utc_time.hpp"
#include "core/text/regex.hpp"
#include "core/text/unicode.hpp"

namespace ridod::blocks::logs {
namespace {

constexpr std::size_t sample_line_max_bytes = 16384;
constexpr std::size_t sample_text_max_bytes = 32768;
constexpr std::size_t sample_head_lines = 6;
// Together with the head this keeps at most 126 samples: of 200 accepted lines, the text holds
// numbers 1 to 6 and 81 to 200.
constexpr std::size_t sample_ring_lines = 120;

const text::Regex& ansi_escape_regex() {
  static const auto compiled = text::Regex::compile_fixed(ansi_escape_pattern);
  return *compiled;
}

const text::Regex& performance_line_regex() {
  static const auto compiled = text::Regex::compile_fixed(performance_line_pattern);
  return *compiled;
}

// Nanoseconds since the epoch as a comparable pair.
bool within(const UtcTime& t, const UtcTime& from, const UtcTime& to) { return from <= t && t <= to; }

// Cuts off below the millisecond: 5 s and 1,999,999 ns give 5001.
std::int64_t whole_millis(const UtcTime& t) {
  return t.seconds * 1000 + static_cast<std::int64_t>(t.nanos / 1'000'000);
}

// Writes exactly three decimals, cut and not rounded: 7,500,000 ns ends the text in ".007Z".
std::string three_digit_time(const UtcTime& t) {
  std::string text = format_rfc3339(UtcTime{t.seconds, 0}, UtcSuffix::z);
  text.pop_back();  // "Z"
  const unsigned millis = t.nanos / 1'000'000;
  text += '.';
  text += static_cast<char>('0' + millis / 100);
  text += static_cast<char>('0' + millis / 10 % 10);
  text += static_cast<char>('0' + millis % 10);
  text += 'Z';
  return text;
}

struct SampleState {
  std::vector<std::string> head;
  std::deque<std::string> ring;
  // The lowest value lets the first sample through whatever its time.
  std::int64_t last = std::numeric_limits<std::int64_t>::min();
};

void take_line(std::string_view line, const RunRecord& run, SampleState& state) {
  if (line.size() > sample_line_max_bytes) return;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!text::is_valid_utf8(line)) return;
  std::string cleaned(line);
  // Escape sequences go first, so that the line pattern sees plain text; if the removal fails, the
  // line is dropped.
  if (!ansi_escape_regex().replace_all(cleaned, "")) return;
  const auto groups = performance_line_regex().first_match_groups(cleaned);
  // Group 0 is the whole match, so five entries mean time, frame rate, frame time and load are all
  // there.
  if (!groups || groups->size() < 5) return;
  const auto at = parse_rfc3339((*groups)[1]);
  if (!at || !within(*at, run.started_at, run.observed_at)) return;
  const std::int64_t millis = whole_millis(*at);
  // Compared in whole milliseconds: a line at .1239 s after one at .1234 s falls in the same
  // millisecond and is dropped, as are lines that go back in time.
  if (millis <= state.last) return;
  const std::string& ms = (*groups)[3];
  double frame = 0;
  // The number is parsed only as a check; the sample below carries the captured text itself.
  if (auto parsed = std::from_chars(ms.data(), ms.data() + ms.size(), frame); parsed.ec != std::errc{} || frame <= 0) {
    return;
  }
  const std::string& busy_text = (*groups)[4];
  unsigned busy = 0;
  if (auto parsed = std::from_chars(busy_text.data(), busy_text.data() + busy_text.size(), busy);
      parsed.ec != std::errc{} || busy > 100) {
    return;
  }
  // Built from the four captures alone, so nothing else of the log line gets into the sample.
  std::string sample = (*groups)[1] + " INFO vantle_gpu::host: " + (*groups)[2] + " fps, " + ms +
                       " ms/frame, the card about " + busy_text + "% busy";
  if (state.head.size() < sample_head_lines) {
    state.head.push_back(std::move(sample));
  } else {
    if (state.ring.size() == sample_ring_lines) state.ring.pop_front();
    state.ring.push_back(std::move(sample));
  }
  // Set only for a kept sample, so a rejected line never blocks the ones after it.
  state.last = millis;
}

std::optional<std::string> joined(const SampleState& state) {
  std::string out;
  auto add = [&](const std::string& line) {
    if (!out.empty()) out += '\n';
    out += line;
  };
  for (const auto& line : state.head) add(line);
  for (const auto& line : state.ring) add(line);
  // No samples and too much text both give none; the text is never cut to fit.
  if (out.empty() || out.size() > sample_text_max_bytes) return std::nullopt;
  return out;
}

}  // namespace

// Input over the limit is refused whole. A last line without a newline still counts.
std::optional<std::string> parse_performance_samples(std::string_view input, const RunRecord& run) {
  if (input.size() > sample_text_max_bytes) return std::nullopt;
  SampleState state;
  while (!input.empty()) {
    const auto end = input.find('\n');
    const std::size_t size = end == std::string_view::npos ? input.size() : end + 1;
    take_line(input.substr(0, size), run, state);
    input.remove_prefix(size);
  }
  return joined(state);
}

std::optional<std::string> read_performance_samples(const std::filesystem::path& path, const LogRange& range,
                                                    const RunRecord& run,
                                                    std::chrono::steady_clock::time_point deadline) {
  constexpr std::uint64_t range_cap = 33554432;
  auto passed = [&deadline] { return std::chrono::steady_clock::now() >= deadline; };
  if (passed()) return std::nullopt;
  auto opened = open_run_log_checked(path);
  // The range is used only on the file it was recorded for, and only if that file still reaches
  // the range's end. The check of end against start keeps the unsigned subtraction below from
  // wrapping.
  if (!opened || !same_log_identity(range.identity, opened->identity) || opened->size < range.end ||
      range.end < range.start) {
    return std::nullopt;
  }
  const std::uint64_t length = range.end - range.start;
  if (length > range_cap) return std::nullopt;
  if (!opened->file.seek(range.start)) return std::nullopt;
  SampleState state;
  std::string line;
  bool line_too_long = false;
  std::uint64_t left = length;
  std::array<std::byte, 8192> buffer{};
  auto finish_line = [&] {
    if (!line_too_long) take_line(line, run, state);
    line.clear();
    line_too_long = false;
  };
  while (left > 0) {
    if (passed()) return std::nullopt;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    auto got = opened->file.read(std::span(buffer.data(), want));
    if (!got) return std::nullopt;
    // Zero bytes with some still left would otherwise keep this loop going until the deadline.
    if (*got == 0) return std::nullopt;  // shorter than the range now
    left -= *got;
    std::string_view chunk(reinterpret_cast<const char*>(buffer.data()), *got);
    while (!chunk.empty()) {
      const auto end = chunk.find('\n');
      const std::size_t size = end == std::string_view::npos ? chunk.size() : end + 1;
      // A line over the limit is skipped whole; only its length is kept.
      if (!line_too_long) {
        // A line can span several reads. One of 20000 bytes that starts at a buffer's start grows
        // to 8192, then 16384, which still fits; the next part goes over, and the rest is passed
        // over until its newline.
        if (line.size() + size > sample_line_max_bytes) {
          line_too_long = true;
          line.clear();
        } else {
          line.append(chunk.substr(0, size));
        }
      }
      chunk.remove_prefix(size);
      if (end != std::string_view::npos) {
        if (passed()) return std::nullopt;
        finish_line();
      }
    }
  }
  // The range may end without a newline, so the open line is finished here.
  if (!line.empty() || line_too_long) finish_line();
  opened->file = platform::File();
  if (passed()) return std::nullopt;
  return joined(state);
}

json::Value write_performance_view(const PerformanceView& view) {
  json::Object object;
  object.insert_or_assign("launchOperationId", json::Value(view.launch_operation_id));
  // Fixed, because performance_for_run gives a view only for exit code 0.
  object.insert_or_assign("exit", json::Value("normal"));
  object.insert_or_assign("startedAt", json::Value(view.started_at));
  object.insert_or_assign("endedAt", json::Value(view.ended_at));
  object.insert_or_assign("samples", json::Value(view.samples));
  return json::Value(std::move(object));
}

std::optional<PerformanceView> performance_for_run(std::span<const LogSource> sources, const RunRecord& run) {
  // The start must lie before the last observation, as samples are accepted only between these two
  // times.
  if (run.exit_code != 0 || !run.process_id || !(run.started_at < run.observed_at)) return std::nullopt;
  std::optional<std::string> samples;
  if (run.performance_samples) samples = parse_performance_samples(*run.performance_samples, run);
  // Also reached when the run's own samples are stored but none pass the checks. The host's
  // samples then serve, provided a launch-log source of the game matches the recorded host log
  // name.
  if (!samples) {
    if (!run.host_log || sources.empty()) return std::nullopt;
    const LogSource* host = nullptr;
    for (const auto& source : sources) {
      if (source.rootId == content_rules::LogRoot::launchLog && source.matches_file_name(*run.host_log)) {
        host = &source;
        break;
      }
    }
    if (host == nullptr || !run.host_performance_samples) return std::nullopt;
    samples = parse_performance_samples(*run.host_performance_samples, run);
    if (!samples) return std::nullopt;
  }
  return PerformanceView{run.operation, three_digit_time(run.started_at), three_digit_time(run.observed_at),
                         std::move(*samples)};
}

}  // namespace ridod::blocks::logs

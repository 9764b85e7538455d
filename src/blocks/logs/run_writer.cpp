/*
 * Writes the record of one managed launch, from before the game starts until after it exits.
 * capture_log_baselines notes how the logs look and has to run before the game can write to them.
 * ManagedRun::open takes those baselines and registers the run, record_started puts the first
 * record on disk, and record_ended compares the logs with the baselines to find what this run
 * added. watch_managed_run_exit carries the run into a thread that calls record_ended after the
 * exit. The record is held in memory and rewritten whole at each step.
 */
#include "blocks/logs/run_writer.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include "blocks/logs/log_collection.hpp"
#include "blocks/logs/performance.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/json.hpp"
#include "core/json/codec.hpp"
#include "core/json/writer.hpp"
#include "core/text/path_text.hpp"
#include "core/text/unicode.hpp"
#include "blocks/game_launch/launch_log.hpp"
#include "platform/system.hpp"
#include "platform/fs.hpp"

namespace ridod::blocks::logs {
namespace {

// The id becomes a file name, so nothing but hexadecimal digits may pass; both letter cases do.
bool run_writer_is_operation_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

payload::UtcTime run_writer_now() {
  return utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

// The launch time as a Windows file time (100 ns steps since 1601), at
// whole milliseconds, saturating; 0 for anything at or before 1601.
std::uint64_t run_writer_start_file_time(const payload::UtcTime& started) {
  // Second 0 of 1970 gives 11644473600000 ms, times 10000 = 116444736000000000, the offset
  // open_run_log_checked adds too, so the two values compare directly. Dropping the part below a
  // millisecond lets a file created in the launch's own millisecond count as new.
  constexpr std::int64_t epoch_gap_ms = 11644473600000;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::int64_t ms = 0;
  // Leaves room for seconds * 1000 plus 999 ms, so the sum below cannot overflow.
  if (started.seconds > (max - 1000) / 1000) return static_cast<std::uint64_t>(max);
  if (started.seconds < -(max / 1000)) return 0;
  ms = started.seconds * 1000 + static_cast<std::int64_t>(started.nanos / 1'000'000);
  if (ms > max - epoch_gap_ms) return static_cast<std::uint64_t>(max);
  ms += epoch_gap_ms;
  if (ms <= 0) return 0;
  if (ms > max / 10000) return static_cast<std::uint64_t>(max);
  return static_cast<std::uint64_t>(ms * 10000);
}

std::string_view run_writer_trim_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The last `count` bytes before `end` of an open log, or none.
std::optional<std::string> run_writer_read_before(platform::File& file, std::uint64_t end, std::uint64_t count) {
  // The count must not exceed end, or end - count wraps around. Capturing limits it to the file
  // size, and take_log_ranges passes a tail no longer than the launch size.
  std::string bytes(static_cast<std::size_t>(count), '\0');
  if (!file.seek(end - count)) return std::nullopt;
  auto got = file.read_full(std::as_writable_bytes(std::span(bytes.data(), bytes.size())));
  if (!got || *got != bytes.size()) return std::nullopt;
  return bytes;
}

}  // namespace

// Trailing backslashes are dropped so that a folder gets one key with or without them; a lone
// backslash stays.
std::string hash_slot_root(const std::filesystem::path& runtime_root) {
  // Separators and a verbatim prefix folded, letter case kept: two slot
  // folders that differ only in case are two folders here.
  auto text = text::strip_verbatim_prefix(runtime_root.string());
  while (text.size() > 1 && text.back() == '\\') text.pop_back();
  return crypto::sha256_hex(text);
}

std::optional<std::string> tracked_log_relative_path(const LogSource& source) {
  // A directory of "logs/" matches like "logs", but a source listing a second file name does not
  // count as the play log.
  if (source.rootId == content_rules::LogRoot::vantleRoot && run_writer_trim_slashes(source.relativeDirectory) == "logs" &&
      source.fileNames.size() == 1 && source.fileNames[0] == "play.log") {
    return std::string(play_log_relative_path);
  }
  return crash_log_relative_path(source);
}

// Has three outcomes. A missing file gives a baseline without at_launch, so a file created later
// can count from byte 0. A readable file gives its identity, size and last bytes. Any other
// failure gives none and the log is not tracked, since its state at launch is unknown.
std::optional<LogBaseline> capture_log_baseline(const std::filesystem::path& runtime_root, const LogSource& source) {
  auto relative = tracked_log_relative_path(source);
  if (!relative) return std::nullopt;
  auto path = fs::join_checked_relative_path(runtime_root, *relative);
  if (!path) return std::nullopt;
  LogBaseline baseline{source.sourceId, *relative, std::nullopt};
  auto kept = platform::KeptEntry::hold(*path);
  auto opened = open_run_log_checked(*path);
  if (!opened) {
    if (opened.error().is_not_found()) return baseline;
    return std::nullopt;
  }
  const std::uint64_t count = std::min<std::uint64_t>(baseline_tail_bytes, opened->size);
  auto tail = run_writer_read_before(opened->file, opened->size, count);
  if (!tail) return std::nullopt;
  baseline.at_launch = LogBaseline::AtLaunch{opened->identity, opened->size, std::move(*tail),
                                             kept ? std::move(*kept) : platform::KeptEntry()};
  return baseline;
}

std::vector<LogBaseline> capture_log_baselines(const std::filesystem::path& runtime_root,
                                               std::span<const LogSource> sources) {
  std::vector<LogBaseline> baselines;
  for (const auto& source : sources) {
    if (auto baseline = capture_log_baseline(runtime_root, source)) baselines.push_back(std::move(*baseline));
  }
  return baselines;
}

std::optional<ManagedRun> ManagedRun::open(const ManagedRunFacts& facts) {
  if (!run_writer_is_operation_id(facts.operation)) return std::nullopt;
  auto folder = run_evidence_dir(facts.data_folder, facts.account, "gta6", facts.install_id);
  if (!fs::refuse_link_or_reparse_path(folder)) return std::nullopt;
  const auto slot_key = hash_slot_root(facts.runtime_root);
  // Superseding goes by slot key alone, so it must come before register_run, or this run would be
  // marked as well. It also comes after the checks above, so a launch refused there leaves older
  // runs untouched.
  supersede_slot_runs(slot_key);
  auto hold = register_run(folder, slot_key, facts.operation);
  RunRecord record;
  record.operation = facts.operation;
  record.game_sha256 = facts.game_sha256;
  record.slot_key = slot_key;
  record.profile = facts.profile;
  record.started_at = facts.started_at ? *facts.started_at : run_writer_now();
  record.observed_at = record.started_at;
  ManagedRun run(std::move(folder), std::move(record), std::move(hold));
  run.runtime_root_ = facts.runtime_root;
  run.baselines_ = facts.baselines;
  run.has_launch_log_source_ = std::any_of(facts.log_sources.begin(), facts.log_sources.end(), [](const LogSource& s) {
    return s.rootId == content_rules::LogRoot::launchLog;
  });
  return run;
}

Result<void, std::string> ManagedRun::write_record() const {
  // Checked at each write, since the folder may have been replaced since open.
  if (!fs::refuse_link_or_reparse_path(folder_)) return fail(std::string("the evidence folder is reached through a link"));
  if (auto made = platform::make_directories(folder_); !made) {
    return fail("could not create the evidence folder: " + made.error().display());
  }
  auto text = json::to_json_text(record_, json::Style::compact);
  if (!text) return fail(std::string("the run record could not be written as JSON"));
  auto written = fs::write_file_atomically(folder_ / (record_.operation + ".json"), *text);
  if (!written) return fail(std::string("the run record could not be written"));
  return ok;
}

Result<void, std::string> ManagedRun::record_started(std::uint32_t process_id,
                                                     const std::optional<std::filesystem::path>& host_log) {
  record_.process_id = process_id;
  if (host_log) {
    const std::string name = host_log->filename().string();
    // Only the bare name is recorded. record_ended rebuilds the path below the runtime root and
    // uses that file only if its identity matches the one taken here.
    if (text::is_valid_utf8(name) && is_run_log_file_name(name)) {
      record_.host_log = name;
      // Kept to tell, at the end, whether the file at that name is still
      // the log the runtime was given (held, so that its number stays).
      if (auto kept = platform::KeptEntry::hold(*host_log)) host_log_kept_ = std::move(*kept);
      if (auto opened = open_run_log_checked(*host_log)) host_log_at_launch_ = opened->identity;
    }
  }
  // The record goes to disk before latest.json, so the pointer does not name a record that was
  // never written. The pointer is the id in quotes, 32 + 2 = 34 bytes, within the reader's cap of
  // 256.
  RIDOD_TRY_VOID(write_record());
  auto pointer = json::to_text(json::Value(record_.operation));
  if (!fs::write_file_atomically(folder_ / "latest.json", pointer)) {
    return fail(std::string("the latest run could not be recorded"));
  }
  return ok;
}

void ManagedRun::take_log_ranges(std::optional<std::pair<std::filesystem::path, LogRange>>& play_log) {
  const std::uint64_t start = run_writer_start_file_time(record_.started_at);
  for (const auto& baseline : baselines_) {
    auto path = fs::join_checked_relative_path(runtime_root_, baseline.relative_path);
    if (!path) continue;
    auto opened = open_run_log_checked(*path);
    if (!opened) continue;
    const bool is_play_log = baseline.relative_path == play_log_relative_path;
    std::optional<LogRange> range;
    // A log present at launch counts only from its launch size: 5000 bytes then and 5600 now give
    // [5000, 5600). If it was replaced or shrank, it gets no range. The play log is the exception:
    // under a new identity it is judged like a file absent at launch, by its creation time. A
    // creation time of 0 means unknown and proves nothing, so it gives no range.
    if (baseline.at_launch && (!is_play_log || opened->identity == baseline.at_launch->identity)) {
      // Appended to: the bytes before the launch size are the ones seen at
      // launch, in the same file, which has not shrunk.
      const auto& before = *baseline.at_launch;
      if (opened->identity == before.identity && opened->size >= before.size) {
        // Size and identity alone would miss a file emptied and refilled past its old length, so
        // the bytes just before the launch size must still match.
        auto bytes = run_writer_read_before(opened->file, before.size, before.tail.size());
        if (bytes && *bytes == before.tail) range = LogRange{opened->identity, before.size, opened->size};
      }
    } else if (opened->identity.created != 0 && opened->identity.created >= start) {
      // Absent at launch, or a play log the game made anew: only a file
      // created by this run counts, from its first byte.
      range = LogRange{opened->identity, 0, opened->size};
    }
    if (!range) continue;
    if (is_play_log) {
      // The first play log found wins, and its range goes to the caller for sampling, not into the
      // record's append map.
      if (!play_log) play_log.emplace(*path, *range);
      continue;
    }
    record_.append.insert_or_assign(baseline.source_id, *range);
  }
}

Result<void, std::string> ManagedRun::record_ended(std::optional<std::int32_t> exit_code) {
  // Limits the sample reading to 2400 ms, below the 3000 ms that readers wait by default, which
  // leaves time for the final write.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2400);
  record_.exit_code = exit_code;
  record_.observed_at = run_writer_now();
  record_.host_range.reset();
  std::optional<std::filesystem::path> host_path;
  if (record_.host_log) host_path = run_log_path(runtime_root_, *record_.host_log);
  // Every log this end looks at is held while it does, so that the
  // identities its steps read and compare (a range taken, then its
  // samples read) name one file on a drive that numbers what it meets.
  std::vector<platform::KeptEntry> looked_at;
  const auto hold_while_ending = [&looked_at](const std::filesystem::path& path) {
    if (auto kept = platform::KeptEntry::hold(path)) looked_at.push_back(std::move(*kept));
  };
  if (host_path) hold_while_ending(*host_path);
  for (const auto& baseline : baselines_) {
    if (auto path = fs::join_checked_relative_path(runtime_root_, baseline.relative_path)) hold_while_ending(*path);
  }
  if (host_path && host_log_at_launch_) {
    if (auto opened = open_run_log_checked(*host_path); opened && opened->identity == *host_log_at_launch_) {
      record_.host_range = LogRange{opened->identity, 0, opened->size};
    }
  }
  // An unknown exit code is not clean, so such a run gets no samples.
  const bool clean = exit_code == 0 && record_.process_id.has_value();
  // The exit code and host range are written before the slower sample reading, so a reader that
  // stops waiting finds them already. Failures of these early writes are ignored because the last
  // write stores the whole record again and reports its result.
  if (clean) {
    (void)write_record();
    if (record_.host_range && has_launch_log_source_) {
      // The host log gets at most 600 ms, so a slow read cannot use up the play log's share of the
      // deadline.
      const auto host_deadline = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(600));
      record_.host_performance_samples =
          read_performance_samples(*host_path, *record_.host_range, record_, host_deadline);
      if (record_.host_performance_samples) (void)write_record();
    }
  }
  const auto& handle = hold_->handle();
  // A newer launch can supersede this run at any moment, so the flag is read again before the play
  // log is sampled and once more before the final write. The host range and host samples are kept,
  // as they come from this launch's own log.
  if (!handle->superseded()) {
    std::optional<std::pair<std::filesystem::path, LogRange>> play_log;
    take_log_ranges(play_log);
    if (play_log && clean && !handle->superseded()) {
      record_.performance_samples = read_performance_samples(play_log->first, play_log->second, record_, deadline);
    }
  }
  if (handle->superseded()) {
    // Only the newest run of a slot claims what was appended to its logs.
    record_.append.clear();
    record_.performance_samples.reset();
  }
  auto written = write_record();
  // Waiters wake here, so the record must be written first; a failed write wakes them too. The
  // handle reference above points into the hold and must not be used afterwards, and record_ended
  // cannot run a second time.
  hold_.reset();
  return written;
}

bool watch_managed_run_exit(platform::ProcessHandle process, std::optional<ManagedRun> run,
                            std::shared_ptr<platform::File> host_log) {
  try {
    // The thread is detached, so it has to own all it uses; the process, run and host log are
    // moved into it.
    std::thread([process = std::move(process), run = std::move(run), host_log = std::move(host_log)]() mutable {
      platform::name_current_thread("vantle-exit-log");
      bool waited = false;
      for (;;) {
        // Waits in steps of one second until the exit. A failed wait leaves the loop with no exit
        // code, and the run is then recorded as ended but not clean.
        auto ended = process.wait_for_exit(std::chrono::seconds(1));
        if (!ended) break;
        if (*ended) {
          waited = true;
          break;
        }
      }
      // Known for a runtime this program started and opened before its
      // reaper took it; none for any other process.
      const auto code = waited ? process.exit_code() : std::nullopt;
      // Written before record_ended measures the host log, so that the exit text falls inside the
      // recorded range.
      if (host_log) (void)host_log->write_all(game_launch::launch_exit_host_text(code));
      if (run) (void)run->record_ended(code);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    // The run was already moved into the closure and is destroyed with it: its hold is dropped and
    // waiters wake, but no end is recorded.
    return false;
  }
}

}  // namespace ridod::blocks::logs

/*
 * Picks, creates and prunes the log of a launch, then follows the launched process to its end.
 * create_launch_log reads the names in the folder through launch_log_timestamp and builds the new
 * one with launch_log_name, so both must agree on one layout or new logs would no longer be
 * counted. The opened file is then shared by the host lines and the exit thread.
 */
#include "blocks/game_launch/launch_log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "core/crypto/random_id.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/system.hpp"

namespace ridod::game_launch {
namespace stdfs = std::filesystem;

namespace launch_detail {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

IoError other_error(std::string message) { return IoError::custom(IoErrorKind::other, std::move(message)); }

std::string status_message(const RuntimeStatus& status) {
  return status.detail.message ? *status.detail.message : status.display();
}

}  // namespace launch_detail

std::optional<std::uint64_t> launch_log_timestamp(std::string_view name) {
  // The exact length comes first, so the fixed offsets below stay inside the name: 12 for the
  // prefix, 20 digits, a dash, 32 hex digits and 4 for the suffix make 69.
  if (name.size() != launch_log_name_length || !name.starts_with(launch_log_prefix) ||
      !name.ends_with(launch_log_suffix)) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(launch_log_prefix.size(), 20);
  if (name[launch_log_prefix.size() + 20] != '-') return std::nullopt;
  const std::string_view hex = name.substr(launch_log_prefix.size() + 21, 32);
  if (!std::all_of(digits.begin(), digits.end(), launch_detail::is_digit)) return std::nullopt;
  if (!std::all_of(hex.begin(), hex.end(), launch_detail::is_hex)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Refuses before the value can wrap: after 1844674407370955161, a last digit 5 gives the
    // largest 64-bit value and passes, while 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::string launch_log_name(std::uint64_t timestamp_ms, std::string_view hex32) {
  // Twenty digits fit the largest 64-bit value, plus the closing NUL; zero padding makes name
  // order follow numeric order.
  char digits[21];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(timestamp_ms));
  return std::string(launch_log_prefix) + digits + "-" + std::string(hex32) + std::string(launch_log_suffix);
}

Result<LaunchLog, IoError> create_launch_log(const stdfs::path& install_root) {
  auto folder = fs::join_checked_relative_path(install_root, "data/logs");
  if (!folder) return fail(launch_detail::other_error(launch_detail::status_message(folder.error())));
  if (auto made = platform::make_directories(*folder); !made) return fail(made.error());
  if (auto clean = fs::refuse_link_or_reparse_path(*folder); !clean) {
    return fail(launch_detail::other_error(launch_detail::status_message(clean.error())));
  }
  auto entries = platform::list_directory(*folder);
  if (!entries) return fail(entries.error());
  struct Listed {
    std::uint64_t timestamp;
    stdfs::path path;
  };
  std::vector<Listed> listed;
  for (const auto& entry : *entries) {
    const auto timestamp = launch_log_timestamp(entry.name);
    if (!timestamp || entry.type == platform::FileType::directory || entry.type == platform::FileType::symlink) {
      continue;
    }
    listed.push_back(Listed{*timestamp, *folder / entry.name});
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Listed& a, const Listed& b) { return a.timestamp < b.timestamp; });

  const auto since_epoch = platform::wall_now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  std::uint64_t timestamp = millis > 0 ? static_cast<std::uint64_t>(millis) : 0;
  if (!listed.empty()) {
    const std::uint64_t largest = listed.back().timestamp;
    // With the clock at 1000 and the newest log at 5000 this gives 5001; the largest value stays
    // as it is, since adding one would wrap to 0.
    const std::uint64_t after = largest == std::numeric_limits<std::uint64_t>::max() ? largest : largest + 1;
    timestamp = std::max(timestamp, after);
  }
  auto random = crypto::random_hex_id();
  if (!random) return fail(launch_detail::other_error(random.error()));
  const stdfs::path path = *folder / launch_log_name(timestamp, *random);
  auto file = platform::File::open(path, platform::OpenOptions{platform::OpenMode::append_new, true, false});
  if (!file) return fail(file.error());

  // The new log is not in the list: six older ones give an excess of 2, and the two oldest go.
  // Doing this after the open means a failed creation deletes nothing and a failed removal can be
  // noted in the new file.
  if (listed.size() > kept_older_logs) {
    const std::size_t excess = listed.size() - kept_older_logs;
    for (std::size_t i = 0; i < excess; ++i) {
      if (!fs::remove_file_checked(listed[i].path)) (void)file->write_all(remove_failed_host_line);
    }
  }
  return LaunchLog{path, std::move(*file)};
}

void write_launch_log_line(platform::File& log, std::string_view text) {
  // Built whole and handed over in one call, because the game writes to the same file.
  std::string line = "[host] ";
  line += text;
  line += '\n';
  (void)log.write_all(line);
}

std::string launch_exit_host_text(std::optional<int> exit_code) {
  if (!exit_code) return "\n[host] could not read the exit code\n";
  return "\n[host] exit_code=" + std::to_string(*exit_code) + "\n";
}

bool watch_launch_exit(platform::ProcessHandle process, std::shared_ptr<platform::File> log) {
  if (!log) return false;
  try {
    // The detached thread owns the process handle and a share of the log, so neither depends on
    // the caller staying around. A wait that times out loops again; a failed wait ends the loop
    // too, and the exit line is still written.
    std::thread([process = std::move(process), log = std::move(log)] {
      platform::name_current_thread("vantle-exit-log");
      for (;;) {
        auto ended = process.wait_for_exit(std::chrono::seconds(1));
        if (!ended) break;
        if (*ended) break;
      }
      (void)log->write_all(launch_exit_host_text(process.exit_code()));
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace ridod::game_launch

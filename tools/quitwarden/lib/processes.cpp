/*
 * Turns a path into a checked, normalised target, finds the running processes that match it, and
 * waits for, ends or version-checks one of them. prepare_guard_target has to come first, since the
 * search compares against the user and the normalised path it fills in. Each match carries an open
 * handle and its creation time. Waiting and ending go through the handle, while the version check
 * goes by process id and so compares the creation time again.
 */
#include "quitwarden/lib/processes.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace ridod::quitwarden {

std::uint32_t choose_guard_user(std::uint32_t effective_uid, std::uint32_t real_uid,
                                std::optional<std::string_view> sudo_uid) noexcept {
  // SUDO_UID counts only when the effective user is 0, so an ordinary user cannot pick another
  // user by setting it. "1000" gives 1000; "1000x" stops before the end and "4294967296"
  // overflows, so both fall back to the real user id.
  if (effective_uid == 0 && sudo_uid && !sudo_uid->empty()) {
    std::uint32_t uid = 0;
    const auto [end, ec] = std::from_chars(sudo_uid->data(), sudo_uid->data() + sudo_uid->size(), uid);
    if (ec == std::errc() && end == sudo_uid->data() + sudo_uid->size()) return uid;
  }
  return real_uid;
}

std::uint32_t current_guard_user() {
  const char* sudo_uid = std::getenv("SUDO_UID");
  return choose_guard_user(platform::current_user_id(), platform::current_real_user_id(),
                           sudo_uid ? std::optional<std::string_view>(sudo_uid) : std::nullopt);
}

Result<void, GuardError> prepare_guard_target(GuardTarget& target) {
  target.user = current_guard_user();
  // A path ending in a slash, such as "/opt/app/", has an empty filename and is refused here.
  if (target.given.filename().empty()) return fail(GuardError::target_path);
  if (!target.given.is_absolute()) return fail(GuardError::target_path);
  // The executable rule of this system: a file that exists must be a
  // regular file with an execute permission.
  auto status = platform::metadata_follow(target.given);
  if (status) {
    if (!status->is_regular()) return fail(GuardError::target_path);
    std::error_code ec;
    const auto perms = std::filesystem::status(target.given, ec).permissions();
    if (ec) return fail(GuardError::target_path);
    using std::filesystem::perms;
    // One execute bit of any class is enough; whether this user in particular may run the file is
    // not asked.
    if ((perms & (perms::owner_exec | perms::group_exec | perms::others_exec)) == perms::none) {
      return fail(GuardError::target_path);
    }
  } else if (status.error().os_code() != win_error::file_not_found &&
             status.error().os_code() != win_error::path_not_found) {
    return fail(GuardError::target_path);
  }
  // Done last, so a refused path leaves the normalised field as it was. The user is already set by
  // then.
  auto normalized = normalize_exe_path(target.given);
  if (!normalized) return fail(normalized.error());
  target.normalized = std::move(*normalized);
  return ok;
}

Result<std::vector<TargetProcess>, GuardError> find_matching_processes(const GuardTarget& target) {
  if (!target.user) return fail(GuardError::user);
  auto pids = platform::list_process_ids();
  if (!pids) return fail(GuardError::process_list);
  const std::uint32_t self = platform::current_process_id();
  std::vector<TargetProcess> matches;
  for (const std::uint32_t pid : *pids) {
    if (pid == self) continue;
    // Cheap questions first: most processes belong to another program.
    const auto uid = platform::process_user_id(pid);
    if (!uid || *uid != *target.user) continue;
    // The system reports the image path already canonical (links and dot
    // components resolved), so it is compared as it stands.
    const auto image = platform::process_image_path(pid);
    if (!image) continue;
    auto path = utf8_to_utf16(image->native());
    if (!path || *path != target.normalized) continue;
    // Read before the handle is opened and again afterwards. Equal values on both sides tie the
    // handle to the process whose user and path were just compared.
    const auto created = platform::process_creation_identity(pid);
    if (!created) continue;
    auto handle = platform::ProcessHandle::open(pid);
    if (!handle) continue;
    // A zero timeout only polls: a process that has already ended, or whose state cannot be read,
    // is left out.
    const auto running = handle->wait_for_exit(std::chrono::milliseconds(0));
    if (!running || *running) continue;
    // The id may have been reused between the first look and the opening
    // of the handle: the start time must still be the same.
    const auto created_again = platform::process_creation_identity(pid);
    if (!created_again || *created_again != *created) continue;
    // Must be asked before the next line moves the handle into the match.
    const bool may_terminate = handle->may_terminate();
    matches.push_back(TargetProcess{std::move(*path), *created, pid, std::move(*handle), may_terminate, *uid});
  }
  return matches;
}

Result<WaitOutcome, GuardError> wait_process_exit(const TargetProcess& process, std::uint64_t seconds,
                                                  std::uint64_t nanoseconds) {
  constexpr std::uint64_t max_ms = std::numeric_limits<std::uint32_t>::max();
  // Checked before multiplying, so the product cannot overflow. The limit is 4294967 s: with 295
  // ms more it gives exactly 4294967295 and passes, with 296 ms it fails. Nanoseconds are rounded
  // down, so 999999 ns alone is just a poll.
  if (seconds > max_ms / 1000) return fail(GuardError::wait);
  const std::uint64_t ms = seconds * 1000 + nanoseconds / 1000000;
  if (ms > max_ms) return fail(GuardError::wait);
  return wait_process_exit(process, std::chrono::milliseconds(ms));
}

Result<WaitOutcome, GuardError> wait_process_exit(const TargetProcess& process, std::chrono::milliseconds timeout) {
  if (timeout.count() < 0 || static_cast<std::uint64_t>(timeout.count()) > std::numeric_limits<std::uint32_t>::max()) {
    return fail(GuardError::wait);
  }
  const auto ended = process.handle.wait_for_exit(timeout);
  if (!ended) return fail(GuardError::wait);
  return *ended ? WaitOutcome::ended : WaitOutcome::running;
}

Result<void, GuardError> terminate_process(const TargetProcess& process) {
  // Polled before the permission is looked at, so a process that is already gone counts as success
  // even when may_terminate is false.
  const auto before = wait_process_exit(process, std::chrono::milliseconds(0));
  if (!before) return fail(before.error());
  if (*before == WaitOutcome::ended) return ok;
  if (!process.may_terminate) return fail(GuardError::terminate);
  if (process.handle.terminate()) return ok;
  // Ending can fail simply because the process exited after the first poll, so a failure counts
  // only if it still runs now.
  const auto after = wait_process_exit(process, std::chrono::milliseconds(0));
  if (!after) return fail(after.error());
  if (*after == WaitOutcome::ended) return ok;
  return fail(GuardError::terminate);
}

Result<VersionGate, GuardError> check_target_version_gate(const TargetProcess& process) {
  // The image is opened before the creation time is read. If the time still matches afterwards,
  // the id had not passed to another process when the image was opened; the reverse order would
  // leave a gap between check and opening.
  auto image = platform::open_process_image(process.pid);
  // The image must belong to this very process, not to a later one that
  // reuses its id.
  const auto created = platform::process_creation_identity(process.pid);
  if (!image || !created || *created != process.creation_time) {
    const auto ended = wait_process_exit(process, std::chrono::milliseconds(0));
    if (ended && *ended == WaitOutcome::ended) return VersionGate::not_newer;
    return fail(GuardError::request);
  }
  return check_file_version_gate(*image);
}

}  // namespace ridod::quitwarden

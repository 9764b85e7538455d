// The process side of the guard: the target in its canonical form, the
// running copies of it that belong to this user, waiting for one and
// ending one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "platform/process.hpp"
#include "quitwarden/lib/version_gate.hpp"
#include "quitwarden/pipe/guard_error.hpp"
#include "quitwarden/pipe/identity.hpp"

namespace ridod::quitwarden {

struct GuardTarget {
  std::filesystem::path given;        // as passed on the command line
  std::u16string normalized;          // filled by prepare_guard_target
  std::optional<std::uint32_t> user;  // whose copies the guard looks after, filled likewise
};

// Whose copies the guard looks after. Normally the user it runs as (its
// real user id); when it runs as the superuser through sudo, the user who
// ran sudo (SUDO_UID, a plain decimal number), since an installer raised
// that way still closes the copies of the person installing. A SUDO_UID
// that is not a clean number is ignored.
std::uint32_t choose_guard_user(std::uint32_t effective_uid, std::uint32_t real_uid,
                                std::optional<std::string_view> sudo_uid) noexcept;
// choose_guard_user for this process and its environment.
std::uint32_t current_guard_user();

// Reads the own user (11) and checks and normalises the target path (12):
// it must have a final component and be absolute; when the file exists it
// must be a regular file that may be executed. A path that does not exist
// yet is accepted (its canonical form is the canonical existing ancestor
// plus the missing names).
Result<void, GuardError> prepare_guard_target(GuardTarget& target);

// One running copy of the target; owns its process handle.
struct TargetProcess {
  std::u16string path;
  std::uint64_t creation_time = 0;
  std::uint32_t pid = 0;
  platform::ProcessHandle handle;
  bool may_terminate = false;
  std::uint32_t user = 0;  // the user it runs as: the one its pipe answers to

  ProcessIdentity identity() const { return {path, creation_time, pid}; }
};

// Every running process (this one excepted) whose image is exactly the
// target file and that runs under the own user, in the order the system
// lists them. A process that ends meanwhile or cannot be inspected is no
// match. The own user must be known (11); an unreadable process list is 13.
Result<std::vector<TargetProcess>, GuardError> find_matching_processes(const GuardTarget& target);

enum class WaitOutcome { ended, running };

// Waits up to `seconds` s + `nanoseconds` ns (zero only polls). A time that
// does not fit in 32-bit milliseconds, or a failed wait, is 17.
Result<WaitOutcome, GuardError> wait_process_exit(const TargetProcess& process, std::uint64_t seconds,
                                                  std::uint64_t nanoseconds);
Result<WaitOutcome, GuardError> wait_process_exit(const TargetProcess& process, std::chrono::milliseconds timeout);

// Ends the process. Success when it has ended (already, or now); 16 when
// this guard may not end it or ending failed while it runs; 17 when a wait
// fails.
Result<void, GuardError> terminate_process(const TargetProcess& process);

// The version rule applied to the program the process runs: the running
// image itself (through /proc/<pid>/exe), not whatever file sits at its
// path now. A process that ended meanwhile counts as not newer: ending it
// is then already done.
Result<VersionGate, GuardError> check_target_version_gate(const TargetProcess& process);

}  // namespace ridod::quitwarden

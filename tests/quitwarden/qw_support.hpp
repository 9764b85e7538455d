// Helpers of the quit-pipe and guard tests: copies of the test programs in
// a folder of the test's own (so that parallel tests never see each
// other's processes), started and ended for real.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quitwarden/lib/version_gate.hpp"
#include "quitwarden/pipe/local_pipe.hpp"

namespace ridod::testing {

// Copies a program into `folder` under `name`, executable.
std::filesystem::path copy_program(const std::filesystem::path& program, const std::filesystem::path& folder,
                                   const std::string& name);

// Rewrites the version note of a program file in place.
void patch_version_note(const std::filesystem::path& program, const quitwarden::FileVersion& version);

struct ExitStatus {
  bool exited = false;  // by exit(), not by a signal
  int code = -1;
  int signal = 0;
};

// A started program. Killed and reaped when destroyed if still running.
class Child {
public:
  Child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
        const std::map<std::string, std::string>& environment = {},
        const std::optional<std::filesystem::path>& output = std::nullopt);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Waits up to `timeout` for the end; nothing when it still runs.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
  bool running();
  void kill();

private:
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

// The quit pipes of this test process, in `under` instead of the system's
// folders: both roots of the folder rule lie below it, and this user's pipe
// folder exists (0700) from the start.
class PrivatePipeRoots {
public:
  explicit PrivatePipeRoots(const std::filesystem::path& under);
  std::filesystem::path folder() const;

private:
  quitwarden::ScopedQuitPipeRoots roots_;
};

// Waits until the file exists and is not empty.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout);

}  // namespace ridod::testing

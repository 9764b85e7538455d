// A program run to its end with its standard output captured: the way the
// save tool is run. The program is started from an open, already proved
// file (fexecve), never looked up again by name, so the bytes that were
// checked are the bytes that run. It gets /dev/null as standard input and
// error, a niceness of 10 and a process group of its own; the whole group
// is killed when the time limit passes or the output grows past its cap.
//
// A program hosted by Wine is started as Wine with the file's /proc path
// (the descriptor stays open across the exec), in the given prefix.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "platform/fs.hpp"

namespace ridod::platform {

enum class ProgramHost : std::uint8_t { native, wine };

struct BoundedRun {
  ProgramHost host = ProgramHost::native;
  std::vector<std::string> arguments;  // without the program itself
  std::vector<std::pair<std::string, std::string>> environment;  // added to this process's
  std::chrono::milliseconds time_limit{300000};
  std::uint64_t output_cap = 8388608;
};

enum class RunEnd : std::uint8_t { exited, signalled, timed_out, output_too_large };

struct RunResult {
  RunEnd end = RunEnd::exited;
  int exit_code = -1;  // with `exited`
  std::string output;  // at most `output_cap` bytes
};

// Fails only when the program could not be started or waited for.
Result<RunResult, IoError> run_program_bounded(const File& program, const BoundedRun& run);

// The argument vector as the child gets it, program first: the file's
// /proc path for Wine, the program's own path otherwise.
std::vector<std::string> bounded_run_argv(const File& program, const BoundedRun& run);

}  // namespace ridod::platform

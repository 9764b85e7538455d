// A program run to its end with its standard output captured: the way the
// save tool is run. The program is started from an open, already proved
// file (fexecve), never looked up again by name, so the bytes that were
// checked are the bytes that run. It gets /dev/null as standard input and
// error, a niceness of 10 and a process group of its own; the whole group
// is killed when the time limit passes or the output grows past its cap.
//
// Every program hosted by Wine is started one way: Wine is given a link,
// in a private temporary folder made for the run, to this process's own
// descriptor of the checked file ("/proc/<this pid>/fd/<n>"), so the bytes
// that run are still the ones that were checked. The link names this
// process rather than "/proc/self": the name is opened by Wine's
// processes, whose own descriptors (or, once the prefix's server runs,
// its shell's) would answer a "self" name with another file or none.
//
// Through Wine the exit code reaches this side as its low eight bits only
// (3010 reads as 194). A program whose whole code matters is run as
// `wine_whole_exit_code`: Wine's command interpreter starts it, waits for it
// ("start /wait", a windowed program too) and writes the whole code on its
// last output line, which the run takes off the output. Its arguments pass
// the interpreter's parser: one holding a quote or a character the
// interpreter acts on (& | < > ^ % ! parentheses) is refused.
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

enum class ProgramHost : std::uint8_t { native, wine, wine_whole_exit_code };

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
  int exit_code = -1;  // with `exited`; the whole 32 bits for wine_whole_exit_code
  std::string output;  // at most `output_cap` bytes
};

// Fails only when the program could not be started or waited for.
Result<RunResult, IoError> run_program_bounded(const File& program, const BoundedRun& run);

// The same run for a caller that tells the player which of the two failed.
enum class RunStage : std::uint8_t { start, wait };
struct RunFailure {
  RunStage stage = RunStage::start;
  IoError error;
};
Result<RunResult, RunFailure> run_program_bounded_by_stage(const File& program, const BoundedRun& run);

// The argument vector as the child gets it, program first: Wine and the
// run's link to the checked file (`wine_link`) for a Windows program, the
// program's own path otherwise.
std::vector<std::string> bounded_run_argv(const File& program, const BoundedRun& run,
                                          const std::filesystem::path& wine_link);

}  // namespace ridod::platform

// A program run to its end with its standard output captured: the way the
// save tool is run. The program is started from an open, already proved
// file (fexecve), never looked up again by name, so the bytes that were
// checked are the bytes that run. It gets /dev/null as standard input and
// error, a niceness of 10 and a process group of its own; the whole group
// is killed when the time limit passes or the output grows past its cap.
//
// A Windows program starts one of two ways (`WineStart`):
//
// - From its checked bytes, for a run whose checked bytes must be the
//   bytes that run (a tool's installer, the save tool). Wine is given a
//   link, in a private folder made for the run, to this process's own
//   descriptor of a sealed private copy of those bytes
//   ("/proc/<this pid>/fd/<n>"). The link names this process rather than
//   "/proc/self": the name is opened by Wine's processes, whose own
//   descriptors (or, once the prefix's server runs, its shell's) would
//   answer a "self" name with another file or none. The copy
//   (`seal_program_copy`) is a memory file sealed against every write,
//   shrink and growth: not the checked file where it lies, which the same
//   user may write (a game's own Windows code beside the save tool), nor
//   the link, which a Windows program reaches as "Z:\tmp\ridod-run-…",
//   can change what runs. A caller that checks the program checks the
//   copy, so nothing lies between the check and the start; a program
//   handed over unsealed is copied at the run's start. The folder is a
//   `PrivateTempFolder` (private_temp_folder.hpp): below the temporary
//   folder, "/tmp" or the program's own runtime folder, the first whose
//   path passes Wine's command interpreter and where no other user can
//   rename the folder or put another at its name, so no `TMPDIR` can keep
//   a Windows program from starting or hand Wine another user's program.
//   Where there is no such folder the run does not start. A writer of the
//   same user can still replace the link's name: no folder of the user is
//   out of reach of the user's own processes, a game's Windows code
//   among them.
// - From its own place, for an uninstaller: no rule checks an
//   uninstaller's bytes, and uninstallers find what to remove by their own
//   path (a log beside themselves, the install folder they stand in). Wine
//   is given the program's own name, and its folder is the working folder,
//   as the game launch and the tool open start theirs.
//
// Every Windows program gets a UTF-8 character type (wine_locale.hpp).
//
// Through Wine the exit code reaches this side as its low eight bits only
// (3010 reads as 194). A program whose whole code matters is run as
// `wine_whole_exit_code`: Wine's command interpreter starts it, waits for it
// ("start /wait", a windowed program too) and writes the whole code on its
// last output line, which the run takes off the output. Its arguments pass
// the interpreter's parser: one holding a quote or a character the
// interpreter acts on (& | < > ^ % ! parentheses) is refused. It starts from
// its checked bytes only.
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

// Where a Windows program starts from (see above).
enum class WineStart : std::uint8_t { checked_bytes, own_place };

struct BoundedRun {
  ProgramHost host = ProgramHost::native;
  WineStart wine_start = WineStart::checked_bytes;
  // With `own_place`: the name Wine is handed (the Windows path an
  // uninstall entry names); the program's own path when empty. The working
  // folder is the folder of the opened program's path either way.
  std::string wine_program_name;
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
// name it starts (`wine_name`: the run's link, or the program's own name)
// for a Windows program, the program's own path otherwise.
std::vector<std::string> bounded_run_argv(const File& program, const BoundedRun& run,
                                          const std::filesystem::path& wine_name);

// A sealed private copy of at most `byte_limit` bytes of `program`, read
// from its start, at position 0; `program`'s own position is left as it
// was. A caller that checks a program's size and digest asks for one byte
// past the size it expects, so a longer file shows. Fails when the system
// gives no memory file or no seals.
IoResult<File> seal_program_copy(const File& program, std::uint64_t byte_limit);
// Whether `program` is such a copy: sealed against writes, shrinking and
// growth, and against new seals being taken off.
bool is_sealed_program_copy(const File& program) noexcept;

}  // namespace ridod::platform

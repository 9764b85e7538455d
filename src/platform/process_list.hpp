// One snapshot of the running processes as the game rules see them, and the
// start of a game program as a child that can be verified and ended.
//
// A snapshot entry names the program a process runs: its image path (the
// `exe` link of /proc) and that path's file name. A process hosted by Wine
// runs Wine's loader; it stands for the Windows program its command line
// names first, mapped to a native path through its Wine prefix, so that a
// game started through Wine is found like a native one; so does a shell
// running Wine's launcher script (the first image of a Wine start), which
// stands for the program the script is given. An entry whose
// image cannot be read (another user's process) keeps the file name of its
// first argument and no image path. Entries carry the process's creation
// identity (`creation_identity`), which does not move with the wall clock.
//
// A child is started from an argument vector (never a joined command
// line) in a given working folder; the caller gets a pidfd handle, so
// waiting for it and ending it can never reach a later process that reuses
// its id. Ended children are reaped by a small waiting thread of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "platform/process.hpp"

namespace ridod::platform {

struct RunningProcess {
  std::uint32_t pid = 0;
  std::string name;                               // file name of the program
  std::optional<std::filesystem::path> image;     // none: not readable
  std::optional<std::uint32_t> user_id;           // effective user id
  std::optional<std::uint64_t> creation;          // creation identity
};

// Every process of the system, in the order /proc lists them. Fails only
// when /proc cannot be listed; a process that ends while it is read is left
// out.
Result<std::vector<RunningProcess>, IoError> snapshot_running_processes();

// The program a process runs now, as a snapshot entry would name it (a
// Wine-hosted process: its Windows program mapped to a native path).
Result<std::filesystem::path, IoError> running_program_path(std::uint32_t pid);

// True for the file names of Wine's loaders.
bool is_wine_loader_name(std::string_view file_name) noexcept;

// Maps a path a Wine-hosted program names ("C:\\Games\\x.exe", or already
// native "/opt/x.exe") to a native path through the drive links of
// `prefix`/dosdevices. Nothing when the drive is not linked.
std::optional<std::filesystem::path> map_wine_program_path(const std::filesystem::path& prefix,
                                                           std::string_view program);

// The other way: the Windows form ("Z:\\work\\saves") of an absolute native
// path, through the drive table of `prefix`/dosdevices. The drive whose
// folder holds the path most closely wins (the first letter among equals).
// Nothing when no drive reaches the path.
std::optional<std::string> map_native_path_to_wine(const std::filesystem::path& prefix,
                                                   const std::filesystem::path& native);

// The Wine prefix in force for this program: WINEPREFIX, else ~/.wine.
std::filesystem::path default_wine_prefix();

// A running Wine server: its process and that process's creation identity
// (so a later server with a reused id is another one).
struct WineServerIdentity {
  std::uint32_t pid = 0;
  std::uint64_t creation = 0;
  friend bool operator==(const WineServerIdentity&, const WineServerIdentity&) = default;
};

// The Wine server of `prefix` running now: a process whose program is
// Wine's server ("wineserver", "wineserver64") and whose prefix (its
// WINEPREFIX, else the ".wine" of its HOME) is that folder; another user's
// server cannot be read and is never found. While it runs, the registry of
// the prefix lives in it, and its hive files hold only what it last saved.
std::optional<WineServerIdentity> find_wine_server(const std::filesystem::path& prefix);

enum class StandardStreams : std::uint8_t { inherit, null_device };

struct ChildCommand {
  // A path, or a bare name looked up in PATH ("wine").
  std::filesystem::path program;
  std::vector<std::string> arguments;  // without the program itself
  std::filesystem::path working_folder;
  // Set (or replaced) in the child's copy of this process's environment.
  std::vector<std::pair<std::string, std::string>> environment;
  // When set, an open descriptor that becomes (through duplicates) the
  // child's standard output and standard error, its standard input then
  // the null device; the caller keeps it open until the start returned.
  // A file opened for appending keeps the child's writes after its own.
  std::optional<int> output_descriptor;
  // Without an output descriptor: the child's standard streams are this
  // program's, or all three the null device.
  StandardStreams streams = StandardStreams::inherit;
  // Variables of this process whose names begin, compared ignoring ASCII
  // case, with one of these are not copied into the child's environment
  // (those of `environment` still are).
  std::vector<std::string> withheld_prefixes;
};

// Starts the child and does not wait for it.
Result<ProcessHandle, IoError> start_child(const ChildCommand& command);

// A child started on its own, the way the maker's tools are started: in a
// session (and process group) of its own, its standard streams on the
// null device, nothing of this program's group or terminal. A small
// thread reaps it and keeps its exit code, so the starter can tell for a
// while whether it ended and how, without holding anything open.
class DetachedChild {
public:
  struct Ending;
  DetachedChild() = default;
  std::uint32_t pid() const noexcept { return pid_; }
  // None while it runs; its exit code (128 + the signal when a signal
  // ended it) once it ended.
  std::optional<int> exit_code() const;

private:
  friend Result<DetachedChild, IoError> start_detached_child(const ChildCommand& command);
  std::uint32_t pid_ = 0;
  std::shared_ptr<Ending> ending_;
};
Result<DetachedChild, IoError> start_detached_child(const ChildCommand& command);

// The Windows form of a native path as Wine-hosted programs of `prefix`
// see it: the drive whose link (`prefix`/dosdevices) holds the path most
// closely, then the rest with "\\" separators. None when no drive holds it.
std::optional<std::string> wine_windows_path(const std::filesystem::path& prefix,
                                             const std::filesystem::path& native);

}  // namespace ridod::platform

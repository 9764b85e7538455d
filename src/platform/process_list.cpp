/*
 * Lists running processes by the program they really run, translates paths between Wine's drive
 * letters and the native tree, and starts child processes. Wine programs are recognised from
 * /proc: the image tells whether a loader or a shell runs, the command line names the Windows
 * program, and the environment names the prefix whose dosdevices links map its drive. Both start
 * functions build argument and environment texts first, take raw pointers into them, and then
 * spawn. They differ in how the child is followed: one returns a process handle, the other a
 * record that a waiting thread fills in.
 */
#include "platform/process_list.hpp"

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <thread>

#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/errno_map.hpp"
#include "platform/fs.hpp"
#include "platform/wine_locale.hpp"

extern char** environ;

namespace ridod::platform {
namespace {

// A start of Wine gets a UTF-8 character type (see wine_locale.hpp).
std::vector<std::string> environment_for(const ChildCommand& command, std::vector<std::string> environment) {
  // Only the exact file names count, so "/usr/bin/wine" gets the changed environment and
  // "wineserver" does not.
  const auto name = command.program.filename();
  if (name != "wine" && name != "wine64") return environment;
  return with_utf8_character_type(std::move(environment));
}

// Whether an inherited variable is kept out of the child's environment.
bool child_env_withheld(const ChildCommand& command, std::string_view name) {
  // Letters are compared without regard to ASCII case and independent of the locale: the prefix
  // "wine" withholds both "WINEPREFIX" and "WineDebug". An empty prefix matches every name.
  return std::any_of(command.withheld_prefixes.begin(), command.withheld_prefixes.end(), [&](const std::string& prefix) {
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      if (lower(name[i]) != lower(prefix[i])) return false;
    }
    return true;
  });
}

std::filesystem::path proc_entry(std::uint32_t pid, std::string_view leaf) {
  return std::filesystem::path("/proc") / std::to_string(pid) / leaf;
}

// The NUL-separated fields of /proc/<pid>/cmdline or environ.
std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Each NUL ends a field, so the closing one adds no empty field at the end, while two in a row
    // do give an empty one: "a", NUL, NUL, "b", NUL yields "a", "" and "b".
    const std::size_t end = std::min(text.find('\0', pos), text.size());
    parts.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// The last component of a path text written with either separator.
std::string file_name_of(std::string_view text) {
  const std::size_t slash = text.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

std::filesystem::path prefix_of_process(std::uint32_t pid) {
  if (auto env = read_file(proc_entry(pid, "environ"))) {
    for (const std::string& entry : split_nul(*env)) {
      // "WINEPREFIX=" is 11 characters long, so a variable that is set but empty is passed over.
      // Without a usable value, or when the environment cannot be read, this program's own default
      // prefix is used.
      if (entry.starts_with("WINEPREFIX=") && entry.size() > 11) return entry.substr(11);
    }
  }
  return default_wine_prefix();
}

// The program a Wine loader runs: the first argument after the loaders.
std::optional<std::filesystem::path> wine_hosted_program(std::uint32_t pid) {
  auto cmdline = read_file(proc_entry(pid, "cmdline"));
  if (!cmdline) return std::nullopt;
  for (const std::string& arg : split_nul(*cmdline)) {
    // A loader may appear more than once, as in "wine64-preloader /usr/bin/wine64 C:\Games\a.exe";
    // both loader names are skipped and the third argument is taken. That first other argument
    // decides the result, even when it cannot be mapped and gives none.
    if (arg.empty() || is_wine_loader_name(file_name_of(arg))) continue;
    return map_wine_program_path(prefix_of_process(pid), arg);
  }
  return std::nullopt;
}

// The program a shell runs Wine's launcher script for: the command line is
// the shell, its options, the script (named as a Wine loader, as
// distributions install "wine"), then the program. Until the script hands
// over to the loader, the process is already the Windows program's start.
std::optional<std::filesystem::path> wine_script_program(std::uint32_t pid) {
  auto cmdline = read_file(proc_entry(pid, "cmdline"));
  if (!cmdline) return std::nullopt;
  const auto args = split_nul(*cmdline);
  // Index 0 is the shell itself, so the search for the script starts after it.
  std::size_t i = 1;
  while (i < args.size() && args[i].starts_with("-")) ++i;
  // A shell that runs some other script, or none, ends here, and the caller then reports the shell
  // as the program.
  if (i >= args.size() || !is_wine_loader_name(file_name_of(args[i]))) return std::nullopt;
  for (++i; i < args.size(); ++i) {
    if (args[i].empty() || is_wine_loader_name(file_name_of(args[i]))) continue;
    return map_wine_program_path(prefix_of_process(pid), args[i]);
  }
  return std::nullopt;
}

bool is_shell_name(std::string_view name) noexcept { return name == "sh" || name == "dash" || name == "bash"; }

// The program followed by its arguments, and the null-terminated pointer
// list execve takes over those texts (valid while the texts live).
std::vector<std::string> argument_vector_of(const ChildCommand& command) {
  std::vector<std::string> argv_text;
  argv_text.push_back(command.program.string());
  argv_text.insert(argv_text.end(), command.arguments.begin(), command.arguments.end());
  return argv_text;
}

std::vector<char*> c_argument_vector(std::vector<std::string>& texts) {
  std::vector<char*> argv;
  // The pointers lead into the strings' own buffers. Adding to or reordering the texts afterwards
  // could leave them dangling, so the list must be complete before this call.
  for (auto& a : texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

bool is_wine_loader_name(std::string_view name) noexcept {
  return name == "wine" || name == "wine64" || name == "wine-preloader" || name == "wine64-preloader";
}

std::filesystem::path default_wine_prefix() {
  // A relative or empty WINEPREFIX is ignored in favour of ".wine" in the home folder; with no
  // HOME set the result is "/.wine".
  if (const char* prefix = std::getenv("WINEPREFIX"); prefix != nullptr && prefix[0] == '/') return prefix;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".wine";
}

std::optional<std::filesystem::path> map_wine_program_path(const std::filesystem::path& prefix,
                                                           std::string_view program) {
  if (program.starts_with("/")) return std::filesystem::path(program).lexically_normal();
  // A drive path needs a letter, a colon and a separator. A bare "game.exe" or a drive-relative
  // "C:game.exe" depends on a current folder that is not known here, so it gives none.
  if (program.size() < 3 || program[1] != ':' || (program[2] != '\\' && program[2] != '/')) return std::nullopt;
  // Setting bit 0x20 turns an ASCII capital into its small letter ('C', 0x43, becomes 'c', 0x63),
  // the form used for the link names in dosdevices.
  const char drive = static_cast<char>(program[0] | 0x20);
  if (drive < 'a' || drive > 'z') return std::nullopt;
  std::error_code ec;
  // Each drive is a link named like "c:"; resolving it fails when the prefix has no such drive,
  // and then the path cannot be mapped.
  const auto root = std::filesystem::canonical(prefix / "dosdevices" / std::string{drive, ':'}, ec);
  if (ec) return std::nullopt;
  std::string rest(program.substr(3));
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  // With "c:" leading to /home/u/.wine/drive_c, "C:\Games\a.exe" becomes
  // /home/u/.wine/drive_c/Games/a.exe. The file need not exist, and letter case is kept as
  // written.
  return (root / rest).lexically_normal();
}

std::optional<std::string> map_native_path_to_wine(const std::filesystem::path& prefix,
                                                   const std::filesystem::path& native) {
  if (!native.is_absolute()) return std::nullopt;
  // The path is tidied as text only, without resolving links, while the drive roots below are
  // resolved. A path that reaches a drive through a link therefore does not match that drive's
  // root.
  const std::filesystem::path path = native.lexically_normal();
  std::optional<std::string> best;
  std::size_t best_depth = 0;
  // The drive with the deepest root wins. With Z: at "/" and C: at /home/u/.wine/drive_c, the path
  // /home/u/.wine/drive_c/a.exe matches Z: at depth 1 and C: at depth 5, so the answer is
  // "C:\a.exe".
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    std::error_code ec;
    const auto root = std::filesystem::canonical(prefix / "dosdevices" / std::string{letter, ':'}, ec);
    if (ec) continue;
    auto p = path.begin();
    std::size_t depth = 0;
    bool inside = true;
    for (auto r = root.begin(); r != root.end(); ++r) {
      if (r->empty()) continue;  // a trailing separator
      if (p == path.end() || *p != *r) {
        inside = false;
        break;
      }
      ++p;
      ++depth;
    }
    // At equal depth the earlier letter stays, so the answer does not depend on anything but the
    // drive links.
    if (!inside || (best && depth <= best_depth)) continue;
    std::string text{static_cast<char>(letter - 'a' + 'A'), ':'};
    for (; p != path.end(); ++p) {
      if (p->empty()) continue;
      text += '\\';
      text += p->string();
    }
    // Nothing was appended, so the path is the drive's root, which needs its separator: "C:" alone
    // would mean the drive's current folder.
    if (text.size() == 2) text += '\\';
    best = std::move(text);
    best_depth = depth;
  }
  return best;
}

Result<std::filesystem::path, IoError> running_program_path(std::uint32_t pid) {
  auto image = process_image_path(pid);
  if (!image) return fail(std::move(image).error());
  const std::string name = image->filename().string();
  if (is_shell_name(name)) {
    if (auto hosted = wine_script_program(pid)) return std::move(*hosted);
    return std::move(*image);
  }
  if (!is_wine_loader_name(name)) return std::move(*image);
  if (auto hosted = wine_hosted_program(pid)) return std::move(*hosted);
  // A loader whose program cannot be found is an error, not the loader's own path, so a caller
  // does not take Wine itself for the program.
  return fail(IoError::custom(IoErrorKind::not_found, "the Windows program of the process cannot be named"));
}

std::optional<WineServerIdentity> find_wine_server(const std::filesystem::path& prefix) {
  auto pids = list_process_ids();
  if (!pids) return std::nullopt;
  for (const std::uint32_t pid : *pids) {
    std::error_code ec;
    const auto image = std::filesystem::read_symlink(proc_entry(pid, "exe"), ec);
    // A prefix comparison also accepts names such as "wineserver64" and the " (deleted)" mark the
    // kernel adds once the image is removed.
    if (ec || !image.filename().string().starts_with("wineserver")) continue;
    // The server's own environment names its prefix: WINEPREFIX, else the
    // ".wine" of its home (not this program's default: another user
    // session's server is not this prefix's).
    auto env = read_file(proc_entry(pid, "environ"));
    if (!env) continue;
    std::optional<std::filesystem::path> served;
    std::optional<std::filesystem::path> home;
    for (const std::string& entry : split_nul(*env)) {
      if (entry.starts_with("WINEPREFIX=") && entry.size() > 11) served = entry.substr(11);
      if (entry.starts_with("HOME=") && entry.size() > 5) home = entry.substr(5);
    }
    if (!served && home) served = *home / ".wine";
    // Equal text is accepted without touching the disk. Otherwise both paths must lead to the same
    // folder, which lets a linked name match; a failed comparison counts as no match.
    if (!served || !(*served == prefix || std::filesystem::equivalent(*served, prefix, ec))) continue;
    auto creation = process_creation_identity(pid);
    if (!creation) continue;  // it ended while it was read
    // The creation identity goes with the id so that a later process reusing the id can be told
    // from this server.
    return WineServerIdentity{pid, *creation};
  }
  return std::nullopt;
}


Result<std::vector<RunningProcess>, IoError> snapshot_running_processes() {
  auto pids = list_process_ids();
  if (!pids) return fail(std::move(pids).error());
  std::vector<RunningProcess> processes;
  processes.reserve(pids->size());
  for (const std::uint32_t pid : *pids) {
    RunningProcess entry;
    entry.pid = pid;
    // This also fails for a Wine loader whose program cannot be named; such a process is then
    // listed under its first argument, with no image set.
    if (auto image = running_program_path(pid)) {
      entry.image = std::move(*image);
      entry.name = entry.image->filename().string();
    } else {
      // Not ours to inspect (or a kernel thread): the first argument names it.
      auto cmdline = read_file(proc_entry(pid, "cmdline"));
      if (!cmdline) continue;  // ended meanwhile
      const auto args = split_nul(*cmdline);
      if (args.empty()) continue;  // a kernel thread runs no program
      entry.name = file_name_of(args.front());
    }
    // The user and the creation identity are read separately, and a failure leaves the field at
    // its default while the process stays in the list.
    if (auto uid = process_user_id(pid)) entry.user_id = *uid;
    if (auto creation = process_creation_identity(pid)) entry.creation = *creation;
    processes.push_back(std::move(entry));
  }
  return processes;
}

Result<ProcessHandle, IoError> start_child(const ChildCommand& command) {
  std::vector<std::string> argv_text = argument_vector_of(command);
  std::vector<char*> argv = c_argument_vector(argv_text);

  // The map keeps one value per name and the vector the order of first appearance. An inherited
  // LANG=C with LANG=de_DE in the command gives a single LANG=de_DE at the inherited place.
  std::map<std::string, std::string> env_map;
  std::vector<std::string> env_order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    const std::size_t eq = entry.find('=');
    std::string key = entry.substr(0, eq);
    if (child_env_withheld(command, key)) continue;
    if (!env_map.contains(key)) env_order.push_back(key);
    env_map[key] = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
  }
  // The command's own variables are added after the withheld prefixes were applied, so they reach
  // the child even when such a prefix matches them.
  for (const auto& [key, value] : command.environment) {
    if (!env_map.contains(key)) env_order.push_back(key);
    env_map[key] = value;
  }
  std::vector<std::string> env_text;
  for (const auto& key : env_order) env_text.push_back(key + "=" + env_map[key]);
  // This may change the list, so it has to come before the pointers into the texts are taken.
  env_text = environment_for(command, std::move(env_text));
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // File actions run in the child before the program is executed, so a relative program path that
  // contains a slash is looked up from the working folder.
  if (!command.working_folder.empty()) {
    ::posix_spawn_file_actions_addchdir_np(&actions, command.working_folder.c_str());
  }
  // An output descriptor takes both output streams and goes before the streams setting. With
  // neither branch taken, the child inherits all three streams.
  if (command.output_descriptor) {
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, *command.output_descriptor, 1);
    ::posix_spawn_file_actions_adddup2(&actions, *command.output_descriptor, 2);
  } else if (command.streams == StandardStreams::null_device) {
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  // A name without a slash, such as "wine", is searched for on PATH; anything with a slash is used
  // as a path.
  const bool search = command.program.string().find('/') == std::string::npos;
  const int error = search ? ::posix_spawnp(&pid, command.program.c_str(), &actions, nullptr, argv.data(), envp.data())
                           : ::posix_spawn(&pid, command.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  // The spawn functions return the error number themselves, so errno is not consulted.
  if (error != 0) return fail(io_error_from_errno(error));
  // The child cannot be reaped before its reaper starts, so its id names
  // it until the pidfd is open; only then does the reaper start, and it
  // keeps how the child ended (a child ending at once was reaped before
  // its pidfd opened, and its start failed with "no such process").
  auto handle = ProcessHandle::open(static_cast<std::uint32_t>(pid));
  reap_started_child(static_cast<std::uint32_t>(pid), handle ? &*handle : nullptr);
  // The reaper is already running at this point, so a child whose handle could not be opened is
  // still collected and does not stay a zombie.
  if (!handle) return fail(std::move(handle).error());
  return std::move(*handle);
}

// Shared between the waiting thread and the returned object. The code is stored before the flag,
// so a reader that sees the flag set also sees the final code.
struct DetachedChild::Ending {
  std::atomic<bool> ended{false};
  std::atomic<int> code{0};
};

std::optional<int> DetachedChild::exit_code() const {
  // Does not wait: an object that holds no started child and a child not yet collected both give
  // none.
  if (!ending_ || !ending_->ended.load()) return std::nullopt;
  return ending_->code.load();
}

// Unlike `start_child`, this puts the child in a session of its own, does not consult the
// command's streams setting, and opens no process handle.
Result<DetachedChild, IoError> start_detached_child(const ChildCommand& command) {
  std::vector<std::string> argv_text = argument_vector_of(command);
  std::vector<char*> argv = c_argument_vector(argv_text);

  std::vector<std::string> env_text;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    // The "=" is part of the comparison, so replacing LANG leaves LANGUAGE alone.
    for (const auto& [key, value] : command.environment) replaced |= entry.starts_with(key + "=");
    if (!replaced && !child_env_withheld(command, entry.substr(0, entry.find('=')))) env_text.emplace_back(entry);
  }
  for (const auto& [key, value] : command.environment) env_text.push_back(key + "=" + value);
  env_text = environment_for(command, std::move(env_text));
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // Standard input is the null device in every case; the outputs join it unless an output
  // descriptor is given. Opening it for reading and writing lets one call serve all three.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fd > 0 && command.output_descriptor) {
      ::posix_spawn_file_actions_adddup2(&actions, *command.output_descriptor, fd);
    } else {
      ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    }
  }
  if (!command.working_folder.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, command.working_folder.c_str());
  // A new session has no controlling terminal, so an interrupt typed at this program's terminal,
  // or its hang-up, is not sent to the child.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const bool search = command.program.string().find('/') == std::string::npos;
  const int error = search ? ::posix_spawnp(&pid, command.program.c_str(), &actions, &attributes, argv.data(), envp.data())
                           : ::posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail(io_error_from_errno(error));
  DetachedChild child;
  child.pid_ = static_cast<std::uint32_t>(pid);
  child.ending_ = std::make_shared<DetachedChild::Ending>();
  // The thread holds its own reference to the ending, so the returned object may be destroyed
  // first. Once the child is collected here the system may reuse its id, and the stored pid is
  // then only a number.
  std::thread([pid, ending = child.ending_] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with 3 is kept as 3; an end by SIGKILL, signal 9, is kept as 137.
    ending->code.store(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
    ending->ended.store(true);
  }).detach();
  return child;
}

std::optional<std::string> wine_windows_path(const std::filesystem::path& prefix,
                                             const std::filesystem::path& native) {
  std::error_code ec;
  // Links in the existing part of the path are resolved and the rest is only normalised, so a file
  // that is yet to be written can be named too. `map_native_path_to_wine` works on the path's text
  // instead.
  const auto target = std::filesystem::weakly_canonical(native, ec);
  if (ec) return std::nullopt;
  std::optional<std::pair<char, std::filesystem::path>> best;
  for (char drive = 'a'; drive <= 'z'; ++drive) {
    std::error_code link_ec;
    const auto root = std::filesystem::canonical(prefix / "dosdevices" / std::string{drive, ':'}, link_ec);
    if (link_ec) continue;
    // A drive contains the target only when its whole root was matched, component by component: a
    // root of /home/u/game does not contain /home/u/games/a.exe.
    auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    if (r != root.end()) continue;
    // The longest root wins and a tie keeps the earlier letter, so a drive on the folder itself
    // goes before one on "/".
    if (!best || std::distance(root.begin(), root.end()) > std::distance(best->second.begin(), best->second.end()))
      best = std::pair{drive, root};
  }
  if (!best) return std::nullopt;
  std::string out{static_cast<char>(best->first - 'a' + 'A'), ':'};
  auto it = target.begin();
  // Steps over as many components as the root has, leaving the part below the drive.
  for (auto r = best->second.begin(); r != best->second.end(); ++r) ++it;
  bool any = false;
  for (; it != target.end(); ++it) {
    if (it->empty()) continue;
    out += '\\';
    out += it->string();
    any = true;
  }
  // A target equal to the root had no component to append and becomes "Z:\" instead of a bare
  // "Z:".
  if (!any) out += '\\';
  return out;
}

}  // namespace ridod::platform

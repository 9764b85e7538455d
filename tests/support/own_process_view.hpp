// A test's own view of the machine's processes.
//
// Some tests start processes under a game's program names (a stub
// "PBZ.exe", GTA6's launcher, Lost Ark's program), and the program they
// drive looks for those names among every process of the machine, as it
// must for the player's game. Two such tests side by side would each take
// the other's processes for their own game. Inside a process namespace of
// its own, with a /proc of its own, a test sees only what it started, and
// such tests can run at once; without one they must take turns.
//
// The two steps, as reaped_run takes them:
//   enter_own_process_namespace()  in the process that then forks: its next
//                                  child is the namespace's first process;
//   mount_own_proc()               in that child, before the test starts.
// Each returns what failed, or an empty text. The build's probe takes the
// same two steps, so a build that finds them working knows the wrapper can.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ridod_test_support {

inline std::string describe_errno(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

inline std::string write_whole(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return describe_errno(path);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const std::string failed = written ? std::string() : describe_errno(path);
  ::close(fd);
  return failed;
}

inline std::string enter_own_process_namespace() {
  if (::unshare(CLONE_NEWPID) == 0) return {};
  if (errno != EPERM) return describe_errno("unshare");
  // Without the right to make one, a user namespace of its own gives it.
  // This user is mapped to itself, so the test still runs as this user,
  // its rights on every file unchanged.
  const uid_t user = ::geteuid();
  const gid_t group = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return describe_errno("unshare with a user namespace");
  std::string failed = write_whole("/proc/self/uid_map", std::to_string(user) + " " + std::to_string(user) + " 1\n");
  if (failed.empty()) failed = write_whole("/proc/self/setgroups", "deny");
  if (failed.empty()) failed = write_whole("/proc/self/gid_map", std::to_string(group) + " " + std::to_string(group) + " 1\n");
  return failed;
}

// A mount namespace of the child's own, so the new /proc covers the old
// one for the test alone; nothing it mounts reaches the machine's.
inline std::string mount_own_proc() {
  if (::unshare(CLONE_NEWNS) != 0) return describe_errno("unshare the mounts");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return describe_errno("make the mounts private");
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return describe_errno("mount /proc");
  return {};
}

}  // namespace ridod_test_support

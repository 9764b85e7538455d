#include "platform/renumbering_drive.hpp"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ridod::platform {
namespace {

struct Renumbering {
  std::mutex mutex;
  std::vector<std::filesystem::path> folders;
  // How often each entry, by the system's device and inode, was renumbered.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> renumbered;
  std::atomic<bool> armed{false};
};

Renumbering& renumbering() {
  static Renumbering state;
  return state;
}

// Whether `inner` lies strictly below `folder`, compared name by name.
bool lies_below(const std::filesystem::path& inner, const std::filesystem::path& folder) {
  auto name = inner.begin();
  for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++name) {
    if (outer->empty() && std::next(outer) == folder.end()) break;
    if (name == inner.end() || *name != *outer) return false;
  }
  return name != inner.end() && !name->empty();
}

// The path the system names for an open handle; empty when it does not say.
std::filesystem::path path_of_handle(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(4096, '\0');
  const auto length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return {};
  target.resize(static_cast<std::size_t>(length));
  return target;
}

// Whether another open handle of this process keeps the entry numbered:
// one to the entry itself or, for a folder, one to anything below it.
bool held_by_another_handle(int closing, const struct stat& entry, const std::filesystem::path& path) {
  DIR* handles = ::opendir("/proc/self/fd");
  if (handles == nullptr) return true;  // unknown: keep the number
  bool held = false;
  const int own = ::dirfd(handles);
  while (const auto* item = ::readdir(handles)) {
    char* end = nullptr;
    const long fd = std::strtol(item->d_name, &end, 10);
    if (end == item->d_name || *end != '\0' || fd == closing || fd == own) continue;
    struct stat other {};
    if (::fstat(static_cast<int>(fd), &other) != 0) continue;
    if (other.st_dev == entry.st_dev && other.st_ino == entry.st_ino) {
      held = true;
      break;
    }
    if (S_ISDIR(entry.st_mode) && lies_below(path_of_handle(static_cast<int>(fd)), path)) {
      held = true;
      break;
    }
  }
  ::closedir(handles);
  return held;
}

}  // namespace

void arm_volume_renumbering_closed_files(const std::filesystem::path& folder) {
  auto& state = renumbering();
  std::lock_guard lock(state.mutex);
  state.folders.push_back(folder.lexically_normal());
  state.armed.store(true, std::memory_order_release);
}

void disarm_volume_renumbering_closed_files(const std::filesystem::path& folder) {
  auto& state = renumbering();
  std::lock_guard lock(state.mutex);
  std::erase(state.folders, folder.lexically_normal());
  state.armed.store(!state.folders.empty(), std::memory_order_release);
  if (state.folders.empty()) state.renumbered.clear();
}

void note_handle_closing(int fd) noexcept {
  auto& state = renumbering();
  if (fd < 0 || !state.armed.load(std::memory_order_acquire)) return;
  try {
    struct stat entry {};
    if (::fstat(fd, &entry) != 0) return;
    if (!S_ISREG(entry.st_mode) && !S_ISDIR(entry.st_mode)) return;
    const auto path = path_of_handle(fd);
    if (path.empty()) return;
    std::lock_guard lock(state.mutex);
    bool below = false;
    for (const auto& folder : state.folders) below = below || lies_below(path, folder);
    if (!below || held_by_another_handle(fd, entry, path)) return;
    ++state.renumbered[{static_cast<std::uint64_t>(entry.st_dev), static_cast<std::uint64_t>(entry.st_ino)}];
  } catch (...) {
    // Out of memory in a test's seam: the entry keeps its number.
  }
}

std::uint64_t inode_as_numbered(std::uint64_t device, std::uint64_t inode) noexcept {
  auto& state = renumbering();
  if (!state.armed.load(std::memory_order_acquire)) return inode;
  std::lock_guard lock(state.mutex);
  const auto found = state.renumbered.find({device, inode});
  if (found == state.renumbered.end()) return inode;
  // Past any number a real drive of the tests hands out.
  return inode + (found->second << 44);
}

#ifdef RIDOD_CRASH_POINTS_ENABLED
namespace {

// A test build renumbers closed files below the folder
// RIDOD_RENUMBERS_CLOSED_FILES_BELOW names, so that every test of a road
// can run as on exFAT through exfat-fuse without changing the test.
struct EnvironmentRenumberingVolume {
  EnvironmentRenumberingVolume() {
    const char* folder = std::getenv("RIDOD_RENUMBERS_CLOSED_FILES_BELOW");
    if (folder == nullptr || !std::filesystem::path(folder).is_absolute()) return;
    arm_volume_renumbering_closed_files(folder);
  }
};
const EnvironmentRenumberingVolume environment_renumbering_volume;

}  // namespace
#endif

}  // namespace ridod::platform

#include "platform/moved_modes.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/mode_type.hpp"

namespace ridod::platform {

namespace {

// Deeper than any save tree or prefix the program moves; a deeper one is
// left as it is below that depth rather than walked without end.
constexpr int deepest_walk = 64;

// Opens `name` below `folder` as itself: a link is refused, a special file
// is not waited on, and the entry is read from the handle, so what is
// changed is what was opened.
int open_entry(int folder, const char* name, bool as_folder) noexcept {
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  if (as_folder) flags |= O_DIRECTORY;
  return ::openat(folder, name, flags);
}

void give_mode(int fd, const struct stat& st, std::optional<unsigned> mode) noexcept {
  if (!mode || (st.st_mode & 07777u) == *mode) return;
  (void)::fchmod(fd, static_cast<mode_t>(*mode));
}

MovedOwner owner_of(const struct stat& st) noexcept {
  return st.st_uid == ::geteuid() ? MovedOwner::this_user : MovedOwner::another_user;
}

// The bits an entry below a moved folder is to get at a place of privacy
// `to`: what leaves the own folders the umask's, what comes into them
// theirs.
std::optional<unsigned> mode_below(EntryPrivacy to, FileType type, const struct stat& st, unsigned umask) noexcept {
  if (to == EntryPrivacy::owner_only) return choose_mode_brought_in(type, st.st_mode, st.st_nlink, owner_of(st));
  return choose_moved_entry_mode(EntryPrivacy::owner_only, EntryPrivacy::as_umask, type, st.st_mode, std::nullopt,
                                 umask);
}

void walk_below(int folder_fd, EntryPrivacy to, unsigned umask, int depth) noexcept {
  if (depth >= deepest_walk) return;
  const int listing_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat seen {};
    if (::fstatat(folder_fd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const FileType type = file_type_of_mode(seen.st_mode);
    if (type != FileType::regular && type != FileType::directory) continue;
    // A file that keeps its mode is not opened: a large tree already as it
    // should be costs one look per file.
    if (type == FileType::regular && !mode_below(to, type, seen, umask)) continue;
    const int fd = open_entry(folder_fd, name, type == FileType::directory);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && file_type_of_mode(st.st_mode) == type) {
      give_mode(fd, st, mode_below(to, type, st, umask));
      // Another user's folder brought into the own folders is not entered.
      const bool enter = to != EntryPrivacy::owner_only || owner_of(st) == MovedOwner::this_user;
      if (type == FileType::directory && enter) walk_below(fd, to, umask, depth + 1);
    }
    ::close(fd);
  }
  ::closedir(listing);
}

}  // namespace

std::optional<MovedModesPlan> plan_moved_modes(const std::filesystem::path& from_path,
                                               const std::filesystem::path& to_path, int to_folder,
                                               const std::string& to) {
  MovedModesPlan plan;
  plan.to = entry_privacy_of(to_path);
  plan.from = entry_privacy_of(from_path);
  // A move inside the own folders may bring what an outside program wrote
  // there; a game's entry moved aside into them keeps its owner's bits, to
  // go back with them.
  // Before the start names them, every path counts as private and none is
  // known to be inside them: what a move brings keeps its mode then.
  if (plan.to == EntryPrivacy::owner_only) {
    if (plan.from == EntryPrivacy::owner_only && own_folders_are_named()) return plan;
    return std::nullopt;
  }
  struct stat replaced {};
  if (::fstatat(to_folder, to.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0) {
    plan.replaced_type = file_type_of_mode(replaced.st_mode);
    if (plan.replaced_type == FileType::regular || plan.replaced_type == FileType::directory)
      plan.replaced_mode = replaced.st_mode & 07777u;
  }
  // A move inside the places that are not the program's own, to a free
  // name, keeps what the entry has.
  if (plan.from != EntryPrivacy::owner_only && !plan.replaced_mode) return std::nullopt;
  return plan;
}

void give_moved_modes(const MovedModesPlan& plan, int to_folder, const std::string& to) noexcept {
  struct stat seen {};
  if (::fstatat(to_folder, to.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return;
  const FileType type = file_type_of_mode(seen.st_mode);
  if (type != FileType::regular && type != FileType::directory) return;
  // A private file brought in (every durable write's own) is not opened.
  if (plan.to == EntryPrivacy::owner_only && type == FileType::regular &&
      !choose_mode_brought_in(type, seen.st_mode, seen.st_nlink, owner_of(seen)))
    return;
  const int fd = open_entry(to_folder, to.c_str(), type == FileType::directory);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && file_type_of_mode(st.st_mode) == type) {
    if (plan.to == EntryPrivacy::owner_only) {
      give_mode(fd, st, choose_mode_brought_in(type, st.st_mode, st.st_nlink, owner_of(st)));
      if (type == FileType::directory && owner_of(st) == MovedOwner::this_user) walk_below(fd, plan.to, 0, 0);
    } else {
      const unsigned umask = current_umask();
      // Only an entry of the replaced one's type takes its bits.
      const auto replaced = plan.replaced_type == type ? plan.replaced_mode : std::nullopt;
      give_mode(fd, st, choose_moved_entry_mode(plan.from, plan.to, type, st.st_mode, replaced, umask));
      if (type == FileType::directory && plan.from == EntryPrivacy::owner_only) walk_below(fd, plan.to, umask, 0);
    }
  }
  ::close(fd);
}

unsigned current_umask() noexcept {
  // The system tells the umask in the process's status; setting it to read
  // it back would change it for every thread for that instant.
  unsigned umask = 022u;
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::strncmp(line, "Umask:", 6) == 0) {
        umask = static_cast<unsigned>(std::strtoul(line + 6, nullptr, 8)) & 0777u;
        break;
      }
    }
    std::fclose(status);
  }
  return umask;
}

}  // namespace ridod::platform

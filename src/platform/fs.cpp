#include "platform/fs.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/openat2.h>
#endif

#include "core/base/ordered_steps.hpp"
#include "platform/entry_modes.hpp"
#include "platform/errno_map.hpp"
#include "platform/fault_injection.hpp"
#include "platform/mode_type.hpp"
#include "platform/moved_modes.hpp"
#include "platform/no_replace_move.hpp"
#include "platform/renumbering_drive.hpp"
#include "platform/sync_count.hpp"

namespace ridod::platform {

namespace {
// The modes asked for what is made at `path`: owner only in the program's
// own folders, where the umask can only take bits away; elsewhere the
// umask decides (entry_modes.hpp).
mode_t folder_mode_for(const fs::path& path) { return static_cast<mode_t>(new_folder_mode(entry_privacy_of(path))); }
mode_t file_mode_for(const fs::path& path) { return static_cast<mode_t>(new_file_mode(entry_privacy_of(path))); }

std::atomic<std::uint64_t> flush_calls{0};
int counted_fsync(int fd) {
  flush_calls.fetch_add(1, std::memory_order_relaxed);
  return ::fsync(fd);
}

// The recording seam. `recording` is the only thing a flush or move looks
// at when no test records; the recorder itself is reached under
// `recorder_mutex`, so a recorder going away never races a late event.
std::atomic<bool> recording{false};
std::mutex recorder_mutex;
ScopedFsRecorder* active_recorder = nullptr;
}  // namespace

void record_fs_event(FsEventKind kind, const fs::path& path, const fs::path& to);

namespace {
inline void note(FsEventKind kind, const fs::path& path, const fs::path& to) {
  if (!recording.load(std::memory_order_relaxed)) return;
  record_fs_event(kind, path, to);
}
inline void note(FsEventKind kind, const fs::path& path) {
  if (!recording.load(std::memory_order_relaxed)) return;
  record_fs_event(kind, path, fs::path());
}
}  // namespace

void record_fs_event(FsEventKind kind, const fs::path& path, const fs::path& to) {
  std::lock_guard lock(recorder_mutex);
  if (!active_recorder) return;
  std::lock_guard own(active_recorder->mutex_);
  active_recorder->events_.push_back(FsEvent{kind, path, to});
}

ScopedFsRecorder::ScopedFsRecorder() {
  std::lock_guard lock(recorder_mutex);
  if (active_recorder) std::abort();
  active_recorder = this;
  recording.store(true, std::memory_order_relaxed);
}

ScopedFsRecorder::~ScopedFsRecorder() {
  std::lock_guard lock(recorder_mutex);
  recording.store(false, std::memory_order_relaxed);
  active_recorder = nullptr;
}

std::vector<FsEvent> ScopedFsRecorder::events() const {
  std::lock_guard own(mutex_);
  return events_;
}

void ScopedFsRecorder::clear() {
  std::lock_guard own(mutex_);
  events_.clear();
}

std::uint64_t flush_call_count() noexcept { return flush_calls.load(std::memory_order_relaxed); }
namespace {

IoError last_error(ErrnoContext context = ErrnoContext::general) {
  return io_error_from_errno(errno, context);
}

// The type of a folder entry as the listing gives it; a file system that
// does not say is asked about the entry itself, without following a link.
FileType entry_type(unsigned char d_type, int folder_fd, const char* name) {
  switch (d_type) {
    case DT_REG: return FileType::regular;
    case DT_DIR: return FileType::directory;
    case DT_LNK: return FileType::symlink;
    case DT_UNKNOWN: {
      struct stat st;
      if (::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return file_type_of_mode(st.st_mode);
      return FileType::other;
    }
    default: return FileType::other;
  }
}

FileStatus status_from_stat(const struct stat& st) {
  FileStatus s;
  s.type = file_type_of_mode(st.st_mode);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.read_only = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  const auto device = static_cast<std::uint64_t>(st.st_dev);
  s.identity = {device, inode_as_numbered(device, static_cast<std::uint64_t>(st.st_ino))};
  s.link_count = static_cast<std::uint64_t>(st.st_nlink);
  // The clock counts 64-bit nanoseconds, about 292 years either side of
  // 1970: a file dated past that reads as the clock's last (or first)
  // moment instead of overflowing.
  using Clock = std::chrono::system_clock;
  constexpr auto last_second = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  if (st.st_mtim.tv_sec >= last_second) {
    s.modified = Clock::time_point::max();
  } else if (st.st_mtim.tv_sec <= -last_second) {
    s.modified = Clock::time_point::min();
  } else {
    s.modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }
  return s;
}

IoError access_denied() { return IoError::from_os(5, system_message_for_code(5)); }

// The Windows system refuses to replace, delete or write a file that carries
// the read-only attribute, even for an administrator; callers rely on that
// (they clear the attribute on purpose where they mean to overwrite).
bool existing_file_is_read_only(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

fs::path parent_or_dot(const fs::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

IoResult<FileStatus> metadata_no_follow(const fs::path& path) {
  if (auto fault = take_fault(FsOp::metadata, path)) return fail(std::move(*fault));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(last_error());
  return status_from_stat(st);
}

IoResult<FileStatus> metadata_follow(const fs::path& path) {
  if (auto fault = take_fault(FsOp::metadata, path)) return fail(std::move(*fault));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(last_error());
  return status_from_stat(st);
}

IoResult<void> make_directory(const fs::path& path) {
  if (auto fault = take_fault(FsOp::create_dir, path)) return fail(std::move(*fault));
  if (::mkdir(path.c_str(), folder_mode_for(path)) != 0) return fail(last_error());
  return ok;
}

bool resolves_without_links(const fs::path& path) noexcept {
#if defined(__linux__) && defined(SYS_openat2)
  // A test's armed fault answers through the component walk's own calls.
  if (any_fault_armed()) return false;
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return true;
  }
  return errno == ENOENT;
#else
  (void)path;
  return false;
#endif
}

std::optional<FileStatus> folder_status_without_links(const fs::path& path) noexcept {
#if defined(__linux__) && defined(SYS_openat2)
  if (any_fault_armed()) return std::nullopt;
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0) return std::nullopt;
  const UniqueFd held(static_cast<int>(fd));
  struct stat st;
  if (::fstat(held.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return status_from_stat(st);
#else
  (void)path;
  return std::nullopt;
#endif
}

IoResult<void> make_directories(const fs::path& path) {
  if (path.empty()) return ok;
  if (auto fault = take_fault(FsOp::create_dir, path)) return fail(std::move(*fault));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok;
    return fail(io_error_from_errno(EEXIST));
  }
  const auto parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    RIDOD_TRY_VOID(platform::make_directories(parent));
  }
  if (::mkdir(path.c_str(), folder_mode_for(path)) != 0) {
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok;
    return fail(last_error());
  }
  return ok;
}

IoResult<void> remove_file(const fs::path& path) {
  if (auto fault = take_fault(FsOp::remove, path)) return fail(std::move(*fault));
  if (existing_file_is_read_only(path)) return fail(access_denied());
  if (::unlink(path.c_str()) != 0) return fail(last_error());
  return ok;
}

IoResult<void> remove_directory(const fs::path& path) {
  if (auto fault = take_fault(FsOp::remove, path)) return fail(std::move(*fault));
  if (::rmdir(path.c_str()) != 0) return fail(last_error());
  return ok;
}

namespace {

// Removing a tree is bound by the file system's work for each file it
// unlinks (freeing the file's blocks), not by the processor: a tree of a
// few thousand save files took seconds one file after another. Disjoint
// subtrees removed on a few threads at once overlap that work. The tree is
// split at its folders, level by level, until there are enough subtrees or
// no folder below; what lies above them goes last, in one walk. A link is
// never a folder here (its own type is read, not its target's), so no walk
// leaves the tree.
constexpr std::size_t removal_subtrees = 16;
constexpr int removal_split_depth = 4;

std::vector<fs::path> split_tree_for_removal(const fs::path& root) {
  std::error_code ec;
  if (fs::symlink_status(root, ec).type() != fs::file_type::directory) return {};
  std::vector<fs::path> level{root};
  for (int depth = 0; depth < removal_split_depth && level.size() < removal_subtrees; ++depth) {
    std::vector<fs::path> below;
    for (const auto& folder : level) {
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->symlink_status(ec).type() == fs::file_type::directory) below.push_back(it->path());
      }
      ec.clear();
    }
    if (below.empty()) break;
    level = std::move(below);
  }
  if (level.size() == 1 && level.front() == root) return {};
  return level;
}

}  // namespace

IoResult<std::uint64_t> remove_tree(const fs::path& path) {
  if (auto fault = take_fault(FsOp::remove, path)) return fail(std::move(*fault));
  const std::vector<fs::path> subtrees = split_tree_for_removal(path);
  std::vector<std::error_code> failures(subtrees.size());
  std::atomic<std::uint64_t> count{0};
  run_ordered_steps(subtrees.size(), [&](std::size_t i) {
    const auto removed = std::filesystem::remove_all(subtrees[i], failures[i]);
    if (!failures[i]) count += static_cast<std::uint64_t>(removed);
    return true;
  });
  for (const auto& failure : failures) {
    if (failure) return fail(io_error_from_errno(failure.value()));
  }
  std::error_code ec;
  const auto rest = std::filesystem::remove_all(path, ec);
  if (ec) return fail(io_error_from_errno(ec.value()));
  return count.load() + static_cast<std::uint64_t>(rest);
}

IoResult<void> sync_directory(const fs::path& path) {
  if (auto fault = take_fault(FsOp::sync, path)) return fail(std::move(*fault));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.is_open()) return fail(last_error());
  if (counted_fsync(fd.get()) != 0) return fail(last_error());
  note(FsEventKind::flush_folder, path);
  return ok;
}

namespace {

// Called once the rename has taken place: from here on the move is a fact
// on disk, so a failing flush is reported as such and never as a failed
// move. Both folders are flushed even when the first flush fails.
MoveDurability sync_after_move(const fs::path& from, const fs::path& to) {
  const auto to_dir = parent_or_dot(to);
  bool flushed = static_cast<bool>(platform::sync_directory(to_dir));
  const auto from_dir = parent_or_dot(from);
  if (from_dir != to_dir) flushed = static_cast<bool>(platform::sync_directory(from_dir)) && flushed;
  return flushed ? MoveDurability::flushed : MoveDurability::folder_not_flushed;
}

// Outside the program's own folders the file that replaces another takes
// the replaced file's mode, as the game's installer keeps it. A drive that
// keeps no modes (exFAT) refuses or ignores the change, and the move goes
// on: there every file has the drive's one mode anyway.
void keep_replaced_mode(const fs::path& from, const fs::path& to) {
  const auto privacy = entry_privacy_of(to);
  if (privacy == EntryPrivacy::owner_only) return;
  struct stat replaced;
  if (::lstat(to.c_str(), &replaced) != 0) return;
  const auto mode = choose_replacement_mode(privacy, file_type_of_mode(replaced.st_mode), replaced.st_mode & 07777);
  if (!mode) return;
  struct stat source;
  if (::lstat(from.c_str(), &source) != 0 || !S_ISREG(source.st_mode) || (source.st_mode & 0777) == *mode) return;
  (void)::chmod(from.c_str(), static_cast<mode_t>(*mode));
}

}  // namespace

IoResult<MoveDurability> rename_replace(const fs::path& from, const fs::path& to) {
  if (auto fault = take_fault(FsOp::rename, from)) return fail(std::move(*fault));
  if (auto fault = take_fault(FsOp::rename, to)) return fail(std::move(*fault));
  if (existing_file_is_read_only(to)) return fail(access_denied());
  keep_replaced_mode(from, to);
  const auto modes = plan_moved_modes(from, to, AT_FDCWD, to.string());
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_error());
  if (modes) give_moved_modes(*modes, AT_FDCWD, to.string());
  note(FsEventKind::rename, from, to);
  return sync_after_move(from, to);
}

IoResult<void> rename_replace_unflushed(const fs::path& from, const fs::path& to) {
  if (auto fault = take_fault(FsOp::rename, from)) return fail(std::move(*fault));
  if (auto fault = take_fault(FsOp::rename, to)) return fail(std::move(*fault));
  if (existing_file_is_read_only(to)) return fail(access_denied());
  keep_replaced_mode(from, to);
  const auto modes = plan_moved_modes(from, to, AT_FDCWD, to.string());
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_error());
  if (modes) give_moved_modes(*modes, AT_FDCWD, to.string());
  note(FsEventKind::rename, from, to);
  return ok;
}

IoResult<VolumeFlush> VolumeFlush::open(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.is_open()) return fail(last_error());
  return VolumeFlush(std::move(fd), folder);
}

IoResult<void> VolumeFlush::sync() {
  if (auto fault = take_fault(FsOp::sync, path_)) return fail(std::move(*fault));
  flush_calls.fetch_add(1, std::memory_order_relaxed);
  if (::syncfs(fd_.get()) != 0) return fail(last_error());
  note(FsEventKind::flush_volume, path_);
  return ok;
}

IoResult<void> rename_no_replace_unflushed(const fs::path& from, const fs::path& to) {
  if (auto fault = take_fault(FsOp::rename, from)) return fail(std::move(*fault));
  if (auto fault = take_fault(FsOp::rename, to)) return fail(std::move(*fault));
  const auto modes = plan_moved_modes(from, to, AT_FDCWD, to.string());
  if (auto moved = move_no_replace_at(AT_FDCWD, from.string(), AT_FDCWD, to.string(), to); !moved) {
    return fail(std::move(moved).error());
  }
  if (modes) give_moved_modes(*modes, AT_FDCWD, to.string());
  note(FsEventKind::rename, from, to);
  return ok;
}

IoResult<MoveDurability> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (auto moved = rename_no_replace_unflushed(from, to); !moved) return fail(std::move(moved).error());
  return sync_after_move(from, to);
}

IoResult<void> set_read_only(const fs::path& path, bool read_only) {
  if (auto fault = take_fault(FsOp::set_attributes, path)) return fail(std::move(*fault));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(last_error());
  mode_t mode = st.st_mode & 07777;
  mode = read_only ? (mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
  if (::chmod(path.c_str(), mode) != 0) return fail(last_error());
  return ok;
}

IoResult<void> allow_owner_to_run(const File& file) {
  struct stat st;
  if (::fstat(file.native_handle(), &st) != 0) return fail(last_error());
  if (::fchmod(file.native_handle(), (st.st_mode & 07777) | S_IXUSR) != 0) return fail(last_error());
  return ok;
}

IoResult<fs::path> canonicalize(const fs::path& path) {
  if (auto fault = take_fault(FsOp::canonicalize, path)) return fail(std::move(*fault));
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return fail(last_error());
  fs::path result(resolved);
  ::free(resolved);
  return result;
}

namespace {

// Reads every entry of an open folder and closes it.
IoResult<std::vector<DirEntry>> read_and_close_folder(DIR* dir) {
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) {
        const int saved = errno;
        ::closedir(dir);
        return fail(io_error_from_errno(saved));
      }
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    DirEntry e{std::string(name), entry_type(entry->d_type, ::dirfd(dir), entry->d_name)};
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  return entries;
}

}  // namespace

IoResult<std::vector<DirEntry>> list_directory(const fs::path& path) {
  if (auto fault = take_fault(FsOp::list_dir, path)) return fail(std::move(*fault));
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return fail(last_error());
  return read_and_close_folder(dir);
}

IoResult<FolderListing> list_folder_no_follow(const fs::path& path) {
  if (auto fault = take_fault(FsOp::list_dir, path)) return fail(std::move(*fault));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(last_error());
  // Closes the folder however reading ends.
  struct Closer {
    int fd;
    ~Closer() {
      note_handle_closing(fd);
      ::close(fd);
    }
  } const closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(last_error());
  FolderListing listing{status_from_stat(st), {}};
  // The entries are read straight from the open folder: a walk lists many
  // small folders, and a directory stream would cost two more system
  // calls on each.
  alignas(8) char buffer[32768];
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got < 0) return fail(last_error());
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      DirEntry e{std::string(name), entry_type(entry->d_type, fd, entry->d_name)};
      listing.entries.push_back(std::move(e));
    }
  }
  return listing;
}

namespace {

int open_flags(OpenMode mode, ErrnoContext& context) {
  switch (mode) {
    case OpenMode::read: return O_RDONLY;
    case OpenMode::write_truncate: return O_WRONLY | O_CREAT | O_TRUNC;
    case OpenMode::write_new:
      context = ErrnoContext::create_new_file;
      return O_WRONLY | O_CREAT | O_EXCL;
    case OpenMode::append: return O_WRONLY | O_CREAT | O_APPEND;
    case OpenMode::append_new:
      context = ErrnoContext::create_new_file;
      return O_WRONLY | O_CREAT | O_EXCL | O_APPEND;
    case OpenMode::read_write: return O_RDWR;
  }
  return O_RDONLY;
}

// Opens without blocking, checks the type on the handle (a regular file or
// a folder; never a FIFO, socket or device), then makes the
// handle blocking again for the reads and writes that follow. Truncation
// only happens once the handle is known to be a regular file, so a FIFO or
// device at the name is neither waited on nor touched.
IoResult<UniqueFd> open_checked(int dir_fd, const char* name, const fs::path& full_path, int flags, bool directory,
                               ErrnoContext context) {
  const bool truncate = (flags & O_TRUNC) != 0;
  // Only an open that can make the file asks where it lies.
  const mode_t mode = (flags & O_CREAT) != 0 ? file_mode_for(full_path) : 0;
  UniqueFd fd(::openat(dir_fd, name, (flags & ~O_TRUNC) | O_NONBLOCK, mode));
  // A write-only open of a FIFO without a reader (or of a device without
  // its device) is refused by the system itself: the same "not a file".
  if (!fd.is_open() && errno == ENXIO) return fail(access_denied());
  if (!fd.is_open()) return fail(last_error(context));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(last_error());
  // A folder never blocks, and callers judge it themselves.
  const bool fits = S_ISDIR(st.st_mode) || (!directory && S_ISREG(st.st_mode));
  if (!fits) return fail(directory ? io_error_from_errno(ENOTDIR) : access_denied());
  const int status_flags = ::fcntl(fd.get(), F_GETFL);
  if (status_flags < 0 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) return fail(last_error());
  // An empty file is left as it is: on ext4 a truncation, even of nothing,
  // marks the file as one being replaced, and its close then sends all its
  // data to the disk at once, so that the next flush of anything on the
  // volume (a small durable record written right after a large download)
  // waits for every byte of it.
  if (truncate && st.st_size > 0 && ::ftruncate(fd.get(), 0) != 0) return fail(last_error());
  return fd;
}

}  // namespace

IoResult<File> File::open(const fs::path& path, OpenOptions options) {
  const bool writes = options.mode != OpenMode::read;
  if (auto fault = take_fault(writes ? FsOp::open_write : FsOp::open_read, path)) {
    return fail(std::move(*fault));
  }
  auto context = ErrnoContext::general;
  int flags = O_CLOEXEC | open_flags(options.mode, context);
  if (options.no_follow) flags |= O_NOFOLLOW;
  if (options.directory) flags |= O_DIRECTORY;
  if (writes && existing_file_is_read_only(path)) return fail(access_denied());
  auto fd = open_checked(AT_FDCWD, path.c_str(), path, flags, options.directory, context);
  if (!fd) return fail(std::move(fd).error());
  return File(std::move(*fd), path);
}

namespace {

// A folder-relative name must be one real component: a slash or a dot name
// would walk away from the folder the caller holds.
bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

IoError invalid_name() { return io_error_from_errno(EINVAL); }

// As existing_file_is_read_only, for a name below an open folder.
bool existing_file_is_read_only_at(int dir_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

IoResult<Dir> Dir::open(const fs::path& path) {
  if (auto fault = take_fault(FsOp::open_read, path)) return fail(std::move(*fault));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.is_open()) return fail(last_error());
  return Dir(std::move(fd), path);
}

IoResult<Dir> open_dir_at(const Dir& parent, std::string_view name) {
  const fs::path joined = parent.path() / fs::path(std::string(name));
  if (auto fault = take_fault(FsOp::open_read, joined)) return fail(std::move(*fault));
  if (!is_single_component(name)) return fail(invalid_name());
  const std::string leaf(name);
  UniqueFd fd(::openat(parent.native_handle(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.is_open()) return fail(last_error());
  return Dir(std::move(fd), joined);
}

IoResult<void> make_directory_at(const Dir& parent, std::string_view name) {
  const fs::path joined = parent.path() / fs::path(std::string(name));
  if (auto fault = take_fault(FsOp::create_dir, joined)) return fail(std::move(*fault));
  if (!is_single_component(name)) return fail(invalid_name());
  const std::string leaf(name);
  if (::mkdirat(parent.native_handle(), leaf.c_str(), folder_mode_for(joined)) != 0) return fail(last_error());
  return ok;
}

Result<Dir, FolderWalkFailure> open_folders_below(const Dir& root, std::string_view relative, MissingFolders missing) {
  const Dir* at = &root;
  Dir held;
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string_view part = relative.substr(start, slash - start);
    start = slash + 1;
    const fs::path shown = at->path() / std::string(part);
    auto opened = open_dir_at(*at, part);
    if (!opened && opened.error().os_code() == 2 && missing == MissingFolders::make) {
      // Something that appeared meanwhile is judged by the open below.
      if (auto made = make_directory_at(*at, part); !made && made.error().kind() != IoErrorKind::already_exists) {
        return fail(FolderWalkFailure{FolderWalkFailure::Step::create, shown, std::move(made).error()});
      }
      opened = open_dir_at(*at, part);
    }
    if (!opened) return fail(FolderWalkFailure{FolderWalkFailure::Step::open, shown, std::move(opened).error()});
    held = std::move(*opened);
    at = &held;
  }
  if (at == &root) {
    return fail(FolderWalkFailure{FolderWalkFailure::Step::open, root.path(), invalid_name()});
  }
  return held;
}

IoResult<FileStatus> metadata_at(const Dir& parent, std::string_view name) {
  const fs::path joined = parent.path() / fs::path(std::string(name));
  if (auto fault = take_fault(FsOp::metadata, joined)) return fail(std::move(*fault));
  if (!is_single_component(name)) return fail(invalid_name());
  const std::string leaf(name);
  struct stat st;
  if (::fstatat(parent.native_handle(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_error());
  return status_from_stat(st);
}

IoResult<File> File::open_at(const Dir& dir, std::string_view name, OpenOptions options) {
  const fs::path joined = dir.path() / fs::path(std::string(name));
  const bool writes = options.mode != OpenMode::read;
  if (auto fault = take_fault(writes ? FsOp::open_write : FsOp::open_read, joined)) {
    return fail(std::move(*fault));
  }
  if (!is_single_component(name)) return fail(invalid_name());
  auto context = ErrnoContext::general;
  int flags = O_CLOEXEC | O_NOFOLLOW | open_flags(options.mode, context);
  if (options.directory) flags |= O_DIRECTORY;
  const std::string leaf(name);
  if (writes && existing_file_is_read_only_at(dir.native_handle(), leaf)) return fail(access_denied());
  auto fd = open_checked(dir.native_handle(), leaf.c_str(), joined, flags, options.directory, context);
  if (!fd) return fail(std::move(fd).error());
  return File(std::move(*fd), joined);
}

IoResult<void> rename_no_replace_at(const Dir& from_dir, std::string_view from, const Dir& to_dir,
                                    std::string_view to) {
  const fs::path from_path = from_dir.path() / fs::path(std::string(from));
  const fs::path to_path = to_dir.path() / fs::path(std::string(to));
  if (auto fault = take_fault(FsOp::rename, from_path)) return fail(std::move(*fault));
  if (auto fault = take_fault(FsOp::rename, to_path)) return fail(std::move(*fault));
  if (!is_single_component(from) || !is_single_component(to)) return fail(invalid_name());
  const std::string from_leaf(from);
  const std::string to_leaf(to);
  const auto modes = plan_moved_modes(from_path, to_path, to_dir.native_handle(), to_leaf);
  if (auto moved = move_no_replace_at(from_dir.native_handle(), from_leaf, to_dir.native_handle(), to_leaf, to_path);
      !moved) {
    return fail(std::move(moved).error());
  }
  if (modes) give_moved_modes(*modes, to_dir.native_handle(), to_leaf);
  note(FsEventKind::rename, from_path, to_path);
  return ok;
}

IoResult<FileStatus> metadata_of(const Dir& dir) {
  if (auto fault = take_fault(FsOp::metadata, dir.path())) return fail(std::move(*fault));
  struct stat st;
  if (::fstat(dir.native_handle(), &st) != 0) return fail(last_error());
  return status_from_stat(st);
}

IoResult<void> remove_file_at(const Dir& parent, std::string_view name) {
  const fs::path joined = parent.path() / fs::path(std::string(name));
  if (auto fault = take_fault(FsOp::remove, joined)) return fail(std::move(*fault));
  if (!is_single_component(name)) return fail(invalid_name());
  const std::string leaf(name);
  if (existing_file_is_read_only_at(parent.native_handle(), leaf)) return fail(access_denied());
  if (::unlinkat(parent.native_handle(), leaf.c_str(), 0) != 0) return fail(last_error());
  return ok;
}

IoResult<void> remove_directory_at(const Dir& parent, std::string_view name) {
  const fs::path joined = parent.path() / fs::path(std::string(name));
  if (auto fault = take_fault(FsOp::remove, joined)) return fail(std::move(*fault));
  if (!is_single_component(name)) return fail(invalid_name());
  const std::string leaf(name);
  if (::unlinkat(parent.native_handle(), leaf.c_str(), AT_REMOVEDIR) != 0) return fail(last_error());
  return ok;
}

IoResult<DirStream> DirStream::open(const Dir& dir) {
  if (auto fault = take_fault(FsOp::list_dir, dir.path())) return fail(std::move(*fault));
  // The stream owns a duplicate of the handle; the folder's own handle stays
  // usable for the operations on its entries.
  const int fd = ::fcntl(dir.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(last_error());
  DIR* stream = ::fdopendir(fd);
  if (!stream) {
    const int saved = errno;
    ::close(fd);
    return fail(io_error_from_errno(saved));
  }
  // A duplicate shares the read position; start from the first entry.
  ::rewinddir(stream);
  return DirStream(stream, dir.path());
}

DirStream::DirStream(DirStream&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = nullptr;
}

DirStream& DirStream::operator=(DirStream&& other) noexcept {
  if (this != &other) {
    if (handle_) ::closedir(static_cast<DIR*>(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = nullptr;
  }
  return *this;
}

DirStream::~DirStream() {
  if (handle_) ::closedir(static_cast<DIR*>(handle_));
}

IoResult<std::optional<DirEntry>> DirStream::next() {
  if (!handle_) return std::optional<DirEntry>();
  auto* stream = static_cast<DIR*>(handle_);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (!entry) {
      if (errno != 0) return fail(last_error());
      return std::optional<DirEntry>();
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    DirEntry e{std::string(name), FileType::other};
    switch (entry->d_type) {
      case DT_REG: e.type = FileType::regular; break;
      case DT_DIR: e.type = FileType::directory; break;
      case DT_LNK: e.type = FileType::symlink; break;
      default: break;
    }
    return std::optional<DirEntry>(std::move(e));
  }
}

IoResult<std::size_t> File::read(std::span<std::byte> buffer) {
  if (auto fault = take_fault(FsOp::read, path_)) return fail(std::move(*fault));
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_error());
  }
}

IoResult<std::size_t> File::read_full(std::span<std::byte> buffer) {
  std::size_t total = 0;
  while (total < buffer.size()) {
    auto n = read(buffer.subspan(total));
    if (!n) return fail(std::move(n).error());
    if (*n == 0) break;
    total += *n;
  }
  return total;
}

IoResult<void> File::seek(std::uint64_t offset) {
  if (auto fault = take_fault(FsOp::read, path_)) return fail(std::move(*fault));
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail(io_error_from_errno(EINVAL));
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(last_error());
  return ok;
}

namespace {

IoResult<void> write_every_byte(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) return fail(IoError::custom(IoErrorKind::write_zero, "failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return ok;
}

}  // namespace

IoResult<void> File::write_all(std::span<const std::byte> bytes) {
  if (auto fault = take_fault(FsOp::write, path_)) return fail(std::move(*fault));
  return write_every_byte(fd_.get(), bytes);
}

IoResult<void> File::write_all_with_write_back(std::span<const std::byte> bytes) {
  if (auto fault = take_fault(FsOp::write, path_)) return fail(std::move(*fault));
  // Each call hands the system at most 1 MiB: the file system sizes the
  // memory it caches a write in by the write, and blocks as large as an
  // 8 MiB write must often be pieced together from scattered memory first
  // (one write of 120 MiB in 8 MiB calls took up to four times as long as
  // in 1 MiB calls here).
  constexpr std::size_t piece = std::size_t{1} << 20;
  std::size_t since_hint = 0;
  while (!bytes.empty()) {
    const auto next = bytes.first(std::min(bytes.size(), piece));
    RIDOD_TRY_VOID(write_every_byte(fd_.get(), next));
    bytes = bytes.subspan(next.size());
    since_hint += next.size();
    if (since_hint >= write_back_slice && !bytes.empty()) {
      start_write_back();
      since_hint = 0;
    }
  }
  return ok;
}

IoResult<void> File::write_all(std::string_view bytes) {
  return write_all(std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
}

IoResult<void> File::sync() {
  if (auto fault = take_fault(FsOp::sync, path_)) return fail(std::move(*fault));
  if (counted_fsync(fd_.get()) != 0) return fail(last_error());
  note(FsEventKind::flush_file, path_);
  return ok;
}

void File::start_write_back() noexcept {
#ifdef __linux__
  (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

IoResult<FileStatus> File::metadata() const {
  if (auto fault = take_fault(FsOp::metadata, path_)) return fail(std::move(*fault));
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return fail(last_error());
  return status_from_stat(st);
}

IoResult<void> File::close() {
  if (const int error = fd_.close_checked(); error != 0) return fail(io_error_from_errno(error));
  return ok;
}

std::optional<std::uint64_t> created_time_ns(const File& file) {
  struct statx st {};
  if (::statx(file.native_handle(), "", AT_EMPTY_PATH, STATX_BTIME, &st) != 0) return std::nullopt;
  if ((st.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1000000000ull + st.stx_btime.tv_nsec;
}

IoResult<std::optional<File>> lock_file_exclusive(const fs::path& path) {
  if (auto fault = take_fault(FsOp::open_write, path)) return fail(std::move(*fault));
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, file_mode_for(path)));
  if (!fd.is_open()) return fail(last_error());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(last_error());
  if (!S_ISREG(st.st_mode)) return fail(access_denied());
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<File>();
    return fail(last_error());
  }
  return std::optional<File>(File(std::move(fd), path));
}

IoResult<fs::path> final_path_of(const File& file) {
  const std::string link = "/proc/self/fd/" + std::to_string(file.native_handle());
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return fail(last_error());
  if (static_cast<std::size_t>(n) >= buffer.size()) return fail(io_error_from_errno(ENAMETOOLONG));
  buffer.resize(static_cast<std::size_t>(n));
  return fs::path(std::move(buffer));
}

IoResult<std::string> read_file(const fs::path& path) {
  auto file = File::open(path, {});
  if (!file) return fail(std::move(file).error());
  std::string out;
  std::byte buffer[8192];
  for (;;) {
    auto n = file->read(buffer);
    if (!n) return fail(std::move(n).error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
  return out;
}

IoResult<fs::path> current_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return fail(io_error_from_errno(ec.value()));
  return cwd;
}

}  // namespace ridod::platform

// The moves between held folders and the later changes made in them
// (held_folder.hpp): a name moved, replaced or made writable by the folder
// handles, never by a path walked again.
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errno_map.hpp"
#include "platform/fault_injection.hpp"
#include "platform/held_folder.hpp"
#include "platform/mode_type.hpp"
#include "platform/moved_modes.hpp"
#include "platform/no_replace_move.hpp"

namespace ridod::platform {

// The file layer's recording seam, kept with it in fs.cpp: a held move is
// noted as the file layer's own moves are.
void record_fs_event(FsEventKind kind, const fs::path& path, const fs::path& to);

namespace {

// A name below a held folder must be one real component: a slash or a dot
// name would walk away from the folder that was checked.
bool is_one_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Flushes the folder a held handle names; the handle itself is held for its
// path only, so the folder is opened for reading through it.
bool flush_held(int folder, const fs::path& path) {
  if (take_fault(FsOp::sync, path)) return false;
  const int readable = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return false;
  const bool flushed = ::fsync(readable) == 0;
  ::close(readable);
  if (flushed) record_fs_event(FsEventKind::flush_folder, path, fs::path());
  return flushed;
}

// Whether the system refuses to replace or write the file `name` below
// the folder, as it refuses a file with the read-only mark: a regular
// file nobody may write.
bool is_read_only_at(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

IoResult<Dir> HeldFolderChain::open_dir() const {
  if (held_.empty()) return fail(io_error_from_errno(EINVAL));
  auto dir = Dir::open(path_);
  if (!dir) return fail(std::move(dir).error());
  struct stat opened {};
  struct stat held {};
  if (::fstat(dir->native_handle(), &opened) != 0 || ::fstat(folder(), &held) != 0)
    return fail(io_error_from_errno(errno));
  // Another folder at the path by now: the way was changed after the check.
  if (opened.st_dev != held.st_dev || opened.st_ino != held.st_ino) return fail(io_error_from_errno(ENOTDIR));
  return std::move(*dir);
}

IoResult<MoveDurability> HeldFolderChain::rename_replace(std::string_view from, std::string_view to) const {
  if (held_.empty() || !is_one_name(from) || !is_one_name(to)) return fail(io_error_from_errno(EINVAL));
  const std::string from_name(from);
  const std::string to_name(to);
  const fs::path from_path = path_ / from_name;
  const fs::path to_path = path_ / to_name;
  if (auto fault = take_fault(FsOp::rename, from_path)) return fail(std::move(*fault));
  if (auto fault = take_fault(FsOp::rename, to_path)) return fail(std::move(*fault));
  if (is_read_only_at(folder(), to_name)) return fail(IoError::from_os(win_error::access_denied, system_message_for_code(win_error::access_denied)));
  const auto modes = plan_moved_modes(from_path, to_path, folder(), to_name);
  if (::renameat(folder(), from_name.c_str(), folder(), to_name.c_str()) != 0) return fail(io_error_from_errno(errno));
  if (modes) give_moved_modes(*modes, folder(), to_name);
  record_fs_event(FsEventKind::rename, from_path, to_path);
  return flush_held(folder(), path_) ? MoveDurability::flushed : MoveDurability::folder_not_flushed;
}

IoResult<void> HeldFolderChain::clear_read_only(std::string_view name) const {
  if (held_.empty() || !is_one_name(name)) return fail(io_error_from_errno(EINVAL));
  const std::string leaf(name);
  if (auto fault = take_fault(FsOp::set_attributes, path_ / leaf)) return fail(std::move(*fault));
  struct stat st {};
  if (::fstatat(folder(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(io_error_from_errno(errno));
  if (!is_read_only_at(folder(), leaf)) return ok;
  // Never follows a link: the name was just seen as a regular file, and a
  // link swapped in since is refused by the call itself.
  if (::fchmodat(folder(), leaf.c_str(), (st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(io_error_from_errno(errno));
  return ok;
}

IoResult<void> HeldFolderChain::give_mode(std::string_view name, FileType type, unsigned mode) const {
  if (held_.empty() || !is_one_name(name) || (type != FileType::regular && type != FileType::directory))
    return fail(io_error_from_errno(EINVAL));
  const std::string leaf(name);
  if (auto fault = take_fault(FsOp::set_attributes, path_ / leaf)) return fail(std::move(*fault));
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  if (type == FileType::directory) flags |= O_DIRECTORY;
  const int fd = ::openat(folder(), leaf.c_str(), flags);
  if (fd < 0) return fail(io_error_from_errno(errno));
  struct stat st {};
  IoResult<void> given = ok;
  if (::fstat(fd, &st) != 0) {
    given = fail(io_error_from_errno(errno));
  } else if (file_type_of_mode(st.st_mode) != type) {
    given = fail(io_error_from_errno(EINVAL));
  } else if ((st.st_mode & 07777u) != mode && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    given = fail(io_error_from_errno(errno));
  }
  ::close(fd);
  return given;
}

IoResult<HeldEntryFacts> HeldFolderChain::own_facts() const { return facts_of("."); }

IoResult<MoveDurability> HeldFolderChain::move_no_replace_into(std::string_view from, const HeldFolderChain& into,
                                                               std::string_view to) const {
  if (held_.empty() || into.held_.empty() || !is_one_name(from) || !is_one_name(to))
    return fail(io_error_from_errno(EINVAL));
  const std::string from_name(from);
  const std::string to_name(to);
  const fs::path from_path = path_ / from_name;
  const fs::path to_path = into.path_ / to_name;
  if (auto fault = take_fault(FsOp::rename, from_path)) return fail(std::move(*fault));
  if (auto fault = take_fault(FsOp::rename, to_path)) return fail(std::move(*fault));
  const auto modes = plan_moved_modes(from_path, to_path, into.folder(), to_name);
  RIDOD_TRY_VOID(move_no_replace_at(folder(), from_name, into.folder(), to_name, to_path));
  if (modes) give_moved_modes(*modes, into.folder(), to_name);
  record_fs_event(FsEventKind::rename, from_path, to_path);
  // From here the move is a fact on disk: both folders are flushed even
  // when the first flush fails.
  bool flushed = flush_held(into.folder(), into.path_);
  if (path_ != into.path_) flushed = flush_held(folder(), path_) && flushed;
  return flushed ? MoveDurability::flushed : MoveDurability::folder_not_flushed;
}

}  // namespace ridod::platform

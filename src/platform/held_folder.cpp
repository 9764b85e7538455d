/*
 * Reaches a folder by opening its path from "/" downwards, one descriptor per component, then
 * lists, inspects, holds, renames and removes names relative to the last descriptor. Facts come
 * from one statx helper, whether an entry is asked for by name below a folder or through a
 * descriptor held on the entry itself. Descriptors opened with O_PATH cannot be read or flushed,
 * so listing and flushing first open "." through them.
 */
#include "platform/held_folder.hpp"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/errno_map.hpp"
#include "platform/mode_type.hpp"
#include "platform/moved_modes.hpp"
#include "platform/no_replace_move.hpp"
#include "platform/renumbering_drive.hpp"

namespace ridod::platform {

namespace {

IoError held_error() { return io_error_from_errno(errno); }

std::uint64_t nanos(const struct statx_timestamp& stamp) {
  return static_cast<std::uint64_t>(stamp.tv_sec) * 1000000000ull + stamp.tv_nsec;
}

IoResult<HeldEntryFacts> facts_at(int folder, const char* name, int flags) {
  struct statx st {};
  // An empty name with AT_EMPTY_PATH makes statx describe the descriptor `folder` itself, which is
  // how a held entry is read without using its name.
  if (::statx(folder, name, AT_SYMLINK_NOFOLLOW | flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return fail(held_error());
  }
  HeldEntryFacts facts;
  facts.type = file_type_of_mode(st.stx_mode);
  facts.device = static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor));
  // Takes the device stored just above, so that line has to come first.
  facts.inode = inode_as_numbered(facts.device, st.stx_ino);
  facts.link_count = st.stx_nlink;
  facts.size = st.stx_size;
  // The mask says whether the file system supplied a birth time; unchecked, an unset field would
  // pass for a real one.
  facts.created_ns = (st.stx_mask & STATX_BTIME) != 0 ? nanos(st.stx_btime) : 0;
  facts.modified_ns = nanos(st.stx_mtime);
  facts.mode = st.stx_mode & 07777u;
  return facts;
}

}  // namespace

IoResult<HeldEntryFacts> HeldEntry::facts() const { return facts_at(fd_.get(), "", AT_EMPTY_PATH); }

IoResult<KeptEntry> KeptEntry::hold(const fs::path& absolute) {
  const auto normal = absolute.lexically_normal();
  if (!normal.has_filename()) return fail(io_error_from_errno(EINVAL));
  auto chain = HeldFolderChain::open(normal.parent_path());
  if (!chain) return fail(std::move(chain).error());
  // The chain closes its folders on return; only the entry's own descriptor lives on, shared by
  // the copies.
  auto held = chain->hold(normal.filename().string());
  if (!held) return fail(std::move(held).error());
  return KeptEntry(std::make_shared<const HeldEntry>(std::move(*held)));
}

IoResult<HeldFolderChain> HeldFolderChain::open(const fs::path& absolute) {
  if (!absolute.is_absolute()) return fail(io_error_from_errno(EINVAL));
  HeldFolderChain chain;
  chain.path_ = absolute.lexically_normal();
  UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top.is_open()) return fail(held_error());
  chain.held_.push_back(std::move(top));
  // For "/srv/./a/" the parts are "srv", ".", "a" and an empty one, so held_ ends with three
  // descriptors: "/", "srv" and "a".
  for (const auto& part : absolute.relative_path()) {
    const auto name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return fail(io_error_from_errno(EINVAL));
    UniqueFd next(::openat(chain.folder(), name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!next.is_open()) return fail(held_error());
    chain.held_.push_back(std::move(next));
  }
  return chain;
}

IoResult<std::vector<std::string>> HeldFolderChain::names() const {
  UniqueFd readable(::openat(folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.is_open()) return fail(held_error());
  DIR* dir = ::fdopendir(readable.get());
  // On failure `readable` still owns the descriptor and closes it; on success the DIR owns it,
  // hence the release that prevents a second close.
  if (dir == nullptr) return fail(held_error());
  (void)readable.release();
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // them apart. It is saved before closedir can change it.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) return fail(io_error_from_errno(read_error));
  return names;
}

IoResult<HeldEntryFacts> HeldFolderChain::facts_of(std::string_view name) const {
  return facts_at(folder(), std::string(name).c_str(), 0);
}

IoResult<HeldEntry> HeldFolderChain::hold(std::string_view name) const {
  UniqueFd file(::openat(folder(), std::string(name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file.is_open()) return fail(held_error());
  return HeldEntry(std::move(file));
}

IoResult<void> HeldFolderChain::rename_no_replace(std::string_view from, std::string_view to) const {
  const std::string from_name(from);
  const std::string to_name(to);
  // Planned before the move but applied only once the move has succeeded, so a refused rename
  // gives no modes.
  const auto modes = plan_moved_modes(path_ / from_name, path_ / to_name, folder(), to_name);
  RIDOD_TRY_VOID(move_no_replace_at(folder(), from_name, folder(), to_name, path_ / to_name));
  if (modes) give_moved_modes(*modes, folder(), to_name);
  return ok;
}

IoResult<void> HeldFolderChain::remove_name(std::string_view name) const {
  if (::unlinkat(folder(), std::string(name).c_str(), 0) != 0) return fail(held_error());
  return ok;
}

IoResult<void> HeldFolderChain::flush() const {
  // A handle held only for its path cannot be flushed; the folder is
  // opened for reading through it.
  UniqueFd readable(::openat(folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.is_open()) return fail(held_error());
  if (::fsync(readable.get()) != 0) return fail(held_error());
  return ok;
}

}  // namespace ridod::platform

// The moves between held folders (held_folder.hpp): a name moved by the
// two folder handles, never by a path walked again.
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errno_map.hpp"
#include "platform/fault_injection.hpp"
#include "platform/held_folder.hpp"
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

}  // namespace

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
  RIDOD_TRY_VOID(move_no_replace_at(folder(), from_name, into.folder(), to_name, to_path));
  record_fs_event(FsEventKind::rename, from_path, to_path);
  // From here the move is a fact on disk: both folders are flushed even
  // when the first flush fails.
  bool flushed = flush_held(into.folder(), into.path_);
  if (path_ != into.path_) flushed = flush_held(folder(), path_) && flushed;
  return flushed ? MoveDurability::flushed : MoveDurability::folder_not_flushed;
}

}  // namespace ridod::platform

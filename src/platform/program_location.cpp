/*
 * Walks a path upward with `lstat`, noting at each step who owns the entry and who may write it,
 * then judges the noted chain without touching the disk again. The chain runs from the starting
 * entry towards the root, and both judging functions return the first entry that fails. One
 * unreadable step fails the whole walk, so no partial chain is judged.
 */
#include "platform/program_location.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errno_map.hpp"

namespace ridod::platform {

bool running_as_superuser() { return ::geteuid() == 0; }

Result<std::vector<LocationWriter>, IoError> location_writers(const std::filesystem::path& path) {
  std::vector<LocationWriter> chain;
  // Parents are taken from the text, so a relative path ends at its first part; only an absolute
  // one reaches the root.
  std::filesystem::path current = path.lexically_normal();
  for (;;) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) return fail(io_error_from_errno(errno));
    chain.push_back({current, st.st_uid == 0, st.st_uid == ::geteuid(), (st.st_mode & (S_IWGRP | S_IWOTH)) != 0,
                     (st.st_mode & S_ISVTX) != 0});
    if (current == current.root_path() || !current.has_parent_path()) break;
    auto parent = current.parent_path();
    if (parent == current) break;
    current = parent;
  }
  return chain;
}

Result<std::vector<LocationWriter>, IoError> program_location_writers() {
  std::error_code ec;
  const auto own = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(io_error_from_errno(ec.value()));
  return location_writers(own);
}

std::optional<std::filesystem::path> first_location_others_can_change(const std::vector<LocationWriter>& chain) {
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const auto& entry = chain[i];
    if (!entry.owned_by_superuser) return entry.path;
    if (!entry.others_may_write) continue;
    // The chain starts at the bottom, so `i - 1` is the entry inside this folder. The first entry
    // has none and cannot pass this way.
    const bool below_is_kept = entry.sticky && i > 0 && chain[i - 1].owned_by_superuser;
    if (!below_is_kept) return entry.path;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> first_folder_others_can_rename_in(const std::vector<LocationWriter>& chain) {
  for (const auto& entry : chain) {
    if (!entry.owned_by_superuser && !entry.owned_by_current_user) return entry.path;
    if (entry.others_may_write && !entry.sticky) return entry.path;
  }
  return std::nullopt;
}

}  // namespace ridod::platform

// The entry type a mode word names, for every part of the file layer
// that reads `stat`, `statx` or a held folder's facts.
//
// One reading, so a link or a special file is told apart the same way by
// the listing, the held-folder chain and the no-replace mover.
#pragma once

#include <sys/stat.h>

#include "platform/fs.hpp"

namespace ridod::platform {

inline FileType file_type_of_mode(unsigned mode) noexcept {
  if (S_ISREG(mode)) return FileType::regular;
  if (S_ISDIR(mode)) return FileType::directory;
  if (S_ISLNK(mode)) return FileType::symlink;
  return FileType::other;
}

}  // namespace ridod::platform

// How many files this process may hold open at once.
//
// A caller that keeps a handle for each of many files (a batch of files
// held open from their writing to their move, so a drive that numbers its
// files only while they are open keeps their identities) bounds the batch
// by this. It is the soft limit the process runs under: raising it is left
// alone, since a library that waits on handles with the old select call
// breaks on handle numbers past 1,024.
#pragma once

#include <cstddef>

namespace ridod::platform {

// The soft limit on open files; 1,024 where the system does not say, and
// never more than the largest `std::size_t`.
std::size_t open_file_limit() noexcept;

}  // namespace ridod::platform

// A file's modification time set through the handle it was written by.
//
// A copy that stands in for a move (a folder that cannot be renamed onto
// another volume) must keep what the move would have kept: each file's
// last-write time. Setting it through the open handle, once the last byte
// is written, touches exactly the file that was written, whatever its name
// leads to by then, and a flush that follows takes the time to disk with
// the data. The file layer's seam answers for it as for any change of a
// file's attributes (`FsOp::set_attributes` on the file's path).
#pragma once

#include <chrono>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "platform/fs.hpp"

namespace ridod::platform {

// Sets the open file's modification time, the access time it has given
// again with it, and reads it back through the handle: a time the drive
// did not keep fails (code 31), whatever the drive answered to the change.
// Any later write moves the time again.
Result<void, IoError> set_open_file_modified_time(const File& file, std::chrono::system_clock::time_point time);

}  // namespace ridod::platform

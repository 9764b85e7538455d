// The file a log export writes: what is at the chosen path when the user
// picks it, and the write that puts the package there only if that is
// still so, never leaving a half-written target or a temporary file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "blocks/foundation/task_model.hpp"
#include "core/base/io_error.hpp"
#include "platform/held_folder.hpp"

namespace ridod::blocks::logs {

// Values that change when a file is rewritten or replaced. The file is
// held from before they are read for as long as the stamp is kept: a
// drive that numbers its files as it meets them (exFAT through
// exfat-fuse, as a USB stick often is) gives a file nobody holds another
// number once the kernel forgets it, and the untouched target would read
// as replaced. Stamps compare by their values.
struct ExportTargetStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  platform::KeptEntry kept;
  friend bool operator==(const ExportTargetStamp& a, const ExportTargetStamp& b) {
    return a.size == b.size && a.modified_ns == b.modified_ns && a.device == b.device && a.inode == b.inode;
  }
};

// None: nothing is at the path. Otherwise the plain file's stamp.
using ExportTarget = std::optional<ExportTargetStamp>;

// not_permitted when the path or a folder above it is a link; invalid_params
// when the path is a folder or a link; failed for any other I/O error.
Result<ExportTarget, TaskError> check_export_target(const std::filesystem::path& target);

// The temporary file's prefix and suffix; 32 hexadecimal digits between.
inline constexpr std::string_view export_temp_prefix = ".ridod-log-";
inline constexpr std::string_view export_temp_suffix = ".tmp";

struct ExportWriteHooks {
  // Runs after the bytes are on disk and before the move: the caller's
  // admission check and the comparison of its install context. An error is
  // answered as it is.
  std::function<Result<void, TaskError>()> still_current;
  // The source of the temporary file's name; the system's random source
  // when empty.
  std::function<Result<void, IoError>(std::span<std::uint8_t>)> random_bytes;
};

// Writes the bytes into a new temporary file beside the target, flushes it,
// re-runs the caller's checks and looks at the target again: a target that
// was absent and still is gets the file by a move that replaces nothing; a
// target that is still the file seen at the dialog is replaced; any other
// change answers unavailable. The temporary file never outlives the call.
Result<void, TaskError> write_log_file_atomically(const std::filesystem::path& target, const ExportTarget& at_dialog,
                                                  std::string_view bytes, const ExportWriteHooks& hooks);

}  // namespace ridod::blocks::logs

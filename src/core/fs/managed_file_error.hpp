// The failures that the file helpers hand to the managed installation
// engine, which words them for the front end itself.
#pragma once

#include <optional>
#include <utility>

#include "core/base/failure.hpp"

namespace ridod::fs {

enum class ManagedFileErrorKind {
  failure,           // an I/O or check failure, carried as a status
  invalid_content,   // not a regular file, or a size that changed while read
  too_large,         // 2^53 bytes or more
  not_regular_file,  // a folder or link where a regular file was to be removed
};

struct ManagedFileError {
  ManagedFileErrorKind kind = ManagedFileErrorKind::failure;
  std::optional<RuntimeStatus> status;  // set for `failure`

  static ManagedFileError from_status(RuntimeStatus s) {
    return {ManagedFileErrorKind::failure, std::move(s)};
  }
  static ManagedFileError of(ManagedFileErrorKind kind) { return {kind, std::nullopt}; }
};

}  // namespace ridod::fs

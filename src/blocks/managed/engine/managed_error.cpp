/*
 * Turns the engine's error values into text and lower-level file failures into engine errors. The
 * bridges build on one another: a file-reader error that carries a status goes through the status
 * bridge, which prefers a system code to a message. The display form makes the same choice when it
 * prints an `Io` error.
 */
#include "blocks/managed/engine/managed_error.hpp"

#include <array>

namespace ridod::managed {

std::string_view conflict_kind_name(ManagedConflictKind kind) {
  // Indexed by the enumerator's value, so the order must match `ManagedConflictKind`:
  // `protected_path` is 3 and picks the fourth name.
  static constexpr std::array<std::string_view, 7> names = {"missing_artifact", "unsupported_adapter",
                                                            "base_mismatch",    "protected_path",
                                                            "external_change",  "unresolved_conflict",
                                                            "disk_full"};
  return names[static_cast<std::size_t>(kind)];
}

std::string describe(const ManagedInstallError& error) {
  using K = ManagedInstallError::Kind;
  switch (error.kind) {
    // A conflict of kind `disk_full` prints as "Conflict(disk_full)", distinct from the plain
    // "DiskFull" below, which leaves out the shortfalls.
    case K::conflict: return "Conflict(" + std::string(conflict_kind_name(error.conflict)) + ")";
    case K::invalid_plan: return "InvalidPlan";
    case K::records_too_large: return "RecordsTooLarge";
    case K::invalid_artifact: return "InvalidArtifact";
    case K::inconsistent_state: return "InconsistentState";
    case K::disk_full: return "DiskFull";
    case K::busy: return "Busy";
    case K::revoked: return "Revoked";
    case K::io:
      // Tests whether a code is present, not its value, so a stored 0 prints "Io(os error 0)".
      if (error.os_code) return "Io(os error " + std::to_string(*error.os_code) + ")";
      return "Io(" + error.message + ")";
  }
  // Reached only by a value outside the enumerators.
  return "Io";
}

ManagedInstallError from_status(const RuntimeStatus& status) {
  if (status.detail.os_code) return ManagedInstallError::io_code(*status.detail.os_code);
  return ManagedInstallError::io_text(status.detail.message.value_or(status.display()));
}

ManagedInstallError from_io(const IoError& error) {
  if (error.os_code()) return ManagedInstallError::io_code(*error.os_code());
  return ManagedInstallError::io_text(error.message());
}

ManagedInstallError from_file_error(const fs::ManagedFileError& error) {
  switch (error.kind) {
    case fs::ManagedFileErrorKind::invalid_content:
    case fs::ManagedFileErrorKind::not_regular_file:
      return ManagedInstallError::conflict_of(ManagedConflictKind::external_change);
    case fs::ManagedFileErrorKind::too_large: return ManagedInstallError::of(ManagedInstallError::Kind::invalid_plan);
    // Leaves the switch, because the result depends on whether a status came along.
    case fs::ManagedFileErrorKind::failure: break;
  }
  if (error.status) return from_status(*error.status);
  return ManagedInstallError::io_text("file operation failed");
}

}  // namespace ridod::managed

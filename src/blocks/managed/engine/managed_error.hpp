// The one error of the managed installation engine and of everything built
// on it (planner, transaction, recovery, the operation frame), in the order
// the answer codes and the failure reasons are derived from:
//
//   Conflict(kind)    the game folder or the plan is not what was expected
//   InvalidPlan       a plan or a size the engine refuses to carry out
//   RecordsTooLarge   a plan whose journal or committed ledger would pass
//                     the records' write cap
//   InvalidArtifact   an archive or a member that does not match its record
//   InconsistentState a managed record that is damaged or contradicts itself
//   DiskFull          shortfalls per target volume (no drive letters here)
//   Busy              the game runs, a file is held, or a journal is open
//   Revoked           the page's permit was withdrawn mid-way
//   Io                an operating-system code, or a message
//
// Errors are values passed up with `RIDOD_TRY`; nothing here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/failure.hpp"
#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "core/fs/managed_file_error.hpp"

namespace ridod::managed {

enum class ManagedConflictKind : std::uint8_t {
  missing_artifact,
  unsupported_adapter,
  base_mismatch,
  protected_path,
  external_change,
  unresolved_conflict,
  disk_full,
};
std::string_view conflict_kind_name(ManagedConflictKind kind);

// One volume that lacks room; the label stands where a drive letter would.
struct Shortfall {
  std::string volume;
  std::uint64_t missing_bytes = 0;
  friend bool operator==(const Shortfall&, const Shortfall&) = default;
};

struct ManagedInstallError {
  enum class Kind : std::uint8_t {
    conflict,
    invalid_plan,
    records_too_large,
    invalid_artifact,
    inconsistent_state,
    disk_full,
    busy,
    revoked,
    io,
  };
  Kind kind = Kind::io;
  ManagedConflictKind conflict = ManagedConflictKind::external_change;  // for `conflict`
  std::vector<Shortfall> shortfalls;                                    // for `disk_full`
  std::optional<std::int32_t> os_code;                                  // for `io`
  std::string message;                                                  // for `io` without a code

  static ManagedInstallError of(Kind kind) { return ManagedInstallError{kind, {}, {}, {}, {}}; }
  static ManagedInstallError conflict_of(ManagedConflictKind kind) {
    return ManagedInstallError{Kind::conflict, kind, {}, {}, {}};
  }
  static ManagedInstallError io_code(std::int32_t code) { return ManagedInstallError{Kind::io, {}, {}, code, {}}; }
  static ManagedInstallError io_text(std::string text) {
    return ManagedInstallError{Kind::io, {}, {}, std::nullopt, std::move(text)};
  }

  bool is_conflict(ManagedConflictKind kind) const { return this->kind == Kind::conflict && conflict == kind; }
  friend bool operator==(const ManagedInstallError&, const ManagedInstallError&) = default;
};

// A short English display form for logs and test messages.
std::string describe(const ManagedInstallError& error);

// Bridges from the file helpers' errors: a status with an operating-system
// code becomes `Io(code)`, other statuses `Io(message)`; the file reader's
// invalid content is `Conflict(external_change)`, too large `InvalidPlan`.
ManagedInstallError from_status(const RuntimeStatus& status);
ManagedInstallError from_io(const IoError& error);
ManagedInstallError from_file_error(const fs::ManagedFileError& error);

template <class T>
using ManagedResult = Result<T, ManagedInstallError>;

}  // namespace ridod::managed

// The states of a managed write task and how the managed service builds
// them: the write's result (`Report`, the engine's `Receipt` laid flat with
// how far the write was undone and the graphics cache decision), and one
// builder per step of a task: accepted, parked, cancelled, failed, partly
// done, completed, ended by an engine error, and settled after a restart
// from the engine's record of the installation's last transaction.
//
// Every state keeps the installation and intent it was built from; only
// the status, wait reason, error and result change.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/json.hpp"
#include "core/payload/task_records.hpp"

namespace ridod::blocks {

using payload::ManagedIntent;
using payload::TaskError;
using payload::ManagedTaskStatus;
using payload::ManagedWaitReason;
using payload::RestoreBlockerKind;

// How much of a write was undone: "none", "completed", "partial".
enum class WriteCompletion : std::uint8_t { none, completed, partial };
const json::EnumTable<WriteCompletion>& json_indexed_enum(json::Tag<WriteCompletion>);

// How the game's graphics cache can be reused after a write.
enum class Mode : std::uint8_t { same_slot, compatible_copy, rebuild };
const json::EnumTable<Mode>& json_indexed_enum(json::Tag<Mode>);

struct Reuse {
  Mode mode = Mode::rebuild;
  std::string reason;
  friend bool operator==(const Reuse&, const Reuse&) = default;
};
const json::RecordForm<Reuse>& json_record(json::Tag<Reuse>);

// Why one item was left unprocessed; kept once each, in the order of
// `RestoreBlockerKind`.
using BlockerKinds = std::set<RestoreBlockerKind>;

// What a completed write did, as the managed engine answers it.
struct Receipt {
  std::uint64_t changed_count = 0;
  std::uint64_t restored_count = 0;
  std::uint64_t kept_count = 0;
  std::map<std::string, BlockerKinds> unprocessed;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// The result of a write: {"changedCount", "restoredCount", "keptCount",
// "unprocessed", "rollback", "graphicsCacheReuse"}. The last key is written
// only when the write decided it (null reads as none). Always an object.
struct Report {
  std::uint64_t changed_count = 0;
  std::uint64_t restored_count = 0;
  std::uint64_t kept_count = 0;
  std::map<std::string, BlockerKinds> unprocessed;
  WriteCompletion rollback = WriteCompletion::none;
  std::optional<Reuse> graphics_cache_reuse;
  friend bool operator==(const Report&, const Report&) = default;
};
const json::RecordForm<Report>& report_record();
Report report_from(const Receipt& receipt, WriteCompletion rollback);
Receipt receipt_of(const Report& report);

// {installId, intent, status, waitReason, error, result}, and the task's
// snapshot as pages and the journal see it.
using ManagedState = payload::ManagedTaskState<Report>;
using ManagedTaskView = payload::Snapshot<ManagedState>;

// ---- Building states ------------------------------------------------------------------
// Reasons the managed service stores with the code failed.
namespace managed_reason {
inline constexpr std::string_view plan_changed = "plan_changed";
inline constexpr std::string_view target_exists = "target_exists";
inline constexpr std::string_view game_running = "game_running";
inline constexpr std::string_view write_failed = "write_failed";
inline constexpr std::string_view base_mismatch = "base_mismatch";
inline constexpr std::string_view external_change = "external_change";
inline constexpr std::string_view disk_full = "disk_full";
inline constexpr std::string_view revoked = "revoked";
inline constexpr std::string_view files_in_use = "files_in_use";
inline constexpr std::string_view recovery_pending = "recovery_pending";
}  // namespace managed_reason

// A write accepted for later: "queued", waiting for the game to exit.
ManagedState managed_queued_state(std::string install_id, ManagedIntent intent);
// A write that starts at once: "writing".
ManagedState managed_writing_state(std::string install_id, ManagedIntent intent);

// A copy with another status; wait reason, error and result cleared.
ManagedState managed_state_with_status(const ManagedState& state, ManagedTaskStatus status);
// Parked until the page confirms again: "awaiting_confirmation" with `reason`.
ManagedState managed_parked_state(const ManagedState& state, ManagedWaitReason reason);
// `status` with error {failed, reason} and a result of zero counts, nothing
// unprocessed, `rollback` and no graphics cache decision.
ManagedState managed_failed_state(const ManagedState& state, ManagedTaskStatus status, std::string_view reason,
                                  WriteCompletion rollback);
// "partial" with "external_change", rollback "partial" and the receipt.
ManagedState managed_partial_state(const ManagedState& state, const Receipt& receipt);
// A completed write: "succeeded", or "partial" with "external_change" when
// items were left unprocessed (for a restore only items with a kind other
// than "protected_path" count). Rollback "none"; `reuse` when the write
// decided how the graphics cache is reused.
ManagedState managed_state_from_receipt(const ManagedState& state, const Receipt& receipt,
                                        std::optional<Reuse> reuse = std::nullopt);

// An error the engine ended a write with. `os_code` is the Windows code of
// an input/output error (32 and 33: the file is held by another process).
struct ManagedWriteError {
  enum class Kind { base_mismatch, external_change, disk_full, revoked, io, other };
  Kind kind = Kind::other;
  std::optional<std::uint32_t> os_code;
};
// The reason text stored for an engine error.
std::string_view managed_write_error_reason(const ManagedWriteError& error);

// How far the engine undid a write that ended with an error.
struct WriteRollback {
  enum class Kind {
    nothing_to_undo,    // nothing had been changed
    fully_undone,       // every change was undone
    committed_in_part,  // part of the write stayed, described by `receipt`
    undone_in_part,     // undoing stopped half-way; the transaction is open
  };
  Kind kind = Kind::nothing_to_undo;
  Receipt receipt;
};
ManagedState managed_state_from_write_error(const ManagedState& state, const ManagedWriteError& error,
                                            const WriteRollback& rollback);

// ---- Settling a row found "writing" or "recovery_pending" ---------------------------------
// The engine's record of an installation's last transaction.
struct NoTransaction {};
struct UnusableRecord {};
struct LastTransaction {
  enum class Outcome { rolled_back, open, committed_in_part, completed };
  std::string operation_id;
  Outcome outcome = Outcome::open;
  Receipt receipt;  // for committed_in_part and completed
};
using TransactionRecord = std::variant<NoTransaction, UnusableRecord, LastTransaction>;

// The state a row of task `operation_id` is settled to from `record`.
ManagedState reconciled_managed_state(const ManagedState& state, std::string_view operation_id,
                                      const TransactionRecord& record);
// Whether settling leaves the row as it is: the status is unchanged and the
// row already has a result (or the new state has none).
bool reconciliation_leaves_row(const ManagedState& current, const ManagedState& settled);

}  // namespace ridod::blocks

namespace ridod::json {
// A report is read only from an object; an array is refused.
template <>
struct Codec<blocks::Report> {
  static std::string expected();
  static JsonResult<blocks::Report> read_text(TextReader& r);
  static JsonResult<blocks::Report> read_value(Value& v, const ReadContext& ctx);
  static void write(Writer& w, const blocks::Report& report);
};
}  // namespace ridod::json

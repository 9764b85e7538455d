// How a community-mod operation is answered: the error record every
// failing mods command rejects with (`ModOperationError`), the status
// reply, the rollback note, and the progress events the front end follows
// ("mods://progress").
//
// What this unit promises:
// - `build_mod_operation_error` keeps the whole message and finds its
//   reason: the text "reason" of a JSON object in the message, else the
//   message itself when it is one of the plain reason words, else the
//   error's class ("gameRunning", "foreignRuntime", "foreignDwmapi", or
//   "failed"); related mods only from that JSON object; the OS code kept;
//   the status itself kept whole, for a caller that answers with the
//   status's own text (the runtime's ensure hands a failed operation on
//   as the status's debug text).
// - The rejection value always holds its six keys ("osCode" null when
//   there is none, "relatedModIds" [] when empty).
// - A failed rollback appends "; Mod 回滚待恢复: <why>" and marks the
//   rollback "pending" when the game was running, else "partial".
// - Progress: transfer updates at most one per 250 ms per mod on the
//   reporter's clock (a clock reading earlier than the last update holds
//   it back too), never for a finished transfer; stage changes always go
//   out. The table's lock is never held while an event is sent; an event
//   the shell refuses only writes "[mods] progress notification
//   unavailable: <why>".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/community_mods/mod_records.hpp"

namespace ridod::community_mods {

// Whether a failure is the failed recovery of a transaction an earlier
// operation of the root left open: the failure record of that earlier
// operation then tells more than the one that tripped over it.
enum class TransactionOrigin : std::uint8_t { this_operation, earlier_operation };

struct ModOperationError {
  std::string op_id;
  TransactionOrigin origin = TransactionOrigin::this_operation;
  Rollback rollback = Rollback::clean;
  std::string reason;
  std::vector<std::string> related_mod_ids;
  std::optional<std::int32_t> os_code;
  std::string message;
  // The failure status the record was made from; not written to the page.
  RuntimeStatus status;
};

// The message is the status's message (its display form without one).
ModOperationError build_mod_operation_error(const RuntimeStatus& error);
json::Value write_mods_operation_failure(const ModOperationError& error);
ModOperationError append_rollback_pending_note(ModOperationError error, const Result<void, RuntimeStatus>& rollback);

struct ModsStatusReply {
  std::string op_id;
  std::optional<LastFailure> last_failure;
  json::Value rows = json::Value(json::Array{});  // the status rows as their builder wrote them
  // The rows as JSON text in their own key order; used instead of `rows`
  // when not empty.
  std::string rows_json;
  std::vector<std::string> changed_mod_ids;
};
// {"opId","lastFailure","rows","changedModIds"} in this order.
std::string write_mods_status_reply(const ModsStatusReply& reply);
// {"opId","dismissed"} in this order.
std::string write_mod_failure_dismissal(std::string_view op_id, bool dismissed);

enum class ModProgressStage : std::uint8_t { downloading, verifying, installing, queued, applied };
std::string_view mod_progress_stage_word(ModProgressStage stage);

struct ModDownloadProgress {
  std::string game;
  std::string root;
  std::string op_id;
  std::string mod_id;
  ModProgressStage stage = ModProgressStage::downloading;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
};
std::string write_mod_download_progress(const ModDownloadProgress& progress);

inline constexpr std::string_view mods_progress_event = "mods://progress";
inline constexpr std::chrono::nanoseconds transfer_update_interval{250000000};

class ModProgress {
public:
  // Sends one update to every window; the failure is the shell's text.
  using Emitter = std::function<Result<void, std::string>(const ModDownloadProgress&)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ModProgress(std::string op_id, std::string game, std::string root, Emitter emitter,
              Clock clock = [] { return std::chrono::steady_clock::now(); });

  void begin_download(const std::string& mod_id, std::optional<std::uint64_t> total);
  void report_transfer(const std::string& mod_id, std::uint64_t received, std::optional<std::uint64_t> total);
  void report_counts(const std::string& mod_id, std::optional<std::uint64_t> received);
  void set_stage(const std::string& mod_id, ModProgressStage stage);
  void emit(const std::string& mod_id, ModProgressStage stage, std::uint64_t received,
            std::optional<std::uint64_t> total) const;

private:
  struct Item {
    std::optional<std::uint64_t> total;
    std::optional<std::chrono::steady_clock::time_point> last_emit;
    std::uint64_t received = 0;
  };
  std::string op_id_;
  std::string game_;
  std::string root_;
  Emitter emitter_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Item> items_;
};

}  // namespace ridod::community_mods

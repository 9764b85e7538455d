// What a download run ends with and what that makes of its task row.
//
// The staging job ends with one outcome byte; the completion write turns it
// into the row's status and error by one table. Only 255 is success: any
// other value the table does not name is an unknown failure, never a
// success, so a new code added on one side can never be mistaken for a
// finished artifact.
//
// The failure texts of the resumable transfer are part of its interface;
// `classify_download_failure_text` reads them with the transfer's own
// reading of block-download messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/payload/task_error.hpp"
#include "core/payload/task_records.hpp"

namespace ridod::blocks {

using DownloadOutcome = std::uint8_t;
inline constexpr DownloadOutcome outcome_success = 255;
inline constexpr DownloadOutcome outcome_paused = 0;
inline constexpr DownloadOutcome outcome_cancelled = 1;
inline constexpr DownloadOutcome outcome_offline = 2;
inline constexpr DownloadOutcome outcome_interrupted = 3;
inline constexpr DownloadOutcome outcome_disk_full = 4;
inline constexpr DownloadOutcome outcome_cache_io = 5;
inline constexpr DownloadOutcome outcome_integrity = 6;
inline constexpr DownloadOutcome outcome_source_changed = 7;
inline constexpr DownloadOutcome outcome_rejected = 8;
inline constexpr DownloadOutcome outcome_busy = 9;
inline constexpr DownloadOutcome outcome_other = 10;

// The text a stop check fails the transfer with when the identity check
// refuses.
inline constexpr std::string_view verification_rejected_text = "download verification phase rejected";

DownloadOutcome classify_download_failure_text(std::string_view text);

// What a finished run makes of its row: status and, for failures and
// cancels, the error. Success is 255 alone; 0 is paused (error unchanged);
// any value outside the table is "failed, transfer_failed, failed".
struct OutcomeEffect {
  payload::DownloadStatus status = payload::DownloadStatus::failed;
  std::optional<payload::TaskFailure> error;  // none: the error stays as it was
};
OutcomeEffect effect_of_outcome(DownloadOutcome outcome);

}  // namespace ridod::blocks

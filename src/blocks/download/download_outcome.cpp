/*
 * Turns the end of a download run into what its task row shows. Failure text is first reduced to
 * an outcome byte, and a switch then maps the byte to a status and an optional error. Neither step
 * keeps any state.
 */
#include "blocks/download/download_outcome.hpp"

#include "core/transfer/block_download_messages.hpp"

namespace ridod::blocks {

using payload::DownloadStatus;
using payload::TaskError;
using payload::TaskFailure;
using payload::TransferReason;

DownloadOutcome classify_download_failure_text(std::string_view text) {
  // The number is carried over unchanged, so the transfer's classification and the outcome
  // constants must share one numbering.
  return static_cast<DownloadOutcome>(transfer::classify_block_download_message(text));
}

OutcomeEffect effect_of_outcome(DownloadOutcome outcome) {
  const auto failed = [](TransferReason reason, TaskError code) {
    return OutcomeEffect{DownloadStatus::failed, TaskFailure{code, reason}};
  };
  switch (outcome) {
    case outcome_success: return OutcomeEffect{DownloadStatus::ready, std::nullopt};
    case outcome_paused: return OutcomeEffect{DownloadStatus::paused, std::nullopt};
    case outcome_cancelled:
      return OutcomeEffect{DownloadStatus::cancelled, TaskFailure{TaskError::cancelled, TransferReason::revoked}};
    case outcome_offline:
    case outcome_interrupted: return failed(TransferReason::network, TaskError::offline);
    case outcome_disk_full: return failed(TransferReason::disk_full, TaskError::failed);
    case outcome_cache_io: return failed(TransferReason::cache_io, TaskError::failed);
    case outcome_integrity: return failed(TransferReason::integrity, TaskError::failed);
    case outcome_source_changed: return failed(TransferReason::source_changed, TaskError::unavailable);
    // A refusal ends as cancelled, not failed: 8 gives the same revoked reason as 1, but with the
    // code unavailable.
    case outcome_rejected:
      return OutcomeEffect{DownloadStatus::cancelled, TaskFailure{TaskError::unavailable, TransferReason::revoked}};
    case outcome_busy: return failed(TransferReason::transfer_failed, TaskError::busy);
    // Takes outcome_other (10) and unlisted bytes alike, so 42 gives the same row as 10.
    default: return failed(TransferReason::transfer_failed, TaskError::failed);
  }
}

}  // namespace ridod::blocks

/*
 * Passes upload progress to the host, after checking that the upload, account and profile are
 * still current; a failed check stops the upload without an update.
 */
#include "blocks/cloud_saves/host/upload_stage.hpp"

namespace ridod::blocks::cloud_host {

// Any phase but "saving", even an unknown one, counts as transferring.
std::string_view cloud_upload_stage_of(std::string_view phase) {
  return phase == "saving" ? cloud_stage_registering : cloud_stage_transferring;
}

CloudStageOutcome report_cloud_transfer_stage(CloudUploadContext& context, std::string_view phase,
                                              std::uint64_t bytes_done, std::uint64_t bytes_total) {
  const CloudUploadStop no_longer_current{true, {}};
  if (context.host == nullptr || (context.may_go_on && !context.may_go_on())) return no_longer_current;
  const auto identity = context.host->current_account_identity();
  if (!identity || *identity != context.account) return no_longer_current;
  if (!context.host->is_current_profile(context.install, context.profile)) return no_longer_current;

  const CloudUploadTask stage{std::string(cloud_upload_stage_of(phase)), bytes_done, bytes_total};
  // True for the first report and when the stage name differs from the stored one; new byte counts
  // alone leave it false.
  const bool changed = !context.stored_task || context.stored_task->stage != stage.stage;
  auto updated = context.host->update_upload_task(context.upload_id, stage, changed);
  if (auto* stop = std::get_if<CloudUploadStop>(&updated)) return *stop;
  context.stored_task = std::get<CloudUploadTask>(std::move(updated));
  return CloudUploadContinue{};
}

}  // namespace ridod::blocks::cloud_host

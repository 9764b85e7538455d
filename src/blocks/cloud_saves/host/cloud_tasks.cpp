/*
 * Funnels the start, the acceptance and each change of a task row through one helper, which hands
 * the store call to run_cloud_commit as a closure. The helper answers with an optional: empty
 * means the closure never ran, filled means the store gave its own answer, good or bad. The three
 * entry points then fold these two layers into one error type for their callers.
 */
#include "blocks/cloud_saves/host/cloud_tasks.hpp"

#include <optional>

namespace ridod::blocks::cloud_host {
namespace {

using payload::TaskError;

// Runs the write as a commit of the writer's sign-in; none when refused.
template <class Out, class Write>
std::optional<Out> cloud_task_commit(const CloudTaskWriter& writer, Write&& write) {
  // Filled only by the closure, so it already tells whether the commit ran and the returned status
  // can be dropped.
  std::optional<Out> out;
  // A writer without request_current counts as not current, so forgetting to set it refuses the
  // write rather than letting it through.
  const auto current = [&writer] { return writer.request_current && writer.request_current(); };
  (void)run_cloud_commit(writer.sign_in, writer.account, current, [&] { out.emplace(write()); });
  return out;
}

}  // namespace

Result<CloudSaveStore::Start, TaskError> start_cloud_task(CloudSaveStore& store, const CloudTaskWriter& writer,
                                                          const BlockCaller& caller, std::string_view request_id,
                                                          const json::Value& fingerprint) {
  using Out = Result<CloudSaveStore::Start, TaskError>;
  auto out = cloud_task_commit<Out>(writer, [&] { return store.start_or_join(caller, request_id, "", fingerprint); });
  if (!out) return fail(TaskError::unavailable);
  // Only the optional is peeled off, so a refusal by the store passes on with its own code.
  return std::move(*out);
}

Result<CloudSaveStore::Snap, TaskError> accept_cloud_task(CloudSaveStore& store, const CloudTaskWriter& writer,
                                                          CloudSaveStore::Registration registration,
                                                          const BlockCaller& caller, TransferPlan plan,
                                                          payload::CloudSaveTaskState state) {
  using Out = Result<CloudSaveStore::Snap, TaskError>;
  auto out = cloud_task_commit<Out>(
      writer, [&] { return store.accept(std::move(registration), caller, std::move(plan), std::move(state)); });
  // A refused acceptance drops the registration here, which releases it.
  if (!out) return fail(TaskError::unavailable);
  return std::move(*out);
}

Result<UpdateOutcome<payload::CloudSaveTaskState>, CloudTaskStop> update_cloud_task(CloudSaveStore& store,
                                                                                    const CloudTaskWriter& writer,
                                                                                    const Expected& row,
                                                                                    payload::CloudSaveTaskState state,
                                                                                    bool force) {
  using Out = Result<UpdateOutcome<payload::CloudSaveTaskState>, TaskError>;
  auto out = cloud_task_commit<Out>(writer, [&] { return store.update_row(row, std::move(state), force); });
  if (!out) return fail(CloudTaskStop::cancelled);
  // The optional is filled here, so this tests the store's Result, not the commit.
  if (!*out) {
    // The row gone (another profile's failing, a trim) ends the job.
    if (out->error() == TaskError::not_permitted) return fail(CloudTaskStop::cancelled);
    return fail(CloudTaskStop::storage);
  }
  return std::move(**out);
}

}  // namespace ridod::blocks::cloud_host

// The one way the host writes the task rows of the page's cloud calls
// (a download, a manual upload): a row is started, accepted and changed
// only as a cloud operation of the request's own sign-in.
//
// What the unit promises:
// - Every write of a row runs through the host's commit (cloud_commit.hpp):
//   the process-wide operation lock held from the first look at the
//   sign-in to the end of the write, the request confirmed current (its
//   page admitted, its install's cloud admission, its profile) under that
//   lock, and the write itself under the sign-in's lock while the sign-in
//   is still the one of that look. A request that is no longer current,
//   or a sign-in that moved on, writes nothing.
// - A start or an acceptance refused so answers unavailable; the store's
//   own refusal keeps its code.
// - A change refused so, or one whose row is gone, is a cancellation the
//   job ends on; any other failure of the store is a storage failure. A
//   change the store throttled is no failure.
// - The lock is held only across the row's write: never across a
//   network request, a dialog or a wait for another registration. No
//   caller holds the operation lock when it asks for a write here.
#pragma once

#include <functional>
#include <string_view>

#include "blocks/cloud_saves/host/cloud_commit.hpp"
#include "blocks/foundation/task_kinds.hpp"
#include "core/base/result.hpp"
#include "core/payload/task_error.hpp"

namespace ridod::blocks::cloud_host {

// Who writes: the sign-in the commit holds, the request's account, and
// whether the request is still current (asked under the operation lock).
struct CloudTaskWriter {
  CloudSignIn sign_in;
  std::uint64_t account = 0;
  std::function<bool()> request_current;
};

Result<CloudSaveStore::Start, payload::TaskError> start_cloud_task(CloudSaveStore& store, const CloudTaskWriter& writer,
                                                                   const BlockCaller& caller,
                                                                   std::string_view request_id,
                                                                   const json::Value& fingerprint);

Result<CloudSaveStore::Snap, payload::TaskError> accept_cloud_task(CloudSaveStore& store, const CloudTaskWriter& writer,
                                                                   CloudSaveStore::Registration registration,
                                                                   const BlockCaller& caller, TransferPlan plan,
                                                                   payload::CloudSaveTaskState state);

enum class CloudTaskStop : std::uint8_t { cancelled, storage };
Result<UpdateOutcome<payload::CloudSaveTaskState>, CloudTaskStop> update_cloud_task(CloudSaveStore& store,
                                                                                    const CloudTaskWriter& writer,
                                                                                    const Expected& row,
                                                                                    payload::CloudSaveTaskState state,
                                                                                    bool force);

}  // namespace ridod::blocks::cloud_host

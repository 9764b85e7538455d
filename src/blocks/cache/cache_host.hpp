// The cache block host: the "cache.read" and "cache.clear" calls of the GTA6
// block page, and the clear request that runs one clean-up as a task of the
// cache clean-up store.
//
// A clear request runs whole inside the call: it answers once the task has
// reached its final status, with the task's final view. The same requestId
// again answers the stored view and removes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "blocks/cache/cache_scope.hpp"
#include "blocks/foundation/task_kinds.hpp"
#include "blocks/permit/preview.hpp"
#include "core/async/named_locks.hpp"
#include "core/json/block_requests.hpp"
#include "core/json/value.hpp"

namespace ridod::blocks {

// The page's admission for the permission group cache: the caller record
// the task store reads, and the re-run of the block-host gate that tells
// whether the page is still admitted.
struct CacheAdmission {
  BlockCaller caller;
  std::function<bool()> still_admitted;
};

// What the command hands the cache block along with the call.
struct CachePageCall {
  CallerView caller;
  std::uint32_t generation = 0;
  std::string page_sha256;
  std::string install_id;
};

using CacheAdmit = std::function<Result<CacheAdmission, TaskError>(const CachePageCall& page)>;

// The block host's state. The store and the lock table are the app-wide
// ones registered by the block foundation start.
struct CacheBlockHost {
  std::shared_ptr<CacheStore> store;
  std::shared_ptr<async::NamedLockTable> named_locks;
  CacheNeighbours neighbours;
  CacheAdmit admit;
};

// The clear request handed over by the host.
struct CacheClearRequest {
  payload::CacheClear args;
  CacheAdmission admission;
};

// The clean-up task: start or join, the install's exclusive named lock,
// resolution, in-use check, accept, walk, the one final update. Answers the
// task's view, or the code of a refusal before the accept.
Result<json::Value, TaskError> run_cache_clear_request(const CacheBlockHost& host, const CacheClearRequest& request);

// The page's form of a clean-up snapshot; failed when it cannot be built.
Result<json::Value, TaskError> reply_cache_clear_view(const payload::CacheTaskSnapshot& snapshot);

// One call of the cache block ({"name": "cache.read" | "cache.clear",
// "args": {...}}). Refusals in this order: no store or lock table
// (unavailable), a call that does not read (invalid_params), a page
// install id not of 1 to 128 bytes (invalid_params), a call for another
// install (not_permitted), the admission's code; after the body, a page no
// longer admitted gets unavailable instead of the answer. Blocks the
// calling thread for the whole clean-up: run it on the blocking pool.
Result<json::Value, TaskError> dispatch_cache_block_call(const CacheBlockHost& host, const CachePageCall& page,
                                                         const json::Value& call);

// The admission through the signed host's block-host gate: the caller
// record is built from the admitted page (its scope is the page's game and
// the install id), and the re-check runs the gate again with the same call;
// once it refuses, the caller's admission stays revoked.
CacheAdmit admit_through_block_host_gate(std::shared_ptr<const BlockApp> app,
                                         std::function<Instant()> now);

}  // namespace ridod::blocks

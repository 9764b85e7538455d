// The admitted page caller: what every block host holds for one call of a
// block page once the signed host's gate admitted it. A host's work runs
// long after the gate looked (a task, a watch, a swap of game files), so
// it holds three things made here and nowhere else:
//
//   the binding      the scope the call may touch: the signed-in account (0
//                    when signed out), the mounted page's game, the
//                    install the call named (none for a call without
//                    one), the login, the page generation and release;
//   the page permit  the flag the task stores read under their own locks;
//   still_admitted   the same gate run again with the same call: true
//                    while the page is still mounted under the same game
//                    and release, still holds a current permit with the
//                    group's word, the same page digest, under the same
//                    sign-in (`is_same_admitted_call`).
//
// The first refusal of the re-check withdraws the page permit, and a
// withdrawn permit answers false at once without asking the gate again:
// once a call lost its admission it never gets it back, even when the old
// state returns (a sign-out after a sign-in under another account does not
// make an earlier call of the first one current again). Every host builds
// its caller here, so the binding's fields and the re-check's rule cannot
// drift apart between hosts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "blocks/foundation/task_model.hpp"
#include "blocks/signed_host/admission.hpp"
#include "core/base/result.hpp"

namespace ridod::blocks {

// One page call as the gate reads it.
struct PageCall {
  CallerView caller;
  std::uint32_t generation = 0;
  std::string page_sha256;
  std::optional<std::string> install_id;
  PermissionGroup group = PermissionGroup::download_read;
};

// The gate of one page call, run for the admission and again, unchanged,
// for every re-check.
using PageGate = std::function<Result<AdmittedBlockHostCall, TaskError>()>;

// The gate of the kind (`admit_block_host_call`) at the clock's time of
// each run.
PageGate gate_block_host_call(std::shared_ptr<const BlockApp> app, BlockHostKind kind, PageCall call,
                              std::function<Instant()> now);
// The configuration calls' gate (`admit_configuration_call`).
PageGate gate_configuration_call(std::shared_ptr<const BlockApp> app, PageCall call, std::function<Instant()> now);

// The binding of an admitted call (account and login 0 when signed out).
Binding bind_admitted_call(const AdmittedBlockHostCall& admitted);

struct PageCaller {
  std::string game_key;  // the mounted page's game
  BlockCaller caller;
  std::function<bool()> still_admitted;
};

// Runs the gate once: its refusal, or the caller of the admitted call.
Result<PageCaller, TaskError> admit_page_caller(PageGate gate);

}  // namespace ridod::blocks

/*
 * Turns one page call into a caller that a host can hold on to after the call was admitted. A gate
 * closure captures the app, the call and the clock; admit_page_caller runs it once, builds the
 * binding from the admitted result, and keeps the gate and that first result for later comparison.
 * The PagePermit is shared between the AdmissionCheck in the caller and still_admitted, so
 * revoking it in the re-check reaches both.
 */
#include "blocks/signed_host/page_caller.hpp"

#include <utility>

namespace ridod::blocks {

PageGate gate_block_host_call(std::shared_ptr<const BlockApp> app, BlockHostKind kind, PageCall call,
                              std::function<Instant()> now) {
  return [app = std::move(app), kind, call = std::move(call),
          now = std::move(now)]() -> Result<AdmittedBlockHostCall, TaskError> {
    // An empty app or clock is refused when the gate runs, not when it is built, so neither is
    // dereferenced here.
    if (!app || !now) return fail(TaskError::unavailable);
    return admit_block_host_call(*app, kind, call.caller, call.generation, call.page_sha256, call.install_id,
                                 call.group, now());
  };
}

PageGate gate_configuration_call(std::shared_ptr<const BlockApp> app, PageCall call, std::function<Instant()> now) {
  return [app = std::move(app), call = std::move(call),
          now = std::move(now)]() -> Result<AdmittedBlockHostCall, TaskError> {
    if (!app || !now) return fail(TaskError::unavailable);
    return admit_configuration_call(*app, call.caller, call.generation, call.page_sha256, call.install_id, call.group,
                                    now());
  };
}

Binding bind_admitted_call(const AdmittedBlockHostCall& admitted) {
  Binding binding;
  binding.scope.account = admitted.identity.signed_in ? admitted.identity.account_id : 0;
  binding.scope.game = admitted.call.game_key;
  binding.scope.install = admitted.call.install_id;
  binding.login = admitted.identity.signed_in ? admitted.identity.login : 0;
  binding.generation = admitted.call.generation;
  binding.release_id = admitted.call.release_id;
  return binding;
}

Result<PageCaller, TaskError> admit_page_caller(PageGate gate) {
  if (!gate) return fail(TaskError::unavailable);
  auto admitted = gate();
  if (!admitted) return fail(admitted.error());
  auto permit = std::make_shared<PagePermit>();
  PageCaller out;
  out.game_key = admitted->call.game_key;
  out.caller = BlockCaller{bind_admitted_call(*admitted), AdmissionCheck(permit), admitted->group};
  // The game key, binding and group are read before this line because the capture moves the
  // admitted record away.
  out.still_admitted = [gate = std::move(gate), first = std::move(*admitted), permit]() {
    if (!permit->holds_permit()) return false;
    const bool same = is_same_admitted_call(first, gate());
    if (!same) permit->revoke_permit();
    return same;
  };
  return out;
}

}  // namespace ridod::blocks

#include "blocks/foundation/plan_tickets.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include "core/crypto/hex.hpp"
#include "platform/system.hpp"

namespace ridod::blocks {

payload::UtcTime to_utc_time(UtcInstant instant) { return utc_time_of(instant); }

// An expiry beyond the nanosecond count's range (a stored approval may name
// any four-digit year) stays at the far end instead of wrapping around.
UtcInstant from_utc_time(payload::UtcTime time) { return saturate_to_nanosecond_instant(time); }

namespace {

UtcInstant utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(platform::wall_now()); }

std::optional<PermissionGroup> writer_for(PermissionGroup group) {
  if (group == PermissionGroup::managed_read) return PermissionGroup::managed;
  if (group == PermissionGroup::config_read) return PermissionGroup::config;
  return std::nullopt;
}

// Shared checks of take and peek; answers the approval's place.
Result<std::unordered_map<std::string, Approval>::iterator, TaskError> find_takeable(
    std::unordered_map<std::string, Approval>& approvals, const BlockCaller& caller, std::string_view plan_id,
    std::string_view fingerprint) {
  auto found = approvals.find(std::string(plan_id));
  if (found == approvals.end()) return fail(TaskError::unavailable);
  const Approval& approval = found->second;
  if (!caller.admission(true)) return fail(TaskError::unavailable);
  if (caller.group != approval.writer) return fail(TaskError::not_permitted);
  RIDOD_TRY_VOID(compare_managed_operation_scope(approval, caller, fingerprint));
  if (approval.binding.generation != caller.binding.generation) return fail(TaskError::unavailable);
  if (!(utc_now() < from_utc_time(approval.expires_at))) return fail(TaskError::unavailable);
  return found;
}

}  // namespace

Result<void, TaskError> compare_managed_operation_scope(const Approval& approval, const BlockCaller& caller,
                                                        std::string_view fingerprint) {
  if (!caller.admission(false)) return fail(TaskError::unavailable);
  if (caller.group != approval.writer) return fail(TaskError::not_permitted);
  const Binding& mine = caller.binding;
  const Binding& theirs = approval.binding;
  if (!(mine.scope == theirs.scope)) return fail(TaskError::unavailable);
  if (mine.login != theirs.login || mine.host_instance != theirs.host_instance ||
      mine.release_id != theirs.release_id || theirs.release_id.empty()) {
    return fail(TaskError::unavailable);
  }
  if (mine.subject_revision != theirs.subject_revision) return fail(TaskError::unavailable);
  if (fingerprint != approval.fingerprint) return fail(TaskError::unavailable);
  return ok;
}

Result<PlanTicket, TaskError> issue_expiring_ticket(RegisteredOperations& table, const BlockCaller& caller,
                                                    UtcInstant deadline, std::string fingerprint) {
  auto guard = table.approvals_.lock();
  if (!guard) return fail(TaskError::failed);
  const auto writer = writer_for(caller.group);
  if (!writer) return fail(TaskError::not_permitted);
  if (!caller.admission(true)) return fail(TaskError::unavailable);
  const auto now = utc_now();
  if (!(now < deadline)) return fail(TaskError::unavailable);
  std::erase_if(**guard, [&](const auto& item) { return !(from_utc_time(item.second.expires_at) > now); });
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::fill_random(bytes)) return fail(TaskError::failed);
  std::string plan_id = crypto::hex_lower(bytes);
  Approval approval{plan_id, caller.binding, std::move(fingerprint), to_utc_time(deadline), *writer};
  (**guard).insert_or_assign(plan_id, std::move(approval));
  return PlanTicket{std::move(plan_id), deadline};
}

Result<Approval, TaskError> take_registered_operation(RegisteredOperations& table, const BlockCaller& caller,
                                                      std::string_view plan_id, std::string_view fingerprint) {
  auto guard = table.approvals_.lock();
  if (!guard) return fail(TaskError::failed);
  auto found = find_takeable(**guard, caller, plan_id, fingerprint);
  if (!found) return fail(found.error());
  Approval approval = std::move((*found)->second);
  (**guard).erase(*found);
  return approval;
}

Result<PlanTicket, TaskError> peek_registered_operation(RegisteredOperations& table, const BlockCaller& caller,
                                                        std::string_view plan_id, std::string_view fingerprint) {
  auto guard = table.approvals_.lock();
  if (!guard) return fail(TaskError::failed);
  auto found = find_takeable(**guard, caller, plan_id, fingerprint);
  if (!found) return fail(found.error());
  return PlanTicket{(*found)->second.plan_id, from_utc_time((*found)->second.expires_at)};
}

void dismiss_registered_operation(RegisteredOperations& table, const BlockCaller& caller, std::string_view plan_id) {
  auto guard = table.approvals_.lock();
  if (!guard) return;
  auto found = (**guard).find(std::string(plan_id));
  if (found != (**guard).end() && found->second.binding.scope == caller.binding.scope) (**guard).erase(found);
}

}  // namespace ridod::blocks

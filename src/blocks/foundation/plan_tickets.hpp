// Registered plan operations: a page with read permission asks for a plan,
// the service registers it as an `Approval` and answers a ticket; only the
// same page holding the writer group can take it back, before it expires.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

#include "blocks/foundation/task_model.hpp"
#include "core/async/mutex.hpp"
#include "core/base/result.hpp"
#include "games/managed_host_payloads.hpp"
#include "core/payload/permission_approval.hpp"

namespace ridod::blocks {

using payload::Approval;
using payload::PlanTicket;
using UtcInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

payload::UtcTime to_utc_time(UtcInstant instant);
UtcInstant from_utc_time(payload::UtcTime time);

// One table per service; memory only.
class RegisteredOperations {
public:
  RegisteredOperations() = default;

private:
  friend Result<PlanTicket, TaskError> issue_expiring_ticket(RegisteredOperations&, const BlockCaller&, UtcInstant,
                                                             std::string);
  friend Result<Approval, TaskError> take_registered_operation(RegisteredOperations&, const BlockCaller&,
                                                               std::string_view, std::string_view);
  friend Result<PlanTicket, TaskError> peek_registered_operation(RegisteredOperations&, const BlockCaller&,
                                                                 std::string_view, std::string_view);
  friend void dismiss_registered_operation(RegisteredOperations&, const BlockCaller&, std::string_view);
  async::Mutex<std::unordered_map<std::string, Approval>> approvals_;
};

inline constexpr std::chrono::seconds plan_ticket_lifetime{300};

Result<PlanTicket, TaskError> issue_expiring_ticket(RegisteredOperations& table, const BlockCaller& caller,
                                                    UtcInstant deadline, std::string fingerprint);
Result<Approval, TaskError> take_registered_operation(RegisteredOperations& table, const BlockCaller& caller,
                                                      std::string_view plan_id, std::string_view fingerprint);
Result<PlanTicket, TaskError> peek_registered_operation(RegisteredOperations& table, const BlockCaller& caller,
                                                        std::string_view plan_id, std::string_view fingerprint);

// Drops the ticket when it was issued for the caller's scope; nothing
// happens otherwise (a poisoned table included).
void dismiss_registered_operation(RegisteredOperations& table, const BlockCaller& caller, std::string_view plan_id);

// Whether `caller` may take `approval` with `fingerprint`: same writer
// group, same scope, login, host instance, non-empty release, subject
// revision and fingerprint.
Result<void, TaskError> compare_managed_operation_scope(const Approval& approval, const BlockCaller& caller,
                                                        std::string_view fingerprint);

}  // namespace ridod::blocks

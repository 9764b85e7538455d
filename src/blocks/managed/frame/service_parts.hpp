// The managed service's calls are answered in more than one file: the
// service's requests, rows and worker in managed_service.cpp, the toggles
// of one vantle plug-in file in managed_toggles.cpp. What the two share
// (the admission's strict re-check, an installation's context, its write
// guards and target lock, the error and plan views) is declared here, for
// those files alone: nothing outside the managed frame includes it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "blocks/managed/engine/registry.hpp"
#include "blocks/managed/frame/managed_service.hpp"
#include "core/json/json.hpp"
#include "core/payload/managed_call.hpp"
#include "core/payload/task_error.hpp"

namespace ridod::managed::service_parts {

blocks::UtcInstant utc_now();
json::Value error_value(TaskError code, std::optional<std::string> reason = std::nullopt,
                        std::optional<std::string> message = std::nullopt);
Result<json::Value, json::Value> fail_code(TaskError code);
// The admission for a group, with the strict permit re-check passed.
Result<ManagedAdmission, TaskError> admit_strict(const ManagedAdmit& admit, PermissionGroup group);
// The slot folder bound to the installation whose marker is still its own.
std::optional<std::filesystem::path> bound_slot_folder(const ManagedService& service, const std::filesystem::path& root,
                                                       const std::string& install_id);
Result<ManagedInstallContext, TaskError> resolve_context(const ManagedService& service, const Scope& scope);
WriteGuards guards_for(const ManagedService& service, const ManagedInstallContext& context,
                       const RegisteredOperation* operation = nullptr);
// The community-mods operation slot for work on a "pbz" installation.
std::optional<std::shared_ptr<void>> take_mod_operation(const ManagedService& service, std::string_view game);
std::optional<TargetLockGuard> lock_target(ManagedService& service, const Scope& scope, TargetLockMode mode);
blocks::ManagedWriteError write_error_of(const ManagedInstallError& error);
blocks::WriteRollback rollback_of(const RecoveryOutcome& recovery);
json::Value blocked_plan_view(const ManagedPlan& plan);
json::Object plan_summary_view(const ManagedChangeSummary& summary, bool waits_for_exit);

// A preview's ticket (a plan or a toggle) in its table, kept until it
// expires: a new one drops those that have, and a lookup answers only one
// that has not.
template <typename Prepared>
void keep_ticket(std::mutex& mutex, std::map<std::string, Prepared>& table, const std::string& plan_id,
                 Prepared prepared) {
  std::lock_guard guard(mutex);
  const auto now = std::chrono::system_clock::now();
  std::erase_if(table, [&](const auto& entry) { return !(entry.second.expires_at > now); });
  table.insert_or_assign(plan_id, std::move(prepared));
}

template <typename Prepared>
std::optional<Prepared> find_ticket(std::mutex& mutex, const std::map<std::string, Prepared>& table,
                                    const std::string& plan_id) {
  std::lock_guard guard(mutex);
  const auto found = table.find(plan_id);
  if (found == table.end() || !(found->second.expires_at > std::chrono::system_clock::now())) return std::nullopt;
  return found->second;
}

// The toggles (managed_toggles.cpp).
Result<json::Value, json::Value> preview_toggle(ManagedService& service, const ManagedAdmit& admit,
                                                const payload::managed_args::RequestToggle& args);
std::optional<PreparedToggle> find_toggle(ManagedService& service, const std::string& plan_id);
Result<json::Value, json::Value> apply_toggle(ManagedService& service, ManagedAdmission& admission,
                                              blocks::ManagedStore::Registration registration,
                                              const std::string& plan_id, const PreparedToggle& toggle);
// The GTA6 page's list: its managed items and the plug-in files of the
// vantle folders.
Result<json::Value, json::Value> gta6_mods(ManagedService& service, const ManagedInstallContext& context);

}  // namespace ridod::managed::service_parts

#include "commands/ext_tools/removal_guard.hpp"

namespace ridod::ext_tools {

Result<InstallRegistration, std::string> ensure_game_runtime_not_installing(ToolInstallRegistry& registry) {
  auto registered = registry.register_install_task(std::string(game_runtime_registry_id), nullptr, std::nullopt);
  if (!registered) return fail(std::string(runtime_registration_refused_text));
  return std::move(*registered);
}

bool ToolRemovalSets::mark_tried(std::string_view id) {
  std::lock_guard lock(mutex_);
  return tried_.emplace(id).second;
}

bool ToolRemovalSets::was_tried(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return tried_.contains(id);
}

bool ToolRemovalSets::is_under_way(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return under_way_.contains(id);
}

ToolRemovalGuard::ToolRemovalGuard(std::shared_ptr<ToolRemovalSets> sets, std::string id, RuntimePermitHold permit,
                                   InstallRegistration registration)
    : sets_(std::move(sets)), id_(std::move(id)), permit_(std::move(permit)), registration_(std::move(registration)) {}

ToolRemovalGuard& ToolRemovalGuard::operator=(ToolRemovalGuard&& other) noexcept {
  if (this != &other) {
    release();
    sets_ = std::move(other.sets_);
    id_ = std::move(other.id_);
    permit_ = std::move(other.permit_);
    registration_ = std::move(other.registration_);
  }
  return *this;
}

ToolRemovalGuard::~ToolRemovalGuard() { release(); }

void ToolRemovalGuard::release() noexcept {
  if (!sets_) return;
  {
    std::lock_guard lock(sets_->mutex_);
    sets_->under_way_.erase(id_);
  }
  { auto ended = std::move(registration_); }
  permit_.reset();
  sets_.reset();
}

Result<ToolRemovalGuard, RemovalRefusal> begin_tool_removal_guard(const std::shared_ptr<ToolRemovalSets>& sets,
                                                                  const std::string& id,
                                                                  const std::function<RuntimePermitHold()>& take_permit,
                                                                  ToolInstallRegistry& registry) {
  std::lock_guard lock(sets->mutex_);
  if (sets->tried_.contains(id)) return fail(RemovalRefusal::already_tried);
  if (!sets->under_way_.emplace(id).second) return fail(RemovalRefusal::operation_busy);
  // From here every refusal takes the mark back: a refused removal is not
  // under way.
  RuntimePermitHold permit = take_permit ? take_permit() : RuntimePermitHold{};
  if (!permit) {
    sets->under_way_.erase(id);
    return fail(RemovalRefusal::operation_busy);
  }
  auto registered = ensure_game_runtime_not_installing(registry);
  if (!registered) {
    permit.reset();
    sets->under_way_.erase(id);
    return fail(RemovalRefusal::job_busy);
  }
  return ToolRemovalGuard(sets, id, std::move(permit), std::move(*registered));
}

}  // namespace ridod::ext_tools

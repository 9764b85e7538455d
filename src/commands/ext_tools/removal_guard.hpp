// The admission of an automatic tool removal, and the registration under
// which game-runtime work keeps tool installs and starts out.
//
// `ensure_game_runtime_not_installing` registers the reserved id
// "@game-runtime" in the install registry: granted only while no tool
// installs and the registry is not closing; while the caller holds it, no
// install registers and no tool starts.
//
// `begin_tool_removal_guard` admits one automatic removal. Under the lock
// of the removal sets it refuses, in this order:
//   already_tried  the tool's automatic removal was tried in this run;
//   operation_busy a removal of the tool is under way, or the runtime
//                  operation permit is taken;
//   job_busy       the "@game-runtime" registration is refused.
// What promises the guard makes:
// - a refusal leaves nothing taken: the tool is not left marked "removal
//   under way", the permit is given back, nothing stays registered;
// - a granted guard holds the tool's "under way" mark, the permit and
//   the registration until it is dropped, and gives all three back then;
// - the tried set only grows (`mark_tried`), for the life of the program.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "commands/ext_tools/install_registry.hpp"
#include "core/base/result.hpp"

namespace ridod::ext_tools {

inline constexpr std::string_view runtime_registration_refused_text = "工具正在安装或Lanternhall正在退出";

// Held for the whole of a game-runtime or mod operation.
Result<InstallRegistration, std::string> ensure_game_runtime_not_installing(ToolInstallRegistry& registry);

// The runtime operation permit, opaque here: empty when none was free.
using RuntimePermitHold = std::shared_ptr<void>;

enum class RemovalRefusal : std::uint8_t { already_tried = 0, operation_busy = 1, job_busy = 2 };

class ToolRemovalGuard;
class ToolRemovalSets;
Result<ToolRemovalGuard, RemovalRefusal> begin_tool_removal_guard(const std::shared_ptr<ToolRemovalSets>& sets,
                                                                  const std::string& id,
                                                                  const std::function<RuntimePermitHold()>& take_permit,
                                                                  ToolInstallRegistry& registry);

// The tried and under-way sets of automatic removals, behind one lock.
class ToolRemovalSets {
public:
  // True when the id was not tried before.
  bool mark_tried(std::string_view id);
  bool was_tried(std::string_view id) const;
  bool is_under_way(std::string_view id) const;

private:
  friend class ToolRemovalGuard;
  friend Result<ToolRemovalGuard, RemovalRefusal> begin_tool_removal_guard(
      const std::shared_ptr<ToolRemovalSets>& sets, const std::string& id,
      const std::function<RuntimePermitHold()>& take_permit, ToolInstallRegistry& registry);
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> tried_;
  std::set<std::string, std::less<>> under_way_;
};

class ToolRemovalGuard {
public:
  ToolRemovalGuard(std::shared_ptr<ToolRemovalSets> sets, std::string id, RuntimePermitHold permit,
                   InstallRegistration registration);
  ToolRemovalGuard(ToolRemovalGuard&&) noexcept = default;
  ToolRemovalGuard& operator=(ToolRemovalGuard&&) noexcept;
  ToolRemovalGuard(const ToolRemovalGuard&) = delete;
  ToolRemovalGuard& operator=(const ToolRemovalGuard&) = delete;
  ~ToolRemovalGuard();

  const std::string& id() const { return id_; }

private:
  void release() noexcept;
  std::shared_ptr<ToolRemovalSets> sets_;
  std::string id_;
  RuntimePermitHold permit_;
  InstallRegistration registration_;
};

}  // namespace ridod::ext_tools

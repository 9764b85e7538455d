// The vocabulary of the block task service: the seven task kinds and their
// journal files and permission groups, the finished-status test, operation
// ids, task keys, and the admitted caller of a block-host call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/payload/permission_groups.hpp"
#include "core/payload/task_error.hpp"
#include "core/payload/task_scope.hpp"
#include "core/payload/task_snapshot.hpp"

namespace ridod::blocks {

using payload::Binding;
using payload::PermissionGroup;
using payload::RequestKey;
using payload::Scope;
using payload::TaskError;

// In this order; the order fixes the group tables.
enum class TaskKind : std::uint8_t { download, managed, save, cloud_save, configuration, log_export, cache_cleanup };

struct TaskKindInfo {
  std::string_view journal_file;
  PermissionGroup start_group;
  PermissionGroup read_group;
  // After its journal was set aside: start empty (true) or refuse the load
  // with unavailable so that the owning host decides (false).
  bool empty_after_damage;
};
const TaskKindInfo& task_kind_info(TaskKind kind);

// The finished test on a state's "status" text.
bool task_status_text_is_terminal(TaskKind kind, std::string_view status);
// The finished test on a state value: its member "status" when that is a
// string; anything else is not finished.
bool task_value_is_terminal(TaskKind kind, const json::Value& state);
template <class State>
bool task_status_is_terminal(TaskKind kind, const State& state) {
  auto value = json::to_value(state);
  if (!value) return false;
  return task_value_is_terminal(kind, *value);
}

// "mods-<pid>-<ns since 1970>-<counter>", each part lowercase hexadecimal.
std::string generate_operation_id();

// 1 to 64 bytes of A-Z, a-z, 0-9, "-" and "_".
bool is_valid_task_key(std::string_view key);

// "InvalidParams", "NotPermitted", ... as the start-up log lines name codes.
std::string_view task_error_name(TaskError code);

// ---- Admission ---------------------------------------------------------------------
// What the block-host gate knows about one mounted page: whether it is still
// the mounted page of its block, and whether it still holds its permit. The
// gate flips these; the task service only reads them.
class PagePermit {
public:
  void unmount() noexcept { mounted_.store(false, std::memory_order_release); }
  void revoke_permit() noexcept { holds_permit_.store(false, std::memory_order_release); }
  bool mounted() const noexcept { return mounted_.load(std::memory_order_acquire); }
  bool holds_permit() const noexcept { return holds_permit_.load(std::memory_order_acquire); }

private:
  std::atomic<bool> mounted_{true};
  std::atomic<bool> holds_permit_{true};
};

// The admission check of a caller. It is plain data read under the store
// lock: it cannot run code of its own, so it can never call back into a
// store (or take any other lock) while a store holds its mutex.
class AdmissionCheck {
public:
  AdmissionCheck() = default;
  explicit AdmissionCheck(std::shared_ptr<const PagePermit> permit) : permit_(std::move(permit)) {}
  // Strict: still mounted and still holding the permit. Otherwise: mounted.
  bool operator()(bool strict) const noexcept {
    if (!permit_) return false;
    return strict ? permit_->mounted() && permit_->holds_permit() : permit_->mounted();
  }

private:
  std::shared_ptr<const PagePermit> permit_;
};

// The admitted caller of a block-host call.
struct BlockCaller {
  Binding binding;
  AdmissionCheck admission;
  PermissionGroup group = PermissionGroup::download_read;
};

// The identity of a snapshot a caller last saw.
struct Expected {
  std::string operation_id;
  std::uint64_t revision = 0;
};
template <class State>
Expected expected_of(const payload::Snapshot<State>& snapshot) {
  return Expected{snapshot.operation_id, snapshot.revision};
}

}  // namespace ridod::blocks

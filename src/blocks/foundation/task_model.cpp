#include "blocks/foundation/task_model.hpp"

#include <array>
#include <atomic>
#include <chrono>

#include "platform/system.hpp"

namespace ridod::blocks {

namespace {

using G = PermissionGroup;

constexpr std::array<TaskKindInfo, 7> kinds = {{
    {"download-tasks.json", G::download, G::download_read, true},
    {"managed-tasks.json", G::managed, G::managed_read, false},
    {"save-tasks.json", G::save, G::save_read, false},
    {"cloud-save-tasks.json", G::save_cloud, G::save_cloud_read, true},
    {"config-tasks.json", G::config, G::config_read, false},
    {"log-exports.json", G::logs, G::logs_read, true},
    {"cache-cleanups.json", G::cache, G::cache, true},
}};

__extension__ typedef unsigned __int128 U128;

std::string hex(U128 n) {
  if (n == 0) return "0";
  std::string out;
  while (n != 0) {
    out.insert(out.begin(), "0123456789abcdef"[static_cast<unsigned>(n & 0xF)]);
    n >>= 4;
  }
  return out;
}

std::atomic<std::uint64_t> operation_counter{0};

}  // namespace

const TaskKindInfo& task_kind_info(TaskKind kind) { return kinds[static_cast<std::size_t>(kind)]; }

bool task_status_text_is_terminal(TaskKind kind, std::string_view status) {
  if (status == "failed" || status == "cancelled") return true;
  if (status == "ready") return kind == TaskKind::download;
  if (status == "succeeded") return kind != TaskKind::download;
  if (status == "partial") {
    return kind == TaskKind::managed || kind == TaskKind::configuration || kind == TaskKind::log_export ||
           kind == TaskKind::cache_cleanup;
  }
  if (status == "rolled_back") return kind == TaskKind::save;
  return false;
}

bool task_value_is_terminal(TaskKind kind, const json::Value& state) {
  if (!state.is_object()) return false;
  const json::Value* status = state.as_object().find("status");
  if (status == nullptr || !status->is_string()) return false;
  return task_status_text_is_terminal(kind, status->as_string());
}

std::string generate_operation_id() {
  const auto since_epoch = platform::wall_now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const U128 ns = nanos > 0 ? static_cast<U128>(nanos) : 0;
  const std::uint64_t counter = operation_counter.fetch_add(1, std::memory_order_relaxed);
  return "mods-" + hex(platform::current_process_id()) + "-" + hex(ns) + "-" + hex(counter);
}

bool is_valid_task_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (const char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string_view task_error_name(TaskError code) {
  static constexpr std::array<std::string_view, payload::task_error_count> names = {
      "InvalidParams", "NotPermitted", "Unavailable", "Cancelled", "Busy", "Failed", "Offline", "NotLoggedIn", "NotInstalled"};
  return names[static_cast<std::size_t>(code)];
}

}  // namespace ridod::blocks

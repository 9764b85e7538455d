#include "platform/fault_injection.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/errno_map.hpp"

namespace ridod::platform {
namespace {

struct ArmedFault {
  FsOp op;
  std::filesystem::path path;
  std::int32_t code;
  int remaining;
};

std::mutex& faults_mutex() {
  static std::mutex m;
  return m;
}

std::vector<ArmedFault>& faults() {
  static std::vector<ArmedFault> list;
  return list;
}

// Read without the lock on the hot path: file operations in production never
// arm anything.
std::atomic<bool>& any_armed() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

void arm_fault(FsOp op, const std::filesystem::path& path, std::int32_t code, int count) {
  std::lock_guard lock(faults_mutex());
  faults().push_back({op, path.lexically_normal(), code, count});
  any_armed().store(true, std::memory_order_release);
}

void clear_faults() {
  std::lock_guard lock(faults_mutex());
  faults().clear();
  any_armed().store(false, std::memory_order_release);
}

std::optional<IoError> take_fault(FsOp op, const std::filesystem::path& path) {
  if (!any_armed().load(std::memory_order_acquire)) {
    return std::nullopt;
  }
  const auto normal = path.lexically_normal();
  std::lock_guard lock(faults_mutex());
  auto& list = faults();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((it->op == FsOp::any || it->op == op) && it->path == normal) {
      const auto code = it->code;
      if (--it->remaining <= 0) {
        list.erase(it);
      }
      if (list.empty()) {
        any_armed().store(false, std::memory_order_release);
      }
      return IoError::from_os(code, system_message_for_code(code));
    }
  }
  return std::nullopt;
}

}  // namespace ridod::platform

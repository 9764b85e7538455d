#include "shell/core/program_host.hpp"

#include <mutex>
#include <shared_mutex>

namespace ridod::shell {

bool ShellHostCell::with_host(const std::function<void(ShellHost&)>& fn) const {
  // Held across the call: the shell clears the cell only between calls, so
  // no call runs into a shell being destroyed.
  std::shared_lock lock(mutex_);
  if (host_ == nullptr) return false;
  fn(*host_);
  return true;
}

void ShellHostCell::clear() {
  std::unique_lock lock(mutex_);
  host_ = nullptr;
}

}  // namespace ridod::shell

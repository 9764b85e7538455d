/*
 * Passes a task's uncollected exception to the installed handler, or to standard error when none
 * is set or the handler itself throws.
 */
#include "core/async/spawn.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace ridod::async {
namespace {

std::mutex handler_mutex;
UnobservedFailureHandler& handler_slot() {
  static UnobservedFailureHandler handler;
  return handler;
}

void write_to_stderr(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unobserved task failure: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "unobserved task failure: unknown exception\n");
  }
}

}  // namespace

void set_unobserved_failure_handler(UnobservedFailureHandler handler) {
  std::lock_guard lock(handler_mutex);
  handler_slot() = std::move(handler);
}

void report_unobserved_failure(std::exception_ptr exception) noexcept {
  // Null stands for an abandoned task, which has no exception to report.
  if (!exception) {
    return;
  }
  // The handler runs from a copy with the mutex released, so it may install another handler
  // without deadlocking on handler_mutex.
  UnobservedFailureHandler handler;
  {
    std::lock_guard lock(handler_mutex);
    handler = handler_slot();
  }
  try {
    if (handler) {
      handler(exception);
    } else {
      write_to_stderr(exception);
    }
  } catch (...) {
    write_to_stderr(exception);
  }
}

namespace detail {
void block_on_from_io_thread() {
  std::fputs("block_on called on an io thread of the same runtime\n", stderr);
  std::abort();
}
}  // namespace detail

}  // namespace ridod::async

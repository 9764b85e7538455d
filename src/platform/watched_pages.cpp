#include "platform/watched_pages.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/watched_pages_fault.hpp"

namespace ridod::platform {
namespace {

// What the handler reads lives in lock-free atomics and one fixed array:
// the handler may run between any two instructions of the code that
// changes them (the watched block's owner writes to it).
std::atomic<std::uintptr_t> watched_from{0};  // whole pages, read-only until written
std::atomic<std::uintptr_t> watched_to{0};
std::atomic<std::uintptr_t> page_bytes{4096};
std::atomic<std::size_t> written_count{0};
std::uintptr_t written[watched_pages_max];
std::atomic<bool> watch_given_up{false};

// The block as the caller gave it, partial end pages included.
bool watching = false;
std::uintptr_t block_start = 0;
std::uintptr_t block_end = 0;

struct sigaction handler_before {};
bool handler_installed = false;

void reset_to_default(int signal) noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)sigaction(signal, &action, nullptr);
}

// Hands the fault to the handler that was installed before ours, as the
// system would have: a one-shot handler is reset first, and under the
// default action a fault of the hardware repeats when we return, now
// ending the process with its own state, while a sent signal is sent again.
void pass_on(int signal, siginfo_t* info, void* context) noexcept {
  const struct sigaction& before = handler_before;
  const bool default_action =
      (before.sa_flags & SA_SIGINFO) == 0 && (before.sa_handler == SIG_DFL || before.sa_handler == SIG_IGN);
  if (default_action || (before.sa_flags & SA_RESETHAND) != 0) reset_to_default(signal);
  if (default_action) {
    if (info == nullptr || info->si_code <= 0) (void)raise(signal);
    return;
  }
  if ((before.sa_flags & SA_SIGINFO) != 0) {
    before.sa_sigaction(signal, info, context);
  } else {
    before.sa_handler(signal);
  }
}

void on_fault(int signal, siginfo_t* info, void* context) {
  if (resolve_watched_write(info)) return;
  pass_on(signal, info, context);
}

// Once per process: a handler installed again over one installed after
// ours that passes faults on to ours would make the two pass to each other.
bool install_handler() {
  if (handler_installed) return true;
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  handler_installed = sigaction(SIGSEGV, &action, &handler_before) == 0;
  return handler_installed;
}

bool protect(std::uintptr_t from, std::uintptr_t to, int access) noexcept {
  return to <= from || ::mprotect(reinterpret_cast<void*>(from), to - from, access) == 0;
}

void zero(std::uintptr_t from, std::uintptr_t to) {
  if (to > from) std::memset(reinterpret_cast<void*>(from), 0, to - from);
}

}  // namespace

bool resolve_watched_write(const siginfo_t* info) noexcept {
  if (info == nullptr || info->si_signo != SIGSEGV || info->si_code != SEGV_ACCERR) return false;
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const std::uintptr_t from = watched_from.load();
  const std::uintptr_t to = watched_to.load();
  if (at < from || at >= to) return false;
  const std::uintptr_t page = page_bytes.load();
  const std::uintptr_t start = at / page * page;
  const std::size_t count = written_count.load();
  // A recorded page is writable already: a fault there is no first write.
  for (std::size_t i = 0; i < count; ++i) {
    if (written[i] == start) return false;
  }
  if (count < watched_pages_max && protect(start, start + page, PROT_READ | PROT_WRITE)) {
    written[count] = start;
    written_count.store(count + 1);
    return true;
  }
  // Too many pages, or the system would not split the block further: the
  // whole block becomes writable and its writes are no longer known.
  if (!protect(from, to, PROT_READ | PROT_WRITE)) return false;
  watched_from.store(0);
  watched_to.store(0);
  watch_given_up.store(true);
  return true;
}

PageWatch watch_page_writes(void* data, std::size_t len) {
  stop_watching_page_writes();
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (page == 0 || !install_handler()) return PageWatch::unavailable;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t end = start + len;
  std::uintptr_t from = (start + page - 1) / page * page;
  std::uintptr_t to = end / page * page;
  if (to <= from) from = to = end;  // no whole page: all of it is an end
  page_bytes.store(page);
  written_count.store(0);
  watch_given_up.store(false);
  if (!protect(from, to, PROT_READ)) {
    // A refused change may still have reached some of the pages.
    if (!protect(from, to, PROT_READ | PROT_WRITE)) std::abort();
    return PageWatch::unavailable;
  }
  watched_from.store(from);
  watched_to.store(to);
  watching = true;
  block_start = start;
  block_end = end;
  return PageWatch::watching;
}

WrittenPages clear_written_pages() {
  if (!watching) return WrittenPages::unknown;
  if (watch_given_up.load()) {
    watching = false;
    return WrittenPages::unknown;
  }
  const std::uintptr_t from = watched_from.load();
  const std::uintptr_t to = watched_to.load();
  zero(block_start, from == to ? block_end : from);
  if (from != to) zero(to, block_end);
  const std::uintptr_t page = page_bytes.load();
  const std::size_t count = written_count.load();
  for (std::size_t i = 0; i < count; ++i) zero(written[i], written[i] + page);
  return WrittenPages::cleared;
}

void stop_watching_page_writes() {
  if (!watching) return;
  const std::uintptr_t from = watched_from.load();
  const std::uintptr_t to = watched_to.load();
  // Nothing else is safe to do if the system refuses (here and above): the
  // caller is about to free, move or write the block, and a read-only page
  // left behind would fault in its next owner with nobody to resolve it.
  if (!protect(from, to, PROT_READ | PROT_WRITE)) std::abort();
  watched_from.store(0);
  watched_to.store(0);
  written_count.store(0);
  watching = false;
}

}  // namespace ridod::platform

#include "platform/crash_capture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "platform/errno_map.hpp"
#include "platform/watched_pages_fault.hpp"

namespace ridod::platform {
namespace {

constexpr std::size_t crash_buffer_bytes = crash_context_max_bytes + crash_message_max_bytes + 256;

struct ContextBuffer {
  std::array<char, crash_context_max_bytes> bytes{};
  std::size_t size = 0;
};

// Two buffers: writers fill the one not in use and then flip the index, so
// a handler never reads a buffer that is being written.
ContextBuffer context_buffers[2];
std::atomic<int> context_current{0};
std::mutex context_writers;

std::atomic<int> note_fd{-1};
std::atomic<bool> note_written{false};
char note_buffer[crash_buffer_bytes];
char message_buffer[crash_message_max_bytes];
std::size_t message_size = 0;
std::terminate_handler previous_terminate = nullptr;
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
alignas(16) char alternate_stack[64 * 1024];

std::size_t append_bytes(std::size_t at, const char* bytes, std::size_t size) noexcept {
  if (at >= crash_buffer_bytes) return at;
  const std::size_t room = crash_buffer_bytes - at;
  const std::size_t n = size < room ? size : room;
  std::memcpy(note_buffer + at, bytes, n);
  return at + n;
}

std::size_t append_literal(std::size_t at, const char* text) noexcept { return append_bytes(at, text, std::strlen(text)); }

std::size_t append_number(std::size_t at, long long value) noexcept {
  char digits[24];
  std::size_t n = 0;
  const bool negative = value < 0;
  unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) at = append_literal(at, "-");
  while (n > 0) at = append_bytes(at, &digits[--n], 1);
  return at;
}

const char* signal_name(int signal) noexcept {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Async-signal-safe: formats into static storage and writes the note.
void write_note(const char* message, std::size_t size) noexcept {
  const int fd = note_fd.load();
  if (fd < 0 || note_written.exchange(true)) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::size_t at = append_literal(0, "ridod-crash 1\nat ");
  at = append_number(at, static_cast<long long>(now.tv_sec));
  at = append_literal(at, "\nmessage ");
  at = append_bytes(at, message, size);
  at = append_literal(at, "\n\n");
  const ContextBuffer& context = context_buffers[context_current.load()];
  at = append_bytes(at, context.bytes.data(), context.size);
  std::size_t done = 0;
  while (done < at) {
    const ssize_t n = pwrite(fd, note_buffer + done, at - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  (void)ftruncate(fd, static_cast<off_t>(done));
  (void)fsync(fd);
}

void on_fatal_signal(int signal, siginfo_t* info, void*) {
  // A first write to a page being watched is no crash: the watch makes the
  // page writable and the write goes on. Installed after the watch's own
  // handler, this one would otherwise end the process there.
  if (resolve_watched_write(info)) return;
  const int saved = errno;
  std::size_t at = 0;
  char text[64];
  const char* prefix = "fatal signal ";
  const char* name = signal_name(signal);
  for (const char* p = prefix; *p != '\0'; ++p) text[at++] = *p;
  for (const char* p = name; *p != '\0' && at < sizeof(text); ++p) text[at++] = *p;
  write_note(text, at);
  errno = saved;
  // Back to the default action (not by SA_RESETHAND, which would drop this
  // handler at the first resolved write): the crash ends the process as it
  // would have without us.
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  (void)sigaction(signal, &default_action, nullptr);
  raise(signal);
}

// Keeps a message on one line and within its buffer.
void set_message(std::string_view text) noexcept {
  std::size_t n = 0;
  for (char c : text) {
    if (n >= crash_message_max_bytes) break;
    message_buffer[n++] = (c == '\n' || c == '\r') ? ' ' : c;
  }
  message_size = n;
}

void on_terminate() {
  std::string message = "uncaught exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      message += ": ";
      message += error.what();
    } catch (...) {
    }
  }
  set_message(message);
  write_note(message_buffer, message_size);
  if (previous_terminate != nullptr && previous_terminate != on_terminate) previous_terminate();
  std::abort();
}

}  // namespace

Result<void, IoError> arm_crash_capture(const std::filesystem::path& note_file) {
  const int fd = ::open(note_file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(io_error_from_errno(errno));
  const int old = note_fd.exchange(fd);
  if (old >= 0) ::close(old);
  note_written = false;

  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof(alternate_stack);
  (void)sigaltstack(&stack, nullptr);
  struct sigaction action{};
  action.sa_sigaction = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int signal : fatal_signals) {
    if (sigaction(signal, &action, nullptr) != 0) return fail(io_error_from_errno(errno));
  }
  const std::terminate_handler before = std::set_terminate(on_terminate);
  if (before != on_terminate) previous_terminate = before;
  return ok;
}

void set_crash_context_text(std::string_view text) noexcept {
  std::lock_guard lock(context_writers);
  const int next = 1 - context_current.load();
  ContextBuffer& buffer = context_buffers[next];
  if (text.size() > crash_context_max_bytes) text = text.substr(text.size() - crash_context_max_bytes);
  // An empty view may carry no pointer at all.
  if (!text.empty()) std::memcpy(buffer.bytes.data(), text.data(), text.size());
  buffer.size = text.size();
  context_current.store(next);
}

}  // namespace ridod::platform

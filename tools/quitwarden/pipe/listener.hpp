// The listening side of the installer quit pipe, run by ridod_tidewell on a
// thread of its own. A request that names this very process is handed to
// the main thread, where it takes the program's deferred exit; anything
// else is answered "not for this process" and never reaches the main
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "core/base/result.hpp"
#include "quitwarden/pipe/guard_error.hpp"
#include "quitwarden/pipe/identity.hpp"
#include "quitwarden/pipe/local_pipe.hpp"
#include "quitwarden/pipe/protocol.hpp"

namespace ridod::quitwarden {

struct ListenerTimings {
  std::chrono::milliseconds deadline{3000};       // per connection
  std::chrono::milliseconds handoff_wait{2000};   // for the main thread to take a request
  std::chrono::milliseconds recovery_retry{100};  // between attempts to re-create the pipe
};

// What the desktop shell lends the listener.
struct MainThreadHandOff {
  // Queues a task on the main thread; false when it cannot be queued. A
  // task that is dropped without running counts as a refusal.
  std::function<bool(std::function<void()>)> post;
  // Runs on the main thread: begins the deferred exit; true when it began,
  // false when it was refused.
  std::function<bool()> begin_deferred_exit;
};

enum class ListenerVariant {
  normal,                 // a matching request asks the program to exit
  uninstall_preparation,  // every matching request is answered busy
};

// Receives the listener's recovery lines.
using ListenerLog = std::function<void(std::string_view)>;

inline constexpr std::string_view listener_recovering_line = "[installer-exit] pipe listener recovering";
inline constexpr std::string_view endpoint_unavailable_line = "[installer-exit] local exit endpoint unavailable";
inline constexpr std::string_view uninstall_endpoint_unavailable_line =
    "[installer-exit] uninstall preparation endpoint unavailable";

// Hands one request to the main thread and waits for its answer: exiting
// only when the deferred exit began. Busy when posting fails, the exit was
// refused, the main thread did not take the request within `wait` (it then
// never acts on it), or the task failed. Once the main thread has taken
// the request, its answer is awaited without a limit.
QuitReplyStatus answer_installer_quit_request(const MainThreadHandOff& hand_off,
                                              std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

struct ListenerSetup {
  ListenerVariant variant = ListenerVariant::normal;
  ProcessIdentity own;            // the identity requests must name
  MainThreadHandOff hand_off;     // normal variant only
  ListenerLog log;                // where recovery lines go
  ListenerTimings timings;
};

// Serves one accepted connection: reads the request, judges it, answers
// and reads the acknowledgement, all before one deadline. Returns the
// status that was due, or nothing when the deadline passed before the
// answer (then nothing is written).
std::optional<QuitReplyStatus> serve_quit_connection(const PipeConnection& connection, const ListenerSetup& setup);

// A running listener. Destroying it (or `stop`) sets the stop flag and
// waits for the thread, which closes the pipe and removes its name.
class InstallerQuitEndpoint {
public:
  InstallerQuitEndpoint(const InstallerQuitEndpoint&) = delete;
  InstallerQuitEndpoint& operator=(const InstallerQuitEndpoint&) = delete;
  ~InstallerQuitEndpoint();

  void stop();
  const ProcessIdentity& identity() const noexcept { return setup_.own; }

  // Starts a listener for `setup`, whose identity has been read. Fails
  // with GuardError::request when the pipe cannot be created or the
  // thread cannot start.
  static Result<std::unique_ptr<InstallerQuitEndpoint>, GuardError> start(ListenerSetup setup);

private:
  friend std::unique_ptr<InstallerQuitEndpoint> start_installer_quit_endpoint(MainThreadHandOff, ListenerLog,
                                                                              ListenerTimings);
  explicit InstallerQuitEndpoint(ListenerSetup setup) : setup_(std::move(setup)) {}
  // Starts the thread on a pipe already made; nothing when the system
  // refuses the thread.
  static std::unique_ptr<InstallerQuitEndpoint> launch(ListenerSetup setup, QuitPipeServer server);
  void run(QuitPipeServer server);

  ListenerSetup setup_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The listener of the uninstall-preparation mode: reads the own identity
// (12 when it cannot) and creates the pipe (15). Its recovery lines go to
// the error stream unless `log` is given.
Result<std::unique_ptr<InstallerQuitEndpoint>, GuardError> start_uninstall_quit_endpoint(
    ListenerLog log = {}, ListenerTimings timings = {});

// The listener of a normal start. On a failure to read the identity or to
// create the pipe it logs "[installer-exit] local exit endpoint
// unavailable" and returns nothing; the program runs on without it. When
// the system refuses to start the thread, the program stops.
std::unique_ptr<InstallerQuitEndpoint> start_installer_quit_endpoint(MainThreadHandOff hand_off, ListenerLog log,
                                                                     ListenerTimings timings = {});

}  // namespace ridod::quitwarden

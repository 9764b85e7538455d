#include "quitwarden/pipe/listener.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/process.hpp"
#include "platform/system.hpp"

namespace ridod::quitwarden {
namespace {

// The meeting point of the listener and the main thread for one request.
// `flag`: 0 not taken yet, 1 taken by the main thread, 2 abandoned by the
// listener; whoever changes it from 0 first decides.
struct Rendezvous {
  std::atomic<std::uint8_t> flag{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<bool> began;
  bool closed = false;

  void send(bool value) {
    {
      std::lock_guard lock(mutex);
      if (!began && !closed) began = value;
    }
    changed.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    changed.notify_all();
  }
};

// Closes the channel when the last copy of the posted task goes away, so a
// task that the main thread drops without running reads as a refusal.
struct ChannelCloser {
  explicit ChannelCloser(std::shared_ptr<Rendezvous> r) : rendezvous(std::move(r)) {}
  ChannelCloser(const ChannelCloser&) = delete;
  ChannelCloser& operator=(const ChannelCloser&) = delete;
  ~ChannelCloser() { rendezvous->close(); }
  std::shared_ptr<Rendezvous> rendezvous;
};

void write_error_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

QuitReplyStatus answer_installer_quit_request(const MainThreadHandOff& hand_off, std::chrono::milliseconds wait) {
  if (!hand_off.post) return QuitReplyStatus::busy;
  auto rendezvous = std::make_shared<Rendezvous>();
  auto closer = std::make_shared<ChannelCloser>(rendezvous);
  auto begin = hand_off.begin_deferred_exit;
  std::function<void()> task = [closer, begin]() {
    Rendezvous& r = *closer->rendezvous;
    std::uint8_t expected = 0;
    if (!r.flag.compare_exchange_strong(expected, 1)) return;  // the listener gave up on it
    try {
      r.send(begin && begin());
    } catch (...) {
      r.close();
    }
  };
  closer.reset();
  if (!hand_off.post(std::move(task))) return QuitReplyStatus::busy;

  std::unique_lock lock(rendezvous->mutex);
  const auto answered = [&] { return rendezvous->began.has_value() || rendezvous->closed; };
  if (!rendezvous->changed.wait_for(lock, wait, answered)) {
    std::uint8_t expected = 0;
    if (rendezvous->flag.compare_exchange_strong(expected, 2)) return QuitReplyStatus::busy;
    // The main thread is inside the deferred exit: its answer decides.
    rendezvous->changed.wait(lock, answered);
  }
  return rendezvous->began.value_or(false) ? QuitReplyStatus::exiting : QuitReplyStatus::busy;
}

std::optional<QuitReplyStatus> serve_quit_connection(const PipeConnection& connection, const ListenerSetup& setup) {
  const PipeDeadline deadline = platform::monotonic_now() + setup.timings.deadline;
  // Only a process of this user (or the superuser) may ask; anyone else
  // gets no answer.
  auto peer = connection.peer();
  if (!peer || !accepts_quit_client(*peer, platform::current_user_id())) return std::nullopt;

  QuitReplyStatus status = QuitReplyStatus::not_for_this_process;
  if (auto header = pipe_read_exact(connection, quit_request_header_size, deadline)) {
    if (const auto units = quit_request_path_units(*header)) {
      if (auto rest = pipe_read_exact(connection, 2 * static_cast<std::size_t>(*units), deadline)) {
        header->insert(header->end(), rest->begin(), rest->end());
        const auto request = decode_quit_request(*header);
        if (request && same_process_identity(*request, setup.own)) {
          if (setup.variant == ListenerVariant::uninstall_preparation) {
            status = QuitReplyStatus::busy;
          } else {
            try {
              status = answer_installer_quit_request(setup.hand_off, setup.timings.handoff_wait);
            } catch (...) {
              if (setup.log) setup.log(listener_recovering_line);
              status = QuitReplyStatus::busy;
            }
          }
        }
      }
    }
  }
  if (platform::monotonic_now() >= deadline) return std::nullopt;
  const auto reply = encode_quit_reply(status);
  if (pipe_write_all(connection, reply, deadline)) {
    (void)pipe_read_exact(connection, 1, deadline);  // the acknowledgement; its value does not matter
  }
  return status;
}

InstallerQuitEndpoint::~InstallerQuitEndpoint() { stop(); }

void InstallerQuitEndpoint::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<InstallerQuitEndpoint>, GuardError> InstallerQuitEndpoint::start(ListenerSetup setup) {
  auto server = QuitPipeServer::create(setup.own);
  if (!server) return fail(server.error());
  auto endpoint = launch(std::move(setup), std::move(*server));
  if (!endpoint) return fail(GuardError::request);
  return endpoint;
}

std::unique_ptr<InstallerQuitEndpoint> InstallerQuitEndpoint::launch(ListenerSetup setup, QuitPipeServer server) {
  std::unique_ptr<InstallerQuitEndpoint> endpoint(new InstallerQuitEndpoint(std::move(setup)));
  try {
    endpoint->thread_ = std::thread(&InstallerQuitEndpoint::run, endpoint.get(), std::move(server));
  } catch (const std::system_error&) {
    return nullptr;
  }
  return endpoint;
}

void InstallerQuitEndpoint::run(QuitPipeServer server) {
  const auto poll_step = pipe_poll_interval;
  while (!stop_.load()) {
    if (server.is_open()) {
      auto client = server.accept_client(poll_step);
      if (client) {
        if (*client) (void)serve_quit_connection(**client, setup_);
        continue;
      }
    }
    // The pipe failed: close it, say so once, and make a new one until that
    // works or the listener is stopped.
    server.close();
    if (setup_.log) setup_.log(listener_recovering_line);
    for (;;) {
      if (stop_.load()) return;
      if (auto fresh = QuitPipeServer::create(setup_.own)) {
        server = std::move(*fresh);
        break;
      }
      std::this_thread::sleep_for(setup_.timings.recovery_retry);
    }
  }
}

Result<std::unique_ptr<InstallerQuitEndpoint>, GuardError> start_uninstall_quit_endpoint(ListenerLog log,
                                                                                         ListenerTimings timings) {
  auto own = read_current_process_identity();
  if (!own) return fail(GuardError::target_path);
  ListenerSetup setup;
  setup.variant = ListenerVariant::uninstall_preparation;
  setup.own = std::move(*own);
  setup.log = log ? std::move(log) : ListenerLog(write_error_line);
  setup.timings = timings;
  return InstallerQuitEndpoint::start(std::move(setup));
}

std::unique_ptr<InstallerQuitEndpoint> start_installer_quit_endpoint(MainThreadHandOff hand_off, ListenerLog log,
                                                                     ListenerTimings timings) {
  auto own = read_current_process_identity();
  if (!own) {
    if (log) log(endpoint_unavailable_line);
    return nullptr;
  }
  ListenerSetup setup;
  setup.variant = ListenerVariant::normal;
  setup.own = std::move(*own);
  setup.hand_off = std::move(hand_off);
  setup.log = log;
  setup.timings = timings;
  auto server = QuitPipeServer::create(setup.own);
  if (!server) {
    if (log) log(endpoint_unavailable_line);
    return nullptr;
  }
  auto endpoint = InstallerQuitEndpoint::launch(std::move(setup), std::move(*server));
  if (!endpoint) {
    write_error_line("failed to spawn thread");
    std::abort();
  }
  return endpoint;
}

}  // namespace ridod::quitwarden

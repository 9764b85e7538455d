#include "quitwarden/pipe/client.hpp"

#include "platform/process.hpp"
#include "platform/system.hpp"
#include "quitwarden/pipe/local_pipe.hpp"
#include "quitwarden/pipe/protocol.hpp"

namespace ridod::quitwarden {

Result<QuitOutcome, GuardError> send_quit_request(const ProcessIdentity& target, std::uint32_t user,
                                                  std::chrono::milliseconds deadline) {
  const PipeDeadline until = platform::monotonic_now() + deadline;
  if (target.path.empty() || target.path.size() > max_path_units) return fail(GuardError::request);

  auto connection = connect_quit_pipe(user, target.pid, target.creation_time, until);
  if (!connection) {
    if (connection.error() == ConnectFailure::no_listener) return QuitOutcome::no_listener;
    return fail(GuardError::request);
  }
  // A pipe of that name served by another process, or by another user, is
  // never written to.
  auto peer = connection->peer();
  if (!peer || !accepts_quit_server(*peer, target.pid, user)) return fail(GuardError::request);

  if (!pipe_write_all(*connection, encode_quit_request(target), until)) return fail(GuardError::request);
  auto reply = pipe_read_exact(*connection, quit_reply_size, until);
  if (!reply) return fail(GuardError::request);
  const std::uint8_t ack[1] = {quit_acknowledgement};
  (void)pipe_write_all(*connection, ack, until);

  const auto status = judge_quit_reply(*reply);
  if (!status) return fail(GuardError::request);
  return *status == QuitReplyStatus::exiting ? QuitOutcome::exiting : QuitOutcome::busy;
}

Result<QuitOutcome, GuardError> send_quit_request(const ProcessIdentity& target, std::chrono::milliseconds deadline) {
  return send_quit_request(target, platform::current_user_id(), deadline);
}

}  // namespace ridod::quitwarden

#include "quitwarden/pipe/local_pipe.hpp"

#include <string>

#include "platform/process.hpp"
#include "quitwarden/pipe/protocol.hpp"

namespace ridod::quitwarden {

Result<std::vector<std::uint8_t>, PipeFailure> pipe_read_exact(const PipeConnection& connection, std::size_t count,
                                                               PipeDeadline deadline) {
  if (count > max_quit_request_size || !connection.is_open()) return fail(PipeFailure::failed);
  std::vector<std::uint8_t> buffer(count, 0);
  RIDOD_TRY_VOID(connection.read_exact(buffer, deadline));
  return buffer;
}

Result<void, PipeFailure> pipe_write_all(const PipeConnection& connection, std::span<const std::uint8_t> bytes,
                                         PipeDeadline deadline) {
  return connection.write_all(bytes, deadline);
}

std::filesystem::path quit_pipe_folder(std::uint32_t uid) { return platform::user_runtime_folder(uid); }

std::filesystem::path quit_pipe_path(std::uint32_t uid, std::uint32_t pid, std::uint64_t creation_time) {
  return quit_pipe_folder(uid) / format_quit_pipe_name(pid, creation_time);
}

std::filesystem::path quit_pipe_path(std::uint32_t pid, std::uint64_t creation_time) {
  return quit_pipe_path(platform::current_user_id(), pid, creation_time);
}

bool accepts_quit_client(const platform::PeerCredentials& peer, std::uint32_t own_uid) noexcept {
  return peer.uid == own_uid || peer.uid == 0;
}

bool accepts_quit_server(const platform::PeerCredentials& peer, std::uint32_t target_pid,
                         std::uint32_t target_uid) noexcept {
  return peer.pid == target_pid && peer.uid == target_uid;
}

Result<PipeConnection, ConnectFailure> connect_quit_pipe(std::uint32_t uid, std::uint32_t pid,
                                                         std::uint64_t creation_time, PipeDeadline deadline) {
  const std::string name = format_quit_pipe_name(pid, creation_time);
  const std::filesystem::path folder = quit_pipe_folder(uid);
  if (platform::check_private_folder(folder, uid) == platform::FolderCheck::trusted) {
    auto connected = PipeConnection::connect(folder / name, deadline);
    if (connected || connected.error() != ConnectFailure::no_listener) return connected;
  }
  // A copy of an earlier release listens in the folder that release used.
  if (const auto earlier = platform::earlier_release_runtime_folder(uid)) {
    return PipeConnection::connect(*earlier / name, deadline);
  }
  return fail(ConnectFailure::no_listener);
}

Result<QuitPipeServer, GuardError> QuitPipeServer::create(const ProcessIdentity& own) {
  const std::filesystem::path folder = quit_pipe_folder(platform::current_user_id());
  if (!platform::ensure_private_folder(folder)) return fail(GuardError::request);
  // The name holds this process's id and creation identity, so whatever
  // socket already bears it was left by this very process.
  auto listener = platform::LocalListener::bind(folder / format_quit_pipe_name(own.pid, own.creation_time), 0);
  if (!listener) return fail(GuardError::request);
  QuitPipeServer server;
  server.listener_ = std::move(*listener);
  return server;
}

}  // namespace ridod::quitwarden

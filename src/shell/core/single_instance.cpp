/*
 * Settles which process is the running instance through lock files, and passes a later start to
 * the holder over a local socket. acquire tries the folders' locks in turn; one held elsewhere
 * leads to forward, which sends the start as a four-byte length and JSON text and waits for a
 * one-byte answer. With the locks taken, acquire binds the sockets and starts serve on its own
 * thread, which reads, decodes and answers such messages and then calls on_start_. The destructor
 * ends that thread before it closes the sockets.
 */
#include "shell/core/single_instance.hpp"

#include <chrono>
#include <cstring>
#include <span>
#include <thread>

#include "core/json/json.hpp"
#include "platform/runtime_folder.hpp"
#include "platform/system.hpp"

namespace ridod::shell {
namespace {

// The largest body serve allocates memory for, 1048576 bytes.
constexpr std::size_t max_message = 1 << 20;
// Shared by the reads and writes of one connection, so a peer that stalls midway holds up the
// other side for about three seconds, not three per call.
constexpr auto exchange_time = std::chrono::seconds(3);
// How long the listener thread waits for a client before it looks at its
// stop flag again.
constexpr auto accept_step = std::chrono::milliseconds(100);

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A peer whose identity cannot be read counts as another user.
bool peer_is_same_user(const platform::LocalStream& stream) {
  auto peer = stream.peer();
  return peer && platform::peer_is_same_user(*peer);
}

// Sends the start to the running instance; retries while it is still
// setting up its socket.
Result<void, std::string> forward(const std::filesystem::path& socket_path, const ForwardedStart& start) {
  const std::string body = encode_forwarded_start(start);
  // These five seconds cover connecting only; once connected, the exchange gets a deadline of its
  // own.
  const auto give_up = platform::monotonic_now() + std::chrono::seconds(5);
  for (;;) {
    auto stream = platform::LocalStream::connect(socket_path, give_up);
    if (stream) {
      if (!peer_is_same_user(*stream)) return fail(std::string("single-instance peer runs as another user"));
      const auto deadline = platform::monotonic_now() + exchange_time;
      // The length goes out in the machine's own byte order, which serve reads back the same way
      // because both ends run on one machine. A body of 300 bytes is sent as the uint32 300
      // followed by those 300 bytes.
      const auto size = static_cast<std::uint32_t>(body.size());
      std::uint8_t size_bytes[sizeof size];
      std::memcpy(size_bytes, &size, sizeof size);
      std::uint8_t reply[1] = {0};
      // The chain stops at the first failure. serve drops a client it does not accept without
      // answering, so a missing 'k' means the start was not taken.
      const bool sent = stream->write_all(size_bytes, deadline) && stream->write_all(as_bytes(body), deadline) &&
                        stream->read_exact(reply, deadline) && reply[0] == 'k';
      if (sent) return ok;
      return fail(std::string("the running instance did not take the start"));
    }
    // This kind of failure ends the attempt at once; other connect failures are tried again after
    // 50 ms until give_up has passed.
    if (stream.error() == platform::ConnectFailure::failed) {
      return fail(std::string("single-instance socket cannot be reached"));
    }
    if (platform::monotonic_now() > give_up) return fail(std::string("connect: the running instance does not answer"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

// acquired_instance counts only while error is null. With an error, the failure kind decides: a
// holder that did not take the start ends this process, while an unavailable lock or socket lets
// it run on alone.
StartRole start_role_after_acquire(bool acquired_instance, const SingleInstanceError* error) {
  if (error == nullptr) return acquired_instance ? StartRole::run_as_the_instance : StartRole::end_after_forwarding;
  return error->failure == InstanceFailure::forward_failed ? StartRole::end_unforwarded
                                                           : StartRole::run_without_single_instance;
}

std::string encode_forwarded_start(const ForwardedStart& start) {
  json::Array args;
  for (const auto& a : start.args) args.emplace_back(a);
  json::Object obj;
  obj.insert_or_assign("args", json::Value(std::move(args)));
  obj.insert_or_assign("cwd", json::Value(start.working_folder));
  return json::to_text(json::Value(std::move(obj)));
}

Result<ForwardedStart, std::string> decode_forwarded_start(std::string_view text) {
  auto value = json::from_text<json::Value>(text);
  if (!value || !value->is_object()) return fail(std::string("malformed start message"));
  const json::Value* args = value->as_object().find("args");
  const json::Value* cwd = value->as_object().find("cwd");
  // Both keys must be there with the right type. Other keys are ignored, and an empty args array
  // is accepted.
  if (args == nullptr || !args->is_array() || cwd == nullptr || !cwd->is_string()) {
    return fail(std::string("malformed start message"));
  }
  ForwardedStart start;
  for (const json::Value& a : args->as_array()) {
    if (!a.is_string()) return fail(std::string("malformed start message"));
    start.args.push_back(a.as_string());
  }
  start.working_folder = cwd->as_string();
  return start;
}

Result<std::filesystem::path, std::string> single_instance_folder() {
  std::filesystem::path folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value takes the fallback; a relative path would depend on the
  // folder the program was started in.
  if (runtime != nullptr && *runtime == '/') {
    folder = std::filesystem::path(runtime) / "ridod";
  } else {
    // Without a session's own folder, the one the quit pipe uses too: a
    // folder only this user can make.
    folder = platform::user_runtime_folder(platform::current_user_id());
  }
  // A folder that is a link, or owned by someone else, could hand our
  // starts to another user's process.
  if (auto made = platform::ensure_private_folder(folder); !made) {
    return fail("single-instance folder " + folder.string() + " is not ours: " + made.error().display());
  }
  return folder;
}

std::vector<std::filesystem::path> earlier_single_instance_folders(const std::filesystem::path& own) {
  std::vector<std::filesystem::path> folders;
  const auto earlier = platform::earlier_release_runtime_folder(platform::current_user_id());
  std::error_code ec;
  // equivalent compares the folders themselves, so another spelling of the own folder is left out
  // and acquire does not try the same lock file twice. On an error it answers false, and the
  // folder stays in the list.
  if (earlier && !std::filesystem::equivalent(*earlier, own, ec)) folders.push_back(*earlier);
  return folders;
}

Result<std::unique_ptr<SingleInstance>, SingleInstanceError> SingleInstance::acquire(
    const std::filesystem::path& folder, std::string_view app_id, const ForwardedStart& start, OnStart on_start,
    const std::vector<std::filesystem::path>& earlier_folders) {
  const auto lock_path = [app_id](const std::filesystem::path& in) { return in / (std::string(app_id) + ".lock"); };
  const auto socket_path = [app_id](const std::filesystem::path& in) { return in / (std::string(app_id) + ".sock"); };
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  // The own folder's lock first, so two starts of this release settle
  // there; then each earlier folder's, where a copy of an earlier release
  // may hold it.
  std::vector<std::filesystem::path> folders{folder};
  folders.insert(folders.end(), earlier_folders.begin(), earlier_folders.end());
  // The locks are settled before any socket is bound, so a start that ends by forwarding leaves
  // the holder's sockets alone.
  for (std::size_t i = 0; i < folders.size(); ++i) {
    auto lock = platform::lock_file_exclusive(lock_path(folders[i]));
    if (!lock) {
      // The bare text becomes a SingleInstanceError of kind unavailable through the constructor's
      // default.
      if (i == 0) return fail("open " + lock_path(folders[i]).string() + ": " + lock.error().display());
      continue;  // an earlier folder without a lock of its own holds no copy
    }
    // An empty inner value means another process holds the lock. Returning from here destroys self
    // along with the locks gathered in earlier turns; its thread has not been started yet.
    if (!*lock) {
      auto sent = forward(socket_path(folders[i]), start);
      if (!sent) return fail(SingleInstanceError(sent.error(), InstanceFailure::forward_failed));
      return std::unique_ptr<SingleInstance>();
    }
    self->locks_.push_back(std::move(**lock));
  }
  self->on_start_ = std::move(on_start);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // A socket left at the name belongs to a process that died: we hold the lock.
    auto listener = platform::LocalListener::bind(socket_path(folders[i]), 8);
    if (!listener) {
      // Failing here for the own folder guarantees that listeners_ is not empty when serve divides
      // by its size.
      if (i == 0) return fail("bind " + socket_path(folders[i]).string() + ": " + listener.error().display());
      continue;
    }
    self->listeners_.push_back(std::move(*listener));
  }
  // Started last, because serve uses listeners_ and on_start_ without a lock. The raw pointer
  // stays valid since the destructor joins the thread.
  self->thread_ = std::thread([raw = self.get()] { raw->serve(); });
  return self;
}

Result<std::unique_ptr<SingleInstance>, SingleInstanceError> SingleInstance::acquire_for_this_user(
    std::string_view app_id, const ForwardedStart& start, OnStart on_start) {
  auto folder = single_instance_folder();
  if (!folder) return fail(SingleInstanceError(folder.error()));
  return acquire(*folder, app_id, start, std::move(on_start), earlier_single_instance_folders(*folder));
}

void SingleInstance::serve() {
  // The wait is shared out so that one round over the listeners still takes about accept_step:
  // with two of them, each gets 50 ms.
  const auto step = accept_step / static_cast<int>(listeners_.size());
  for (std::size_t turn = 0; !stop_.load(); ++turn) {
    // turn also advances after a failed or empty accept, so with two listeners the index runs 0,
    // 1, 0, 1 and neither starves the other.
    auto client = listeners_[turn % listeners_.size()].accept(step);
    if (!client) {
      // A passing failure (out of handles, say) must not end the listener.
      std::this_thread::sleep_for(accept_step);
      continue;
    }
    if (!*client) continue;
    const platform::LocalStream& stream = **client;
    if (!peer_is_same_user(stream)) continue;
    const auto deadline = platform::monotonic_now() + exchange_time;
    std::uint8_t size_bytes[4];
    if (!stream.read_exact(size_bytes, deadline)) continue;
    std::uint32_t size = 0;
    std::memcpy(&size, size_bytes, sizeof size);
    // Checked before the string is allocated, because the size is whatever the peer sent.
    if (size > max_message) continue;
    std::string body(size, '\0');
    if (!stream.read_exact(std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()), deadline)) continue;
    auto start = decode_forwarded_start(body);
    if (!start) continue;
    // Answered after decoding, so 'k' stands for a readable message, and before on_start_, so the
    // sender does not wait for the callback. If the write fails, the start is still handled.
    const std::uint8_t reply[1] = {'k'};
    (void)stream.write_all(reply, deadline);
    if (on_start_) on_start_(std::move(*start));
  }
}

// Must not run inside on_start_, which is called on the very thread joined here.
SingleInstance::~SingleInstance() {
  stop_.store(true);
  // serve looks at the flag between clients, so the join may wait for a running exchange and its
  // callback. The listeners are closed afterwards because serve uses them until it returns.
  if (thread_.joinable()) thread_.join();
  for (auto& listener : listeners_) listener.close();
}

}  // namespace ridod::shell

// One running program per user and application identifier. The first
// start holds a lock file and listens on a Unix socket beside it; a later
// start hands its arguments and working folder over that socket and ends.
// Both sides check that the peer runs as the same user.
//
// An earlier release kept its lock and socket in another folder
// (platform/runtime_folder.hpp, `earlier_release_runtime_folder`). A start
// also takes the lock there: where an earlier release's copy holds it, the
// start goes to that copy; otherwise the new instance holds that lock too
// and listens beside it, so a copy of the earlier release started later
// hands its start over instead of running a second time over the same
// data folder.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/result.hpp"
#include "platform/fs.hpp"
#include "platform/local_socket.hpp"

namespace ridod::shell {

struct ForwardedStart {
  std::vector<std::string> args;
  std::string working_folder;
};

// Why the single instance could not be taken.
enum class InstanceFailure {
  // The lock or the socket could not be set up: no other instance is known.
  unavailable,
  // Another process holds the instance but did not take this start (it is
  // hung, or still setting up after five seconds).
  forward_failed,
};

struct SingleInstanceError {
  SingleInstanceError(std::string text, InstanceFailure failure = InstanceFailure::unavailable)
      : text(std::move(text)), failure(failure) {}
  std::string text;
  InstanceFailure failure;
};

// What a start does once it knows whether it holds the instance.
enum class StartRole {
  run_as_the_instance,
  end_after_forwarding,
  // Another instance runs: a second shell would mean a second tray and two
  // writers of one data folder, so this start ends too.
  end_unforwarded,
  run_without_single_instance,
};
StartRole start_role_after_acquire(bool acquired_instance, const SingleInstanceError* error);

// The folder of the lock and the socket: $XDG_RUNTIME_DIR/ridod, else the
// folder of the user's local sockets (platform/runtime_folder.hpp), which
// no other user can make first; created with mode 0700.
Result<std::filesystem::path, std::string> single_instance_folder();
// The folders an earlier release's copy may hold the instance in, other
// than `own`: each a folder of this user closed to others.
std::vector<std::filesystem::path> earlier_single_instance_folders(const std::filesystem::path& own);

class SingleInstance {
public:
  using OnStart = std::function<void(ForwardedStart)>;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Becomes the running instance (non-null), or, when another process
  // already is, in `folder` or in one of `earlier_folders`, hands it
  // `start` and answers null. `on_start` runs on the listener thread; the
  // shell posts it to its main loop.
  static Result<std::unique_ptr<SingleInstance>, SingleInstanceError> acquire(
      const std::filesystem::path& folder, std::string_view app_id, const ForwardedStart& start, OnStart on_start,
      const std::vector<std::filesystem::path>& earlier_folders = {});
  // The same in the folders of this user's session (`single_instance_folder`
  // and `earlier_single_instance_folders`), as the program starts; a folder
  // that cannot be had is an `unavailable` failure.
  static Result<std::unique_ptr<SingleInstance>, SingleInstanceError> acquire_for_this_user(std::string_view app_id,
                                                                                          const ForwardedStart& start,
                                                                                          OnStart on_start);

private:
  SingleInstance() = default;
  void serve();

  std::vector<platform::File> locks_;
  std::vector<platform::LocalListener> listeners_;
  std::atomic<bool> stop_{false};
  OnStart on_start_;
  std::thread thread_;
};

// The message form: JSON {"args": [...], "cwd": "..."}.
std::string encode_forwarded_start(const ForwardedStart& start);
Result<ForwardedStart, std::string> decode_forwarded_start(std::string_view text);

}  // namespace ridod::shell

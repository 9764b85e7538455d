// The one way the host commits a change of its cloud state that must
// belong to the sign-in it was asked for: a catalogue summary, a lifted
// pause, an upload's archive and record.
//
// What the unit promises:
// - One cloud operation at a time across the host: every commit holds the
//   process-wide operation lock from its first look at the sign-in to its
//   end.
// - Under it, the sign-in must be the asked-for account and the caller's
//   confirmation (its profile still current) must hold; then the commit
//   runs under the sign-in's own lock while the sign-in is still the one
//   of that first look (same account, same generation). A sign-out or
//   another account between the look and the commit runs nothing.
// - The locks are taken in one order only: the upload lock (when the
//   caller holds it), the operation lock, the sign-in's lock, the state
//   file lock (taken inside the commit). No commit waits on the network.
// - A missing sign-in source runs nothing: no sign-in, no commit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace ridod::sessions {
class Sessions;
}

namespace ridod::blocks::cloud_host {

struct UploadSession {
  std::uint64_t account = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const UploadSession&, const UploadSession&) = default;
};

// The sign-in as a commit looks at it and holds it.
struct CloudSignIn {
  // The signed-in account and its generation; none when signed out.
  std::function<std::optional<UploadSession>()> session;
  // Runs `work` under the sign-in's lock while `generation` is still in
  // force; false (and nothing run) otherwise.
  std::function<bool(std::uint64_t generation, const std::function<void()>& work)> while_generation;
};

// The program's sign-in sessions as a commit's sign-in.
CloudSignIn cloud_sign_in_of(std::shared_ptr<sessions::Sessions> sessions);

// One cloud operation at a time across the host.
std::mutex& cloud_operation_lock();

// Whether the commit ran (see above).
enum class CommitRun : std::uint8_t { ran, refused };
CommitRun run_cloud_commit(const CloudSignIn& sign_in, std::uint64_t account, const std::function<bool()>& confirm,
                           const std::function<void()>& commit);
// The same with the sign-in's second look and the commit run inside
// `around`, which runs what it is given, or answers false and runs
// nothing: a lock it takes lies between the operation lock and the
// sign-in's (the pending records' lock, so that a record is asked again
// in the order the upload queue's gate takes the two).
CommitRun run_cloud_commit(const CloudSignIn& sign_in, std::uint64_t account, const std::function<bool()>& confirm,
                           const std::function<bool(const std::function<void()>&)>& around,
                           const std::function<void()>& commit);

}  // namespace ridod::blocks::cloud_host

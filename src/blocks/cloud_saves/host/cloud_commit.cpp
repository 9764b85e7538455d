/*
 * Runs a change of cloud state only while the expected account is still signed in. The sign-in is
 * looked at once under the operation lock, the caller's confirmation is asked, and the work then
 * runs through the sign-in's own generation check. Both overloads share this path; the longer one
 * lets the caller put a further lock around the second look.
 */
#include "blocks/cloud_saves/host/cloud_commit.hpp"

#include "commands/sessions/sessions.hpp"

namespace ridod::blocks::cloud_host {

// Without sessions both functions stay empty, which run_cloud_commit refuses. Otherwise each
// shares ownership of the sessions and keeps them alive.
CloudSignIn cloud_sign_in_of(std::shared_ptr<sessions::Sessions> sessions) {
  if (!sessions) return {};
  CloudSignIn sign_in;
  sign_in.session = [sessions]() -> std::optional<UploadSession> {
    const auto identity = sessions->identity();
    if (!identity.signed_in) return std::nullopt;
    return UploadSession{identity.account_id, identity.generation};
  };
  sign_in.while_generation = [sessions](std::uint64_t generation, const std::function<void()>& work) {
    return sessions->run_while_generation(generation, work);
  };
  return sign_in;
}

// The mutex is not recursive: a commit that starts another on the same thread would wait for
// itself.
std::mutex& cloud_operation_lock() {
  static std::mutex lock;
  return lock;
}

CommitRun run_cloud_commit(const CloudSignIn& sign_in, std::uint64_t account, const std::function<bool()>& confirm,
                           const std::function<void()>& commit) {
  return run_cloud_commit(sign_in, account, confirm, nullptr, commit);
}

CommitRun run_cloud_commit(const CloudSignIn& sign_in, std::uint64_t account, const std::function<bool()>& confirm,
                           const std::function<bool(const std::function<void()>&)>& around,
                           const std::function<void()>& commit) {
  if (!sign_in.session || !sign_in.while_generation || account == 0) return CommitRun::refused;
  std::lock_guard operation(cloud_operation_lock());
  const auto first = sign_in.session();
  if (!first || first->account != account) return CommitRun::refused;
  if (confirm && !confirm()) return CommitRun::refused;
  // The sign-in's lock with the same look again: an account that moved on
  // between the first look and now gets nothing written for the old one.
  bool same = false;
  bool in_force = false;
  const auto second_look = [&] {
    // The generation comes from the first look, so if it was 7 and is now 8, the work does not
    // run.
    in_force = sign_in.while_generation(first->generation, [&] {
      same = true;
      commit();
    });
  };
  if (around) {
    if (!around(second_look)) return CommitRun::refused;
  } else {
    second_look();
  }
  return in_force && same ? CommitRun::ran : CommitRun::refused;
}

}  // namespace ridod::blocks::cloud_host

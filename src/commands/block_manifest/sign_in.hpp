// The sign-in state as block releases and block hosts read it: whether
// someone is signed in, the account, and the login instance (which changes
// whenever a login begins or ends).
#pragma once

#include <cstdint>
#include <mutex>

namespace ridod::block_manifest {

struct SignInIdentity {
  bool signed_in = false;
  std::uint64_t account_id = 0;
  std::uint64_t login = 0;
  friend bool operator==(const SignInIdentity&, const SignInIdentity&) = default;
};

class SignInState {
public:
  SignInIdentity read() const {
    std::lock_guard lock(mutex_);
    return identity_;
  }
  // Runs `work` with the sign-in as it is, holding it so: a change waits
  // until `work` has returned. `work` must not read or set this state.
  template <class F>
  auto while_held(F&& work) const {
    std::lock_guard lock(mutex_);
    return work(static_cast<const SignInIdentity&>(identity_));
  }
  void set(SignInIdentity identity) {
    std::lock_guard lock(mutex_);
    identity_ = identity;
  }

private:
  mutable std::mutex mutex_;
  SignInIdentity identity_;
};

}  // namespace ridod::block_manifest

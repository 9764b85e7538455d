// The sign-in state as block releases and block hosts read it: whether
// someone is signed in, the account, and the login instance (which changes
// whenever a login begins or ends).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace ridod::block_manifest {

struct SignInIdentity {
  bool signed_in = false;
  std::uint64_t account_id = 0;
  std::uint64_t login = 0;
  friend bool operator==(const SignInIdentity&, const SignInIdentity&) = default;
};

// A block page's tool stage holds the sign-in for as long as it runs, and
// a stage may wait seconds on a Wine registry read. The window's thread
// reads the sign-in (a page's account stamp) and hands changes over (a
// sign-in or sign-out), and must not wait for such a stage: `read` gives
// the newest identity at once, and `publish` hands a change over without
// waiting. The hold keeps its promise to the stage all the same: the
// identity a stage checked stays in force until the stage returns, and a
// change handed over meanwhile lands as the stage ends, before any later
// stage can check it.
class SignInState {
public:
  // The newest identity, a change still waiting for a stage included.
  SignInIdentity read() const {
    std::lock_guard lock(value_mutex_);
    return waiting_ ? *waiting_ : identity_;
  }
  // Runs `work` with the sign-in as it is, holding it so: a change waits
  // until `work` has returned. `work` must not hold this state or set it.
  template <class F>
  auto while_held(F&& work) const {
    std::lock_guard hold(hold_mutex_);
    land_waiting();
    struct LandOnReturn {
      const SignInState& state;
      ~LandOnReturn() { state.land_waiting(); }
    } land_on_return{*this};
    return work(held_identity());
  }
  // Hands a change over and returns at once; it lands now, or as the stage
  // holding the sign-in returns.
  void publish(SignInIdentity identity) {
    {
      std::lock_guard lock(value_mutex_);
      waiting_ = identity;
    }
    // Busy: the stage lands it as it returns, or the next hold as it
    // begins; `read` gives it meanwhile.
    std::unique_lock hold(hold_mutex_, std::try_to_lock);
    if (hold.owns_lock()) land_waiting();
  }
  // Hands a change over and waits until it has landed.
  void set(SignInIdentity identity) {
    {
      std::lock_guard lock(value_mutex_);
      waiting_ = identity;
    }
    std::lock_guard hold(hold_mutex_);
    land_waiting();
  }

private:
  // With the hold taken: the newest change handed over becomes the
  // identity.
  void land_waiting() const {
    std::lock_guard lock(value_mutex_);
    if (!waiting_) return;
    identity_ = *waiting_;
    waiting_.reset();
  }
  SignInIdentity held_identity() const {
    std::lock_guard lock(value_mutex_);
    return identity_;
  }

  // Taken by a stage for its whole run and by a change as it lands.
  mutable std::mutex hold_mutex_;
  // Taken only for a moment, to read or hand over the identity.
  mutable std::mutex value_mutex_;
  mutable SignInIdentity identity_;
  // The newest change handed over that has not landed yet.
  mutable std::optional<SignInIdentity> waiting_;
};

}  // namespace ridod::block_manifest

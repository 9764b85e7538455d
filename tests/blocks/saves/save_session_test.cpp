// The sign-in a save job works for, taken from a real sign-in state and
// the preview host's identity.
#include "blocks/saves/local/save_session.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ridod::blocks::saves_local {
namespace {

// Each refused case changes one thing in the first case, so a failure points at the condition that
// broke.
TEST(SaveSessionContext, TakenOnlyForASignedInAccountWithThePreviewHostsIdentity) {
  struct Case {
    const char* what;
    bool has_state;
    // In order: whether signed in, the account id and the login. Account 0 counts as no account
    // even with the flag set.
    block_manifest::SignInIdentity identity;
    std::string host_instance;
    std::optional<SaveSessionContext> expected;
  };
  const std::vector<Case> cases = {
      {"signed in", true, {true, 7, 3}, "host-a", SaveSessionContext{SignedInAccount{7, 3}, "host-a"}},
      {"another login of the account", true, {true, 7, 4}, "host-a", SaveSessionContext{SignedInAccount{7, 4}, "host-a"}},
      {"signed out", true, {false, 7, 3}, "host-a", std::nullopt},
      {"account 0", true, {true, 0, 3}, "host-a", std::nullopt},
      {"no preview identity", true, {true, 7, 3}, "", std::nullopt},
      {"no sign-in state", false, {true, 7, 3}, "host-a", std::nullopt},
  };
  for (const auto& c : cases) {
    // The state is filled in for every case, so "no sign-in state" differs only by the null
    // pointer passed below.
    block_manifest::SignInState state;
    state.set(c.identity);
    EXPECT_EQ(capture_save_session_context(c.has_state ? &state : nullptr, c.host_instance), c.expected) << c.what;
  }
}

TEST(SaveSessionContext, ACopyThatLaterSignInsDoNotChange) {
  block_manifest::SignInState state;
  state.set({true, 7, 3});
  // The result holds its own values: after the switch to account 8 it still says 7 and 3, while a
  // new capture gives 8 and 5.
  const auto taken = capture_save_session_context(&state, "host-a");
  state.set({true, 8, 5});
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->account, (SignedInAccount{7, 3}));
  EXPECT_EQ(capture_save_session_context(&state, "host-a")->account, (SignedInAccount{8, 5}));
}

}  // namespace
}  // namespace ridod::blocks::saves_local

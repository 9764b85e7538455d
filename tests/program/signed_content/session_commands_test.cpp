// The sign-in commands through the dispatcher: hand-overs mirrored into the
// block hosts' sign-in, refusals, renewed tokens announced and taken only
// by the main window, and the token kept for the next start in a credential
// store (memory here; the Secret Service itself is tested with the store).
#include "program/signed_content/session_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <asio/post.hpp>

#include "commands/block_manifest/sign_in.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/async/runtime.hpp"
#include "platform/secrets/credential_store.hpp"

namespace ridod::program {
using shell::CallerInfo;
using shell::CommandCall;
using shell::Dispatcher;
using shell::Resolver;
namespace {

using namespace std::chrono_literals;

// What one dispatched command came back with. `handled` stays false when the dispatcher turned the
// call away or no answer came in time, so a refusal is `handled` true with `ok` false and the
// error text in `value`.
struct SessionAnswer {
  bool handled = false;
  bool ok = false;
  json::Value value;
};

// The two callers differ only in the first value, so when they get different answers to the same
// arguments, the window name decided it.
const CallerInfo session_main_caller{"main", "ridod://localhost"};
const CallerInfo session_notice_caller{"runtime-notice", "ridod://localhost"};

// Bad JSON in a test fails that test here, but the call still goes on with a default value, since
// a function that returns a value cannot use ASSERT.
json::Value parse_session_args(const std::string& text) {
  auto value = json::from_text<json::Value>(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

class SessionCommandsTest : public ::testing::Test {
protected:
  // The opener reads `store_` when it is called, so the commands and the test's own checks look at
  // the same store.
  SessionCommandsTest() : runtime_(async::Runtime::Options{1, 2}) {
    state_->set_credential_opener([this] { return store_; });
    EXPECT_TRUE(register_session_commands(dispatcher_, state_, runtime_));
  }

  // Dispatches one command and blocks until its resolver runs. The command may answer on a runtime
  // thread, so the answer crosses back through a promise. The promise is shared because the
  // resolver's callable can be copied and may outlive this call after a timeout. A second answer
  // to one call would throw from `set_value`.
  SessionAnswer call(std::string name, const std::string& args, CallerInfo caller = session_main_caller) {
    auto promise = std::make_shared<std::promise<SessionAnswer>>();
    auto future = promise->get_future();
    Resolver resolver(
        [promise](bool ok, json::Value value) { promise->set_value(SessionAnswer{true, ok, std::move(value)}); });
    if (!dispatcher_.dispatch_command(
            CommandCall{std::move(name), parse_session_args(args), std::move(caller), resolver})) {
      return SessionAnswer{};
    }
    // A command that never answers becomes a test failure after 20 s instead of hanging the whole
    // run.
    if (future.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return SessionAnswer{};
    }
    return future.get();
  }

  // Tests that skip this see the commands as they are before setup. The announcements are appended
  // without a lock, and the tests read them right after the call that causes them.
  void start() {
    ASSERT_TRUE(state_->start_sessions([this](json::Value payload) { announced_.push_back(std::move(payload)); }));
  }

  // Declared first and so destroyed last: `dispatcher_` posts its work to this runtime's executor.
  async::Runtime runtime_;
  Dispatcher dispatcher_{[this](std::function<void()> work) { asio::post(runtime_.executor(), std::move(work)); }};
  std::shared_ptr<platform::CredentialStore> store_ =
      platform::CredentialStore::open_memory(std::string(credential_service_name));
  std::shared_ptr<SessionCommandState> state_ = std::make_shared<SessionCommandState>();
  std::vector<json::Value> announced_;
};

TEST_F(SessionCommandsTest, BeforeSetupTheSignInIsUnavailable) {
  auto set = call("auth_set_session", R"({"session":{"accountId":5,"accessToken":"t"},"stamp":{"tokenGeneration":1}})");
  ASSERT_TRUE(set.handled);
  EXPECT_FALSE(set.ok);
  EXPECT_EQ(set.value.as_string(), "登录状态不可用");
  // Unlike the hand-over, asking for a renewed token this early is no error: the answer is simply
  // null.
  auto take = call("auth_take_rotation", R"({"revision":1,"accountId":5})");
  EXPECT_TRUE(take.ok);
  EXPECT_TRUE(take.value.is_null());
}

TEST_F(SessionCommandsTest, HandOversReachTheBlockHostsSignIn) {
  start();
  auto set = call("auth_set_session",
                  R"({"session":{"accountId":5,"accessToken":"tok"},"stamp":{"loginInstance":"a","tokenGeneration":1}})");
  ASSERT_TRUE(set.ok);
  // The answer is the revision of this hand-over, the same number the block hosts read as the last
  // part of their identity.
  EXPECT_EQ(set.value.as_unsigned(), 1u);
  EXPECT_EQ(state_->sign_in()->read(), (block_manifest::SignInIdentity{true, 5, 1}));
  // The array form and a missing session (signing out).
  auto out = call("auth_set_session", R"({"stamp":[null,2]})");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.value.as_unsigned(), 2u);
  EXPECT_EQ(state_->sign_in()->read(), (block_manifest::SignInIdentity{false, 0, 2}));
  // The revision counts hand-overs and does not follow `tokenGeneration`: this stamp says 1 again,
  // yet the identity moves from 2 to 3.
  ASSERT_TRUE(call("auth_set_session", R"({"session":[5,"tok"],"stamp":["b",1]})").ok);
  EXPECT_EQ(state_->sign_in()->read(), (block_manifest::SignInIdentity{true, 5, 3}));
  // A refused session signs the block hosts out too.
  auto refused = call("auth_set_session", R"({"session":{"accountId":5,"accessToken":"t k"},"stamp":[null,1]})");
  // The space in the token gets it refused. The hand-over still uses up revision 4, so the hosts
  // do not keep account 5 from revision 3.
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.as_string(), "登录状态不可用");
  EXPECT_EQ(state_->sign_in()->read(), (block_manifest::SignInIdentity{false, 0, 4}));
}

// A page's tool stage holds the block hosts' sign-in across a registry
// read that may take seconds. The window's hand-over answers meanwhile and
// the hosts read the new sign-in at once; the stage keeps the identity it
// checked, and the next stage sees the change.
TEST_F(SessionCommandsTest, AHandOverNeverWaitsForAToolStageHoldingTheSignIn) {
  start();
  ASSERT_TRUE(call("auth_set_session", R"({"session":[5,"tok"],"stamp":["a",1]})").ok);
  const auto sign_in = state_->sign_in();
  const block_manifest::SignInIdentity signed_in{true, 5, 1};
  ASSERT_EQ(sign_in->read(), signed_in);
  std::promise<void> holding;
  // `holding` tells the test that the stage is inside the hold; `release` lets the stage leave it.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::optional<block_manifest::SignInIdentity> checked;
  std::atomic<bool> stage_running{false};
  std::thread stage([&] {
    sign_in->while_held([&](const block_manifest::SignInIdentity& now) {
      // Set before `holding` is fulfilled, so the test cannot start its hand-over while this is
      // still false.
      stage_running = true;
      checked = now;
      holding.set_value();
      // Ended by the test, or at the latest after the longest registry read.
      (void)released.wait_for(10s);
      stage_running = false;
    });
  });
  holding.get_future().wait();
  const auto out = call("auth_set_session", R"({"stamp":[null,2]})");
  // Sampled straight after the answer and before `release`. Had the hand-over waited, the stage
  // would have ended by itself after 10 s, within the 20 s `call` allows, and this would be false.
  const bool answered_during_stage = stage_running.load();
  const auto read_during_stage = sign_in->read();
  const bool read_during_stage_ran = stage_running.load();
  release.set_value();
  // Joined before the first ASSERT that follows, because returning from the test with a joinable
  // thread would end the process. The join also makes `checked` readable here without a lock.
  stage.join();
  ASSERT_TRUE(out.ok);
  EXPECT_TRUE(answered_during_stage) << "the hand-over waited for the tool stage";
  EXPECT_TRUE(read_during_stage_ran);
  EXPECT_EQ(read_during_stage, (block_manifest::SignInIdentity{false, 0, 2}));
  EXPECT_EQ(checked, signed_in);
  // A new hold is given the identity of revision 2, so the earlier hold kept its old one only for
  // its own length.
  const auto next = sign_in->while_held([](const block_manifest::SignInIdentity& now) { return now; });
  EXPECT_EQ(next, (block_manifest::SignInIdentity{false, 0, 2}));
}

TEST_F(SessionCommandsTest, MalformedArgumentsGetTheArgumentText) {
  start();
  // Each case names the argument the error must blame: a missing stamp, an unknown field, a
  // negative account and a fractional generation. A missing stamp is an error, while a missing
  // session means signing out.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"session":null})", "stamp"},
      {R"({"session":{"accountId":5,"accessToken":"t","extra":1},"stamp":[null,1]})", "session"},
      {R"({"session":{"accountId":-1,"accessToken":"t"},"stamp":[null,1]})", "session"},
      {R"({"session":null,"stamp":{"tokenGeneration":1.5}})", "stamp"},
  };
  for (const auto& [args, key] : cases) {
    SCOPED_TRACE(args);
    auto answer = call("auth_set_session", args);
    ASSERT_TRUE(answer.handled);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.value.as_string().find(std::string("invalid args `") + key + "` for command `auth_set_session`"),
              std::string::npos)
        << answer.value.as_string();
  }
  // Arguments that do not parse leave the identity at its default, whereas a well-formed session
  // with a refused token signs the hosts out.
  EXPECT_EQ(state_->sign_in()->read(), block_manifest::SignInIdentity{});
}

TEST_F(SessionCommandsTest, RenewedTokensAreAnnouncedAndTakenByTheMainWindowOnce) {
  start();
  ASSERT_TRUE(call("auth_set_session", R"({"session":[9,"old"],"stamp":["a",1]})").ok);
  // Revision 1 and account 9 are those of the hand-over just made.
  state_->sessions()->accept_rotated_token(1, 9, sessions::ApiAnswerFacts{200, "new/1900000000"});
  ASSERT_EQ(announced_.size(), 1u);
  // The announcement carries only account and revision, not the token, so the main window has to
  // fetch it with `auth_take_rotation`.
  EXPECT_EQ(json::to_json_text(announced_[0]).value(), R"({"accountId":9,"revision":1})");
  // The other window asks first on purpose: it gets null, and its attempt must not use up the
  // token that the main window takes next.
  EXPECT_TRUE(call("auth_take_rotation", R"({"revision":1,"accountId":9})", session_notice_caller).value.is_null());
  auto taken = call("auth_take_rotation", R"({"revision":1,"accountId":9})");
  ASSERT_TRUE(taken.ok);
  EXPECT_EQ(taken.value.as_string(), "new/1900000000");
  EXPECT_TRUE(call("auth_take_rotation", R"({"revision":1,"accountId":9})").value.is_null());
}

TEST_F(SessionCommandsTest, TheTokenIsKeptInTheCredentialStore) {
  // `start` is not called here: keeping and reading the token work before the sessions run.
  auto empty = call("auth_token_read", "{}");
  ASSERT_TRUE(empty.ok);
  EXPECT_TRUE(empty.value.is_null());
  ASSERT_TRUE(call("auth_token_keep", R"({"value":"tok-1/1900000000"})").ok);
  EXPECT_EQ(store_->read(stored_token_account).value(), "tok-1/1900000000");
  EXPECT_EQ(call("auth_token_read", "{}").value.as_string(), "tok-1/1900000000");
  // Another window neither reads nor replaces it.
  EXPECT_TRUE(call("auth_token_read", "{}", session_notice_caller).value.is_null());
  EXPECT_FALSE(call("auth_token_keep", R"({"value":"x/1"})", session_notice_caller).ok);
  // A value no sign-in could hold is refused and the kept one stays.
  EXPECT_FALSE(call("auth_token_keep", R"({"value":"a b/1"})").ok);
  EXPECT_FALSE(call("auth_token_keep", R"({"value":""})").ok);
  EXPECT_EQ(store_->read(stored_token_account).value(), "tok-1/1900000000");
  // Signing out removes it.
  ASSERT_TRUE(call("auth_token_keep", R"({"value":null})").ok);
  // The outer value shows that the read itself worked; the inner nullopt shows that no entry is
  // left.
  EXPECT_EQ(store_->read(stored_token_account).value(), std::nullopt);
  EXPECT_TRUE(call("auth_token_read", "{}").value.is_null());
}

}  // namespace
}  // namespace ridod::program

// The forms of the sign-in commands and of the renewed-token event, as the
// front end's tests fake them: each answer and refusal taken from a real
// call through the dispatcher the commands are registered on, and the
// event from the announcement the sessions really make, written into
// tests/wire (see support/wire/recorded_forms.hpp).
#include <gtest/gtest.h>

#include <future>

#include <asio/post.hpp>

#include "commands/sessions/sessions.hpp"
#include "core/async/runtime.hpp"
#include "platform/secrets/credential_store.hpp"
#include "program/signed_content/session_commands.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::program {
namespace {

using namespace std::chrono_literals;
using ridod::testing::wire::RecordedForms;
using shell::CallerInfo;
using shell::CommandCall;
using shell::Resolver;

// There is no field for an undispatched call here, because `call` already fails the test when the
// dispatcher does not take the command.
struct Reply {
  bool ok = false;
  json::Value value;
};

const CallerInfo main_page{"main", "ridod://localhost"};
const CallerInfo notice_page{"runtime-notice", "ridod://localhost"};

// Runs the real commands over a memory store, so that the recorded forms come from actual answers
// and not from hand-written JSON.
class SessionWireForms : public ::testing::Test {
protected:
  SessionWireForms() : runtime_(async::Runtime::Options{1, 2}) {
    state_->set_credential_opener([this] { return store_; });
    EXPECT_TRUE(register_session_commands(dispatcher_, state_, runtime_));
  }

  // Waits for the answer, which may come from a runtime thread. A call that is not dispatched
  // fails the test but still goes on to the wait, which can then last the full 20 s.
  Reply call(std::string name, std::string_view args, CallerInfo caller = main_page) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Resolver resolver([promise](bool ok, json::Value value) { promise->set_value(Reply{ok, std::move(value)}); });
    auto parsed = json::from_text<json::Value>(args);
    EXPECT_TRUE(parsed) << args;
    EXPECT_TRUE(dispatcher_.dispatch_command(
        CommandCall{std::move(name), parsed ? std::move(*parsed) : json::Value(), std::move(caller), resolver}));
    if (future.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return Reply{};
    }
    return future.get();
  }
  // Returns the value of a call that must succeed. A refusal fails the test and prints the value,
  // which is returned all the same, so the recording goes on with it.
  json::Value answer(std::string name, std::string_view args, CallerInfo caller = main_page) {
    auto reply = call(std::move(name), args, std::move(caller));
    EXPECT_TRUE(reply.ok) << json::to_canonical_text(reply.value);
    return std::move(reply.value);
  }
  // The counterpart for calls that must be refused: the returned value is the error the front end
  // would get.
  json::Value refusal(std::string name, std::string_view args, CallerInfo caller = main_page) {
    auto reply = call(std::move(name), args, std::move(caller));
    EXPECT_FALSE(reply.ok) << json::to_canonical_text(reply.value);
    return std::move(reply.value);
  }

  // Has to outlive `dispatcher_`, which posts to its executor, and so is declared before it.
  async::Runtime runtime_;
  shell::Dispatcher dispatcher_{
      [this](std::function<void()> work) { asio::post(runtime_.executor(), std::move(work)); }};
  std::shared_ptr<platform::CredentialStore> store_ =
      platform::CredentialStore::open_memory(std::string(credential_service_name));
  std::shared_ptr<SessionCommandState> state_ = std::make_shared<SessionCommandState>();
  std::vector<json::Value> announced_;
};

TEST_F(SessionWireForms, HandOverRotationAndKeptToken) {
  const std::string session =
      R"({"session":{"accountId":9,"accessToken":"old"},"stamp":{"loginInstance":"a","tokenGeneration":1}})";
  // Before the sessions run, a hand-over is refused and nothing is pending.
  const auto before_setup = refusal("auth_set_session", session);
  // Asked for now, while no renewed token can exist, and recorded further down as the "none"
  // answer.
  const auto nothing_pending = answer("auth_take_rotation", R"({"revision":1,"accountId":9})");
  ASSERT_TRUE(state_->start_sessions([this](json::Value payload) { announced_.push_back(std::move(payload)); }));

  // The calls inside this chain run in the order written, as C++17 guarantees for chained member
  // calls. The order matters because the answers are revision numbers that rise with each
  // hand-over.
  auto set = RecordedForms::command("auth_set_session")
                 .answer("signedIn", answer("auth_set_session", session))
                 .answer("signedOut", answer("auth_set_session", R"({"session":null,"stamp":{"tokenGeneration":2}})"))
                 .error("unavailable", before_setup)
                 .error("refused",
                        refusal("auth_set_session",
                                R"({"session":{"accountId":9,"accessToken":"t k"},"stamp":{"tokenGeneration":3}})"));
  EXPECT_TRUE(set.matches_checked_in());

  // The last hand-over was refused and left nobody signed in, so account 9 signs in again before
  // its token can be renewed. The revision is taken from the answer, so hand-overs added above do
  // not break the steps below.
  const auto revision =
      answer("auth_set_session",
             R"({"session":{"accountId":9,"accessToken":"old"},"stamp":{"loginInstance":"b","tokenGeneration":1}})")
          .as_unsigned();
  state_->sessions()->accept_rotated_token(revision, 9, sessions::ApiAnswerFacts{200, "new/1900000000"});
  ASSERT_EQ(announced_.size(), 1u);
  EXPECT_TRUE(RecordedForms::event("auth://token-rotation").payload("renewed", announced_[0]).matches_checked_in());
  // With a revision of 4 this gives {"revision":4,"accountId":9}.
  const std::string take = R"({"revision":)" + std::to_string(revision) + R"(,"accountId":9})";
  // Must come before the main window's take, which uses the token up; after that, null would prove
  // nothing about the caller.
  EXPECT_TRUE(answer("auth_take_rotation", take, notice_page).is_null());
  EXPECT_TRUE(RecordedForms::command("auth_take_rotation")
                  .answer("renewed", answer("auth_take_rotation", take))
                  .answer("none", nothing_pending)
                  .matches_checked_in());

  // Read before anything is kept, since the next chain fills the store.
  const auto empty = answer("auth_token_read", "{}");
  // The refused value comes second and must leave the kept one in place, because the "kept" answer
  // of `auth_token_read` is recorded after it.
  auto keep = RecordedForms::command("auth_token_keep")
                  .answer("kept", answer("auth_token_keep", R"({"value":"tok-1/1900000000"})"))
                  .error("unavailable", refusal("auth_token_keep", R"({"value":"a b/1"})"));
  EXPECT_TRUE(keep.matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("auth_token_read")
                  .answer("kept", answer("auth_token_read", "{}"))
                  .answer("none", empty)
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::program

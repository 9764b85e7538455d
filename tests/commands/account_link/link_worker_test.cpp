// The worker thread and the commands, through the shell's own command
// registration: queued commands overtaken or sent under an earlier
// sign-in are dropped, views are published on change only, and the
// commands answer at once with the codes the page expects.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/account_link/link_worker.hpp"
#include "core/http/network_settings.hpp"
#include "link_test_support.hpp"
#include "program/account_link/account_link_commands.hpp"
#include "support_https/https_server.hpp"
#include "support/own_process_case.hpp"

namespace ridod::account_link {
namespace {

using testing::Reply;
using testing::ServedRequest;
using testing::TestHttpsServer;

// Each handler answers through this, so a test states just the status and the JSON text; the other
// fields of the reply keep their defaults.
Reply json_reply(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// Polls `done` every 20 ms on the calling thread and gives up at the limit with false, so a
// condition that never comes fails its assertion and does not hang the run. The last call after
// the deadline counts a condition that came true during the final sleep.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(8000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The store fixture is a base so that its constructor, which places the case in its process, runs
// before the server and the other members below are made. The members' order matters too:
// `overrides_` is built from `server_`, and `dispatcher_` fills `spawned_`, so each is declared
// after what it uses.
class LinkWorkerTest : public ::testing::Test, protected test::StoreFixture {
protected:
  TestHttpsServer server_{{"api.example.test"}};
  http::ScopedNetworkOverrides overrides_{server_.overrides()};
  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  std::shared_ptr<std::atomic<bool>> feature_ = std::make_shared<std::atomic<bool>>(true);
  // Shared, like the flag and the sessions, because the closures in `services()` keep their own
  // reference and may outlive the call that made them.
  std::shared_ptr<std::vector<std::string>> opened_ = std::make_shared<std::vector<std::string>>();
  // Guards `emitted_`: the emitter appends from the worker's side while the test's thread counts.
  std::mutex emitted_mutex_;
  std::vector<View> emitted_;
  std::shared_ptr<program::AccountLinkService> service_ = std::make_shared<program::AccountLinkService>();
  std::vector<std::function<void()>> spawned_;
  // Work handed over by the dispatcher is just collected here; `call` runs it on the test's own
  // thread, which makes every command synchronous for the test.
  shell::Dispatcher dispatcher_{[this](std::function<void()> work) { spawned_.push_back(std::move(work)); }};

  void SetUp() override {
    if (testing::case_runs_elsewhere()) return;
    std::filesystem::create_directories(tool("tool-a"));
    // Registering is separate from `start()`, so a test can call the commands before the service
    // has been set up.
    ASSERT_TRUE(program::register_account_link_commands(dispatcher_, service_));
    server_.handle("/v1/account-link/poe/binding", [](const ServedRequest&) { return json_reply(200, R"({"bound":false})"); });
    // The 60000 ms before the first poll is longer than these tests last, so an authorization that
    // was started stays pending, and no poll handler is needed.
    server_.handle("/v1/account-link/poe/authorize", [](const ServedRequest&) {
      return json_reply(200, R"({"requestId":"req-1","authorizeUrl":"https://www.pathofexile.com/a",)"
                             R"("expiresAt":"2099-01-01T00:00:00Z","pollAfterMs":60000})");
    });
  }
  void TearDown() override {
    // Stops the service while the fixture is whole, since the emitter given in `start()` captures
    // `this` and writes to `emitted_`.
    if (!testing::case_runs_elsewhere()) service_->stop();
  }

  // Builds a new set on each call, but the store, sessions, flag and opened addresses behind it
  // are the fixture's, so a test can change them while the worker runs.
  AccountLinkServices services() {
    AccountLinkServices s;
    s.local_folder = store->local;
    s.credentials = store->credentials;
    s.sessions = sessions_;
    s.api = *feedback::build_api_client("https://api.example.test");
    s.feature_flag = [f = feature_]() -> std::optional<bool> { return f->load(); };
    // Of the two, just tool-a names the game exactly as "poe"; tool-b's "POE" does not match, and
    // no folder is made for it in `SetUp`.
    s.tool_candidates = [] {
      return std::vector<LinkToolCandidate>{{"tool-a", {"poe"}, ToolInstall::installed},
                                            {"tool-b", {"POE"}, ToolInstall::installed}};
    };
    s.install_id = []() -> Result<std::string, LinkError> { return std::string("0123456789abcdef0123456789abcdef"); };
    // Records the address where the program would open a browser; a growing list tells a test that
    // an authorize answer has been acted on.
    s.open_address = [o = opened_](std::string_view address) -> Result<void, LinkError> {
      o->emplace_back(address);
      return ok;
    };
    // These are the real clocks, so the tests on timing have to wait in real time.
    s.wall_ms = system_wall_ms;
    s.monotonic_ms = system_monotonic_ms;
    return s;
  }
  void start() {
    // Events arrive as JSON and are read back into views, which also runs the reader; a payload
    // that does not read is left out of the count.
    service_->init_account_link(services(), [this](json::Value payload) {
      auto view = json::from_value<View>(payload);
      std::lock_guard lock(emitted_mutex_);
      if (view) emitted_.push_back(*view);
    });
  }
  // Returns whether the command succeeded and its value. The answer is written into a local by
  // reference, so it has to come while the collected work runs, before this returns. With no
  // answer the test fails and gets {false, null}.
  std::pair<bool, json::Value> call(std::string_view name) {
    std::optional<std::pair<bool, json::Value>> answer;
    const bool handled = dispatcher_.dispatch_command(shell::CommandCall{
        std::string(name), json::Value(json::Object{}), shell::CallerInfo{"main", "ridod://localhost"},
        shell::Resolver([&](bool ok, json::Value v) { answer.emplace(ok, std::move(v)); })});
    EXPECT_TRUE(handled) << name;
    for (auto& work : spawned_) work();
    spawned_.clear();
    EXPECT_TRUE(answer) << name;
    return answer ? *answer : std::pair<bool, json::Value>{false, json::Value()};
  }
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    // Adds the comparison as 0 or 1. The whole path must match, so "binding" counts just
    // "/v1/account-link/poe/binding".
    for (const auto& r : server_.requests()) n += r.path == "/v1/account-link/poe/" + std::string(path);
    return n;
  }
  // The session is set before the notice goes out, so whoever wakes on the notice finds the new
  // one. Tests call this before `start()` as well, and the worker then begins signed in.
  void sign_in(std::uint64_t account, std::string login) {
    ASSERT_TRUE(sessions_->set_session(sessions::Session{account, "session-token"},
                                       sessions::SessionStamp{std::move(login), 1}));
    service_->notify_session_changed();
  }
  std::size_t emitted_count() {
    std::lock_guard lock(emitted_mutex_);
    return emitted_.size();
  }
};

// Gives the whole refusal, nulls included, because tests compare complete values: "STORAGE"
// becomes code STORAGE with `httpStatus` and `retrySeconds` both null.
json::Value error_json(std::string_view code) {
  return *json::from_text<json::Value>(R"({"code":")" + std::string(code) + R"(","httpStatus":null,"retrySeconds":null})");
}

TEST_F(LinkWorkerTest, WithoutSetupEveryCommandAnswersStorage) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  for (std::string_view name : {"account_link_poe_status", "account_link_poe_connect", "account_link_poe_cancel",
                                "account_link_poe_reconnect", "account_link_poe_unlink", "account_link_poe_retry"}) {
    auto [ok, value] = call(name);
    EXPECT_FALSE(ok) << name;
    EXPECT_EQ(value, error_json("STORAGE")) << name;
  }
  // A setup that yields no services must leave the commands answering as before any setup.
  service_->init_account_link(std::nullopt, {});
  EXPECT_EQ(call("account_link_poe_status").second, error_json("STORAGE"));
}

TEST_F(LinkWorkerTest, CommandsAnswerAtOnceWithTheirCodes) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  start();
  auto [ok, value] = call("account_link_poe_status");
  EXPECT_TRUE(ok);
  EXPECT_EQ(value, link_view_value(View{}));
  // Nobody is signed in here: connect needs a session and is refused, while cancel does not and
  // succeeds.
  EXPECT_EQ(call("account_link_poe_connect").second, error_json("SIGNED_OUT"));
  EXPECT_TRUE(call("account_link_poe_cancel").first);
  // The flag is read at each command, so turning it off takes effect without a restart. Connect
  // now answers DISABLED although still signed out, so the flag is checked before the session.
  feature_->store(false);
  for (std::string_view name : {"account_link_poe_connect", "account_link_poe_cancel", "account_link_poe_reconnect",
                                "account_link_poe_unlink", "account_link_poe_retry"}) {
    EXPECT_EQ(call(name).second, error_json("DISABLED")) << name;
  }
  // Reading the view stays possible with the feature off.
  EXPECT_TRUE(call("account_link_poe_status").first);
}

TEST_F(LinkWorkerTest, TwoConnectsQueuedTogetherAreHandledOnce) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  // The worker is held in its first request while both commands are sent,
  // so they are queued together however the threads are scheduled.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Sets the flag on every way out, so a failed assertion does not leave the server's handler
  // waiting while the fixture is taken down.
  struct Release {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Release() { flag->store(true); }
  } released_at_end{release};
  server_.handle("/v1/account-link/poe/binding", [release](const ServedRequest&) {
    // Holds the reply for at least 10 s (1000 rounds of 10 ms) unless released, which is longer
    // than the 8 s that `wait_until` allows.
    for (int i = 0; i < 1000 && !release->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return json_reply(200, R"({"bound":false})");
  });
  sign_in(42, "login-1");
  start();
  ASSERT_TRUE(wait_until([&] { return requests_to("binding") >= 1; }));
  const auto first = call("account_link_poe_connect");
  const auto second = call("account_link_poe_reconnect");
  release->store(true);
  EXPECT_TRUE(first.first);
  // Both commands answer the view as it stood when they were queued, and the held worker cannot
  // have changed it in between.
  EXPECT_EQ(first.second, second.second);
  ASSERT_TRUE(wait_until([&] { return opened_->size() >= 1; }));
  // The first authorization is through; this leaves time for a second request, which would come if
  // the reconnect were handled on its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(requests_to("authorize"), 1u);
  // The field is null until the worker publishes the view with the authorization, so it is asked
  // for repeatedly before its value is read.
  ASSERT_TRUE(wait_until([&] { return call("account_link_poe_status").second.as_object().find("authorization")->is_string(); }));
  EXPECT_EQ(*json::from_value<View>(call("account_link_poe_status").second)->authorization, LinkPollStatus::pending);
}

TEST_F(LinkWorkerTest, ACommandSentUnderAnEarlierSignInIsDropped) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  sign_in(42, "login-1");
  // The command is queued before the worker starts, then the sign-in moves.
  auto handle = std::make_shared<AccountLinkHandle>(nullptr);
  const auto s = services();
  ASSERT_TRUE(send_account_link_command(handle.get(), s, LinkStep::authorize));
  // Sets the session directly, since `sign_in` would notify the service and not this handle.
  ASSERT_TRUE(sessions_->set_session(sessions::Session{77, "session-token"}, sessions::SessionStamp{"login-2", 1}));
  notify_link_session_changed(handle.get());
  AccountLinkWorker worker(handle, s);
  ASSERT_TRUE(worker.start());
  ASSERT_TRUE(wait_until([&] { return requests_to("binding") >= 1; }));
  // The binding request shows the worker is at work under the new sign-in; the wait gives a
  // wrongly kept command time to reach the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  worker.stop();
  EXPECT_EQ(requests_to("authorize"), 0u);
  // The saved state belongs to account 77, the later sign-in, and not to 42, under which the
  // command was sent.
  EXPECT_EQ(load_link_state_locked(*store)->owner, 77u);
}

TEST_F(LinkWorkerTest, TheToolScanTakesExactlyPoe) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  // One candidate for each case: "a" is in both sets, "b" in neither because of its capitals, "c"
  // is present but not eligible as it cannot be read, "d" is not installed and "e" names no game.
  const auto sets = select_link_tools({{"a", {"poe"}, ToolInstall::installed},
                                       {"b", {"POE"}, ToolInstall::installed},
                                       {"c", {"poe"}, ToolInstall::unreadable},
                                       {"d", {"poe"}, ToolInstall::not_installed},
                                       {"e", {}, ToolInstall::installed}});
  EXPECT_EQ(sets.present, (ToolIds{"a", "c"}));
  EXPECT_EQ(sets.eligible, (ToolIds{"a"}));
}

TEST_F(LinkWorkerTest, ViewsArePublishedOnChangeOnly) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  std::vector<View> seen;
  AccountLinkHandle handle([&](const View& v) { seen.push_back(v); });
  View view;
  handle.publish_link_view(view);
  // A new handle already holds the default view, so publishing an equal one is no change.
  EXPECT_TRUE(seen.empty());
  view.scope = {"a", "b"};
  handle.publish_link_view(view);
  handle.publish_link_view(view);
  EXPECT_EQ(seen.size(), 1u);
  // The order of the scopes is part of the comparison: the same two names swapped count as a
  // change.
  view.scope = {"b", "a"};
  handle.publish_link_view(view);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(handle.current_view(), view);
}

TEST_F(LinkWorkerTest, IdleTicksEmitNothingNew) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  sign_in(42, "login-1");
  start();
  ASSERT_TRUE(wait_until([&] { return requests_to("binding") >= 1; }));
  // Lets the views that follow the first binding answer come out, so that the count taken next is
  // a settled one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto before = emitted_count();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(emitted_count(), before);
}

}  // namespace
}  // namespace ridod::account_link

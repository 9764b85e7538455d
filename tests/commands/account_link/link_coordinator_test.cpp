// The coordinator against a real HTTPS server playing the maker's API, the
// real keyring and real folders, with the flow time and the monotonic
// clock given by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/account_link/link_coordinator.hpp"
#include "core/http/network_settings.hpp"
#include "link_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/own_process_case.hpp"
#include "support_https/https_server.hpp"

namespace ridod::account_link {
namespace {

using testing::Reply;
using testing::ServedRequest;
using testing::TestHttpsServer;

constexpr std::int64_t t0 = 1'800'000'000'000;  // 2027-01-15, in ms
const std::string install = "0123456789abcdef0123456789abcdef";

Reply json_reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}

std::string token_json(std::string_view access) {
  return R"({"accessToken":")" + std::string(access) +
         R"(","tokenType":"bearer","expiresAt":"2099-01-01T00:00:00Z","renewAt":"2098-01-01T00:00:00Z",)"
         R"("scope":["profile"],"account":{"name":"Exile"},"refreshExpiresAt":"2099-06-01T00:00:00Z",)"
         R"("client":{"clientId":"tool-client","contact":"dev@example.test"}})";
}

const std::string bound_binding =
    R"({"bound":true,"account":{"name":"Exile"},"scope":["profile"],"refreshExpiresAt":"2099-06-01T00:00:00Z",)"
    R"("boundAt":"2027-01-01T00:00:00Z"})";

class LinkCoordinatorTest : public ::testing::Test, protected test::StoreFixture {
protected:
  TestHttpsServer server_{{"api.example.test"}};
  http::ScopedNetworkOverrides overrides_{server_.overrides()};
  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  std::shared_ptr<LinkSignals> signals_ = std::make_shared<LinkSignals>();
  std::shared_ptr<std::atomic<bool>> feature_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<std::int64_t>> clock_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::vector<std::string>> opened_ = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<LinkCoordinator> coordinator_;
  ToolSets tools_{{"tool-a"}, {"tool-a"}};

  void SetUp() override {
    std::filesystem::create_directories(tool("tool-a"));
    sign_in(42, "session-token", "login-1");
    LinkProviders providers;
    providers.feature_enabled = [f = feature_] { return f->load(); };
    providers.install_id = []() -> Result<std::string, LinkError> { return install; };
    providers.open_address = [o = opened_](std::string_view address) -> Result<void, LinkError> {
      o->emplace_back(address);
      return ok;
    };
    providers.monotonic_ms = [c = clock_] { return c->load(); };
    coordinator_ = std::make_unique<LinkCoordinator>(store, sessions_, *feedback::build_api_client("https://api.example.test"),
                                                     signals_, std::move(providers));
  }

  void sign_in(std::uint64_t account, std::string token, std::string login) {
    ASSERT_TRUE(sessions_->set_session(sessions::Session{account, std::move(token)},
                                       sessions::SessionStamp{std::move(login), 1}));
  }
  void serve(std::string_view path, Reply reply) {
    server_.handle("/v1/account-link/poe/" + std::string(path), [reply](const ServedRequest&) { return reply; });
  }
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == "/v1/account-link/poe/" + std::string(path);
    return n;
  }
  void tick(std::int64_t flow) {
    auto result = coordinator_->run_link_tick(flow, tools_);
    ASSERT_TRUE(result) << code_wire_name(result.error().code);
  }
  // What a command does before it is queued.
  RunCommand command(LinkStep action) {
    const auto seq = signals_->command_counter.fetch_add(1) + 1;
    signals_->interrupts.fetch_add(1);
    return RunCommand{action, seq, sessions_->identity().generation};
  }
  Metadata record() { return *load_link_state_locked(*store); }
};

TEST_F(LinkCoordinatorTest, ConnectAgreeAndBind) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  auto& log = testing::fresh_log();
  serve("binding", json_reply(200, R"({"bound":false})"));
  tick(t0);
  EXPECT_EQ(record().owner, 42u);
  EXPECT_EQ(record().install_id, install);
  serve("authorize", json_reply(200, R"({"requestId":"req-1","authorizeUrl":"https://www.pathofexile.com/oauth/a?x=1",)"
                                     R"("expiresAt":"2099-01-01T00:00:00Z","pollAfterMs":1500})"));
  ASSERT_TRUE(coordinator_->run_link_command(t0 + 10, tools_, command(LinkStep::authorize)));
  ASSERT_EQ(*opened_, std::vector<std::string>{"https://www.pathofexile.com/oauth/a?x=1"});
  EXPECT_EQ(record().view.authorization, LinkPollStatus::pending);
  ASSERT_TRUE(coordinator_->pending_authorization());
  EXPECT_EQ(coordinator_->pending_authorization()->next_poll_at, t0 + 10 + 1500);
  // Not before the poll delay.
  serve("authorize/req-1/result", json_reply(200, R"({"status":"pending"})"));
  tick(t0 + 1000);
  EXPECT_EQ(requests_to("authorize/req-1/result"), 0u);
  tick(t0 + 1510);
  EXPECT_EQ(requests_to("authorize/req-1/result"), 1u);
  // The player agrees.
  serve("authorize/req-1/result", json_reply(200, R"({"status":"done","token":)" + token_json("link-access") + "}"));
  serve("binding", json_reply(200, bound_binding));
  tick(t0 + 3100);
  EXPECT_EQ(record().view.state, LinkBindingState::bound);
  EXPECT_EQ(record().view.authorization, LinkPollStatus::done);
  EXPECT_EQ(record().gen, 1u);
  EXPECT_FALSE(coordinator_->pending_authorization());
  EXPECT_TRUE(test::read_item_with_secret_tool("RIDOD/tool-a/poe"));
  // The forced binding check follows.
  const auto bindings = requests_to("binding");
  tick(t0 + 4200);
  EXPECT_EQ(requests_to("binding"), bindings + 1);
  EXPECT_EQ(record().view.bound_at, "2027-01-01T00:00:00Z");
  // No secret anywhere in the log.
  EXPECT_EQ(log.tail().find("link-access"), std::string::npos);
  EXPECT_EQ(log.tail().find("session-token"), std::string::npos);
}

TEST_F(LinkCoordinatorTest, TransientBindingFailuresBackOff) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  auto& log = testing::fresh_log();
  serve("binding", json_reply(500, R"({"code":"INTERNAL"})"));
  tick(t0);
  const std::int64_t expected[] = {10000, 60000, 300000, 1800000, 1800000};
  std::int64_t now = t0;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(coordinator_->binding_retry_at());
    EXPECT_EQ(*coordinator_->binding_retry_at(), now / 1000 * 1000 + expected[i]);
    EXPECT_EQ(requests_to("binding"), i + 1);
    // Nothing before the time comes.
    tick(*coordinator_->binding_retry_at() - 1);
    EXPECT_EQ(requests_to("binding"), i + 1);
    now = *coordinator_->binding_retry_at();
    tick(now);
  }
  EXPECT_EQ(record().view.last_error, Code::internal);
  EXPECT_EQ(record().retry, LinkRetryCause::manual);
  // Logged once for the repeated code.
  const auto tail = log.tail();
  const std::string line = "[account-link] result=failed status=500 code=Internal";
  const auto first = tail.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(tail.find("result=failed", first + line.size()), std::string::npos);
  // A success resets the counter.
  serve("binding", json_reply(200, R"({"bound":false})"));
  tick(now + 1800000);
  EXPECT_EQ(coordinator_->attempts(), 0u);
  EXPECT_FALSE(coordinator_->binding_retry_at());
}

TEST_F(LinkCoordinatorTest, AServiceAnswerWithRetrySecondsWaitsInTheStoredState) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  serve("binding", json_reply(503, R"({"code":"LINK_UNAVAILABLE"})", {{"Retry-After", "120"}}));
  tick(t0);
  EXPECT_FALSE(coordinator_->binding_retry_at());
  EXPECT_EQ(record().retry, LinkRetryCause::service);
  EXPECT_EQ(record().view.retry_at, format_utc_seconds(t0 / 1000 + 120));
  EXPECT_EQ(record().view.last_error, Code::link_unavailable);
  // Commands wait for it.
  serve("authorize", json_reply(200, R"({"requestId":"r","authorizeUrl":"https://www.pathofexile.com/a",)"
                                     R"("expiresAt":"2099-01-01T00:00:00Z","pollAfterMs":1000})"));
  ASSERT_TRUE(coordinator_->run_link_command(t0 + 1000, tools_, command(LinkStep::authorize)));
  EXPECT_EQ(requests_to("authorize"), 0u);
  // Once due, the tick repeats the binding check.
  serve("binding", json_reply(200, R"({"bound":false})"));
  tick(t0 + 119000);
  EXPECT_EQ(requests_to("binding"), 1u);
  tick(t0 + 121000);
  EXPECT_EQ(requests_to("binding"), 2u);
  EXPECT_FALSE(record().view.last_error);
}

TEST_F(LinkCoordinatorTest, CredentialInvalidPausesAutomaticStepsForTheSession) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  serve("binding", json_reply(401, R"({"code":"CREDENTIAL_INVALID"})"));
  tick(t0);
  EXPECT_EQ(coordinator_->credential_invalid_epoch(), sessions_->identity().generation);
  EXPECT_EQ(record().retry, LinkRetryCause::session);
  EXPECT_EQ(record().view.last_error, Code::credential_invalid);
  // The page's hand-off knows the sessions' revision, so that is the one recorded.
  EXPECT_EQ(views->back().auth_revision, sessions_->snapshot().revision);
  for (int i = 1; i <= 3; ++i) tick(t0 + i * 3'600'000);
  EXPECT_EQ(requests_to("binding"), 1u);
  // A new sign-in lifts the pause.
  serve("binding", json_reply(200, R"({"bound":false})"));
  sign_in(42, "session-token-2", "login-2");
  tick(t0 + 4 * 3'600'000);
  EXPECT_EQ(requests_to("binding"), 2u);
  EXPECT_FALSE(coordinator_->credential_invalid_epoch());
}

TEST_F(LinkCoordinatorTest, ANewConnectMakesTheOldGrantStale) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  serve("binding", json_reply(200, R"({"bound":false})"));
  tick(t0);
  int grants = 0;
  server_.handle("/v1/account-link/poe/authorize", [&grants](const ServedRequest&) {
    ++grants;
    return json_reply(200, R"({"requestId":"req-)" + std::to_string(grants) +
                               R"(","authorizeUrl":"https://www.pathofexile.com/a","expiresAt":"2099-01-01T00:00:00Z",)"
                               R"("pollAfterMs":1000})");
  });
  ASSERT_TRUE(coordinator_->run_link_command(t0 + 10, tools_, command(LinkStep::authorize)));
  ASSERT_TRUE(coordinator_->run_link_command(t0 + 20, tools_, command(LinkStep::authorize)));
  EXPECT_EQ(opened_->size(), 2u);
  ASSERT_TRUE(coordinator_->pending_authorization());
  EXPECT_EQ(coordinator_->pending_authorization()->grant.request_id, "req-2");
  serve("authorize/req-2/result", json_reply(200, R"({"status":"pending"})"));
  tick(t0 + 2000);
  EXPECT_EQ(requests_to("authorize/req-1/result"), 0u);
  EXPECT_EQ(requests_to("authorize/req-2/result"), 1u);
  // A cancel (a newer command) leaves the grant stale: the next tick drops it.
  (void)command(LinkStep::none);
  tick(t0 + 3000);
  EXPECT_FALSE(coordinator_->pending_authorization());
  EXPECT_FALSE(record().view.authorization);
}

TEST_F(LinkCoordinatorTest, AGrantPastItsTimeExpires) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  serve("binding", json_reply(200, R"({"bound":false})"));
  tick(t0);
  serve("authorize", json_reply(200, R"({"requestId":"r","authorizeUrl":"https://www.pathofexile.com/a",)"
                                     R"("expiresAt":"2027-01-15T08:00:10Z","pollAfterMs":1000})"));
  ASSERT_TRUE(coordinator_->run_link_command(t0, tools_, command(LinkStep::authorize)));
  ASSERT_TRUE(coordinator_->pending_authorization());
  tick(t0 + 60'000);
  EXPECT_FALSE(coordinator_->pending_authorization());
  EXPECT_EQ(record().view.authorization, LinkPollStatus::expired);
  EXPECT_EQ(coordinator_->last_step(), LinkStep::authorize);
  // An address off the website is refused and nothing is opened.
  serve("authorize", json_reply(200, R"({"requestId":"r","authorizeUrl":"https://www.pathofexile.com:444/a",)"
                                     R"("expiresAt":"2099-01-01T00:00:00Z","pollAfterMs":1000})"));
  const auto opened = opened_->size();
  ASSERT_TRUE(coordinator_->run_link_command(t0 + 70'000, tools_, command(LinkStep::authorize)));
  EXPECT_EQ(opened_->size(), opened);
  EXPECT_EQ(record().view.last_error, Code::invalid_authorize_url);
}

TEST_F(LinkCoordinatorTest, AConnectDuringABindingCheckAbandonsIt) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  serve("binding", json_reply(200, R"({"bound":false})"));
  tick(t0);
  Reply slow = json_reply(500, R"({"code":"INTERNAL"})");
  slow.stall_head = std::chrono::milliseconds(4000);
  serve("binding", slow);
  std::jthread connect([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)command(LinkStep::authorize);
  });
  const auto started = std::chrono::steady_clock::now();
  auto result = coordinator_->run_link_command(t0 + 10, tools_, RunCommand{LinkStep::none, signals_->command_counter.load(),
                                                                         sessions_->identity().generation});
  EXPECT_TRUE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
  // The abandoned check recorded nothing.
  EXPECT_FALSE(record().view.last_error);
  EXPECT_EQ(coordinator_->attempts(), 0u);
}

TEST_F(LinkCoordinatorTest, SwitchingTheFeatureOffAbandonsARequestAndForgetsDecisions) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  serve("binding", json_reply(200, R"({"bound":false})"));
  tick(t0);
  Reply slow = json_reply(200, R"({"bound":false})");
  slow.stall_head = std::chrono::milliseconds(4000);
  serve("binding", slow);
  std::jthread off([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    feature_->store(false);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(coordinator_->run_link_command(t0 + 10, tools_, RunCommand{LinkStep::binding,
                                                                        signals_->command_counter.load(),
                                                                        sessions_->identity().generation}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_FALSE(coordinator_->refresh_link_feature());
  EXPECT_EQ(coordinator_->run_link_command(t0 + 20, tools_, command(LinkStep::authorize)).error(),
            link_error(Code::disabled));
}

TEST_F(LinkCoordinatorTest, AnotherAccountRevokesTheOldLink) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  serve("binding", json_reply(200, R"({"bound":false})"));
  tick(t0);
  ASSERT_TRUE(store_link_token(*store, 42, test::sample_token(), {"tool-a"}));
  EXPECT_TRUE(test::read_item_with_secret_tool("RIDOD/tool-a/poe"));
  sign_in(77, "other-token", "login-9");
  tick(t0 + 1000);
  EXPECT_EQ(record().owner, 77u);
  EXPECT_EQ(record().view.state, LinkBindingState::none);
  EXPECT_FALSE(test::read_item_with_secret_tool("RIDOD/tool-a/poe"));
  EXPECT_FALSE(test::read_item_with_secret_tool("RIDOD/_lanternhall/poe"));
}

TEST_F(LinkCoordinatorTest, ARejectedTokenIsRenewed) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  serve("binding", json_reply(200, bound_binding));
  tick(t0);
  ASSERT_TRUE(store_link_token(*store, 42, test::sample_token(), {"tool-a"}));
  testing::write_bytes(tool("tool-a") / "poe-rejected.json",
                       R"({"ver":1,"gen":1,"status":401,"at":"2027-01-15T08:00:00Z"})");
  serve("token/refresh", json_reply(200, R"({"token":)" + token_json("renewed") + "}"));
  tick(t0 + 2000);
  EXPECT_EQ(requests_to("token/refresh"), 1u);
  EXPECT_EQ(record().gen, 2u);
  EXPECT_EQ(record().view.state, LinkBindingState::bound);
  EXPECT_FALSE(std::filesystem::exists(tool("tool-a") / "poe-rejected.json"));
  EXPECT_NE(test::read_item_with_secret_tool("RIDOD/tool-a/poe").value_or(std::string()).find(R"("gen":2,"accessToken":"renewed")"),
            std::string::npos);
}

}  // namespace
}  // namespace ridod::account_link

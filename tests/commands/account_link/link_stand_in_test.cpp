// The account link against the stand-in for the maker's services: connect,
// the player's agreement, a tool's refusal renewed, a rate limit waited
// out, the API's refusals, and unlinking, with real keyring items.
#include <gtest/gtest.h>

#include "commands/account_link/link_coordinator.hpp"
#include "commands/account_link/link_worker.hpp"
#include "link_test_support.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/own_process_case.hpp"

namespace ridod::account_link {
namespace {

using testing::maker::MakerServices;
using testing::maker::PlayerAnswer;

// The fixture drives a coordinator by hand: tick() runs its periodic step, run() sends it a
// command, and record() reads back what the store then holds. Member order matters: overrides_ is
// built from maker_, so maker_ has to be declared first and is destroyed later. coordinator_ comes
// after opened_ because its address provider writes there through this.
class LinkStandInTest : public ::testing::Test, protected test::StoreFixture {
protected:
  MakerServices maker_;
  http::ScopedNetworkOverrides overrides_{maker_.overrides()};
  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  std::shared_ptr<LinkSignals> signals_ = std::make_shared<LinkSignals>();
  std::vector<std::string> opened_;
  std::unique_ptr<LinkCoordinator> coordinator_;
  ToolSets tools_{{"tool-a"}, {"tool-a"}};
  // Starts at the real wall clock and then moves only when tick(), run() or a test adds to it, so
  // long waits cost no real time. The monotonic clock given to the coordinator stays the real one.
  std::int64_t now_ = system_wall_ms();
  // Past the grant's poll delay (1 s after its answer arrived, however long the request took).
  static constexpr std::int64_t poll_gap = 5000;

  void SetUp() override {
    std::filesystem::create_directories(tool("tool-a"));
    ASSERT_TRUE(sessions_->set_session(sessions::Session{1001, "local-services-account"},
                                       sessions::SessionStamp{"login-1", 1}));
    LinkProviders providers;
    providers.feature_enabled = [] { return true; };
    providers.install_id = []() -> Result<std::string, LinkError> { return std::string("fedcba9876543210fedcba9876543210"); };
    providers.open_address = [this](std::string_view address) -> Result<void, LinkError> {
      // Keeps the address instead of opening it, so opened_.size() counts the connect attempts
      // that got as far as an address.
      opened_.emplace_back(address);
      return ok;
    };
    providers.monotonic_ms = system_monotonic_ms;
    coordinator_ = std::make_unique<LinkCoordinator>(
        store, sessions_, *feedback::build_api_client(feedback::built_api_base()), signals_, std::move(providers));
  }
  void tick(std::int64_t advance_ms) {
    now_ += advance_ms;
    auto result = coordinator_->run_link_tick(now_, tools_);
    ASSERT_TRUE(result) << code_wire_name(result.error().code);
  }
  void run(LinkStep action) {
    // fetch_add returns the old value, so + 1 gives the command the number the counter now holds:
    // from 4 the counter goes to 5 and seq is 5.
    const auto seq = signals_->command_counter.fetch_add(1) + 1;
    signals_->interrupts.fetch_add(1);
    now_ += 10;
    auto result = coordinator_->run_link_command(now_, tools_, RunCommand{action, seq, sessions_->identity().generation});
    ASSERT_TRUE(result) << code_wire_name(result.error().code);
  }
  Metadata record() { return *load_link_state_locked(*store); }

  // The first poll comes before the player has answered and must leave the authorization pending.
  // Two more polls follow the answer, and callers check the link only after both. A failed ASSERT
  // in here leaves only this helper; the calling test runs on.
  void connect_and_agree() {
    tick(0);
    run(LinkStep::authorize);
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_TRUE(opened_[0].starts_with("https://www.pathofexile.com/oauth/authorize?request=req-"));
    tick(poll_gap);
    EXPECT_EQ(record().view.authorization, LinkPollStatus::pending);
    maker_.account_link().set_answer(PlayerAnswer::agree);
    tick(poll_gap);
    tick(poll_gap);
  }
};

TEST_F(LinkStandInTest, ConnectAgreeRenewAfterARefusalAndUnlink) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  connect_and_agree();
  auto linked = record();
  EXPECT_EQ(linked.view.state, LinkBindingState::bound);
  EXPECT_EQ(linked.view.account_name, "StandInExile");
  EXPECT_EQ(linked.view.bound_at, "2026-12-01T00:00:00Z");
  EXPECT_EQ(linked.gen, 1u);
  EXPECT_TRUE(test::read_item_with_secret_tool("RIDOD/_lanternhall/poe"));
  // value_or turns a missing item into an empty string, in which find returns npos, so the check
  // fails instead of reading an empty optional.
  EXPECT_NE(test::read_item_with_secret_tool("RIDOD/tool-a/poe").value_or(std::string()).find("stand-in-link-1"), std::string::npos);
  // The tool reports its token refused: renewed to generation 2.
  testing::write_bytes(tool("tool-a") / "poe-rejected.json",
                       R"({"ver":1,"gen":1,"status":401,"at":"2026-12-18T00:00:00Z"})");
  tick(poll_gap);
  EXPECT_EQ(record().gen, 2u);
  EXPECT_EQ(record().view.state, LinkBindingState::bound);
  EXPECT_NE(test::read_item_with_secret_tool("RIDOD/tool-a/poe").value_or(std::string()).find(R"("gen":2,"accessToken":"stand-in-link-2")"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(tool("tool-a") / "poe-rejected.json"));
  // Unlink removes both items.
  run(LinkStep::unbind);
  EXPECT_EQ(record().view.state, LinkBindingState::none);
  EXPECT_FALSE(maker_.account_link().bound());
  EXPECT_FALSE(test::read_item_with_secret_tool("RIDOD/_lanternhall/poe"));
  EXPECT_FALSE(test::read_item_with_secret_tool("RIDOD/tool-a/poe"));
}

TEST_F(LinkStandInTest, ARateLimitIsWaitedOut) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  tick(0);
  ASSERT_TRUE(maker_.account_link().set_fault(429));
  run(LinkStep::authorize);
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(record().view.last_error, Code::rate_limited);
  // The retry time is rounded up to a whole second before the 30 s are added: at 1,000,001 ms the
  // sum is 1001 + 30 = 1031 s.
  EXPECT_EQ(record().view.retry_at, format_utc_seconds((now_ + 999) / 1000 + 30));
  // Until the time comes, commands do nothing.
  run(LinkStep::authorize);
  EXPECT_TRUE(opened_.empty());
  // Rounding up adds at most 999 ms to the 30 s, so 31 s is past the retry time in every case.
  now_ += 31'000;
  run(LinkStep::authorize);
  EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(LinkStandInTest, TheApisRefusalsAreRecorded) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  // The cases share one coordinator and one record, so their order counts: 404 comes after 409 and
  // shows that the state leaves reauth_required again.
  const struct {
    int fault;
    Code code;
    LinkBindingState state;
  } cases[] = {
      {503, Code::upstream_unavailable, LinkBindingState::none},
      {401, Code::credential_invalid, LinkBindingState::none},
      {409, Code::reauth_required, LinkBindingState::reauth_required},
      {404, Code::not_bound, LinkBindingState::none},
  };
  tick(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(maker_.account_link().set_fault(c.fault));
    // Moves a minute on, so that a shorter wait left by the case before cannot hold this command
    // back.
    now_ += 60'000;
    run(LinkStep::none);  // retry: a binding check
    EXPECT_EQ(record().view.last_error, c.code);
    EXPECT_EQ(record().view.state, c.state);
  }
}

TEST_F(LinkStandInTest, ARefusalByThePlayerIsShown) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  tick(0);
  run(LinkStep::authorize);
  maker_.account_link().set_answer(PlayerAnswer::deny);
  tick(poll_gap);
  EXPECT_EQ(record().view.authorization, LinkPollStatus::denied);
  // The refusal ends the pending authorization, but the last step stays authorize.
  EXPECT_EQ(coordinator_->last_step(), LinkStep::authorize);
  EXPECT_FALSE(coordinator_->pending_authorization());
}

}  // namespace
}  // namespace ridod::account_link

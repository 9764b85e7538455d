/*
 * Runs error-report capture and upload against a MakerServices instance, then checks both the
 * requests it served and the queue book left in the state. The fixture points the home folder and
 * the network at resources the test owns and builds a ReportsState with its upload loop off, so a
 * pass runs when a test calls for one. A typical test captures reports, runs a pass and compares
 * the served requests with the book's queued, delivered, sent and next_at. The last two tests
 * leave the queue aside and post through post_diagnostics_json directly, to check which paths,
 * tokens and sizes it takes.
 */
#include "commands/reports/upload.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "commands/reports/capture.hpp"
#include "core/http/network_settings.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/temp_dir.hpp"

namespace ridod::reports {
namespace {

namespace stdfs = std::filesystem;
namespace maker = ridod::testing::maker;
using namespace std::chrono_literals;
using ridod::testing::ScopedEnv;
using ridod::testing::TempDir;

// Member order matters, since members are built top to bottom and destroyed in reverse: network
// needs services, home needs dir, and home_env needs home. The state comes last, so it is
// destroyed while the services, the folder and the environment it was built on still stand.
struct UploadFixture : ::testing::Test {
  maker::MakerServices services{[] {
    maker::MakerServices::Options o;
    // SwitchingReportingStopsAnUploadInFlight depends on this value: it demands that a whole pass
    // end in under 1500ms, which a pass that waited for the slow answer could not do.
    o.slow_delay = 1500ms;
    return o;
  }()};
  http::ScopedNetworkOverrides network{services.overrides()};
  TempDir dir;
  stdfs::path home = dir / "home";
  ScopedEnv home_env{"HOME", home.c_str()};
  ScopedEnv profile_env{"USERPROFILE", nullptr};
  std::unique_ptr<ReportsState> state;

  void SetUp() override {
    ReportsOptions o;
    o.roaming_folder = home / "roaming";
    o.local_folder = home / "local";
    o.app_identifier = "com.ridod.tidewell.rc";
    o.version = "2.10.4";
    o.commit = std::string(40, 'a');
    o.api_base = "https://" + services.hosts().api;
    // Both checks answer yes, so a test starts with reporting permitted and has to switch it off
    // itself.
    o.feature_available = [] { return true; };
    o.agreement_accepted = [] { return true; };
    o.upload_loop = UploadLoop::off;
    auto made = create_reports_state(std::move(o));
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences an empty
    // state.
    ASSERT_TRUE(made) << made.error();
    state = std::move(*made);
  }

  // Puts a user name and a token into each message, so any test that reads a body can look for
  // both. The code is what tells one captured report from another.
  void capture(const std::string& code) {
    Capture c;
    c.kind = Kind::js_error;
    c.code = code;
    c.message = "failed near /home/bob-hiddenuser/x.txt with token=zzsecretzz";
    ASSERT_TRUE(report_capture(state.get(), c));
  }
  // Filters by path, so requests to other endpoints do not disturb the counts. The result is a
  // copy taken at the time of the call; a test that waits for a request has to call again.
  std::vector<::ridod::testing::ServedRequest> report_requests() const {
    std::vector<::ridod::testing::ServedRequest> out;
    for (const auto& r : services.requests()) {
      if (r.path == "/client/v1/reports") out.push_back(r);
    }
    return out;
  }
};

TEST_F(UploadFixture, AcceptedBatchLeavesTheQueueAndCarriesNoSecret) {
  capture("A1");
  capture("A2");
  upload_error_reports(*state);
  const auto requests = report_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  const std::string& body = requests[0].body;
  // The opening bracket shows that the body is an array: the two captures travel as one batch,
  // which is why a single request is expected above.
  EXPECT_TRUE(body.starts_with("[{\"app\":\"lanternhall\"")) << body;
  EXPECT_NE(body.find("\"channel\":\"rc\""), std::string::npos);
  EXPECT_EQ(body.find("bob-hiddenuser"), std::string::npos) << body;
  EXPECT_EQ(body.find("zzsecretzz"), std::string::npos) << body;
  EXPECT_TRUE(state->queue.book.queued.empty());
  // Accepted reports move from queued to delivered, one entry for each of the two captures.
  EXPECT_EQ(state->queue.book.delivered.size(), 2u);
}

// A report queued uncleaned (written by an older copy of the program, or
// before the player's folders were learnt) is cleaned again as it leaves:
// the maker receives no user name, home folder or install folder.
TEST_F(UploadFixture, AReportQueuedUncleanedIsCleanedAsItLeaves) {
  // Set after SetUp has built the state, so the state cannot have read this name from the
  // environment when it was created.
  ScopedEnv user_env{"USER", "carol-hiddenname"};
  // The queue entry as the previous release wrote it (the upgrade corpus's
  // reports/queue), its texts then filled as an uncleaned report holds them.
  auto stored = read_report_queue_disk(R"({"report":{"schema":1,"app":"lanternhall","version":"1.0.0","commit":"0000000000000000000000000000000000000000","channel":"stable","os":{"version":"unknown","arch":"x64"},"kind":"jsError","message":"TypeError: x is undefined","at":"2026-12-31T10:05:39Z","installId":"586e77782def6e3215ceb71de713bc3a","fingerprint":"8c4405fec6606b56","occurrences":1},"queued_at":1798711539,"source":null})");
  ASSERT_TRUE(stored) << stored.error();
  const std::string install = "/games/SecretStudio-install/Lanternhall";
  // The secrets are spread over three fields: home and install folder in the message, install
  // folder again in where, user name in the log tail. Cleaning the message alone would still fail
  // the loop below.
  stored->report.message += " opening " + (home / "saves" / "x.txt").string() + " for " + install + "/bin";
  stored->report.where = "at load (" + install + "/index.js:1:1)";
  stored->report.log_tail = "[launch] read /mnt/data/carol-hiddenname/notes.txt";
  {
    // Writes to the queue directly instead of through report_capture, under the lock that guards
    // it, and lets go of the lock before the pass starts.
    std::lock_guard lock(state->queue_lock);
    ASSERT_TRUE(write_report_to_queue(state->queue, stored->report, unix_now_seconds(), std::nullopt));
  }
  // The install folder is learnt only after the report was queued.
  log::remember_unique_name_ci(*state->sink, install);
  upload_error_reports(*state);
  const auto requests = report_requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  // The harmless part of the message must survive; without this check an empty message would pass
  // as a cleaned one.
  EXPECT_NE(body.find("TypeError"), std::string::npos) << body;
  for (const std::string& secret : {home.string(), install, std::string("carol-hiddenname")}) {
    EXPECT_EQ(body.find(secret), std::string::npos) << secret << " in " << body;
  }
  EXPECT_TRUE(state->queue.book.queued.empty());
}

TEST_F(UploadFixture, FailuresBackOffAndKeepTheReports) {
  capture("B1");
  struct Case {
    maker::Fault fault;
    std::int64_t wait_at_least;
  };
  // The waits are lower bounds in seconds, one for each kind of failure. With before at 1000,
  // too_many_requests must put next_at at 1060 or later, server_error at 1300 or later, and cut at
  // 2800 or later.
  const Case cases[] = {{maker::Fault::too_many_requests, 60}, {maker::Fault::server_error, 300},
                        {maker::Fault::cut, 1800}};
  for (const auto& c : cases) {
    services.set_fault(maker::Endpoint::reports, c.fault);
    // Lifts the wait left by the previous case. Otherwise this pass would fall inside it and make
    // no request, and next_at would still show the old failure.
    state->queue.book.next_at = 0;
    // Drops the stamps of earlier sends, so each case starts without any from the case before.
    state->queue.book.sent.clear();
    // Read before the pass, so that time spent in the exchange can only make the bound easier to
    // meet, never miss it by a second.
    const std::int64_t before = unix_now_seconds();
    upload_error_reports(*state);
    EXPECT_EQ(state->queue.book.queued.size(), 1u) << maker::fault_word(c.fault);
    EXPECT_GE(state->queue.book.next_at, before + c.wait_at_least) << maker::fault_word(c.fault);
  }
  // While the back-off lasts, no request is made.
  const auto sent = report_requests().size();
  upload_error_reports(*state);
  EXPECT_EQ(report_requests().size(), sent);
  EXPECT_GE(next_upload_pause(state->queue, unix_now_seconds()), 1);
}

TEST_F(UploadFixture, NothingIsSentWhileTheSettingIsOff) {
  capture("C1");
  ASSERT_TRUE(reports_settings_set(state.get(), false));
  // capture() asserts success, so a capture made while the setting is off must still return
  // normally; the report is simply not there to be sent later.
  capture("C2");
  upload_error_reports(*state);
  EXPECT_TRUE(report_requests().empty());
  ASSERT_TRUE(reports_settings_set(state.get(), true));
  upload_error_reports(*state);
  EXPECT_TRUE(report_requests().empty());  // what was collected before is gone
}

TEST_F(UploadFixture, OfflineTakesNoBatchAndSpendsNoStamp) {
  capture("F1");
  platform::NetworkState network = platform::NetworkState::offline;
  // The hook reads the local variable by reference, so assigning to network further down brings
  // the state online without installing another hook.
  state->options.network_state = [&network] { return network; };
  upload_error_reports(*state);
  EXPECT_TRUE(report_requests().empty());
  // An offline pass must leave no trace: a stamp here would count a send that never took place,
  // and the report has to stay queued for the online pass.
  EXPECT_TRUE(state->queue.book.sent.empty());
  EXPECT_EQ(state->queue.book.queued.size(), 1u);
  network = platform::NetworkState::online;
  upload_error_reports(*state);
  EXPECT_EQ(report_requests().size(), 1u);
  EXPECT_TRUE(state->queue.book.queued.empty());
}

TEST_F(UploadFixture, ExitFlushClosesTheGate) {
  capture("D1");
  flush_reports_before_exit(*state);
  EXPECT_EQ(report_requests().size(), 1u);
  EXPECT_TRUE(state->closing.load());
  Capture c;
  c.kind = Kind::op_failed;
  c.message = "after exit";
  // The flush has sent what was queued and set closing; from then on a capture is refused with a
  // text instead of being queued with no pass left to send it.
  EXPECT_EQ(report_capture(state.get(), c).error(), reports_paused_text);
}

TEST_F(UploadFixture, ExitFlushDoesNotWaitForABusyPass) {
  capture("E1");
  // The lock is held by this same thread until the test ends, so a flush that insisted on having
  // it would never return. The 3s bound leaves room for a short wait.
  std::unique_lock busy(state->upload_lock);  // a pass of the loop in its exchange
  const auto started = std::chrono::steady_clock::now();
  flush_reports_before_exit(*state);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(state->closing.load());
  // The running marker has to go even though the upload was skipped; the rest of the exit work
  // does not depend on getting the lock.
  EXPECT_FALSE(stdfs::exists(running_marker_path(home / "roaming")));
  EXPECT_TRUE(report_requests().empty());
}

// Reporting switched off while a batch is in its exchange: the exchange is
// abandoned rather than waited for, and its outcome is recorded nowhere,
// neither in the window the switch emptied nor in the next one.
TEST_F(UploadFixture, SwitchingReportingStopsAnUploadInFlight) {
  capture("G1");
  services.set_fault(maker::Endpoint::reports, maker::Fault::slow);
  const auto started = std::chrono::steady_clock::now();
  std::thread pass([this] { upload_error_reports(*state); });
  // Waits up to 300 times 10ms, about 3 seconds, for the service to have recorded the request. The
  // switch below then falls inside the exchange, not before it.
  for (int i = 0; i < 300 && report_requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(report_requests().size(), 1u);
  ASSERT_TRUE(reports_settings_set(state.get(), false));
  // The book is read below without a lock, so the pass must have ended first.
  pass.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << "the exchange was waited out";
  EXPECT_TRUE(state->queue.book.delivered.empty());
  EXPECT_TRUE(state->queue.book.queued.empty());
  // An abandoned exchange is not a failed one: a back-off recorded here would hold up the G2
  // upload after reporting is switched on again.
  EXPECT_EQ(state->queue.book.next_at, 0);

  services.clear_faults();
  ASSERT_TRUE(reports_settings_set(state.get(), true));
  capture("G2");
  upload_error_reports(*state);
  ASSERT_EQ(report_requests().size(), 2u);
  // Index 1 is the request made after reporting came back on. It must carry G2 alone, as G1 was
  // dropped with the window it was collected in.
  EXPECT_EQ(report_requests()[1].body.find("G1"), std::string::npos) << report_requests()[1].body;
  EXPECT_EQ(state->queue.book.delivered.size(), 1u);
}

TEST_F(UploadFixture, TheTokenGoesOnlyWithTheFeedbackPath) {
  auto client = http::Client::create(report_upload_profile());
  ASSERT_TRUE(client);
  const std::string base = "https://" + services.hosts().api;
  struct Case {
    std::string path;
    std::optional<std::string_view> token;
    std::optional<std::string> authorization;
  };
  // The second row is the one that matters most: a caller that passes a token along with the
  // reports path still gets no Authorization header sent.
  const Case cases[] = {
      {"/client/v1/reports", std::nullopt, std::nullopt},
      {"/client/v1/reports", "tok-1", std::nullopt},
      {"/client/v1/feedback", std::nullopt, std::nullopt},
      {"/client/v1/feedback", "tok-2", "Bearer tok-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::string(c.token.value_or("(none)")));
    // The rows share one service and its request list grows, so each row counts from here and then
    // reads the newest entry.
    const auto before = services.requests().size();
    const auto posted = post_diagnostics_json(*client, base, c.path, json::Value(json::Array{}), c.token, {}, std::nullopt);
    EXPECT_TRUE(std::holds_alternative<HttpOutcome>(posted));
    const auto requests = services.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().path, c.path);
    EXPECT_EQ(requests.back().header("Authorization"), c.authorization);
  }
}

// Works without the fixture, so no MakerServices is there to answer. The three refusals are a path
// other than the two allowed, a token with a space, and a body that is too large.
TEST(PostDiagnosticsTest, OnlyTheTwoPathsAndNoTokenForReports) {
  auto client = http::Client::create(report_upload_profile());
  ASSERT_TRUE(client);
  const auto refused = post_diagnostics_json(*client, "https://api.ridod.invalid", "/client/v1/other",
                                             json::Value(json::Array{}), std::nullopt, {}, std::nullopt);
  EXPECT_EQ(std::get<TransportFailure>(refused), TransportFailure::invalid_address);
  const auto bad_token = post_diagnostics_json(*client, "https://api.ridod.invalid", "/client/v1/feedback",
                                               json::Value(json::Array{}), "has space", {}, std::nullopt);
  EXPECT_EQ(std::get<TransportFailure>(bad_token), TransportFailure::invalid_address);
  json::Array big;
  // The string alone fills the limit; as JSON it gains two quotes and the two brackets of the
  // array, which puts the body at least 4 bytes over.
  big.push_back(json::Value(std::string(upload_body_max_bytes, 'x')));
  const auto too_large = post_diagnostics_json(*client, "https://api.ridod.invalid", "/client/v1/reports",
                                               json::Value(std::move(big)), std::nullopt, {}, std::nullopt);
  EXPECT_EQ(std::get<TransportFailure>(too_large), TransportFailure::too_large);
}

}  // namespace
}  // namespace ridod::reports

// A feedback sent through the whole road: stored with its package, kept
// across a restart, and delivered to the maker-services stand-in exactly
// once, whatever server errors, cut connections and rate limits it meets
// on the way.
#include "commands/feedback/send.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/http/network_settings.hpp"
#include "core/zip/reader.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/temp_dir.hpp"

namespace ridod::feedback {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::maker::Endpoint;
using ridod::testing::maker::Fault;
using ridod::testing::maker::MakerServices;
using ridod::testing::TempDir;


class FeedbackDeliveryTest : public ::testing::Test {
protected:
  // What the stand-in answers a signed create with.
  static constexpr std::string_view renewed_token = "Bearer renewed-token";
  TempDir dir_;
  // Upload targets outlive the hours the tests' clock moves forward.
  MakerServices maker_{[] {
    MakerServices::Options options;
    options.feedback_upload_lifetime = std::chrono::hours(24 * 30);
    options.feedback_renewed_token = std::string(renewed_token);
    return options;
  }()};
  http::ScopedNetworkOverrides overrides_{maker_.overrides()};
  // The program's one sign-in, as the page hands it over.
  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  // The stand-in's upload targets expire an hour after the real now.
  const std::int64_t t0_ = unix_now();
  // Shared and atomic because the lambdas handed to the services and the delivery task keep their
  // own pointer to it, and the task reads it on another thread. Storing a new time takes effect at
  // once for services that are already built.
  std::shared_ptr<std::atomic<std::int64_t>> clock_ = std::make_shared<std::atomic<std::int64_t>>(t0_);
  std::vector<std::pair<std::string, std::string>> progress_;
  std::vector<std::string> error_lines_;

  void sign_in(std::uint64_t account, std::string token, std::uint64_t token_generation = 1) {
    // The login name is derived from the account, so account 1001 signs in as "login-1001".
    // Signing in again with the same account is the same login and needs a higher generation to
    // count as a newer token.
    ASSERT_TRUE(sessions_->set_session(sessions::Session{account, std::move(token)},
                                       sessions::SessionStamp{"login-" + std::to_string(account), token_generation}));
  }
  void sign_out() { ASSERT_TRUE(sessions_->set_session(std::nullopt, sessions::SessionStamp{})); }
  SessionsSource sessions_source() const {
    // Captures the shared pointer and not the fixture, so the source hands out the same sign-in
    // object and a later sign-in or sign-out is visible through it.
    return [s = sessions_] { return s; };
  }

  stdfs::path roaming() const { return dir_.path() / "roaming"; }
  stdfs::path local() const { return dir_.path() / "local"; }

  // A fresh set of services, as a new start of the program builds them.
  FeedbackServices services() {
    // Only the object is new on each call. The folders, the clock, the sign-in and the two lists
    // that collect progress and error lines are the fixture's, which is what lets a second call
    // stand for a restart. Tests override single members of the returned copy.
    FeedbackServices s;
    s.roaming = [this]() -> Result<stdfs::path, std::string> { return roaming(); };
    s.local = [this]() -> Result<stdfs::path, std::string> { return local(); };
    s.feedback_flag = []() -> Result<bool, std::string> { return true; };
    s.tool_entries = [] { return std::vector<ToolEntry>{}; };
    s.sessions = sessions_source();
    s.api_base = built_api_base();
    s.facts.commit = std::string(40, 'c');
    s.now = [clock = clock_] { return clock->load(); };
    s.progress = [this](std::string_view id, std::string_view stage) { progress_.emplace_back(id, stage); };
    s.error_line = [this](std::string_view line) { error_lines_.emplace_back(line); };
    return s;
  }

  FeedbackForm form(std::string description = "游戏启动后黑屏") {
    FeedbackForm f;
    f.category = FeedbackCategory::localization;
    f.description = std::move(description);
    f.context.game = "poe2";
    return f;
  }

  Result<DeliveryPassReport, std::string> pass() {
    // One pass in the calling thread, at whatever time the clock shows, so its effects can be
    // checked as soon as it returns. The report's due count says how many entries had reached
    // their time.
    return run_delivery_pass(roaming(), built_api_base(), sessions_, [clock = clock_] { return clock->load(); });
  }

  Record stored(const std::string& id) {
    // A record that cannot be read fails the test but returns an empty one, so the caller's checks
    // go on and report their own differences.
    auto record = load_feedback_record(roaming(), id);
    EXPECT_TRUE(record) << (record ? "" : record.error());
    return record ? *record : Record{};
  }

  static std::string local_id_of(const FeedbackSendOutcome& outcome) {
    // Works for either outcome, since a feedback has its local id whether it was sent at once or
    // queued. For a caller that needs one of the two, the outcome must be checked separately.
    if (const auto* q = std::get_if<SendQueued>(&outcome)) return q->local_id;
    return std::get<SendSent>(outcome).local_id;
  }
};

TEST_F(FeedbackDeliveryTest, ASendIsDeliveredAtOnceWithItsPackage) {
  // The text contains a mail address on purpose; further down the received description must have
  // it replaced while the words around it stay.
  auto result = feedback_send(services(), form("写信给 alice@example.com 也没用"));
  ASSERT_TRUE(result) << result.error();
  const auto* sent = std::get_if<SendSent>(&*result);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->feedback_id, "fb-1");
  EXPECT_EQ(sent->diagnostics, "uploaded");
  // Exactly two stages are reported, in this order and under the same local id that the outcome
  // carries.
  ASSERT_EQ(progress_.size(), 2u);
  EXPECT_EQ(progress_[0], std::make_pair(sent->local_id, std::string("collecting")));
  EXPECT_EQ(progress_[1], std::make_pair(sent->local_id, std::string("uploading")));

  const auto received = maker_.received_feedback();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_FALSE(received[0].authorization);  // signed out: anonymous
  auto body = json::from_text<json::Value>(received[0].body);
  ASSERT_TRUE(body);
  const auto& post = body->as_object();
  EXPECT_FALSE(post.contains("account"));
  EXPECT_EQ(post.find("category")->as_string(), "localization");
  EXPECT_EQ(post.find("commit")->as_string(), std::string(40, 'c'));
  EXPECT_EQ(post.find("description")->as_string(), "写信给 <redacted> 也没用");
  EXPECT_EQ(post.find("installId")->as_string().size(), 32u);
  EXPECT_EQ(post.find("os")->as_object().find("arch")->as_string(), "x64");
  ASSERT_TRUE(received[0].package);
  // The archive is opened over the bytes of the received copy, so that copy has to stay alive
  // while the archive is used.
  const std::string& package = *received[0].package;
  auto archive = zip::ZipArchive::open_bytes(std::as_bytes(std::span<const char>(package.data(), package.size())));
  ASSERT_TRUE(archive);
  EXPECT_TRUE(archive->find("manifest.json"));
  EXPECT_TRUE(archive->find("lanternhall/environment.json"));
  // Nobody is signed in, so the account is absent from both places it could appear: the post body
  // and the package.
  EXPECT_FALSE(archive->find("lanternhall/account.json"));

  const Record record = stored(sent->local_id);
  EXPECT_EQ(record.summary.status, FeedbackDeliveryState::sent);
  // After delivery the record stays, since the list is built from it, but the package file is
  // removed from the disk.
  EXPECT_FALSE(stdfs::exists(*feedback_package_path(roaming(), sent->local_id)));
  // The list shows it.
  auto list = feedback_list(services());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->as_array().size(), 1u);
  EXPECT_EQ(list->as_array()[0].as_object().find("feedbackId")->as_string(), "fb-1");
}

TEST_F(FeedbackDeliveryTest, ASelectedToolAddsItsOwnDiagnostics) {
  FeedbackServices s = services();
  s.tool_entries = [] {
    // The second entry belongs to another game than the form's "poe2". It is listed, so the
    // refusal at the end of this test is about the game and not about an unknown id.
    return std::vector<ToolEntry>{{"poe-helper", "助手", "poe2", "Helper", std::nullopt, false},
                                  {"other-tool", "别的", "aion2", "Other", std::nullopt, false}};
  };
  s.tool_hooks = [](const ToolEntry&) {
    ToolRunHooks hooks;
    hooks.installed = [] { return true; };
    // Stands in for starting the tool: it writes the files into the given folder straight away and
    // reports success. diagnostics.json names the log it describes, and both must turn up in the
    // package under tools/poe-helper.
    hooks.start = [](const stdfs::path& folder, const std::optional<std::string>&) -> Result<void, std::string> {
      ridod::testing::write_bytes(folder / "helper.log", "helper ran");
      ridod::testing::write_bytes(folder / "diagnostics.json", R"({"files":[{"name":"helper.log","about":"助手日志"}]})");
      return ok;
    };
    return hooks;
  };
  FeedbackForm f = form();
  f.category = FeedbackCategory::tool;
  f.context.tool_ids = std::vector<std::string>{"poe-helper"};
  auto result = feedback_send(s, f);
  ASSERT_TRUE(result) << result.error();
  const auto received = maker_.received_feedback();
  ASSERT_EQ(received.size(), 1u);
  // Compared as raw text, so the order of the keys and the absence of spaces in the post are part
  // of what is checked.
  EXPECT_NE(received[0].body.find(R"("toolStates":[{"app":"poe-helper","state":"ok"}])"), std::string::npos)
      << received[0].body;
  const std::string& package = *received[0].package;
  auto archive = zip::ZipArchive::open_bytes(std::as_bytes(std::span<const char>(package.data(), package.size())));
  ASSERT_TRUE(archive);
  EXPECT_TRUE(archive->find("tools/poe-helper/helper.log"));
  EXPECT_TRUE(archive->find("tools/poe-helper/diagnostics.json"));
  // The staging folder is gone after the send.
  EXPECT_FALSE(stdfs::exists(local() / "feedback" / local_id_of(*result)));
  // A tool of another game cannot be named.
  f.context.tool_ids = std::vector<std::string>{"other-tool"};
  clock_->store(t0_ + 10);
  auto other = feedback_send(s, f);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), tool_not_listed_text);
}

// A send whose package cannot be finished (the install id it carries
// cannot be written: a file stands where its folder goes) fails after the
// collection: its record is failed, the tools' staging folder is gone,
// nothing reached the service, and its claim is released.
TEST_F(FeedbackDeliveryTest, AFailingCollectionLeavesAFailedRecordAndNoStagingFolder) {
  FeedbackServices s = services();
  s.tool_entries = [] { return std::vector<ToolEntry>{{"poe-helper", "助手", "poe2", "Helper", std::nullopt, false}}; };
  // Shared with the hook so that the folder it is given is still known after the send. It is also
  // the only way to learn the local id here, because a failed send returns just an error text.
  auto staging = std::make_shared<stdfs::path>();
  s.tool_hooks = [staging](const ToolEntry&) {
    ToolRunHooks hooks;
    hooks.installed = [] { return true; };
    hooks.start = [staging](const stdfs::path& folder, const std::optional<std::string>&) -> Result<void, std::string> {
      *staging = folder;
      ridod::testing::write_bytes(folder / "helper.log", "helper ran");
      ridod::testing::write_bytes(folder / "diagnostics.json", R"({"files":[{"name":"helper.log","about":"助手日志"}]})");
      return ok;
    };
    return hooks;
  };
  // Written before the send. The tool's diagnostics still run, as the staging check below
  // requires, and the send fails only after them.
  ridod::testing::write_bytes(roaming() / "diagnostics", "not a folder");
  FeedbackForm f = form();
  f.category = FeedbackCategory::tool;
  f.context.tool_ids = std::vector<std::string>{"poe-helper"};
  auto result = feedback_send(s, f);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  // The tool wrote into <local>/feedback/<localId>/<tool>.
  ASSERT_FALSE(staging->empty()) << "the tool's diagnostics did not run";
  EXPECT_EQ(staging->filename(), "poe-helper");
  // The parent is the folder of the whole feedback, so this covers what every tool left there and
  // not just this one's part.
  EXPECT_FALSE(stdfs::exists(staging->parent_path()));
  const std::string id = staging->parent_path().filename().string();
  const Record record = stored(id);
  EXPECT_EQ(record.summary.status, FeedbackDeliveryState::failed);
  EXPECT_FALSE(record.summary.manifest);
  EXPECT_TRUE(maker_.received_feedback().empty());
  // A claim can be taken only while nobody else holds it. A send that kept it on its failure path
  // would block later work on this id.
  EXPECT_TRUE(claim_feedback_in_flight(id)) << "the send still holds its claim";
}

// The delivery task waits its interval, 30 seconds unless told otherwise,
// before its first pass: a feedback due now is not delivered in its first
// second, and stopping the task does not wait the interval out.
TEST_F(FeedbackDeliveryTest, TheDeliveryTaskWaitsThirtySecondsBeforeItsFirstPass) {
  // The fault makes the first create fail, which leaves the feedback queued with its next attempt
  // 60 seconds on. The fault is then cleared, so only the task's waiting can keep it from being
  // delivered.
  maker_.set_fault(Endpoint::feedback, Fault::server_error);
  auto result = feedback_send(services(), form());
  ASSERT_TRUE(result) << result.error();
  const std::string id = local_id_of(*result);
  maker_.clear_faults();
  clock_->store(t0_ + 60);
  DeliveryLoop loop;
  EXPECT_EQ(loop.interval, std::chrono::seconds(30));
  loop.resolve_base = [this]() -> Result<stdfs::path, std::string> { return roaming(); };
  loop.api_base = built_api_base();
  loop.sessions = sessions_source();
  loop.now = [clock = clock_] { return clock->load(); };
  const auto started = std::chrono::steady_clock::now();
  {
    // Leaving the block asks the thread to stop and joins it. The time measured afterwards thus
    // includes the stop, and staying below 10 seconds shows that the 30-second interval was cut
    // short.
    std::jthread task([&loop](std::stop_token stop) { run_feedback_delivery(loop, stop); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(stored(id).summary.status, FeedbackDeliveryState::queued);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(maker_.received_feedback().empty());
  // It was due: the pass the task would have run delivers it.
  auto due = pass();
  ASSERT_TRUE(due) << due.error();
  // Shows that the feedback really was due while the task waited; without this, the queued state
  // above could have had another cause.
  EXPECT_EQ(due->due, 1u);
  EXPECT_EQ(stored(id).summary.status, FeedbackDeliveryState::sent);
}

TEST_F(FeedbackDeliveryTest, QueuedFeedbackSurvivesARestartAndIsDeliveredOnce) {
  maker_.set_fault(Endpoint::feedback, Fault::server_error);
  auto result = feedback_send(services(), form());
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(std::holds_alternative<SendQueued>(*result));
  const std::string id = local_id_of(*result);
  Record record = stored(id);
  EXPECT_EQ(record.attempt, 1u);
  // The first failure schedules the next attempt 60 seconds later. The pass run before the clock
  // moves must therefore find nothing due, and the one at exactly t0 + 60 must find it.
  EXPECT_EQ(record.next_attempt, t0_ + 60);
  EXPECT_TRUE(stdfs::exists(*feedback_package_path(roaming(), id)));

  // The program ends and starts again: the store's repair keeps the entry.
  prepare_feedback_store(roaming(), local());
  EXPECT_EQ(stored(id).summary.status, FeedbackDeliveryState::queued);
  maker_.clear_faults();
  // Not yet due.
  auto early = pass();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->due, 0u);
  clock_->store(t0_ + 60);
  auto due = pass();
  ASSERT_TRUE(due) << due.error();
  EXPECT_EQ(due->due, 1u);
  EXPECT_EQ(stored(id).summary.status, FeedbackDeliveryState::sent);
  // More than a day later, far beyond the longest delay used here. Nothing is due, so a sent
  // record is not picked up again.
  clock_->store(t0_ + 100000);
  auto later = pass();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->due, 0u);
  const auto received = maker_.received_feedback();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].package);
}

TEST_F(FeedbackDeliveryTest, FaultsAreRetriedOnTheirScheduleAndTheFeedbackIsCreatedOnce) {
  struct Case {
    const char* what;
    Endpoint endpoint;
    Fault fault;
    // Tells the two halves of a delivery apart. A fault on the create leaves no feedback on the
    // service, while a fault on the upload comes after the create, so the record already has its
    // feedback id and a retry must only upload.
    bool created_before_retry;
  };
  const Case cases[] = {
      {"create 5xx", Endpoint::feedback, Fault::server_error, false},
      {"create 429", Endpoint::feedback, Fault::too_many_requests, false},
      {"upload 5xx", Endpoint::feedback_package, Fault::server_error, true},
      {"upload 429", Endpoint::feedback_package, Fault::too_many_requests, true},
      {"upload cut", Endpoint::feedback_package, Fault::cut, true},
  };
  std::size_t expected_feedbacks = 0;
  std::int64_t now = t0_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The times only move forward. The first case runs at t0 + 4000 and adds 400 at its end, so
    // the second starts at t0 + 8400; the 400 covers the 360 seconds that a case uses for its
    // retries.
    now += 4000;  // one send per hour at most, each its own
    clock_->store(now);
    maker_.clear_faults();
    ASSERT_TRUE(maker_.set_fault(c.endpoint, c.fault));
    auto result = feedback_send(services(), form());
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(std::holds_alternative<SendQueued>(*result));
    const std::string id = local_id_of(*result);
    Record record = stored(id);
    EXPECT_EQ(record.attempt, 1u);
    EXPECT_EQ(record.next_attempt, now + 60);
    // The id must be stored as soon as the create succeeds. If it were lost when the upload
    // failed, the retry would create the feedback a second time and the count at the end of the
    // case would be too high.
    EXPECT_EQ(record.summary.feedback_id.has_value(), c.created_before_retry);
    EXPECT_EQ(maker_.received_feedback().size(), expected_feedbacks + (c.created_before_retry ? 1 : 0));

    // Still failing on the second attempt: 300 seconds.
    clock_->store(now + 60);
    ASSERT_TRUE(pass());
    record = stored(id);
    EXPECT_EQ(record.attempt, 2u);
    // The second failure happens at now + 60 and waits 300 seconds from there, which gives the now
    // + 360 used for the last pass.
    EXPECT_EQ(record.next_attempt, now + 60 + 300);

    maker_.clear_faults();
    clock_->store(now + 360);
    ASSERT_TRUE(pass());
    record = stored(id);
    EXPECT_EQ(record.summary.status, FeedbackDeliveryState::sent);
    ++expected_feedbacks;
    const auto received = maker_.received_feedback();
    // One more than after the previous case, although every feedback took three attempts, and the
    // newest one has its package.
    ASSERT_EQ(received.size(), expected_feedbacks);
    EXPECT_TRUE(received.back().package);
    now += 400;
  }
}

TEST_F(FeedbackDeliveryTest, ACutCreateAnswerIsRetried) {
  // Unlike a server error, a cut lets the service take in the request and loses only the answer,
  // so the program has no feedback id to continue with.
  ASSERT_TRUE(maker_.set_fault(Endpoint::feedback, Fault::cut));
  auto result = feedback_send(services(), form());
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(std::holds_alternative<SendQueued>(*result));
  const std::string id = local_id_of(*result);
  EXPECT_EQ(stored(id).attempt, 1u);
  maker_.clear_faults();
  clock_->store(t0_ + 60);
  ASSERT_TRUE(pass());
  EXPECT_EQ(stored(id).summary.status, FeedbackDeliveryState::sent);
  // The service saw the cut request too; the second create is a new one,
  // as it must be: the first answer never reached the program.
  const auto received = maker_.received_feedback();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_FALSE(received[0].package);
  EXPECT_TRUE(received[1].package);
}

// Between the failed first attempt and the retry the user signs out. The stored post and package
// were made for the account, so the retry has to take it out of both before sending.
TEST_F(FeedbackDeliveryTest, SignedInFeedbackCarriesTheAccountUntilTheUserSignsOut) {
  sign_in(1001, "token-of-1001");
  maker_.set_fault(Endpoint::feedback, Fault::server_error);
  auto result = feedback_send(services(), form());
  ASSERT_TRUE(result) << result.error();
  const std::string id = local_id_of(*result);
  Record record = stored(id);
  // First confirms that the account is in the stored post and listed in the manifest; otherwise
  // its absence after the sign-out would prove nothing.
  EXPECT_EQ(record.post.as_object().find("account")->as_unsigned(), 1001u);
  ASSERT_TRUE(record.summary.manifest);
  const auto& files = record.summary.manifest->manifest.files;
  EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const auto& f) { return f.name == "lanternhall/account.json"; }));
  // The failed create carried the token.
  const auto requests = maker_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("Authorization"), "Bearer token-of-1001");

  sign_out();
  maker_.clear_faults();
  clock_->store(t0_ + 60);
  ASSERT_TRUE(pass());
  EXPECT_EQ(stored(id).summary.status, FeedbackDeliveryState::sent);
  // The refused signed request created nothing; the anonymous one did.
  const auto received = maker_.received_feedback();
  // Only the anonymous request counts as received, because the server error created nothing.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_FALSE(received[0].authorization);
  // The account leaves the post as a key; its digits alone would also
  // match the random install id now and then.
  auto body = json::from_text<json::Value>(received[0].body);
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->as_object().contains("account"));
  EXPECT_EQ(received[0].body.find("token-of-1001"), std::string::npos);
  ASSERT_TRUE(received[0].package);
  const std::string& package = *received[0].package;
  auto archive = zip::ZipArchive::open_bytes(std::as_bytes(std::span<const char>(package.data(), package.size())));
  ASSERT_TRUE(archive);
  // The account file is gone while another file of the same folder is still there, so the package
  // lost only that entry and was not emptied or dropped.
  EXPECT_FALSE(archive->find("lanternhall/account.json"));
  EXPECT_TRUE(archive->find("lanternhall/mods.json"));
}

TEST_F(FeedbackDeliveryTest, ARenewedTokenInTheAnswerWaitsInTheSessionsForThePage) {
  int heard = 0;
  sessions_->set_rotation_notifier([&heard](std::uint64_t, std::uint64_t account) {
    heard += static_cast<int>(account);
  });
  sign_in(1001, "token-of-1001");
  // Taken after signing in, because the rotation has to be collected under the revision the
  // feedback was sent with.
  const auto under = sessions_->snapshot();
  auto result = feedback_send(services(), form());
  ASSERT_TRUE(result) << result.error();
  // The sum equals the account number, so there was exactly one notice, and it was for 1001.
  EXPECT_EQ(heard, 1001);
  EXPECT_EQ(sessions_->take_rotation(under.revision, 1001, sessions::RotationCaller::main_window), renewed_token);

  // Signed out, the feedback goes anonymously and nothing is renewed.
  sign_out();
  auto anonymous = feedback_send(services(), form());
  ASSERT_TRUE(anonymous) << anonymous.error();
  EXPECT_EQ(heard, 1001);
  const auto received = maker_.received_feedback();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].authorization, "Bearer token-of-1001");
  EXPECT_FALSE(received[1].authorization);
  // The notifier refers to a local variable of this test, while the sign-in object belongs to the
  // fixture and lives longer. Removing it here keeps a later call from reaching a variable that no
  // longer exists.
  sessions_->set_rotation_notifier({});
}

// The refusals are followed by checks that nothing was begun: no progress was reported and no
// feedback folder was made. The second half is about who decides on the account, the program's own
// sign-in or the page.
TEST_F(FeedbackDeliveryTest, RejectionsAndTheAccountCheckOfTheSend) {
  auto blank = feedback_send(services(), form(" \n "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), description_invalid_text);

  FeedbackServices closed = services();
  closed.feedback_flag = []() -> Result<bool, std::string> { return false; };
  auto off = feedback_send(closed, form());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), feedback_closed_text);
  EXPECT_TRUE(progress_.empty());
  auto prepare_off = feedback_prepare(closed, FeedbackContext{});
  ASSERT_FALSE(prepare_off);
  EXPECT_EQ(prepare_off.error(), feedback_closed_text);
  EXPECT_FALSE(stdfs::exists(roaming() / "feedback"));

  // The page's account id is never used.
  FeedbackContext context;
  // Nobody is signed in, so an id given by the page is the only thing that could make
  // accountIncluded true.
  context.account_id = 77;
  auto view = feedback_prepare(services(), context);
  ASSERT_TRUE(view) << view.error();
  EXPECT_FALSE(view->as_object().find("accountIncluded")->as_bool());

  // Signed in, the account goes in; a sign-in the sessions refuse (account
  // 0) signs the user out, and no account goes in any more.
  sign_in(1001, "token-of-1001");
  auto signed_in = feedback_prepare(services(), FeedbackContext{});
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_TRUE(signed_in->as_object().find("accountIncluded")->as_bool());
  // The call reports failure and still has an effect: the earlier sign-in of 1001 is gone, as the
  // next view shows. A caller must not take a refusal to mean that the old state was kept.
  EXPECT_FALSE(sessions_->set_session(sessions::Session{0, "t"}, sessions::SessionStamp{"login-0", 1}));
  auto refused = feedback_prepare(services(), FeedbackContext{});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_FALSE(refused->as_object().find("accountIncluded")->as_bool());
}

TEST_F(FeedbackDeliveryTest, TheDeliveryTaskDeliversAndStopsWithoutWaitingOutASlowService) {
  maker_.set_fault(Endpoint::feedback, Fault::server_error);
  auto result = feedback_send(services(), form());
  ASSERT_TRUE(result) << result.error();
  const std::string id = local_id_of(*result);
  maker_.clear_faults();
  clock_->store(t0_ + 60);
  DeliveryLoop loop;
  loop.resolve_base = [this]() -> Result<stdfs::path, std::string> { return roaming(); };
  loop.api_base = built_api_base();
  loop.sessions = sessions_source();
  loop.now = [clock = clock_] { return clock->load(); };
  // Short enough for many passes within the test, in place of the 30-second default.
  loop.interval = std::chrono::milliseconds(20);
  {
    std::jthread task([&loop](std::stop_token stop) { run_feedback_delivery(loop, stop); });
    // Polls the stored record for about 5 seconds at most (500 waits of 10 ms) and leaves early
    // once it is no longer queued. The block's end then stops and joins the task before the final
    // checks.
    for (int i = 0; i < 500 && stored(id).summary.status == FeedbackDeliveryState::queued; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(stored(id).summary.status, FeedbackDeliveryState::sent);
  EXPECT_EQ(maker_.received_feedback().size(), 1u);

  // A service that does not answer: stopping the task abandons the request.
  maker_.set_fault(Endpoint::feedback, Fault::server_error);
  clock_->store(t0_ + 4000);
  auto second = feedback_send(services(), form());
  ASSERT_TRUE(second);
  maker_.set_fault(Endpoint::feedback, Fault::slow);
  // The second send failed at t0 + 4000 and is due 60 seconds later, so at t0 + 4100 the task
  // finds it on its first pass.
  clock_->store(t0_ + 4100);
  const auto started = std::chrono::steady_clock::now();
  {
    std::jthread task([&loop](std::stop_token stop) { run_feedback_delivery(loop, stop); });
    // About fifteen intervals of 20 ms, time enough for a pass to start and be held by the slow
    // service before the block ends and asks the task to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // An abandoned request must leave the feedback queued, neither sent nor failed, so a later pass
  // can try again.
  EXPECT_EQ(stored(local_id_of(*second)).summary.status, FeedbackDeliveryState::queued);
}

// Tables for the small rules the delivery rests on: which upload addresses are accepted, how a
// commit hash is brought into form, when the next attempt is due, and which tokens and Retry-After
// values are taken.
TEST_F(FeedbackDeliveryTest, ProtocolRules) {
  const std::string host = api_host_of(built_api_base());
  struct UrlCase {
    std::string url;
    bool accepted;
  };
  // Only the plain form passes: lower-case https, the API's own host, then path and query. Refused
  // are an explicit port, even the default 443, a user name, a fragment, a space inside or in
  // front, and any other host.
  const UrlCase urls[] = {
      {"https://" + host + "/p?id=1", true},
      {"https://" + host + ":443/p", false},
      {"https://user@" + host + "/p", false},
      {"HTTPS://" + host + "/p", false},
      {"https://other.example/p", false},
      {"https://" + host + "/p#f", false},
      {"https://" + host + "/p q", false},
      {" https://" + host + "/p", false},
  };
  for (const auto& c : urls) EXPECT_EQ(check_feedback_upload_url(c.url, host), c.accepted) << c.url;

  // A hash of 40 digits is lowered to small letters. One that is too short or missing becomes 40
  // zeros, so the result has the same length in all three cases.
  EXPECT_EQ(normalize_commit_hash(std::string(40, 'A')), std::string(40, 'a'));
  EXPECT_EQ(normalize_commit_hash(std::string("abc")), std::string(40, '0'));
  EXPECT_EQ(normalize_commit_hash(std::nullopt), std::string(40, '0'));

  struct RetryCase {
    std::uint32_t attempt;
    std::optional<std::string> retry_after;
    std::optional<Upload> upload;
    std::int64_t expected;
  };
  // This time is 2027-01-15T08:00:00Z, so the text below it lies exactly 100 seconds later.
  const std::int64_t now = 1'800'000'000;
  const std::string in_100 = "2027-01-15T08:01:40Z";
  // The waits are 60, 300 and 1800 seconds for attempts 0, 1 and from 2 on. Retry-After can only
  // lengthen them: 7200 wins over 60, but 5 does not. The largest attempt number must stay at 1800
  // and not wrap round to the first wait. An upload that expires in 100 seconds brings the 300 of
  // attempt 1 down to 100.
  const RetryCase retries[] = {
      {0, "7200", std::nullopt, now + 7200},
      {0, "5", std::nullopt, now + 60},
      {1, std::nullopt, std::nullopt, now + 300},
      {2, std::nullopt, std::nullopt, now + 1800},
      {4294967295u, std::nullopt, std::nullopt, now + 1800},
      {1, std::nullopt, Upload{"u", in_100}, now + 100},
  };
  for (const auto& c : retries) {
    EXPECT_EQ(next_retry_time(c.attempt, now, c.retry_after, c.upload), c.expected) << c.attempt;
  }

  // The limit of 16384 characters is itself allowed. Empty tokens and ones with white space are
  // not, and that includes the wide space U+3000, which a check for ASCII spaces alone would let
  // through.
  EXPECT_TRUE(sessions::is_acceptable_token(std::string(16384, 'a')));
  EXPECT_FALSE(sessions::is_acceptable_token(std::string(16385, 'a')));
  EXPECT_FALSE(sessions::is_acceptable_token(""));
  EXPECT_FALSE(sessions::is_acceptable_token("a b"));
  EXPECT_FALSE(sessions::is_acceptable_token("a\tb"));
  EXPECT_FALSE(sessions::is_acceptable_token("a\u3000b"));
  EXPECT_EQ(accepted_retry_after(nullptr), std::nullopt);
  const std::string long_value(1025, '1');
  // A header of 1025 digits is treated as if it were missing, with the same result as the null
  // pointer above.
  EXPECT_EQ(accepted_retry_after(&long_value), std::nullopt);
  const std::string value = "120";
  EXPECT_EQ(accepted_retry_after(&value), "120");
}

TEST_F(FeedbackDeliveryTest, AnOversizedBodyIsRefusedBeforeSending) {
  auto handle = build_api_client(built_api_base());
  ASSERT_TRUE(handle);
  // {"d":"..."} is 8 bytes around the text.
  json::Object exact;
  // With the 8 surrounding bytes this body comes to exactly the cap, and the one below to one byte
  // more, so the pair pins the limit from both sides.
  exact.insert_or_assign("d", json::Value(std::string(feedback_body_cap - 8, 'x')));
  json::Object over;
  over.insert_or_assign("d", json::Value(std::string(feedback_body_cap - 7, 'x')));
  const auto before = maker_.requests().size();
  auto refused = post_feedback_json(*handle, json::Value(std::move(over)), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ApiError::too_large);
  // The unchanged count shows that the size was checked before anything went out. The same error
  // also stands for an answer that is too large, so the error alone would not tell.
  EXPECT_EQ(maker_.requests().size(), before);
  auto sent = post_feedback_json(*handle, json::Value(std::move(exact)), std::nullopt);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 201);
  // The space makes the token unacceptable. The request is refused as invalid instead of being
  // sent without a sign-in.
  auto bad_token = post_feedback_json(*handle, json::Value(json::Object{}), std::string("a b"));
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.error(), ApiError::invalid_request);
}

}  // namespace
}  // namespace ridod::feedback

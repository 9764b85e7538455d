// "savecloud.upload" through the host's call against the stand-in's control
// plane and an S3-protocol store behind its bucket host: the task row the
// page watches goes "transferring" with bytes, then succeeds with the new
// backup's id, the state records it and the staging folder goes; a
// snapshot the install does not have fails the row with its reason.
#include "blocks/cloud_saves/host/upload_manual.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "blocks/cloud_saves/control/save_tags.hpp"
#include "blocks/cloud_saves/control/token_source.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/async/runtime.hpp"
#include "core/crypto/sha256.hpp"
#include "core/http/network_settings.hpp"
#include "core/json/json.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/maker_services/s3_protocol_server.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::cloud_host {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using payload::TaskError;

constexpr std::uint64_t manual_part = 65536;
const CallerView manual_main{"main", std::string(app_origin)};

// The service is real, and so are the sessions and the row store; the neighbours that a page and
// the local saves would answer are lambdas over the fixture's members. A test steers an upload by
// setting those members before or during the job.
class ManualUploadTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto started = testing::maker::S3ProtocolServer::start();
    ASSERT_TRUE(started) << started.error();
    store_ = std::move(*started);
    ASSERT_TRUE(maker_.cloud_saves().use_object_store(store_->origin(), "ridod-saves"));
    maker_.cloud_saves().set_part_size(manual_part);
    ASSERT_TRUE(sessions_->set_session(sessions::Session{7, "local-services-account"},
                                       sessions::SessionStamp{"login-7", 1}));
    service_ = open_cloud_host_service(dir_.path());
    ASSERT_TRUE(service_);
    auto& n = service_->neighbours;
    // Account and game are fixed here and the install comes from the call, so the registration
    // test can build an equal caller by hand. The admission holds as long as the permit says the
    // page is mounted.
    n.admit = [this](const CloudPageCall&, std::string_view install,
                     PermissionGroup group) -> Result<CloudAdmission, TaskError> {
      Binding binding;
      binding.scope.account = 7;
      binding.scope.game = "gta6";
      binding.scope.install = std::string(install);
      return CloudAdmission{BlockCaller{binding, AdmissionCheck(permit_), group}, [this] { return permit_->mounted(); }};
    };
    n.identity = [](const CloudAdmission&) -> Result<ProfileToken, TaskError> { return token(); };
    n.check_request = [](const CloudAdmission&) -> Result<void, TaskError> { return {}; };
    n.profile_current = [](const CloudAdmission&, const ProfileToken& t) { return t == token(); };
    // A constant, unlike the sign-in below that reads the real sessions. When a test signs in
    // again, the account still looks the same and the change shows only through the sign-in.
    n.signed_in_account = []() -> std::optional<std::uint64_t> { return 7; };
    n.sign_in = cloud_sign_in_of(sessions_);
    // The token source is tied to account 7 and to the sign-in generation read when the client is
    // made, not when the service was opened.
    n.make_client = [this](const std::string& game, cloud_control::OperationGate gate) {
      auto source =
          std::make_shared<cloud_control::CredentialTokenSource>(sessions_, 7, sessions_->identity().generation);
      return cloud_control::CloudControlClient::create(game, cloud_control::CredentialTokenSource::as_source(source),
                                                       std::move(gate));
    };
    auto uploads = std::make_shared<ManualUploadServices>();
    uploads->run_job = [this](std::function<void()> job) {
      // A promise takes one value and throws on a second, so a test that sets it may start one
      // upload, or has to clear the pointer before the next.
      if (held_job_ != nullptr) return held_job_->set_value(std::move(job));
      asio::post(runtime_.blocking_executor(), std::move(job));
    };
    // The path is answered without looking whether the folder exists. A missing snapshot is
    // therefore found by the job and ends as a failed row, while the call itself still succeeds.
    uploads->snapshot_folder = [this](const CloudAdmission&, std::string_view id) -> Result<stdfs::path, TaskError> {
      return snapshots_ / std::string(id);
    };
    // Asked anew for each look, so a consent changed while the job runs is seen at the next one.
    // The exchange on the flag makes the sign-in move once even if the question comes again.
    uploads->consent_given = [this] {
      // The player signs in again once the stand-in holds the backup, as
      // the commit confirms the consent: the sign-in moves between the
      // upload and its commit.
      if (move_sign_in_after_upload_ && !maker_.cloud_saves().snapshots().empty() && !moved_.exchange(true)) {
        // Account and token are the ones from the set-up; the login id and the sequence 2 after 1
        // are new. A commit that compared accounts alone would not notice.
        EXPECT_TRUE(sessions_->set_session(sessions::Session{7, "local-services-account"},
                                           sessions::SessionStamp{"login-7-again", 2}));
      }
      return consent_.load();
    };
    // Stands for the real bundler: it writes a file and describes it, and does not read the
    // snapshot folder. That is why the snapshots made here need a record but no save files.
    uploads->build_bundle = [this](const stdfs::path&, const payload::Scope&,
                                  const stdfs::path& work) -> Result<BuiltBundle, std::string> {
      // The consent goes after the job has begun preparing, so the check at the start has passed
      // and a later one has to catch it.
      if (withdraw_while_bundling_) consent_ = false;
      // A fixed seed gives the same bytes on each run, and so the same digest and size.
      std::mt19937 gen(9);
      std::string bytes(3 * manual_part + 17, '\0');
      for (auto& c : bytes) c = static_cast<char>(gen() & 0xff);
      testing::write_bytes(work / "bundle.zip", bytes);
      // Size and digest are taken from the bytes just written, so they describe the file that is
      // uploaded.
      return BuiltBundle{work / "bundle.zip", bytes.size(), crypto::sha256_hex(bytes)};
    };
    uploads->registration_poll = 20ms;
    service_->uploads = uploads;
  }
  // Runs while the fixture's members still exist. Jobs on the runtime use the service, the store
  // and the flags through this object, so the runtime has to end before they are destroyed.
  void TearDown() override { runtime_.shutdown(); }

  static ProfileToken token() { return ProfileToken{"default", "default", std::string(64, 'e')}; }

  std::string make_snapshot() {
    const std::string id(32, 'd');
    saves::Receipt receipt;
    receipt.reason = saves::Reason::manual;
    receipt.created_at = "2026-12-19T10:00:00Z";
    saves::Tree tree;
    tree.files["slot.sav"] = saves::FileDigest{4, crypto::sha256_hex("slot")};
    receipt.tree["saves"] = tree;
    // Computed after the tree is filled, since the digest covers it. The same value is kept in
    // digest_ and compared with the published tree in the state.
    receipt.content_sha256 = *saves::content_digest_of(receipt.tree);
    receipt.backup_id = "backup-20261219T100000Z.zip";
    receipt.archive_sha256 = std::string(64, 'c');
    stdfs::create_directories(snapshots_ / id);
    EXPECT_TRUE(saves::write_local_save_snapshot_record(snapshots_ / id, receipt));
    digest_ = receipt.content_sha256;
    return id;
  }

  // The ids are pasted into the JSON text without escaping, so they have to be plain letters,
  // digits and dashes. The answer carries the operation id of the row, not the upload's outcome.
  Result<json::Value, TaskError> upload(const std::string& snapshot, const std::string& request_id) {
    const std::string text = R"({"name":"savecloud.upload","args":{"installId":"inst1","snapshotId":")" + snapshot +
                             R"(","requestId":")" + request_id + R"("}})";
    return run_savecloud_call(service_, CloudPageCall{manual_main, 3, 1, std::string(64, 'a')},
                              json::from_text<json::Value>(text).value());
  }

  // The row's states until it ends (or 60 s pass).
  std::vector<payload::CloudSaveTaskState> follow(const std::string& operation) {
    std::vector<payload::CloudSaveTaskState> seen;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      // A read that fails is passed over and tried again at the next look, until the deadline.
      auto rows = service_->store->list_rows();
      if (rows) {
        for (const auto& row : *rows) {
          if (row.snapshot.operation_id != operation) continue;
          // Equal states in a row are kept once, so the list shows changes. A state that comes and
          // goes between two looks, 5 ms apart, is not in it.
          if (seen.empty() || !(seen.back() == row.snapshot.state)) seen.push_back(row.snapshot.state);
        }
      }
      // At the deadline the list ends with whatever was seen last, so callers check the last
      // status themselves instead of taking the return as an end.
      if (!seen.empty() && (seen.back().status == "succeeded" || seen.back().status == "failed")) break;
      std::this_thread::sleep_for(5ms);
    }
    return seen;
  }

  testing::TempDir dir_;
  stdfs::path snapshots_ = dir_ / "local-saves" / "snapshots" / "gta6";
  std::unique_ptr<testing::maker::S3ProtocolServer> store_;
  testing::maker::MakerServices maker_;
  // Built from maker_, which therefore has to be declared before it. Members are destroyed in
  // reverse, so the overrides go while the services they point at still exist.
  http::ScopedNetworkOverrides overrides_{maker_.overrides()};
  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  async::Runtime runtime_{async::Runtime::Options{2, 2}};
  std::shared_ptr<CloudHostService> service_;
  std::shared_ptr<PagePermit> permit_ = std::make_shared<PagePermit>();
  std::string digest_;
  // The flags are atomic because the test thread sets them while a job on the runtime's threads
  // reads or changes them.
  std::atomic<bool> consent_{true};
  std::atomic<bool> withdraw_while_bundling_{false};
  std::atomic<bool> move_sign_in_after_upload_{false};
  std::atomic<bool> moved_{false};
  // When set, the next job is handed here instead of being run.
  std::promise<std::function<void()>>* held_job_ = nullptr;
};

TEST_F(ManualUploadTest, TheRowTransfersThenSucceedsWithTheNewBackup) {
  const auto snapshot = make_snapshot();
  auto answer = upload(snapshot, "req-1");
  ASSERT_TRUE(answer);
  const auto operation = answer->as_object().find("operationId")->as_string();
  auto again = upload(snapshot, "req-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->as_object().find("operationId")->as_string(), operation) << "the same request, the same row";
  const auto seen = follow(operation);
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back().status, "succeeded") << json::to_text(seen.back().error.value_or(json::Value()));
  // The total has to be the whole bundle, 196625 bytes, and some bytes have to be done; a row that
  // jumped from queued to succeeded would not satisfy this.
  const bool transferred = std::any_of(seen.begin(), seen.end(), [](const payload::CloudSaveTaskState& s) {
    return s.status == "transferring" && s.done_bytes > 0 && s.total_bytes == 3 * manual_part + 17;
  });
  EXPECT_TRUE(transferred) << "progress with bytes";
  const auto snapshots = maker_.cloud_saves().snapshots();
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(seen.back().result->as_object().find("cloudId")->as_string(), snapshots[0].backup_id);
  EXPECT_EQ(snapshots[0].note, cloud_control::manual_save_tag);
  EXPECT_EQ(snapshots[0].origin, "manual");
  auto progress = read_cloud_progress(dir_ / "cloud-saves" / "7" / "gta6");
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->last_cloud_id, std::optional<std::string>(snapshots[0].backup_id));
  // The digest of the snapshot's content from its record, not the digest of the uploaded bundle.
  EXPECT_EQ(progress->last_published_tree, std::optional<std::string>(digest_));
  EXPECT_FALSE(stdfs::exists(dir_ / "cloud-saves" / "7" / "gta6" / ("manual-" + snapshot)));
}

// The row of a started upload reads "queued" until its job runs; the job
// then moves it on.
TEST_F(ManualUploadTest, AStartedUploadsRowIsQueuedUntilItsJobRuns) {
  std::promise<std::function<void()>> held;
  held_job_ = &held;
  const auto snapshot = make_snapshot();
  auto answer = upload(snapshot, "req-queued");
  ASSERT_TRUE(answer);
  const auto operation = answer->as_object().find("operationId")->as_string();
  // With the job held nothing can move the row on, so this look cannot race with the upload.
  auto rows = service_->store->list_rows();
  ASSERT_TRUE(rows);
  std::optional<std::string> status;
  for (const auto& row : *rows) {
    if (row.snapshot.operation_id == operation) status = row.snapshot.state.status;
  }
  EXPECT_EQ(status, std::optional<std::string>("queued"));
  auto job = held.get_future().get();
  // The held job goes to the same executor it would have run on, and the row is then followed as
  // in any other upload.
  asio::post(runtime_.blocking_executor(), std::move(job));
  const auto seen = follow(operation);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().status, "succeeded");
}

TEST_F(ManualUploadTest, ASnapshotTheInstallDoesNotHaveFailsTheRowWithItsReason) {
  auto answer = upload(std::string(32, 'f'), "req-2");
  ASSERT_TRUE(answer);
  const auto seen = follow(answer->as_object().find("operationId")->as_string());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().status, "failed");
  ASSERT_TRUE(seen.back().error);
  // The whole error is compared as text, so a member added to it or a changed order of its members
  // shows here.
  EXPECT_EQ(json::to_text(*seen.back().error), R"({"code":"unavailable","reason":"integrity"})");
  EXPECT_TRUE(maker_.cloud_saves().snapshots().empty());
}

// A second call of a request that another call is registering right now
// waits for that registration and answers its row, instead of "busy".
TEST_F(ManualUploadTest, ACallOfARequestBeingRegisteredWaitsForItsRow) {
  // The test plays the first call itself: it opens the registration, leaves it open while the
  // second call runs, and then accepts it.
  const auto snapshot = make_snapshot();
  Binding binding;
  binding.scope.account = 7;
  binding.scope.game = "gta6";
  binding.scope.install = "inst1";
  const BlockCaller caller{binding, AdmissionCheck(permit_), PermissionGroup::save_cloud};
  // Names the same action and snapshot as the call made below, since the two have to count as one
  // request.
  const auto fingerprint = json::Value(json::Object{{"action", json::Value("upload")},
                                                    {"snapshotId", json::Value(snapshot)}});
  auto registering = service_->store->start_or_join(caller, "req-5", "", fingerprint);
  ASSERT_TRUE(registering);
  // The first alternative is the open registration that this test has to accept later; the other
  // would mean that a row was joined, and there would be nothing to hold.
  ASSERT_EQ(registering->index(), 0u) << "no registration to hold";
  // The launch policy forces a thread of its own. Without it the call could be deferred, and the
  // wait below would report that instead of a timeout.
  auto second = std::async(std::launch::async, [&] { return upload(snapshot, "req-5"); });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << "the second call did not wait";
  TransferPlan plan{token(), std::nullopt, snapshot, "", ""};
  // Accepting turns the registration into a row and lets the waiting call go on. No job stands
  // behind this row, so the id is what can be compared.
  auto accepted = service_->store->accept(std::move(std::get<0>(*registering)), caller, plan,
                                          payload::CloudSaveTaskState{"transferring", 0, std::nullopt, std::nullopt,
                                                                      std::nullopt});
  ASSERT_TRUE(accepted);
  auto answer = second.get();
  ASSERT_TRUE(answer) << static_cast<int>(answer.error());
  EXPECT_EQ(answer->as_object().find("operationId")->as_string(), accepted->operation_id);
}

// Nothing goes up without the player's consent: refused before anything
// is prepared or sent, and a consent withdrawn while the upload ran keeps
// the backup out of the state.
TEST_F(ManualUploadTest, AnUploadWithoutConsentSendsNothingAndAWithdrawnConsentRecordsNothing) {
  const auto snapshot = make_snapshot();
  const auto game_dir = dir_ / "cloud-saves" / "7" / "gta6";
  consent_ = false;
  auto refused = upload(snapshot, "req-3");
  ASSERT_TRUE(refused);
  auto seen = follow(refused->as_object().find("operationId")->as_string());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().status, "failed");
  ASSERT_TRUE(seen.back().error);
  EXPECT_EQ(json::to_text(*seen.back().error), R"({"code":"unavailable","reason":"consent_required"})");
  // Not even the opening of an upload reached the control plane, which is stricter than having no
  // finished backup.
  EXPECT_EQ(maker_.cloud_saves().uploads_created(), 0u);
  EXPECT_TRUE(maker_.cloud_saves().snapshots().empty());
  EXPECT_FALSE(stdfs::exists(game_dir / ("manual-" + snapshot) / "backup.zip")) << "nothing was prepared";

  consent_ = true;
  withdraw_while_bundling_ = true;
  // A new request id, because the refused request already has its failed row and would be answered
  // with it.
  auto withdrawn = upload(snapshot, "req-4");
  ASSERT_TRUE(withdrawn);
  seen = follow(withdrawn->as_object().find("operationId")->as_string());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().status, "failed");
  auto progress = read_cloud_progress(game_dir);
  ASSERT_TRUE(progress) << progress.error();
  EXPECT_FALSE(progress->last_cloud_id) << "a backup without consent is not recorded";
  EXPECT_FALSE(progress->last_published_tree);
}

// A finished upload is recorded only under the sign-in the request was
// made under: signed in again between the upload and its commit, the
// state records no published backup.
TEST_F(ManualUploadTest, AnUploadWhoseSignInMovedBeforeItsCommitRecordsNothing) {
  const auto snapshot = make_snapshot();
  const auto game_dir = dir_ / "cloud-saves" / "7" / "gta6";
  move_sign_in_after_upload_ = true;
  // The job is held so that this test can run it on its own thread. When it returns, the commit is
  // over and the state can be read without following the row.
  std::promise<std::function<void()>> held;
  held_job_ = &held;
  auto started = upload(snapshot, "req-5");
  ASSERT_TRUE(started);
  auto job = held.get_future().get();
  held_job_ = nullptr;
  job();
  // These two checks show that the upload got as far as its commit. A job that failed earlier
  // would leave the state empty as well and prove nothing.
  EXPECT_TRUE(moved_) << "the sign-in never moved";
  EXPECT_EQ(maker_.cloud_saves().snapshots().size(), 1u) << "the upload itself went through";
  auto progress = read_cloud_progress(game_dir);
  ASSERT_TRUE(progress) << progress.error();
  EXPECT_FALSE(progress->last_cloud_id) << "recorded under a sign-in that moved on";
  EXPECT_FALSE(progress->last_published_tree);
}

}  // namespace
}  // namespace ridod::blocks::cloud_host

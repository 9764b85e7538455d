// The page's download of a cloud backup against the stand-in's control
// plane and a bucket over real HTTPS, on real folders: the task row goes
// "transferring" and "verifying" to "succeeded" with the new snapshot's id,
// the archive handed to the import is the object's bytes, and every row of
// the failure table ends the row with its pair and leaves no staging
// folder behind.
#include "blocks/cloud_saves/host/cloud_download.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "blocks/cloud_saves/control/token_source.hpp"
#include "blocks/cloud_saves/transfer/object_store.hpp"
#include "blocks/foundation/task_model.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/crypto/sha256.hpp"
#include "core/http/network_settings.hpp"
#include "core/json/json.hpp"
#include "games/game_operations.hpp"
#include "saves/store/save_locks.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::cloud_host {
namespace {

namespace stdfs = std::filesystem;
using payload::TaskError;
using testing::Reply;
using testing::ServedRequest;

const std::string dl_page_sha(64, 'a');
const CallerView dl_main{"main", std::string(app_origin)};
// Cloud ids here are 32 lower-case hex characters: 31 times "d" and a "1".
const std::string wanted = std::string(31, 'd') + "1";

json::Value dl_value(std::string_view text) { return json::from_text<json::Value>(text).value(); }

// The request id decides whether a call joins an earlier row: the same id answers the existing
// task, so a test that wants a second download must pass another one.
std::string download_call(const std::string& cloud_id, const std::string& request_id = "r1") {
  return R"({"name":"savecloud.download","args":{"installId":"inst1","cloudId":")" + cloud_id +
         R"(","requestId":")" + request_id + R"("}})";
}

// Keeps sign-in, control plane, bucket and storage real and replaces the service's neighbours,
// through which a test can change one condition at a time. The tests read the row straight after
// the call, so they rely on the job having ended when call() returns.
class CloudDownloadTest : public ::testing::Test {
public:
  CloudDownloadTest() {
    EXPECT_TRUE(sessions_->set_session(sessions::Session{7, "local-services-account"},
                                       sessions::SessionStamp{"login-7", 1}));
    content_ = std::make_shared<std::string>();
    // The letters change with the position, beginning "a", "h", "o", "v", "c", so the content is
    // not one repeated byte and a mix-up of its parts is likely to show in the digest.
    for (int i = 0; i < 300000; ++i) content_->push_back(static_cast<char>('a' + (i * 7) % 26));
    service_ = open_cloud_host_service(dir_.path() / "data");
    EXPECT_TRUE(service_);
    auto& n = service_->neighbours;
    // Admits any install for account 7 and game "gta6"; row_of has to build the same binding to
    // find the rows. The second part of the admission reads mounted_ when it is asked, so a test
    // can make the page leave in the middle of a job.
    n.admit = [this](const CloudPageCall&, std::string_view install,
                     PermissionGroup group) -> Result<CloudAdmission, TaskError> {
      Binding binding;
      binding.scope.account = 7;
      binding.scope.game = "gta6";
      binding.scope.install = std::string(install);
      return CloudAdmission{BlockCaller{binding, AdmissionCheck(permit_), group}, [this] { return mounted_.load(); }};
    };
    n.identity = [this](const CloudAdmission&) -> Result<ProfileToken, TaskError> {
      std::lock_guard lock(mutex_);
      return token_;
    };
    n.check_request = [](const CloudAdmission&) -> Result<void, TaskError> { return {}; };
    n.profile_current = [](const CloudAdmission&, const ProfileToken&) { return true; };
    n.signed_in_account = [this]() -> std::optional<std::uint64_t> {
      std::lock_guard lock(mutex_);
      return signed_in_;
    };
    n.sign_in_generation = [this]() -> std::uint64_t { return sessions_->identity().generation; };
    n.sign_in = cloud_sign_in_of(sessions_);
    // The token source is bound to account 7 and to the sign-in generation at the moment the
    // client is made.
    n.make_client = [this](const std::string& game, cloud_control::OperationGate gate) {
      auto source = std::make_shared<cloud_control::CredentialTokenSource>(sessions_, 7,
                                                                          sessions_->identity().generation);
      return cloud_control::CloudControlClient::create(game, cloud_control::CredentialTokenSource::as_source(source),
                                                       std::move(gate));
    };
    // The lock table is shared with the tests, so a lock taken there on the same save folder
    // collides with the one the download wants.
    n.restore_target = [this](const CloudAdmission&) -> Result<DownloadRestoreTarget, TaskError> {
      return DownloadRestoreTarget{install_folder(), save_folder(), locks_};
    };
    // Stands in for the import and records what it was given. The archive has to be read here,
    // because its staging folder is gone once the job has ended.
    n.import_backup = [this](const CloudImportRequest& request) -> Result<void, ImportFault> {
      std::lock_guard lock(mutex_);
      imported_bytes_ = testing::read_bytes(request.archive);
      imported_id_ = request.snapshot_id;
      // Rows are read under the cloud-read permission group, so the caller is copied and its group
      // changed. The status seen now shows how far the row had come when the import began.
      auto reader = request.admission.caller;
      reader.group = PermissionGroup::save_cloud_read;
      auto rows = service_->store->rows_for_caller(reader);
      if (rows && !rows->empty()) status_at_import_ = rows->back().state.status;
      // The fault is returned after the recording, so a refused import has still been handed the
      // archive.
      if (import_fault_) return fail(*import_fault_);
      return {};
    };
  }

  stdfs::path install_folder() const { return dir_.path() / "runtime"; }
  stdfs::path save_folder() const { return dir_.path() / "runtime" / "data" / "7952987A"; }
  // Lists the backup in the catalogue and serves its bytes from the bucket. The digest is the
  // caller's to choose, so a wrong one makes a download whose bytes do not match the catalogue.
  void publish(const std::string& id, const std::string& sha256) {
    maker_.cloud_saves().add_snapshot({id, "gta6", content_->size(), sha256});
    bucket_.handle("/gta6/" + id, [this](const ServedRequest& r) { return testing::ServedFile{content_}.serve(r); });
  }
  Result<json::Value, TaskError> call(const std::string& request) {
    return run_savecloud_call(service_, CloudPageCall{dl_main, 3, 1, dl_page_sha}, dl_value(request));
  }
  // Finds exactly one row or reports a failure and gives back an empty snapshot, so the checks
  // that follow fail on a value and do not read past an empty list.
  payload::CloudSaveTaskSnapshot row_of(const std::string& operation_id) {
    Binding binding;
    binding.scope.account = 7;
    binding.scope.game = "gta6";
    binding.scope.install = "inst1";
    auto rows = service_->store->rows_for_caller(BlockCaller{binding, AdmissionCheck(permit_), PermissionGroup::save_cloud_read},
                                                 std::string_view(operation_id));
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && !rows->empty() ? rows->front() : payload::CloudSaveTaskSnapshot{};
  }
  // The download's final row, with the statuses it went through.
  payload::CloudSaveTaskSnapshot download(const std::string& id, std::vector<std::string>* statuses = nullptr,
                                          const std::string& request_id = "r1") {
    // The subscription comes before the call, since "queued" is reported during it. Afterwards the
    // loop takes only the events already waiting and ignores those of other operations.
    auto events = service_->store->subscribe_host();
    auto answer = call(download_call(id, request_id));
    EXPECT_TRUE(answer) << (answer ? "" : std::string(payload::task_error_word(answer.error())));
    if (!answer) return {};
    // The call answers the task's id alone; its row is the watch's.
    EXPECT_EQ(answer->as_object().size(), 1u) << json::to_text(*answer);
    const auto operation = answer->as_object().find("operationId")->as_string();
    while (auto event = events.try_recv()) {
      if (statuses && event->snapshot.operation_id == operation) statuses->push_back(event->snapshot.state.status);
    }
    return row_of(operation);
  }
  // The error code makes a folder that does not exist give an empty list, so "never created" and
  // "cleaned up" look the same to the tests.
  std::vector<stdfs::path> staging_left() const {
    std::vector<stdfs::path> out;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(dir_.path() / "data" / "cloud-save-downloads", ec))
      out.push_back(entry.path());
    return out;
  }
  // A row without an error gives a pair of empty strings, so comparing it with an expected pair
  // fails in the usual way.
  static std::pair<std::string, std::string> pair_of(const payload::CloudSaveTaskSnapshot& row) {
    if (!row.state.error || !row.state.error->is_object()) return {};
    const auto& error = row.state.error->as_object();
    return {error.find("code")->as_string(), error.find("reason")->as_string()};
  }
  // Joins the network settings of the two servers. Items of the first that lead the bucket's host
  // on port 443 elsewhere are dropped, so that requests for it reach the test's own bucket. Both
  // certificate authorities are kept, because each server is reached over HTTPS.
  static http::ScopedNetworkOverrides::Settings both(const testing::maker::MakerServices& maker,
                                                     const testing::TestHttpsServer& bucket) {
    auto settings = maker.overrides();
    const std::string bucket_item = cloud_control::built_bucket_host() + ":443:";
    std::erase_if(settings.connect_to, [&](const std::string& item) { return item.starts_with(bucket_item); });
    const auto other = bucket.overrides();
    settings.extra_ca_pem += "\n" + other.extra_ca_pem;
    settings.connect_to.insert(settings.connect_to.end(), other.connect_to.begin(), other.connect_to.end());
    return settings;
  }

  testing::TempDir dir_;
  testing::maker::MakerServices maker_;
  testing::TestHttpsServer bucket_{{cloud_control::built_bucket_host()}};
  // Declared after both servers because it reads their settings. Members are destroyed in reverse
  // order, so the overrides also end before the servers they point to.
  http::ScopedNetworkOverrides overrides_{both(maker_, bucket_)};
  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  std::shared_ptr<CloudHostService> service_;
  std::shared_ptr<PagePermit> permit_ = std::make_shared<PagePermit>();
  std::shared_ptr<async::NamedLockTable> locks_ = std::make_shared<async::NamedLockTable>();
  std::shared_ptr<std::string> content_;
  std::atomic<bool> mounted_{true};
  std::mutex mutex_;
  ProfileToken token_{"default", "r1", std::string(64, 'e')};
  std::optional<std::uint64_t> signed_in_ = 7;
  std::optional<ImportFault> import_fault_;
  std::string imported_bytes_;
  std::string imported_id_;
  std::string status_at_import_;
  std::string case_id_ = wanted;
};

TEST_F(CloudDownloadTest, ADownloadIsImportedAsANewSnapshotAndLeavesNoStagingFolder) {
  publish(wanted, crypto::sha256_hex(*content_));
  std::vector<std::string> statuses;
  const auto row = download(wanted, &statuses);
  EXPECT_EQ(row.state.status, "succeeded");
  ASSERT_TRUE(row.state.result);
  const auto snapshot = row.state.result->as_object().find("snapshotId")->as_string();
  EXPECT_TRUE(is_lower_hex_32(snapshot));
  // The id in the row's result must be the one the import was given, which ties the reported
  // snapshot to the imported one.
  EXPECT_EQ(snapshot, imported_id_);
  EXPECT_EQ(imported_bytes_, *content_) << "the import gets the object's bytes";
  EXPECT_EQ(status_at_import_, "verifying");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), "queued");
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "transferring"), statuses.end());
  EXPECT_EQ(statuses.back(), "succeeded");
  EXPECT_EQ(row.state.done_bytes, content_->size());
  EXPECT_TRUE(staging_left().empty());

  // The same request answers the same row and downloads nothing again.
  const auto before = bucket_.requests().size();
  auto again = call(download_call(wanted));
  ASSERT_TRUE(again);
  EXPECT_EQ(json::to_text(*again), R"({"operationId":")" + row.operation_id + R"("})");
  // An unchanged number of bucket requests shows that the repeated call was answered from the row,
  // without a new transfer.
  EXPECT_EQ(bucket_.requests().size(), before);
}

// Each case starts a download under one changed condition. The call itself still succeeds and
// gives a task id; the failure appears in the row as a code and a reason.
TEST_F(CloudDownloadTest, EveryFailureEndsTheRowWithItsPairAndNoStagingFolder) {
  struct Case {
    const char* what;
    std::function<void(CloudDownloadTest&)> arrange;
    std::pair<std::string, std::string> expected;
  };
  // Queues one error answer of the control plane. Nothing is published in these cases, as the
  // download ends before it would need the bucket.
  auto control_reply = [](int status, std::string code) {
    return [status, code](CloudDownloadTest& t) {
      Reply reply;
      reply.status = status;
      reply.body = R"({"code":")" + code + R"(","message":"m"})";
      t.maker_.cloud_saves().queue_control_reply(reply);
    };
  };
  // The guards live outside the cases because a lock taken in arrange must still be held while the
  // download runs.
  std::optional<async::StartedGameOperation> running;
  std::optional<async::NamedExclusiveGuard> files;
  const std::vector<Case> cases = {
      {"not in the catalogue", [](CloudDownloadTest&) {}, {"unavailable", "not_found"}},
      {"rate limited", control_reply(429, "RATE_LIMITED"), {"busy", "rate_limited"}},
      {"capacity full", control_reply(503, "BACKUP_CAPACITY_FULL"), {"unavailable", "capacity_full"}},
      {"not offered", control_reply(403, "BACKUP_NOT_OFFERED"), {"unavailable", "not_offered"}},
      {"another server failure", control_reply(500, "INTERNAL"), {"unavailable", "storage_unavailable"}},
      {"a digest the bytes do not have",
       [](CloudDownloadTest& t) { t.publish(t.case_id_, std::string(64, '0')); }, {"failed", "integrity"}},
      {"signed out", [](CloudDownloadTest& t) { t.signed_in_.reset(); }, {"not_logged_in", "credential_expired"}},
      {"the game starting",
       [&running](CloudDownloadTest& t) {
         t.publish(t.case_id_, crypto::sha256_hex(*t.content_));
         auto handle = async::game_operation_lock("gta6", t.install_folder());
         // std::get throws if the lock call did not return a started operation, so a failed
         // arrangement cannot pass for the expected refusal.
         running.emplace(std::move(std::get<async::StartedGameOperation>(handle)));
       },
       {"busy", "game_running"}},
      {"the save files locked",
       [&files](CloudDownloadTest& t) {
         t.publish(t.case_id_, crypto::sha256_hex(*t.content_));
         // Uses the table and the folder that restore_target hands out; a lock in another table
         // would not be seen by the download.
         files.emplace(std::move(*saves::try_lock_gta6_save_files(t.locks_.get(), t.save_folder())));
       },
       {"busy", "game_running"}},
      {"the profile's revision changed",
       [](CloudDownloadTest& t) {
         t.publish(t.case_id_, crypto::sha256_hex(*t.content_));
         // The admission reads r1; the check before the import reads r2.
         t.service_->neighbours.identity = [calls = std::make_shared<int>(0)](
                                               const CloudAdmission&) -> Result<ProfileToken, TaskError> {
           // The counter is behind a shared_ptr, so copies of the function go on with the same
           // count: the first call gives "r1", each later one "r2".
           return ProfileToken{"default", (*calls)++ == 0 ? "r1" : "r2", std::string(64, 'e')};
         };
       },
       {"unavailable", "storage_unavailable"}},
      {"an archive the import refuses",
       [](CloudDownloadTest& t) {
         t.publish(t.case_id_, crypto::sha256_hex(*t.content_));
         t.import_fault_ = ImportFault::invalid;
       },
       {"failed", "integrity"}},
      {"an import the game's start stopped",
       [](CloudDownloadTest& t) {
         t.publish(t.case_id_, crypto::sha256_hex(*t.content_));
         t.import_fault_ = ImportFault::game_running;
       },
       {"busy", "game_running"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh backup id and request per case, so no row is joined.
    case_id_ = std::string(30, 'e') + std::to_string(10 + n++);
    // Undoes what the previous case arranged. A guard kept from it would make the next case end as
    // busy for the wrong reason.
    running.reset();
    files.reset();
    import_fault_.reset();
    signed_in_ = 7;
    // One case replaces this neighbour, so it is saved here and put back after the call.
    auto identity = service_->neighbours.identity;
    c.arrange(*this);
    auto answer = call(download_call(case_id_, "case" + std::to_string(n)));
    service_->neighbours.identity = identity;
    ASSERT_TRUE(answer) << c.what;
    const auto row = row_of(answer->as_object().find("operationId")->as_string());
    EXPECT_EQ(row.state.status, "failed") << c.what;
    EXPECT_EQ(pair_of(row), c.expected) << c.what;
    EXPECT_TRUE(staging_left().empty()) << c.what;
  }
}

// With one backup to a page, the ids ending in 0 to 8 fill nine pages. The one ending in 7 is on
// the eighth page and is found; the one ending in 8 is on the ninth and is reported as not_found
// although it exists. The second download has its own request id so that it does not join the
// failed row.
TEST_F(CloudDownloadTest, ABackupBeyondTheEighthPageIsNotFound) {
  maker_.cloud_saves().set_page_size(1);
  for (int i = 0; i < 9; ++i) publish(std::string(31, 'c') + std::to_string(i), crypto::sha256_hex(*content_));
  const auto ninth = download(std::string(31, 'c') + "8");
  EXPECT_EQ(pair_of(ninth), (std::pair<std::string, std::string>{"unavailable", "not_found"}));
  const auto eighth = download(std::string(31, 'c') + "7", nullptr, "r2");
  EXPECT_EQ(eighth.state.status, "succeeded") << pair_of(eighth).second;
}

TEST_F(CloudDownloadTest, APageThatLeftEndsTheJobWithoutAReport) {
  publish(wanted, crypto::sha256_hex(*content_));
  // The page leaves during the import, and the import succeeds. Without a page there is no final
  // report, so the row is neither "succeeded" nor "failed", but the staging folder is still
  // cleared.
  service_->neighbours.import_backup = [this](const CloudImportRequest&) -> Result<void, ImportFault> {
    mounted_ = false;
    return {};
  };
  const auto row = download(wanted);
  EXPECT_EQ(row.state.status, "verifying") << "the row keeps its last report";
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(CloudDownloadTest, LeftoversOfAStoppedDownloadAreSweptWhenTheServiceOpens) {
  const auto left = dir_.path() / "data" / "cloud-save-downloads" / std::string(32, 'f');
  stdfs::create_directories(left);
  testing::write_bytes(left / "backup.zip", "partial");
  // A row a stopped program left "transferring".
  publish(wanted, crypto::sha256_hex(*content_));
  // The job is dropped instead of run, so the row exists but no download touches it. The update
  // that follows gives it the state of a transfer broken off at 5 of 10 bytes.
  service_->neighbours.run_job = [](std::function<void()>) {};
  auto answer = call(download_call(wanted));
  ASSERT_TRUE(answer);
  const auto operation = answer->as_object().find("operationId")->as_string();
  auto row = row_of(operation);
  ASSERT_TRUE(service_->store
                  ->update_row(expected_of(row),
                               payload::CloudSaveTaskState{"transferring", 5, 10, std::nullopt, std::nullopt}, true)
                  .has_value());
  // The first service is let go before the same data folder is opened again, as a restart of the
  // program would do.
  service_.reset();

  service_ = open_cloud_host_service(dir_.path() / "data");
  ASSERT_TRUE(service_);
  EXPECT_FALSE(stdfs::exists(left));
  // The row is found again by its operation id, so it was kept on disk. Opening the service has
  // ended it as "interrupted", because no job is left to finish it.
  row = row_of(operation);
  EXPECT_EQ(row.state.status, "failed");
  EXPECT_EQ(pair_of(row), (std::pair<std::string, std::string>{"unavailable", "interrupted"}));
}

}  // namespace
}  // namespace ridod::blocks::cloud_host

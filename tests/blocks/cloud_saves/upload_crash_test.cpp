// A cloud-save upload cut by a real process end at each step: this program
// starts itself again as a child that runs the upload against the same
// stand-in and S3-protocol store and dies at one named crash point; the
// next run, in this process, must finish the same upload under the same
// keys, asking the service for no new upload.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "blocks/cloud_saves/control/token_source.hpp"
#include "blocks/cloud_saves/transfer/multipart_upload.hpp"
#include "blocks/cloud_saves/transfer/object_store.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/crypto/random_id.hpp"
#include "core/crypto/sha256.hpp"
#include "core/http/network_settings.hpp"
#include "core/json/json.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/maker_services/s3_protocol_server.hpp"
#include "support/temp_dir.hpp"

namespace ridod::cloud_transfer {
namespace {

namespace stdfs = std::filesystem;
using cloud_control::CloudControlClient;
using cloud_control::CloudUploadRequest;

constexpr std::string_view stand_in_token = "local-services-account";
// 64 KiB. The archive is 9 * 65536 + 3 = 589827 bytes, so it makes nine full parts and a tenth of
// 3 bytes, which covers a short last part as well.
constexpr std::uint64_t part = 65536;
// Its presence in the environment is what makes a process the child; its value is the path of the
// JSON order file.
constexpr const char* child_order_variable = "RIDOD_TEST_UPLOAD_CHILD";

// What the parent hands the child: how to reach the services and what to
// upload.
struct ChildOrder {
  std::string ca_pem;
  std::vector<std::string> connect_to;
  std::string archive;
  std::string journal;
  // The archive's length for an upload; for a download, the length of the whole backup, whatever
  // the partial file already holds.
  std::uint64_t size = 0;
  std::string sha256;
  // Set: download this backup into `archive` instead of uploading.
  std::string backup_id;
};
// The order's JSON form, used by the parent to write it and by the child to read it. The
// function-local static is built on first use, so it is ready even though the child parses its
// order while globals are still being initialised.
const json::RecordForm<ChildOrder>& json_record(json::Tag<ChildOrder>) {
  static const auto order = json::RecordForm<ChildOrder>("ChildOrder")
                               .field("ca_pem", &ChildOrder::ca_pem)
                               .field("connect_to", &ChildOrder::connect_to)
                               .field("archive", &ChildOrder::archive)
                               .field("journal", &ChildOrder::journal)
                               .field("size", &ChildOrder::size)
                               .field("sha256", &ChildOrder::sha256)
                               .field("backup_id", &ChildOrder::backup_id);
  return order;
}

CloudUploadRequest request_of(std::uint64_t size, std::string sha256) {
  CloudUploadRequest r;
  r.size_bytes = size;
  r.sha256 = std::move(sha256);
  r.origin = cloud_control::UploadOrigin::auto_;
  r.note = "";
  return r;
}

// One full upload run with its own session, control client and HTTP client, called by the child
// and by the resuming parent alike. Nothing in memory passes from one run to the next; what they
// share is the archive, the journal on disk and the services. The network overrides must be in
// force before the call.
CloudBackupResult<cloud_control::UploadResult> upload(const std::string& archive, const std::string& journal,
                                                      std::uint64_t size, const std::string& sha256) {
  auto sessions = std::make_shared<sessions::Sessions>();
  (void)sessions->set_session(sessions::Session{7, std::string(stand_in_token)}, sessions::SessionStamp{"login-7", 1});
  // The generation is read after set_session, so the token source is tied to the session just set.
  auto source = std::make_shared<cloud_control::CredentialTokenSource>(sessions, 7, sessions->identity().generation);
  auto control = CloudControlClient::create("gta6", cloud_control::CredentialTokenSource::as_source(source),
                                            [] { return true; });
  if (!control) return fail(CloudBackupError::of_control(control.error()));
  auto http = build_save_http_client();
  if (!http) return fail(CloudBackupError::of_code(network_error_code));
  CloudTransferContext context;
  context.gate = [] { return true; };
  // continue_journal makes the run pick up whatever the journal at this path records, which is how
  // the second run finds the keys and upload of the first.
  return run_multipart_upload(*control, ObjectStoreAccess{*http, {}}, archive, journal, request_of(size, sha256),
                              UploadRestart::continue_journal, context);
}

// The backup's bytes from the partial file's length on, appended to it.
CloudBackupResult<void> download(const std::string& backup_id, const std::string& partial, std::uint64_t total) {
  auto sessions = std::make_shared<sessions::Sessions>();
  (void)sessions->set_session(sessions::Session{7, std::string(stand_in_token)}, sessions::SessionStamp{"login-7", 1});
  auto source = std::make_shared<cloud_control::CredentialTokenSource>(sessions, 7, sessions->identity().generation);
  auto control = CloudControlClient::create("gta6", cloud_control::CredentialTokenSource::as_source(source),
                                            [] { return true; });
  auto http = build_save_http_client();
  if (!control || !http) return fail(CloudBackupError::of_code(network_error_code));
  // Append mode keeps the bytes of an earlier run and puts new ones behind them.
  auto file = platform::File::open(partial, platform::OpenOptions{platform::OpenMode::append, false, false});
  if (!file) return fail(CloudBackupError::of_code(storage_unavailable_code));
  auto status = file->metadata();
  if (!status) return fail(CloudBackupError::of_code(storage_unavailable_code));
  // The partial file's length is the whole resume state: an empty file starts at 0, and one of
  // 131072 bytes continues with byte 131072.
  const std::uint64_t start = status->size;
  auto key = crypto::random_hex_id();
  auto plan = control->request_download(backup_id, *key);
  if (!plan) return fail(CloudBackupError::of_control(plan.error()));
  // With bytes already on disk, the first plan serves to give the download id; the plan used for
  // the transfer is the one made for the offset. An empty file keeps the first plan.
  if (start > 0) {
    plan = control->resume_download(plan->download_id, start, *crypto::random_hex_id());
    if (!plan) return fail(CloudBackupError::of_control(plan.error()));
  }
  CloudTransferContext context;
  context.gate = [] { return true; };
  auto got = download_backup_object(*http, *plan, start, total, start > 0, *file, context);
  if (!got) {
    // The error is either a plain code or a control-plane error, and each goes into its own form
    // of CloudBackupError.
    if (auto* code = std::get_if<std::string>(&got.error())) return fail(CloudBackupError::of_code(*code));
    return fail(CloudBackupError::of_control(std::get<ControlPlaneError>(got.error())));
  }
  return ok;
}

// The child's whole life, before the tests of this program run.
const int child_ran = [] {
  const char* order_path = std::getenv(child_order_variable);
  if (order_path == nullptr) return 0;
  auto text = platform::read_file(order_path);
  if (!text) std::_Exit(3);
  auto order = json::from_text<ChildOrder>(*text);
  if (!order) std::_Exit(3);
  // Set before either transfer, since both build their HTTP client inside the call.
  http::ScopedNetworkOverrides overrides({order->ca_pem, order->connect_to});
  if (!order->backup_id.empty()) std::_Exit(download(order->backup_id, order->archive, order->size) ? 0 : 4);
  auto done = upload(order->archive, order->journal, order->size, order->sha256);
  std::_Exit(done ? 0 : 4);
}();

class UploadCrashTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto started = testing::maker::S3ProtocolServer::start();
    ASSERT_TRUE(started) << started.error();
    store_ = std::move(*started);
    ASSERT_TRUE(maker_.cloud_saves().use_object_store(store_->origin(), "ridod-saves"));
    maker_.cloud_saves().set_part_size(part);
    // A fixed seed gives the same bytes in every run.
    std::mt19937 gen(5);
    bytes_.resize(9 * part + 3);
    for (auto& c : bytes_) c = static_cast<char>(gen() & 0xff);
  }

  // A fresh staging folder with the archive.
  void stage(const std::string& name) {
    staging_ = dir_ / name;
    stdfs::create_directories(staging_);
    std::ofstream(staging_ / "backup.zip", std::ios::binary) << bytes_;
  }
  std::string archive() const { return (staging_ / "backup.zip").string(); }
  std::string journal() const { return (staging_ / "upload.json").string(); }

  // Runs the child until the crash point; its exit status.
  int crash_child_at(const std::string& point, int hit = 1, const std::string& backup_id = {}) {
    const auto order_path = staging_ / "child.json";
    auto overrides = maker_.overrides();
    ChildOrder order{overrides.extra_ca_pem, overrides.connect_to,        archive(), journal(), bytes_.size(),
                   crypto::sha256_hex(bytes_),     backup_id};
    // A backup id turns the order into a download, and the archive path then names the partial
    // file to append to.
    if (!backup_id.empty()) order.archive = (staging_ / "download.part").string();
    // The temporary stream closes at the end of this statement, so the order is completely written
    // before the child starts.
    std::ofstream(order_path, std::ios::binary) << *json::to_json_text(order);
    // Everything the child needs is made before the fork: the servers'
    // threads keep running here.
    std::vector<std::string> environment = {std::string(child_order_variable) + "=" + order_path.string(),
                                            "RIDOD_CRASH_AT=" + point, "RIDOD_CRASH_AT_HIT=" + std::to_string(hit)};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      // The parent's own copies are dropped so that the values set above are the ones the child
      // sees. The first prefix also matches RIDOD_CRASH_AT_HIT.
      if (!entry.starts_with("RIDOD_CRASH_AT") && !entry.starts_with(child_order_variable)) environment.emplace_back(entry);
    }
    std::vector<char*> envp;
    // The pointers are taken once the list is complete: a later emplace_back could move the
    // strings and leave them dangling.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char name[] = "upload_crash_child";
    char* argv[] = {name, nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execve("/proc/self/exe", argv, envp.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit gives its status, 0 or more; death by a signal gives the negated signal
    // number, such as -9 for SIGKILL, so the two can't be confused.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  UploadCheckpoint journal_record() const {
    // Two layers are checked: the read itself may fail, or it may succeed and find no journal.
    // Either one fails the test and gives an empty record, as a fatal ASSERT can't be used in a
    // function that returns a value.
    auto read = read_transfer_checkpoint(journal());
    EXPECT_TRUE(read && *read) << "the journal survives the crash";
    return read && *read ? **read : UploadCheckpoint{};
  }

  std::unique_ptr<testing::maker::S3ProtocolServer> store_;
  testing::maker::MakerServices maker_;
  // Declared after maker_ because it is built from it; destruction runs in reverse, so the
  // overrides end before the services do.
  http::ScopedNetworkOverrides overrides_{maker_.overrides()};
  testing::TempDir dir_;
  stdfs::path staging_;
  std::string bytes_;
};

TEST_F(UploadCrashTest, EveryCutStepResumesUnderTheSameKeys) {
  struct Case {
    const char* point;
    int hit;
    bool planned;       // the journal names the upload after the crash
    // Parts the service holds when the child dies. At hit 3 of cloud_upload_part_put that is 3,
    // which leaves 7 for the resumed run; at hit 9 just the 3-byte part is left.
    std::uint64_t parts_before;
  };
  const std::vector<Case> cases = {
      {"cloud_upload_journal_created", 1, false, 0},
      {"cloud_upload_planned", 1, true, 0},
      {"cloud_upload_verified", 1, true, 0},
      {"cloud_upload_part_put", 3, true, 3},
      {"cloud_upload_part_put", 9, true, 9},
      {"cloud_upload_completed", 1, true, 10},
  };
  auto& cloud = maker_.cloud_saves();
  for (const auto& c : cases) {
    const std::string name = std::string(c.point) + "_" + std::to_string(c.hit);
    stage(name);
    // The services live through all the cases and their counts keep growing, so each case compares
    // differences from here. Taken before the child starts, they cover the cut run and the resumed
    // one together.
    const auto uploads_before = cloud.uploads_created();
    const auto stored_before = cloud.parts_stored();
    const auto snapshots_before = cloud.snapshots().size();
    ASSERT_EQ(crash_child_at(c.point, c.hit), platform::crash_exit_code) << name << ": the child died at its point";
    const auto cut = journal_record();
    // Before the upload is planned the journal holds the keys but no upload id.
    EXPECT_EQ(cut.upload_id.has_value(), c.planned) << name;
    EXPECT_EQ(cloud.parts_stored() - stored_before, c.parts_before) << name;

    auto resumed = upload(archive(), journal(), bytes_.size(), crypto::sha256_hex(bytes_));
    ASSERT_TRUE(resumed) << name << ": " << resumed.error().code << resumed.error().control.code;
    const auto after = journal_record();
    EXPECT_EQ(after.create_key, cut.create_key) << name;
    EXPECT_EQ(after.complete_key, cut.complete_key) << name;
    if (c.planned) {
      EXPECT_EQ(after.upload_id, cut.upload_id) << name;
    }
    EXPECT_EQ(cloud.uploads_created() - uploads_before, 1u) << name << ": no new upload at the service";
    EXPECT_EQ(cloud.parts_stored() - stored_before, 10u) << name << ": each part stored once";
    EXPECT_EQ(cloud.snapshots().size() - snapshots_before, 1u) << name << ": one backup";
  }
}

TEST_F(UploadCrashTest, ACutRestartKeepsItsNewKeys) {
  stage("restart");
  // An unplanned journal asking for a restart.
  UploadCheckpoint journal_in;
  // Recognisable keys, so that a journal still holding the old create key shows up below.
  journal_in.create_key = std::string(32, 'a');
  journal_in.complete_key = std::string(32, 'b');
  journal_in.origin = cloud_control::UploadOrigin::auto_;
  journal_in.cancellation = TransferRecoveryChoice::restart;
  ASSERT_TRUE(write_upload_checkpoint(journal(), journal_in));
  ASSERT_EQ(crash_child_at("cloud_upload_rekeyed"), platform::crash_exit_code);
  const auto cut = journal_record();
  // At this point the new key is on disk and the restart request is gone. Were the request still
  // there, the next run could change the keys once more.
  EXPECT_NE(cut.create_key, journal_in.create_key);
  EXPECT_FALSE(cut.upload_id);
  EXPECT_FALSE(cut.cancellation);
  // Read after the crash, unlike in the test above, so the count of 1 belongs to the resumed run
  // alone.
  const auto uploads_before = maker_.cloud_saves().uploads_created();
  auto resumed = upload(archive(), journal(), bytes_.size(), crypto::sha256_hex(bytes_));
  ASSERT_TRUE(resumed) << resumed.error().code;
  EXPECT_EQ(journal_record().create_key, cut.create_key);
  EXPECT_EQ(maker_.cloud_saves().uploads_created() - uploads_before, 1u);
}

TEST_F(UploadCrashTest, ADownloadCutAfterAPieceResumesFromThePartialFile) {
  stage("download");
  auto uploaded = upload(archive(), journal(), bytes_.size(), crypto::sha256_hex(bytes_));
  ASSERT_TRUE(uploaded);
  // The upload result is a variant; the backup id is available when it holds a catalog item.
  const auto* item = std::get_if<cloud_control::CatalogItem>(&*uploaded);
  ASSERT_NE(item, nullptr);
  // The same path that crash_child_at gives the child for a download.
  const auto partial = staging_ / "download.part";
  { std::ofstream touch(partial, std::ios::binary); }
  ASSERT_EQ(crash_child_at("cloud_download_piece_written", 3, item->backup_id), platform::crash_exit_code);
  const auto kept = stdfs::file_size(partial);
  EXPECT_GT(kept, 0u) << "the pieces written before the cut stay";
  // Some of the backup must still be missing, or the resume would have nothing to fetch.
  EXPECT_LT(kept, bytes_.size());
  auto resumed = download(item->backup_id, partial.string(), bytes_.size());
  ASSERT_TRUE(resumed) << resumed.error().code;
  // Since the file is appended to, a resume from a wrong offset would repeat or skip bytes and
  // show up here.
  EXPECT_EQ(*platform::read_file(partial), bytes_) << "the resumed file is the backup, byte for byte";
  bool ranged = false;
  for (const auto& r : maker_.requests()) {
    // The open-ended range must start exactly at the kept length: with 131072 bytes kept, the
    // header is "bytes=131072-". The child began with an empty file, so its own start offset was
    // 0.
    if (r.method == "GET" && r.header("Range") == "bytes=" + std::to_string(kept) + "-") ranged = true;
  }
  EXPECT_TRUE(ranged) << "the resume asked for the rest only";
}

}  // namespace
}  // namespace ridod::cloud_transfer

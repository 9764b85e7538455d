// A cloud backup fetched into a staging folder with its checkpoint, against
// the stand-in's control plane and its bucket over real HTTPS: a whole
// download, a cut one resumed from the bytes held, a second call that only
// verifies, a bad digest that drops the archive and keeps the checkpoint,
// a start repeated with the key a stopped run left, and every checkpoint
// and archive that cannot be used.
#include "blocks/cloud_saves/transfer/checkpointed_download.hpp"

#include <gtest/gtest.h>

#include "blocks/cloud_saves/control/token_source.hpp"
#include "blocks/cloud_saves/transfer/object_store.hpp"
#include "blocks/cloud_saves/transfer/staging.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/crypto/sha256.hpp"
#include "core/http/network_settings.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/temp_dir.hpp"

namespace ridod::cloud_transfer {
namespace {

namespace stdfs = std::filesystem;
using testing::Reply;
using testing::ServedRequest;

// One id ties together the published snapshot, the object's path in the bucket and the checkpoints
// written by hand. A checkpoint holding another id is refused.
const std::string backup = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";

// Flattens both kinds of transfer error into one string to compare. Control plane failures get a
// "control:" prefix, so they cannot be mistaken for a plain transfer code in an expectation.
std::string code_of(const TransferError& error) {
  if (const auto* text = std::get_if<std::string>(&error)) return *text;
  return "control:" + std::string(cloud_control::control_error_class_name(std::get<ControlPlaneError>(error).kind));
}

// Each test shapes what the bucket serves or what lies on disk, calls download() once or more,
// then looks at the archive, the stored checkpoint, the recorded requests and the progress stages.
// The calls of one test share the checkpoint and archive paths, which is how a later call can pick
// up what an earlier one left.
class CheckpointedDownloadTest : public ::testing::Test {
public:
  CheckpointedDownloadTest() {
    // The account number 7 must match the one control() hands to its token source, which also
    // takes the generation this session produced.
    EXPECT_TRUE(sessions_->set_session(sessions::Session{7, "local-services-account"},
                                       sessions::SessionStamp{"login-7", 1}));
    content_ = std::make_shared<std::string>();
    for (int i = 0; i < 20000; ++i) content_->push_back(static_cast<char>('a' + i % 26));
    // Has to follow the filling of content_, because publish() reads the size at that moment.
    publish(crypto::sha256_hex(*content_));
    auto staging = create_random_staging_dir(dir_ / "cloud-launch");
    EXPECT_TRUE(staging);
    checkpoint_ = *staging / "download.json";
    archive_ = *staging / "backup.zip";
  }
  // The digest is a parameter so that a test can announce one that does not match the bytes. The
  // snapshot takes the size now, while the handler looks at content_ on each request; after
  // replacing content_, publish again or the announced size and digest stay those of the old
  // bytes.
  void publish(std::string sha256) {
    maker_.cloud_saves().add_snapshot({backup, "gta6", content_->size(), std::move(sha256)});
    serve_object([this](const ServedRequest& r) { return testing::ServedFile{content_}.serve(r); });
  }
  // A test may call this after publish() to put its own handler, such as one that cuts the reply,
  // in place of the plain one.
  void serve_object(testing::Handler handler) { bucket_.handle("/gta6/" + backup, std::move(handler)); }
  cloud_control::CloudControlClient control() {
    auto source = std::make_shared<cloud_control::CredentialTokenSource>(sessions_, 7, sessions_->identity().generation);
    auto made = cloud_control::CloudControlClient::create("gta6", cloud_control::CredentialTokenSource::as_source(source),
                                                          [] { return true; });
    EXPECT_TRUE(made);
    return std::move(*made);
  }
  // Builds a new control client for each call but keeps the HTTP client and both paths, so
  // progress from an earlier call is carried over through the files. Stages are cleared first and
  // therefore describe the latest call only.
  TransferResult<DownloadedObject> download() {
    stages_.clear();
    CloudTransferContext context;
    context.gate = [] { return true; };
    // Records each report as text, for example "verifying 20000/20000", and returns ok so that the
    // transfer goes on.
    context.progress = [this](std::string_view stage, std::uint64_t done, std::uint64_t total)
        -> Result<void, TransferError> {
      stages_.push_back(std::string(stage) + " " + std::to_string(done) + "/" + std::to_string(total));
      return ok;
    };
    return download_backup_with_checkpoint(control(), client_, checkpoint_, archive_, backup, context);
  }
  std::vector<ServedRequest> requests_to(std::string_view part) const {
    std::vector<ServedRequest> out;
    // A start is ".../downloads" itself; a resume lies below it.
    for (auto& r : all_requests())
      if (part == "/downloads" ? r.path.ends_with(part) : r.path.find(part) != std::string::npos) out.push_back(r);
    return out;
  }
  // Reads the record back from disk, so the tests see what a restarted run would see. Use it only
  // where a readable checkpoint must exist, since the result is dereferenced directly.
  DownloadCheckpoint stored() const { return *read_checkpoint_record<DownloadCheckpoint>(checkpoint_); }

  // The bucket is a server of its own here, serving the object as the
  // test shapes it: the stand-in answers for the maker's hosts but not for
  // the bucket host, whose front it also plays for the upload tests.
  static http::ScopedNetworkOverrides::Settings both(const testing::maker::MakerServices& maker,
                                                     const testing::TestHttpsServer& bucket) {
    auto settings = maker.overrides();
    const std::string bucket_item = cloud_control::built_bucket_host() + ":443:";
    // The maker's own entry for the bucket host has to go before the bucket's entries are added,
    // or two entries would name the same host and port.
    std::erase_if(settings.connect_to, [&](const std::string& item) { return item.starts_with(bucket_item); });
    const auto other = bucket.overrides();
    // Both servers' authorities are needed, since one client talks to both. The newline keeps the
    // two PEM texts from running together.
    settings.extra_ca_pem += "\n" + other.extra_ca_pem;
    settings.connect_to.insert(settings.connect_to.end(), other.connect_to.begin(), other.connect_to.end());
    return settings;
  }
  // The maker's requests come first and the bucket's after them, so the order across the two
  // servers is not the order in time. Counts, and the order within one server, can be relied on.
  std::vector<ServedRequest> all_requests() const {
    auto out = maker_.requests();
    for (auto& r : bucket_.requests()) out.push_back(r);
    return out;
  }

  testing::maker::MakerServices maker_;
  testing::TestHttpsServer bucket_{{cloud_control::built_bucket_host()}};
  // Declaration order is part of the setup: both servers must exist before their settings are
  // merged here, and client_ below is built while these overrides are in force. Destruction runs
  // in reverse, so the overrides go before the servers do.
  http::ScopedNetworkOverrides overrides_{both(maker_, bucket_)};
  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  http::Client client_ = *build_save_http_client();
  testing::TempDir dir_;
  std::shared_ptr<std::string> content_;
  stdfs::path checkpoint_;
  stdfs::path archive_;
  std::vector<std::string> stages_;
};

TEST_F(CheckpointedDownloadTest, AWholeDownloadIsVerifiedAndASecondCallOnlyVerifies) {
  auto done = download();
  ASSERT_TRUE(done) << code_of(done.error());
  EXPECT_EQ(*done, (DownloadedObject{crypto::sha256_hex(*content_), content_->size()}));
  EXPECT_EQ(testing::read_bytes(archive_), *content_);
  const auto checkpoint = stored();
  EXPECT_EQ(checkpoint.backup_id, backup);
  ASSERT_TRUE(checkpoint.download_id);
  EXPECT_EQ(checkpoint.size, content_->size());
  EXPECT_EQ(checkpoint.sha256, crypto::sha256_hex(*content_));
  const auto starts = requests_to("/downloads");
  ASSERT_EQ(starts.size(), 1u);
  // The key sent with the start is the one kept in the checkpoint, which is what lets a later run
  // repeat the same start.
  EXPECT_EQ(starts[0].header("Idempotency-Key"), std::optional<std::string>(checkpoint.request_key));

  const auto before = all_requests().size();
  auto again = download();
  ASSERT_TRUE(again) << code_of(again.error());
  EXPECT_EQ(all_requests().size(), before) << "a complete archive needs no request";
  // A single stage, already at the full count, shows that the second call went straight to
  // checking the digest.
  EXPECT_EQ(stages_, (std::vector<std::string>{"verifying 20000/20000"}));
}

TEST_F(CheckpointedDownloadTest, ACutDownloadGoesOnFromTheBytesHeld) {
  serve_object([this](const ServedRequest& r) {
    auto reply = testing::ServedFile{content_}.serve(r);
    // Only a request without a Range header is cut. The resumed read carries one, so it gets the
    // rest of the object from the same handler.
    if (!r.header("Range")) reply.cut_after = 7000;
    return reply;
  });
  auto cut = download();
  ASSERT_FALSE(cut);
  EXPECT_EQ(code_of(cut.error()), "NETWORK_ERROR");
  // The count is taken from the file instead of being assumed to be 7000, because the cut limits
  // what is sent, not what has reached the archive. If 7000 bytes were held, the resume body would
  // be {"receivedBytes":7000}, the header "bytes=7000-" and the first stage "downloading
  // 7000/20000".
  const auto held = stdfs::file_size(archive_);
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, content_->size());

  auto resumed = download();
  ASSERT_TRUE(resumed) << code_of(resumed.error());
  EXPECT_EQ(testing::read_bytes(archive_), *content_);
  const auto resumes = requests_to("/resume");
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0].body, R"({"receivedBytes":)" + std::to_string(held) + "}");
  const auto reads = requests_to("/gta6/" + backup);
  // One read from the cut call and one from the resumed call; the second must ask only for what is
  // missing.
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].header("Range"), std::optional<std::string>("bytes=" + std::to_string(held) + "-"));
  EXPECT_EQ(stages_.front(), "downloading " + std::to_string(held) + "/20000");
}

TEST_F(CheckpointedDownloadTest, ABodyOfManyMebibytesCutAndResumedComesWholeAndVerified) {
  // Long enough that the written body is handed to the disk several times
  // on the way, before the cut and after the resume.
  auto big = std::make_shared<std::string>(std::size_t{20} << 20, '\0');
  // The i / 65536 term shifts the pattern by one at every 64 KiB, so neighbouring blocks differ
  // and a block written at the wrong offset shows up in the digest.
  for (std::size_t i = 0; i < big->size(); ++i) (*big)[i] = static_cast<char>((i * 7 + i / 65536) % 251);
  content_ = big;
  // Size and digest both changed with the new content, so the snapshot has to be announced again.
  // This also resets the handler, which is why the cutting one is installed afterwards.
  publish(crypto::sha256_hex(*content_));
  const std::size_t cut_at = std::size_t{9} << 20;
  serve_object([this, cut_at](const ServedRequest& r) {
    auto reply = testing::ServedFile{content_}.serve(r);
    if (!r.header("Range")) reply.cut_after = cut_at;
    return reply;
  });
  auto cut = download();
  ASSERT_FALSE(cut);
  EXPECT_EQ(code_of(cut.error()), "NETWORK_ERROR");
  const auto held = stdfs::file_size(archive_);
  // The reply is cut at 9 MiB and more than 8 MiB must be in the file, so less than 1 MiB of what
  // was sent may be lost to the cut.
  EXPECT_GT(held, std::uint64_t{8} << 20);
  EXPECT_LT(held, content_->size());

  auto resumed = download();
  ASSERT_TRUE(resumed) << code_of(resumed.error());
  EXPECT_EQ(*resumed, (DownloadedObject{crypto::sha256_hex(*content_), content_->size()}));
  // Compared as a boolean so that a mismatch does not print two strings of 20 MiB.
  EXPECT_TRUE(testing::read_bytes(archive_) == *content_);
  EXPECT_EQ(stages_.back(), "verifying " + std::to_string(content_->size()) + "/" + std::to_string(content_->size()));
}

TEST_F(CheckpointedDownloadTest, ABadDigestDropsTheArchiveKeepsTheCheckpointAndTheNextCallStartsAtZero) {
  // Well formed as a SHA-256 text but not the digest of the content, so the transfer itself
  // completes and the check at the end is what fails.
  publish(std::string(64, 'e'));
  auto bad = download();
  ASSERT_FALSE(bad);
  EXPECT_EQ(code_of(bad.error()), "BACKUP_OBJECT_INVALID");
  EXPECT_FALSE(stdfs::exists(archive_));
  const auto kept = stored();
  EXPECT_EQ(kept.sha256, std::string(64, 'e'));
  // The digest is still wrong, so this call fails too. What matters is how it begins: the kept
  // checkpoint already names a download, so it resumes that one with zero bytes held and does not
  // start another.
  auto again = download();
  ASSERT_FALSE(again);
  const auto resumes = requests_to("/resume");
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0].body, R"({"receivedBytes":0})");
  EXPECT_EQ(requests_to("/downloads").size(), 1u) << "the download was started once";
}

TEST_F(CheckpointedDownloadTest, AStartRepeatedAfterAStopCarriesTheKeyTheStoppedRunLeft) {
  // A run stopped between writing its fresh checkpoint and the answer.
  DownloadCheckpoint fresh;
  // Only the backup id and the request key are set. With no download id, the record says that a
  // start was prepared but no answer to it was stored.
  fresh.backup_id = backup;
  fresh.request_key = "00112233445566778899aabbccddeeff";
  ASSERT_TRUE(write_download_checkpoint(checkpoint_, fresh));
  auto done = download();
  ASSERT_TRUE(done) << code_of(done.error());
  const auto starts = requests_to("/downloads");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].header("Idempotency-Key"), std::optional<std::string>(fresh.request_key));
}

// A start killed right after its fresh checkpoint reached the disk. The
// child runs before any server of the test exists (a forked child must
// start from a single thread), so it dies before its key is used.
struct DownloadKilledAfterItsCheckpoint {
  testing::TempDir crash_dir;
  stdfs::path left_checkpoint;
  stdfs::path left_archive;
  testing::ChildExit child;
  DownloadKilledAfterItsCheckpoint() {
    auto staging = create_random_staging_dir(crash_dir / "cloud-launch");
    EXPECT_TRUE(staging);
    if (!staging) return;
    left_checkpoint = *staging / "download.json";
    left_archive = *staging / "backup.zip";
    // The child's exit code tells how far it got: 2 for a refused session, 3 for clients that
    // could not be built, 1 for a failed download and 0 for a finished one. The test expects none
    // of these but the crash code, reached through the crash point named in the environment.
    child = testing::run_in_child(
        [this] {
          auto sessions = std::make_shared<sessions::Sessions>();
          if (!sessions->set_session(sessions::Session{7, "local-services-account"}, sessions::SessionStamp{"login-7", 1}))
            return 2;
          auto source = std::make_shared<cloud_control::CredentialTokenSource>(sessions, 7, sessions->identity().generation);
          auto control = cloud_control::CloudControlClient::create(
              "gta6", cloud_control::CredentialTokenSource::as_source(source), [] { return true; });
          auto client = build_save_http_client();
          if (!control || !client) return 3;
          CloudTransferContext context;
          context.gate = [] { return true; };
          return download_backup_with_checkpoint(*control, *client, left_checkpoint, left_archive, backup, context) ? 0
                                                                                                                  : 1;
        },
        {{"RIDOD_CRASH_AT", std::string(crash_download_after_fresh_checkpoint)}});
  }
};

// The order of the bases matters. Bases are constructed from left to right, so the child has run
// and died before the fixture's servers start; swapping them would fork with the servers already
// running.
class CheckpointedDownloadCrashTest : protected DownloadKilledAfterItsCheckpoint, public CheckpointedDownloadTest {};

TEST_F(CheckpointedDownloadCrashTest, AStartKilledAfterItsCheckpointIsMadeAfterTheRestartWithTheKeyItLeft) {
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(child.code, platform::crash_exit_code);
  // Points the fixture at the files the child left, so stored() and download() below work as the
  // restarted run would.
  checkpoint_ = left_checkpoint;
  archive_ = left_archive;
  const auto left = stored();
  EXPECT_EQ(left.backup_id, backup);
  EXPECT_FALSE(left.download_id) << "no start was answered";
  EXPECT_FALSE(stdfs::exists(archive_));
  auto done = download();
  ASSERT_TRUE(done) << code_of(done.error());
  EXPECT_EQ(testing::read_bytes(archive_), *content_);
  const auto starts = requests_to("/downloads");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].header("Idempotency-Key"), std::optional<std::string>(left.request_key));
  // The key must also survive on disk: the finished download fills in the checkpoint without
  // replacing the key.
  EXPECT_EQ(stored().request_key, left.request_key);
}

TEST_F(CheckpointedDownloadTest, UnusableCheckpointsAndArchivesAreRefusedWithTheirCodes) {
  struct Row {
    const char* name;
    // Receives the fixture so that a row can put its files at the paths download() will use.
    std::function<void(CheckpointedDownloadTest&)> arrange;
    std::string code;
  };
  // Writes the checkpoint of a download whose start was already answered, with id, size and digest
  // filled in. The rows vary the size, or the archive beside it.
  const auto started = [](CheckpointedDownloadTest& t, std::uint64_t size) {
    DownloadCheckpoint c;
    c.backup_id = backup;
    c.request_key = "00112233445566778899aabbccddeeff";
    c.download_id = "d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0";
    c.size = size;
    c.sha256 = std::string(64, 'a');
    ASSERT_TRUE(write_download_checkpoint(t.checkpoint_, c));
  };
  // Trouble reading the checkpoint file itself gives the storage code, while a readable checkpoint
  // or an archive that does not fit the object gives the object code.
  const Row rows[] = {
      {"another backup's checkpoint",
       [](CheckpointedDownloadTest& t) {
         // A well-formed record whose backup id differs from the one requested, so the mismatch
         // alone causes the refusal.
         DownloadCheckpoint other;
         other.backup_id = std::string(32, 'c');
         other.request_key = "00112233445566778899aabbccddeeff";
         ASSERT_TRUE(write_download_checkpoint(t.checkpoint_, other));
       },
       "BACKUP_OBJECT_INVALID"},
      {"an oversized checkpoint",
       [](CheckpointedDownloadTest& t) { testing::write_bytes(t.checkpoint_, std::string(524289, ' ')); },
       "BACKUP_STORAGE_UNAVAILABLE"},
      {"a damaged checkpoint",
       [](CheckpointedDownloadTest& t) { testing::write_bytes(t.checkpoint_, R"({"backup_id": )"); },
       "BACKUP_STORAGE_UNAVAILABLE"},
      {"a checkpoint that is a folder",
       [](CheckpointedDownloadTest& t) { stdfs::create_directories(t.checkpoint_); }, "BACKUP_STORAGE_UNAVAILABLE"},
      {"a linked checkpoint",
       [](CheckpointedDownloadTest& t) {
         testing::write_bytes(t.dir_ / "real.json", "{}");
         stdfs::create_symlink(t.dir_ / "real.json", t.checkpoint_);
       },
       "BACKUP_STORAGE_UNAVAILABLE"},
      {"an archive beyond the object",
       [started](CheckpointedDownloadTest& t) {
         // The checkpoint announces 10 bytes and the archive holds 11, one more than the object
         // can have, so there is nothing valid to resume from.
         started(t, 10);
         testing::write_bytes(t.archive_, std::string(11, 'x'));
       },
       "BACKUP_OBJECT_INVALID"},
      {"an archive that is a folder",
       [started](CheckpointedDownloadTest& t) {
         started(t, 10);
         stdfs::create_directories(t.archive_);
       },
       "BACKUP_OBJECT_INVALID"},
      {"a checkpoint with an object beyond 2 GiB",
       [started](CheckpointedDownloadTest& t) { started(t, max_backup_object_bytes + 1); }, "BACKUP_OBJECT_INVALID"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ignored;
    // Rows share both paths, so leftovers of the previous row must go first. remove_all also
    // handles the rows that leave a folder, and for the linked checkpoint it removes the link, not
    // its target.
    stdfs::remove_all(checkpoint_, ignored);
    stdfs::remove_all(archive_, ignored);
    row.arrange(*this);
    const auto before = all_requests().size();
    auto refused = download();
    ASSERT_FALSE(refused);
    EXPECT_EQ(code_of(refused.error()), row.code);
    // The refusals rest on local files alone; an equal count means that neither the control plane
    // nor the bucket was contacted.
    EXPECT_EQ(all_requests().size(), before) << "nothing is asked of the service";
  }
  // The archive beyond the object stays where it was.
  stdfs::remove_all(checkpoint_);
  stdfs::remove_all(archive_);
  // Arranged again outside the loop, where the archive can be examined after the refusal. It keeps
  // its 11 bytes, unlike an archive that fails the digest check, which is deleted.
  started(*this, 10);
  testing::write_bytes(archive_, std::string(11, 'x'));
  ASSERT_FALSE(download());
  EXPECT_EQ(stdfs::file_size(archive_), 11u);
}

}  // namespace
}  // namespace ridod::cloud_transfer

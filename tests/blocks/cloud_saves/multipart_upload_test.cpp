// The journaled multipart upload against a real S3-protocol store (moto's
// server, started here on a free loopback port) behind the stand-in's
// bucket host, over real HTTPS with the player's cloud-save credential:
// whole uploads read back from an offset, runs cut and resumed under the
// same keys, the store's refusals, and every state of the journal.
#include "blocks/cloud_saves/transfer/multipart_upload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "blocks/cloud_saves/control/token_source.hpp"
#include "blocks/cloud_saves/transfer/object_store.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/crypto/digests.hpp"
#include "core/crypto/sha256.hpp"
#include "core/http/network_settings.hpp"
#include "platform/fs.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/maker_services/s3_protocol_server.hpp"
#include "support/temp_dir.hpp"

namespace ridod::cloud_transfer {
namespace {

using cloud_control::CloudControlClient;
using cloud_control::CloudUploadRequest;
using cloud_control::UploadOrigin;
using testing::Reply;
using testing::maker::CloudSavesStandIn;
using testing::maker::MakerServices;
using testing::maker::S3ProtocolServer;
namespace stdfs = std::filesystem;

constexpr std::string_view stand_in_token = "local-services-account";
constexpr std::uint64_t part = 65536;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

Reply reply_of(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

std::string describe(const CloudBackupError& e) {
  switch (e.kind) {
    case CloudBackupError::Kind::code: return e.code;
    case CloudBackupError::Kind::replace_conflict: return "replace_conflict";
    case CloudBackupError::Kind::refused:
      return "refused:" + std::string(cloud_control::control_error_class_name(e.control.kind)) + ":" + e.control.code;
    case CloudBackupError::Kind::control:
      return "control:" + std::string(cloud_control::control_error_class_name(e.control.kind)) + ":" + e.control.code;
  }
  return "?";
}

class MultipartUploadTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto started = S3ProtocolServer::start();
    ASSERT_TRUE(started) << started.error();
    store_ = std::move(*started);
    ASSERT_TRUE(cloud().use_object_store(store_->origin(), "ridod-saves")) << "the S3-protocol store made no bucket";
    cloud().set_part_size(part);
    ASSERT_TRUE(sessions_->set_session(sessions::Session{7, std::string(stand_in_token)},
                                       sessions::SessionStamp{"login-7", 1}));
    generation_ = sessions_->identity().generation;
    auto http = build_save_http_client();
    ASSERT_TRUE(http);
    http_.emplace(std::move(*http));
  }

  CloudSavesStandIn& cloud() { return maker_.cloud_saves(); }

  CloudControlClient control() {
    auto source = std::make_shared<cloud_control::CredentialTokenSource>(sessions_, 7, generation_);
    auto made = CloudControlClient::create("gta6", cloud_control::CredentialTokenSource::as_source(source),
                                           [] { return true; });
    EXPECT_TRUE(made);
    return std::move(*made);
  }

  // The archive written into the staging folder, and its request.
  CloudUploadRequest archive(std::size_t size, unsigned seed = 1) {
    bytes_ = random_bytes(size, seed);
    std::ofstream(archive_path_, std::ios::binary) << bytes_;
    CloudUploadRequest r;
    r.size_bytes = size;
    r.sha256 = crypto::sha256_hex(bytes_);
    r.origin = UploadOrigin::manual;
    r.note = "before the heist";
    return r;
  }

  CloudTransferContext context() {
    CloudTransferContext c;
    c.gate = [this] { return gate_calls_++ < gate_true_for_; };
    c.progress = [this](std::string_view stage, std::uint64_t done, std::uint64_t total) -> Result<void, TransferError> {
      stages_.push_back(std::string(stage) + " " + std::to_string(done) + "/" + std::to_string(total));
      if (on_progress_) on_progress_(done);
      return ok;
    };
    return c;
  }

  CloudBackupResult<cloud_control::UploadResult> run(const CloudUploadRequest& request) {
    auto c = control();
    return run_multipart_upload(c, ObjectStoreAccess{*http_, {}}, archive_path_, journal_path_, request,
                                UploadRestart::continue_journal, context());
  }

  std::string journal_text() const {
    auto text = platform::read_file(journal_path_);
    return text ? *text : std::string("<none>");
  }
  UploadCheckpoint journal() const {
    auto read = read_transfer_checkpoint(journal_path_);
    EXPECT_TRUE(read && *read);
    return read && *read ? **read : UploadCheckpoint{};
  }

  // The stored object read back through the bucket host from `offset`.
  std::string read_back(const std::string& backup_id, std::uint64_t offset) {
    auto c = control();
    auto plan = c.request_download(backup_id, "download-key-000000000001");
    EXPECT_TRUE(plan);
    if (!plan) return {};
    const std::uint64_t total = plan->size_bytes.value_or(0);
    if (offset > 0) {
      auto resumed = c.resume_download(plan->download_id, offset, "download-key-000000000002");
      EXPECT_TRUE(resumed);
      if (!resumed) return {};
      plan = std::move(resumed);
    }
    const auto out = dir_ / "download.part";
    {
      std::ofstream(out, std::ios::binary) << bytes_.substr(0, offset);
    }
    auto file = platform::File::open(out, platform::OpenOptions{platform::OpenMode::append, false, false});
    EXPECT_TRUE(file);
    CloudTransferContext c2;
    c2.gate = [] { return true; };
    auto got = download_backup_object(*http_, *plan, offset, total, offset > 0, *file, c2);
    EXPECT_TRUE(got) << (got ? "" : std::get<std::string>(got.error()));
    auto text = platform::read_file(out);
    return text ? *text : std::string();
  }

  // The stand-in's control address as the end-to-end runs reach it: the
  // status and the body it answers.
  std::string control_address(std::string_view method, std::string_view query) {
    http::Request r;
    r.method = std::string(method);
    r.url = "https://api.ridod.invalid/__maker/cloud-saves" + std::string(query);
    auto response = http_->send_blocking(std::move(r));
    if (!response) return "no answer";
    auto body = response->read_all_blocking();
    return std::to_string(response->status()) + " " + (body ? *body : std::string("<unread>"));
  }

  std::unique_ptr<S3ProtocolServer> store_;
  MakerServices maker_;
  http::ScopedNetworkOverrides overrides_{maker_.overrides()};
  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  std::uint64_t generation_ = 0;
  std::optional<http::Client> http_;
  testing::TempDir dir_;
  stdfs::path archive_path_ = dir_ / "backup.zip";
  stdfs::path journal_path_ = dir_ / "upload.json";
  std::string bytes_;
  std::atomic<int> gate_calls_{0};
  int gate_true_for_ = 1 << 30;
  std::vector<std::string> stages_;
  std::function<void(std::uint64_t)> on_progress_;
};

TEST_F(MultipartUploadTest, AnArchiveGoesUpInCheckedPartsAndComesBackWholeAndFromAnOffset) {
  const auto request = archive(3 * part + 5);
  auto result = run(request);
  ASSERT_TRUE(result) << describe(result.error());
  const auto* item = std::get_if<cloud_control::CatalogItem>(&*result);
  ASSERT_NE(item, nullptr) << "a completed upload answers the catalogue item";
  EXPECT_EQ(item->size_bytes, request.size_bytes);
  EXPECT_EQ(item->sha256, request.sha256);
  EXPECT_EQ(cloud().parts_stored(), 4u);
  EXPECT_EQ(stages_.back(), "saving " + std::to_string(request.size_bytes) + "/" + std::to_string(request.size_bytes));

  const auto j = journal();
  ASSERT_TRUE(j.upload_id);
  EXPECT_EQ(j.part_count, 4u);
  EXPECT_EQ(j.part_size_bytes, part);
  ASSERT_TRUE(j.verified);
  EXPECT_EQ(j.verified->crc64, crypto::crc64(bytes_));
  EXPECT_EQ(j.verified->sha256, request.sha256);

  // Every part carried its digest; the store accepted nothing else.
  for (const auto& r : maker_.requests()) {
    if (r.method != "PUT") continue;
    ASSERT_TRUE(r.header("Content-MD5"));
    EXPECT_EQ(*r.header("Content-MD5"), crypto::content_md5(r.body));
  }

  EXPECT_EQ(read_back(item->backup_id, 0), bytes_);
  EXPECT_EQ(read_back(item->backup_id, 1000), bytes_) << "a ranged read continues the partial file";
}

TEST_F(MultipartUploadTest, BatchAfterBatchEveryPartGoesUpAsTheArchiveHoldsIt) {
  // Eighteen parts: batches of eight, eight and two, the last part short.
  // Each batch is read where the one before it was, so any byte of an
  // earlier part left behind would show in the object read back.
  const auto request = archive(17 * part + 4321, 7);
  const auto earlier = maker_.requests();
  const auto puts_before = std::count_if(earlier.begin(), earlier.end(), [](const auto& r) { return r.method == "PUT"; });
  auto result = run(request);
  ASSERT_TRUE(result) << describe(result.error());
  const auto* item = std::get_if<cloud_control::CatalogItem>(&*result);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(cloud().parts_stored(), 18u);

  std::vector<std::size_t> sizes;
  for (const auto& r : maker_.requests()) {
    if (r.method == "PUT") sizes.push_back(r.body.size());
  }
  sizes.erase(sizes.begin(), sizes.begin() + puts_before);
  std::vector<std::size_t> expected(17, part);
  expected.push_back(4321);
  EXPECT_EQ(sizes, expected);
  EXPECT_TRUE(read_back(item->backup_id, 0) == bytes_) << "the object differs from the archive";
}

TEST_F(MultipartUploadTest, ACutRunResumesWithTheSameKeysAndSendsOnlyMissingParts) {
  // Ten parts: two batches of eight and two. The gate turns false after
  // the first batch's parts went up.
  const auto request = archive(9 * part + 1);
  int parts_before_cut = 0;
  on_progress_ = [&](std::uint64_t done) {
    if (done >= 3 * part && gate_true_for_ == (1 << 30)) {
      parts_before_cut = static_cast<int>(cloud().parts_stored());
      gate_true_for_ = gate_calls_;
    }
  };
  auto cut = run(request);
  ASSERT_FALSE(cut);
  EXPECT_EQ(describe(cut.error()), "control:Superseded:");
  const auto keys_before = journal();
  ASSERT_TRUE(keys_before.upload_id);
  EXPECT_EQ(parts_before_cut, 3);

  on_progress_ = nullptr;
  gate_true_for_ = 1 << 30;
  auto resumed = run(request);
  ASSERT_TRUE(resumed) << describe(resumed.error());
  EXPECT_EQ(cloud().uploads_created(), 1u) << "no new upload at the service";
  EXPECT_EQ(cloud().parts_stored(), 10u) << "each part sent once";
  const auto keys_after = journal();
  EXPECT_EQ(keys_after.create_key, keys_before.create_key);
  EXPECT_EQ(keys_after.complete_key, keys_before.complete_key);
  EXPECT_EQ(keys_after.upload_id, keys_before.upload_id);
  EXPECT_EQ(stages_.back(), "saving " + std::to_string(request.size_bytes) + "/" + std::to_string(request.size_bytes));
}

TEST_F(MultipartUploadTest, PartsHeldAtTheBucketFrontAreRefusedUnstoredOnceLetGoAndTheNextRunSendsTheRest) {
  const auto request = archive(3 * part + 1);
  ASSERT_EQ(control_address("POST", "?holdPartsAfter=2"),
            R"(200 {"partsStored":0,"readySnapshots":0,"uploadsCreated":0})");
  auto cut = std::async(std::launch::async, [&] { return run(request); });
  for (int i = 0; i < 600 && cloud().parts_stored() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(cloud().parts_stored(), 2u);
  EXPECT_EQ(cut.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << "the third part waits";
  EXPECT_EQ(control_address("GET", ""), R"(200 {"partsStored":2,"readySnapshots":0,"uploadsCreated":1})");
  ASSERT_EQ(control_address("POST", "?release=1"), R"(200 {"partsStored":2,"readySnapshots":0,"uploadsCreated":1})");
  const auto result = cut.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(describe(result.error()), "control:Service:BACKUP_STORAGE_UNAVAILABLE");
  EXPECT_EQ(cloud().parts_stored(), 2u) << "a held part is not stored";

  auto resumed = run(request);
  ASSERT_TRUE(resumed) << describe(resumed.error());
  EXPECT_EQ(cloud().parts_stored(), 4u) << "the two missing parts, once each";
  EXPECT_EQ(cloud().uploads_created(), 1u);
  EXPECT_EQ(control_address("GET", ""), R"(200 {"partsStored":4,"readySnapshots":1,"uploadsCreated":1})");
}

TEST_F(MultipartUploadTest, TheControlAddressQueuesRefusalsSetsTheObjectLimitAndRefusesUnknownSwitches) {
  struct Case {
    const char* query;
    const char* failure;
  };
  for (const Case& c : {Case{"?bucket=BadDigest", "BACKUP_OBJECT_INVALID"},
                        Case{"?bucket=503", "control:Service:BACKUP_STORAGE_UNAVAILABLE"},
                        Case{"?control=503", "control:Service:BACKUP_STORAGE_UNAVAILABLE"},
                        Case{"?maxObjectBytes=65536", "control:Service:BACKUP_TOO_LARGE"}}) {
    ASSERT_TRUE(control_address("POST", c.query).starts_with("200 ")) << c.query;
    const auto refused = run(archive(2 * part + 1));
    ASSERT_FALSE(refused) << c.query;
    EXPECT_EQ(describe(refused.error()), c.failure) << c.query;
    (void)platform::remove_file(journal_path_);
  }
  EXPECT_EQ(cloud().parts_stored(), 0u);
  for (const char* query : {"?bucket=teapot", "?control=500", "?maxObjectBytes=ten", "?holdPartsAfter=-1"})
    EXPECT_TRUE(control_address("POST", query).starts_with("400 ")) << query;
}

TEST_F(MultipartUploadTest, ReceivedPartsAreCountedOnceAndOutOfRangeNumbersRefused) {
  const auto request = archive(3 * part);
  gate_true_for_ = 0;
  EXPECT_EQ(describe(run(request).error()), "control:Superseded:");
  EXPECT_EQ(journal_text(), "<none>") << "a gate that said no before the journal leaves none";
  gate_true_for_ = 1 << 30;

  // Part 1 stored, part 2 refused by an overloaded store.
  bool queued = false;
  on_progress_ = [&](std::uint64_t done) {
    if (done == part && !queued) {
      queued = true;
      cloud().queue_bucket_reply(reply_of(503, ""));
    }
  };
  EXPECT_EQ(describe(run(request).error()), "control:Service:BACKUP_STORAGE_UNAVAILABLE");
  EXPECT_EQ(cloud().parts_stored(), 1u);
  on_progress_ = nullptr;
  const auto upload_id = *journal().upload_id;

  cloud().set_received_parts(upload_id, {4});
  EXPECT_EQ(describe(run(request).error()), "BACKUP_OBJECT_INVALID") << "part 4 of 3";
  cloud().set_received_parts(upload_id, {0});
  EXPECT_EQ(describe(run(request).error()), "BACKUP_OBJECT_INVALID") << "part 0";

  // The status names [3, 1, 3]: parts 1 and 3 count once each, only part 2
  // is sent, and the service, which never got part 3, refuses completion.
  cloud().set_received_parts(upload_id, {3, 1, 3});
  stages_.clear();
  EXPECT_EQ(describe(run(request).error()), "control:Service:BACKUP_UPLOAD_INCOMPLETE");
  EXPECT_EQ(cloud().parts_stored(), 2u);
  ASSERT_GE(stages_.size(), 2u);
  EXPECT_EQ(stages_[0], "uploading 0/196608");
  EXPECT_EQ(stages_[1], "uploading 131072/196608");
}

// The store holds parts 1 and 3 of 4 when the upload resumes: parts 2 and
// 4 go up, each with its own range of the archive, and the stored object
// is the archive byte for byte.
TEST_F(MultipartUploadTest, AResumeWithAGapInTheReceivedPartsSendsEachMissingPartFromItsOwnRange) {
  const auto request = archive(3 * part + 5, 11);
  // The store refuses the part after the given count of stored parts.
  const auto refuse_after = [this](std::uint64_t stored) {
    on_progress_ = [this, stored, queued = false](std::uint64_t) mutable {
      if (!queued && cloud().parts_stored() == stored) {
        queued = true;
        cloud().queue_bucket_reply(reply_of(503, ""));
      }
    };
  };
  refuse_after(1);  // part 1 stored, part 2 refused
  ASSERT_FALSE(run(request));
  const auto upload_id = *journal().upload_id;
  cloud().set_received_parts(upload_id, {1, 2});
  refuse_after(2);  // part 3 stored, part 4 refused
  ASSERT_FALSE(run(request));
  ASSERT_EQ(cloud().parts_stored(), 2u);
  on_progress_ = nullptr;

  // What the store holds, as its status names it: parts 1 and 3.
  cloud().set_received_parts(upload_id, {1, 3});
  const auto before = maker_.requests().size();
  auto resumed = run(request);
  ASSERT_TRUE(resumed) << describe(resumed.error());
  const auto* item = std::get_if<cloud_control::CatalogItem>(&*resumed);
  ASSERT_NE(item, nullptr);
  std::vector<std::string> sent;
  const auto requests = maker_.requests();
  for (auto r = requests.begin() + static_cast<std::ptrdiff_t>(before); r != requests.end(); ++r) {
    if (r->method == "PUT") sent.push_back(r->body);
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0] == bytes_.substr(part, part)) << "part 2 is not the archive's second range";
  EXPECT_TRUE(sent[1] == bytes_.substr(3 * part)) << "part 4 is not the archive's last range";
  EXPECT_EQ(cloud().parts_stored(), 4u);
  EXPECT_TRUE(read_back(item->backup_id, 0) == bytes_) << "the object differs from the archive";
}

TEST_F(MultipartUploadTest, TheStoresRefusalsGiveTheirCodesAndKeepTheJournal) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  };
  const std::string bad_digest = "<?xml version=\"1.0\"?><Error><Code>BadDigest</Code></Error>";
  const std::vector<Case> cases = {
      {"bad digest", [&] { cloud().queue_bucket_reply(reply_of(400, bad_digest)); }, "BACKUP_OBJECT_INVALID"},
      {"wrong crc", [&] { cloud().set_crc64_answer(CloudSavesStandIn::Crc64Answer::wrong); }, "BACKUP_OBJECT_INVALID"},
      {"overloaded", [&] { cloud().queue_bucket_reply(reply_of(503, "", {{"Retry-After", "30"}})); },
       "control:Service:BACKUP_STORAGE_UNAVAILABLE"},
      {"moved", [&] { cloud().queue_bucket_reply(reply_of(301, "", {{"Location", "https://elsewhere.invalid/x?y=1"}})); },
       "NETWORK_ERROR"},
  };
  const auto request = archive(2 * part + 7);
  for (const auto& c : cases) {
    cloud().set_crc64_answer(CloudSavesStandIn::Crc64Answer::exact);
    c.arrange();
    const auto before_parts = cloud().parts_stored();
    const std::string before = journal_text();
    auto result = run(request);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(describe(result.error()), c.expected) << c.name;
    if (c.expected == "control:Service:BACKUP_STORAGE_UNAVAILABLE") {
      EXPECT_EQ(result.error().control.status, 503);
      EXPECT_EQ(result.error().control.retry_after_seconds, std::optional<std::uint32_t>(30u));
    }
    if (before != "<none>") {
      const auto j = journal();
      EXPECT_NE(journal_text().find("\"cancellation\":null"), std::string::npos) << c.name;
      EXPECT_TRUE(j.upload_id) << c.name;
    }
    if (c.expected != "BACKUP_OBJECT_INVALID" || std::string(c.name) == "bad digest") {
      EXPECT_EQ(cloud().parts_stored(), before_parts) << c.name;
    }
  }
  EXPECT_EQ(cloud().uploads_created(), 1u) << "every attempt resumed the one upload";

  // The CRC-64 answer may be absent: the part counts as stored.
  cloud().set_crc64_answer(CloudSavesStandIn::Crc64Answer::absent);
  auto done = run(request);
  ASSERT_TRUE(done) << describe(done.error());
  EXPECT_TRUE(std::holds_alternative<cloud_control::CatalogItem>(*done));
}

TEST_F(MultipartUploadTest, AnArchiveChangedBetweenBatchesIsNotSentOn) {
  // Ten parts: a batch of eight, then two. A change while the first batch
  // is sent or before the second is read stops the second before it is
  // read or signed.
  struct Case {
    const char* name;
    std::uint64_t change_at;  // bytes reported done when the file changes
  };
  const std::vector<Case> cases = {
      {"before the second batch", 8 * part},
      {"while the first batch is sent", 3 * part},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    std::error_code gone;
    stdfs::remove(journal_path_, gone);
    const auto request = archive(9 * part + 1, ++seed);
    const auto before = cloud().parts_stored();
    bool changed = false;
    on_progress_ = [&](std::uint64_t done) {
      if (done == c.change_at && !changed) {
        changed = true;
        // Same length, new time: not the archive that was verified.
        platform::File f =
            *platform::File::open(archive_path_, platform::OpenOptions{platform::OpenMode::read_write, false, false});
        (void)f.write_all(std::string_view("Z"));
        (void)f.sync();
      }
    };
    auto result = run(request);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(changed) << c.name;
    EXPECT_EQ(describe(result.error()), "BACKUP_OBJECT_INVALID") << c.name;
    EXPECT_EQ(cloud().parts_stored() - before, 8u) << c.name << ": the second batch was not sent";
  }
  on_progress_ = nullptr;
}

TEST_F(MultipartUploadTest, ANextBatchChangedInPlaceUnderTheSameFactsIsRefusedByItsDigests) {
  // Ten parts: a batch of eight, then two. The second batch's first byte
  // changes once the first batch is up, its length and time set back, so
  // the descriptor's facts still match the verification: the bytes sent
  // must still be the bytes hashed, or the part is refused unstored.
  const auto request = archive(9 * part + 1, 7);
  bool changed = false;
  on_progress_ = [&](std::uint64_t done) {
    if (done != 8 * part || changed) return;
    changed = true;
    const auto time = stdfs::last_write_time(archive_path_);
    {
      platform::File f =
          *platform::File::open(archive_path_, platform::OpenOptions{platform::OpenMode::read_write, false, false});
      ASSERT_TRUE(f.seek(8 * part));
      const char flipped = static_cast<char>(bytes_[8 * part] ^ 0x5a);
      ASSERT_TRUE(f.write_all(std::string_view(&flipped, 1)));
      ASSERT_TRUE(f.sync());
    }
    stdfs::last_write_time(archive_path_, time);
  };
  auto result = run(request);
  on_progress_ = nullptr;
  ASSERT_FALSE(result);
  EXPECT_TRUE(changed);
  EXPECT_EQ(describe(result.error()), "BACKUP_OBJECT_INVALID");
  EXPECT_EQ(cloud().parts_stored(), 8u) << "nothing of the changed batch was stored";
  EXPECT_TRUE(journal().upload_id) << "the journal stays for the next run";
}

// A new upload takes what the archive's builder proved in its own pass over
// the file as its verification: an archive changed in place under the
// proof's size and time is then not read before the upload is planned (its
// parts go up and the store, which checks the whole object at completion,
// refuses it). A proof that does not hold, or one handed to a journal that
// is already there, has the archive read and the changed archive refused
// before the upload is created, as ever.
TEST_F(MultipartUploadTest, ANewUploadTakesTheBuildersProofOfTheArchiveOnlyWhileItHolds) {
  enum class Proof : std::uint8_t { holds, another_time, none };
  enum class Journal : std::uint8_t { none, already_there };
  enum class Archive : std::uint8_t { as_proved, changed_under_its_facts };
  struct Row {
    const char* name;
    Proof proof;
    Journal journal;
    Archive archive;
    const char* failure;  // none: the upload completes
    bool created;
  };
  const Row rows[] = {
      {"the proof holds", Proof::holds, Journal::none, Archive::as_proved, nullptr, true},
      {"the proof holds for a changed archive", Proof::holds, Journal::none, Archive::changed_under_its_facts,
       "control:Service:BACKUP_CHECKSUM_MISMATCH", true},
      {"the proof names another time", Proof::another_time, Journal::none, Archive::changed_under_its_facts,
       "BACKUP_OBJECT_INVALID", false},
      {"no proof", Proof::none, Journal::none, Archive::changed_under_its_facts, "BACKUP_OBJECT_INVALID", false},
      {"a journal is already there", Proof::holds, Journal::already_there, Archive::changed_under_its_facts,
       "BACKUP_OBJECT_INVALID", false},
  };
  unsigned seed = 20;
  for (const auto& row : rows) {
    std::error_code gone;
    stdfs::remove(journal_path_, gone);
    const auto request = archive(3 * part + 5, ++seed);
    auto measured = measure_backup_file(archive_path_);
    ASSERT_TRUE(measured && measured->verified) << row.name;
    std::optional<VerifiedArchive> proof = measured->verified;
    EXPECT_EQ(proof->sha256, request.sha256) << row.name;
    EXPECT_EQ(proof->crc64, crypto::crc64(bytes_)) << row.name;
    if (row.proof == Proof::another_time) proof->modified.nanos_since_epoch ^= 1;
    if (row.proof == Proof::none) proof.reset();
    if (row.journal == Journal::already_there) {
      UploadCheckpoint left;
      left.create_key = std::string(32, 'a');
      left.complete_key = std::string(32, 'b');
      left.origin = request.origin;
      left.note = request.note;
      ASSERT_TRUE(write_upload_checkpoint(journal_path_, left)) << row.name;
    }
    if (row.archive == Archive::changed_under_its_facts) {
      const auto time = stdfs::last_write_time(archive_path_);
      std::string changed = bytes_;
      changed[part + 3] = static_cast<char>(changed[part + 3] ^ 0x5a);
      std::ofstream(archive_path_, std::ios::binary | std::ios::trunc) << changed;
      stdfs::last_write_time(archive_path_, time);
    }
    const auto created = cloud().uploads_created();
    auto c = control();
    auto result = run_multipart_upload(c, ObjectStoreAccess{*http_, {}}, archive_path_, journal_path_, request,
                                       UploadRestart::continue_journal, context(), proof);
    EXPECT_EQ(cloud().uploads_created() - created, row.created ? 1u : 0u) << row.name;
    if (row.failure == nullptr) {
      ASSERT_TRUE(result) << row.name << ": " << describe(result.error());
      const auto* item = std::get_if<cloud_control::CatalogItem>(&*result);
      ASSERT_NE(item, nullptr) << row.name;
      EXPECT_EQ(item->sha256, request.sha256) << row.name;
      EXPECT_EQ(read_back(item->backup_id, 0), bytes_) << row.name;
    } else {
      ASSERT_FALSE(result) << row.name;
      EXPECT_EQ(describe(result.error()), row.failure) << row.name;
    }
    // The journal records the verification the run went on with.
    const auto j = journal();
    EXPECT_EQ(j.verified, row.created ? proof : std::nullopt) << row.name;
  }
}

TEST_F(MultipartUploadTest, JournalStatesDecideTheRun) {
  const auto request = archive(2 * part);
  // Unplanned journal written, then a terminal and a reusable refusal.
  cloud().queue_control_reply(reply_of(409, R"({"code":"BACKUP_QUOTA_EXCEEDED"})"));
  auto quota = run(request);
  EXPECT_EQ(describe(quota.error()), "control:Service:BACKUP_QUOTA_EXCEEDED");
  EXPECT_EQ(journal_text(), "<none>") << "a terminal refusal deletes the journal";

  cloud().queue_control_reply(reply_of(403, R"({"code":"BACKUP_UPLOADS_PAUSED"})"));
  auto refused = run(request);
  EXPECT_EQ(describe(refused.error()), "refused:Service:BACKUP_UPLOADS_PAUSED");
  const auto unplanned = journal();
  EXPECT_FALSE(unplanned.upload_id);
  EXPECT_EQ(unplanned.note, request.note);

  // A resumed unplanned journal keeps its journal on a size refusal.
  cloud().queue_control_reply(reply_of(413, R"({"code":"BACKUP_TOO_LARGE"})"));
  EXPECT_EQ(describe(run(request).error()), "control:Service:BACKUP_TOO_LARGE");
  EXPECT_EQ(journal().create_key, unplanned.create_key);

  // Another note: conflict, journal untouched.
  auto other = request;
  other.note = "after the heist";
  const std::string before = journal_text();
  EXPECT_EQ(describe(run(other).error()), "BACKUP_STATE_CONFLICT");
  EXPECT_EQ(journal_text(), before);

  // Abandoned: every run says so.
  auto abandoned = unplanned;
  abandoned.cancellation = TransferRecoveryChoice::abandon;
  ASSERT_TRUE(write_upload_checkpoint(journal_path_, abandoned));
  EXPECT_EQ(describe(run(request).error()), "BACKUP_UPLOAD_CANCELING");
  EXPECT_EQ(describe(run(request).error()), "BACKUP_UPLOAD_CANCELING");

  // Restart: the lost create is made again under the journal's key, the
  // server's upload withdrawn, then new keys and a new upload finished in
  // the same run.
  auto restarting = unplanned;
  restarting.cancellation = TransferRecoveryChoice::restart;
  ASSERT_TRUE(write_upload_checkpoint(journal_path_, restarting));
  const auto created = cloud().uploads_created();
  auto restarted = run(request);
  ASSERT_TRUE(restarted) << describe(restarted.error());
  EXPECT_TRUE(std::holds_alternative<cloud_control::CatalogItem>(*restarted));
  const auto after = journal();
  EXPECT_NE(after.create_key, unplanned.create_key);
  EXPECT_NE(after.complete_key, unplanned.complete_key);
  EXPECT_FALSE(after.cancellation);
  EXPECT_EQ(cloud().uploads_created(), created + 2) << "the withdrawn one and the new one";
  bool withdrawn = false;
  for (const auto& r : maker_.requests()) withdrawn = withdrawn || r.method == "DELETE";
  EXPECT_TRUE(withdrawn);
}

TEST(UploadBatches, BatchesHoldAtMostEightPartsAndThirtyTwoMebibytes) {
  EXPECT_EQ(upload_batch_size(33554432), 1u);
  EXPECT_EQ(upload_batch_size(16777216), 2u);
  EXPECT_EQ(upload_batch_size(4194304), 8u);
  EXPECT_EQ(upload_batch_size(1048576), 8u);
}

}  // namespace
}  // namespace ridod::cloud_transfer

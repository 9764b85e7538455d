// The cloud-save transfer on real files and over real HTTPS, the bucket
// host played by the tests' server: digests, signed addresses and plans,
// the journals' exact bytes and every refusal of their reader, part puts
// with the store's answers, ranged reads, and the archive verification
// that is recorded and reused.
#include "blocks/cloud_saves/transfer/object_store.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <set>
#include <vector>

#include "blocks/cloud_saves/transfer/upload_request_body.hpp"

#include "core/crypto/digests.hpp"
#include "core/crypto/sha256.hpp"
#include "core/http/network_settings.hpp"
#include "support/temp_dir.hpp"
#include "support_https/https_server.hpp"

namespace ridod::cloud_transfer {
namespace {

namespace stdfs = std::filesystem;
using testing::Reply;
using testing::ServedRequest;

const std::string bucket = "saves.bucket.ridod.invalid";
const std::string hex32 = "0123456789abcdef0123456789abcdef";

// Flattens both alternatives of the error into one text so tables can compare them: a plain code
// stays as it is, a control error becomes its class name, a colon and its code, as in
// "Service:RATE_LIMITED".
std::string code_of(const TransferError& error) {
  if (const auto* code = std::get_if<std::string>(&error)) return *code;
  const auto& control = std::get<ControlPlaneError>(error);
  return std::string(cloud_control::control_error_class_name(control.kind)) + ":" + control.code;
}

TEST(CloudTransferDigests, CheckValuesAndEncodings) {
  EXPECT_EQ(crypto::crc64("123456789"), 0x995DC9BBDF1939FAull);
  // Splitting the input as 4 + 5 bytes must give the value of the whole, so the running state has
  // to carry over between updates.
  crypto::Crc64 pieces;
  pieces.update("1234");
  pieces.update("56789");
  EXPECT_EQ(pieces.value(), 0x995DC9BBDF1939FAull);
  // The MD5 of no bytes, in base64: 16 raw bytes become 24 characters, the last two of them
  // padding.
  EXPECT_EQ(crypto::content_md5(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  // One, two and three input bytes cover the three padding cases: two signs, one sign, none.
  EXPECT_EQ(crypto::base64_encode("f"), "Zg==");
  EXPECT_EQ(crypto::base64_encode("fo"), "Zm8=");
  EXPECT_EQ(crypto::base64_encode("foo"), "Zm9v");
  EXPECT_EQ(crypto::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  crypto::Sha1 sha1;
  sha1.update("a");
  sha1.update("bc");
  EXPECT_EQ(sha1.finish_hex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(CloudTransferDigests, AnMd5FedInPiecesIsTheMd5OfTheWhole) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated. The length of
  // 100003 is 1562 blocks of 64 bytes and 35 more, which leaves a partial last block.
  std::mt19937_64 gen(5);
  std::string data(100'003, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  const auto whole = crypto::md5(data);
  // MD5 works on 64-byte blocks. Pieces of 63 straddle the block borders, 64 meets them exactly,
  // and 4097 is 64 blocks and one byte, so each later piece starts one byte further into a block.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{4097}, data.size()}) {
    crypto::Md5 running;
    // The view's substr shortens the last piece to what is left, so no length has to be worked out
    // for the tail.
    for (std::size_t at = 0; at < data.size(); at += piece) running.update(std::string_view(data).substr(at, piece));
    const auto digest = running.finish();
    EXPECT_EQ(digest, whole) << piece;
    EXPECT_EQ(crypto::content_md5_of(digest), crypto::content_md5(data)) << piece;
  }
  // Finishing with no update at all must equal the digest of empty input.
  crypto::Md5 nothing;
  EXPECT_EQ(crypto::content_md5_of(nothing.finish()), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

TEST(CloudTransferAddresses, OnlyQueriedHttpsAddressesOnTheBucketHostPass) {
  // The host is compared without regard to case, and an explicit port 443 equals the https
  // default. Each refused row breaks a single rule: port, user part, fragment, missing query,
  // scheme, host or syntax.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://" + bucket + "/k?sig=1", true},
      {"https://" + bucket + ":443/k?sig=1", true},
      {"https://SAVES.Bucket.ridod.invalid/k?sig=1", true},
      {"https://" + bucket + ":8443/k?sig=1", false},
      {"https://user@" + bucket + "/k?sig=1", false},
      {"https://user:pw@" + bucket + "/k?sig=1", false},
      {"https://" + bucket + "/k?sig=1#frag", false},
      {"https://" + bucket + "/k", false},
      {"http://" + bucket + "/k?sig=1", false},
      {"https://evil.invalid/k?sig=1", false},
      {"not a url", false},
  };
  for (const auto& [address, passes] : cases) {
    EXPECT_EQ(parse_bucket_object_url(address, bucket).has_value(), passes) << address;
  }
}

TEST(CloudTransferPlans, PartGeometryMustFitTheArchive) {
  using cloud_control::UploadPlan;
  // Makes a plan from the part size, the part count and an identifier that is valid unless a row
  // passes its own.
  const auto plan = [](std::uint64_t size, std::uint32_t count, std::string id = hex32) {
    return UploadPlan{std::move(id), cloud_control::CloudUploadPhase::uploading, size, count};
  };
  // The largest full plan: 64 parts of 33554432 bytes are exactly 2147483648 bytes. One byte more
  // would need a 65th part, so the same plan no longer fits.
  EXPECT_TRUE(check_upload_plan(plan(33554432, 64), 2147483648ull));
  EXPECT_FALSE(check_upload_plan(plan(33554432, 64), 2147483649ull));
  // Ten bytes in parts of four need three parts, 4 + 4 + 2. Two parts hold only eight bytes, and
  // with four the last would have nothing to carry, so the count must be exact and not merely
  // large enough.
  EXPECT_TRUE(check_upload_plan(plan(4, 3), 10));
  EXPECT_FALSE(check_upload_plan(plan(4, 2), 10));
  EXPECT_FALSE(check_upload_plan(plan(4, 4), 10));
  // A part size of zero is refused, which also keeps it from ever being used as a divisor.
  EXPECT_FALSE(check_upload_plan(plan(0, 1), 10));
  // An empty archive does not make a plan of zero parts valid.
  EXPECT_FALSE(check_upload_plan(plan(10, 0), 0));
  // One part would easily hold ten bytes, so this plan fails on the part size alone: it is one
  // byte over the 33554432 accepted above.
  EXPECT_FALSE(check_upload_plan(plan(33554433, 1), 10));
  // The geometry is the one accepted for ten bytes; only the capital letters in the identifier
  // make this plan fail.
  EXPECT_FALSE(check_upload_plan(plan(4, 3, "0123456789ABCDEF0123456789abcdef"), 10));
}

// A transfer context that writes the journal and counts its writes.
CloudTransferContext counting_journal_writes(int& writes) {
  // The first function is the gate, here open. The second replaces the journal writer but still
  // writes the real file, so a test can both count and read back. The counter is captured by
  // reference and must outlive the context.
  return CloudTransferContext{[] { return true; },
                              [&writes](const stdfs::path& path, const UploadCheckpoint& c) -> Result<void, IoError> {
                                ++writes;
                                return write_upload_checkpoint(path, c);
                              },
                              nullptr};
}

// A journal as it stands before the server has answered: both request keys are set, while the
// upload identifier, part geometry and verification keep their defaults.
UploadCheckpoint sample_checkpoint() {
  UploadCheckpoint c;
  c.create_key = hex32;
  c.complete_key = std::string(32, 'c');
  c.origin = UploadOrigin::auto_;
  c.note = "";
  return c;
}

TEST(CloudTransferJournal, TheUploadJournalHasExactBytes) {
  auto c = sample_checkpoint();
  auto text = write_upload_checkpoint_text(c);
  ASSERT_TRUE(text);
  // The whole text is compared, so key order, the absence of spaces and the explicit nulls are all
  // part of the format. A changed field order in the writer fails here even though a JSON reader
  // would not care.
  EXPECT_EQ(*text, R"({"create_key":")" + hex32 + R"(","upload_id":null,"part_size_bytes":0,"part_count":0,"complete_key":")" +
                       std::string(32, 'c') +
                       R"(","origin":"auto","note":"","replaces":null,"replace_state_version":null,"retention_notice_version":null,"cancellation":null,"verified":null})");
  // The choice is stored under its capitalised name, and the archive's time as separate seconds
  // and nanoseconds.
  c.cancellation = TransferRecoveryChoice::abandon;
  c.verified = VerifiedArchive{10, std::string(64, 'a'), FileTime{5, 6}, 7};
  text = write_upload_checkpoint_text(c);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("cancellation":"Abandon","verified":{"size":10,"sha256":")" + std::string(64, 'a') +
                       R"(","modified":{"secs_since_epoch":5,"nanos_since_epoch":6},"crc64":7}})"),
            std::string::npos);
  // An unknown origin has no written form, so the writer fails instead of storing text that a
  // reader could not take back.
  c.origin = UploadOrigin::unknown;
  EXPECT_FALSE(write_upload_checkpoint_text(c));
}

TEST(CloudTransferJournal, TheReaderRefusesWhatItCannotTrust) {
  testing::TempDir dir;
  const auto path = dir / "upload.json";
  // A missing file is a normal start, not an error: the read succeeds and holds an empty value.
  EXPECT_EQ(read_transfer_checkpoint(path).value(), std::nullopt) << "no journal";

  // Holds just the fields a journal must have, plus one unknown key. The optional fields are left
  // out so that their defaults can be checked further down.
  const std::string minimal = R"({"create_key":"k","part_size_bytes":4,"part_count":3,"complete_key":"c","origin":"manual","note":"n","newer":[1]})";
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  std::string exact = minimal;
  // Padding with spaces up to 512 * 1024 = 524288 bytes keeps the JSON valid, so in this row and
  // the next one the size alone decides.
  exact.resize(524288, ' ');
  // Rows that add a field cut off the closing brace of the minimal text and append the field with
  // a new brace. The choice is read in both its string form and its object form, but its letter
  // case must match. The count 4294967296 is 2 to the power of 32, one more than 32 bits hold.
  const std::vector<Case> cases = {
      {"defaults and an unknown key", minimal, true},
      {"exactly 512 KiB", exact, true},
      {"one byte more", exact + " ", false},
      {"without note", R"({"create_key":"k","part_size_bytes":4,"part_count":3,"complete_key":"c","origin":"manual"})", false},
      {"repeated key", R"({"create_key":"k","create_key":"k","part_size_bytes":4,"part_count":3,"complete_key":"c","origin":"manual","note":""})", false},
      {"object form of Abandon", minimal.substr(0, minimal.size() - 1) + R"(,"cancellation":{"Abandon":null}})", true},
      {"abandon in lower case", minimal.substr(0, minimal.size() - 1) + R"(,"cancellation":"abandon"})", false},
      {"trailing text", minimal + "x", false},
      {"part count beyond 32 bits", R"({"create_key":"k","part_size_bytes":4,"part_count":4294967296,"complete_key":"c","origin":"manual","note":""})", false},
  };
  for (const auto& c : cases) {
    testing::write_bytes(path, c.text);
    auto read = read_transfer_checkpoint(path);
    if (c.reads) {
      ASSERT_TRUE(read) << c.name;
      ASSERT_TRUE(*read) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      // This reader reports each kind of damage, whether size, syntax or a missing field, under
      // the same code; the record reader used below gives the finer error.
      EXPECT_EQ(read.error(), "BACKUP_OBJECT_INVALID") << c.name;
    }
  }
  testing::write_bytes(path, minimal);
  auto defaults = read_transfer_checkpoint(path).value();
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->upload_id);
  EXPECT_FALSE(defaults->replaces);
  EXPECT_FALSE(defaults->replace_state_version);
  EXPECT_FALSE(defaults->cancellation);
  EXPECT_FALSE(defaults->verified);

  // Nanoseconds beyond one second are carried and not refused: 2500000000 ns are 2 s and 500000000
  // ns, so 5 s becomes 7 s with 500000000 ns left.
  testing::write_bytes(path, minimal.substr(0, minimal.size() - 1) +
                                 R"(,"verified":{"size":1,"sha256":"s","modified":{"secs_since_epoch":5,"nanos_since_epoch":2500000000},"crc64":3}})");
  auto carried = read_transfer_checkpoint(path).value();
  ASSERT_TRUE(carried && carried->verified);
  EXPECT_EQ(carried->verified->modified, (FileTime{7, 500000000}));

  // The record reader, unlike the one above it, gives a missing file as a not-found error, so the
  // caller has to decide what absence means.
  auto direct = read_checkpoint_record<UploadCheckpoint>(dir / "missing.json");
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().is_not_found());

  stdfs::remove(path);
  // A folder under the journal's name is present but is no regular file, which gives a different
  // error from a missing journal.
  stdfs::create_directory(path);
  EXPECT_EQ(read_checkpoint_record<UploadCheckpoint>(path).error().message(), "invalid checkpoint");
  stdfs::remove(path);
  testing::write_bytes(dir / "real.json", minimal);
  // The link points to a perfectly readable journal, so the refusal comes from the link itself and
  // not from the content.
  stdfs::create_symlink(dir / "real.json", path);
  // The link is met by the path check before the metadata look.
  EXPECT_EQ(read_checkpoint_record<UploadCheckpoint>(path).error().message(), "untrusted backup path");
  EXPECT_EQ(read_transfer_checkpoint(path).error(), "BACKUP_OBJECT_INVALID");
  stdfs::create_directory(dir / "real");
  testing::write_bytes(dir / "real" / "upload.json", minimal);
  // Now the journal is a plain file and its folder is the link: the path's parents are checked as
  // well as its last component.
  stdfs::create_directory_symlink(dir / "real", dir / "linked");
  EXPECT_EQ(read_checkpoint_record<UploadCheckpoint>(dir / "linked" / "upload.json").error().message(),
            "untrusted backup path");
}

TEST(CloudTransferJournal, TheDownloadJournalHasExactBytesAndReadsBack) {
  testing::TempDir dir;
  // A download before its plan has arrived: the identifier is null, the size zero and the digest
  // an empty string, and each of them is still written out.
  const DownloadCheckpoint fresh{std::string(32, 'b'), hex32, std::nullopt, 0, ""};
  ASSERT_TRUE(write_download_checkpoint(dir / "download.json", fresh));
  EXPECT_EQ(testing::read_bytes(dir / "download.json"),
            R"({"backup_id":")" + std::string(32, 'b') + R"(","request_key":")" + hex32 +
                R"(","download_id":null,"size":0,"sha256":""})");
  auto read = read_checkpoint_record<DownloadCheckpoint>(dir / "download.json");
  ASSERT_TRUE(read);
  // Reading back must give an equal record, so the defaults survive the round trip as well.
  EXPECT_EQ(*read, fresh);
}

TEST(CloudTransferJournal, AJournalWriteAsksTheGateFirst) {
  testing::TempDir dir;
  const auto path = dir / "upload.json";
  // The gate says no. The refusal must come back as a control error and before any file is made,
  // so a stopped transfer leaves no journal behind.
  CloudTransferContext closed{[] { return false; }, nullptr, nullptr};
  auto refused = persist_upload_checkpoint(closed, path, sample_checkpoint());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<ControlPlaneError>(refused.error()));
  EXPECT_FALSE(stdfs::exists(path));
  // No journal writer is given here, and the file is still written: with a null writer the default
  // one is used.
  CloudTransferContext open{[] { return true; }, nullptr, nullptr};
  ASSERT_TRUE(persist_upload_checkpoint(open, path, sample_checkpoint()));
  EXPECT_EQ(read_transfer_checkpoint(path).value(), sample_checkpoint());
}

class CloudObjectStoreTest : public ::testing::Test {
protected:
  // Members are set up in this order and the order matters: the overrides are taken from the
  // running server, and the client is built while they are in force. They are torn down in
  // reverse, so the server outlives both.
  testing::TestHttpsServer server_{{bucket}};
  http::ScopedNetworkOverrides overrides_{server_.overrides()};
  http::Client client_ = *build_save_http_client();
  testing::TempDir dir_;
};

// Each part has the same path and carries its number only in the query, so one handler answers
// them all. The two headers are the ones a signed part must have.
cloud_control::SignedPart signed_part(std::uint32_t number, const std::string& md5, std::size_t length) {
  return cloud_control::SignedPart{number, "https://" + bucket + "/gta6/part?n=" + std::to_string(number),
                                   {{"Content-MD5", md5}, {"Content-Length", std::to_string(length)}}};
}

TEST_F(CloudObjectStoreTest, APartIsPutWithExactlyTwoHeadersAndTheStoresAnswerChecked) {
  const std::string bytes = "ten bytes!";
  const auto md5 = crypto::content_md5(bytes);
  const auto crc = std::to_string(crypto::crc64(bytes));
  struct Case {
    const char* name;
    Reply reply;
    // The text that code_of gives for the failure; an empty text stands for success.
    std::string outcome;  // "" for stored
  };
  const auto with = [](int status, std::vector<std::pair<std::string, std::string>> headers, std::string body = {}) {
    Reply r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  };
  // A success without a checksum header is accepted, but a header that is present must be a number
  // equal to the CRC-64 of the bytes. For a refusal the code in the XML body matters: the two
  // digest codes mean the bytes were wrong, whereas the other one counts as a network error. A
  // redirect is not followed and fails as well.
  const std::vector<Case> cases = {
      {"stored without a digest answer", with(200, {}), ""},
      {"stored with an equal digest", with(200, {{"x-oss-hash-crc64ecma", crc}}), ""},
      {"a wrong digest", with(200, {{"x-oss-hash-crc64ecma", "18446744073709551615"}}), "BACKUP_OBJECT_INVALID"},
      {"a digest that is no number", with(200, {{"x-oss-hash-crc64ecma", "abc"}}), "BACKUP_OBJECT_INVALID"},
      {"invalid digest", with(403, {}, "<Error><Code>InvalidDigest</Code></Error>"), "BACKUP_OBJECT_INVALID"},
      {"bad digest", with(400, {}, "<Error><Code>BadDigest</Code></Error>"), "BACKUP_OBJECT_INVALID"},
      {"another refusal", with(403, {}, "<Error><Code>AccessDenied</Code></Error>"), "NETWORK_ERROR"},
      {"not found", with(404, {}), "NETWORK_ERROR"},
      {"overloaded", with(503, {{"Retry-After", "30"}}), "Service:BACKUP_STORAGE_UNAVAILABLE"},
      {"rate limited", with(429, {}), "Service:RATE_LIMITED"},
      {"moved", with(301, {{"Location", "https://" + bucket + "/elsewhere?x=1"}}), "NETWORK_ERROR"},
  };
  for (const auto& c : cases) {
    // Registering the path again replaces the previous answer, and the reply is copied into the
    // handler, so each row is served its own.
    server_.handle("/gta6/part", [reply = c.reply](const ServedRequest&) { return reply; });
    // The digest has no CRC-64 here, so the one the store answers is compared with that of the
    // bytes being sent.
    auto put = put_signed_part(client_, signed_part(1, md5, bytes.size()), PartDigest{1, md5}, bytes, bucket);
    EXPECT_EQ(put ? std::string() : code_of(put.error()), c.outcome) << c.name;
  }
  server_.handle("/gta6/part", [](const ServedRequest&) { return Reply{}; });
  cloud_control::SignedPart overloaded = signed_part(1, md5, bytes.size());
  server_.handle("/gta6/part", [&](const ServedRequest&) {
    Reply r;
    r.status = 503;
    r.headers = {{"Retry-After", "30"}};
    return r;
  });
  auto busy = put_signed_part(client_, overloaded, PartDigest{1, md5}, bytes, bucket);
  ASSERT_FALSE(busy);
  // The waiting time from the Retry-After header and the status both survive into the error, so a
  // caller can wait the 30 seconds the store asked for.
  const auto& control = std::get<ControlPlaneError>(busy.error());
  EXPECT_EQ(control.status, 503);
  EXPECT_EQ(control.retry_after_seconds, 30u);

  // The first recorded request belongs to the first row of the table, a part that was stored.
  const auto sent = server_.requests().front();
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.body, bytes);
  EXPECT_EQ(sent.header("Content-MD5"), md5);
  EXPECT_EQ(sent.header("Content-Length"), "10");
}

TEST_F(CloudObjectStoreTest, APartsBufferHandedOverCarriesTheCrcTakenWhileReading) {
  // The upload takes each part's CRC-64 in the pass that makes its
  // Content-MD5 and hands the buffer over; the store's answer is then
  // compared with that CRC-64, and the bytes sent are the buffer's.
  const std::string bytes = "ten bytes!";
  const auto md5 = crypto::content_md5(bytes);
  const auto crc = crypto::crc64(bytes);
  // The store answers with the true CRC-64 in both rows; only the value handed over with the part
  // differs.
  server_.handle("/gta6/part", [crc](const ServedRequest&) {
    Reply r;
    r.headers = {{"x-oss-hash-crc64ecma", std::to_string(crc)}};
    return r;
  });
  struct Case {
    const char* name;
    std::uint64_t digest_crc;
    std::string outcome;  // "" for stored
  };
  const std::vector<Case> cases = {
      {"the part's own CRC-64", crc, ""},
      {"a CRC-64 the store does not answer", crc ^ 1, "BACKUP_OBJECT_INVALID"},
  };
  for (const auto& c : cases) {
    // The buffer is moved into the call, so each row needs a copy of its own.
    std::string buffer = bytes;
    auto put = put_signed_part(client_, signed_part(1, md5, bytes.size()), PartDigest{1, md5, c.digest_crc},
                               std::move(buffer), bucket);
    EXPECT_EQ(put ? std::string() : code_of(put.error()), c.outcome) << c.name;
    ASSERT_FALSE(server_.requests().empty());
    // Checked for the refused row too: the comparison happens after the store's answer, so by then
    // the bytes have been sent.
    EXPECT_EQ(server_.requests().back().body, bytes) << c.name;
  }
}

TEST_F(CloudObjectStoreTest, SignedHeadersOtherThanTheTwoAreRefusedBeforeSending) {
  const std::string bytes = "ten bytes!";
  const auto md5 = crypto::content_md5(bytes);
  server_.handle("/gta6/part", [](const ServedRequest&) { return Reply{}; });
  // Keeps the address and number of a valid part and replaces only its headers.
  const auto part_with = [&](cloud_control::HeaderMap headers) {
    auto p = signed_part(1, md5, bytes.size());
    p.headers = std::move(headers);
    return p;
  };
  // Header names match in any case, and a leading plus sign is accepted in the length.
  // Hexadecimal, negative and space-led lengths are refused, as are a missing length, an extra
  // header and an MD5 that is not the part's own.
  const std::vector<std::pair<cloud_control::HeaderMap, bool>> cases = {
      {{{"content-md5", md5}, {"CONTENT-LENGTH", "10"}}, true},
      {{{"Content-MD5", md5}, {"Content-Length", "+10"}}, true},
      {{{"Content-MD5", md5}, {"Content-Length", "0xA"}}, false},
      {{{"Content-MD5", md5}, {"Content-Length", "-10"}}, false},
      {{{"Content-MD5", md5}, {"Content-Length", " 10"}}, false},
      {{{"Content-MD5", md5}}, false},
      {{{"Content-MD5", md5}, {"Content-Length", "10"}, {"x-amz-acl", "public-read"}}, false},
      {{{"Content-MD5", "other"}, {"Content-Length", "10"}}, false},
  };
  std::size_t sends = 0;
  for (const auto& [headers, accepted] : cases) {
    auto put = put_signed_part(client_, part_with(headers), PartDigest{1, md5}, bytes, bucket);
    EXPECT_EQ(put.has_value(), accepted);
    if (accepted) ++sends;
  }
  // Two rows are accepted, so exactly two requests may have reached the server.
  EXPECT_EQ(server_.request_count(), sends) << "a refused part is never sent";
  // The signed address is for part 2 and the digest for part 1; sending would store the bytes
  // under the wrong number.
  auto wrong_number = put_signed_part(client_, signed_part(2, md5, bytes.size()), PartDigest{1, md5}, bytes, bucket);
  EXPECT_FALSE(wrong_number);
}

TEST_F(CloudObjectStoreTest, ADownloadResumesFromAnOffsetAndChecksTheAnswer) {
  std::string object;
  // The letters repeat every 26 bytes, so byte 1000 is an "m" (1000 = 38 * 26 + 12). A resume that
  // started again at byte 0 would therefore show in the comparison.
  for (int i = 0; i < 5000; ++i) object.push_back(static_cast<char>('a' + i % 26));
  testing::ServedFile served{std::make_shared<const std::string>(object)};
  server_.handle("/gta6/backup", [&](const ServedRequest& r) { return served.serve(r); });
  const std::string url = "https://" + bucket + "/gta6/backup?sig=1";
  CloudTransferContext context{[] { return true; }, nullptr, nullptr};
  const auto partial = dir_ / "backup.zip";
  testing::write_bytes(partial, object.substr(0, 1000));
  {
    // Append mode puts the received bytes after the 1000 already there. The inner block closes the
    // file before it is read back.
    auto file = platform::File::open(partial, platform::OpenOptions{platform::OpenMode::append, true, false});
    ASSERT_TRUE(file);
    cloud_control::DownloadPlan plan{"d", std::nullopt, url, cloud_control::HeaderMap{{"Range", "bytes=1000-"}}, {}, {}};
    // The start of 1000, the full size of 5000 and the plan's Range header have to agree; 4000
    // bytes are then still to come.
    auto got = download_backup_object(client_, plan, 1000, 5000, true, *file, context, bucket);
    ASSERT_TRUE(got) << code_of(got.error());
  }
  EXPECT_EQ(testing::read_bytes(partial), object);
  EXPECT_EQ(server_.requests().back().header("Range"), "bytes=1000-");

  auto file = platform::File::open(dir_ / "other.zip", platform::OpenOptions{platform::OpenMode::write_truncate, true, false});
  ASSERT_TRUE(file);
  const auto before = server_.request_count();
  // A download from the start must come without a Range header. Even "bytes=0-", which covers the
  // whole object, is refused, and this happens before anything is sent.
  cloud_control::DownloadPlan ranged_fresh{"d", std::nullopt, url, cloud_control::HeaderMap{{"Range", "bytes=0-"}}, {}, {}};
  auto refused = download_backup_object(client_, ranged_fresh, 0, 5000, false, *file, context, bucket);
  ASSERT_FALSE(refused);
  EXPECT_EQ(code_of(refused.error()), "BACKUP_OBJECT_INVALID");
  EXPECT_EQ(server_.request_count(), before) << "refused before any request";

  // The server now ignores the range and answers 200 with all 5000 bytes. Appending those after
  // the first 1000 would damage the file, so the status must be 206 for a resume.
  served.honour_range = false;
  cloud_control::DownloadPlan resume{"d", std::nullopt, url, cloud_control::HeaderMap{{"Range", "bytes=1000-"}}, {}, {}};
  auto whole = download_backup_object(client_, resume, 1000, 5000, true, *file, context, bucket);
  ASSERT_FALSE(whole);
  EXPECT_EQ(code_of(whole.error()), "NETWORK_ERROR") << "a 200 to a ranged request";

  server_.handle("/gta6/backup", [&](const ServedRequest&) {
    Reply r;
    r.status = 206;
    // The range itself is right, 1000 to 4999, but the star leaves the total size open, so it
    // cannot be checked against the expected 5000 bytes.
    r.headers = {{"Content-Range", "bytes 1000-4999/*"}};
    r.body = object.substr(1000);
    return r;
  });
  auto star = download_backup_object(client_, resume, 1000, 5000, true, *file, context, bucket);
  ASSERT_FALSE(star);
  EXPECT_EQ(code_of(star.error()), "BACKUP_OBJECT_INVALID");

  server_.handle("/gta6/backup", [&](const ServedRequest&) {
    Reply r;
    r.status = 200;
    r.body = object;
    // The connection ends after 3000 of the 5000 bytes. A short body is a network error and not an
    // invalid object, since trying again can complete it.
    r.cut_after = 3000;
    return r;
  });
  const auto cut_path = dir_ / "cut.zip";
  {
    auto cut_file = platform::File::open(cut_path, platform::OpenOptions{platform::OpenMode::write_truncate, true, false});
    ASSERT_TRUE(cut_file);
    cloud_control::DownloadPlan fresh{"d", std::nullopt, url, std::nullopt, {}, {}};
    auto short_body = download_backup_object(client_, fresh, 0, 5000, false, *cut_file, context, bucket);
    ASSERT_FALSE(short_body);
    EXPECT_EQ(code_of(short_body.error()), "NETWORK_ERROR");
  }
  const auto kept = testing::read_bytes(cut_path);
  // Only a prefix is required, not a fixed length, because how much arrives before the cut can
  // vary.
  EXPECT_EQ(kept, object.substr(0, kept.size())) << "what arrived stays for the next attempt";

  // A plan without an address fails with an error code like the rest.
  cloud_control::DownloadPlan no_url{"d", std::nullopt, std::nullopt, std::nullopt, {}, {}};
  EXPECT_EQ(code_of(download_backup_object(client_, no_url, 0, 5000, false, *file, context, bucket).error()),
            "NETWORK_ERROR");
}

TEST_F(CloudObjectStoreTest, AVerifiedArchiveIsNotReadAgainWhileItStaysTheSame) {
  const auto archive = dir_ / "backup.zip";
  const std::string bytes(200000, 'z');
  testing::write_bytes(archive, bytes);
  const auto sha = crypto::sha256_hex(bytes);
  int writes = 0;
  const auto context = counting_journal_writes(writes);
  auto checkpoint = sample_checkpoint();
  auto file = open_upload_archive(archive);
  ASSERT_TRUE(file);
  // The first call finds no recorded verification, so it reads the whole file, compares size and
  // SHA-256, and stores the result both in the checkpoint and in the journal.
  auto crc = verify_upload_archive(*file, context, checkpoint, dir_ / "upload.json", bytes.size(), sha);
  ASSERT_TRUE(crc);
  EXPECT_EQ(*crc, crypto::crc64(bytes));
  EXPECT_EQ(writes, 1);
  ASSERT_TRUE(checkpoint.verified);
  // The journal on disk and the checkpoint in memory must agree, or a restarted upload would work
  // from other facts than the running one.
  EXPECT_EQ(read_transfer_checkpoint(dir_ / "upload.json").value()->verified, checkpoint.verified);

  ASSERT_TRUE(verify_upload_archive(*file, context, checkpoint, dir_ / "upload.json", bytes.size(), sha));
  EXPECT_EQ(writes, 1) << "the recorded verification is reused";

  // The bytes stay the same and only the time moves by five seconds. That is enough to distrust
  // the record: the file is read again and the new time is journalled.
  stdfs::last_write_time(archive, stdfs::last_write_time(archive) + std::chrono::seconds(5));
  ASSERT_TRUE(verify_upload_archive(*file, context, checkpoint, dir_ / "upload.json", bytes.size(), sha));
  EXPECT_EQ(writes, 2) << "a new modification time reads it again";

  // The file still fits the record, but the caller now declares another SHA-256. The record does
  // not answer for that digest, and the result is a mismatch.
  auto other = verify_upload_archive(*file, context, checkpoint, dir_ / "upload.json", bytes.size(), std::string(64, '0'));
  ASSERT_FALSE(other);
  EXPECT_EQ(code_of(other.error()), "BACKUP_OBJECT_INVALID");
  EXPECT_EQ(writes, 2) << "a mismatch leaves the journal as it was";
  // A declared size one byte larger than the file is refused under the same code as a wrong
  // digest.
  EXPECT_EQ(code_of(verify_upload_archive(*file, context, checkpoint, dir_ / "upload.json", bytes.size() + 1, sha).error()),
            "BACKUP_OBJECT_INVALID");

  auto digest = digest_backup_file(archive);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size, bytes.size());
  EXPECT_EQ(digest->sha256, sha);
  EXPECT_EQ(digest_backup_file(dir_.path()).error().message(), "expected a backup file");
  EXPECT_TRUE(digest_backup_file(dir_ / "missing.zip").error().is_not_found());

  // A folder is reported as an invalid object, whereas the linked path below is reported as
  // unavailable storage: the two refusals keep separate codes.
  EXPECT_EQ(code_of(open_upload_archive(dir_.path()).error()), "BACKUP_OBJECT_INVALID");
  stdfs::create_directory_symlink(dir_.path(), dir_ / "linked");
  EXPECT_EQ(code_of(open_upload_archive(dir_ / "linked" / "backup.zip").error()), "BACKUP_STORAGE_UNAVAILABLE");
  EXPECT_EQ(digest_backup_file(dir_ / "linked" / "backup.zip").error().message(), "untrusted backup path");
}

// The archive's builder reads it once for everything its upload checks:
// size, SHA-256 and CRC-64, with the file's time from the same open file.
// Its proof is then the upload's verification, unread, only while the
// file's size and time and the declared SHA-256 are the proof's. The
// archive's bytes are changed in place here under the same size and time:
// a proof taken shows as its own CRC-64 with the changed bytes unread; a
// proof refused has the changed bytes read and refused as a changed
// archive is today.
TEST_F(CloudObjectStoreTest, TheBuildersProofOfTheArchiveIsTakenOnlyWhileItsFactsHold) {
  const auto archive = dir_ / "backup.zip";
  std::mt19937 gen(11);
  std::string bytes(300001, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen() & 0xff);
  testing::write_bytes(archive, bytes);
  const auto sha = crypto::sha256_hex(bytes);

  auto measured = measure_backup_file(archive);
  ASSERT_TRUE(measured);
  const auto status = platform::metadata_no_follow(archive);
  ASSERT_TRUE(status);
  EXPECT_EQ(measured->digest.size, bytes.size());
  EXPECT_EQ(measured->digest.sha256, sha);
  ASSERT_TRUE(measured->verified);
  const VerifiedArchive proof = *measured->verified;
  // The proof must hold the time in the same form as the file's metadata gives it, since a later
  // check compares the two for equality.
  EXPECT_EQ(proof, (VerifiedArchive{bytes.size(), sha, *file_time_of(status->modified), crypto::crc64(bytes)}));

  // The time is saved before the rewrite and put back after it. Otherwise the rewrite itself would
  // make the proof stale and the first row could not succeed.
  const auto time = stdfs::last_write_time(archive);
  std::string changed = bytes;
  // Exclusive-or with a non-zero value is certain to change the byte, and the length stays the
  // same. A CRC-64 detects every single-byte change, so the two checksums must differ.
  changed[150000] = static_cast<char>(changed[150000] ^ 0x5a);
  testing::write_bytes(archive, changed);
  stdfs::last_write_time(archive, time);
  ASSERT_NE(crypto::crc64(changed), proof.crc64);

  struct Row {
    const char* name;
    std::optional<VerifiedArchive> proven;
    bool taken;
  };
  // Each of the three copies changes one fact, so each comparison is tested by itself.
  auto other_size = proof;
  other_size.size += 1;
  auto other_time = proof;
  other_time.modified.secs_since_epoch += 1;
  auto other_sha = proof;
  // This is the true digest of the bytes now on disk, but not the one the upload declares. The
  // proof has to match the declaration, so it is still refused.
  other_sha.sha256 = crypto::sha256_hex(changed);
  const Row rows[] = {
      {"the proof holds", proof, true},
      {"no proof", std::nullopt, false},
      {"the proof names another size", other_size, false},
      {"the proof names another time", other_time, false},
      {"the proof names another SHA-256", other_sha, false},
  };
  for (const auto& row : rows) {
    std::error_code gone;
    // Each row starts without a journal. The error code is ignored because in the first row there
    // is nothing to remove.
    stdfs::remove(dir_ / "upload.json", gone);
    int writes = 0;
    const auto context = counting_journal_writes(writes);
    auto checkpoint = sample_checkpoint();
    auto file = open_upload_archive(archive);
    ASSERT_TRUE(file) << row.name;
    // The sample checkpoint has no verification recorded, so only the proof passed in last could
    // spare the read.
    auto crc = verify_upload_archive(*file, context, checkpoint, dir_ / "upload.json", bytes.size(), sha, row.proven);
    if (row.taken) {
      ASSERT_TRUE(crc) << row.name << ": " << code_of(crc.error());
      EXPECT_EQ(*crc, proof.crc64) << row.name << ": the changed bytes were not read";
      EXPECT_EQ(checkpoint.verified, std::optional<VerifiedArchive>(proof)) << row.name;
      EXPECT_EQ(writes, 1) << row.name << ": the proof is recorded in the journal";
      EXPECT_EQ(read_transfer_checkpoint(dir_ / "upload.json").value()->verified, checkpoint.verified) << row.name;
    } else {
      ASSERT_FALSE(crc) << row.name;
      EXPECT_EQ(code_of(crc.error()), "BACKUP_OBJECT_INVALID") << row.name << ": the changed bytes were read";
      // A failed verification leaves the checkpoint without a record, so a later attempt cannot
      // mistake it for a finished one.
      EXPECT_FALSE(checkpoint.verified) << row.name;
      EXPECT_EQ(writes, 0) << row.name;
    }
  }
}

// The builder's pass refuses what the digest refuses, with the same errors.
TEST_F(CloudObjectStoreTest, TheBuildersPassRefusesTheDigestsRefusals) {
  testing::write_bytes(dir_ / "real" / "backup.zip", "archive");
  stdfs::create_directory_symlink(dir_ / "real", dir_ / "linked");
  // A folder, a missing file and a file behind a linked folder: each must fail with the same kind
  // and the same message in both functions.
  for (const auto& path : {dir_.path(), dir_ / "missing.zip", dir_ / "linked" / "backup.zip"}) {
    const auto digest = digest_backup_file(path);
    const auto measured = measure_backup_file(path);
    ASSERT_FALSE(digest) << path;
    ASSERT_FALSE(measured) << path;
    EXPECT_EQ(measured.error().kind(), digest.error().kind()) << path;
    EXPECT_EQ(measured.error().message(), digest.error().message()) << path;
  }
  // The same file reached by its real path is accepted, so the third refusal above was about the
  // link and not the file.
  const auto measured = measure_backup_file(dir_ / "real" / "backup.zip");
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->digest.sha256, crypto::sha256_hex("archive"));
  ASSERT_TRUE(measured->verified);
  EXPECT_EQ(measured->verified->crc64, crypto::crc64("archive"));
}

// An archive measured while its writer appends to it gives what the
// finished file's measure gives, however the writes fall and whether or
// not the writer told of any; a file shorter than the writer said is an
// error, and a measure dropped unfinished stops its helper.
TEST_F(CloudObjectStoreTest, AnArchiveMeasuredAsItGrowsGivesTheFinishedFilesMeasure) {
  std::mt19937_64 gen(77);
  std::string bytes(1'300'001, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen());
  struct Row {
    const char* name;
    std::vector<std::size_t> pieces;
    bool told;
  };
  // The uneven pieces add up to 1300001, and the first two end exactly at 262144 bytes. The 19
  // blocks cover 1245184 bytes, and the remaining 54817 are written after the loop without being
  // announced.
  const Row rows[] = {
      {"one write", {bytes.size()}, true},
      {"uneven writes", {1, 262143, 262145, 7, 775705}, true},
      {"blocks of 64 KiB and a tail", std::vector<std::size_t>(19, 65536), true},
      {"never told", {400000, 900001}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto archive = dir_ / (std::string(row.name) + ".zip");
    auto file = platform::File::open(archive, {.mode = platform::OpenMode::write_new});
    ASSERT_TRUE(file);
    // The writer has already created the file when the measure is given its path; the measure then
    // reads it while the writes below go on.
    GrowingFileMeasure growing(archive);
    std::size_t at = 0;
    for (const auto piece : row.pieces) {
      ASSERT_TRUE(file->write_all(std::string_view(bytes).substr(at, piece)));
      at += piece;
      // The writer reports the total length so far, not the length of the last piece.
      if (row.told) growing.note_written(at);
    }
    if (at < bytes.size()) {
      ASSERT_TRUE(file->write_all(std::string_view(bytes).substr(at)));
    }
    // All bytes are written and the file is closed before finish is called, because the measure
    // has to cover the finished file, including a tail that was never announced.
    ASSERT_TRUE(file->close());
    auto measured = growing.finish();
    ASSERT_TRUE(measured) << measured.error().message();
    auto whole = measure_backup_file(archive);
    ASSERT_TRUE(whole);
    EXPECT_EQ(measured->digest.size, bytes.size());
    EXPECT_EQ(measured->digest.sha256, whole->digest.sha256);
    ASSERT_TRUE(measured->verified);
    // This compares the recorded modification time too, so it must be the finished file's time and
    // not one taken while the file was still growing.
    EXPECT_EQ(measured->verified, whole->verified);
    EXPECT_EQ(measured->verified->crc64, crypto::crc64(bytes));
  }

  const auto short_file = dir_ / "short.zip";
  testing::write_bytes(short_file, "ten bytes!");
  {
    GrowingFileMeasure growing(short_file);
    // Twenty bytes are announced and only ten exist. Finishing must report that as invalid data
    // and must neither wait for more nor return the digest of ten bytes.
    growing.note_written(20);
    auto measured = growing.finish();
    ASSERT_FALSE(measured);
    EXPECT_EQ(measured.error().kind(), IoErrorKind::invalid_data);
  }
  {
    GrowingFileMeasure dropped(short_file);
    // No finish is called: the destructor at the end of this block has to end the helper, or the
    // test would not get past it.
    dropped.note_written(5);
  }
}

// A part's bytes come with the Content-MD5 and CRC-64 that one pass took
// while reading them: the same as the whole-buffer digests of those bytes,
// at every offset and length a plan can give, including lengths that are
// not a whole number of the read's pieces and a part that ends the file.
TEST_F(CloudObjectStoreTest, APartReadInOnePassCarriesTheDigestsOfItsBytes) {
  const auto archive = dir_ / "backup.zip";
  std::mt19937_64 gen(76);
  std::string bytes(1'300'001, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen());
  testing::write_bytes(archive, bytes);
  auto file = open_upload_archive(archive);
  ASSERT_TRUE(file);
  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
  };
  // The lengths sit around 262144 bytes: exactly that, one byte more, and twice as much from the
  // odd offset 5. The row at 1000000 ends with the file's last byte, and the first row is an empty
  // part, which is valid and has the digests of no bytes.
  const std::vector<Case> cases = {
      {0, 0},           {0, 1},          {0, 262144},        {0, 262145},
      {5, 524288},      {262144, 1000},  {1'000'000, 300'001}, {0, bytes.size()},
  };
  for (const auto& c : cases) {
    const std::string_view expected = std::string_view(bytes).substr(c.offset, c.length);
    // The expected digests are taken with the whole-buffer functions from the bytes in memory,
    // independently of the file reads being tested.
    const PartDigests separate{crypto::content_md5(expected), crypto::crc64(expected)};
    std::string part;
    auto digests = read_upload_part_into(*file, c.offset, c.length, part);
    ASSERT_TRUE(digests) << c.offset << "+" << c.length;
    EXPECT_EQ(part, expected) << c.offset << "+" << c.length;
    EXPECT_EQ(*digests, separate) << c.offset << "+" << c.length;
    // Hashed ahead through a small buffer, then read without hashing.
    auto ahead = digest_upload_part(*file, c.offset, c.length);
    ASSERT_TRUE(ahead) << c.offset << "+" << c.length;
    EXPECT_EQ(*ahead, separate) << c.offset << "+" << c.length;
    // The buffer starts out empty and must end up with exactly the part's bytes, as in the hashing
    // read above.
    std::string plain;
    ASSERT_TRUE(read_upload_part_bytes_into(*file, c.offset, c.length, plain)) << c.offset << "+" << c.length;
    EXPECT_EQ(plain, expected) << c.offset << "+" << c.length;
  }
  std::string past_end;
  // 1000000 + 300002 is one byte past the end of the file. All three ways of reading refuse such a
  // part as invalid instead of returning a shorter one.
  EXPECT_EQ(code_of(read_upload_part_into(*file, 1'000'000, 300'002, past_end).error()), "BACKUP_OBJECT_INVALID");
  EXPECT_EQ(code_of(digest_upload_part(*file, 1'000'000, 300'002).error()), "BACKUP_OBJECT_INVALID");
  EXPECT_EQ(code_of(read_upload_part_bytes_into(*file, 1'000'000, 300'002, past_end).error()), "BACKUP_OBJECT_INVALID");
}

TEST(UploadRequestBody, TheIdentifierIsStampedAsAVersionFourUuid) {
  // The 13th digit becomes 4. The 17th keeps its two low bits and has its top two set to binary
  // 10, so 0 becomes 8, 2 becomes a, 5 becomes 9 and f becomes b. The other thirty digits stay as
  // given.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"00000000000000000000000000000000", "00000000000040008000000000000000"},
      {"ffffffffffffffffffffffffffffffff", "ffffffffffff4fffbfffffffffffffff"},
      {"0123456789abcdef0123456789abcdef", "0123456789ab4def8123456789abcdef"},
      {"0123456789abcdef2123456789abcdef", "0123456789ab4defa123456789abcdef"},
      {"0123456789abcdef5123456789abcdef", "0123456789ab4def9123456789abcdef"},
      // Not 32 lowercase hexadecimal digits: handed back unchanged.
      {"0123456789ABCDEF0123456789ABCDEF", "0123456789ABCDEF0123456789ABCDEF"},
      {"0123456789abcdef", "0123456789abcdef"},
      {"", ""},
  };
  for (const auto& [given, stamped] : cases) EXPECT_EQ(stamp_uuid_v4_hex(given), stamped) << given;
}

TEST(UploadRequestBody, AFreshBodyCopiesTheBytesUnderANewIdentifierWithNothingFilled) {
  // Digits add up to 12 + 1 + 3 + 1 + 15 = 32, with the version at the 13th place and the variant
  // at the 17th.
  const std::regex uuid_v4("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  // The third body is given with its length of 4 because it holds a zero byte, at which a plain C
  // string would end. The last one is 1 MiB.
  const std::vector<std::string> bodies = {"", "x", std::string("a\0b\xff", 4), std::string(1 << 20, 'z')};
  std::set<std::string> ids;
  for (const auto& given : bodies) {
    std::string source = given;
    auto body = new_upload_request_body(source);
    ASSERT_TRUE(body) << body.error();
    // The source is overwritten after the call, so a body that merely pointed at it would now show
    // other bytes.
    source.assign("changed after the call");
    EXPECT_EQ(body->bytes, given) << "the body keeps its own copy";
    EXPECT_TRUE(std::regex_match(body->request_id, uuid_v4)) << body->request_id;
    EXPECT_TRUE(body->filled_bytes.empty());
    EXPECT_FALSE(body->current_part.has_value());
    EXPECT_EQ(body->parts_filled, 0u);
    ids.insert(body->request_id);
  }
  // The same bytes each time, so an identifier worked out from the content would repeat at once.
  for (int i = 0; i < 256; ++i) {
    auto body = new_upload_request_body("same bytes");
    ASSERT_TRUE(body) << body.error();
    ids.insert(body->request_id);
  }
  // The set drops duplicates: 4 bodies and 256 more must leave 260 distinct identifiers.
  EXPECT_EQ(ids.size(), bodies.size() + 256) << "no two bodies share an identifier";
}

}  // namespace
}  // namespace ridod::cloud_transfer

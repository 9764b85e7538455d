// The control-plane client against the stand-in's cloud-save services over
// real HTTPS, with the player's cloud-save credential fetched for a real
// sign-in: each call's request as the service received it, idempotent
// replays, the one forced refresh after a 401, every answer class, the
// body cap, Retry-After forms and a gate that turns false mid-answer.
#include "blocks/cloud_saves/control/client.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "blocks/cloud_saves/control/token_source.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/http/network_settings.hpp"
#include "support/maker_services/maker_services.hpp"

namespace ridod::cloud_control {
namespace {

using testing::Reply;
using testing::ServedRequest;
using testing::maker::MakerServices;

constexpr std::string_view stand_in_token = "local-services-account";
// It has the form of a SHA-256 in hex and is the hash of nothing in these tests, which only need
// it to be carried through unchanged.
const std::string sha_a(64, 'a');

// Builds one canned answer for the control service. The tests queue it, and the next control
// request receives it in place of the service's own reply.
Reply reply_of(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Each test gets its own services, its own sign-in and its own count of gate questions. Tests
// steer the service through cloud() and the gate through the two gate members, then read back what
// was really sent with control_requests().
class CloudControlClientTest : public ::testing::Test {
protected:
  CloudControlClientTest() {
    EXPECT_TRUE(sessions_->set_session(sessions::Session{7, std::string(stand_in_token)},
                                       sessions::SessionStamp{"login-7", 1}));
    // Read after set_session, so that it is the generation of this sign-in; the token source is
    // bound to it together with account 7.
    generation_ = sessions_->identity().generation;
  }

  // The gate counts its questions: with gate_true_for_ at 3 it answers true for the counts 0, 1
  // and 2 and false from the fourth on. It captures the fixture, so a client must not outlive the
  // test.
  CloudControlClient client(std::string game = "gta6") {
    auto source = std::make_shared<CredentialTokenSource>(sessions_, 7, generation_);
    auto made = CloudControlClient::create(std::move(game), CredentialTokenSource::as_source(source),
                                           [this] { return gate_calls_++ < gate_true_for_; });
    EXPECT_TRUE(made);
    return std::move(*made);
  }
  std::vector<ServedRequest> control_requests() const {
    std::vector<ServedRequest> out;
    for (auto& r : maker_.requests()) {
      // Keeps only paths that begin with the control prefix, so requests that fetch credentials do
      // not disturb the counts and the "last request" checks.
      if (r.path.rfind("/v1/save-backups", 0) == 0) out.push_back(r);
    }
    return out;
  }
  testing::maker::CloudSavesStandIn& cloud() { return maker_.cloud_saves(); }

  MakerServices maker_;
  // Built from maker_ and therefore declared after it. Destruction runs the other way, so the
  // overrides end before the services they point to.
  http::ScopedNetworkOverrides overrides_{maker_.overrides()};
  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  std::uint64_t generation_ = 0;
  std::atomic<int> gate_calls_{0};
  // Large enough that the gate stays true for a whole test unless the test lowers it.
  int gate_true_for_ = 1 << 30;
};

TEST_F(CloudControlClientTest, AnUploadGoesThroughEveryCallWithExactRequests) {
  // Parts of 4 bytes make the plan easy to reckon: 40 bytes give 10 parts.
  cloud().set_part_size(4);
  auto c = client();
  const std::string create_key = "0123456789abcdef0123456789abcdef";
  auto plan = c.create_upload(CloudUploadRequest{40, sha_a, "zip", UploadOrigin::manual, "", std::nullopt, std::nullopt},
                              create_key);
  ASSERT_TRUE(plan) << control_error_class_name(plan.error().kind) << " " << plan.error().code;
  EXPECT_EQ(plan->part_count, 10u);
  EXPECT_EQ(plan->part_size_bytes, 4u);

  auto sent = control_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/v1/save-backups/games/gta6/uploads");
  // The text is compared exactly: the order of the keys is fixed, an empty note is still sent, and
  // the two optional fields without a value are left out altogether.
  EXPECT_EQ(sent[0].body, R"({"sizeBytes":40,"sha256":")" + sha_a + R"(","format":"zip","origin":"manual","note":""})");
  std::vector<std::string> names;
  for (const auto& [name, value] : sent[0].headers) names.push_back(name);
  // A name that was not sent gets the position after the last header. It would then still pass as
  // the end of the chain, which is why Authorization is also asserted on its own below.
  const auto position = [&](std::string_view n) {
    return std::find(names.begin(), names.end(), n) - names.begin();
  };
  EXPECT_LT(position("Idempotency-Key"), position("Content-Type"));
  EXPECT_LT(position("Content-Type"), position("Accept"));
  EXPECT_LT(position("Accept"), position("Cache-Control"));
  EXPECT_LT(position("Cache-Control"), position("Authorization"));
  EXPECT_EQ(sent[0].header("Idempotency-Key"), create_key);
  EXPECT_EQ(sent[0].header("Cache-Control"), "no-store");
  EXPECT_FALSE(sent[0].header("User-Agent"));
  EXPECT_FALSE(sent[0].header("X-RIDOD-Client"));
  ASSERT_TRUE(sent[0].header("Authorization"));
  // The sign-in token is plain text without this beginning, so the prefix shows that the
  // credential fetched for cloud saves was sent in its stead.
  EXPECT_EQ(sent[0].header("Authorization")->rfind("Bearer eyJ", 0), 0u) << "the cloud-save credential, not the sign-in";

  // The same key replays the same plan; the service made one upload.
  auto again = c.create_upload(CloudUploadRequest{40, sha_a, "zip", UploadOrigin::manual, "", std::nullopt, std::nullopt},
                               create_key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->upload_id, plan->upload_id);
  EXPECT_EQ(cloud().uploads_created(), 1u);

  std::vector<PartDigest> eight;
  // Eight parts are accepted in one call; the test of bad arguments shows that none and nine are
  // refused. Part numbers start at 1, so index 7 of the answer is part 8, a full part of 4 bytes.
  for (std::uint32_t n = 1; n <= 8; ++n) eight.push_back({"1B2M2Y8AsgTpgAmY7PhCfg==", n});
  auto signed_parts = c.sign_upload_parts(plan->upload_id, eight, "sign-key-0000000001");
  ASSERT_TRUE(signed_parts);
  ASSERT_EQ(signed_parts->parts.size(), 8u);
  EXPECT_EQ(signed_parts->parts[7].headers.at("Content-Length"), "4");

  // The list is out of order and holds 3 twice. The client hands it on as received, so a caller
  // that needs a sorted set has to make it.
  cloud().set_received_parts(plan->upload_id, {3, 1, 3});
  auto status = c.get_upload_status(plan->upload_id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->received_part_numbers, (std::vector<std::uint32_t>{3, 1, 3}));
  // Asking for the status changes nothing, so the request carries no idempotency key, and without
  // a body it has no content type.
  EXPECT_EQ(control_requests().back().header("Idempotency-Key"), std::nullopt);
  EXPECT_EQ(control_requests().back().header("Content-Type"), std::nullopt);

  auto done = c.complete_upload(plan->upload_id, CloudUploadCheck{40, sha_a, 12345}, "complete-key-000001");
  ASSERT_TRUE(done);
  // Completing can be answered with more than one kind of record, so the alternative is asserted
  // before std::get takes the catalogue item.
  ASSERT_TRUE(std::holds_alternative<CatalogItem>(*done));
  const auto backup = std::get<CatalogItem>(*done).backup_id;
  // The CRC-64 travels as a string while the size is a number: many JSON readers cannot hold every
  // 64-bit value exactly as a number.
  EXPECT_EQ(control_requests().back().body, R"({"sizeBytes":40,"sha256":")" + sha_a + R"(","crc64":"12345"})");

  auto download = c.request_download(backup, "download-key-000001");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->size_bytes, 40u);
  auto resumed = c.resume_download(download->download_id, 12, "resume-key-00000001");
  ASSERT_TRUE(resumed);
  ASSERT_TRUE(resumed->headers);
  // With 12 bytes already received, offsets 0 to 11 are done and the open range begins at 12.
  EXPECT_EQ(resumed->headers->at("Range"), "bytes=12-");
  EXPECT_EQ(control_requests().back().body, R"({"receivedBytes":12})");

  auto deleted = c.delete_snapshot(backup, "delete-key-00000001");
  ASSERT_TRUE(deleted);
  // Deleting only marks the backup: it moves to the trash view checked next, and the undo brings
  // it back to ready.
  EXPECT_EQ(deleted->state, CloudBackupState::delete_pending);
  auto trash = c.list_snapshots(true, std::nullopt);
  ASSERT_TRUE(trash);
  ASSERT_EQ(trash->items.size(), 1u);
  EXPECT_EQ(control_requests().back().target, "/v1/save-backups/snapshots?gameKey=gta6&view=trash");
  auto restored = c.undo_delete_snapshot(backup, "undo-key-0000000001");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->state, CloudBackupState::ready);

  auto cancelled = c.cancel_upload(plan->upload_id, "cancel-key-00000001");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->state, CloudUploadPhase::canceled);
  EXPECT_EQ(control_requests().back().method, "DELETE");
}

TEST_F(CloudControlClientTest, CataloguePagesFollowTheCursor) {
  for (int i = 0; i < 3; ++i) {
    testing::maker::CloudSavesStandIn::Snapshot s;
    // 31 letters and one digit give an id of 32 characters that differs for each of the three
    // snapshots.
    s.backup_id = std::string(31, 'b') + static_cast<char>('0' + i);
    s.game_key = "gta6";
    s.size_bytes = 10;
    s.sha256 = sha_a;
    cloud().add_snapshot(s);
  }
  auto c = client();
  auto first = c.list_snapshots(false, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(control_requests().back().target, "/v1/save-backups/snapshots?gameKey=gta6");
  ASSERT_EQ(first->items.size(), 2u);
  ASSERT_TRUE(first->next_cursor);
  ASSERT_TRUE(first->game_quota);
  // The quota covers all three snapshots at 10 bytes each, not just the two on this page.
  EXPECT_EQ(first->quota.used_bytes, 30u);
  auto second = c.list_snapshots(false, first->next_cursor);
  ASSERT_TRUE(second);
  // The cursor is passed back exactly as the first page gave it, and the last page is known by
  // having none.
  EXPECT_EQ(control_requests().back().target, "/v1/save-backups/snapshots?gameKey=gta6&cursor=" + *first->next_cursor);
  EXPECT_EQ(second->items.size(), 1u);
  EXPECT_FALSE(second->next_cursor);
}

TEST_F(CloudControlClientTest, BadArgumentsAreRefusedBeforeAnyExchange) {
  // A refusal counts only if it is of the class invalid_request, so a call that failed on its way
  // to the service would not pass for a refused argument.
  const auto refused = [](const auto& result) {
    return !result && result.error().kind == ControlErrorClass::invalid_request;
  };
  // One fault per key: empty, a digit first, a capital first, a hyphen, and 33 characters. The
  // keys accepted further down show that capitals are allowed after the first letter.
  for (const char* key : {"", "7gta", "Gta6", "gta-6", "abcdefghijklmnopqrstuvwxyzabcdefg"}) {
    auto made = CloudControlClient::create(key, [](bool) -> ControlResult<std::string> { return std::string("t"); },
                                           [] { return true; });
    EXPECT_TRUE(refused(made)) << key;
  }
  for (const char* key : {"gta6", "pbz", "gTA6x"}) {
    EXPECT_TRUE(CloudControlClient::create(key, [](bool) -> ControlResult<std::string> { return std::string("t"); },
                                           [] { return true; }))
        << key;
  }
  auto c = client();
  const std::string id = "0123456789abcdef0123456789abcdef";
  const CloudUploadRequest request{1, sha_a, "zip", UploadOrigin::manual, "", std::nullopt, std::nullopt};
  // The first key has 15 bytes, one fewer than the 16-byte keys used elsewhere in this test. The
  // keys with a slash and with spaces have 17, so it is the character that is refused there and
  // not the length.
  EXPECT_TRUE(refused(c.create_upload(request, "fifteen-bytes-k")));
  EXPECT_TRUE(refused(c.create_upload(request, std::string(101, 'k'))));
  EXPECT_TRUE(refused(c.create_upload(request, "has/a/slash-in-it")));
  EXPECT_TRUE(refused(c.create_upload(request, "has a space in it")));
  auto unknown = request;
  unknown.origin = UploadOrigin::unknown;
  EXPECT_TRUE(refused(c.create_upload(unknown, "0123456789abcdef")));
  // An id is exactly 32 lower-case hex digits: this one has capitals, the next has 31 digits and
  // the one after that 33.
  EXPECT_TRUE(refused(c.get_upload_status("0123456789ABCDEF0123456789abcdef")));
  EXPECT_TRUE(refused(c.get_upload_status(id.substr(1))));
  EXPECT_TRUE(refused(c.get_upload_status(id + "0")));
  EXPECT_TRUE(refused(c.sign_upload_parts(id, {}, "0123456789abcdef")));
  EXPECT_TRUE(refused(c.sign_upload_parts(id, std::vector<PartDigest>(9, PartDigest{"m", 1}), "0123456789abcdef")));
  EXPECT_TRUE(refused(c.list_snapshots(false, std::string("a\nb"))));
  EXPECT_TRUE(refused(c.list_snapshots(false, std::string(1025, 'c'))));
  EXPECT_TRUE(refused(c.list_snapshots(false, std::string())));
  // Checked once for all calls above: not one of them reached the service.
  EXPECT_TRUE(control_requests().empty());
  EXPECT_EQ(cloud().credentials_issued(), 0u) << "no token is fetched for a refused call";
}

// The cached ticket serves until 30 s before its end; a forced refresh
// that fails leaves it cached, so the next caller still has it.
TEST(CredentialTokenSourceCache, AFailedFetchKeepsTheCachedTicket) {
  std::vector<cloud_save_auth::CredentialResult> answers;
  answers.push_back(cloud_save_auth::CredentialResult(cloud_save_auth::Ticket{"aud", "first.ticket.text", 1000}));
  answers.push_back(cloud_save_auth::CredentialResult(
      fail(cloud_save_auth::CredentialFailure{cloud_save_auth::CredentialFailureKind::failed, 0, 0})));
  answers.push_back(cloud_save_auth::CredentialResult(cloud_save_auth::Ticket{"aud", "second.ticket.text", 2000}));
  // Counts the fetches and picks the next prepared answer; at() throws if the source fetches a
  // fourth time.
  std::size_t fetched = 0;
  std::int64_t now = 100;
  CredentialTokenSource source([&] { return answers.at(fetched++); }, [&] { return now; });
  EXPECT_EQ(source.fetch(false).value_or(""), "first.ticket.text");
  EXPECT_EQ(source.fetch(false).value_or(""), "first.ticket.text");
  EXPECT_EQ(fetched, 1u) << "a cached ticket is not fetched again";
  // The forced fetch passes over the cached ticket and uses up the prepared failure. The plain
  // fetch after it is served from the cache, so the count stays at 2.
  EXPECT_FALSE(source.fetch(true));
  EXPECT_EQ(source.fetch(false).value_or(""), "first.ticket.text") << "the failed fetch dropped the ticket";
  EXPECT_EQ(fetched, 2u);
  // The first ticket ends at 1000, so 29 s are left and it no longer serves. The clock lambda
  // reads "now" by reference, which is how the change reaches the source.
  now = 971;  // within 30 s of its end
  EXPECT_EQ(source.fetch(false).value_or(""), "second.ticket.text");
  EXPECT_EQ(fetched, 3u);
}

TEST_F(CloudControlClientTest, A401IsAnsweredByOneForcedRefresh) {
  auto c = client();
  ASSERT_TRUE(c.list_snapshots(false, std::nullopt));
  EXPECT_EQ(cloud().credentials_issued(), 1u);
  cloud().queue_control_reply(reply_of(401, R"({"code":"CREDENTIAL_INVALID"})"));
  auto second = c.list_snapshots(false, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(cloud().credentials_issued(), 2u) << "exactly one forced refresh";
  const auto sent = control_requests();
  // One request for the first list, then the one answered with 401 and its repetition with the new
  // credential.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[1].header("Authorization"), sent[2].header("Authorization"));

  // Both the request and its repetition are refused now. The client stops after the second 401 and
  // reports the code of that last answer, not of the first, having fetched just one more
  // credential.
  cloud().queue_control_reply(reply_of(401, "{}"));
  cloud().queue_control_reply(reply_of(401, R"({"code":"BACKUP_TOO_LARGE"})"));
  auto twice = c.list_snapshots(false, std::nullopt);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, ControlErrorClass::service);
  EXPECT_EQ(twice.error().status, 401);
  EXPECT_EQ(twice.error().code, "BACKUP_TOO_LARGE");
  EXPECT_EQ(cloud().credentials_issued(), 3u);
}

TEST_F(CloudControlClientTest, EveryAnswerBecomesTheRecordOrOneError) {
  struct Case {
    const char* name;
    Reply reply;
    ControlErrorClass kind;
    std::uint16_t status;
    std::string code;
    std::optional<std::uint32_t> retry_after;
  };
  // A 404 counts as the service's own only with a known code at the top level; otherwise the
  // service is taken to be absent and the status is 0. Other failures without a usable code get
  // BACKUP_STORAGE_UNAVAILABLE, and codes are matched by case. Retry-After 4294967296 is one more
  // than 32 bits hold and is dropped, while a date in the past becomes 0.
  const std::vector<Case> cases = {
      {"404 with the not-found code", reply_of(404, R"({"code":"BACKUP_NOT_FOUND"})"), ControlErrorClass::service, 404,
       "BACKUP_NOT_FOUND", std::nullopt},
      {"404 empty", reply_of(404, ""), ControlErrorClass::no_service, 0, "", std::nullopt},
      {"404 page", reply_of(404, "<html>gone</html>"), ControlErrorClass::no_service, 0, "", std::nullopt},
      {"404 nested code", reply_of(404, R"({"error":{"code":"BACKUP_NOT_FOUND"}})"), ControlErrorClass::no_service, 0,
       "", std::nullopt},
      {"500 empty", reply_of(500, ""), ControlErrorClass::service, 500, "BACKUP_STORAGE_UNAVAILABLE", std::nullopt},
      {"409 conflict", reply_of(409, R"({"code":"BACKUP_STATE_CONFLICT"})"), ControlErrorClass::service, 409,
       "BACKUP_STATE_CONFLICT", std::nullopt},
      {"409 lower case", reply_of(409, R"({"code":"backup_state_conflict"})"), ControlErrorClass::service, 409,
       "BACKUP_STORAGE_UNAVAILABLE", std::nullopt},
      {"429 seconds", reply_of(429, R"({"code":"RATE_LIMITED"})", {{"Retry-After", "120"}}), ControlErrorClass::service,
       429, "RATE_LIMITED", 120u},
      {"503 spaced plus", reply_of(503, "", {{"Retry-After", "  +45 "}}), ControlErrorClass::service, 503,
       "BACKUP_STORAGE_UNAVAILABLE", 45u},
      {"503 beyond 32 bits", reply_of(503, "", {{"Retry-After", "4294967296"}}), ControlErrorClass::service, 503,
       "BACKUP_STORAGE_UNAVAILABLE", std::nullopt},
      {"503 past date", reply_of(503, "", {{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}}),
       ControlErrorClass::service, 503, "BACKUP_STORAGE_UNAVAILABLE", 0u},
      {"301 not followed", reply_of(301, "", {{"Location", "https://elsewhere.invalid/"}}), ControlErrorClass::service,
       301, "BACKUP_STORAGE_UNAVAILABLE", std::nullopt},
      {"200 without data", reply_of(200, R"({"items":[]})"), ControlErrorClass::network, 0, "", std::nullopt},
      {"200 over the cap", reply_of(200, std::string(524289, ' ')), ControlErrorClass::network, 0, "", std::nullopt},
  };
  auto c = client();
  for (const auto& k : cases) {
    // One answer is queued for one call, so each case has to use up its reply without a second
    // request; a repeated call would run past the queue.
    cloud().queue_control_reply(k.reply);
    auto answer = c.list_snapshots(false, std::nullopt);
    ASSERT_FALSE(answer) << k.name;
    EXPECT_EQ(answer.error().kind, k.kind) << k.name;
    EXPECT_EQ(answer.error().status, k.status) << k.name;
    EXPECT_EQ(answer.error().code, k.code) << k.name;
    EXPECT_EQ(answer.error().retry_after_seconds, k.retry_after) << k.name;
  }
  // A date an hour ahead, and a body of exactly the cap.
  const auto in_an_hour = std::chrono::system_clock::now() + std::chrono::hours(1);
  const auto t = std::chrono::system_clock::to_time_t(in_an_hour);
  char date[64];
  std::tm tm{};
  // HTTP dates are in GMT, so the time is broken down as UTC and not in the zone of the machine.
  gmtime_r(&t, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  cloud().queue_control_reply(reply_of(429, "", {{"Retry-After", date}}));
  auto later = c.list_snapshots(false, std::nullopt);
  ASSERT_FALSE(later);
  ASSERT_TRUE(later.error().retry_after_seconds);
  // The date has whole seconds and some time passes before the client works out the distance,
  // hence the tolerance of 5 seconds around 3600.
  EXPECT_NEAR(static_cast<double>(*later.error().retry_after_seconds), 3600.0, 5.0);

  std::string exact =
      R"({"data":{"items":[],"quota":{"maxBytes":1,"maxObjectBytes":2,"usedBytes":3,"reservedBytes":4,"trashUsedBytes":5,"trashMaxBytes":6}}})";
  // Spaces after the object are legal JSON, so padding reaches exactly 512 × 1024 = 524288 bytes
  // without changing the record. The case above with 524289 bytes is one over.
  exact.resize(524288, ' ');
  cloud().queue_control_reply(reply_of(200, exact));
  EXPECT_TRUE(c.list_snapshots(false, std::nullopt)) << "a body of exactly 512 KiB is read";
}

TEST_F(CloudControlClientTest, AnAnswerArrivingAfterTheGateTurnedIsDropped) {
  // The gate is asked before the token, after it, after the answer and after
  // reading it; it turns false at the last of these.
  gate_true_for_ = 3;
  auto c = client();
  auto plan = c.create_upload(CloudUploadRequest{4, sha_a, "zip", UploadOrigin::auto_, "n", std::nullopt, std::nullopt},
                              "0123456789abcdef");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind, ControlErrorClass::superseded);
  // A dropped answer does not undo the call: the upload exists at the service although the caller
  // only sees superseded.
  EXPECT_EQ(cloud().uploads_created(), 1u) << "the service did answer; the answer was dropped";

  // The count is set back and the limit lowered to 0, so the very first question is answered with
  // false.
  gate_calls_ = 0;
  gate_true_for_ = 0;
  auto none = c.list_snapshots(false, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ControlErrorClass::superseded);
  // The one request is the earlier create call; the list call added none.
  EXPECT_EQ(control_requests().size(), 1u) << "nothing sent once the gate is false";
}

}  // namespace
}  // namespace ridod::cloud_control

// The control plane's records read and written on their own: every answer
// read whole or refused (widths, presence, repeated keys, case), the
// completion answer's two forms, the error body's code rule and details,
// and the exact bytes of every request body.
#include "blocks/cloud_saves/control/records.hpp"
#include "blocks/cloud_saves/control/backup_errors.hpp"

#include <gtest/gtest.h>

namespace ridod::cloud_control {
namespace {

// Glues text and does no escaping, so `data` must already be one complete JSON value:
// envelope("1") gives {"data":1}. A malformed argument makes a malformed answer, which would then
// be refused for the wrong reason.
std::string envelope(std::string_view data) { return R"({"data":)" + std::string(data) + "}"; }

// `data` holds the bare record and the loop adds the envelope. `reads` says whether the reader
// must return a value at all; the values themselves are checked apart from the table.
struct ReadCase {
  const char* name;
  std::string data;
  bool reads;
};

// Each refused row differs from a readable record in one place, so a failing row points at one
// rule. Keep new rows that way.
TEST(CloudControlRecords, UploadPlansReadWholeOrNotAtAll) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  // 18446744073709551615 is the largest unsigned 64-bit value, so part sizes need the full width,
  // while 4294967296 is one past the largest 32-bit count. 3.0 is refused although its value is
  // whole, because the count must be written as an integer. With `uploadID`, the key counts as an
  // unknown one and is skipped, which leaves the required `uploadId` absent.
  const std::vector<ReadCase> cases = {
      {"plain", R"({"uploadId":")" + id + R"(","state":"uploading","partSizeBytes":4,"partCount":3})", true},
      {"widest part size", R"({"uploadId":"x","state":"ready","partSizeBytes":18446744073709551615,"partCount":1})", true},
      {"unknown key skipped", R"({"uploadId":"x","state":"ready","partSizeBytes":1,"partCount":1,"extra":[1,{}]})", true},
      {"count beyond 32 bits", R"({"uploadId":"x","state":"ready","partSizeBytes":1,"partCount":4294967296})", false},
      {"negative count", R"({"uploadId":"x","state":"ready","partSizeBytes":1,"partCount":-1})", false},
      {"fractional count", R"({"uploadId":"x","state":"ready","partSizeBytes":1,"partCount":3.0})", false},
      {"state in capitals", R"({"uploadId":"x","state":"Ready","partSizeBytes":1,"partCount":1})", false},
      {"unknown state", R"({"uploadId":"x","state":"paused","partSizeBytes":1,"partCount":1})", false},
      {"id in other case only", R"({"uploadID":"x","state":"ready","partSizeBytes":1,"partCount":1})", false},
      {"repeated key", R"({"uploadId":"x","uploadId":"y","state":"ready","partSizeBytes":1,"partCount":1})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_upload_plan_answer(envelope(c.data)).has_value(), c.reads) << c.name;
  }
  // Reads the first row again to check the values, since the loop checks acceptance alone. That
  // row must stay first, because cases[0] is used down to the end of the test.
  auto plan = read_upload_plan_answer(envelope(cases[0].data));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->upload_id, id);
  EXPECT_EQ(plan->state, CloudUploadPhase::uploading);
  EXPECT_EQ(plan->part_count, 3u);
  // The envelope may be an object with `data` or an array whose single element takes that place by
  // position. A record standing alone is neither, so it is refused even though it is complete.
  EXPECT_FALSE(read_upload_plan_answer(cases[0].data)) << "the record without its envelope";
  EXPECT_TRUE(read_upload_plan_answer("[" + cases[0].data + "]")) << "the one-element array envelope";
}

// Absent and null are different things for the part list: absent becomes an empty list, null is
// refused as not being a list. `backupId` is optional, so absent and null both read as no value.
TEST(CloudControlRecords, UploadStatusDefaultsItsPartListButRefusesNull) {
  auto without = read_upload_status_answer(envelope(R"({"uploadId":"u","state":"uploading"})"));
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->received_part_numbers.empty());
  EXPECT_FALSE(without->backup_id);
  EXPECT_FALSE(read_upload_status_answer(envelope(R"({"uploadId":"u","state":"uploading","receivedPartNumbers":null})")));
  auto repeats =
      read_upload_status_answer(envelope(R"({"uploadId":"u","state":"ready","receivedPartNumbers":[3,1,3],"backupId":null})"));
  ASSERT_TRUE(repeats);
  // Part numbers come back in the order sent and with their repeats, neither sorted nor made
  // unique. A caller that counts received parts from this list has to allow for [3,1,3] naming two
  // parts, not three.
  EXPECT_EQ(repeats->received_part_numbers, (std::vector<std::uint32_t>{3, 1, 3}));
  EXPECT_FALSE(repeats->backup_id);
}

// Header names are data, not record fields, so the rule against repeated keys does not reach them:
// the second `Content-MD5` replaces the first. The values must still be JSON strings, and a bare 4
// refuses the whole answer.
TEST(CloudControlRecords, SignedPartHeadersAreTextKeepingTheLaterValue) {
  auto parts = read_signed_parts_answer(envelope(
      R"({"parts":[{"partNumber":1,"url":"https://b/x?s","headers":{"Content-MD5":"a","Content-MD5":"b","Content-Length":"4"}}]})"));
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->parts.size(), 1u);
  EXPECT_EQ(parts->parts[0].headers.at("Content-MD5"), "b");
  EXPECT_FALSE(read_signed_parts_answer(
      envelope(R"({"parts":[{"partNumber":1,"url":"u","headers":{"Content-Length":4}}]})")));
}

// A bare record that the tests below alter by text search and by offset. Changing the opening
// brace, the quoted state, the archive kind or the first `false` here means changing those edits
// too.
const std::string catalog_item =
    R"({"backupId":"b","gameKey":"gta6","archiveKind":"ludusaviFullZip","createdAt":"yesterday, roughly","sizeBytes":10,)"
    R"("sha256":"s","format":"zip","state":"ready","pinned":false,"stateVersion":2})";

TEST(CloudControlRecords, CompletionAnswerIsAnItemBeforeAStatus) {
  std::string item_with_upload = catalog_item;
  // Offset 1 is just behind the opening brace, and the trailing comma joins the new members to
  // `backupId`. The record now carries the members of both forms, so the order in which the forms
  // are tried decides the result. Trying the status first would lose the catalogue item.
  item_with_upload.insert(1, R"("uploadId":"u","receivedPartNumbers":[1],)");
  auto item = read_upload_result_answer(envelope(item_with_upload));
  ASSERT_TRUE(item);
  ASSERT_TRUE(std::holds_alternative<CatalogItem>(*item));
  // The creation time is kept as the text that was sent. Code that needs a real date must parse it
  // and handle failure itself.
  EXPECT_EQ(std::get<CatalogItem>(*item).created_at, "yesterday, roughly");
  EXPECT_FALSE(std::get<CatalogItem>(*item).origin);

  // Without the item's members the first form fails and the second is taken, so a failed first
  // attempt is not an error by itself.
  auto status = read_upload_result_answer(envelope(R"({"uploadId":"u","state":"pendingRegistration"})"));
  ASSERT_TRUE(status);
  EXPECT_TRUE(std::holds_alternative<UploadStatus>(*status));

  // A lone `backupId` fits neither form. The error is one fixed sentence and does not say which
  // member was lacking in either of them.
  auto neither = read_upload_result_answer(envelope(R"({"backupId":"b"})"));
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error(), "data did not match any variant of untagged enum UploadResult");
}

// Here a state with no enumerator reads as `unknown`, whereas an upload plan with an unlisted
// state is refused. One odd item therefore does not make the answer unreadable.
TEST(CloudControlRecords, CatalogueKeepsUnknownStatesAndKinds) {
  std::string odd = catalog_item;
  // The replaced lengths must match the old text: "ready" with its quotes is 7 characters, and
  // ludusaviFullZip is 15.
  odd.replace(odd.find("\"ready\""), 7, "\"archived\"");
  odd.replace(odd.find("ludusaviFullZip"), 15, "unsupported");
  auto item = read_catalog_item_answer(envelope(odd));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->state, CloudBackupState::unknown);
  EXPECT_EQ(item->archive_kind, ArchiveKind::unsupported);
  auto written = json::to_json_text(item->archive_kind);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, "\"unsupported\"");

  std::string pinned_number = catalog_item;
  // A number does not stand in for a boolean, so `pinned` given as 1 refuses the item.
  pinned_number.replace(pinned_number.find("false"), 5, "1");
  EXPECT_FALSE(read_catalog_item_answer(envelope(pinned_number)));

  const std::string quota =
      R"({"maxBytes":1,"maxObjectBytes":2,"usedBytes":3,"reservedBytes":4,"trashUsedBytes":5,"trashMaxBytes":6})";
  // A last page may give its cursor as null and leave out the game quota, and both read as no
  // value. The general quota has no default, so the page without it is refused.
  auto last = read_catalog_page_answer(envelope(R"({"items":[],"nextCursor":null,"quota":)" + quota + "}"));
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->next_cursor);
  EXPECT_FALSE(last->game_quota);
  EXPECT_FALSE(read_catalog_page_answer(envelope(R"({"items":[]})")));
  // A fault deep inside the optional game quota refuses the entire page; it is not treated as if
  // the game quota were absent.
  EXPECT_FALSE(read_catalog_page_answer(envelope(
      R"({"items":[],"quota":)" + quota +
      R"(,"gameQuota":{"gameKey":"gta6","byArchiveKind":[{"archiveKind":"gta6Legacy","maxCount":4294967296,"usedCount":0,"reservedCount":0}]}})")));
}

// Absent headers give no value, yet null is refused, unlike `backupId` in the upload status, where
// null equals absent.
TEST(CloudControlRecords, DownloadPlanHeadersAbsentAreEmptyButNullIsRefused) {
  auto plan = read_download_plan_answer(envelope(R"({"downloadId":"d"})"));
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->url);
  EXPECT_FALSE(plan->headers);
  EXPECT_FALSE(read_download_plan_answer(envelope(R"({"downloadId":"d","headers":null})")));
  EXPECT_FALSE(read_download_plan_answer(R"({"downloadId":"d"})")) << "no data member";
}

// This reader returns a result for any of these bodies, even HTML, and leaves out what it cannot
// accept. Code and details are judged apart, so bad details do not cost a good code.
TEST(CloudControlRecords, ErrorBodiesKeepOnlyWellFormedCodesAndDetails) {
  struct Case {
    const char* body;
    std::optional<std::string> code;
    std::optional<ErrorDetails> details;
  };
  const std::string code64(64, 'A');
  // The array form does not follow the member order of ErrorDetails: [1,2,3] becomes {1, 3, 2}, so
  // its third element is `maxObjectBytes`, the second member. An array of two elements gives no
  // details at all instead of partly filled ones.
  const std::vector<Case> cases = {
      {R"({"code":"BACKUP_TOO_LARGE","details":{"maxObjectBytes":1073741824}})", "BACKUP_TOO_LARGE",
       ErrorDetails{std::nullopt, 1073741824ull, std::nullopt}},
      {R"({"code":42})", std::nullopt, std::nullopt},
      {R"({"code":"backup_state_conflict"})", std::nullopt, std::nullopt},
      {R"({"error":{"code":"BACKUP_NOT_FOUND"}})", std::nullopt, std::nullopt},
      {R"({"code":"X","details":[1,2,3]})", "X", ErrorDetails{1, 3, 2}},
      {R"({"code":"X","details":[1,2]})", "X", std::nullopt},
      {R"({"code":"X","details":{"missingBytes":-1}})", "X", std::nullopt},
      {R"({"code":"X","details":"many"})", "X", std::nullopt},
      {"<html>busy</html>", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_error_body(c.body);
    EXPECT_EQ(read.code, c.code) << c.body;
    EXPECT_EQ(read.details, c.details) << c.body;
  }
  // 64 characters is the longest code kept; the 65-character one is dropped whole, not cut short.
  EXPECT_EQ(read_error_body(R"({"code":")" + code64 + R"("})").code, code64);
  EXPECT_FALSE(read_error_body(R"({"code":")" + code64 + R"(A"})").code);
}

TEST(CloudControlRecords, RequestBodiesHaveExactBytes) {
  // Members are set by position, so their order matters here. The two empty optionals at the end
  // leave no trace in the text, not even null, while the empty note is still written.
  CloudUploadRequest plain{10, std::string(64, 'a'), "zip", UploadOrigin::auto_, "", std::nullopt, std::nullopt};
  auto text = write_upload_request(plain);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"sizeBytes":10,"sha256":")" + std::string(64, 'a') + R"(","format":"zip","origin":"auto","note":""})");
  auto replacing = plain;
  replacing.origin = UploadOrigin::manual;
  replacing.replaces = "b";
  replacing.replace_state_version = 7;
  text = write_upload_request(replacing);
  ASSERT_TRUE(text);
  // The closing brace in the searched text proves that the replacement pair comes last.
  EXPECT_NE(text->find(R"("origin":"manual","note":"","replaces":"b","replaceStateVersion":7})"), std::string::npos);
  // The `unknown` origin has no written form, so the writer returns an error and no text.
  auto unknown = plain;
  unknown.origin = UploadOrigin::unknown;
  auto refused = write_upload_request(unknown);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("the enum variant UploadOrigin::Unknown cannot be serialized"), std::string::npos);

  EXPECT_EQ(write_sign_parts_request(SignPartsRequest{{{"md5==", 2}}}), R"({"parts":[{"contentMd5":"md5==","partNumber":2}]})");
  // The checksum is written as decimal digits in quotes. This value has its top bit set, so
  // passing through a signed 64-bit type would turn it negative.
  EXPECT_EQ(write_upload_check(CloudUploadCheck{10, "h", 0x995DC9BBDF1939FAull}),
            R"({"sizeBytes":10,"sha256":"h","crc64":"11051210869376104954"})");
  EXPECT_EQ(write_download_resume_request(DownloadResumeRequest{1000}), R"({"receivedBytes":1000})");
}

TEST(BackupErrors, RetryAndFinalAnswersForEveryKindCodeAndStatus) {
  using C = ControlErrorClass;
  const auto service = [](std::uint16_t status, std::string code) { return ControlPlaneError::service(status, code); };
  // The two answers are independent: network and 500 rows give neither, and no row gives both. A
  // final code is settled before the status: 409 with the quota code allows no retry, though 409
  // with another code does. `quota_only` takes BACKUP_TOO_LARGE and the consent code off the final
  // list, so their status decides again: 409 and 403 allow a retry, 413 does not. Codes match
  // exactly, including case and length.
  const struct {
    const char* what;
    ControlPlaneError error;
    FinalCodes codes;
    bool retry;
    bool final_;
  } rows[] = {
      {"no service", ControlPlaneError::of(C::no_service), FinalCodes::all, true, false},
      {"not signed in", ControlPlaneError::of(C::not_signed_in), FinalCodes::all, false, false},
      {"superseded", ControlPlaneError::of(C::superseded), FinalCodes::all, false, false},
      {"invalid request", ControlPlaneError::of(C::invalid_request), FinalCodes::all, false, false},
      {"network", ControlPlaneError::of(C::network), FinalCodes::quota_only, false, false},
      {"409 with another code", service(409, "BACKUP_STATE_CONFLICT"), FinalCodes::all, true, false},
      {"403", service(403, "FORBIDDEN"), FinalCodes::all, true, false},
      {"404", service(404, "BACKUP_NOT_FOUND"), FinalCodes::all, true, false},
      {"408", service(408, "TIMEOUT"), FinalCodes::all, false, false},
      {"500", service(500, "BACKUP_STORAGE_UNAVAILABLE"), FinalCodes::all, false, false},
      {"quota, all codes", service(409, "BACKUP_QUOTA_EXCEEDED"), FinalCodes::all, false, true},
      {"quota, quota only", service(403, "BACKUP_QUOTA_EXCEEDED"), FinalCodes::quota_only, false, true},
      {"too large, all codes", service(409, "BACKUP_TOO_LARGE"), FinalCodes::all, false, true},
      {"too large, quota only, 409", service(409, "BACKUP_TOO_LARGE"), FinalCodes::quota_only, true, false},
      {"too large, quota only, 413", service(413, "BACKUP_TOO_LARGE"), FinalCodes::quota_only, false, false},
      {"consent, all codes", service(403, "BACKUP_CONSENT_REQUIRED"), FinalCodes::all, false, true},
      {"consent, quota only", service(403, "BACKUP_CONSENT_REQUIRED"), FinalCodes::quota_only, true, false},
      {"a code of another case", service(400, "backup_quota_exceeded"), FinalCodes::all, false, false},
      {"a longer code", service(409, "BACKUP_QUOTA_EXCEEDED_"), FinalCodes::all, true, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(backup_error_allows_retry(row.error, row.codes), row.retry) << row.what;
    EXPECT_EQ(backup_error_is_final(row.error, row.codes), row.final_) << row.what;
  }
}

}  // namespace
}  // namespace ridod::cloud_control

/*
 * Checks the error codes of tasks and the records built from them, in both directions and in
 * several forms: plain word, JSON text, json::Value and position in the enum. A table of expected
 * words and host texts drives the first test, and its row order stands for the enum order. The
 * later tests take the codes into composite records, where a failure pairs a code with a reason
 * and a host error pairs a code with a message. The refusal messages are compared word for word,
 * so changing the code list also changes the expected strings here.
 */
#include "core/payload/task_error.hpp"

#include <gtest/gtest.h>

#include "core/async/named_locks.hpp"

namespace ridod::payload {
namespace {

// One expected row per code: the word used in JSON, then the message of the download host and that
// of the managed host.
struct CodeRow {
  TaskError code;
  std::string_view word;
  std::string_view download;
  std::string_view managed;
};

// Row order matters, because the first test compares each index with the enum value. A new code
// needs its row at the matching place, and also a new entry in the list below and new bounds in
// the position messages. The download texts are not unique, so a code cannot be found again from
// its text.
const CodeRow codes[] = {
    {TaskError::invalid_params, "invalid_params", "下载参数无效", "invalid managed operation parameters"},
    {TaskError::not_permitted, "not_permitted", "下载权限不足", "managed operation is outside this permission scope"},
    {TaskError::unavailable, "unavailable", "下载任务暂不可用", "managed operation is unavailable"},
    {TaskError::cancelled, "cancelled", "下载已取消", "managed operation was cancelled"},
    {TaskError::busy, "busy", "任务正在处理", "managed installation is busy"},
    {TaskError::failed, "failed", "下载操作失败", "managed operation failed"},
    {TaskError::offline, "offline", "下载服务离线", "managed operation requires a network connection"},
    {TaskError::not_logged_in, "not_logged_in", "登录后下载", "managed operation requires a signed-in account"},
    {TaskError::not_installed, "not_installed", "下载任务暂不可用", "there is no verified installation"},
};

// Shared tail of the unknown-variant message, with the words in the same order as the rows above.
constexpr std::string_view nine_codes =
    "expected one of `invalid_params`, `not_permitted`, `unavailable`, `cancelled`, `busy`, `failed`, `offline`, "
    "`not_logged_in`, `not_installed`";

TEST(TaskError, WordsAndHostTextsFollowTheFixedOrder) {
  for (std::size_t i = 0; i < std::size(codes); ++i) {
    const auto& row = codes[i];
    SCOPED_TRACE(row.word);
    EXPECT_EQ(static_cast<std::size_t>(row.code), i);
    EXPECT_EQ(task_error_word(row.code), row.word);
    EXPECT_EQ(download_error_text(row.code), row.download);
    EXPECT_EQ(managed_error_text(row.code), row.managed);
    EXPECT_EQ(task_error_code_value(row.code), json::Value(row.word));
    // The bracket is there beforehand to prove that the writer appends to the string and does not
    // replace it.
    std::string out = "[";
    write_task_error_code(row.code, out);
    EXPECT_EQ(out, "[\"" + std::string(row.word) + "\"");
    EXPECT_EQ(*parse_task_error(row.word), row.code);
    // Value form: the word, and also the position.
    EXPECT_EQ(*json::from_value<TaskError>(json::Value(row.word)), row.code);
    // Row 5, for example, must read back as failed from the number 5 as well as from its word.
    EXPECT_EQ(*json::from_buffered_value<TaskError>(json::Value(static_cast<std::uint64_t>(i))), row.code);
    EXPECT_EQ(*json::to_json_text(row.code), "\"" + std::string(row.word) + "\"");
  }
}

TEST(TaskError, CodeTextsAreMatchedWholeAndCaseSensitive) {
  // Each text is a near miss: a prefix shared by three words, a changed capital, a trailing blank,
  // nothing at all, and a word in upper case. Trimming or folding case in the parser would break
  // this.
  for (std::string_view text : {"not_", "Failed", "not_installed ", "", "NOT_PERMITTED"}) {
    SCOPED_TRACE(text);
    auto parsed = parse_task_error(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "unknown variant `" + std::string(text) + "`, " + std::string(nine_codes));
  }
}

TEST(TaskError, PositionsBeyondTheCodesAreRefusedFromValues) {
  // Nine codes take positions 0 to 8, so 9 is the first one out of range.
  auto nine = json::from_buffered_value<TaskError>(json::Value(9u));
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().message(), "invalid value: integer `9`, expected variant index 0 <= i < 9");
  // The message must show -1 itself, not the large number it would become if it were converted to
  // unsigned before the check.
  auto negative = json::from_buffered_value<TaskError>(json::Value(-1));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "invalid value: integer `-1`, expected variant index 0 <= i < 9");
  // A boolean is a type error, and is not taken as position 1.
  auto boolean = json::from_value<TaskError>(json::Value(true));
  ASSERT_FALSE(boolean);
  EXPECT_EQ(boolean.error().message(), "invalid type: boolean `true`, expected string or map");
  // JSON text carries only the words.
  auto text = json::from_text<TaskError>("3");
  ASSERT_FALSE(text);
  // display() adds the line and column to the message, which is why it is used for errors that
  // come from text.
  EXPECT_EQ(text.error().display(), "expected value at line 1 column 1");
}

TEST(TaskError, RefusedNamedLocksMapOntoTaskErrors) {
  EXPECT_EQ(task_error_from_lock(async::LockError::busy), TaskError::busy);
  EXPECT_EQ(task_error_from_lock(async::LockError::failed), TaskError::failed);
}

TEST(TaskError, HostErrorRecordsCarryTheirHostsTexts) {
  // The download host answers not_installed with its own word and the text
  // it shares with unavailable.
  EXPECT_EQ(*json::to_json_text(download_block_error(TaskError::not_installed)),
            R"({"code":"not_installed","message":"下载任务暂不可用"})");
  // A managed error without a reason has only code and message.
  EXPECT_EQ(write_managed_block_error(managed_block_error(TaskError::busy)),
            json::Value(json::Object{{"code", "busy"}, {"message", "managed installation is busy"}}));
  // The optional second argument becomes the reason member, written after the message.
  EXPECT_EQ(*json::to_json_text(managed_block_error(TaskError::failed, "plan_changed")),
            R"({"code":"failed","message":"managed operation failed","reason":"plan_changed"})");
  // Here the message comes from the caller, whereas the two host errors above look theirs up by
  // code.
  EXPECT_EQ(write_preferences_block_error({preferences::Code::invalid_params, "bad"}),
            json::Value(json::Object{{"code", "invalid_params"}, {"message", "bad"}}));
  EXPECT_EQ(write_error_code_value(ErrorCode::path_too_long), json::Value("path_too_long"));
  EXPECT_EQ(*json::from_value<ErrorCode>(json::Value("failed")), ErrorCode::failed);
}

TEST(TaskError, PreferencesCodesWriteTheirWordsInDeclarationOrder) {
  using preferences::Code;
  // The order differs from that of TaskError: not_permitted is 0 here but 1 there, and failed is 3
  // here but 5 there. A position from one enum must therefore not be used for the other.
  const std::pair<Code, std::string_view> rows[] = {
      {Code::not_permitted, "not_permitted"},
      {Code::invalid_params, "invalid_params"},
      {Code::unavailable, "unavailable"},
      {Code::failed, "failed"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& [code, word] = rows[i];
    SCOPED_TRACE(word);
    EXPECT_EQ(static_cast<std::size_t>(code), i);
    EXPECT_EQ(*json::to_json_text(code), "\"" + std::string(word) + "\"");
    // The message goes out as given, with its non-ASCII characters unescaped.
    EXPECT_EQ(*json::to_json_text(PreferencesBlockError{code, "偏好 x"}),
              R"({"code":")" + std::string(word) + R"(","message":"偏好 x"})");
  }
  // Words of the task vocabulary that this set lacks name no preferences code.
  for (std::string_view text : {R"("busy")", R"("cancelled")", R"("Failed")", R"("")"}) {
    SCOPED_TRACE(text);
    auto read = json::from_text<Code>(text);
    ASSERT_FALSE(read);
    // rfind with start 0 can match only at the very beginning, so this is a starts-with test. The
    // rest of the message is left open.
    EXPECT_EQ(read.error().message().rfind("unknown variant", 0), 0u) << read.error().message();
  }
}

TEST(TaskFailure, ReadsObjectsInAnyOrderAndArraysByPosition) {
  const TaskFailure expected{TaskError::failed, TransferReason::integrity};
  // The four spellings cover both member orders, an unlisted member with nested content that has
  // to be skipped whole, and the array form, where code comes first.
  for (std::string_view text : {R"({"reason":"integrity","code":"failed"})", R"({"code":"failed","reason":"integrity"})",
                                R"({"code":"failed","note":[1,{}],"reason":"integrity"})", R"(["failed","integrity"])"}) {
    SCOPED_TRACE(text);
    auto parsed = json::from_text<TaskFailure>(text);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(*parsed, expected);
    // The same text is parsed to a json::Value first and read from there, because that path must
    // give the same result as reading the text directly.
    auto buffered = json::from_buffered_value<TaskFailure>(*json::from_text<json::Value>(text));
    ASSERT_TRUE(buffered) << buffered.error().display();
    EXPECT_EQ(*buffered, expected);
  }
  // Written back with code first, the extra member gone.
  EXPECT_EQ(*json::to_json_text(expected), R"({"code":"failed","reason":"integrity"})");
  EXPECT_EQ(write_download_failure_value(expected),
            json::Value(json::Object{{"code", "failed"}, {"reason", "integrity"}}));
  // In a buffered array both elements may be positions: 5 is failed and 0 is network.
  EXPECT_EQ(*json::from_buffered_value<TaskFailure>(json::Value(json::Array{5u, 0u})),
            (TaskFailure{TaskError::failed, TransferReason::network}));
}

TEST(TaskFailure, RefusalsNameWhatIsWrong) {
  // Pairs an input text with the exact message its refusal must carry.
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // With both members missing, code is the one reported. Arrays that are too short report the
  // number of elements found, 0 or 1.
  const Case cases[] = {
      {"{}", "missing field `code`"},
      {R"({"code":"failed"})", "missing field `reason`"},
      {R"({"reason":"network"})", "missing field `code`"},
      {"[]", "invalid length 0, expected struct TaskFailure with 2 elements"},
      {R"(["failed"])", "invalid length 1, expected struct TaskFailure with 2 elements"},
      {R"({"code":"failed","code":"failed","reason":"network"})", "duplicate field `code`"},
      {R"({"code":"failed","reason":"slow"})",
       "unknown variant `slow`, expected one of `network`, `disk_full`, `integrity`, `source_changed`, `cache_io`, "
       "`revoked`, `transfer_failed`"},
      {"5", "invalid type: integer `5`, expected struct TaskFailure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = json::from_text<TaskFailure>(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.message);
  }
  // Surplus elements are refused too, and with a different wording from that for short arrays: the
  // two good elements are followed by a third, so the length given is 3.
  auto long_array = json::from_buffered_value<TaskFailure>(json::Value(json::Array{"failed", "network", 1u}));
  ASSERT_FALSE(long_array);
  EXPECT_EQ(long_array.error().message(), "invalid length 3, expected 2 elements in sequence");
}

TEST(Failure, ManagedFailureKeepsItsReasonText) {
  // The reason is plain text in this type, so external_change passes although it is not one of the
  // TransferReason words.
  const Failure failure{TaskError::failed, "external_change"};
  EXPECT_EQ(*json::to_json_text(failure), R"({"code":"failed","reason":"external_change"})");
  EXPECT_EQ(*json::from_text<Failure>(R"(["failed","external_change"])"), failure);
  auto short_array = json::from_text<Failure>(R"(["failed"])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message(), "invalid length 1, expected struct Failure with 2 elements");
}

TEST(TransferReason, WordsAsValueAndText) {
  EXPECT_EQ(write_transfer_reason_value(TransferReason::source_changed), json::Value("source_changed"));
  std::string out;
  write_transfer_reason(TransferReason::cache_io, out);
  EXPECT_EQ(out, "\"cache_io\"");
}

}  // namespace
}  // namespace ridod::payload

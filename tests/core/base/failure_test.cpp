/*
 * Pins how a failure becomes a RuntimeStatus and how that status reads as text. The classify
 * functions take either plain text, from which a system error code is parsed, or an IoError, which
 * brings its own code. The code then picks the block reason, and the message is kept whole. The
 * later tests cover the other direction: display() renders a status with its message quoted and
 * escaped, and the word functions give the separate spelling used in JSON.
 */
#include "core/base/failure.hpp"

#include <gtest/gtest.h>

namespace ridod {
namespace {

// The number starts after the last "os error " and runs to the next closing parenthesis or the end
// of the text. All of that stretch must be one signed 32-bit number: "5 )" leaves "5 " and "5a"
// leaves a letter, so both give no code. With two markers the later one wins, so 5 followed by 32
// gives 32 and in_use.
TEST(ClassifyFailureText, FindsTheCodeOfTheLastOsErrorSegment) {
  struct Case {
    std::string message;
    // Empty means that no number could be read, which differs from a code of 0: "(os error 0)"
    // must give 0, though the reason is other in both cases.
    std::optional<std::int32_t> code;
    RuntimeBlockReason reason;
  } cases[] = {
      {"Access is denied. (os error 5)", 5, RuntimeBlockReason::access_denied},
      {"in use (os error 32)", 32, RuntimeBlockReason::in_use},
      {"locked (os error 33)", 33, RuntimeBlockReason::in_use},
      {"full (os error 39)", 39, RuntimeBlockReason::disk_full},
      {"full (os error 112)", 112, RuntimeBlockReason::disk_full},
      {"missing (os error 2)", 2, RuntimeBlockReason::other},
      {"first (os error 5) then (os error 32)", 32, RuntimeBlockReason::in_use},
      {"first (os error 32) then (os error 5)", 5, RuntimeBlockReason::access_denied},
      {"no parenthesis os error 5", 5, RuntimeBlockReason::access_denied},
      {"blank before (os error 5 )", std::nullopt, RuntimeBlockReason::other},
      {"minus (os error -5)", -5, RuntimeBlockReason::other},
      {"plus (os error +5)", 5, RuntimeBlockReason::access_denied},
      {"zero (os error 0)", 0, RuntimeBlockReason::other},
      {"max (os error 2147483647)", 2147483647, RuntimeBlockReason::other},
      {"min (os error -2147483648)", -2147483648LL, RuntimeBlockReason::other},
      {"too big (os error 2147483648)", std::nullopt, RuntimeBlockReason::other},
      {"too small (os error -2147483649)", std::nullopt, RuntimeBlockReason::other},
      {"huge (os error 99999999999999999999999)", std::nullopt, RuntimeBlockReason::other},
      {"lone sign (os error -)", std::nullopt, RuntimeBlockReason::other},
      {"double sign (os error +-5)", std::nullopt, RuntimeBlockReason::other},
      {"empty (os error )", std::nullopt, RuntimeBlockReason::other},
      {"letters (os error 5a)", std::nullopt, RuntimeBlockReason::other},
      {"no marker", std::nullopt, RuntimeBlockReason::other},
      // Without the marker the whole text is read.
      {"5", 5, RuntimeBlockReason::access_denied},
      {"112) trailing", 112, RuntimeBlockReason::disk_full},
      {"", std::nullopt, RuntimeBlockReason::other},
      {"路径含链接或 reparse point", std::nullopt, RuntimeBlockReason::other},
  };
  for (const auto& c : cases) {
    const RuntimeStatus status = classify_failure_text(c.message);
    EXPECT_EQ(status.state, RuntimeState::failed) << c.message;
    EXPECT_EQ(status.detail.os_code, c.code) << c.message;
    EXPECT_EQ(status.detail.reason, c.reason) << c.message;
    // The marker stays in the message, and for the empty text the message must be present and
    // empty, since an optional without a value does not equal "".
    EXPECT_EQ(status.detail.message, c.message) << c.message;
  }
}

// The four functions must agree in state, reason, code and message, as the equality covers the
// whole status. The expected value is built by hand, so a mistake they all share would show too.
TEST(ClassifyFailure, EveryTextMemberGivesTheSameValue) {
  const std::string text = "Access is denied. (os error 5)";
  const RuntimeStatus expected{RuntimeState::failed, Detail{RuntimeBlockReason::access_denied, 5, text}};
  EXPECT_EQ(classify_failure_text(text), expected);
  EXPECT_EQ(classify_failure_owned_text(text), expected);
  EXPECT_EQ(classify_failure_text_value(text), expected);
  EXPECT_EQ(classify_failure_display(text), expected);
}

// An IoError's text may hold a marker of its own, and that must not decide the code.
TEST(ClassifyFailureIoError, UsesTheErrorsOwnCode) {
  // The code comes from the error, not from its text.
  const RuntimeStatus system = classify_failure_io_error(IoError::from_os(32, "held by os error 5"));
  EXPECT_EQ(system.detail.os_code, 32);
  EXPECT_EQ(system.detail.reason, RuntimeBlockReason::in_use);
  EXPECT_EQ(system.detail.message, "held by os error 5 (os error 32)");

  // This is the telling case: read as text, the message would give 5 and access_denied, but a
  // custom error carries no code, so the reason must be other.
  const RuntimeStatus custom =
      classify_failure_io_error(IoError::custom(IoErrorKind::invalid_input, "bad (os error 5)"));
  EXPECT_EQ(custom.detail.os_code, std::nullopt);
  EXPECT_EQ(custom.detail.reason, RuntimeBlockReason::other);
  EXPECT_EQ(custom.detail.message, "bad (os error 5)");
  EXPECT_EQ(custom.state, RuntimeState::failed);
}

// The fixed text holds no number, so there is no code and the reason falls to other.
TEST(ClassifyFailurePrefixError, HasItsFixedText) {
  const RuntimeStatus status = classify_failure_prefix_error();
  EXPECT_EQ(status.detail.message, "prefix not found");
  EXPECT_EQ(status.detail.reason, RuntimeBlockReason::other);
  EXPECT_EQ(status.detail.os_code, std::nullopt);
}

// The rendered form is compared to the letter: optional fields show as Some(...) or None, a
// negative code keeps its sign, and Chinese text passes through unescaped.
TEST(RuntimeStatusDisplay, RendersTheFields) {
  EXPECT_EQ(classify_failure_text("路径含链接或 reparse point").display(),
            "RuntimeStatus { state: Failed, detail: Detail { reason: Some(Other), os_code: None, "
            "message: Some(\"路径含链接或 reparse point\") } }");
  EXPECT_EQ(classify_failure_text("x (os error -5)").display(),
            "RuntimeStatus { state: Failed, detail: Detail { reason: Some(Other), os_code: Some(-5), "
            "message: Some(\"x (os error -5)\") } }");
  // A status made without arguments is waiting, with all three detail fields empty.
  EXPECT_EQ(RuntimeStatus{}.display(),
            "RuntimeStatus { state: Waiting, detail: Detail { reason: None, os_code: None, message: None } }");
  // The parentheses around the status are needed: the preprocessor splits macro arguments at
  // commas inside braces, but not at those inside parentheses.
  EXPECT_EQ((RuntimeStatus{RuntimeState::blocked, Detail{RuntimeBlockReason::foreign_dwmapi, std::nullopt,
                                                        std::nullopt}})
                .display(),
            "RuntimeStatus { state: Blocked, detail: Detail { reason: Some(ForeignDwmapi), os_code: None, "
            "message: None } }");
}

TEST(RuntimeStatusDisplay, EscapesTheMessage) {
  struct Case {
    std::string message;
    // Holds the surrounding quotes as well, so the check below adds none. A single quote stays as
    // it is, since only the double quote delimits the text.
    std::string quoted;
  } cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\Games", R"("C:\\Games")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"esc\x1b", R"("esc\u{1b}")"},
      {"del\x7f", R"("del\u{7f}")"},
      // No-break space, zero-width space and the line separator are not
      // printable; Chinese text and accented letters are.
      {"a\xC2\xA0" "b", R"("a\u{a0}b")"},
      {"a\xE2\x80\x8B" "b", R"("a\u{200b}b")"},
      {"a\xE2\x80\xA8" "b", R"("a\u{2028}b")"},
      {"中文 é", R"("中文 é")"},
      {"it's", R"("it's")"},
  };
  for (const auto& c : cases) {
    // Reason and code are left empty so that the message is the one part that differs between
    // rows.
    const RuntimeStatus status{RuntimeState::failed, Detail{std::nullopt, std::nullopt, c.message}};
    EXPECT_EQ(status.display(),
              "RuntimeStatus { state: Failed, detail: Detail { reason: None, os_code: None, message: Some(" +
                  c.quoted + ") } }");
  }
}

// These words are camel case with a small first letter, unlike the names in display():
// foreign_dwmapi is "foreignDwmapi" here and ForeignDwmapi there. A change to one form must not
// leak into the other.
TEST(RuntimeWords, MatchTheJsonForms) {
  const std::pair<RuntimeState, std::string_view> states[] = {
      {RuntimeState::waiting, "waiting"},     {RuntimeState::placed, "placed"},
      {RuntimeState::repairing, "repairing"}, {RuntimeState::adapting, "adapting"},
      {RuntimeState::blocked, "blocked"},     {RuntimeState::failed, "failed"}};
  for (const auto& [state, word] : states) {
    EXPECT_EQ(runtime_state_word(state), word);
  }
  const std::pair<RuntimeBlockReason, std::string_view> reasons[] = {
      {RuntimeBlockReason::game_running, "gameRunning"},
      {RuntimeBlockReason::consent, "consent"},
      {RuntimeBlockReason::preparing, "preparing"},
      {RuntimeBlockReason::build_not_listed, "buildNotListed"},
      {RuntimeBlockReason::build_unknown, "buildUnknown"},
      {RuntimeBlockReason::foreign_runtime, "foreignRuntime"},
      {RuntimeBlockReason::foreign_dwmapi, "foreignDwmapi"},
      {RuntimeBlockReason::external_file, "externalFile"},
      {RuntimeBlockReason::access_denied, "accessDenied"},
      {RuntimeBlockReason::in_use, "inUse"},
      {RuntimeBlockReason::disk_full, "diskFull"},
      {RuntimeBlockReason::other, "other"}};
  for (const auto& [reason, word] : reasons) {
    EXPECT_EQ(runtime_block_reason_word(reason), word);
  }
}

}  // namespace
}  // namespace ridod

// The retry reason and the exit kind of a pending backup in their own
// forms: the JSON value, the quoted text appended to a buffer, and the
// reader that takes the word as a string or as a one-key object with null.
#include <gtest/gtest.h>

#include "saves/snapshot/pending_backup.hpp"
#include "saves/store/save_error.hpp"

namespace ridod::saves {
namespace {

TEST(BackupRecordForms, RetryReasonsAreWrittenAsTheirWordsAndReadInBothForms) {
  const struct {
    BackupRetryReason reason;
    const char* word;
  } words[] = {{BackupRetryReason::disk_full, "disk_full"},
               {BackupRetryReason::file_in_use, "file_in_use"},
               {BackupRetryReason::other, "other"}};
  for (const auto& [reason, word] : words) {
    EXPECT_EQ(retry_reason_code_value(reason), json::Value(std::string(word))) << word;
    std::string out = "reason=";
    write_retry_reason_json(out, reason);
    EXPECT_EQ(out, std::string("reason=\"") + word + "\"");
    EXPECT_EQ(*read_retry_reason(std::string("\"") + word + "\""), reason) << word;
    EXPECT_EQ(*read_retry_reason(std::string(" {\"") + word + "\": null}"), reason) << word;
  }
  const char* refused[] = {"{\"disk_full\":1}", "{\"disk_full\":{}}", "\"Disk_full\"", "\"full\"",
                           "{\"disk_full\":null,\"other\":null}", "0", ""};
  for (const char* text : refused) EXPECT_FALSE(read_retry_reason(text)) << text;
  EXPECT_EQ(read_retry_reason("\"full\"").error().display(),
            "unknown variant `full`, expected one of `disk_full`, `file_in_use`, `other` at line 1 column 6");
}

TEST(BackupRecordForms, ExitKindsAreWrittenAsTheirWordsAndReadInBothForms) {
  const struct {
    SaveExitKind kind;
    const char* word;
  } words[] = {{SaveExitKind::normal, "normal"},
               {SaveExitKind::after_crash, "after_crash"},
               {SaveExitKind::unobserved, "unobserved"}};
  for (const auto& [kind, word] : words) {
    std::string out;
    write_save_exit_kind_json(out, kind);
    EXPECT_EQ(out, std::string("\"") + word + "\"");
    EXPECT_EQ(*read_save_exit_kind(out), kind) << word;
    EXPECT_EQ(*read_save_exit_kind(std::string("{\"") + word + "\":null}"), kind) << word;
  }
  EXPECT_FALSE(read_save_exit_kind("{\"normal\":true}"));
  EXPECT_FALSE(read_save_exit_kind("\"crash\""));
}

TEST(BackupRecordForms, PendingBackupFailuresAreNamedByTheirDebugText) {
  const auto denied = IoError::from_os(5, "Access is denied.");
  const struct {
    SaveError failure;
    const char* text;
  } rows[] = {
      {SaveError::of(SaveErrorKind::integrity, "x"), "Integrity"},
      {SaveError::of(SaveErrorKind::missing_pair), "MissingPair"},
      {SaveError::of(SaveErrorKind::not_created), "NotCreated"},
      {SaveError::of(SaveErrorKind::unavailable), "Unavailable"},
      {SaveError::of(SaveErrorKind::game_running), "GameRunning"},
      {SaveError::of(SaveErrorKind::source_changed), "SourceChanged"},
      {SaveError::of(SaveErrorKind::scope_changed, "the deadline passed"), "ScopeChanged"},
      {SaveError::of_tree(TreeError{TreeErrorKind::changed, std::nullopt, "moved"}), "Tree(Changed)"},
      {SaveError::of_tree(TreeError{TreeErrorKind::integrity, std::nullopt, ""}), "Tree(Integrity)"},
      {SaveError::of_tree(TreeError{TreeErrorKind::io, denied, ""}), "Tree(Io(Access is denied. (os error 5)))"},
      {SaveError::of_io(denied, "move the frozen folder into place"), "Io(Access is denied. (os error 5))"},
      {SaveError::of_text("could not write the frozen record"), "Io(could not write the frozen record)"},
  };
  for (const auto& row : rows) EXPECT_EQ(debug_text(row.failure), row.text) << row.text;
}

}  // namespace
}  // namespace ridod::saves

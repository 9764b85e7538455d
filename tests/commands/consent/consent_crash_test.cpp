// The consent writers cut off at each named point in a child process, as a
// power cut would: the files left are whole and answer the new acceptance,
// or "not accepted" between the acceptance and its receipt, never a torn
// file; and the next write (the next sign-in, sync or start) settles them
// to the new answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "commands/consent/consent.hpp"
#include "commands/consent/consent_store.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::consent {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::TempDir;

constexpr std::string_view at = "2026-12-15T21:06:05.123456700+00:00";

// The folder holding an acceptance of `version` with its receipt, or no files.
void start_with(const stdfs::path& folder, const std::optional<std::string>& version) {
  stdfs::create_directories(folder);
  if (!version) return;
  ClientState state;
  ASSERT_TRUE(store_consent(folder, state, Acceptance{*version, std::string(at), ConsentStage::login}));
}

TEST(ConsentCrash, AWriteCutOffAtEachPointLeavesWholeFilesAndTheNextWriteSettlesThem) {
  const std::string current = agreement_version(current_agreement());
  // An earlier agreement whose acceptance still counts.
  const std::string older = "privacy-2026-12-03+terms-2026-11-30";
  struct Row {
    std::optional<std::string> before;  // accepted before the write
    std::optional<std::string> write;   // what the write records (none: withdrawn)
    std::string_view point;
  };
  const Row rows[] = {
      {std::nullopt, current, crash_consent_after_state},
      {std::nullopt, current, crash_consent_after_receipt},
      {older, current, crash_consent_after_state},
      {older, current, crash_consent_after_receipt},
      {current, std::nullopt, crash_consent_after_receipt_removed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.point) + " from " + row.before.value_or("nothing"));
    TempDir home;
    const stdfs::path folder = home / "local";
    start_with(folder, row.before);
    ASSERT_EQ(has_accepted_agreement(folder), row.before.has_value());
    const bool new_answer = row.write == current;
    std::optional<Acceptance> next;
    if (row.write) next = Acceptance{*row.write, "2026-12-19T10:00:00.000000000+00:00", ConsentStage::login};

    const auto child = testing::run_in_child(
        [&] {
          auto state = read_client_state(folder, Quarantine::no);
          if (!state) return 2;
          return store_consent(folder, *state, next) ? 0 : 1;
        },
        {{"RIDOD_CRASH_AT", std::string(row.point)}});
    ASSERT_TRUE(child.exited && child.code == platform::crash_exit_code);

    // Whole files: both read, nothing quarantined, no temporary left.
    auto state = read_client_state(folder, Quarantine::no);
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE(read_consent_record(folder));
    for (const auto& entry : stdfs::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
    // Cut off between the acceptance and its receipt the answer is "not
    // accepted"; after the receipt, the new answer.
    const bool expected = row.point == crash_consent_after_state ? false : new_answer;
    EXPECT_EQ(has_accepted_agreement(folder), expected);

    // The next write settles them.
    ASSERT_TRUE(store_consent(folder, *state, next));
    EXPECT_EQ(has_accepted_agreement(folder), new_answer);
  }
}

}  // namespace
}  // namespace ridod::consent

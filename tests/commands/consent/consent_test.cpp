// Whether a data folder's consent files record acceptance of the
// agreement: real files in a temporary folder, one table row per way the
// two files can agree or not.
#include "commands/consent/consent.hpp"
#include "commands/consent/consent_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/own_process_case.hpp"
#include "support/temp_dir.hpp"

namespace ridod::consent {
namespace {

using ridod::testing::TempDir;
using ridod::testing::write_bytes;

constexpr std::string_view at = "2026-12-15T21:06:05.123456700+00:00";
const std::string all_scopes = R"(["tools.prepare","tools.autoOpen","tools.capture","tools.gameMods","mods.community"])";

std::string state_text(const std::string& version, std::string_view when = at, std::string_view via = "login") {
  return R"({"upgrade260Checked":false,"accepted":{"version":")" + version + R"(","at":")" + std::string(when) +
         R"(","via":")" + std::string(via) + R"("}})";
}

std::string receipt_text(const std::string& terms, const std::string& scopes = all_scopes,
                         std::string_view when = at, int contract = 1) {
  return R"({"contract":)" + std::to_string(contract) + R"(,"terms":")" + terms + R"(","scopes":)" + scopes +
         R"(,"consentedAt":")" + std::string(when) + R"("})";
}

struct Case {
  std::string name;
  std::optional<std::string> state;    // consent-state.json; none: no file
  std::optional<std::string> receipt;  // consent.json; none: no file
  bool accepted;
};

TEST(ConsentRecords, OnlyTheCurrentAgreementOrOneThatStillCountsIsAccepted) {
  const std::string current = "privacy-2026-12-08+terms-2026-11-30";
  const std::string still_counts = "privacy-2026-12-03+terms-2026-11-30";
  const std::string same_terms_older = "privacy-2026-11-30+terms-2026-11-30";
  const std::string reordered = R"(["mods.community","tools.gameMods","tools.capture","tools.autoOpen","tools.prepare"])";
  const std::vector<Case> cases = {
      {"the current agreement with its receipt", state_text(current), receipt_text("2026-11-30"), true},
      {"scopes in another order", state_text(current), receipt_text("2026-11-30", reordered), true},
      {"accepted through an update", state_text(current, at, "update"), receipt_text("2026-11-30"), true},
      {"an earlier agreement that allows existing features", state_text(still_counts), receipt_text("2026-11-30"),
       true},
      {"an earlier agreement of the same terms that does not", state_text(same_terms_older),
       receipt_text("2026-11-30"), false},
      {"an agreement the table does not know", state_text("privacy-2027-01-01+terms-2027-01-01"),
       receipt_text("2027-01-01"), false},
      {"no state file", std::nullopt, receipt_text("2026-11-30"), false},
      {"no receipt", state_text(current), std::nullopt, false},
      {"no acceptance recorded", R"({"upgrade260Checked":false,"accepted":null})", receipt_text("2026-11-30"), false},
      {"the receipt of other terms", state_text(current), receipt_text("2026-11-24"), false},
      {"a receipt missing a scope",
       state_text(current), receipt_text("2026-11-30", R"(["tools.prepare","tools.autoOpen","tools.capture","tools.gameMods"])"),
       false},
      {"a receipt with a scope too many",
       state_text(current),
       receipt_text("2026-11-30", R"(["tools.prepare","tools.autoOpen","tools.capture","tools.gameMods","mods.community","x"])"),
       false},
      {"a receipt of another moment", state_text(current), receipt_text("2026-11-30", all_scopes, "2026-12-15T21:06:06Z"),
       false},
      {"an empty moment on both", state_text(current, ""), receipt_text("2026-11-30", all_scopes, ""), false},
      {"a receipt of another contract", state_text(current), receipt_text("2026-11-30", all_scopes, at, 2), false},
      {"an acceptance of an unknown stage", state_text(current, at, "guess"), receipt_text("2026-11-30"), false},
      {"an acceptance with a key too many",
       R"({"accepted":{"version":")" + current + R"(","at":")" + std::string(at) + R"(","via":"login","x":1}})",
       receipt_text("2026-11-30"), false},
      {"a state file that is not JSON", std::string("{accepted"), receipt_text("2026-11-30"), false},
      {"a state file over 65536 bytes", state_text(current) + std::string(65537, ' '), receipt_text("2026-11-30"),
       false},
      {"a receipt over 65536 bytes", state_text(current), receipt_text("2026-11-30") + std::string(65537, ' '),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.state) write_bytes(dir / "consent-state.json", *c.state);
    if (c.receipt) write_bytes(dir / "consent.json", *c.receipt);
    EXPECT_EQ(has_accepted_agreement(dir.path()), c.accepted);
  }
}

// The report uploader asks whether the agreement was accepted from a
// thread that may still run while the exit destroys the process's statics.
// An exit handler registered before the tables are first read runs after
// every static made later is destroyed: it still finds the earlier
// agreement that allows the existing features (a use after free under the
// sanitizers, or a wrong answer, when a table went first).
std::filesystem::path* accepted_folder = nullptr;

TEST(ConsentRecords, TheAgreementsAreStillReadAsTheProcessExits) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  static TempDir dir;
  write_bytes(dir / "consent-state.json", state_text("privacy-2026-12-03+terms-2026-11-30"));
  write_bytes(dir / "consent.json", receipt_text("2026-11-30"));
  accepted_folder = new std::filesystem::path(dir.path());
  ASSERT_EQ(std::atexit([] {
              if (!has_accepted_agreement(*accepted_folder)) _exit(3);
            }),
            0);
  EXPECT_TRUE(has_accepted_agreement(*accepted_folder));
}

TEST(ConsentRecords, TheTableNamesItsVersions) {
  EXPECT_EQ(agreement_version(current_agreement()), "privacy-2026-12-08+terms-2026-11-30");
  ASSERT_EQ(previous_agreements().size(), 6u);
  EXPECT_EQ(agreement_version(previous_agreements().back()), "privacy-2026-09-27+terms-2026-10-27");
  EXPECT_EQ(previous_agreements().back().scopes.size(), 3u);
  TempDir empty;
  EXPECT_FALSE(has_accepted_agreement(empty.path()));
  EXPECT_FALSE(has_accepted_agreement(empty / "missing"));
}

// The consent files the previous release wrote read with today's capped
// record readers: nothing is set aside and the acceptance stands.
TEST(ConsentRecords, ThePreviousReleasesFilesReadAsWritten) {
  const auto folder = std::filesystem::path(RIDOD_UPGRADE_CORPUS_DIR) / "consent" / "accepted" / "data";
  auto state = read_client_state(folder, Quarantine::no);
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(state->accepted.has_value());
  auto receipt = read_consent_record(folder);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_TRUE(receipt->has_value());
}

}  // namespace
}  // namespace ridod::consent

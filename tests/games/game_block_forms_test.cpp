/*
 * Checks the text forms of the small records in a game block: observation words, a retry, a launch
 * login and a compatibility availability. Optional records are read into two layers, where the
 * outer one tells whether the text was accepted and the inner one whether it held a record. The
 * tests look at both layers, because null is accepted text that holds no record.
 */
#include "games/game_block_forms.hpp"

#include <gtest/gtest.h>

#include "core/payload/cloud_save_records.hpp"

namespace ridod::games {
namespace {

TEST(GameBlockForms, ObservationWords) {
  EXPECT_EQ(observation_text(Observation::known), "known");
  EXPECT_EQ(observation_text(Observation::unknown), "unknown");
  EXPECT_EQ(*json::from_text<Observation>(R"("unknown")"), Observation::unknown);
  // Only the exact lower case word is accepted. The reason is searched for inside the displayed
  // error, which may carry more text around it.
  auto wrong = json::from_text<Observation>(R"("Known")");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().display().find("unknown variant `Known`, expected `known` or `unknown`"), std::string::npos);
}

TEST(GameBlockForms, RetryFromText) {
  struct Case {
    const char* text;
    std::optional<Retry> expected;  // none: refused
    bool none = false;              // read as no record
  };
  const auto at = *parse_rfc3339("2026-12-17T10:00:00Z");
  // White space before null is allowed, but a cut or overlong word is refused. An attempt count of
  // 256 is refused where 3 passes, and all three keys are required.
  const std::vector<Case> cases = {
      {R"({"reason":"disk_full","attempts":3,"nextAt":"2026-12-17T10:00:00Z"})", Retry{payload::TransferReason::disk_full, 3, at}},
      {" \t\r\n null", std::nullopt, true},
      {"nul", std::nullopt},
      {"nulls", std::nullopt},
      {R"({"reason":"network","attempts":256,"nextAt":"2026-12-17T10:00:00Z"})", std::nullopt},
      {R"({"reason":"Network","attempts":1,"nextAt":"2026-12-17T10:00:00Z"})", std::nullopt},
      {R"({"reason":"network","attempts":1,"nextAt":"yesterday"})", std::nullopt},
      {R"({"reason":"network","attempts":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_optional_record<Retry>(c.text);
    // This has to be asked first: a null case has no expected record either and would otherwise be
    // taken for a refusal.
    if (c.none) {
      ASSERT_TRUE(read) << c.text;
      EXPECT_FALSE(read->has_value());
    } else if (c.expected) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().display();
      // The first dereference opens the read result, the second the optional record inside it.
      EXPECT_EQ(**read, *c.expected);
    } else {
      EXPECT_FALSE(read) << c.text;
    }
  }
  EXPECT_EQ(*json::to_json_text(Retry{payload::TransferReason::cache_io, 2, at}),
            R"({"reason":"cache_io","attempts":2,"nextAt":"2026-12-17T10:00:00Z"})");
}

TEST(GameBlockForms, LaunchLoginRefusesAnUnknownKey) {
  EXPECT_FALSE(read_optional_record<payload::LaunchLogin>(R"({"host_instance":"h","login_revision":1,"x":0})"));
  auto login = read_optional_record<payload::LaunchLogin>(R"({"host_instance":"h","login_revision":1})");
  ASSERT_TRUE(login);
  EXPECT_EQ(**login, (payload::LaunchLogin{"h", 1}));
}

TEST(GameBlockForms, CompatibilityAvailabilityText) {
  using payload::LocalizationWarning;
  struct Case {
    CompatibilityAvailability value;
    const char* text;
  };
  // `reason` is written even when unset, as null, while `confirmationReasons` appears only when
  // the list has entries. Reading must turn the missing key back into an empty list.
  const std::vector<Case> cases = {
      {{true, std::nullopt, {}}, R"({"available":true,"reason":null})"},
      {{false, std::string("no_slot"), {LocalizationWarning::version_mismatch, LocalizationWarning::language_slot_skipped}},
       R"({"available":false,"reason":"no_slot","confirmationReasons":["versionMismatch","languageSlotSkipped"]})"},
      {{true, std::nullopt, {LocalizationWarning::legacy_package_unverified_sources}},
       R"({"available":true,"reason":null,"confirmationReasons":["legacyPackageUnverifiedSources"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_compatibility_availability(c.value), c.text);
    EXPECT_EQ(*json::from_text<CompatibilityAvailability>(c.text), c.value);
  }
}

}  // namespace
}  // namespace ridod::games

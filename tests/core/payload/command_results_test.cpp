/*
 * Pins the exact JSON that command results are written as, and checks some lookups and filters
 * over JSON already read. Text written through a `json::Writer` keeps the order of the calls,
 * while an object held as a `json::Value` comes out with its keys sorted. A change to a key's
 * name, order or null handling therefore shows up as a changed literal here. The cases share no
 * state, and each builds its own input.
 */
#include "core/payload/command_results.hpp"

#include <gtest/gtest.h>

#include "core/payload/value_text.hpp"

namespace ridod::payload {
namespace {

using testing::parse;

TEST(FeatureFlagsText, AlwaysAllThreeKeys) {
  EXPECT_EQ(write_feature_flags_text(false, false, false),
            R"({"feedback":false,"errorReports":false,"accountLink":false})");
  // The arguments are positional and share one type, so the compiler can't catch a swap. With
  // true, false, true the single false must land on `errorReports`.
  EXPECT_EQ(write_feature_flags_text(true, false, true), R"({"feedback":true,"errorReports":false,"accountLink":true})");
}

TEST(Poe2ResetResultText, CountsFlatThenStatus) {
  // The numbers fill restored, removed, kept, stale and needsRepair in that order, and the writer
  // puts them at the top level with no object of their own. The status is given as region,
  // canRestore and comes out sorted as canRestore, region.
  Poe2ResetResult result{{3, 1, 0, 2, 1, {"Bundles2/_.index.bin"}}, parse(R"({"region":"tw","canRestore":false})")};
  EXPECT_EQ(write_poe2_reset_result_text(result).value(),
            R"({"restored":3,"removed":1,"kept":0,"stale":2,"needsRepair":1,)"
            R"("needsRepairFiles":["Bundles2/_.index.bin"],"status":{"canRestore":false,"region":"tw"}})");
}

TEST(ToolRemovalStepsText, StepsInOrder) {
  const std::vector<RuntimeStepResult> steps = {{"stop", true, false, std::nullopt, std::nullopt},
                                                {"files", false, true, "in use", "拒绝访问"}};
  const auto text = write_tool_removal_steps_text(steps).value();
  EXPECT_EQ(text, R"({"steps":[{"step":"stop","success":true,"skipped":false,"warning":null,"detail":null},)"
                  R"({"step":"files","success":false,"skipped":true,"warning":"in use","detail":"拒绝访问"}]})");
  // The step record reads back from its own form and refuses a stray key.
  auto tree = parse(text);
  // The steps are read here from a parsed tree, not from text, and must equal the records they
  // were written from.
  EXPECT_EQ(json::from_value<std::vector<RuntimeStepResult>>(*tree.as_object().find("steps")).value(), steps);
  auto stray = json::from_value<RuntimeStepResult>(parse(R"({"step":"x","success":true,"skipped":false,"extra":1})"));
  ASSERT_FALSE(stray.has_value());
  EXPECT_EQ(stray.error().message(),
            "unknown field `extra`, expected one of `step`, `success`, `skipped`, `warning`, `detail`");
}

TEST(DownloadStartedData, OneKey) {
  json::Writer w;
  w.begin_object();
  w.key("event");
  w.string("Started");
  w.key("data");
  // Writes one key and its value into an object the caller has already opened, so the braces and
  // the `data` key around it belong to the caller. The length is the largest u64 and must keep
  // every digit.
  write_download_started_data(w, 18446744073709551615ull);
  w.end_object();
  EXPECT_EQ(w.text(), R"({"event":"Started","data":{"contentLength":18446744073709551615}})");
}

// `E` is deduced from the function and from the value, so a writer paired with another
// enumeration's value does not compile. The result includes the JSON quotes.
template <class E>
std::string word(void (*write)(json::Writer&, E), E value) {
  json::Writer w;
  write(w, value);
  return w.text();
}

TEST(EnumerationWords, EachWordInDeclaredOrder) {
  EXPECT_EQ(write_localization_kind_value(LanternhallLocalizationKind::voice), json::Value("voice"));
  EXPECT_EQ(write_localization_kind_value(LanternhallLocalizationKind::tool), json::Value("tool"));
  EXPECT_EQ(word(write_package_entry_op, PackageEntryOp::replace), R"("replace")");
  EXPECT_EQ(word(write_package_entry_op, PackageEntryOp::add), R"("add")");
  EXPECT_EQ(word(write_drift_state, DriftState::ok), R"("ok")");
  EXPECT_EQ(word(write_drift_state, DriftState::stale), R"("stale")");
  EXPECT_EQ(word(write_build_check, BuildCheck::verify), R"("verify")");
  EXPECT_EQ(word(write_build_check, BuildCheck::disabled), R"("disabled")");
  EXPECT_EQ(word(write_rollback, Rollback::clean), R"("clean")");
  EXPECT_EQ(word(write_rollback, Rollback::pending), R"("pending")");
  // Words are matched by exact case: `Stale` is refused although `stale` is known.
  auto unknown = json::from_text<DriftState>(R"("Stale")");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown variant `Stale`, expected one of `ok`, `unknown`, `stale`");
}

TEST(LocalizationRecordKeys, NineKeysAndTheRestIgnored) {
  const char* keys[] = {"serverRegionId", "platformId", "languageId", "fontId", "version",
                        "installedAt",    "installPath", "releaseAt", "method"};
  // The returned index is the key's position in this list, so the order of the list is part of the
  // check.
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(match_localization_record_key(keys[i]), i);
  EXPECT_EQ(match_localization_record_key("channel"), std::nullopt);
  EXPECT_EQ(match_localization_record_key("Version"), std::nullopt);
  EXPECT_EQ(match_localization_record_key(""), std::nullopt);
}

TEST(EntryMatchesGameAndInstall, Filters) {
  const auto entry = parse(R"({"game":"gta6","installId":"0123abcd","other":1})");
  const auto& o = entry.as_object();
  const json::Object empty;
  // An unset filter asks nothing, so even an empty entry passes when both are unset. A filter that
  // is set needs its key to be there and equal, case included.
  EXPECT_TRUE(entry_matches_game_and_install(empty, std::nullopt, std::nullopt));
  EXPECT_TRUE(entry_matches_game_and_install(o, "gta6", "0123abcd"));
  EXPECT_TRUE(entry_matches_game_and_install(o, "gta6", std::nullopt));
  EXPECT_FALSE(entry_matches_game_and_install(o, "GTA6", std::nullopt));
  EXPECT_FALSE(entry_matches_game_and_install(o, std::nullopt, "other"));
  EXPECT_FALSE(entry_matches_game_and_install(empty, "gta6", std::nullopt));
  const auto numeric = parse(R"({"game":"gta6","installId":1234})");
  // The number 1234 does not match the text "1234". The same entry passes below, because
  // `installId` is not looked at when only the game is asked for.
  EXPECT_FALSE(entry_matches_game_and_install(numeric.as_object(), std::nullopt, "1234"));
  EXPECT_TRUE(entry_matches_game_and_install(numeric.as_object(), "gta6", std::nullopt));
}

}  // namespace
}  // namespace ridod::payload

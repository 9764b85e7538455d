/*
 * Holds the JSON reading and writing of several argument and reply records to exact results. The
 * tests parse a literal, hand the value to a reader and compare either the record it gives or the
 * full refusal text, so a changed word in a refusal fails here. Written text is also read back,
 * which ties the writers to the same key names. The tests share no state and need no order.
 */
#include "games/argument_reply_records.hpp"

#include <gtest/gtest.h>

#include "core/payload/value_text.hpp"

namespace ridod::payload {
namespace {

using testing::parse;

TEST(CompatibilityArgs, ReadsAndRoundTrips) {
  // The three reads below must all equal this record: absent launch options read as none, and an
  // absent skip flag as false.
  const CompatibilityArgs minimal{"v", "i", CompatibilityMode::managed, std::nullopt, false};
  EXPECT_EQ(read_compatibility_args_value(parse(R"({"versionId":"v","installId":"i","mode":"managed"})")).value(),
            minimal);
  // A variant may also come as a map with one key and a null value, so `{"managed":null}` reads
  // the same as `"managed"`.
  EXPECT_EQ(read_compatibility_args_value(parse(R"({"versionId":"v","installId":"i","mode":{"managed":null}})")).value(),
            minimal);
  // An array is read by position. Three elements fill the first three fields, and the two left out
  // take their defaults.
  EXPECT_EQ(read_compatibility_args_value(parse(R"(["v","i","managed"])")).value(), minimal);

  // The options are given with `b` before `a`, but the text below has `a` first: keys are written
  // in ascending order.
  const CompatibilityArgs full{"v", "i", CompatibilityMode::vanilla,
                               LaunchOptionMap{{"b", json::Value(1)}, {"a", parse("[true]")}}, true};
  const auto text = json::to_json_text(full).value();
  EXPECT_EQ(text, R"({"versionId":"v","installId":"i","mode":"vanilla","launchOptions":{"a":[true],"b":1},)"
                  R"("skipSavedLaunchOptions":true})");
  EXPECT_EQ(read_compatibility_args_value(parse(text)).value(), full);
  // An empty map is not the same as an absent one: it reads as options that are set but hold no
  // entries, not as nullopt.
  EXPECT_EQ(read_compatibility_args_value(parse(R"({"versionId":"v","installId":"i","mode":"managed","launchOptions":{}})"))
                .value()
                .launch_options,
            LaunchOptionMap{});
}

TEST(CompatibilityArgs, Refusals) {
  struct Case {
    const char* json;
    const char* text;
  };
  // The second case lacks both ids, and the refusal names only the first of them. Variant names
  // are case sensitive, and null does not count as absent: an optional key has to be left out.
  const Case cases[] = {
      {R"({"versionId":"v","installId":"i"})", "missing field `mode`"},
      {R"({"mode":"managed"})", "missing field `versionId`"},
      {R"({"versionId":"v","installId":"i","mode":"Managed"})",
       "unknown variant `Managed`, expected `managed` or `vanilla`"},
      {R"({"versionId":"v","installId":"i","mode":"managed","launchOptions":null})",
       "invalid type: null, expected a map"},
      {R"({"versionId":"v","installId":"i","mode":"managed","skipSavedLaunchOptions":null})",
       "invalid type: null, expected a boolean"},
      {R"({"versionId":"v","installId":"i","mode":"managed","extra":1})",
       "unknown field `extra`, expected one of `versionId`, `installId`, `mode`, `launchOptions`, "
       "`skipSavedLaunchOptions`"},
      {"7", "invalid type: integer `7`, expected struct CompatibilityArgs"},
  };
  for (const auto& c : cases) {
    auto r = read_compatibility_args_value(parse(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error(), c.text);
  }
}

TEST(SetLaunchOptions, AbsenceIsAThirdState) {
  // The flags have three states, so an absent key must read as nullopt and not collapse into
  // false.
  const auto unset = read_set_launch_options_value(parse(R"({"versionId":"v","installId":"i"})")).value();
  EXPECT_EQ(unset.gentle_alt_f4, std::nullopt);
  EXPECT_EQ(unset.mods_enabled, std::nullopt);
  // One flag is false on purpose: it must be written out, or reading the text back would give
  // nullopt instead.
  const SetLaunchOptions full{"v", "i", LaunchOptionMap{{"k", json::Value("x")}}, false, true};
  const auto text = json::to_json_text(full).value();
  EXPECT_EQ(text,
            R"({"versionId":"v","installId":"i","launchOptions":{"k":"x"},"gentleAltF4":false,"modsEnabled":true})");
  EXPECT_EQ(read_set_launch_options_value(parse(text)).value(), full);

  // Null is no way to say unset; only leaving the key out is.
  auto null_flag = read_set_launch_options_value(parse(R"({"versionId":"v","installId":"i","gentleAltF4":null})"));
  ASSERT_FALSE(null_flag.has_value());
  EXPECT_EQ(null_flag.error(), "invalid type: null, expected a boolean");
  auto extra = read_set_launch_options_value(parse(R"({"versionId":"v","installId":"i","gentle":true})"));
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error(), "unknown field `gentle`, expected one of `versionId`, `installId`, `launchOptions`, "
                           "`gentleAltF4`, `modsEnabled`");
  auto null_map = read_set_launch_options_value(parse(R"({"versionId":"v","installId":"i","launchOptions":null})"));
  ASSERT_FALSE(null_map.has_value());
  EXPECT_EQ(null_map.error(), "invalid type: null, expected a map");
}

TEST(ErrorDetails, SkipsUnknownKeysAndChecksRanges) {
  EXPECT_EQ(visit_error_details_map(json::Object{}).value(), ErrorDetails{});
  // The unknown `hint` is skipped, where the argument records above refuse a key they do not know.
  const auto some = visit_error_details_map(parse(R"({"missingBytes":10,"hint":"x"})").as_object()).value();
  EXPECT_EQ(some, (ErrorDetails{10, std::nullopt, std::nullopt}));
  // By position, null keeps the place of an unset field, so 3 still lands in the third.
  EXPECT_EQ(visit_error_details_seq(parse("[1,null,3]").as_array()).value(), (ErrorDetails{1, std::nullopt, 3}));
  // 4294967295 is the largest u32. One more, in the read below, is refused and not wrapped round
  // to 0.
  const ErrorDetails full{10, 4294967295u, 99};
  EXPECT_EQ(json::from_text<ErrorDetails>(json::to_json_text(full).value()).value(), full);
  auto big = visit_error_details_map(parse(R"({"missingCount":4294967296})").as_object());
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), "invalid value: integer `4294967296`, expected u32");
  // The way the number is written decides: 1.0 is a floating point value and is refused even
  // though it is whole.
  auto floating = visit_error_details_map(parse(R"({"missingBytes":1.0})").as_object());
  ASSERT_FALSE(floating.has_value());
  EXPECT_EQ(floating.error(), "invalid type: floating point `1.0`, expected u64");
}

TEST(Upload, BothKeysRequiredOthersSkipped) {
  const Upload u{"https://up.example/x", "2026-01-01T00:00:00Z"};
  // The extra `id` key is ignored and does not change the record.
  EXPECT_EQ(read_upload_value(parse(R"({"url":"https://up.example/x","expiresAt":"2026-01-01T00:00:00Z","id":1})")).value(), u);
  EXPECT_EQ(read_upload_value(parse(R"(["https://up.example/x","2026-01-01T00:00:00Z"])")).value(), u);
  EXPECT_EQ(read_upload_value(parse(json::to_json_text(u).value())).value(), u);
  auto missing = read_upload_value(parse(R"({"url":"https://up.example/x"})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing field `expiresAt`");
}

TEST(SourceOriginal, OptionalSizeRequiredDigestListOnly) {
  EXPECT_EQ(read_source_original_from_value(parse(R"({"sha256":"ab"})")).value(), (SourceOriginal{std::nullopt, "ab"}));
  // The size comes first by position, although it is the optional field.
  EXPECT_EQ(read_source_original_from_value(parse(R"([5,"ab"])")).value(), (SourceOriginal{5, "ab"}));
  auto no_digest = read_source_original_from_value(parse(R"({"size":5})"));
  ASSERT_FALSE(no_digest.has_value());
  EXPECT_EQ(no_digest.error(), "missing field `sha256`");
  const std::vector<SourceOriginal> list = {{5, "ab"}, {std::nullopt, "cd"}};
  EXPECT_EQ(read_source_original_list(parse(json::to_json_text(list).value())).value(), list);
  // A single record is not taken as a list of one.
  auto not_list = read_source_original_list(parse(R"({"sha256":"ab"})"));
  ASSERT_FALSE(not_list.has_value());
  EXPECT_EQ(not_list.error(), "invalid type: map, expected a sequence");
  // One bad element fails the whole list, even after a good one, and the reason is the element's
  // own.
  auto bad_element = read_source_original_list(parse(R"([{"sha256":"ab"},{"size":-1,"sha256":"cd"}])"));
  ASSERT_FALSE(bad_element.has_value());
  EXPECT_EQ(bad_element.error(), "invalid value: integer `-1`, expected u64");
}

}  // namespace
}  // namespace ridod::payload

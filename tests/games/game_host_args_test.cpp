/*
 * Checks how the arguments of the game host's commands are read, as objects with named keys and as
 * arrays by position, and which texts refusals carry. Records are written, compared with exact
 * text and read back, then compared with shorter inputs that rely on defaults. The handshake
 * timing differs from the others: its reader takes the whole argument object of a command, finds
 * `timing` in it and puts the command's name before each reason.
 */
#include "games/game_host_args.hpp"

#include <gtest/gtest.h>

#include "core/json/block_requests.hpp"
#include "core/payload/value_text.hpp"

namespace ridod::payload {
namespace {

using testing::parse;
using testing::read_failure;

TEST(ScanArgs, RoundTripAndDefaults) {
  // Every field differs from its default here, so a field lost in writing or reading breaks the
  // comparison.
  const ScanArgs full{"s1", true, "v2", SearchDepth::deep, {"D:\\Games"}};
  const auto text = json::to_json_text(full).value();
  EXPECT_EQ(text, R"({"scanId":"s1","automatic":true,"versionId":"v2","depth":"deep","rememberedDirectories":["D:\\Games"]})");
  EXPECT_EQ(json::from_text<ScanArgs>(text).value(), full);

  // The shortest object gives this record: quick depth, no version and no remembered directories.
  const ScanArgs minimal{"s1", false, std::nullopt, SearchDepth::quick, {}};
  EXPECT_EQ(json::from_value<ScanArgs>(parse(R"({"scanId":"s1","automatic":false})")).value(), minimal);
  // For `versionId` null means the same as absent, which does not hold for `depth` or
  // `rememberedDirectories`, as the refusals show.
  EXPECT_EQ(json::from_value<ScanArgs>(parse(R"({"scanId":"s1","automatic":false,"versionId":null})")).value(), minimal);
  // Three elements are enough, since the last two fields have defaults.
  EXPECT_EQ(json::from_value<ScanArgs>(parse(R"(["s1",false,null])")).value(), minimal);
  EXPECT_EQ(json::from_value<ScanArgs>(parse(R"(["s1",true,"v2",{"deep":null},["D:\\Games"]])")).value(), full);
}

TEST(ScanArgs, Refusals) {
  // Two elements are too few: `versionId` may be null, but its place in the array must be there.
  // The text counts all 5 fields, not the 3 required ones.
  EXPECT_EQ(read_failure<ScanArgs>(R"(["s1",false])"), "invalid length 2, expected struct ScanArgs with 5 elements");
  EXPECT_EQ(read_failure<ScanArgs>(R"({"scanId":"s1","automatic":false,"depth":null})"),
            "invalid type: null, expected string or map");
  EXPECT_EQ(read_failure<ScanArgs>(R"({"scanId":"s1","automatic":false,"rememberedDirectories":null})"),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(read_failure<ScanArgs>(R"({"scanId":"s1","automatic":false,"x":1})"),
            "unknown field `x`, expected one of `scanId`, `automatic`, `versionId`, `depth`, `rememberedDirectories`");
  EXPECT_EQ(read_failure<ScanArgs>(R"({"automatic":false})"), "missing field `scanId`");
}

TEST(LaunchArgs, RoundTripAndDefaults) {
  const LaunchArgs full{"v", "i", "plan", "scope", "r1", true, true};
  const auto text = json::to_json_text(full).value();
  EXPECT_EQ(text, R"({"versionId":"v","installId":"i","compatibilityPlanId":"plan","scope":"scope","revision":"r1",)"
                  R"("withoutMods":true,"skipSavedLaunchOptions":true})");
  EXPECT_EQ(json::from_text<LaunchArgs>(text).value(), full);
  const LaunchArgs minimal{"v", "i", std::nullopt, std::nullopt, std::nullopt, false, false};
  // Keys may come in any order.
  EXPECT_EQ(json::from_value<LaunchArgs>(parse(R"({"installId":"i","versionId":"v"})")).value(), minimal);
  // Only the two ids are required, so an array may end after them.
  EXPECT_EQ(json::from_value<LaunchArgs>(parse(R"(["v","i"])")).value(), minimal);
  EXPECT_EQ(json::from_value<LaunchArgs>(parse(R"(["v","i","plan","scope","r1",true,true])")).value(), full);
}

TEST(LaunchArgs, Refusals) {
  // Unlike the `versionId` of a scan, an optional text here refuses null and has to be left out.
  EXPECT_EQ(read_failure<LaunchArgs>(R"({"versionId":"v","installId":"i","revision":null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(read_failure<LaunchArgs>(R"({"versionId":"v","installId":"i","withoutMods":null})"),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(read_failure<LaunchArgs>(R"({"versionId":"v","installId":"i","mods":[]})"),
            "unknown field `mods`, expected one of `versionId`, `installId`, `compatibilityPlanId`, `scope`, "
            "`revision`, `withoutMods`, `skipSavedLaunchOptions`");
  EXPECT_EQ(read_failure<LaunchArgs>(R"(["v"])"), "invalid length 1, expected struct LaunchArgs with 7 elements");
}

TEST(OpenHandshakeTiming, ReadThroughTheCommandArgument) {
  // The value holds the command's arguments, with the timing one level down under its own key.
  const auto args = parse(R"({"timing":{"mountMs":12,"themeAckMs":4294967295}})");
  const auto timing = read_open_handshake_timing(&args).value();
  ASSERT_TRUE(timing.has_value());
  EXPECT_EQ(timing->mount_ms, 12u);
  // The largest u32 must pass unchanged; one more is refused in the next test.
  EXPECT_EQ(timing->theme_ack_ms, 4294967295u);
  EXPECT_EQ(timing->ready_sent_ms, std::nullopt);
  const auto text = json::to_json_text(*timing).value();
  // Unset times are written as null, so the text has all six keys, and the read below turns the
  // nulls back into nullopt.
  EXPECT_EQ(text, R"({"mountMs":12,"readySentMs":null,"readyReceivedMs":null,"bindSentMs":null,"bindReceivedMs":null,)"
                  R"("themeAckMs":4294967295})");
  EXPECT_EQ(json::from_text<OpenHandshakeTiming>(text).value(), *timing);

  // No key and a null both mean that no timing was sent, which is a valid call and no error.
  for (const char* none : {R"({})", R"({"timing":null})"}) {
    const auto v = parse(none);
    EXPECT_EQ(read_open_handshake_timing(&v).value(), std::nullopt);
  }
  const auto empty = parse(R"({"timing":{}})");
  // An empty object is a timing with every time unset, which is not the same as no timing.
  EXPECT_EQ(read_open_handshake_timing(&empty).value(), OpenHandshakeTiming{});
  // Nulls keep the places, so the third element is still `readyReceivedMs`.
  const auto positional = parse(R"({"timing":[1,null,3,null,5,null]})");
  EXPECT_EQ(read_open_handshake_timing(&positional).value()->ready_received_ms, 3u);
}

TEST(OpenHandshakeTiming, Refusals) {
  struct Case {
    const char* args;
    const char* reason;
  };
  // An array must have exactly six elements, and too few and too many are refused with different
  // words. Key names are case sensitive: `mountMS` is an unknown field.
  const Case cases[] = {
      {R"({"timing":{"mountMs":12.0}})", "invalid type: floating point `12.0`, expected u32"},
      {R"({"timing":{"mountMs":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"timing":{"mountMs":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"timing":[1,2,3,4,5]})", "invalid length 5, expected struct OpenHandshakeTiming with 6 elements"},
      {R"({"timing":[1,2,3,4,5,6,7]})", "invalid length 7, expected fewer elements in array"},
      {R"({"timing":"soon"})", R"(invalid type: string "soon", expected struct OpenHandshakeTiming)"},
      {R"({"timing":{"mountMS":1}})",
       "unknown field `mountMS`, expected one of `mountMs`, `readySentMs`, `readyReceivedMs`, `bindSentMs`, "
       "`bindReceivedMs`, `themeAckMs`"},
  };
  for (const auto& c : cases) {
    const auto args = parse(c.args);
    auto r = read_open_handshake_timing(&args);
    ASSERT_FALSE(r.has_value()) << c.args;
    // The prefix is the same for each case, so the table holds only the part that varies.
    EXPECT_EQ(r.error(), std::string("invalid args `timing` for command `block_preview_open_failed`: ") + c.reason);
  }
  // A null pointer stands for a call whose payload was bytes, which has no keys to look in. It is
  // refused, where an object without `timing` reads as none.
  auto bytes = read_open_handshake_timing(nullptr);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), "invalid args `timing` for command `block_preview_open_failed`: command "
                           "block_preview_open_failed expected a value for key timing but the IPC call used a bytes "
                           "payload");
}

TEST(GameHostEmptyArgs, EmptyObjectOnly) {
  EXPECT_TRUE(json::from_value<Empty>(parse("{}")).has_value());
  // A command without arguments still refuses a key it does not know, with a text of its own
  // because there are no names to list.
  EXPECT_EQ(read_failure<Empty>(R"({"installId":"x"})"), "unknown field `installId`, there are no fields");
}

}  // namespace
}  // namespace ridod::payload

// The block preview commands' argument reading and log line, the library
// proof against the accepted list, and the cached package record.
#include <gtest/gtest.h>

#include "commands/block_manifest/library_proof.hpp"
#include "commands/block_manifest/preview_commands.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support_blocks/block_fixture.hpp"

namespace ridod::block_manifest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Feeds JSON argument texts to the block preview commands and checks their answers, refusals and
// log text, then takes library proofs and cached package records through their readers and
// writers. The argument tests start here: a text becomes the JSON value the command receives, and
// a text that does not parse fails the test and yields a default value. The open-failure tests
// read the captured log, because the command answers null whether or not it logged. The proof and
// record tests compare exact JSON, so member names and order count.
json::Value args(std::string_view text) {
  auto value = json::from_text<json::Value>(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// Runs the command with arguments it must accept and returns what was logged meanwhile. The
// capture has to exist before the call and be taken after it. Since null is expected here, a
// caller that finds no log line has seen a silent success, not a refusal.
std::string logged(bool main, const json::Value& a) {
  const ridod::testing::LoggedMessages log;
  auto result = block_preview_open_failed(main, &a);
  const std::string err = log.take();
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(result->is_null());
  return err;
}

TEST(BlockPreviewOpenFailed, LogsOnlyForTheMainViewOfAKnownGame) {
  const auto a = args(R"({"game":"gta6","seq":9,"generation":3,"reason":"ready-timeout","elapsedMs":15000})");
  const std::string line = logged(true, a);
  // The reason arrives as ready-timeout and is logged as ReadyTimeout. The arguments carry no
  // timing at all, so all six steps print None.
  EXPECT_NE(line.find("[blocks] page open failed game=gta6 seq=9 generation=3 reason=ReadyTimeout elapsed_ms=15000 "
                      "mount_ms=None ready_sent_ms=None ready_received_ms=None bind_sent_ms=None "
                      "bind_received_ms=None theme_ack_ms=None"),
            std::string::npos)
      << line;
  // A given step prints as Some(12), while a step left out, such as readySentMs, prints None. The
  // null themeAckMs is accepted as well.
  const auto timed = args(
      R"({"game":"pbz","seq":1,"generation":2,"reason":"permission","elapsedMs":5,"timing":{"mountMs":12,"themeAckMs":null}})");
  EXPECT_NE(logged(true, timed).find("reason=Permission elapsed_ms=5 mount_ms=Some(12) ready_sent_ms=None"),
            std::string::npos);
  // The same arguments that were logged above leave no line when the call does not come from the
  // main view.
  EXPECT_EQ(logged(false, a).find("page open failed"), std::string::npos);
  // Generation 0 and, below, the game poe are answered with null like a logged report but write no
  // line.
  EXPECT_EQ(logged(true, args(R"({"game":"gta6","seq":9,"generation":0,"reason":"invoke","elapsedMs":1})"))
                .find("page open failed"),
            std::string::npos);
  EXPECT_EQ(logged(true, args(R"({"game":"poe","seq":9,"generation":3,"reason":"invoke","elapsedMs":1})"))
                .find("page open failed"),
            std::string::npos);
  // An unknown reason is an argument error, unlike the unknown game above, and the message names
  // the argument.
  const auto bad = args(R"({"game":"gta6","seq":9,"generation":3,"reason":"crash","elapsedMs":1})");
  auto refused = block_preview_open_failed(true, &bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("reason"), std::string::npos);
}

// The timing in array form holds exactly its six steps: a shorter array is
// refused like any other argument error, before anything is logged.
TEST(BlockPreviewOpenFailed, TimingArrayHoldsExactlySixSteps) {
  struct Case {
    const char* timing;
    const char* logged;   // a piece of the line, or none when refused
    const char* refusal;  // the end of the argument message, or none
  };
  // The first row shows that position decides the step: 1, null, 3 fill mount, ready sent and
  // ready received. Too few elements report the length found, such as 5, against the 6 expected;
  // seven give a different message, so the two refusals are told apart.
  const Case cases[] = {
      {"[1,null,3,null,5,null]", "mount_ms=Some(1) ready_sent_ms=None ready_received_ms=Some(3)", nullptr},
      {"[1,2,3,4,5]", nullptr, "invalid length 5, expected struct OpenHandshakeTiming with 6 elements"},
      {"[]", nullptr, "invalid length 0, expected struct OpenHandshakeTiming with 6 elements"},
      {"[1,2,3,4,5,6,7]", nullptr, "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    // The raw string stops after the timing key, so the case's array and the closing brace
    // complete the object.
    const auto a = args(std::string(R"({"game":"gta6","seq":2,"generation":1,"reason":"invoke","elapsedMs":3,"timing":)") +
                        c.timing + "}");
    if (c.logged != nullptr) {
      EXPECT_NE(logged(true, a).find(c.logged), std::string::npos) << c.timing;
      continue;
    }
    const ridod::testing::LoggedMessages log;
    auto refused = block_preview_open_failed(true, &a);
    const std::string err = log.take();
    // The loop captures the log itself here, because logged() expects success and would fail on a
    // refusal.
    ASSERT_FALSE(refused.has_value()) << c.timing;
    EXPECT_EQ(refused.error(),
              std::string("invalid args `timing` for command `block_preview_open_failed`: ") + c.refusal);
    EXPECT_EQ(err.find("page open failed"), std::string::npos) << c.timing;
  }
}

TEST(BlockPreviewPermit, ArgumentsAreReadInOrder) {
  const auto ok = args(R"({"game":"gta6","generation":4,"mode":"unmount"})");
  auto read = read_block_preview_permit_args(&ok);
  ASSERT_TRUE(read.has_value());
  // Reading does not judge the mode: unmount is read without error, and only is_permit_mode turns
  // it down. A caller therefore needs both steps.
  EXPECT_FALSE(is_permit_mode(read->mode));
  EXPECT_TRUE(is_permit_mode("mount-fallback"));
  // A negative number and a number written as a string are both refused, with generation named in
  // the message.
  for (const char* text : {R"({"game":"gta6","generation":-1,"mode":"peek"})",
                           R"({"game":"gta6","generation":"4","mode":"peek"})"}) {
    const auto a = args(text);
    auto refused = read_block_preview_permit_args(&a);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("generation"), std::string::npos) << refused.error();
  }
}

TEST(LibraryProof, RoundTripAndTheAcceptedListBacksIt) {
  LibraryProof proof{ChannelField{ReleaseChannel::production}, "0011223344556677", 3, "{}", "sig"};
  const auto text = write_library_proof(proof);
  EXPECT_EQ(text, R"({"channel":"production","key_id":"0011223344556677","seq":3,"raw":"{}","signature":"sig"})");
  // The proof is read both as an object and, on the next line, as an array whose elements follow
  // the order the writer uses: channel, key_id, seq, raw, signature.
  EXPECT_EQ(*read_library_proof(text), proof);
  EXPECT_EQ(*read_library_proof(R"(["production","0011223344556677",3,"{}","sig"])"), proof);
  EXPECT_FALSE(read_library_proof(R"({"channel":"production","key_id":"x","seq":3,"raw":"","signature":"","more":1})")
                   .has_value());

  testing::TempDir dir;
  auto list_key = testing::TestSigningKey::generate();
  auto state = testing::make_state(list_key, dir.path());
  const Instant now = testing::to_instant(Clock::now());
  // No accepted list: nothing backs the proof.
  EXPECT_FALSE(verify_library_proof(state.get(), proof, "gta6", now).has_value());
  // The copy differs from the proof in its channel alone; it is refused too, as is a proof checked
  // with a null state.
  auto preview = proof;
  preview.channel.value = ReleaseChannel::preview;
  EXPECT_FALSE(verify_library_proof(state.get(), preview, "gta6", now).has_value());
  EXPECT_FALSE(verify_library_proof(nullptr, proof, "gta6", now).has_value());
}

TEST(CachedPackageRecord, DefaultsAndNullPackage) {
  auto read = read_cached_package_record(R"({"version":"1","sha256":"ab","package":null})");
  ASSERT_TRUE(read.has_value());
  // The text has no schemaVersion, which reads as 0 and is then written out explicitly, so the
  // written record has one member more than the text it came from.
  EXPECT_EQ(read->schema_version, 0u);
  EXPECT_FALSE(read->package.has_value());
  EXPECT_EQ(write_cached_package_record(*read), R"({"schemaVersion":0,"version":"1","sha256":"ab","package":null})");
  EXPECT_FALSE(read_cached_package_record(R"({"version":"1","sha256":"ab","version":"2"})").has_value());
  // In array form the schema version comes first, then version, sha256 and package; an object in
  // the last place counts as a present package.
  auto array = read_cached_package_record(R"([2,"1","ab",{"files":1}])");
  ASSERT_TRUE(array.has_value());
  EXPECT_TRUE(array->package.has_value());
}

}  // namespace
}  // namespace ridod::block_manifest

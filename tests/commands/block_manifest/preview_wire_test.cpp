// The forms of the block page commands' answers and refusals, as the front
// end's tests fake them: the page-open failure report through its own
// reader, the permit's offers through the offer's own writer, written into
// tests/wire (see support/wire/recorded_forms.hpp).
#include <gtest/gtest.h>

#include "blocks/permit/permit.hpp"
#include "commands/block_manifest/preview_commands.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::block_manifest {
namespace {

using testing::wire::RecordedForms;

// Runs the open-failure command and the permit's readers and writers on fixed inputs and compares
// the resulting JSON with the checked-in forms. Each test chains named answers and errors onto one
// RecordedForms command, and matches_checked_in at the end of the chain gives the verdict. The
// enum says which result a report must have, so a refusal cannot be recorded as an answer or the
// reverse.
enum class Outcome : std::uint8_t { answered, refused };

// Standard error is captured around the call and thrown away, which keeps the command's output out
// of the test's own. An answer is returned as it is and a refusal as a JSON string of its message,
// so both can be recorded the same way. A text that does not parse fails the test and reaches the
// command as a null pointer.
json::Value reported(Outcome wanted, std::string_view text) {
  auto args = json::from_text<json::Value>(text);
  EXPECT_TRUE(args.has_value()) << text;
  ::testing::internal::CaptureStderr();
  auto result = block_preview_open_failed(true, args ? &*args : nullptr);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.has_value(), wanted == Outcome::answered) << text;
  return result ? std::move(*result) : json::Value(result.error());
}

TEST(PreviewWireForms, AnOpenFailureIsLoggedOrItsArgumentsRefused) {
  // Left without its closing brace, so that a case can append either "}" alone or a timing object
  // followed by it.
  const std::string call = R"({"game":"gta6","seq":4,"generation":7,"reason":"ready-timeout","elapsedMs":30012)";
  using enum Outcome;
  EXPECT_TRUE(RecordedForms::command("block_preview_open_failed")
                  .answer("logged", reported(answered, call + R"(,"timing":{"mountMs":12,"readySentMs":40}})"))
                  .answer("loggedWithoutTiming", reported(answered, call + "}"))
                  .error("unknownTimingKey", reported(refused, call + R"(,"timing":{"mount_ms":12}})"))
                  .error("unknownReason",
                         reported(refused, R"({"game":"gta6","seq":4,"generation":7,"reason":"late","elapsedMs":1})"))
                  .matches_checked_in());
}

TEST(PreviewWireForms, EveryKindOfOfferThePermitAnswers) {
  using blocks::OfferKind;
  blocks::BlockPermit permit;
  // A SHA-256 digest in hex has 64 characters; different letters keep the page's digest and the
  // game's apart in the recorded form.
  permit.primary.page.sha256 = std::string(64, 'a');
  permit.primary.game.sha256 = std::string(64, 'b');
  permit.primary.permission_groups = {"ui", "account", "hardware"};
  permit.primary.features = {"ui", "game"};
  permit.seq = 9;
  auto allowed = blocks::build_block_permit_view("gta6", permit, "1.2.0");
  // Set on the finished view, since the permit built above supplies neither list.
  allowed.tool_ids = {"trellan-map"};
  allowed.enabled_task_groups = {"game"};
  // The offers the peek and the admission build of the other kinds.
  const auto offer = [](OfferKind kind) {
    // Sequence, expiry and eligibility are the same for each kind, so the recorded forms differ
    // only through the kind and what the writer makes of it.
    blocks::BlockPermitOffer o;
    o.kind = kind;
    o.seq = 9;
    o.expires_at = "2026-12-31T00:00:00Z";
    o.eligible = true;
    return o;
  };
  // Goes through the offer's own writer and parses its text back, so the recorded member names are
  // the ones the writer produces. A text that is not JSON ends the test with an exception from
  // value().
  const auto value = [](const blocks::BlockPermitOffer& o) {
    return json::from_text<json::Value>(blocks::write_block_permit_offer(o)).value();
  };
  // Generation and mode are present and only game is missing, so the recorded error is the one for
  // a missing argument.
  const auto without_game = json::from_text<json::Value>(R"({"generation":3,"mode":"peek"})").value();
  EXPECT_TRUE(
      RecordedForms::command("block_preview_permit")
          .answer("allowed", value(allowed))
          .answer("available", value(offer(OfferKind::available)))
          .answer("notOffered", value(offer(OfferKind::not_offered)))
          .answer("changed", value(offer(OfferKind::changed)))
          .answer("disabled", value(blocks::build_block_permit_view("gta6", blocks::PermitDisabled{4}, "1.2.0")))
          .answer("expired", value(offer(OfferKind::expired)))
          .answer("unavailable", value(blocks::build_block_permit_view("gta6", std::monostate{}, "1.2.0")))
          .error("missingArgument", json::Value(read_block_preview_permit_args(&without_game).error()))
          .matches_checked_in());
}

}  // namespace
}  // namespace ridod::block_manifest

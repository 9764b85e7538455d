// The forms of the Path of Exile language commands of both games and of
// their progress events, as the front end's tests fake them: written here
// by the commands' bodies on fixture clients into tests/wire (see
// support/wire/recorded_forms.hpp).
//
// An answer carries values of the moment and of the temporary home (plan
// ids, expiry and verification times, the client's folder); they are held
// at one value each, so that the record stays one text. Keys and types are
// the bodies' own.
#include "commands/poe_language/download_job.hpp"
#include "commands/poe_language/language_forms.hpp"
#include "commands/poe_language/localization_download.hpp"
#include "commands/poe_language/poe2_home.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::poe_language::test {
namespace {

using testing::wire::RecordedForms;

// Forward slashes, with no trailing one. The download relays further down are given this folder
// directly and their payloads skip steady, so both ways lead to the same text in the records.
constexpr std::string_view player_folder = "C:/Games/Path of Exile";

// The value with the home's client folder written as a player's folder and
// the moment's values held.
json::Value steady(json::Value value, const std::string& client) {
  // Only the first occurrence of the folder is replaced and the rest of the text is kept: with
  // client "/tmp/h/game", "/tmp/h/game/Content.ggpk" becomes "C:/Games/Path of
  // Exile/Content.ggpk". The client must not be empty, since an empty text is found at position 0
  // and the player's folder would then be put before every string.
  if (value.is_string()) {
    std::string text = value.as_string();
    if (auto at = text.find(client); at != std::string::npos) text.replace(at, client.size(), player_folder);
    return json::Value(std::move(text));
  }
  // Arrays and objects are rebuilt from their steadied items, so a folder or a plan id is reached
  // at any depth.
  if (value.is_array()) {
    json::Array out;
    for (auto& item : value.as_array()) out.push_back(steady(std::move(item), client));
    return json::Value(std::move(out));
  }
  // Numbers, booleans and null pass unchanged. A moment's value can only be held in the object
  // branch below, where its key is known.
  if (!value.is_object()) return value;
  json::Object out;
  for (auto& [key, item] : value.as_object()) {
    // The value is replaced only when it has the expected type. A null planId falls through to the
    // last branch and stays null, so the record still shows that difference. Sixty-four 'c' is
    // also the id asking_forms writes, which keeps the plans of the bodies and of the writer
    // alike.
    if (key == "planId" && item.is_string()) {
      out.insert_or_assign(key, std::string(64, 'c'));
    } else if ((key == "expiresAt" || key == "verifiedAt") && item.is_number()) {
      // A verifiedAt can come as a number or as a string, and each is held at a value of its own
      // type, so that a change of type still changes the record.
      out.insert_or_assign(key, 1'767'139'200);
    } else if (key == "verifiedAt" && item.is_string()) {
      out.insert_or_assign(key, "2026-12-31T00:00:00Z");
    } else {
      out.insert_or_assign(key, steady(std::move(item), client));
    }
  }
  return json::Value(std::move(out));
}

// Runs the first game's commands on the base fixture's client and passes both answers and event
// payloads through steady before they are recorded.
class LanguageWireForms : public LanguageHome {
protected:
  // The extra text is spliced into the install's arguments as JSON members, such as
  // "serverRegionId":5. For an expected failure the value returned is the error, in the same held
  // form. A wrong outcome is only reported, not fatal, because a function that returns a value
  // cannot use ASSERT. The plan id in the result is already replaced, so a test that wants to
  // apply a plan has to use call itself.
  json::Value answer_of(std::string name, std::string extra = "", bool expected_ok = true) {
    auto answer = call(name, install_args(std::move(extra)));
    EXPECT_EQ(answer.ok, expected_ok) << name << ": " << answer.text();
    // The value is moved out here, so the message above must have read the answer's text first.
    return steady(std::move(answer.value), install());
  }
  // The payloads of the event so far, by their phase (the last of each).
  std::map<std::string, json::Value> payloads(std::string_view event, std::string_view key) {
    // A payload with an operation is named "operation:phase", one without it by the phase alone,
    // so the same phase of two operations keeps two entries. The map also sorts the names, which
    // makes the record's order independent of the order of the events.
    std::map<std::string, json::Value> out;
    for (auto& e : events()) {
      if (e.name != event) continue;
      const auto* word = member(e.payload, key);
      const auto* operation = member(e.payload, "operation");
      // Every payload of the event must carry the key as a string, because it is read without a
      // check for absence.
      const std::string name = (operation ? operation->as_string() + ":" : std::string()) + word->as_string();
      out.insert_or_assign(name, steady(e.payload, install()));
    }
    return out;
  }
};

// The same helper over the second game's home. The two fixtures have different bases, and the
// second game's progress is gathered inside its test.
class Poe2WireForms : public Poe2Home {
protected:
  json::Value answer_of(std::string name, std::string extra = "", bool expected_ok = true) {
    auto answer = call(name, install_args(std::move(extra)));
    EXPECT_EQ(answer.ok, expected_ok) << name << ": " << answer.text();
    return steady(std::move(answer.value), install());
  }
};

// The record is taken by non-const reference, so a caller must first give it a name: a temporary
// from RecordedForms::event would not bind. The reference is handed back so that
// matches_checked_in can follow in the same expression.
RecordedForms& with_payloads(RecordedForms& record, const std::map<std::string, json::Value>& payloads) {
  for (const auto& [name, payload] : payloads) record.payload(name, payload);
  return record;
}

// What the fixture clients never reach (files skipped, confirmations asked,
// rollbacks offered, an official repair needed), from the writers.
struct AskingForms {
  // Both are finished JSON from the writers. They are mostly recorded without steady, so the
  // values put into them must already be fixed ones.
  json::Value status;
  json::Value plan;
};
AskingForms asking_forms() {
  namespace pl = poe_localization;
  using ledger::LocalizationWarning;
  // One fact in the ok state, reused for three of the four places below. The remaining place gets
  // a default Fact, so the record shows both a filled and an unfilled one.
  const pl::Fact patched{"zh-CN", "ledger", "2026-12-31T00:00:00Z", pl::FactState::ok};
  pl::LocalizationStatusView status;
  status.mechanism = "bundles2";
  status.localization = pl::LocalizationFacts{patched, patched, pl::Fact{}, patched};
  // The two languages take opposite shapes: one refused with a reason and no warnings, the other
  // available with a warning and no reason.
  status.tw = pl::CompatibilityAvailability{false, pl::AvailabilityReason::restore_required, {}};
  status.cn = pl::CompatibilityAvailability{true, std::nullopt, {LocalizationWarning::version_mismatch}};
  status.rollback_versions = {"3.25.0", "3.24.9"};
  status.official_repair_required = true;
  // The plan below copies this list, so it has to be set before the plan is filled.
  status.skipped_files = {{"Data/Balance/Words.datc64", ledger::LocalizationPlanProblem::source_changed}};
  status.compatibility_confirmation =
      ledger::CompatibilityConfirmation{{LocalizationWarning::legacy_package_unverified_sources}, std::string(64, 'e')};
  pl::LocalizationPlanView plan;
  // The same sixty-four characters that steady writes for a body's plan id, since this plan is
  // recorded as it stands.
  plan.plan_id = std::string(64, 'c');
  plan.language = ledger::Language::zh_cn;
  plan.version = "0.5.5";
  plan.expires_at = 1'767'139'200;
  plan.source_index_sha256 = std::string(64, 'a');
  plan.targets = {{"Bundles2/Data/Base.bundle.bin", 4096, std::string(64, 'b'), std::string(64, 'd')}};
  // A copy of the targets just set. Moving this line above them would leave the list empty.
  plan.physical_files = plan.targets;
  plan.requires_irreversible_confirmation = true;
  plan.confirmation_reasons = {LocalizationWarning::version_mismatch, LocalizationWarning::language_slot_skipped};
  plan.skipped_files = status.skipped_files;
  // 2'362'232'013 is greater than 2'147'483'647, so a number cut to a signed 32-bit integer on its
  // way to JSON would show up as a changed record.
  plan.poe2_summary = pl::Poe2PlanSummary{"123", "122", std::string(64, 'f'), 2'362'232'013, false};
  return {status_json(status), plan_json(plan)};
}

// Both languages offered with nothing to confirm, over a patch the game has
// since changed (its facts stale), from the writer.
json::Value offered_status() {
  namespace pl = poe_localization;
  // The same fact as in asking_forms except for its state, so a difference between the two in the
  // localization part comes from staleness alone.
  const pl::Fact stale{"zh-CN", "ledger", "2026-12-31T00:00:00Z", pl::FactState::stale};
  pl::LocalizationStatusView status;
  status.mechanism = "bundles2";
  status.localization = pl::LocalizationFacts{stale, stale, pl::Fact{}, stale};
  status.tw = pl::CompatibilityAvailability{true, std::nullopt, {}};
  status.cn = pl::CompatibilityAvailability{true, std::nullopt, {}};
  return status_json(status);
}

// Both languages offered, each with what it asks to confirm first, from
// the writer: the front end reads either language's reasons alike.
json::Value confirming_status() {
  namespace pl = poe_localization;
  using ledger::LocalizationWarning;
  const pl::Fact patched{"zh-CN", "ledger", "2026-12-31T00:00:00Z", pl::FactState::ok};
  pl::LocalizationStatusView status;
  status.mechanism = "bundles2";
  status.localization = pl::LocalizationFacts{patched, patched, pl::Fact{}, patched};
  // The two languages carry different warnings, so a writer that swapped them or used one list for
  // both would change the record.
  status.tw = pl::CompatibilityAvailability{true, std::nullopt, {LocalizationWarning::version_mismatch}};
  status.cn = pl::CompatibilityAvailability{true, std::nullopt, {LocalizationWarning::language_slot_skipped}};
  return status_json(status);
}

// The steps share one client and their order counts: the first status is read before anything is
// applied, the later one after the apply and before the reset. All answers are gathered first, and
// the records are compared at the end.
TEST_F(LanguageWireForms, TheFirstGamesRoadFromStatusToResetAnswersThroughItsBodies) {
  const auto status = answer_of("poe_get_localization_status", R"("serverRegionId":null)");
  const auto status_of_region = answer_of("poe_get_localization_status", R"("serverRegionId":5)");
  // The first game accepts region 5 and null but refuses 7, which the second game's test uses as a
  // good region.
  const auto bad_region = answer_of("poe_get_localization_status", R"("serverRegionId":7)", false);
  const auto plan = answer_of("poe_prepare_language_patch", R"("language":"zh-TW")");
  // Prepared once more through call, because answer_of has already overwritten the id in plan with
  // the held text, and the apply needs the real one.
  const auto plan_id = call("poe_prepare_language_patch", install_args(R"("language":"zh-TW")"));
  ASSERT_TRUE(plan_id.ok) << plan_id.text();
  const auto applied = answer_of("poe_apply_language_patch",
                                 R"("planId":")" + member(plan_id.value, "planId")->as_string() + R"(")");
  const auto unknown_plan = answer_of("poe_apply_language_patch", R"("planId":"00")", false);
  const auto status_applied = answer_of("poe_get_localization_status", R"("serverRegionId":null)");
  // Taken before the reset, so that no event of the reset gets into the record of this road.
  const auto progress = payloads("poe://localization-progress", "phase");
  const auto reset = answer_of("poe_reset_localization", R"("method":null)");
  // A second reset directly after the first is expected to succeed as well, and its answer is
  // recorded under its own name.
  const auto reset_again = answer_of("poe_reset_localization", R"("method":null)");
  // The running state covers this one call, so the refusal comes from the running game. It is
  // switched off again at once.
  set_game_running(true);
  const auto running = answer_of("poe_reset_localization", R"("method":null)", false);
  set_game_running(false);

  const auto asking = asking_forms();
  // The answers notApplied, ofRegion and applied come from the command's body on the fixture
  // client. The other three come from the writers, for states this client does not reach.
  EXPECT_TRUE(RecordedForms::command("poe_get_localization_status")
                  .answer("notApplied", status)
                  .answer("repairAndConfirmations", asking.status)
                  .answer("ofRegion", status_of_region)
                  .answer("applied", status_applied)
                  .answer("bothOffered", offered_status())
                  .answer("bothConfirming", confirming_status())
                  .error("invalidRegion", bad_region)
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("poe_prepare_language_patch")
                  .answer("plan", plan)
                  .answer("asksConfirmation", asking.plan)
                  .matches_checked_in());
  // An apply is recorded with status forms too, so the writers' three statuses stand here beside
  // the body's own answer.
  EXPECT_TRUE(RecordedForms::command("poe_apply_language_patch")
                  .answer("applied", applied)
                  .answer("appliedSkipping", asking.status)
                  .answer("appliedOverStale", offered_status())
                  .answer("appliedConfirming", confirming_status())
                  .error("unknownPlan", unknown_plan)
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("poe_reset_localization")
                  .answer("restored", reset)
                  .answer("again", reset_again)
                  .error("gameRunning", running)
                  .matches_checked_in());
  // A named variable, because with_payloads needs an lvalue and hands back a reference to it.
  auto localization_progress = RecordedForms::event("poe://localization-progress");
  EXPECT_TRUE(with_payloads(localization_progress, progress).matches_checked_in());
}

// The method "zip" in place of null leads to a failure here. The answer itself is dropped: what is
// recorded is the trail of events the attempt left behind, named by "stage" and not by "phase".
TEST_F(LanguageWireForms, AResetWithoutAReceiptTakesTheLedgersRoadWithItsOwnProgress) {
  // Nothing was ever installed: the road starts, then finds no backup.
  answer_of("poe_reset_localization", R"("method":"zip")", false);
  auto legacy_progress = RecordedForms::event("poe://progress");
  EXPECT_TRUE(with_payloads(legacy_progress, payloads("poe://progress", "stage")).matches_checked_in());
}

TEST_F(LanguageWireForms, TheDownloadsAnswerTheFreshStatusAndTheCancelWhetherOneRan) {
  // Each game gets a region it accepts (5 for the first, 7 for the second), so that the operation
  // id "../x" with its dots and slash is the only thing left to refuse.
  const auto bad_operation =
      answer_of("poe_download_language_package", R"("serverRegionId":5,"operationId":"../x")", false);
  const auto bad_operation_two =
      answer_of("poe2_download_language_package", R"("serverRegionId":7,"operationId":"../x")", false);
  // The download's answer is the status of the install with its region,
  // as the status command gives it: before the package is stored, and with
  // the entries available once it is.
  const auto fresh = answer_of("poe_get_localization_status", R"("serverRegionId":5)");
  // The status form with default client fields laid over it, as the second game's download gives
  // it.
  const auto ready = steady(client_json(asking_forms().status, {}), install());
  // The busy and cancelled errors are built from the shared text constants, so no transfer has to
  // be started or raced to record them.
  EXPECT_TRUE(RecordedForms::command("poe_download_language_package")
                  .answer("downloaded", fresh)
                  .answer("downloadedAvailable", asking_forms().status)
                  .answer("downloadedBothOffered", offered_status())
                  .answer("downloadedConfirming", confirming_status())
                  .error("invalidOperation", bad_operation)
                  .error("busy", json::Value(std::string(shell::package_download_busy_text)))
                  .error("cancelled", json::Value(std::string(download_cancelled_text)))
                  .matches_checked_in());
  // The true answer is written by hand, since no download runs in this fixture. The answer for
  // none running and the error for a missing operationId come from the command's body. Both games
  // go through the same expectations, and the trace tells which name failed.
  for (const auto* name : {"poe_cancel_language_download", "poe2_cancel_language_download"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(RecordedForms::command(name)
                    .answer("cancelled", json::Value(true))
                    .answer("noneRunning", answer_of(name, R"("operationId":"op-1")"))
                    .error("missingOperation", answer_of(name, "", false))
                    .matches_checked_in());
  }
  // Filled in loop order: 0 and 1 are the first game's payloads, 2 and 3 the second's, and within
  // each game the plain progress precedes the cached one. The records below rely on these
  // positions.
  std::vector<json::Value> sent;
  for (const auto game : {shell::PoeGame::poe1, shell::PoeGame::poe2}) {
    const shell::LocalizationDownloadProgressRelay relay(
        std::string(player_folder), game == shell::PoeGame::poe1 ? 5 : 7, "op-1", game,
        [&](std::string_view, json::Value payload) { sent.push_back(std::move(payload)); });
    // First 1 MiB of 8 MiB with the cached flag off, then the full 8 MiB with it on, so both
    // values of the flag are recorded.
    relay(shell::write_internal_download_progress(1'048'576, 8'388'608, false));
    relay(shell::write_internal_download_progress(8'388'608, 8'388'608, true));
  }
  // Fatal, because the records below index up to sent[3].
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(RecordedForms::event("poe://localization-download-progress")
                  .payload("downloading", sent[0])
                  .payload("fromCache", sent[1])
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::event("poe2://localization-download-progress")
                  .payload("downloading", sent[2])
                  .payload("fromCache", sent[3])
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("poe2_download_language_package")
                  .answer("downloaded", fresh)
                  .answer("downloadedAvailable", ready)
                  .error("invalidOperation", bad_operation_two)
                  .error("busy", json::Value(std::string(shell::package_download_busy_text)))
                  .matches_checked_in());
}

// A walk over one Steam client: status, prepare, apply and reset, after which the client is turned
// into other kinds of install. The changes on disk build on each other, so a step cannot be moved
// without changing the answers after it.
TEST_F(Poe2WireForms, TheSecondGamesRoadAnswersThroughItsBodies) {
  const auto steam = answer_of("poe2_get_localization_status", R"("serverRegionId":null)");
  // This status and the refused prepare after it must come before store_package, since they record
  // the state in which region 7 has no package.
  const auto waiting = answer_of("poe2_get_localization_status", R"("serverRegionId":7)");
  const auto nothing_stored = answer_of("poe2_prepare_language_patch", R"("serverRegionId":7)", false);
  store_package(7);
  const auto plan = answer_of("poe2_prepare_language_patch", R"("serverRegionId":7)");
  const auto prepared = call("poe2_prepare_language_patch", install_args(R"("serverRegionId":7)"));
  ASSERT_TRUE(prepared.ok) << prepared.text();
  const std::string plan_id = member(prepared.value, "planId")->as_string();
  // The id is a real one from the prepare above, so what is refused here is the missing
  // confirmIrreversible and not an unknown plan.
  const auto unconfirmed = answer_of("poe2_apply_language_patch", R"("planId":")" + plan_id + R"(")", false);
  // The confirmed apply gets an id from a new prepare and does not reuse the one that was just
  // refused.
  const auto again = call("poe2_prepare_language_patch", install_args(R"("serverRegionId":7)"));
  ASSERT_TRUE(again.ok) << again.text();
  const auto applied = answer_of("poe2_apply_language_patch",
                                 R"("planId":")" + member(again.value, "planId")->as_string() +
                                     R"(","confirmIrreversible":true)");
  // Has to be read between the apply and the reset.
  const auto applied_status = answer_of("poe2_get_localization_status", R"("serverRegionId":7)");
  const auto reset = answer_of("poe2_reset_localization");
  // Collected after the reset, so it holds the events of both operations. The name
  // "operation:phase" keeps a phase that occurs in both from overwriting itself. The installs
  // tried further down come too late to add to it.
  std::map<std::string, json::Value> progress;
  for (auto& e : events()) {
    if (e.name != "poe2://localization-progress") continue;
    progress.insert_or_assign(member(e.payload, "operation")->as_string() + ":" + member(e.payload, "phase")->as_string(),
                              steady(e.payload, install()));
  }
  // A file under .egstore is enough for the status to be recorded as Epic's. The folder is removed
  // again before Content.ggpk is written, so that the next status sees only the second marker.
  testing::write_bytes(client() / ".egstore" / "x", "");
  const auto epic = answer_of("poe2_get_localization_status");
  stdfs::remove_all(client() / ".egstore");
  testing::write_bytes(client() / "Content.ggpk", "");
  const auto official = answer_of("poe2_get_localization_status");
  // Content.ggpk is still in place, so the reset is refused and recorded as notSteam.
  const auto official_reset = answer_of("poe2_reset_localization", "", false);

  // A Steam install whose language slot stayed off, with files skipped and
  // confirmations asked: the client fields over the first game's forms.
  Poe2ClientFields slot_off;
  slot_off.region = "steam";
  slot_off.client_build = "123";
  slot_off.can_restore = true;
  slot_off.steam = true;
  slot_off.language_slot_enabled = false;
  slot_off.partial_patch_version = "0.5.4";
  // One value for two records: the status command's steamSlotOff and the apply command's
  // appliedSlotOff.
  const auto partial = client_json(asking_forms().status, slot_off);
  EXPECT_TRUE(RecordedForms::command("poe2_get_localization_status")
                  .answer("steam", steam)
                  .answer("steamSlotOff", partial)
                  .answer("steamPackageNotDownloaded", waiting)
                  .answer("steamApplied", applied_status)
                  .answer("epic", epic)
                  .answer("official", official)
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("poe2_prepare_language_patch")
                  .answer("plan", plan)
                  .answer("asksConfirmation", asking_forms().plan)
                  .error("nothingStored", nothing_stored)
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("poe2_apply_language_patch")
                  .answer("applied", applied)
                  .answer("appliedSlotOff", partial)
                  .error("unconfirmed", unconfirmed)
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("poe2_reset_localization")
                  .answer("restored", reset)
                  .error("notSteam", official_reset)
                  .matches_checked_in());
  auto progress_record = RecordedForms::event("poe2://localization-progress");
  EXPECT_TRUE(with_payloads(progress_record, progress).matches_checked_in());
}

}  // namespace
}  // namespace ridod::poe_language::test

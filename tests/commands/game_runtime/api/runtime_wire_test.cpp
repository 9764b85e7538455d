// The forms of the runtime's status, check and full-screen answers and of
// the "game-runtime-state" and "game-files-changed" events, as the front
// end's tests fake them: written here by the runtime's own bodies and
// writers into tests/wire (see support/wire/recorded_forms.hpp).
#include <gtest/gtest.h>

#include <future>

#include "commands/game_runtime/api/ensure.hpp"
#include "core/async/runtime.hpp"
#include "runtime_scene.hpp"
#include "support/wire/body_answers.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::runtime_api::test {
namespace {

using namespace std::chrono_literals;
using ridod::testing::wire::answered;
using ridod::testing::wire::call_body;
using ridod::testing::wire::RecordedForms;
using ridod::testing::wire::refused;

// Compares JSON answers and event payloads with the checked-in records. Some come from a command
// body run through call_body on a real scene, some from a status turned into JSON directly, and a
// few are plain literals. Event payloads are emitted into a scene, collected by name and parsed
// back by this helper, so what is compared is what the emit hook received.
json::Value seen_payload(const SeenEvent& event) { return json::from_text<json::Value>(event.payload).value(); }

TEST(RuntimeWireForms, StatusCheckAndFullScreenThroughTheirBodies) {
  async::Runtime runtime{async::Runtime::Options{1, 2}};
  RuntimeScene scene;
  // A copy, but its hooks still point at the scene, so the status body sees what the ensure below
  // does through scene.services_.
  auto services = std::make_shared<const RuntimeServices>(scene.services_);
  const auto status = [&](shell::CommandCall c) { answer_runtime_status_command(std::move(c), services, runtime); };
  const json::Value args = json::Object{{"game", "lostark"}, {"root", scene.root()}};
  // Asked before the ensure, while nothing is placed; the same call after it gives the "placed"
  // form. Swapping the steps would record the wrong answer under both names.
  const auto preparing = answered(call_body("runtime_status", status, args));
  // This checks that the ensure returned a status, not which one; a runtime that was not placed
  // shows up as a mismatch in the "placed" record.
  ASSERT_TRUE(ensure_runtime_and_report(scene.services_, "lostark", scene.root(), "page"));
  const auto placed = answered(call_body("runtime_status", status, args));
  // The first two answers depend on the scene's disk. The other statuses are built by hand, so no
  // running game or refused access has to be arranged. The error comes from the body, called
  // without "root".
  EXPECT_TRUE(RecordedForms::command("runtime_status")
                  .answer("preparing", preparing)
                  .answer("placed", placed)
                  .answer("gameRunning",
                          runtime_status_value(runtime_status_of(RuntimeState::blocked, RuntimeBlockReason::game_running)))
                  .answer("consent",
                          runtime_status_value(runtime_status_of(RuntimeState::waiting, RuntimeBlockReason::consent)))
                  .answer("repairing", runtime_status_value(runtime_status_of(RuntimeState::repairing)))
                  .answer("failed", runtime_status_value(RuntimeStatus{
                                        RuntimeState::failed,
                                        Detail{RuntimeBlockReason::access_denied, 5, "拒绝访问。"}}))
                  .error("missingArgument", refused(call_body("runtime_status", status, json::Object{{"game", "lostark"}})))
                  .matches_checked_in());

  const auto check = [&](shell::CommandCall c) { answer_runtime_check_command(std::move(c), services, runtime); };
  // No check is started here: the null answer is a literal, and the body runs just for the refusal
  // of a root that is not absolute.
  EXPECT_TRUE(RecordedForms::command("runtime_check")
                  .answer("started", json::Value(nullptr))
                  .error("invalidFolder", refused(call_body("runtime_check", check, json::Object{{"game", "lostark"}, {"root", "relative"}})))
                  .matches_checked_in());

  const auto fullscreen = [&](shell::CommandCall c) {
    answer_is_exclusive_fullscreen_command(std::move(c), nullptr, runtime);
  };
  // The body's answer is recorded as "windowed", so it has to be the same wherever the test runs;
  // the true form is a literal.
  EXPECT_TRUE(RecordedForms::command("is_exclusive_fullscreen")
                  .answer("windowed", answered(call_body("is_exclusive_fullscreen", fullscreen, json::Object{})))
                  .answer("fullscreen", json::Value(true))
                  .matches_checked_in());
}

TEST(RuntimeWireForms, StateAndFilesEventsAsTheRuntimePublishesThem) {
  RuntimeScene scene;
  // A root named as the page names it, so that the record does not hold
  // the scene's temporary folder.
  const std::string root = "D:\\SteamLibrary\\steamapps\\common\\LOST ARK";
  emit_game_runtime_state(scene.services_, "lostark", root, runtime_status_of(RuntimeState::placed));
  emit_game_runtime_state(scene.services_, "lostark", root,
                          runtime_status_of(RuntimeState::blocked, RuntimeBlockReason::game_running));
  // The second value of the detail is sent as "osCode", here 112, and the third as "message".
  emit_game_runtime_state(scene.services_, "lostark", root,
                          RuntimeStatus{RuntimeState::failed, Detail{RuntimeBlockReason::disk_full, 112, "磁盘空间不足。"}});
  // The running check's answer while the game runs: placing waits for it.
  emit_game_runtime_state(scene.services_, "lostark", root,
                          runtime_status_of(RuntimeState::waiting, RuntimeBlockReason::game_running));
  emit_game_files_changed(scene.services_, "lostark", root);
  const auto states = scene.events_named(runtime_state_event);
  const auto files = scene.events_named(game_files_changed_event);
  // The indexes below follow the order of the four emits above, so a wrong count must end the test
  // before they are used.
  ASSERT_EQ(states.size(), 4u);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(RecordedForms::event(std::string(runtime_state_event))
                  .payload("placed", seen_payload(states[0]))
                  .payload("gameRunning", seen_payload(states[1]))
                  .payload("failed", seen_payload(states[2]))
                  .payload("waitingForTheGame", seen_payload(states[3]))
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::event(std::string(game_files_changed_event))
                  .payload("changed", seen_payload(files[0]))
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::runtime_api::test

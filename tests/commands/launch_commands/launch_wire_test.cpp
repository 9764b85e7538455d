// The forms of the launch commands' answers and of the "game-process"
// event, as the front end's tests fake them: written here by the commands'
// own bodies and writers into tests/wire (see
// support/wire/recorded_forms.hpp).
#include <gtest/gtest.h>

#include <future>

#include "commands/launch/launch_target.hpp"
#include "commands/launch/process_rules.hpp"
#include "commands/launch_commands/launch_commands.hpp"
#include "core/async/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/wire/body_answers.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::launch_commands {
namespace {

using namespace std::chrono_literals;
using testing::wire::RecordedForms;
using Snapshot = Result<std::vector<platform::RunningProcess>, IoError>;

// Addresses from launches and folders from the folder command land in the same list, in call
// order, and nothing is really opened.
class OpenedAddresses final : public platform::AddressOpener {
public:
  Result<void, std::string> open_address(std::string_view address) override {
    opened.emplace_back(address);
    return ok;
  }
  Result<void, std::string> open_folder(const std::string& folder) override { return open_address(folder); }
  std::vector<std::string> opened;
};

// The bodies over services that open addresses into a list, find one
// lead ("lead-vk") and see one game running.
struct WireRig {
  async::Runtime runtime{async::Runtime::Options{1, 2}};
  std::shared_ptr<LaunchCommandServices> services = std::make_shared<LaunchCommandServices>();
  std::shared_ptr<OpenedAddresses> opener = std::make_shared<OpenedAddresses>();

  WireRig() {
    services->launch.ports.opener = opener;
    // Ignores the game key and looks at the lead alone. An unknown lead is a successful answer
    // without a target, which is not the same as the lookup itself failing.
    services->launch.find_lead_target = [](std::string_view, std::string_view lead)
        -> Result<std::optional<launch::LaunchTarget>, std::string> {
      if (lead == "lead-vk") return std::optional<launch::LaunchTarget>(launch::UrlTarget{"vkplay://play/0.2000811"});
      return std::optional<launch::LaunchTarget>();
    };
    // An install that opens through its store, one with no target, and
    // one whose target is no address a launch may open.
    services->launch.find_target = [](std::string_view, std::string_view folder)
        -> Result<std::optional<launch::LaunchTarget>, std::string> {
      if (folder == "/g/vk") return std::optional<launch::LaunchTarget>(launch::UrlTarget{"vkplay://play/0.2000811"});
      // The lookup succeeds here, so the refusal recorded as "unusableTarget" comes from the
      // launch judging the address, not from a missing target.
      if (folder == "/g/odd") return std::optional<launch::LaunchTarget>(launch::UrlTarget{"javascript:alert(1)"});
      return std::optional<launch::LaunchTarget>();
    };
    // Lists one process, whose image lies below /g/PoE. That makes the same poe1 request answer
    // true for that folder and false for another.
    services->snapshot = [] {
      platform::RunningProcess p;
      p.pid = 5;
      p.name = "PathOfExile.exe";
      p.image = "/g/PoE/PathOfExile.exe";
      p.user_id = platform::current_user_id();
      p.creation = 5;
      return Snapshot(std::vector{p});
    };
  }

  // call_body builds the CommandCall from the name and payload, and the lambda adds this rig's
  // runtime and services. The reply stays a JSON value, because the recorded forms take values and
  // not text.
  std::pair<bool, json::Value> call(std::string command, LaunchCommandBody body, json::Value payload) {
    auto reply = testing::wire::call_body(
        std::move(command), [&](shell::CommandCall call) { body(std::move(call), runtime, services); },
        std::move(payload));
    return {reply.ok, std::move(reply.value)};
  }
  // Returns the value of a call that has to succeed. The check is non-fatal because gtest's fatal
  // ones cannot be used in a function that returns a value; on failure the reply's text is printed
  // and the value still goes back.
  json::Value answer(std::string command, LaunchCommandBody body, json::Value payload) {
    auto [ok, value] = call(std::move(command), body, std::move(payload));
    EXPECT_TRUE(ok) << json::to_text(value);
    return value;
  }
  // The counterpart for calls that have to be rejected, so a body that wrongly succeeds cannot
  // pass unnoticed as an error form.
  json::Value error(std::string command, LaunchCommandBody body, json::Value payload) {
    auto [ok, value] = call(std::move(command), body, std::move(payload));
    EXPECT_FALSE(ok) << json::to_text(value);
    return value;
  }
};

// Wraps a fixed text as a JSON string, for a rejection that is taken from its constant and not
// from a call.
json::Value text(std::string_view words) { return json::Value(std::string(words)); }

TEST(LaunchWireForms, LaunchesAnswerNothingOrRejectWithTheirText) {
  WireRig rig;
  ridod::testing::TempDir home;
  // Each chain gathers the named forms of one command and is checked once at its end. The three
  // forms here come from a known lead, an unknown one and a payload without leadId.
  EXPECT_TRUE(RecordedForms::command("launch_game_lead")
                  .answer("launched",
                          rig.answer("launch_game_lead", answer_launch_game_lead_call, json::Object{{"gameKey", "lostark"},
                                                                                {"leadId", "lead-vk"}}))
                  .error("noTarget", rig.error("launch_game_lead", answer_launch_game_lead_call,
                                               json::Object{{"gameKey", "lostark"}, {"leadId", "lead-gone"}}))
                  .error("missingArgument", rig.error("launch_game_lead", answer_launch_game_lead_call, json::Object{{"gameKey", "x"}}))
                  .matches_checked_in());
  // Keeps the game key fixed so that the folder alone picks the outcome in find_target: /g/vk has
  // a store address, /g/none has no target and /g/odd has an address that is refused.
  const auto launch_in = [](std::string folder) {
    return json::Object{{"gameKey", "lostark"}, {"installPath", std::move(folder)}};
  };
  EXPECT_TRUE(RecordedForms::command("launch_game")
                  .answer("launched", rig.answer("launch_game", answer_launch_game_call, launch_in("/g/vk")))
                  .error("noTarget", rig.error("launch_game", answer_launch_game_call, launch_in("/g/none")))
                  .error("unusableTarget", rig.error("launch_game", answer_launch_game_call, launch_in("/g/odd")))
                  .error("missingArgument", rig.error("launch_game", answer_launch_game_call, json::Object{{"gameKey", "poe1"}}))
                  .matches_checked_in());
  // The lead's launch and the install's each opened their store's address.
  EXPECT_EQ(rig.opener->opened, (std::vector<std::string>{"vkplay://play/0.2000811", "vkplay://play/0.2000811"}));
  // The running and notRunning forms differ only in the folder asked about. The missing rules text
  // comes from the shared constant, since the calls here ask about poe1, which has rules.
  EXPECT_TRUE(RecordedForms::command("game_running")
                  .answer("running", rig.answer("game_running", answer_game_running_call,
                                                json::Object{{"gameKey", "poe1"}, {"installPath", "/g/PoE"}}))
                  .answer("notRunning", rig.answer("game_running", answer_game_running_call,
                                                   json::Object{{"gameKey", "poe1"}, {"installPath", "/g/Other"}}))
                  .error("missingArgument", rig.error("game_running", answer_game_running_call, json::Object{}))
                  .error("noProcessRules", text(missing_process_rules_text))
                  .matches_checked_in());
  // Uses a real folder because the body checks the disk. The folder's path differs between runs
  // but does not reach the recorded forms: success answers null and the rejection is a fixed
  // sentence.
  EXPECT_TRUE(RecordedForms::command("open_install_folder")
                  .answer("opened", rig.answer("open_install_folder", answer_open_install_folder_call,
                                               json::Object{{"installPath", home.path().string()}}))
                  .error("folderGone", rig.error("open_install_folder", answer_open_install_folder_call,
                                                 json::Object{{"installPath", (home / "gone").string()}}))
                  .matches_checked_in());
}

// Calls the event's writer directly, so the forms need no watcher thread, process list or waiting.
TEST(LaunchWireForms, GameProcessTellsStartsAndExits) {
  // The literal stands for D:\Games\LOST ARK, so this form covers a path with backslashes, which
  // JSON has to escape, and a space.
  const launch::WatchedInstall with_region{"lostark", "steam", "D:\\Games\\LOST ARK"};
  // Has no region, so the second form shows how the payload looks when that value is absent.
  const launch::WatchedInstall without_region{"poe2", std::nullopt, "/g/PoE2"};
  EXPECT_TRUE(RecordedForms::event("game-process")
                  .payload("started", launch::game_process_event_view({with_region, 40, launch::ProcessState::started}))
                  .payload("exitedWithoutRegion",
                           launch::game_process_event_view({without_region, 41, launch::ProcessState::exited}))
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::launch_commands

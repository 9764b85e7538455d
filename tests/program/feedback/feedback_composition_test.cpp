// Feedback's tool diagnostics as the program composes them, over a
// temporary home: a tool of the catalogue, installed in the Wine prefix,
// is started by the tools' own diagnostics start and its files are taken;
// feedback reads the program's own sessions and the monitors the shell
// remembers, and opens exactly while the tools catalogue the program holds
// switches it on; what it sends reaches the maker's feedback service (the
// stand-in), signed with the program's sign-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "commands/feedback/api_client.hpp"
#include "commands/feedback/collect.hpp"
#include "commands/feedback/delivery.hpp"
#include "commands/feedback/feedback_store.hpp"
#include "commands/feedback/send.hpp"
#include "commands/feedback/tool_diagnostics.hpp"
#include "commands/sessions/sessions.hpp"
#include "content_rules/address_rules.hpp"
#include "core/http/network_settings.hpp"
#include "core/json/json.hpp"
#include "program/feedback/compose.hpp"
#include "program/feedback/feedback_commands.hpp"
#include "program/reports/compose.hpp"
#include "program/runtime/compose.hpp"
#include "program/signed_content/compose.hpp"
#include "program/signed_content/session_commands.hpp"
#include "program/support/program_fixture.hpp"
#include "program/tools/compose.hpp"
#include "shell/core/autostart.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A tool that records its arguments beside itself and, asked for its
// diagnostics, writes a log and its manifest into the folder it is given.
constexpr std::string_view diagnostics_tool = R"(#!/bin/sh
for a in "$@"; do
  printf '%s\n' "$a" >> "$0.args"
  case "$a" in --ridod-diag-dir=*) dir="${a#--ridod-diag-dir=}" ;; esac
done
if [ -n "$dir" ]; then
  printf 'diagnostics of the tool\n' > "$dir/tool.log"
  printf '{"files":[{"name":"tool.log","about":"the tool log"}]}' > "$dir/diagnostics.json"
fi
)";

std::string tool_json(const std::string& id, const std::string& key, const std::string& exe) {
  return R"({"id": ")" + id + R"(", "game": "poe2", "name": ")" + id +
         R"(", "contract": {"min": 1, "max": 1}, "install": {"uninstallKey": ")" + key + R"(", "exe": ")" + exe +
         R"("}})";
}

class FeedbackComposition : public ::testing::Test {
protected:
  testing::ProgramFixture fx;
  shell::ProgramExitParts parts;
  const std::string local_id = std::string(20, '1') + "-" + std::string(32, 'a');

  // Feedback and the tools, opened and registered in the program's order.
  void start_program_parts() {
    open_reports(fx.context());
    open_feedback(fx.context());
    open_tools(fx.context(), parts);
    ASSERT_TRUE(register_tools_feature(fx.context()));
  }
  const feedback::FeedbackServices& services() { return fx.context().states().feedback->services(); }

  stdfs::path install_script_tool(const std::string& key, const std::string& folder, const std::string& exe) {
    const auto script = fx.home() / "tool-source.sh";
    ridod::testing::write_bytes(script, diagnostics_tool);
    return fx.install_tool(key, folder, exe, script);
  }
};

TEST_F(FeedbackComposition, ASelectedToolOfTheCatalogueIsStartedForItsDiagnosticsAndItsFilesTaken) {
  const auto exe = install_script_tool("Ridod Diag", "Diag", "diag.exe");
  const auto ghost_exe = install_script_tool("Ridod Ghost", "Ghost", "ghost.exe");
  fx.plant_tools_catalogue({tool_json("diag", "Ridod Diag", "diag.exe")});
  start_program_parts();

  const auto entries = services().tool_entries();
  const auto entry = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.id == "diag"; });
  ASSERT_NE(entry, entries.end());
  const auto hooks = services().tool_hooks(*entry);
  ASSERT_TRUE(hooks.installed);
  EXPECT_TRUE(hooks.installed());
  const auto local = services().local();
  ASSERT_TRUE(local) << local.error();
  const auto game = fx.home() / "games" / "poe2";
  stdfs::create_directories(game);
  const auto result = feedback::collect_tool_diagnostics("diag", hooks, *local, local_id, game.string(),
                                                         std::chrono::steady_clock::now() + 20s);

  EXPECT_EQ(result.status, diagnostics::ToolCheckOutcome::ok);
  ASSERT_EQ(result.files.size(), 2u);
  EXPECT_EQ(result.files[1].name, "tools/diag/tool.log");
  EXPECT_EQ(result.files[1].about, "the tool log");
  EXPECT_EQ(result.files[1].bytes, "diagnostics of the tool\n");
  const auto folder = *local / "feedback" / local_id / "diag";
  EXPECT_EQ(read_text(exe.string() + ".args"),
            "--ridod-launch\n--ridod-contract=1\n--ridod-home=" + local->string() +
                "\n--ridod-lang=zh-CN\n--ridod-action=collectDiagnostics\n--ridod-game-dir=" + game.string() +
                "\n--ridod-game=poe2\n--ridod-diag-dir=" + folder.string() + "\n");

  // A tool the machine has but the catalogue the tools hold does not list
  // (the form may still name it) is never started.
  const feedback::ToolEntry ghost{"ghost", "Ghost", "poe2", "Ridod Ghost", std::string("ghost.exe"), false};
  const auto ghost_hooks = services().tool_hooks(ghost);
  EXPECT_TRUE(ghost_hooks.installed());
  const auto ghost_result = feedback::collect_tool_diagnostics("ghost", ghost_hooks, *local, local_id, std::nullopt,
                                                               std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(ghost_result.status, diagnostics::ToolCheckOutcome::spawn_failed);
  EXPECT_TRUE(ghost_result.files.empty());
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stdfs::exists(ghost_exe.string() + ".args"));
}

// A game-mod tool's fact carries the runtime status of its game at the
// form's folder as the program's runtime management answers
// `runtime_status` there, not a fact the program never had.
TEST_F(FeedbackComposition, AGameModToolsFactCarriesTheRuntimeStatusTheRuntimeManagementAnswers) {
  const std::string host(content_rules::download_host());
  const std::string profile =
      R"({"id": "ue4ss", "kind": "ue4ss", "game": "pbz", "version": "3.0.1", "base": "Game/Binaries",)"
      R"( "exe": "PBZ.exe", "steamAppId": "1234567", "package": {"url": "https://)" +
      host + R"(/runtimes/ue4ss/3.0.1.zip", "sha256": ")" + std::string(64, 'a') +
      R"(", "size": 1000}, "files": [{"path": "ue4ss/UE4SS.dll", "sha256": ")" + std::string(64, 'a') +
      R"(", "size": 10}], "builds": [{"steamBuildId": "123456", "exeSha256": ")" + std::string(64, 'b') + R"("}]})";
  fx.plant_tools_catalogue(
      {R"({"id": "modder", "game": "pbz", "name": "modder", "contract": {"min": 1, "max": 1}, "install": )"
       R"({"uninstallKey": "Ridod modder", "exe": "modder.exe", "gameMod": {"runtime": "ue4ss", "name": "Lantern",)"
       R"( "source": "Mods/Lantern", "builds": ["123456"]}}})"},
      {profile});
  start_program_parts();
  ASSERT_TRUE(register_runtime_feature(fx.context()));
  const auto root = fx.home() / "Games" / "VevidovORO";
  stdfs::create_directories(root);

  const auto answered = fx.call("runtime_status", R"({"game":"pbz","root":")" + root.string() + R"("})");
  ASSERT_TRUE(answered.ok) << json::to_canonical_text(answered.value);
  payload::FeedbackContext context;
  context.game = "pbz";
  context.game_dir = root.string();
  const auto roaming = services().roaming();
  ASSERT_TRUE(roaming) << roaming.error();
  const auto tools = feedback::tools_value(*roaming, context, services().tool_entries(), services().facts.tool_sources);
  ASSERT_TRUE(tools.is_array() && tools.as_array().size() == 1u) << json::to_canonical_text(tools);
  const json::Value* runtime = tools.as_array().front().as_object().find("runtime");
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(json::to_canonical_text(*runtime), json::to_canonical_text(answered.value));
}

TEST_F(FeedbackComposition, ItSendsUnderTheSignInOfTheProgramsSessionsOnceTheyRun) {
  // In the program's order: the signed content's state first.
  open_signed(fx.context());
  open_feedback(fx.context());
  ASSERT_TRUE(services().sessions);
  // The sessions start at a later setup step: until then feedback goes out
  // anonymously.
  EXPECT_EQ(services().sessions(), nullptr);

  compose_sessions(fx.context());
  const auto held = fx.context().states().sessions->sessions();
  ASSERT_TRUE(held);
  const auto seen = services().sessions();
  ASSERT_EQ(seen, held) << "the one sign-in the program keeps";
  ASSERT_TRUE(held->set_session(sessions::Session{9, "token-of-nine"}, sessions::SessionStamp{"login-9", 1}));
  EXPECT_EQ(seen->snapshot().access_token, std::optional<std::string>("token-of-nine"));
  EXPECT_EQ(seen->snapshot().account_id, 9u);
}

TEST_F(FeedbackComposition, ItIsOpenExactlyWhileTheHeldToolsCatalogueSwitchesItOn) {
  open_feedback(fx.context());
  ASSERT_TRUE(services().feedback_flag);
  // Before the tools open there is no catalogue to switch it on.
  const auto before = services().feedback_flag();
  ASSERT_TRUE(before) << before.error();
  EXPECT_FALSE(*before);

  fx.plant_tools_catalogue({tool_json("diag", "Ridod Diag", "diag.exe")});
  open_tools(fx.context(), parts);
  ASSERT_TRUE(register_tools_feature(fx.context()));
  const auto after = services().feedback_flag();
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(*after) << "the catalogue's features switch feedback on";
}

TEST_F(FeedbackComposition, ItDescribesTheMonitorsTheShellRemembers) {
  open_feedback(fx.context());
  ASSERT_TRUE(services().facts.displays);
  EXPECT_EQ(services().facts.displays(), std::nullopt) << "the shell knows no monitors yet";
  fx.shell().set_monitors({{2560, 1440, 1.5}, {1920, 1080, 1.0}});
  const auto displays = services().facts.displays();
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->size(), 2u);
  EXPECT_EQ((*displays)[0].width, 2560u);
  EXPECT_EQ((*displays)[0].height, 1440u);
  EXPECT_EQ((*displays)[0].scale, 1.5);
  EXPECT_EQ((*displays)[1].width, 1920u);
  EXPECT_EQ((*displays)[1].height, 1080u);
  EXPECT_EQ((*displays)[1].scale, 1.0);
}

TEST_F(FeedbackComposition, ItDeliversToTheMakersFeedbackServiceUnderTheProgramsSignIn) {
  ridod::testing::maker::MakerServices maker;
  http::ScopedNetworkOverrides overrides(maker.overrides());
  fx.plant_tools_catalogue({});
  open_signed(fx.context());
  start_program_parts();
  compose_sessions(fx.context());
  compose_feedback(fx.context());
  const auto held = fx.context().states().sessions->sessions();
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->set_session(sessions::Session{9, "token-of-nine"}, sessions::SessionStamp{"login-9", 1}));

  feedback::FeedbackForm form;
  form.category = feedback::FeedbackCategory::localization;
  form.description = "游戏启动后黑屏";
  form.context.game = "poe2";
  const auto sent = feedback::feedback_send(services(), std::move(form));
  ASSERT_TRUE(sent) << sent.error();
  const auto* delivered = std::get_if<feedback::SendSent>(&*sent);
  ASSERT_NE(delivered, nullptr) << "the send was only queued";
  EXPECT_EQ(delivered->diagnostics, "uploaded");

  const auto received = maker.received_feedback();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].feedback_id, delivered->feedback_id);
  EXPECT_EQ(received[0].authorization, std::optional<std::string>("Bearer token-of-nine"));
  const auto body = json::from_text<json::Value>(received[0].body);
  ASSERT_TRUE(body) << received[0].body;
  EXPECT_EQ(body->as_object().find("description")->as_string(), "游戏启动后黑屏");
  EXPECT_TRUE(received[0].package) << "the diagnostics package was put at its upload address";
  // The store is the home's roaming folder: the list shows it sent.
  const auto list = feedback::feedback_list(services());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->as_array().size(), 1u);
  EXPECT_EQ(list->as_array()[0].as_object().find("feedbackId")->as_string(), delivered->feedback_id);
  stop_feedback(fx.context());
}

// The autostart fact is the home's own XDG autostart entry: absent until
// the program's own entry is written there, then present.
TEST_F(FeedbackComposition, ItsAutostartFactReadsTheHomesAutostartEntry) {
  start_program_parts();
  const auto& autostart = services().facts.autostart;
  ASSERT_TRUE(autostart);
  const auto before = autostart();
  ASSERT_TRUE(before) << before.error();
  EXPECT_FALSE(*before);

  const auto folder = shell::autostart_folder();
  ASSERT_TRUE(folder) << folder.error();
  ASSERT_EQ(folder->parent_path(), fx.home() / ".config");
  ASSERT_TRUE(shell::set_autostart(*folder, true, fx.home() / "ridod_tidewell"));
  const auto after = autostart();
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(*after);
}

// A package's progress reaches every window as "feedback-progress" through
// the program's emitter, in the order its stages are told.
TEST_F(FeedbackComposition, ItsProgressReachesTheWindows) {
  start_program_parts();
  const auto& progress = services().progress;
  ASSERT_TRUE(progress);
  progress("local-1", "packing");
  progress("local-1", "uploading");
  std::vector<std::string> heard;
  for (const auto& event : fx.shell().events()) {
    if (event.rfind("feedback-progress ", 0) == 0) heard.push_back(event);
  }
  const auto expected = [](std::string_view stage) {
    return "feedback-progress " + json::to_canonical_text(feedback::feedback_progress_value("local-1", stage));
  };
  EXPECT_EQ(heard, (std::vector<std::string>{expected("packing"), expected("uploading")}))
      << ::testing::PrintToString(fx.shell().events());
}

// The program's delivery task, started as the composition starts it (no
// interval given), waits 30 seconds before its first pass: a feedback due
// at once is still queued a second later, and the task's stop does not
// wait the interval out.
TEST(FeedbackServiceDelivery, TheTaskWaitsThirtySecondsBeforeItsFirstPass) {
  ridod::testing::TempDir dir;
  ridod::testing::maker::MakerServices maker;
  http::ScopedNetworkOverrides overrides(maker.overrides());
  const auto sessions = std::make_shared<sessions::Sessions>();
  const auto clock = std::make_shared<std::atomic<std::int64_t>>(feedback::unix_now());
  const stdfs::path roaming = dir.path() / "roaming";
  feedback::FeedbackServices s;
  s.roaming = [roaming]() -> Result<stdfs::path, std::string> { return roaming; };
  s.local = [local = dir.path() / "local"]() -> Result<stdfs::path, std::string> { return local; };
  s.feedback_flag = []() -> Result<bool, std::string> { return true; };
  s.tool_entries = [] { return std::vector<feedback::ToolEntry>{}; };
  s.sessions = [sessions] { return sessions; };
  s.api_base = feedback::built_api_base();
  s.facts.commit = std::string(40, 'c');
  s.now = [clock] { return clock->load(); };
  maker.set_fault(ridod::testing::maker::Endpoint::feedback, ridod::testing::maker::Fault::server_error);
  feedback::FeedbackForm form;
  form.category = feedback::FeedbackCategory::localization;
  form.description = "游戏启动后黑屏";
  form.context.game = "poe2";
  const auto sent = feedback::feedback_send(s, std::move(form));
  ASSERT_TRUE(sent) << sent.error();
  const auto* queued = std::get_if<feedback::SendQueued>(&*sent);
  ASSERT_NE(queued, nullptr);
  maker.clear_faults();
  clock->store(clock->load() + 60);
  const auto status = [&] {
    auto record = feedback::load_feedback_record(roaming, queued->local_id);
    EXPECT_TRUE(record) << (record ? "" : record.error());
    return record ? record->summary.status : feedback::FeedbackDeliveryState::failed;
  };

  const auto started = std::chrono::steady_clock::now();
  {
    FeedbackService service(s);
    service.start_delivery();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(status(), feedback::FeedbackDeliveryState::queued);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(maker.received_feedback().empty());
  // It was due: a pass delivers it.
  auto pass = feedback::run_delivery_pass(roaming, feedback::built_api_base(), sessions, [clock] { return clock->load(); });
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(status(), feedback::FeedbackDeliveryState::sent);
}

}  // namespace
}  // namespace ridod::program

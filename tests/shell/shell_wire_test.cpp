// The forms of the shell's own answers and events as the front end's
// tests fake them: written here into tests/wire (see
// support/wire/recorded_forms.hpp) by the shell's own writers. The desktop
// shell's reserved commands run only in a GTK window; where such a command
// answers a plain value, the value is recorded from what its handler
// answers with: the event hub's id, the build's version, null.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "shell/core/app_context.hpp"
#include "shell/core/events.hpp"
#include "shell/core/lifecycle.hpp"
#include "shell/core/open_request.hpp"
#include "shell/core/permissions.hpp"
#include "shell/core/runtime_notice.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::shell {
namespace {

using testing::wire::RecordedForms;

// The words are copied into a string of their own, so the value doesn't depend on the text the
// view points at, such as an error message of a result.
json::Value text(std::string_view words) { return json::Value(std::string(words)); }

TEST(ShellWireForms, TheReservedCommandsAnswerTheirHandlersValues) {
  EventHub hub;
  // The target is read from its JSON form by the shell's own reader, so a change in how a target
  // is written stops this test before anything is recorded.
  const auto any = read_event_target(*json::from_text<json::Value>(R"({"kind": "Any"})"));
  ASSERT_TRUE(any) << any.error();
  // The hub is new and this is its first listener, so the recorded id doesn't depend on what other
  // tests listened to.
  const std::uint64_t id = hub.listen(main_label, "runtime-notice", *any, 7);
  // The id is the only value here that comes from a call; the error's words are typed in and must
  // be kept in step with the shell's by hand.
  EXPECT_TRUE(RecordedForms::command("shell:event_listen")
                  .answer("listening", json::Value(id))
                  .error("invalidName", text("invalid event name bad name"))
                  .matches_checked_in());
  // These share one form, a null under "done". The name is printed with a failure because the loop
  // goes on to the remaining commands.
  for (const char* name : {"shell:event_unlisten", "shell:event_emit", "shell:event_emit_to", "shell:open",
                           "shell:relaunch"}) {
    EXPECT_TRUE(RecordedForms::command(name).answer("done", json::Value()).matches_checked_in()) << name;
  }
  EXPECT_TRUE(RecordedForms::command("shell:app_version")
                  .answer("version", json::Value(std::string(app_version)))
                  .matches_checked_in());
  // One command has two shapes of answer: an operation that only acts gives null, while the
  // question whether the window is maximized gives a boolean.
  EXPECT_TRUE(RecordedForms::command("shell:window")
                  .answer("done", json::Value())
                  .answer("isMaximized", json::Value(true))
                  .error("unknownOp", text("unknown window operation spin"))
                  .matches_checked_in());
  // A cancelled dialog is an answer, not an error: null stands where the chosen path's string
  // would be.
  EXPECT_TRUE(RecordedForms::command("shell:dialog_open")
                  .answer("chosen", json::Value(std::string("/home/player/Games/PBZ")))
                  .answer("cancelled", json::Value())
                  .matches_checked_in());
}

// The notice window that is always there, keeping what it was sent.
class KeptNoticeWindow final : public RuntimeNoticeHost {
public:
  // Kept in the order of sending, which the test relies on when it picks a payload by index.
  std::vector<json::Value> sent;
  bool window_exists() override { return true; }
  // Each host step that can fail reports success, so a refusal seen in the test comes from the
  // notice state and not from its window.
  Result<void, std::string> create_window() override { return ok; }
  Result<void, std::string> emit_notice(json::Value view) override {
    sent.push_back(std::move(view));
    return ok;
  }
  Result<void, std::string> place_and_show() override { return ok; }
  Result<void, std::string> hide_window() override { return ok; }
  // No timer is started, so no notice closes by itself between a show and the read after it.
  void schedule_auto_close(std::uint64_t) override {}
};

// The order of calls makes the forms: a read before the first show gives "none", one between the
// two shows gives the view with an icon, and one after the second gives the view without.
TEST(ShellWireForms, TheRuntimeNoticeAnswersAndSendsItsView) {
  KeptNoticeWindow window;
  // The window is declared before the state built on it, so it is destroyed after it.
  RuntimeNoticeState notice(window);
  const auto none = notice.read(runtime_notice_label);
  ASSERT_TRUE(none) << none.error();
  // A read from the main window is refused, and the refusal's own text is recorded below as
  // "wrongCaller".
  const auto wrong = notice.read(main_label);
  ASSERT_FALSE(wrong);
  const std::string icon = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==";
  ASSERT_TRUE(notice.show(main_label, "pbz", "Trellan 地图", icon));
  const auto read = notice.read(runtime_notice_label);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(notice.show(main_label, "poe1", "旧笔记", std::nullopt));
  const auto read_without_icon = notice.read(runtime_notice_label);
  ASSERT_TRUE(read_without_icon) << read_without_icon.error();
  // Two shows must have sent exactly two views; stopping here otherwise keeps the indexes 0 and 1
  // below within range.
  ASSERT_EQ(window.sent.size(), 2u);
  // A name made of a lone control character is refused, which yields the real text for the
  // "invalid" error.
  const auto refused = notice.show(main_label, "poe2", "\x01", std::nullopt);
  ASSERT_FALSE(refused);

  EXPECT_TRUE(RecordedForms::command("runtime_notice_show")
                  .answer("shown", json::Value())
                  .error("invalid", text(refused.error()))
                  .error("wrongCaller", text(notice_wrong_caller_text))
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("runtime_notice_read")
                  .answer("pending", *read)
                  .answer("pendingWithoutIcon", *read_without_icon)
                  .answer("none", *none)
                  .error("wrongCaller", text(wrong.error()))
                  .matches_checked_in());
  // Neither this command nor the close below is run here: their errors are taken from the shell's
  // text constants, so a changed wording reaches the recorded forms without an edit.
  EXPECT_TRUE(RecordedForms::command("runtime_notice_ready")
                  .answer("ready", json::Value())
                  .error("wrongCaller", text(notice_wrong_caller_text))
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("runtime_notice_close")
                  .answer("closed", json::Value())
                  .error("wrongCaller", text(notice_wrong_caller_text))
                  .error("missingToken", text(notice_missing_token_text))
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::event(std::string(runtime_notice_event))
                  .payload("withIcon", window.sent[0])
                  .payload("withoutIcon", window.sent[1])
                  .matches_checked_in());
}

TEST(ShellWireForms, TheShellsEventsCarryTheirWritersViews) {
  // The program's name comes first, as in a real argument list; the switches after it say what to
  // open and add its details.
  const std::vector<std::string> login{"ridod-tidewell", "--ridod-open=login", "--ridod-feature=feedback"};
  const std::vector<std::string> link{"ridod-tidewell", "--ridod-open=account-link", "--ridod-from=tray",
                                      "--ridod-provider=poe"};
  const auto login_request = parse_open_request(login);
  const auto link_request = parse_open_request(link);
  // Both requests are dereferenced below, so a parse that gave nothing has to end the test here.
  ASSERT_TRUE(login_request && link_request);
  EXPECT_TRUE(RecordedForms::event("app://open-request")
                  .payload("login", open_request_view(*login_request))
                  .payload("accountLink", open_request_view(*link_request))
                  .matches_checked_in());
  // The tray's quit carries nothing.
  EXPECT_TRUE(RecordedForms::event("tray://quit-requested").payload("quit", json::Value()).matches_checked_in());
  // The purpose and the names vary separately. An update with an empty list is recorded too, so
  // the front end's tests have a form for no installers left.
  EXPECT_TRUE(RecordedForms::event(std::string(installers_waiting_event))
                  .payload("exit", installers_waiting_view(ExitPurpose::exit, {"Trellan 地图"}))
                  .payload("update", installers_waiting_view(ExitPurpose::update, {"Trellan 地图", "旧笔记"}))
                  .payload("updateNoneLeft", installers_waiting_view(ExitPurpose::update, {}))
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::shell

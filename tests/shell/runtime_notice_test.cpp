/*
 * Drives RuntimeNoticeState against a recording window to check the life of a notice. show
 * validates and stores a pending notice under a new token, and creates the window or emits to an
 * open one. The page then reads the notice and calls ready, which displays it, marks the game as
 * noticed and schedules the auto-close. Tokens tie later calls to one notice, so a late ready or
 * close for an older one changes nothing.
 */
#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "shell/core/runtime_notice.hpp"

namespace ridod::shell {
namespace {

// The window as the notice sees it: records what was asked, fails on demand.
class RecordingHost : public RuntimeNoticeHost {
public:
  // Turned on by create_window and left on by hide_window, so a later show finds an open page and
  // emits to it instead of creating another window.
  bool exists = false;
  bool fail_show = false;
  // Window calls in order; auto-close tokens are kept apart in auto_closes, so comparisons of
  // calls do not include them.
  std::vector<std::string> calls;
  std::vector<std::uint64_t> auto_closes;

  bool window_exists() override { return exists; }
  Result<void, std::string> create_window() override {
    calls.push_back("create");
    exists = true;
    return ok;
  }
  Result<void, std::string> emit_notice(json::Value view) override {
    calls.push_back("emit " + json::to_text(view));
    return ok;
  }
  Result<void, std::string> place_and_show() override {
    // Recorded before the failure check, so a failed attempt still appears in calls.
    calls.push_back("show");
    if (fail_show) return fail(std::string("window gone"));
    return ok;
  }
  Result<void, std::string> hide_window() override {
    calls.push_back("hide");
    return ok;
  }
  void schedule_auto_close(std::uint64_t token) override { auto_closes.push_back(token); }
};

TEST(RuntimeNoticeTest, ShowReadReadyCloseOfOneNotice) {
  RecordingHost host;
  RuntimeNoticeState notice(host);
  ASSERT_TRUE(notice.show("main", "poe1", "  Trellan Map  ", std::nullopt));
  // Nothing is emitted or shown yet: display waits for the page to call ready.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"create"}));
  // The new page reads the notice itself.
  auto read = notice.read("runtime-notice");
  ASSERT_TRUE(read);
  const auto view = json::to_text(*read);
  // The name was passed with blanks on both sides and comes back trimmed.
  EXPECT_EQ(view, R"({"icon":null,"name":"Trellan Map","token":1})");

  ASSERT_TRUE(notice.ready("runtime-notice", 1));
  EXPECT_EQ(host.calls.back(), "show");
  EXPECT_TRUE(notice.was_noticed("poe1"));
  EXPECT_EQ(host.auto_closes, (std::vector<std::uint64_t>{1}));

  // A second notice for the same game in this run shows nothing.
  host.calls.clear();
  ASSERT_TRUE(notice.show("main", "poe1", "Trellan Map", std::nullopt));
  EXPECT_TRUE(host.calls.empty());
  // The ignored show used up no token and left the pending notice in place.
  EXPECT_EQ(notice.pending()->token, 1u);

  // The auto-close of the notice hides it.
  ASSERT_TRUE(notice.close_notice(1));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"hide"}));
  // With nothing pending, read still succeeds and returns JSON null rather than an error.
  EXPECT_EQ(json::to_text(*notice.read("runtime-notice")), "null");
}

TEST(RuntimeNoticeTest, CallersEachCommandServes) {
  RecordingHost host;
  RuntimeNoticeState notice(host);
  EXPECT_EQ(notice.show("runtime-notice", "poe1", "x", std::nullopt).error(), "不允许的提示窗口调用");
  EXPECT_EQ(notice.read("main").error(), "不允许的提示窗口调用");
  EXPECT_EQ(notice.ready("main", 1).error(), "不允许的提示窗口调用");
  EXPECT_EQ(notice.close("other", 1).error(), "不允许的提示窗口调用");
  // The notice window may close, but must say which notice it means; this error differs from the
  // one for a caller that is not allowed.
  EXPECT_EQ(notice.close("runtime-notice", std::nullopt).error(), "提示窗口缺少标识");
  // "main" may close without a token, also when nothing is pending.
  EXPECT_TRUE(notice.close("main", std::nullopt));
  EXPECT_TRUE(host.calls.empty());
}

TEST(RuntimeNoticeTest, NamesAndGamesThatAreRefused) {
  RecordingHost host;
  RuntimeNoticeState notice(host);
  const std::string c128(128, 'a');
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "装";  // 128 characters, 384 bytes
  struct Case {
    std::string game;
    std::string name;
    bool accepted;
  };
  // The length limit is 128 characters, not bytes: 384 bytes of wide characters pass, 129 letters
  // fail. The bytes C2 85 encode the control character U+0085, refused like the tab. A name of
  // blanks has nothing left after trimming. Poe1 fails on the game's letter case.
  const Case cases[] = {
      {"poe1", c128, true},           {"poe2", c128 + "a", false},  {"aion2", wide, true},
      {"pbz", "a\tb", false},         {"gta6", "a\xC2\x85z", false}, {"lostark", "   ", false},
      {"torchlightInfinite", "x", false}, {"Poe1", "x", false},      {"throneAndLiberty", "ok", true},
  };
  for (const Case& c : cases) {
    auto shown = notice.show("main", c.game, c.name, std::nullopt);
    EXPECT_EQ(shown.has_value(), c.accepted) << c.game << " " << c.name.size();
    if (!c.accepted) {
      EXPECT_EQ(shown.error(), "无效的提示内容");
    }
  }
}

TEST(RuntimeNoticeTest, IconsOtherThanAPngAddressAreDropped) {
  RecordingHost host;
  RuntimeNoticeState notice(host);
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  struct Case {
    std::string icon;
    bool kept;
  };
  // The prefix is 22 characters long, so the two long rows total 65536 and 65537 characters: the
  // limit applies to the whole address and includes 65536.
  const Case cases[] = {
      {png, true},
      {"data:image/jpeg;base64,/9j/4AAQ", false},
      {"data:image/png;base64," + std::string(65536 - 22, 'A'), true},
      {"data:image/png;base64," + std::string(65536 - 21, 'A'), false},
      {"https://example.invalid/icon.png", false},
  };
  std::uint64_t token = 0;
  for (const Case& c : cases) {
    // show succeeds even when the icon is dropped. The same game can be shown repeatedly because
    // ready is never called, so it is never marked as noticed.
    ASSERT_TRUE(notice.show("main", "gta6", "Tool", c.icon));
    ++token;
    EXPECT_EQ(notice.pending()->icon.has_value(), c.kept);
    EXPECT_EQ(notice.pending()->token, token);
  }
}

TEST(RuntimeNoticeTest, OlderTokensLeaveANewerNoticeAlone) {
  RecordingHost host;
  RuntimeNoticeState notice(host);
  ASSERT_TRUE(notice.show("main", "poe1", "One", std::nullopt));
  // Another game's notice replaces the pending one and reaches the open page.
  ASSERT_TRUE(notice.show("main", "poe2", "Two", std::nullopt));
  EXPECT_EQ(host.calls.back(), R"(emit {"icon":null,"name":"Two","token":2})");
  host.calls.clear();
  // Stale tokens are answered with success, not an error; the empty call list and the pending
  // token 2 show that they had no effect.
  ASSERT_TRUE(notice.ready("runtime-notice", 1));
  ASSERT_TRUE(notice.close("runtime-notice", 1));
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(notice.pending()->token, 2u);
  // poe1 was never displayed, so it may be shown again, with a new token.
  ASSERT_TRUE(notice.show("main", "poe1", "One", std::nullopt));
  EXPECT_EQ(notice.pending()->token, 3u);
}

TEST(RuntimeNoticeTest, AFailedShowLeavesTheGameUnnoticed) {
  RecordingHost host;
  host.fail_show = true;
  RuntimeNoticeState notice(host);
  ASSERT_TRUE(notice.show("main", "aion2", "Voice", std::nullopt));
  EXPECT_EQ(notice.ready("runtime-notice", 1).error(), "window gone");
  // Marking the game and scheduling the close both depend on a successful display. The notice also
  // stays pending under token 1.
  EXPECT_FALSE(notice.was_noticed("aion2"));
  EXPECT_TRUE(host.auto_closes.empty());
  EXPECT_EQ(notice.pending()->token, 1u);
}

TEST(RuntimeNoticeTest, PlacedAtTheTopRightOfTheWorkArea) {
  // The notice takes 404 units from the right edge and 24 from the top, both multiplied by the
  // scale: 1920 - 404 = 1516, and at 1.5 the offsets are 606 and 36. The work area's own origin is
  // added.
  EXPECT_EQ(runtime_notice_position(WorkArea{0, 0, 1920, 1040}, 1.0), (std::pair{1516, 24}));
  EXPECT_EQ(runtime_notice_position(WorkArea{1920, 30, 2560, 1400}, 1.5), (std::pair{1920 + 2560 - 606, 30 + 36}));
  // A work area narrower than the notice keeps it at the left edge.
  EXPECT_EQ(runtime_notice_position(WorkArea{100, 0, 300, 200}, 1.0), (std::pair{100, 24}));
}

}  // namespace
}  // namespace ridod::shell

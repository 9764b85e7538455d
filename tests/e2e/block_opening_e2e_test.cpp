// GTA6's signed page, offered by the stand-in's block list, cannot be
// opened because the release's files do not come: first they stall (the
// stand-in holds each answer back), later the service answers 503. In the
// real window the game region is never left empty: while the page opens it
// says so, after a while it offers to choose the game's folder or to go
// back to the older page, and once the attempts failed it says the page
// did not load, with a retry, a folder choice and the older page. Each way
// out leads somewhere: the older page shows the game with its launch
// button, the folder choice opens the older page with the window's folder
// dialog, and a retry after the service recovered mounts the page.
//
// A page that does arrive but never answers (the stand-in's page silences
// its side of the bridge, so it loads, is bound and never says its theme
// is applied) is given its time, then ends in the same failed view, its
// frame gone; the program's log tells why each attempt failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "stand_in_home.hpp"

namespace ridod::e2e {
namespace {

class BlockOpeningRun : public StandInHomeRun {
protected:
  // A stalled answer outlasts the slow-opening hint and the release fetch's own time limit.
  std::vector<std::string> stand_in_arguments() override {
    return {"--fault", "block-release=slow", "--slow-ms", "70000"};
  }

  // GTA6's entry clicked once the back end offers its page, until the
  // region draws its opening or failed view. A page opened before the
  // front end's own peek came back shows the older page and mounts hidden
  // behind it (the region starts as "loading" for a moment either way), so
  // the entry is opened again from the home page until the region opens
  // the page in front.
  std::string open_gta6_in_front() {
    json::Value peek;
    wait_until(
        [&] {
          peek = ok_value(invoke("block_preview_permit", R"({"game":"gta6","generation":0,"mode":"peek"})"));
          return string_member(peek, "kind") == "available" && json::to_text(peek).find(R"("eligible":true)") !=
                                                                    std::string::npos;
        },
        60s);
    return wait_for("const host = document.querySelector('.game-region-block');"
                    "const state = host ? host.dataset.blockState : 'none';"
                    "if (document.querySelector('[data-block-view]')) return 'yes';"
                    "if (state === 'loading') return 'opening';"
                    "const entry = document.querySelector('.other-game[data-game=gta6] button');"
                    "if (entry) { entry.click(); return 'opening'; }"
                    "const home = [...document.querySelectorAll('button.nav-item')][0];"
                    "if (home) home.click(); return 'region ' + state;",
                    90s);
  }

  // The region's status view ("opening" or "failed"): its texts and its
  // buttons' labels, one per line; "" while it is not shown.
  std::string status_view(const std::string& view) {
    return run_text("const v = document.querySelector('[data-block-view=" + view + "]');"
                    "if (!v) return '';"
                    "return [...v.querySelectorAll('p, button')].map(e => e.textContent.trim()).join('\\n');");
  }
  std::string wait_status_view(const std::string& view, std::string_view holding, std::chrono::milliseconds limit) {
    std::string last;
    wait_until(
        [&] {
          last = status_view(view);
          return last.find(holding) != std::string::npos;
        },
        limit);
    return last;
  }
  // The region's failed view with its three ways out, and no frame left.
  void expect_failed_view() {
    const std::string failed = wait_status_view("failed", "游戏页面未能加载。", 180s);
    ASSERT_NE(failed.find("游戏页面未能加载。"), std::string::npos) << failed << "\n" << program_log();
    EXPECT_EQ(failed, "游戏页面未能加载。\n重试\n手动选择目录\n回旧版页面启动游戏");
    EXPECT_EQ(run_text("const host = document.querySelector('.game-region-block');"
                       "return host.dataset.blockState + ' ' + host.hidden + ' ' + host.querySelectorAll('iframe').length;"),
              "failed true 0");
  }
  // From the home page into GTA6's page again, until it failed again.
  void fail_again() {
    ASSERT_EQ(run_text("const home = [...document.querySelectorAll('button.nav-item')][0];"
                       "if (!home) return 'no home'; home.click(); return 'home';"),
              "home");
    ASSERT_EQ(open_gta6_in_front(), "yes") << program_log();
    const std::string again = wait_status_view("failed", "游戏页面未能加载。", 180s);
    ASSERT_NE(again.find("重试"), std::string::npos) << again << "\n" << program_log();
  }
  // The X ids of the windows titled with the product's name.
  std::vector<std::string> product_windows() {
    std::vector<std::string> ids;
    const std::regex line("(0x[0-9a-f]+) \"Ridod Lanternhall\"");
    const std::string tree = window_list();
    for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) ids.push_back((*it)[1].str());
    return ids;
  }
  std::string press_in_view(const std::string& view, const std::string& label) {
    return run_text("const b = [...document.querySelectorAll('[data-block-view=" + view + "] button')]"
                    ".find(e => e.textContent.trim() === " + json::to_text(json::Value(label)) + ");"
                    "if (!b) return 'no button'; b.click(); return 'pressed';");
  }
};

TEST_F(BlockOpeningRun, APageThatNeverOpensOffersItsWaysOutAndEachLeadsSomewhere) {
  ASSERT_TRUE(wait_until(
      [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
      30s));
  ASSERT_EQ(open_gta6_in_front(), "yes") << program_log();

  // While it opens: the game named, then the two ways round a slow page.
  const std::string opening = wait_status_view("opening", "打开得有点慢", 30s);
  EXPECT_NE(opening.find("正在打开 GTA6…"), std::string::npos) << opening;
  EXPECT_NE(opening.find("打开得有点慢，也可以先这样："), std::string::npos) << opening << "\n" << program_log();
  EXPECT_NE(opening.find("\n选择游戏目录"), std::string::npos) << opening;
  EXPECT_NE(opening.find("\n回旧版页面启动游戏"), std::string::npos) << opening;
  keep("e2e-block-opening-slow.png");

  // The service fails outright: both attempts end, and the region says so
  // with its three buttons.
  ASSERT_TRUE(set_stand_in_fault("block-release", "5xx"));
  expect_failed_view();
  if (HasFatalFailure()) return;
  keep("e2e-block-failed.png");

  // The older page: the game with its launch button.
  ASSERT_EQ(press_in_view("failed", "回旧版页面启动游戏"), "pressed");
  EXPECT_EQ(wait_for("const page = document.querySelector('[data-page=game][data-game=gta6]');"
                     "if (!page) return 'no older page';"
                     "return page.querySelector('.game-hero__launch') ? 'yes' : 'no launch';"),
            "yes")
      << program_log();

  // Opened again while the service still fails: failed again. The folder
  // choice goes to the older page, which asks for the folder in the
  // window's own folder dialog (titled with the product's name, as the
  // main window is); the player closes it.
  ASSERT_NO_FATAL_FAILURE(fail_again());
  const auto windows_before = product_windows();
  ASSERT_EQ(press_in_view("failed", "手动选择目录"), "pressed");
  EXPECT_EQ(wait_for("return document.querySelector('[data-page=game][data-game=gta6]') ? 'yes' : 'no older page';"),
            "yes");
  std::string dialog;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& id : product_windows()) {
          if (std::find(windows_before.begin(), windows_before.end(), id) == windows_before.end()) dialog = id;
        }
        return !dialog.empty();
      },
      30s))
      << window_list();
  keep("e2e-block-failed-folder.png");
  ASSERT_TRUE(press_key_in(LAUNCH_STUB_GAME, dialog, "Escape"));
  EXPECT_TRUE(wait_until([&] { return product_windows().size() == windows_before.size(); }, 30s)) << window_list();

  // Failed once more; once the service recovers, the retry mounts the page.
  ASSERT_NO_FATAL_FAILURE(fail_again());
  ASSERT_TRUE(set_stand_in_fault("block-release", "none"));
  ASSERT_EQ(press_in_view("failed", "重试"), "pressed");
  EXPECT_EQ(wait_for("const host = document.querySelector('.game-region-block');"
                     "return host && host.dataset.blockState === 'attached' && !host.hidden &&"
                     " host.querySelector('iframe') ? 'yes' : 'block ' + (host ? host.dataset.blockState : 'none');",
                     120s),
            "yes")
      << program_log();
  EXPECT_EQ(status_view("failed"), "");
  ASSERT_TRUE(enter_block_frame());
  EXPECT_TRUE(wait_frame_text("game-state", "ok ready").starts_with("ok ready")) << program_log();
}

class SilentPageRun : public BlockOpeningRun {
protected:
  std::vector<std::string> stand_in_arguments() override { return {"--silent-page", "gta6"}; }
};

TEST_F(SilentPageRun, APageThatLoadsButNeverAnswersEndsInTheFailedView) {
  ASSERT_TRUE(wait_until(
      [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
      30s));
  ASSERT_EQ(open_gta6_in_front(), "yes") << program_log();
  // The page arrived: its frame is in the region while it is waited for.
  EXPECT_EQ(wait_for("const host = document.querySelector('.game-region-block');"
                     "return host && host.querySelector('iframe') ? 'yes' : 'no frame';",
                     60s),
            "yes")
      << program_log();
  expect_failed_view();
  if (HasFatalFailure()) return;
  EXPECT_NE(program_log().find("[blocks] page open failed game=gta6"), std::string::npos) << program_log();
  EXPECT_NE(program_log().find("reason=ThemeTimeout"), std::string::npos) << program_log();
  keep("e2e-block-silent-failed.png");

  // The retry mounts the page again: the region says it opens.
  ASSERT_EQ(press_in_view("failed", "重试"), "pressed");
  const std::string opening = wait_status_view("opening", "正在打开 GTA6…", 30s);
  EXPECT_NE(opening.find("正在打开 GTA6…"), std::string::npos) << opening << "\n" << program_log();
}

}  // namespace
}  // namespace ridod::e2e

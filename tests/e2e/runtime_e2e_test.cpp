// The game runtime's commands answered by the real program through the
// main window's bridge: the full-screen question, the status and ensure of
// a game with no runtime profile offered, the check's argument rule, a
// restore of a folder the install ledger knows nothing about, and the
// removal of a tool the catalogue does not list.
#include <gtest/gtest.h>

#include "program_run.hpp"

namespace ridod::e2e {
namespace {

using namespace std::chrono_literals;

class RuntimeRun : public ProgramRun {
protected:
  std::string game_root(const std::string& game, const std::string& root) {
    return json::to_text(json::Value(json::Object{{"game", game}, {"root", root}}));
  }
  json::Value err(std::string text) { return json::Value(json::Array{"err", std::move(text)}); }
};

TEST_F(RuntimeRun, RuntimeCommandsThroughTheMainWindow) {
  ASSERT_TRUE(wait_until(
      [&] {
        auto state = session_->run("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;");
        return state && *state == json::Value("complete object");
      },
      20s));
  const std::string root = (home_.path() / "Games" / "LOST ARK").string();
  EXPECT_EQ(invoke("is_exclusive_fullscreen"), json::Value(json::Array{"ok", false}));
  EXPECT_EQ(invoke("runtime_status", game_root("lostark", root)), err("缺少可用的运行库档案"));
  EXPECT_EQ(invoke("runtime_ensure", json::to_text(json::Value(json::Object{
                                         {"game", "lostark"}, {"root", root}, {"reason", "page"}}))),
            err("缺少可用的运行库档案"));
  EXPECT_EQ(invoke("runtime_check", game_root("lost-ark", root)), err("游戏目录不合规"));
  EXPECT_EQ(invoke("runtime_check", game_root("lostark", root)), json::Value(json::Array{"ok", nullptr}));
  const auto restored = invoke("runtime_restore_all", game_root("lostark", root));
  ASSERT_TRUE(restored.is_array()) << json::to_text(restored);
  ASSERT_EQ(restored.as_array().at(0), json::Value("ok")) << json::to_text(restored);
  EXPECT_EQ(json::to_text(restored.as_array().at(1)),
            R"({"kept":0,"needsRepair":0,"needsRepairFiles":[],"removed":0,"restored":0,"stale":0})");
  EXPECT_EQ(invoke("ext_tool_remove", R"({"id":"no-such-tool","purge":false})"), err("清单里没有这个工具"));
  EXPECT_EQ(invoke("ext_tool_remove", R"({"id":"no-such-tool","purge":false,"automatic":true})"),
            json::Value(json::Array{"ok", json::Object{{"steps", json::Array{json::Object{
                                                                      {"step", "automaticSkipped"},
                                                                      {"success", true},
                                                                      {"skipped", true},
                                                                      {"warning", false},
                                                                      {"detail", "notEligible"}}}}}}));
  EXPECT_EQ(invoke("ext_tool_auto_remove_skip", R"({"id":"no-such-tool","reason":"frontendBusy"})"),
            json::Value(json::Array{"ok", nullptr}));
  EXPECT_EQ(invoke("ext_tool_auto_remove_skip", R"({"id":"Bad Id","reason":"frontendBusy"})"),
            err("invalid tool id"));
}

}  // namespace
}  // namespace ridod::e2e

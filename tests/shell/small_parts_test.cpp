/*
 * Pins down the shell's small helpers by feeding them plain values and comparing the exact result,
 * from start switches and tray entries to the scripts that carry events into a page. Tests that
 * touch the disk work in a temporary folder of their own, and changed environment variables are
 * held by scoped objects. Many expected texts are compared whole, key order and escapes included,
 * so a harmless-looking change of format fails here. Within the tray hint, autostart, driver and
 * event hub tests the steps build on each other and can't be reordered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/core/autostart.hpp"
#include "shell/core/events.hpp"
#include "shell/core/ipc.hpp"
#include "shell/core/probes.hpp"
#include "shell/core/start_args.hpp"
#include "shell/core/tray_model.hpp"
#include "support/temp_dir.hpp"

namespace ridod::shell {
namespace {

TEST(StartArgsTest, SwitchesMatchWholeArguments) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(has_uninstall_prep_switch(Args{"p", "x", "--ridod-uninstall-prep"}));
  // Neither another letter case nor an added "=1" counts as the switch.
  EXPECT_FALSE(has_uninstall_prep_switch(Args{"p", "--RIDOD-uninstall-prep", "--ridod-uninstall-prep=1"}));
  struct Case {
    Args args;
    bool exiting;
    bool shown;
  };
  // An open request outranks --minimized in either order, even with nothing after its "=". While
  // the shell is exiting, the window stays hidden although no switch asks for it.
  const Case cases[] = {
      {{"p"}, false, true},
      {{"p", "--minimized"}, false, false},
      {{"p", "--minimized", "--ridod-open="}, false, true},
      {{"--ridod-open=tool:a", "--minimized"}, false, true},
      {{"p", "--minimizedx"}, false, true},
      {{"p", "--Minimized"}, false, true},
      {{"p"}, true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(should_show_main_window(c.args, c.exiting), c.shown);
}

TEST(TrayModelTest, MenuWithAndWithoutTools) {
  // With no tools there is no empty submenu, just the two fixed entries; with tools the submenu
  // goes between them.
  auto plain = build_tray_menu_model({});
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].id, "open");
  EXPECT_EQ(plain[0].text, "打开 Ridod Lanternhall");
  EXPECT_EQ(plain[1].id, "quit");
  EXPECT_EQ(plain[1].text, "退出");

  auto menu = build_tray_menu_model({{"a", "Alpha"}, {"b", "Beta"}});
  ASSERT_EQ(menu.size(), 3u);
  ASSERT_EQ(menu[1].kind, TrayMenuItem::Kind::submenu);
  EXPECT_EQ(menu[1].text, "工具");
  std::vector<std::string> ids;
  for (const auto& item : menu[1].children) ids.push_back(item.kind == TrayMenuItem::Kind::separator ? "-" : item.id);
  // A separator stands between tools but not after the last: two tools give 3 + 1 + 3 = 7 entries.
  EXPECT_EQ(ids, (std::vector<std::string>{"tool-title:a", "tool-open:a", "tool-quit:a", "-", "tool-title:b",
                                           "tool-open:b", "tool-quit:b"}));
  // The title only tells that the tool is running, so it can't be chosen.
  EXPECT_FALSE(menu[1].children[0].enabled);
  EXPECT_EQ(menu[1].children[0].text, "Alpha · 正在运行");
  EXPECT_EQ(menu[1].children[2].text, "退出 Alpha");
}

TEST(TrayModelTest, IconSizeByDpi) {
  // The size is 16 pixels scaled by dpi / 96, then raised to the next size on offer: 150 dpi gives
  // 25, which becomes 32, and 241 gives just over 40, which becomes 48. A dpi of 0 counts as the
  // smallest, and 400 stays at the largest, 48.
  const std::pair<unsigned, unsigned> cases[] = {{0, 16}, {96, 16}, {120, 20}, {144, 24}, {150, 32},
                                                 {192, 32}, {240, 40}, {241, 48}, {400, 48}};
  for (auto [dpi, size] : cases) EXPECT_EQ(tray_icon_size_for_dpi(dpi), size) << dpi;
}

TEST(TrayModelTest, HintIsShownOncePerMarker) {
  testing::TempDir dir;
  const auto folder = dir / "roaming";
  EXPECT_TRUE(claim_tray_hint(folder));
  EXPECT_EQ(testing::read_bytes(folder / ".tray-hint-shown"), "D90\n");
  EXPECT_FALSE(claim_tray_hint(folder));
  // The claim lives in the marker file and not in the process, so removing the file makes the hint
  // due again.
  std::filesystem::remove(folder / ".tray-hint-shown");
  EXPECT_TRUE(claim_tray_hint(folder));
}

TEST(AutostartTest, OnTwiceOffTwice) {
  testing::TempDir dir;
  const auto folder = dir / "autostart";
  // An autostart folder that doesn't exist reads as off, not as a failure.
  EXPECT_EQ(read_autostart_entry(folder).value(), false);
  ASSERT_TRUE(set_autostart(folder, true, "/opt/ridod/ridod_tidewell"));
  ASSERT_TRUE(set_autostart(folder, true, "/opt/ridod/ridod_tidewell"));
  const std::string text = testing::read_bytes(autostart_entry_path(folder));
  EXPECT_NE(text.find("Exec=\"/opt/ridod/ridod_tidewell\" --minimized\n"), std::string::npos) << text;
  EXPECT_EQ(read_autostart_entry(folder).value(), true);
  // Turning off needs no program path. Repeating it, or doing it where the folder was never made,
  // still succeeds.
  ASSERT_TRUE(set_autostart(folder, false, {}));
  ASSERT_TRUE(set_autostart(folder, false, {}));
  EXPECT_EQ(read_autostart_entry(folder).value(), false);
  ASSERT_TRUE(set_autostart(dir / "never-made", false, {}));
}

TEST(AutostartTest, PathChecks) {
  EXPECT_EQ(autostart_entry_text("relative/p").error(), "程序路径不合规");
  EXPECT_EQ(autostart_entry_text("/a\"b").error(), "程序路径不合规");
  EXPECT_EQ(autostart_entry_text("/a\tb").error(), "程序路径不合规");
  // These bytes are U+0085, a control character outside ASCII. The literal is split because "b" is
  // a hex digit and would otherwise be taken into the escape.
  EXPECT_EQ(autostart_entry_text("/a\xC2\x85" "b").error(), "程序路径不合规");
  // A byte that can't occur in UTF-8 gets a different error from a readable path that breaks the
  // rules.
  EXPECT_EQ(autostart_entry_text("/a\xFF").error(), "程序路径不是有效文本");
  // Characters the session would expand are escaped.
  const std::pair<std::string, std::string> escaped[] = {
      {"/opt/$HOME/x", "Exec=\"/opt/\\\\$HOME/x\" --minimized\n"},
      {"/opt/a`b`/x", "Exec=\"/opt/a\\\\`b\\\\`/x\" --minimized\n"},
      {"/apps/100%/x", "Exec=\"/apps/100%%/x\" --minimized\n"},
      {"/apps/%f/x", "Exec=\"/apps/%%f/x\" --minimized\n"},
  };
  // A dollar sign or backtick gets two backslashes in the file, since a desktop entry is unescaped
  // once as a string and again as a quoted argument. A percent sign is doubled so that %f isn't
  // taken as a field code.
  for (const auto& [path, exec] : escaped) {
    EXPECT_NE(autostart_entry_text(path).value().find(exec), std::string::npos) << path;
  }
}

TEST(ProbesTest, DriverStatus) {
  testing::TempDir dir;
  {
    testing::ScopedEnv unset("SystemRoot", nullptr);
    // Without SystemRoot the probe answers true; only with a root set does it depend on the files
    // below it.
    EXPECT_TRUE(probe_packet_capture_driver());
  }
  testing::ScopedEnv root("SystemRoot", dir.path().c_str());
  EXPECT_FALSE(probe_packet_capture_driver());
  // This makes a folder with the library's name, which must not count as the library.
  std::filesystem::create_directories(dir / "System32" / "Npcap" / "wpcap.dll");
  EXPECT_FALSE(probe_packet_capture_driver());
  testing::write_bytes(dir / "System32" / "wpcap.dll", "x");
  EXPECT_TRUE(probe_packet_capture_driver());
  EXPECT_FALSE(is_network_metered());
}

TEST(IpcTest, PathsBodiesAndEnvelopes) {
  EXPECT_EQ(ipc_command_from_path("/__ipc/quit_app"), "quit_app");
  // The colon arrives percent-encoded and is decoded before the name is used.
  EXPECT_EQ(ipc_command_from_path("/__ipc/shell%3Aevent_listen"), "shell:event_listen");
  EXPECT_FALSE(ipc_command_from_path("/__ipc/"));
  EXPECT_FALSE(ipc_command_from_path("/index.html"));
  // An empty body means a call without arguments and becomes an empty object, while broken JSON
  // gives no payload.
  EXPECT_EQ(ipc_payload_from_body(""), json::Value(json::Object{}));
  EXPECT_FALSE(ipc_payload_from_body("{nope"));
  EXPECT_EQ(ipc_envelope(true, json::Value(1)), R"({"ok":true,"value":1})");
  // Keys come out sorted, which puts "error" before "ok" here but "ok" before "value" in a
  // success.
  EXPECT_EQ(ipc_envelope(false, json::Value("坏")), R"({"error":"坏","ok":false})");
  // A written answer goes in as it stands, keys unsorted.
  EXPECT_EQ(ipc_envelope_written(true, R"({"z":1,"a":2})"), R"({"ok":true,"value":{"z":1,"a":2}})");
  EXPECT_EQ(ipc_envelope_written(false, R"("坏")"), R"({"error":"坏","ok":false})");
  EXPECT_EQ(channel_id_from_argument(json::Value("__CHANNEL__:12")), 12u);
  EXPECT_FALSE(channel_id_from_argument(json::Value("__CHANNEL__:x")));
}

// A watch's page channel numbers its messages, passes a written message on
// as it stands, and is closed once no shell takes its scripts: every push
// then answers false, so the watch pushing into it ends.
TEST(IpcTest, APageChannelNumbersItsMessagesAndTellsWhenItIsClosed) {
  struct Case {
    const char* name;
    bool shell_there;
  };
  for (const auto& c : std::vector<Case>{{"shell there", true}, {"shell gone", false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> scripts;
    NumberedPageChannel channel;
    channel.label = "main";
    channel.id = 7;
    // What this returns is what each send must answer; a script is kept only while the shell is
    // there.
    channel.run = [&](const std::string& label, const std::string& script) {
      if (c.shell_there) scripts.push_back(label + "|" + script);
      return c.shell_there;
    };
    EXPECT_EQ(channel.send(json::Value(json::Object{{"z", json::Value(1)}, {"a", json::Value(2)}})), c.shell_there);
    EXPECT_EQ(channel.send_written(R"({"z":1,"a":2})"), c.shell_there);
    if (!c.shell_there) {
      EXPECT_TRUE(scripts.empty());
      continue;
    }
    ASSERT_EQ(scripts.size(), 2u);
    // A value is written with sorted keys, so "a" comes first here, while the written message
    // below keeps its "z" first. The index rises by one across both ways of sending.
    EXPECT_EQ(scripts[0], R"(main|window.__RIDOD_IPC__ && window.__RIDOD_IPC__.runCallback(7, {"index":0,"message":{"a":2,"z":1}});)");
    EXPECT_EQ(scripts[1], R"(main|window.__RIDOD_IPC__ && window.__RIDOD_IPC__.runCallback(7, {"index":1,"message":{"z":1,"a":2}});)");
  }
}

TEST(EventHubTest, DeliveriesFollowTargets) {
  EventHub hub;
  const auto a = hub.listen("main", "tray://quit-requested", {}, 7);
  hub.listen("runtime-notice", "runtime-notice", {}, 3);
  // This listener sits in the main window but asks for what is sent to the notice window's label.
  hub.listen("main", "runtime-notice", {EventTarget::Kind::any_label, "runtime-notice"}, 9);
  auto all = hub.deliveries("tray://quit-requested", json::Value());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].script, "window.__RIDOD_IPC__ && window.__RIDOD_IPC__.runCallback(7, {\"event\":\"tray://quit-requested\",\"id\":" +
                               std::to_string(a) + ",\"payload\":null});");
  // Sent to the notice label, the event reaches that window's own listener and the main window's
  // listener aimed at the label. Sent to no label, it reaches only the one without a target.
  EXPECT_EQ(hub.deliveries("runtime-notice", json::Value(1), std::string_view("runtime-notice")).size(), 2u);
  EXPECT_EQ(hub.deliveries("runtime-notice", json::Value(1)).size(), 1u);
  hub.unlisten("main", "tray://quit-requested", a);
  EXPECT_TRUE(hub.deliveries("tray://quit-requested", json::Value()).empty());
  hub.forget_view("main");
  // Of three listeners, one went by unlisten and one with its view, so the notice window's
  // remains.
  EXPECT_EQ(hub.listener_count(), 1u);
  EXPECT_FALSE(is_valid_event_name("a b"));
  EXPECT_FALSE(is_valid_event_name(""));
  EXPECT_TRUE(is_valid_event_name("mods://progress"));
}

}  // namespace
}  // namespace ridod::shell

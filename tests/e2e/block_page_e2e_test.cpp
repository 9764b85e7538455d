// A signed block page in the real window: the program, built with the
// stand-in's key as its block list key, fetches the list and the release
// of "gta6" from the maker services' stand-in, verifies and mounts it; a
// sandboxed frame of the main window loads the page from the blocks'
// origin, the page's SDK binds over one port, and the page's hardware call
// is relayed to the hardware host with the page's mount identity. Calls of
// a stale generation or with another digest are refused; the frame can
// neither navigate away nor open a window nor call a command. The mounted
// page is kept as a screenshot.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "stand_in_run.hpp"
#include "screenshot.hpp"

namespace ridod::e2e {
namespace {

using namespace std::chrono_literals;

class BlockPageRun : public StandInRun {};

TEST_F(BlockPageRun, ASignedPageMountsBindsAndCallsTheHardwareHost) {
  ASSERT_TRUE(wait_until(
      [&] {
        auto state = session_->run("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;");
        return state && *state == json::Value("complete object");
      },
      30s));
  // The block list comes from the stand-in: "gta6" is offered and its
  // release is downloaded, verified and admitted.
  const json::Value allowed = offer_and_mount_page("gta6", 7);
  ASSERT_EQ(string_member(allowed, "kind"), "allowed");
  const std::string digest = string_member(allowed, "pageSha256");
  EXPECT_EQ(string_member(allowed, "entry"), "index.html");

  // A host of our own in the main page: a sandboxed frame at the entry
  // address, the handshake, and the page's call relayed with the mount
  // identity (the front end's frame host does the same).
  const std::string host_script =
      "const done = arguments[arguments.length - 1];"
      "const frame = document.createElement('iframe');"
      "frame.id = 'e2e-block'; frame.title = '游戏页面'; frame.setAttribute('sandbox', 'allow-scripts');"
      "frame.referrerPolicy = 'no-referrer';"
      "document.body.appendChild(frame);"
      "const log = window.__e2eBlock = {ready: false, calls: [], answers: []};"
      "window.addEventListener('message', (event) => {"
      "  if (event.origin !== 'null' || event.source !== frame.contentWindow) return;"
      "  if (!event.data || event.data.type !== 'ridod:ready') return;"
      "  log.ready = true;"
      "  const channel = new MessageChannel();"
      "  channel.port1.onmessage = async (m) => {"
      "    if (!m.data || m.data.type !== 'call') return;"
      "    log.calls.push(m.data.name);"
      "    try {"
      "      const value = await window.__RIDOD_IPC__.invoke('block_preview_hardware',"
      "          {generation: 7, pageSha256: '" + digest + "', args: {}});"
      "      log.answers.push(value.status);"
      "      channel.port1.postMessage({type: 'result', id: m.data.id, value});"
      "    } catch (error) {"
      "      log.answers.push('refused ' + error);"
      "      channel.port1.postMessage({type: 'result', id: m.data.id, error: {code: String(error), message: 'refused'}});"
      "    }"
      "  };"
      "  frame.contentWindow.postMessage({type: 'ridod:bind', version: '1.2.0', capabilities: ['hardware.read']},"
      "      '*', [channel.port2]);"
      "});"
      "frame.src = 'ridod-block://localhost/gta6/7/index.html';"
      "done('started');";
  ASSERT_EQ(session_->run_async(host_script).value_or(json::Value()), json::Value("started"));
  json::Value log;
  const bool answered = wait_until(
      [&] {
        log = session_->run("return window.__e2eBlock;").value_or(json::Value());
        const json::Value* answers = log.is_object() ? log.as_object().find("answers") : nullptr;
        return answers && answers->is_array() && !answers->as_array().empty();
      },
      30s);
  if (!answered) {
    // What the page itself shows, for the failure message.
    auto frame = session_->run("return document.getElementById('e2e-block');");
    std::string page = "(frame not reachable)";
    if (frame && session_->post("frame", json::Value(json::Object{{"id", *frame}}))) {
      page = json::to_text(session_->run("return [document.readyState, typeof window.ridod,"
                                         " document.body ? document.body.innerText : null];")
                               .value_or(json::Value()));
      page += " " + json::to_text(session_->run_async(
                            "const done = arguments[arguments.length - 1];"
                            "document.addEventListener('securitypolicyviolation', e => done('csp ' + e.violatedDirective + ' ' + e.blockedURI));"
                            "const s = document.createElement('script'); s.src = 'page.js';"
                            "s.onload = () => done('loaded'); s.onerror = () => done('error');"
                            "document.body.appendChild(s); setTimeout(() => done('nothing'), 3000);")
                            .value_or(json::Value()));
      (void)session_->post("frame/parent", json::Value(json::Object{}));
    }
    FAIL() << json::to_text(log) << " page: " << page << "\n" << program_log();
  }
  EXPECT_EQ(json::to_text(log.as_object().find("calls") ? *log.as_object().find("calls") : json::Value()),
            R"(["hardware.read"])");
  const std::string first_answer = log.as_object().find("answers")->as_array()[0].as_string();
  EXPECT_TRUE(first_answer == "ready" || first_answer == "partial" || first_answer == "unknown") << first_answer;

  // Inside the frame: the page shows the answer, has no command bridge and
  // cannot open a window; a navigation away is refused.
  auto frame_ref = session_->run("return document.getElementById('e2e-block');");
  ASSERT_TRUE(frame_ref && frame_ref->is_object());
  ASSERT_TRUE(session_->post("frame", json::Value(json::Object{{"id", *frame_ref}})));
  json::Value inside;
  EXPECT_TRUE(wait_until(
      [&] {
        inside = session_->run("return [document.getElementById('hardware').textContent, typeof window.__RIDOD_IPC__,"
                               " location.href, String(window.open('https://example.org/'))];")
                     .value_or(json::Value());
        return inside.is_array() && inside.as_array()[0].is_string() &&
               inside.as_array()[0].as_string().starts_with("hardware ");
      },
      10s))
      << json::to_text(inside);
  ASSERT_TRUE(inside.is_array() && inside.as_array().size() == 4);
  EXPECT_EQ(inside.as_array()[0], json::Value("hardware " + first_answer));
  EXPECT_EQ(inside.as_array()[1], json::Value("undefined"));
  EXPECT_EQ(inside.as_array()[2], json::Value("ridod-block://localhost/gta6/7/index.html"));
  EXPECT_EQ(inside.as_array()[3], json::Value("null"));
  // A command call from the frame's origin is refused before anything runs.
  auto direct = session_->run_async(
      "const done = arguments[arguments.length - 1];"
      "fetch('ridod://localhost/__ipc/block_preview_permit', {method: 'POST', body: '{}'})"
      ".then(r => r.text()).then(t => done('answered ' + t), e => done('refused'));"
      "setTimeout(() => done('no answer'), 5000);");
  EXPECT_NE(direct.value_or(json::Value()), json::Value("answered"));
  EXPECT_FALSE(direct && direct->is_string() && direct->as_string().find("allowed") != std::string::npos);
  // The frame cannot read an answer either way (its own policy allows it no
  // connection, and the app's answers are not shared with it), so what
  // shows the refusal is that nothing ran: a call that would switch the
  // program's start with the system leaves its autostart entry as it was.
  const auto autostart = home_folder() / ".config" / "autostart" / "ridod_tidewell.desktop";
  const bool started_with_system = std::filesystem::exists(autostart);
  auto switched = session_->run_async(
      "const done = arguments[arguments.length - 1];"
      "fetch('ridod://localhost/__ipc/autostart_set', {method: 'POST', body: JSON.stringify({on: " +
      std::string(started_with_system ? "false" : "true") +
      "})}).then(r => r.text()).then(t => done('answered ' + t), e => done('refused'));"
      "setTimeout(() => done('no answer'), 5000);");
  EXPECT_TRUE(switched.has_value());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(std::filesystem::exists(autostart), started_with_system) << json::to_text(switched.value_or(json::Value()));
  (void)session_->run("location.href = 'ridod-block://localhost/gta6/7/page.js';");
  std::this_thread::sleep_for(500ms);
  auto after = session_->run("return location.href;");
  EXPECT_EQ(after.value_or(json::Value()), json::Value("ridod-block://localhost/gta6/7/index.html"));
  // Nor may the frame show anything of the app's own origin: neither a page
  // nor a file the app serves without a page's policy.
  for (const char* app_address : {"ridod://localhost/index.html", "ridod://localhost/icon.png"}) {
    (void)session_->run("location.href = '" + std::string(app_address) + "';");
    std::this_thread::sleep_for(1s);
    auto after_app = session_->run("return [location.href, typeof window.__RIDOD_IPC__];");
    EXPECT_EQ(json::to_text(after_app.value_or(json::Value())),
              R"(["ridod-block://localhost/gta6/7/index.html","undefined"])")
        << app_address;
  }
  ASSERT_TRUE(session_->post("frame/parent", json::Value(json::Object{})));

  // Only the main window exists.
  auto handles = session_->get("window/handles");
  ASSERT_TRUE(handles && handles->is_array());
  EXPECT_EQ(handles->as_array().size(), 1u);

  // The mounted page, kept as an artefact.
  (void)session_->run("const f = document.getElementById('e2e-block');"
                      "f.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:99;background:#fff;border:0';");
  keep_screenshot(*session_, std::filesystem::path(RIDOD_ARTEFACT_DIR) / "e2e-block-page.png");

  // A stale generation, or another digest, is refused before anything runs.
  EXPECT_EQ(invoke("block_preview_hardware", R"({"generation":6,"pageSha256":")" + digest + R"(","args":{}})"),
            json::Value(json::Array{json::Value("err"), json::Value("unavailable")}));
  EXPECT_EQ(invoke("block_preview_hardware",
                   R"({"generation":7,"pageSha256":")" + std::string(64, '0') + R"(","args":{}})"),
            json::Value(json::Array{json::Value("err"), json::Value("unavailable")}));
  // Released: the page is no longer served and its calls are refused.
  EXPECT_EQ(string_member(ok_value(invoke("block_preview_permit", R"({"game":"gta6","generation":7,"mode":"release"})")), "kind"),
            "unavailable");
  EXPECT_EQ(invoke("block_preview_hardware", R"({"generation":7,"pageSha256":")" + digest + R"(","args":{}})"),
            json::Value(json::Array{json::Value("err"), json::Value("unavailable")}));
}

}  // namespace
}  // namespace ridod::e2e

// A run of the real program against the maker services' stand-in: the
// stand-in starts first in the private home (its certificate authority,
// its addresses and its signing key written to "services.env"), and the
// program gets those variables, so it fetches every signed document and
// page from the stand-in and trusts it.
//
// The program must have been built with the stand-in's key as its block
// list key (scripts/test and scripts/run --local-services configure that);
// a build without it skips these runs rather than failing on signatures it
// was never meant to accept. A test target using this fixture defines
// RIDOD_MAKER_SERVICES, RIDOD_MAKER_KEY_FILE and RIDOD_BUILT_BLOCK_LIST_KEY.
//
// Helpers for what every such test does: unwrapping an ["ok", value]
// answer, entering the game page's block frame to drive its SDK from the
// inside, and the program's log for a failure message.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "program_run.hpp"

namespace ridod::e2e {

inline std::string read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `bytes` as the whole file at `path`, making its folders.
inline void write_file_text(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every file and folder below `root` with its bytes (folders end in "/"
// and hold nothing): equal before and after means nothing was touched.
inline std::map<std::string, std::string> files_below(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = std::filesystem::relative(e.path(), root).string();
    if (e.is_directory()) out[name + "/"] = "";
    else out[name] = read_file_text(e.path());
  }
  return out;
}

// The string member `key` of an object; "" when it is not there or not a
// string.
inline std::string string_member(const json::Value& value, std::string_view key) {
  const json::Value* v = value.is_object() ? value.as_object().find(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

class StandInRun : public ProgramRun {
protected:
  void SetUp() override {
    if (std::string_view(RIDOD_BUILT_BLOCK_LIST_KEY).empty() || std::string_view(RIDOD_MAKER_KEY_FILE).empty()) {
      GTEST_SKIP() << "the program is not built for the local services (RIDOD_BLOCK_LIST_KEY and "
                      "RIDOD_MAKER_KEY_FILE, as scripts/run --local-services configures them)";
    }
    ProgramRun::SetUp();
  }

  void TearDown() override {
    ProgramRun::TearDown();
    stop_process(stand_in_);
  }

  // Arguments for the stand-in besides its key and state folder.
  virtual std::vector<std::string> stand_in_arguments() { return {}; }

  // The program name this run's stand-in gives the pages' game. The
  // running checks count every process of a game's name as that game (a
  // player's own copy must count), so runs side by side on one machine
  // that shared one name would each take the other's stub game for their
  // player's: the name carries this run's home folder, which is its own.
  std::string page_game_executable() const {
    return "ridod-page-game-" + home_.path().filename().string() + ".exe";
  }

  // Starts the stand-in, then lets the test fill the home.
  void prepare_home() final {
    state_ = home_.path() / "stand-in";
    std::vector<std::string> argv{RIDOD_MAKER_SERVICES, "--key-file", RIDOD_MAKER_KEY_FILE, "--state-dir",
                                  state_.string(), "--page-game", page_game_executable()};
    for (auto& a : stand_in_arguments()) argv.push_back(std::move(a));
    stand_in_ = start_process_logged(argv, {}, (home_.path() / "stand-in.err").string());
    ASSERT_GT(stand_in_, 0);
    // It signs what it publishes before it says where it listens: a
    // program-sized release takes a while on a loaded machine.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(state_ / "services.env"); }, 180s))
        << read_file_text(home_.path() / "stand-in.err");
    prepare_stand_in_home();
  }
  // Fills the private home once the stand-in runs.
  virtual void prepare_stand_in_home() {}

  // The stand-in's "services.env", one NAME=value per line.
  std::map<std::string, std::string> program_environment() override {
    std::map<std::string, std::string> env;
    std::istringstream lines(read_file_text(state_ / "services.env"));
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
      env.emplace(line.substr(0, eq), value);
    }
    return env;
  }

  // The value of an ["ok", value] answer; a failure of the test otherwise.
  json::Value ok_value(const json::Value& answer) {
    if (answer.is_array() && answer.as_array().size() == 2 && answer.as_array()[0] == json::Value("ok"))
      return answer.as_array()[1];
    ADD_FAILURE() << "not ok: " << json::to_text(answer);
    return json::Value();
  }

  // The front end's hand-over of a sign-in to the back end, repeated until
  // the stored sign-in stays ours: the front end publishes its own
  // (signed-out) state once while it starts, and the same hand-over again
  // leaves the revision as it was. Answers whether it held within 30 s.
  bool hand_over_sign_in(int account, const std::string& token, const std::string& instance) {
    const std::string args = R"({"session":{"accountId":)" + std::to_string(account) + R"(,"accessToken":")" + token +
                             R"("},"stamp":{"loginInstance":")" + instance + R"(","tokenGeneration":1}})";
    json::Value revision = ok_value(invoke("auth_set_session", args));
    return wait_until(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          const json::Value again = ok_value(invoke("auth_set_session", args));
          const bool held = again == revision;
          revision = again;
          return held;
        },
        std::chrono::seconds(30));
  }

  // Waits until the stand-in's block list offers `game`, then mounts its
  // page under `generation` (the release downloaded, verified, admitted):
  // the permit answer, or a failure of the test with what was seen.
  json::Value offer_and_mount_page(const std::string& game, int generation) {
    json::Value peek;
    const std::string peek_args = R"({"game":")" + game + R"(","generation":0,"mode":"peek"})";
    if (!wait_until(
            [&] {
              peek = ok_value(invoke("block_preview_permit", peek_args));
              return string_member(peek, "kind") == "available";
            },
            30s)) {
      ADD_FAILURE() << game << " not offered: " << json::to_text(peek);
      return peek;
    }
    const json::Value allowed = ok_value(invoke(
        "block_preview_permit",
        R"({"game":")" + game + R"(","generation":)" + std::to_string(generation) + R"(,"mode":"mount"})"));
    if (string_member(allowed, "kind") != "allowed")
      ADD_FAILURE() << "not mounted: " << json::to_text(allowed) << "\n" << program_log();
    return allowed;
  }

  // The game page's block frame becomes the session's browsing context
  // (from the top of the window, wherever the session was), so scripts run
  // inside the page (its SDK is `window.ridod`).
  bool enter_block_frame() {
    (void)session_->post("frame", json::Value(json::Object{{"id", json::Value()}}));
    auto frame = session_->run("return document.querySelector('iframe[title=\"游戏页面\"]');");
    return frame && frame->is_object() && session_->post("frame", json::Value(json::Object{{"id", *frame}}));
  }
  bool leave_block_frame() { return session_->post("frame/parent", json::Value(json::Object{})).has_value(); }

  // Runs `host_script`, a test's own host of the game page: it answers
  // "started", puts the page in the frame `frame_id` and sets
  // `window.<log>.ready` once the page has asked to be bound. Then the
  // session enters that frame and waits for the page's SDK.
  void enter_hosted_block_frame(const std::string& host_script, const std::string& log, const std::string& frame_id) {
    ASSERT_EQ(session_->run_async(host_script).value_or(json::Value()), json::Value("started"));
    ASSERT_TRUE(wait_until(
        [&] {
          auto ready = session_->run("return window." + log + ".ready;");
          return ready && *ready == json::Value(true);
        },
        std::chrono::seconds(30)));
    auto frame = session_->run("return document.getElementById('" + frame_id + "');");
    ASSERT_TRUE(frame && frame->is_object());
    ASSERT_TRUE(session_->post("frame", json::Value(json::Object{{"id", *frame}})));
    ASSERT_TRUE(wait_until(
        [&] {
          auto sdk = session_->run("return typeof window.ridod;");
          return sdk && *sdk == json::Value("object");
        },
        std::chrono::seconds(10)));
  }

  // One call of the page's block SDK, made inside the current frame:
  // ["ok", value] or ["err", error].
  json::Value page_call(const std::string& name, const json::Value& args) {
    auto answer = session_->run_async("const done = arguments[arguments.length - 1];"
                                      "window.ridod.call(" + json::to_text(json::Value(name)) + ", " +
                                      json::to_text(args) + ").then(v => done(['ok', v]), e => done(['err', e]));");
    return answer.value_or(json::Value("no answer"));
  }

  // The same call's answer as the page reads it, written back as JSON
  // text by the page itself (its keys in the order the page sees them);
  // empty when it failed.
  std::string page_call_text(const std::string& name, const json::Value& args) {
    auto answer = session_->run_async("const done = arguments[arguments.length - 1];"
                                      "window.ridod.call(" + json::to_text(json::Value(name)) + ", " +
                                      json::to_text(args) + ").then(v => done(JSON.stringify(v)), () => done(''));");
    return answer && answer->is_string() ? answer->as_string() : std::string();
  }

  // Switches a fault of the stand-in through its control address.
  bool set_stand_in_fault(const std::string& endpoint, const std::string& fault) {
    return post_stand_in_control("/__maker/fault?endpoint=" + endpoint + "&fault=" + fault);
  }
  // A POST to one of the stand-in's control addresses (path and query).
  bool post_stand_in_control(const std::string& target) {
    const auto env = program_environment();
    const std::string& connect = env.at("RIDOD_TEST_CONNECT_TO");
    const std::string first = connect.substr(0, connect.find(','));
    const std::string command = "curl -sf -X POST --cacert '" + env.at("RIDOD_TEST_EXTRA_CA_FILE") +
                                "' --connect-to '" + first + "' 'https://" + first.substr(0, first.find(':')) + target +
                                "' >/dev/null";
    return std::system(command.c_str()) == 0;
  }
  // What a GET of one of the stand-in's control addresses answers ("" when
  // it gives no answer).
  std::string read_stand_in_control(const std::string& target) {
    const auto env = program_environment();
    const std::string& connect = env.at("RIDOD_TEST_CONNECT_TO");
    const std::string first = connect.substr(0, connect.find(','));
    const std::string command = "curl -sf --cacert '" + env.at("RIDOD_TEST_EXTRA_CA_FILE") + "' --connect-to '" +
                                first + "' 'https://" + first.substr(0, first.find(':')) + target + "'";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
      if (::pclose(pipe) != 0) out.clear();
    }
    return out;
  }

  // The program's log lines, for a failure message.
  std::string program_log() const {
    std::string text;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(roaming() / "logs", ec), end; !ec && it != end;
         it.increment(ec))
      if (it->is_regular_file()) text += read_file_text(it->path());
    return text;
  }

  std::filesystem::path state_;
  pid_t stand_in_ = -1;
};

}  // namespace ridod::e2e

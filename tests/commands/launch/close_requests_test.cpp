/*
 * Sends the page's stop and close requests by name through answer_close_request, against a real
 * stub process and a fake window list. One rig holds the state that the requests share, so an
 * operation id answered by one request can be passed to the next. Time comes from a manual clock,
 * which lets the tests pass the close deadline without waiting, while the end of the process is
 * real and has to be polled.
 */
#include "commands/launch/close_requests.hpp"

#include <gtest/gtest.h>

#include "core/json/text_reader.hpp"
#include "launch_fixture.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace ridod::launch {
namespace {

using namespace std::chrono_literals;

// The reader's result is used unchecked, so the text has to be valid JSON. Malformed arguments in
// these tests are wrong in shape, not in syntax.
json::Value parsed(std::string_view text) {
  json::TextReader reader(text);
  return *reader.value();
}

// The clock is declared before the scope that installs it and so is destroyed after it.
struct PageRig {
  platform::ManualClock clock{std::chrono::system_clock::now()};
  platform::ScopedClock scoped{clock};
  ridod::testing::TempDir home;
  GameWorkingState state;
  fixture::FakeWindows windows;
  ProcessKey key;
  std::string session_id;

  explicit PageRig(const char* game) {
    const auto root = home / "Game";
    const auto exe = fixture::install_stub(root, "PBZ.exe");
    auto ports = desktop_launch_ports();
    auto started = start_managed_game_process(state.sessions, ExeTarget{exe.string(), {"ignore"}},
                                              {"install-1", "v1", root.string()}, game, ports);
    EXPECT_TRUE(started.has_value());
    key = std::get<ProcessKey>(*started);
    // Given when the stub starts; the requests name a session by this id and not by its process
    // key.
    session_id = state.sessions.managed.at(key).running.session_id;
    windows.windows.push_back(fixture::game_window(3, key.pid));
  }
  ~PageRig() {
    for (auto& [k, session] : state.sessions.managed) (void)session.process.terminate();
  }
  // The flavor is chosen per call and is not derived from the game key the rig was started with.
  Result<json::Value, GameBlockError> ask(std::string_view name, std::string_view args, GameFlavor flavor) {
    return answer_close_request(state, name, parsed(args), flavor, windows);
  }
};

// Walks one session through its whole close: ask, wait too long, ask again, force, succeed.
// Arguments come in turn as an object with names and as an array by position, since both forms
// must be accepted.
TEST(CloseRequests, RouteEveryStopAndCloseRequestByName) {
  PageRig rig("pbz");
  const std::string session = "\"" + rig.session_id + "\"";
  auto target = rig.ask("host.stop-target", "[" + session + "]", GameFlavor::vevidovoro);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->as_object().find("canSignal")->as_bool(), true);
  EXPECT_EQ(target->as_object().find("versionId")->as_string(), "v1");

  auto stop = rig.ask("game.stop", "{\"sessionId\":" + session + "}", GameFlavor::vevidovoro);
  ASSERT_TRUE(stop.has_value());
  const std::string op = "\"" + stop->as_object().find("operationId")->as_string() + "\"";
  EXPECT_EQ(*rig.ask("host.close-status", "{\"operationId\":" + op + "}", GameFlavor::vevidovoro), json::Value("closing"));
  auto after = rig.ask("host.stop-target", "{\"sessionId\":" + session + ",\"forceOnly\":false}", GameFlavor::vevidovoro);
  EXPECT_EQ(after->as_object().find("canSignal")->as_bool(), false);  // the request is recorded already
  // Eight seconds on the manual clock are enough to turn the unanswered request from closing into
  // retryForForce. The stub was started to ignore the request, so it is still running.
  rig.clock.advance(8s);
  EXPECT_EQ(*rig.ask("host.close-status", "[" + op + "]", GameFlavor::vevidovoro), json::Value("retryForForce"));
  // The second position is forceOnly. A renewed close is answered with an operation id of its own,
  // and the steps below use that one.
  auto renewed = rig.ask("game.close", "[" + session + ",true]", GameFlavor::vevidovoro);
  ASSERT_TRUE(renewed.has_value());
  const std::string op2 = "\"" + renewed->as_object().find("operationId")->as_string() + "\"";
  EXPECT_EQ(*rig.ask("host.close-force", "[" + op2 + "]", GameFlavor::vevidovoro), json::Value("closing"));
  // Forcing ends a real process, which takes a moment that the manual clock does not cover, so the
  // status is asked until it changes.
  EXPECT_TRUE(fixture::wait_until([&] {
    return *rig.ask("host.close-status", "[" + op2 + "]", GameFlavor::vevidovoro) == json::Value("succeeded");
  }));
  // Cancelling after the end changes nothing and reports the outcome already reached.
  EXPECT_EQ(*rig.ask("host.close-cancel", "[" + op2 + "]", GameFlavor::vevidovoro), json::Value("succeeded"));
}

// The rows cover a missing id, a wrong type, null for a flag, an unknown name, one position too
// many and arguments that are neither object nor array. Session "a" does not exist, yet the answer
// is about the parameters, so the shape is judged before the session is looked up.
TEST(CloseRequests, RefuseMalformedArguments) {
  PageRig rig("pbz");
  const auto invalid = game_error(ErrorCode::invalid_params, "invalid game action parameters");
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"game.close", "{}"},
      {"game.close", "{\"sessionId\":1}"},
      {"game.close", "{\"sessionId\":\"a\",\"forceOnly\":null}"},
      {"game.close", "{\"sessionId\":\"a\",\"extra\":1}"},
      {"game.stop", "[\"a\",false,1]"},
      {"host.close-status", "{\"operationId\":\"a\",\"x\":1}"},
      {"host.close-force", "[]"},
      {"host.close-cancel", "null"},
  };
  for (const auto& [name, args] : cases) {
    EXPECT_EQ(rig.ask(name, args, GameFlavor::gta6).error(), invalid) << name << " " << args;
  }
  EXPECT_TRUE(is_close_request("game.stop"));
  EXPECT_FALSE(is_close_request("game.Stop"));
}

TEST(CloseRequests, OtherGamesCloseTheWindowOfTheirManagedSession) {
  PageRig rig("poe1");
  // Set by hand to a path unlike the stub's own folder, so the answer shows that it is taken from
  // this field.
  rig.state.sessions.managed.at(rig.key).launch_directory = "/games/PoE";
  auto target = rig.ask("host.stop-target", "[\"" + rig.session_id + "\"]", GameFlavor::other);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(*target, json::Value(json::Object{{"directory", "/games/PoE"}, {"versionId", "v1"}}));
  auto stop = rig.ask("game.stop", "[\"" + rig.session_id + "\",true]", GameFlavor::other);
  ASSERT_TRUE(stop.has_value());
  // Even with forceOnly true this flavor sends the window an ordinary close request.
  EXPECT_EQ(rig.windows.closed, std::vector<std::uint64_t>{3});
  EXPECT_EQ(rig.ask("game.stop", "[\"unknown\"]", GameFlavor::other).error(),
            game_error(ErrorCode::invalid_params, "unknown game session"));
}

}  // namespace
}  // namespace ridod::launch

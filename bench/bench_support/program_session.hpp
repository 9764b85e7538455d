// How a start benchmark starts the real program and sees its first frame:
// through a WebDriver session (which only a program built with its test
// support accepts), in a private home whose environment is the end-to-end
// runs' own (tests/e2e/private_home.hpp), and the first frame the moment the
// main view's title bar is in the tree and two animation frames have
// passed since, so it has been painted. The start benchmarks compare rows
// of their own runs with each other and with the shell's, so they must all
// start and watch the program the same way.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_support/started_process.hpp"
#include "core/json/json.hpp"
#include "private_home.hpp"
#include "webdriver.hpp"

namespace ridod::bench {

// A JSON number in milliseconds as the page answers it; -1 for anything
// else.
inline double milliseconds_of(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::unsigned_int: return static_cast<double>(v.as_unsigned());
    case json::Kind::floating: return v.as_float();
    default: return -1;
  }
}

// A session that starts `binary` with `args`, asked of the driver at
// `port` once it answers (within 10 s); nothing when either fails.
inline std::optional<e2e::WebDriverSession> open_program_session(int port, const std::filesystem::path& binary,
                                                                 const std::vector<std::string>& args) {
  if (!wait_until([&] { return e2e::http_request(port, "GET", "/status").has_value(); }, std::chrono::seconds(10))) {
    return std::nullopt;
  }
  std::string arg_list;
  for (const auto& arg : args) arg_list += (arg_list.empty() ? "\"" : ",\"") + arg + "\"";
  const std::string caps = R"({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":")" +
                           binary.string() + R"(","args":[)" + arg_list + "]}}}}";
  auto created = e2e::http_request(port, "POST", "/session", caps);
  if (!created || created->status != 200) return std::nullopt;
  auto parsed = json::from_text<json::Value>(created->body);
  if (!parsed || parsed->kind() != json::Kind::object) return std::nullopt;
  const json::Value* value = parsed->as_object().find("value");
  if (!value || value->kind() != json::Kind::object) return std::nullopt;
  const json::Value* id = value->as_object().find("sessionId");
  if (!id || id->kind() != json::Kind::string) return std::nullopt;
  return e2e::WebDriverSession(port, id->as_string());
}

// The wall-clock time (ms since the epoch, as the page's clock gives it)
// of the main view's first painted frame, asked every millisecond for at
// most `limit`; nothing when it was not painted by then. The title bar
// appears well after the session exists, so polling from then on misses
// nothing.
inline std::optional<double> wait_first_frame(e2e::WebDriverSession& session, std::chrono::milliseconds limit) {
  const std::string probe =
      "const done = arguments[arguments.length - 1];"
      "if (!document.querySelector('#root header.titlebar')) { done(0); return; }"
      "requestAnimationFrame(() => requestAnimationFrame(() => done(Date.now())));";
  double painted_at = 0;
  const bool painted = wait_until(
      [&] {
        auto answer = session.run_async(probe);
        if (!answer || !answer->is_number()) return false;
        painted_at = milliseconds_of(*answer);
        return painted_at > 0;
      },
      limit, std::chrono::milliseconds(1));
  if (!painted) return std::nullopt;
  return painted_at;
}

}  // namespace ridod::bench

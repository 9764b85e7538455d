// The real program's page against the stand-in for the maker's services:
// the page's own requests to the web API run in WebKit's network process,
// which reaches the stand-in only through the tunnelling proxy and the
// server certificate a test build takes from its environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "program_run.hpp"
#include "webdriver.hpp"

namespace ridod::e2e {
namespace {

using namespace std::chrono_literals;

// What a file holds so far; empty while it does not exist yet.
std::string read_if_present(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LocalServicesRun : public ProgramRun {
protected:
  std::map<std::string, std::string> program_environment() override {
    const auto state = stand_in_dir_.path() / "state";
    const auto out = stand_in_dir_.path() / "out.txt";
    stand_in_ = start_process_logged({"sh", "-c", "exec \"$0\" \"$@\" > \"" + out.string() + "\"",
                                      RIDOD_MAKER_SERVICES, "--key-file", (stand_in_dir_.path() / "maker.key").string(),
                                      "--state-dir", state.string()},
                                     {}, (stand_in_dir_.path() / "err.txt").string());
    EXPECT_GT(stand_in_, 0);
    EXPECT_TRUE(wait_until([&] { return read_if_present(out).rfind("ready ", 0) == 0; }, 30s)) << read_if_present(out);
    std::map<std::string, std::string> environment;
    std::istringstream lines(read_if_present(state / "services.env"));
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) environment[line.substr(0, eq)] = line.substr(eq + 1);
    }
    EXPECT_EQ(environment.count("RIDOD_TEST_WEB_PROXY"), 1u);
    return environment;
  }

  void TearDown() override {
    ProgramRun::TearDown();
    if (stand_in_ > 0) {
      ::kill(stand_in_, SIGTERM);
      EXPECT_TRUE(wait_for_exit(stand_in_, 10s).has_value());
    }
  }

  // A request the page makes itself: ["ok", status, body] or ["err", why].
  json::Value page_fetch(const std::string& path, const std::string& init = "{}") {
    auto answer = session_->run_async(
        "const done = arguments[arguments.length - 1];"
        "fetch('https://api.ridod.invalid" + path + "', " + init + ")"
        ".then(async r => done(['ok', r.status, await r.text(), r.headers.get('Authorization')]),"
        "      e => done(['err', String(e)]));");
    return answer.value_or(json::Value("no answer"));
  }

  testing::TempDir stand_in_dir_;
  pid_t stand_in_ = -1;
};

TEST_F(LocalServicesRun, ThePageSignsInAgainstTheStandInsWebApi) {
  ASSERT_TRUE(wait_until(
      [&] {
        auto state = session_->run("return document.readyState + ' ' + location.origin;");
        return state && *state == json::Value("complete ridod://localhost");
      },
      30s));

  const auto ping = page_fetch("/ping");
  ASSERT_TRUE(ping.is_array()) << json::to_text(ping);
  ASSERT_EQ(json::to_text(ping.as_array()[0]), "\"ok\"") << json::to_text(ping);
  EXPECT_EQ(json::to_text(ping.as_array()[1]), "200");
  EXPECT_EQ(ping.as_array()[2], json::Value(R"({"data":"pong"})"));

  // Sign-in hands the token back in a header the page may read; the
  // account answers only with it (a request with it is preflighted).
  const auto signed_in = page_fetch(
      "/users/signin/phone/submit",
      R"({method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{"phone":"1","code":"2"}'})");
  ASSERT_TRUE(signed_in.is_array()) << json::to_text(signed_in);
  ASSERT_EQ(json::to_text(signed_in.as_array()[1]), "200") << json::to_text(signed_in);
  const json::Value& token = signed_in.as_array()[3];
  ASSERT_TRUE(token.is_string()) << json::to_text(signed_in);

  const auto anonymous = page_fetch("/users/me");
  ASSERT_TRUE(anonymous.is_array());
  EXPECT_EQ(json::to_text(anonymous.as_array()[1]), "401") << json::to_text(anonymous);
  // The handed-over token is "<token>/<expiry>"; the page sends the token.
  const std::string bearer = "Bearer " + token.as_string().substr(0, token.as_string().find('/'));
  const auto me = page_fetch("/users/me", "{headers: {Authorization: " + json::to_text(json::Value(bearer)) + "}}");
  ASSERT_TRUE(me.is_array());
  EXPECT_EQ(json::to_text(me.as_array()[1]), "200") << json::to_text(me);
  EXPECT_NE(me.as_array()[2].as_string().find("本地测试玩家"), std::string::npos) << json::to_text(me);
}

}  // namespace
}  // namespace ridod::e2e

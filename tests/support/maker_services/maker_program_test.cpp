// The stand-in as a program, as `scripts/run --local-services` uses it:
// the key kept in its file across starts, the environment file a test
// build reads, faults switched by flag and by the control address, and a
// clean stop on SIGTERM. The client side is a child process that installs
// the trust switch from that environment exactly as the program's start
// does, and then verifies the block list with the key the program's build
// settings would carry.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <fstream>
#include <map>
#include <vector>
#include <sstream>
#include <thread>

#include "content_rules/minisign.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"
#include "core/http/client.hpp"
#include "core/http/profiles.hpp"
#include "core/http/test_trust.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace ridod::testing {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::map<std::string, std::string> read_env_file(const std::filesystem::path& path) {
  std::map<std::string, std::string> env;
  std::istringstream lines(slurp(path));
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// In the child: status of a request, or -1 when it could not be made.
int status_of(async::Runtime& runtime, const std::string& method, const std::string& url, std::string* body = nullptr) {
  auto client = http::Client::create(http::bulletin_profile());
  if (!client) return -1;
  http::Request request;
  request.method = method;
  request.url = url;
  request.timeout = 5s;
  auto sent = async::block_on(runtime, client->send(std::move(request)));
  if (!sent || !*sent) return -1;
  if (body) {
    auto all = async::block_on(runtime, (*sent)->read_all());
    if (!all || !*all) return -1;
    *body = **all;
  }
  return (*sent)->status();
}

// `maker_key` and the stand-in read one key file alike, whichever of them
// made it: a build configured with the small program's key trusts what the
// stand-in later signs. Without its one argument it makes nothing.
TEST(MakerServicesProgram, TheKeyProgramPrintsTheKeyTheStandInSignsWith) {
  const std::string stand_in = RIDOD_MAKER_SERVICES;
  const std::string key_program = RIDOD_MAKER_KEY_PROGRAM;
  struct Order {
    const char* name;
    bool key_program_first;
  };
  for (const Order order : {Order{"made by maker_key", true}, Order{"made by the stand-in", false}}) {
    TempDir dir;
    const auto key_file = dir.path() / "maker.key";
    const std::vector<std::string> by_key_program{key_program, "--key-file", key_file.string()};
    const std::vector<std::string> by_stand_in{stand_in, "--key-file", key_file.string(), "--public-key"};
    const pid_t first = spawn(order.key_program_first ? by_key_program : by_stand_in, dir.path() / "first.txt");
    ASSERT_EQ(wait_for(first), 0) << order.name;
    const pid_t second = spawn(order.key_program_first ? by_stand_in : by_key_program, dir.path() / "second.txt");
    ASSERT_EQ(wait_for(second), 0) << order.name;
    const std::string made = slurp(dir.path() / "first.txt");
    EXPECT_EQ(made.size(), 57u) << order.name << ": " << made;  // 56 characters of Base64 and the line's end
    EXPECT_EQ(made, slurp(dir.path() / "second.txt")) << order.name;
    EXPECT_EQ(std::filesystem::status(key_file).permissions() & std::filesystem::perms::mask,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << order.name;
  }
  TempDir dir;
  const pid_t bare = spawn({key_program}, dir.path() / "out.txt");
  EXPECT_EQ(wait_for(bare), 2);
  EXPECT_EQ(slurp(dir.path() / "out.txt"), "");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"out.txt"});
}

TEST(MakerServicesProgram, ServesTheBuildsKeyToATestBuildThatTrustsItThroughTheEnvironment) {
  TempDir dir;
  const auto key_file = dir.path() / "maker.key";
  const auto state = dir.path() / "state";
  const std::string program = RIDOD_MAKER_SERVICES;

  // The public key is made once and kept: a second start gives the same.
  const pid_t first = spawn({program, "--key-file", key_file.string(), "--public-key"}, dir.path() / "key1.txt");
  ASSERT_EQ(wait_for(first), 0);
  const pid_t again = spawn({program, "--key-file", key_file.string(), "--public-key"}, dir.path() / "key2.txt");
  ASSERT_EQ(wait_for(again), 0);
  std::string public_key = slurp(dir.path() / "key1.txt");
  ASSERT_EQ(public_key, slurp(dir.path() / "key2.txt"));
  while (!public_key.empty() && public_key.back() == '\n') public_key.pop_back();
  EXPECT_EQ(std::filesystem::status(key_file).permissions() & std::filesystem::perms::group_read,
            std::filesystem::perms::none);

  const pid_t server = spawn({program, "--key-file", key_file.string(), "--state-dir", state.string(), "--fault",
                              "bulletins=5xx"},
                             dir.path() / "out.txt");
  ASSERT_GT(server, 0);
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (slurp(dir.path() / "out.txt").rfind("ready ", 0) != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(slurp(dir.path() / "out.txt").rfind("ready ", 0), 0u);
  const auto env = read_env_file(state / "services.env");
  ASSERT_EQ(env.count("RIDOD_TEST_EXTRA_CA_FILE"), 1u);
  ASSERT_EQ(env.count("RIDOD_TEST_CONNECT_TO"), 1u);
  EXPECT_NE(slurp(state / "addresses.txt").find("https://dl.ridod-tidewell.com/blocks/v1/block-list.json\t"),
            std::string::npos);

  // With the environment: the list verifies with the build's key; the
  // fault given by flag holds until the control address lifts it.
  const auto trusted = run_in_child(
      [&] {
        auto installed = http::install_test_trust_from_environment();
        if (!installed || !*installed) return 10;
        async::Runtime runtime(async::Runtime::Options{1, 2});
        std::string list, signature;
        if (status_of(runtime, "GET", "https://dl.ridod-tidewell.com/blocks/v1/block-list.json", &list) != 200) return 11;
        if (status_of(runtime, "GET", "https://dl.ridod-tidewell.com/blocks/v1/block-list.json.minisig", &signature) != 200)
          return 12;
        const auto key = content_rules::parse_minisign_public_key(public_key);
        if (!key) return 13;
        const std::vector<content_rules::MinisignPublicKey> keys{*key};
        if (!content_rules::verify_minisign_text(keys, content_rules::as_bytes(list), signature)) return 14;
        const std::string bulletins = "https://map.ridod.example/data/pc-status/pc-status.json";
        if (status_of(runtime, "GET", bulletins) != 503) return 15;
        if (status_of(runtime, "POST", "https://api.ridod.invalid/__maker/fault?endpoint=bulletins&fault=none") != 200)
          return 16;
        if (status_of(runtime, "GET", bulletins) != 200) return 17;
        return 0;
      },
      env);
  EXPECT_TRUE(trusted.exited);
  EXPECT_EQ(trusted.code, 0);

  // Without it the same build reaches nothing of the stand-in.
  const auto untrusted = run_in_child([&] {
    auto installed = http::install_test_trust_from_environment();
    if (!installed || *installed) return 20;
    async::Runtime runtime(async::Runtime::Options{1, 2});
    return status_of(runtime, "GET", "https://dl.ridod-tidewell.com/blocks/v1/block-list.json") == -1 ? 0 : 21;
  }, {{"RIDOD_TEST_EXTRA_CA_FILE", ""}, {"RIDOD_TEST_CONNECT_TO", ""}, {"RIDOD_TEST_WEB_PROXY", ""},
       {"RIDOD_TEST_SERVER_CERT_FILE", ""}});
  EXPECT_TRUE(untrusted.exited);
  EXPECT_EQ(untrusted.code, 0);

  // The web view's way in, played by curl: through the proxy to the
  // service hosts, under their own names, with the stand-in's authority;
  // any other host is refused at the proxy.
  ASSERT_EQ(env.count("RIDOD_TEST_WEB_PROXY"), 1u);
  ASSERT_EQ(env.count("RIDOD_TEST_SERVER_CERT_FILE"), 1u);
  EXPECT_NE(slurp(env.at("RIDOD_TEST_SERVER_CERT_FILE")).find("BEGIN CERTIFICATE"), std::string::npos);
  const auto curl = [&](const std::string& url) {
    const std::string command = "curl -sS --max-time 10 --proxy " + env.at("RIDOD_TEST_WEB_PROXY") + " --cacert " +
                                env.at("RIDOD_TEST_EXTRA_CA_FILE") + " -o " + (dir.path() / "curl.out").string() +
                                " " + url + " 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(curl("https://api.ridod.invalid/ping"), 0);
  EXPECT_EQ(slurp(dir.path() / "curl.out"), R"({"data":"pong"})");
  // 56: the proxy answered the CONNECT with a refusal.
  EXPECT_EQ(curl("https://example.org/"), 56);
  EXPECT_EQ(curl("https://api.ridod.invalid:8443/ping"), 56);

  ASSERT_EQ(kill(server, SIGTERM), 0);
  EXPECT_EQ(wait_for(server), 0);
}

}  // namespace
}  // namespace ridod::testing

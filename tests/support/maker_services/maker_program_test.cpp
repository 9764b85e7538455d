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
#include <optional>
#include <set>
#include <vector>
#include <sstream>
#include <thread>

#include "content_rules/minisign.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"
#include "core/http/client.hpp"
#include "core/http/profiles.hpp"
#include "core/http/test_trust.hpp"
#include "core/json/json.hpp"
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

// In the child: the "data" of a cloud-save answer with status 200, or
// nothing.
std::optional<json::Object> cloud_data_of(async::Runtime& runtime, const std::string& method, const std::string& url,
                                          http::Headers headers, std::string body = {}) {
  auto client = http::Client::create(http::bulletin_profile());
  if (!client) return std::nullopt;
  http::Request request;
  request.method = method;
  request.url = url;
  request.timeout = 5s;
  request.headers = std::move(headers);
  request.body = std::move(body);
  auto sent = async::block_on(runtime, client->send(std::move(request)));
  if (!sent || !*sent || (*sent)->status() != 200) return std::nullopt;
  auto all = async::block_on(runtime, (*sent)->read_all());
  if (!all || !*all) return std::nullopt;
  auto answer = json::from_text<json::Value>(**all);
  if (!answer || !answer->is_object()) return std::nullopt;
  const json::Value* data = answer->as_object().find("data");
  if (data == nullptr || !data->is_object()) return std::nullopt;
  return data->as_object();
}

// Waits for the stand-in's "ready" line in `out`; false when it never came.
bool wait_ready(const std::filesystem::path& out) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (slurp(out).rfind("ready ", 0) != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  return slurp(out).rfind("ready ", 0) == 0;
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

// A catalogue seeded at the start lists, through the control plane's own
// list address and its cursors, every snapshot of the game once, page by
// page, in the form an upload leaves; other games list nothing. Counts the
// quota never holds, and unknown games, are refused at the start.
TEST(MakerServicesProgram, SeedsTheCloudCatalogueThatItsListGivesInPages) {
  const std::string program = RIDOD_MAKER_SERVICES;
  struct Refused {
    const char* seed;
  };
  for (const Refused refused : {Refused{"gta6=11"}, Refused{"gta6="}, Refused{"gta6=-1"}, Refused{"nosuch=1"},
                                Refused{"gta6"}}) {
    TempDir dir;
    const pid_t bare = spawn({program, "--key-file", (dir.path() / "maker.key").string(), "--state-dir",
                              (dir.path() / "state").string(), "--cloud-snapshots", refused.seed},
                             dir.path() / "out.txt");
    EXPECT_EQ(wait_for(bare), 2) << refused.seed;
    EXPECT_EQ(slurp(dir.path() / "out.txt"), "") << refused.seed;
  }

  TempDir dir;
  const auto state = dir.path() / "state";
  const pid_t server = spawn({program, "--key-file", (dir.path() / "maker.key").string(), "--state-dir",
                              state.string(), "--cloud-snapshots", "gta6=10"},
                             dir.path() / "out.txt");
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_ready(dir.path() / "out.txt"));
  const auto listed = run_in_child(
      [&] {
        if (auto installed = http::install_test_trust_from_environment(); !installed || !*installed) return 10;
        async::Runtime runtime(async::Runtime::Options{1, 2});
        const std::string api = "https://api.ridod.invalid";
        const auto issued = cloud_data_of(
            runtime, "POST", api + "/users/tools/credentials",
            {{"Authorization", "Bearer local-services-account"}, {"X-RIDOD-Client", "desktop/2.10.4"},
             {"Content-Type", "application/json"}},
            R"({"tools":["lanternhall-save-backup"]})");
        const json::Value* credentials = issued ? issued->find("credentials") : nullptr;
        if (credentials == nullptr || !credentials->is_array() || credentials->as_array().size() != 1) return 11;
        const json::Value* credential = credentials->as_array()[0].as_object().find("credential");
        if (credential == nullptr || !credential->is_string()) return 12;
        const http::Headers bearer{{"Authorization", "Bearer " + credential->as_string()}};
        std::set<std::string> ids;
        std::size_t pages = 0;
        std::optional<std::string> cursor;
        do {
          const auto page = cloud_data_of(runtime, "GET",
                                          api + "/v1/save-backups/snapshots?gameKey=gta6" +
                                              (cursor ? "&cursor=" + *cursor : std::string()),
                                          bearer);
          if (!page) return 13;
          ++pages;
          const json::Value* items = page->find("items");
          if (items == nullptr || !items->is_array() || items->as_array().empty()) return 14;
          for (const auto& item : items->as_array()) {
            const auto& o = item.as_object();
            const json::Value* id = o.find("backupId");
            if (id == nullptr || !id->is_string() || id->as_string().size() != 32 ||
                id->as_string().find_first_not_of("0123456789abcdef") != std::string::npos)
              return 15;
            if (o.find("state")->as_string() != "ready" || o.find("gameKey")->as_string() != "gta6" ||
                o.find("archiveKind")->as_string() != "ludusaviFullZip" || o.find("origin")->as_string() != "auto")
              return 16;
            if (!ids.insert(id->as_string()).second) return 17;
          }
          const json::Value* next = page->find("nextCursor");
          cursor = next != nullptr && next->is_string() ? std::optional(next->as_string()) : std::nullopt;
        } while (cursor && pages < 20);
        if (ids.size() != 10) return 18;
        if (pages < 2) return 19;  // the seeded list is longer than a page
        const auto other = cloud_data_of(runtime, "GET", api + "/v1/save-backups/snapshots?gameKey=pbz", bearer);
        if (!other || other->find("items")->as_array().size() != 0) return 20;
        return 0;
      },
      read_env_file(state / "services.env"));
  EXPECT_TRUE(listed.exited);
  EXPECT_EQ(listed.code, 0);
  ASSERT_EQ(kill(server, SIGTERM), 0);
  EXPECT_EQ(wait_for(server), 0);
}

}  // namespace
}  // namespace ridod::testing

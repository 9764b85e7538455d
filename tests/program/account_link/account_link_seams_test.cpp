// Every seam the account link's composition fills, called through and seen
// doing the real thing over a temporary home:
// - the credentials are the Secret Service alone: without one every item
//   operation fails and nothing is kept in memory; on a private bus with
//   its own keyring (with_secret_service.sh) an item is there for another
//   program to read;
// - the API client reaches the maker's account-link service (here the
//   stand-in) with the bearer token and the installation id;
// - the tool candidates are the catalogue's tools that ask for the link,
//   as the home's Wine prefix has them installed;
// - the clocks are the system's wall clock and its steady clock;
// - the view goes out as "account-link://poe-state";
// - a stored sign-in wakes the worker at once: it scans the tools for it
//   rather than at its next scan ten seconds on.
// The address opener has its own program (account_link_opener_test.cpp):
// the desktop's handlers are read once per process.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/feedback/api_client.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/http/network_settings.hpp"
#include "core/json/json.hpp"
#include "platform/secrets/credential_store.hpp"
#include "program/account_link/account_link_commands.hpp"
#include "program/account_link/compose.hpp"
#include "program/signed_content/compose.hpp"
#include "program/signed_content/session_commands.hpp"
#include "program/support/program_fixture.hpp"
#include "program/tools/compose.hpp"
#include "support/maker_services/maker_services.hpp"

namespace ridod::program {
namespace {

using namespace std::chrono_literals;
using ridod::testing::maker::MakerServices;

// The stand-in's signed-in account and its bearer token.
constexpr std::uint64_t stand_in_account = 7;
constexpr std::string_view stand_in_token = "local-services-account";
constexpr std::string_view link_event = "account-link://poe-state ";

bool secret_service_expected() { return std::getenv("RIDOD_EXPECT_SECRET_SERVICE") != nullptr; }

// Whether a catalogue tool asks for the Path of Exile link.
enum class LinkAsk { poe, none };

std::string link_tool_json(const std::string& id, const std::string& key, const std::string& exe, LinkAsk asks) {
  return R"({"id": ")" + id + R"(", "game": "poe1", "name": ")" + id + R"(", )" +
         (asks == LinkAsk::poe ? R"("accountLink": ["poe"], )" : "") + R"("contract": {"min": 1, "max": 1}, "install": {"uninstallKey": ")" +
         key + R"(", "exe": ")" + exe + R"("}})";
}

// The keyring item as another program reads it; none when there is none.
std::optional<std::string> keyring_item(const std::string& account) {
  const std::string command = "secret-tool lookup service '" + std::string(program::credential_service_name) +
                              "' account '" + account + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[512];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

class AccountLinkSeams : public ::testing::Test {
protected:
  // The maker's services answer every host name the program calls.
  MakerServices maker_;
  http::ScopedNetworkOverrides overrides_{maker_.overrides()};
  testing::ProgramFixture fx;
  shell::ProgramExitParts parts;

  ~AccountLinkSeams() override { stop_account_link(fx.context()); }

  // The program's order: the sign-in sessions, the tools holding a
  // catalogue with the link switched on, then the link's setup step.
  account_link::AccountLinkServices compose_link(const std::vector<std::string>& tools = {}) {
    auto& ctx = fx.context();
    open_signed(ctx);
    open_account_link(ctx);
    EXPECT_TRUE(register_account_link_feature(ctx));
    compose_sessions(ctx);
    fx.plant_tools_catalogue(tools, {}, R"({"feedback": true, "accountLinkV2": true})");
    open_tools(ctx, parts);
    EXPECT_TRUE(register_tools_feature(ctx));
    compose_account_link(ctx);
    const auto services = ctx.states().account_link->services();
    EXPECT_TRUE(services);
    return services.value_or(account_link::AccountLinkServices{});
  }

  // Stores a sign-in as `auth_set_session` does: the sessions, then their listener.
  void sign_in(std::uint64_t account, std::uint64_t generation) {
    auto& state = *fx.context().states().sessions;
    ASSERT_TRUE(state.sessions()->set_session(sessions::Session{account, std::string(stand_in_token)},
                                              sessions::SessionStamp{"login-" + std::to_string(account), generation}));
    state.notify_session_stored();
  }

  // The payloads of the link's events so far.
  std::vector<json::Value> link_views() {
    std::vector<json::Value> out;
    for (const auto& event : fx.shell().events()) {
      if (event.rfind(link_event, 0) != 0) continue;
      auto payload = json::from_text<json::Value>(event.substr(link_event.size()));
      if (payload) out.push_back(std::move(*payload));
    }
    return out;
  }
  // The first view emitted that names `account`, waited for until `limit`.
  std::optional<json::Value> view_naming(std::uint64_t account, std::chrono::steady_clock::time_point limit) {
    do {
      for (const auto& view : link_views()) {
        const auto* id = view.is_object() ? view.as_object().find("accountId") : nullptr;
        if (id != nullptr && id->kind() == json::Kind::unsigned_int && id->as_unsigned() == account) return view;
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < limit);
    return std::nullopt;
  }
};

TEST_F(AccountLinkSeams, TheCredentialsAreTheSecretServiceAlone) {
  const auto services = compose_link();
  ASSERT_TRUE(services.credentials);
  const std::string item = "RIDOD/_lanternhall/poe";
  if (!secret_service_expected()) {
    // No Secret Service answers: a copy in memory would reach no tool, so
    // the item is refused rather than kept.
    EXPECT_FALSE(services.credentials->write(item, "blob-of-the-link"));
    EXPECT_FALSE(services.credentials->read(item));
    EXPECT_FALSE(services.credentials->erase(item));
    return;
  }
  ASSERT_TRUE(services.credentials->write(item, "blob-of-the-link"));
  EXPECT_EQ(keyring_item(item), std::optional<std::string>("blob-of-the-link")) << "another program reads it";
  ASSERT_TRUE(services.credentials->erase(item));
  EXPECT_EQ(keyring_item(item), std::nullopt);
}

TEST_F(AccountLinkSeams, TheApiClientReachesTheMakersAccountLinkService) {
  const auto services = compose_link();
  ASSERT_TRUE(services.api.client);
  ASSERT_TRUE(services.install_id);
  const auto install_id = services.install_id();
  ASSERT_TRUE(install_id);

  struct Case {
    std::string token;
    std::uint16_t status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {std::string(stand_in_token), 200, R"({"bound":false})"},
      {"someone-else", 401, R"({"code":"CREDENTIAL_INVALID"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const auto before = maker_.requests().size();
    const auto answer = feedback::send_account_link_api_request(
        services.api, {feedback::AccountLinkRequestKind::get_binding, {}}, c.token, *install_id);
    ASSERT_TRUE(answer) << feedback::api_error_name(answer.error());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    const auto requests = maker_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& seen = requests.back();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.path, "/v1/account-link/poe/binding");
    EXPECT_EQ(seen.header("Authorization"), std::optional<std::string>("Bearer " + c.token));
    EXPECT_EQ(seen.header("RIDOD-Install-Id"), std::optional<std::string>(*install_id));
  }
}

TEST_F(AccountLinkSeams, TheToolCandidatesAreTheCataloguesLinkToolsAsTheWinePrefixHasThem) {
  const auto program = fx.home() / "tool-program";
  ridod::testing::write_bytes(program, "MZ a tool");
  fx.install_tool("Ridod Linked", "Linked", "linked.exe", program);
  fx.install_tool("Ridod Plain", "Plain", "plain.exe", program);
  const auto services = compose_link({link_tool_json("linked", "Ridod Linked", "linked.exe", LinkAsk::poe),
                                      link_tool_json("absent", "Ridod Absent", "absent.exe", LinkAsk::poe),
                                      link_tool_json("plain", "Ridod Plain", "plain.exe", LinkAsk::none)});
  ASSERT_TRUE(services.tool_candidates);
  const auto candidates = services.tool_candidates();

  struct Case {
    std::string id;
    std::optional<account_link::ToolInstall> install;  // none: not a candidate
  };
  const std::vector<Case> cases = {
      {"linked", account_link::ToolInstall::installed},
      {"absent", account_link::ToolInstall::not_installed},
      {"plain", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto found = std::find_if(candidates.begin(), candidates.end(), [&](const auto& t) { return t.id == c.id; });
    if (!c.install) {
      EXPECT_EQ(found, candidates.end()) << "a tool that does not ask for the link";
      continue;
    }
    ASSERT_NE(found, candidates.end());
    EXPECT_EQ(found->install, *c.install);
    EXPECT_EQ(found->account_link, std::vector<std::string>{"poe"});
  }
  EXPECT_EQ(candidates.size(), 2u);
}

TEST_F(AccountLinkSeams, TheClocksAreTheSystemsWallAndSteadyClocks) {
  const auto services = compose_link();
  ASSERT_TRUE(services.wall_ms);
  ASSERT_TRUE(services.monotonic_ms);
  const auto ms_of = [](auto time_point) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time_point.time_since_epoch()).count();
  };
  struct Case {
    const char* clock;
    std::function<std::int64_t()> seam;
    std::function<std::int64_t()> system;
  };
  const std::vector<Case> cases = {
      {"wall", services.wall_ms, [&] { return ms_of(std::chrono::system_clock::now()); }},
      {"monotonic", services.monotonic_ms, [&] { return ms_of(std::chrono::steady_clock::now()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clock);
    const auto low = c.system();
    const auto first = c.seam();
    const auto high = c.system();
    EXPECT_LE(low, first);
    EXPECT_LE(first, high);
    std::this_thread::sleep_for(50ms);
    EXPECT_GE(c.seam() - first, 50);
  }
}

TEST_F(AccountLinkSeams, TheViewGoesOutAsThePoeStateEvent) {
  compose_link();
  sign_in(stand_in_account, 1);
  const auto view = view_naming(stand_in_account, std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(view) << "no \"account-link://poe-state\" event named the signed-in account";
  // The event carries the view the status command answers.
  std::optional<json::Value> status;
  for (auto limit = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < limit;) {
    const auto reply = fx.call("account_link_poe_status", "{}");
    ASSERT_TRUE(reply.ok) << json::to_canonical_text(reply.value);
    const auto views = link_views();
    if (!views.empty() && views.back() == reply.value) {
      status = reply.value;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(status) << "the last event is the view the status answers";
}

TEST_F(AccountLinkSeams, AStoredSignInWakesTheWorkerAtOnce) {
  // The worker scans the installed tools when it starts, then every ten
  // seconds on its ticks, and at once for every message it takes: a scan
  // reads the Wine prefix's registry, which the test watches.
  const auto program = fx.home() / "tool-program";
  ridod::testing::write_bytes(program, "MZ a tool");
  fx.install_tool("Ridod Linked", "Linked", "linked.exe", program);
  compose_link({link_tool_json("linked", "Ridod Linked", "linked.exe", LinkAsk::poe)});
  std::this_thread::sleep_for(1500ms);  // the first scan is done, the next due in ten seconds
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (fx.wine_prefix() / "user.reg").c_str(), IN_OPEN), 0);

  sign_in(stand_in_account, 1);
  // The sessions' listener queued a message: the worker scanned at once,
  // not at its next scan on a tick.
  pollfd ready{watch, POLLIN, 0};
  const int seen = ::poll(&ready, 1, 5000);
  ::close(watch);
  EXPECT_EQ(seen, 1) << "the worker did not take the sign-in before its next scan";
  EXPECT_TRUE(view_naming(stand_in_account, std::chrono::steady_clock::now() + 20s))
      << "the worker never took the sign-in";
}

}  // namespace
}  // namespace ridod::program

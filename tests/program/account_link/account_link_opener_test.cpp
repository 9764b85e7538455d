// The address opener the account link's composition fills, called through
// over a temporary home whose desktop hands https addresses to a recording
// handler (its desktop file and the default in the home's mimeapps): the
// authorization address reaches that handler as it was given, and an
// address no handler takes is refused. It runs as its own program: the
// desktop's handlers are read once per process, from the home in force
// then.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "program/account_link/account_link_commands.hpp"
#include "program/account_link/compose.hpp"
#include "program/signed_content/compose.hpp"
#include "program/support/program_fixture.hpp"
#include "support/own_process_case.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

void write_home_file(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_home_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AccountLinkAddressOpening, TheAuthorizationAddressReachesTheDesktopsHandler) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  testing::ProgramFixture fx;
  const auto opened = fx.home() / "opened.txt";
  const auto recorder = fx.home() / "record-opened.sh";
  write_home_file(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  stdfs::permissions(recorder, stdfs::perms::owner_all);
  write_home_file(fx.home() / ".local/share/applications/ridod-recording-opener.desktop",
                  "[Desktop Entry]\nType=Application\nName=Recording opener\nExec=" + recorder.string() +
                      " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
  const std::string defaults = "[Default Applications]\nx-scheme-handler/https=ridod-recording-opener.desktop\n";
  write_home_file(fx.home() / ".config/mimeapps.list", defaults);
  write_home_file(fx.home() / ".local/share/applications/mimeapps.list", defaults);

  auto& ctx = fx.context();
  open_signed(ctx);
  open_account_link(ctx);
  ASSERT_TRUE(register_account_link_feature(ctx));
  compose_sessions(ctx);
  compose_account_link(ctx);
  const auto services = ctx.states().account_link->services();
  ASSERT_TRUE(services);
  ASSERT_TRUE(services->open_address);

  const std::string address = "https://www.pathofexile.com/oauth/authorize?request=req-1&scope=account%3Aprofile";
  const auto handed = services->open_address(address);
  EXPECT_TRUE(handed) << account_link::format_link_code(handed.error().code);
  for (auto limit = std::chrono::steady_clock::now() + 20s;
       read_home_file(opened).empty() && std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(read_home_file(opened), address + "\n");

  // No handler takes this scheme: the opener's refusal is the link's.
  const auto refused = services->open_address("ridod-no-such-scheme:authorize");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, account_link::Code::invalid_authorize_url);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(read_home_file(opened), address + "\n") << "nothing else was handed to the browser";
  stop_account_link(ctx);
}

}  // namespace
}  // namespace ridod::program

// A tool's removal as the program composes it releases the tool's Path of
// Exile account link once the tool's own uninstaller has succeeded, with or
// without the purge of its data: the link record no longer names the tool,
// its owner stamp and its keyring item are gone and its status file says
// "none", while another linked tool keeps its hand-off. A failed
// uninstaller ends the removal before the release, and the link stays.
//
// The link is real: published by the link store into the temporary home's
// data folder and into the Secret Service of a private session bus (this
// program runs under with_secret_service.sh), read back as a tool reads its
// item. The removal runs on the program's own runtime services; only the
// tool's uninstaller, a Windows program run under Wine, is played by the
// test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "commands/account_link/link_store.hpp"
#include "commands/account_link/link_test_support.hpp"
#include "commands/game_runtime/api/runtime_services.hpp"
#include "commands/game_runtime/api/tool_removal.hpp"
#include "platform/secrets/credential_store.hpp"
#include "program/reports/compose.hpp"
#include "program/runtime/compose.hpp"
#include "program/signed_content/session_commands.hpp"
#include "program/support/program_fixture.hpp"
#include "program/tools/compose.hpp"
#include "shell/core/lifecycle.hpp"
#include "support/own_process_case.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;

enum class Uninstaller { succeeds, fails };
enum class Purge { no, yes };

struct RemovalCase {
  const char* name;
  Uninstaller uninstaller;
  Purge purge;
};

class LinkRelease : public ::testing::TestWithParam<RemovalCase> {
protected:
  // Placed before the keyring is reached: in a process of its own under
  // the private session bus unless this one runs under it.
  LinkRelease() {
    (void)ridod::testing::place_case(ridod::testing::CaseNeeds::secret_service_session);
    store_.local = fx.data_folder();
    store_.credentials = platform::CredentialStore::open_keyring_only(std::string(program::credential_service_name));
  }
  ~LinkRelease() override {
    if (ridod::testing::case_runs_elsewhere()) return;
    // Items outlive the temporary home: remove what the test made.
    for (const char* id : {"_lanternhall", "linked", "kept"}) (void)store_.credentials->erase(item_of(id));
  }

  static std::string item_of(std::string_view id) { return "RIDOD/" + std::string(id) + "/poe"; }
  stdfs::path tool_folder(std::string_view id) const { return fx.data_folder() / "tools" / std::string(id); }
  std::set<std::string> known_tools() {
    auto record = account_link::load_link_state_locked(store_);
    EXPECT_TRUE(record);
    return record ? record->known : std::set<std::string>{};
  }

  testing::ProgramFixture fx;
  shell::ProgramExitParts parts;
  account_link::LinkStore store_;
};

TEST_P(LinkRelease, TheRemovedToolsLinkIsReleasedAfterItsUninstaller) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  const auto& c = GetParam();
  ASSERT_NE(std::getenv("RIDOD_EXPECT_SECRET_SERVICE"), nullptr) << "needs with_secret_service.sh";
  const auto tool = [](std::string_view id, std::string_view key) {
    return R"({"id": ")" + std::string(id) + R"(", "game": "poe2", "name": ")" + std::string(id) +
           R"(", "contract": {"min": 1, "max": 1}, "install": {"uninstallKey": ")" + std::string(key) +
           R"(", "exe": "tool.exe", "purgeOnUninstall": true}})";
  };
  fx.install_tool("Ridod Linked", "Linked", "tool.exe", RIDOD_STUB_TOOL);
  fx.install_tool("Ridod Kept", "Kept", "tool.exe", RIDOD_STUB_TOOL);
  fx.plant_tools_catalogue({tool("linked", "Ridod Linked"), tool("kept", "Ridod Kept")});
  // Both tools receive the signed-in account's token.
  stdfs::create_directories(tool_folder("linked"));
  stdfs::create_directories(tool_folder("kept"));
  ASSERT_TRUE(account_link::store_link_token(store_, 42, account_link::test::sample_token(), {"linked", "kept"}));
  ASSERT_EQ(known_tools(), (std::set<std::string>{"kept", "linked"}));
  ASSERT_TRUE(account_link::test::read_item_with_secret_tool(item_of("linked")));
  ASSERT_TRUE(stdfs::exists(tool_folder("linked") / "poe-link-owner.json"));

  open_reports(fx.context());
  open_tools(fx.context(), parts);
  ASSERT_TRUE(register_tools_feature(fx.context()));
  ASSERT_TRUE(register_runtime_feature(fx.context()));
  ASSERT_TRUE(fx.context().states().runtime_services);
  runtime_api::RuntimeServices services = *fx.context().states().runtime_services;
  int uninstalls = 0;
  services.run_uninstaller = [&](const content_rules::ToolEntry& entry, bool,
                                 std::chrono::seconds) -> Result<void, std::string> {
    EXPECT_EQ(entry.id, "linked");
    ++uninstalls;
    if (c.uninstaller == Uninstaller::fails) return fail(std::string("卸载工具失败: 退出码 1"));
    return ok;
  };

  auto steps = runtime_api::ext_tool_remove(services, "linked", c.purge == Purge::yes, false);
  ASSERT_TRUE(steps) << steps.error();
  ASSERT_EQ(uninstalls, 1) << [&] {
    std::string said;
    for (const auto& s : *steps) said += s.step + (s.success ? " ok" : " failed: " + s.detail.value_or("")) + "\n";
    return said;
  }();
  const auto step = [&](std::string_view name) -> const runtime_api::RuntimeStepResult* {
    for (const auto& s : *steps) {
      if (s.step == name) return &s;
    }
    return nullptr;
  };
  ASSERT_NE(step("uninstall"), nullptr);
  EXPECT_EQ(step("uninstall")->success, c.uninstaller == Uninstaller::succeeds);

  // The other tool keeps its hand-off whatever became of this one.
  EXPECT_TRUE(account_link::test::read_item_with_secret_tool(item_of("kept")));
  EXPECT_TRUE(stdfs::exists(tool_folder("kept") / "poe-link-owner.json"));
  if (c.uninstaller == Uninstaller::fails) {
    EXPECT_EQ(step("purge"), nullptr);
    EXPECT_EQ(known_tools(), (std::set<std::string>{"kept", "linked"}));
    EXPECT_TRUE(account_link::test::read_item_with_secret_tool(item_of("linked")));
    EXPECT_TRUE(stdfs::exists(tool_folder("linked") / "poe-link-owner.json"));
    return;
  }
  ASSERT_NE(step("purge"), nullptr);
  EXPECT_TRUE(step("purge")->success);
  EXPECT_EQ(step("purge")->skipped, c.purge == Purge::no);
  EXPECT_EQ(known_tools(), (std::set<std::string>{"kept"}));
  EXPECT_FALSE(account_link::test::read_item_with_secret_tool(item_of("linked")));
  EXPECT_FALSE(stdfs::exists(tool_folder("linked") / "poe-link-owner.json"));
  if (c.purge == Purge::yes) {
    EXPECT_FALSE(stdfs::exists(tool_folder("linked")));
  } else {
    EXPECT_EQ(ridod::testing::read_bytes(tool_folder("linked") / "poe-link.json"), R"({"ver":1,"gen":1,"state":"none"})");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Removals, LinkRelease,
    ::testing::Values(RemovalCase{"Uninstalled", Uninstaller::succeeds, Purge::no},
                      RemovalCase{"UninstalledAndPurged", Uninstaller::succeeds, Purge::yes},
                      RemovalCase{"UninstallerFailed", Uninstaller::fails, Purge::yes}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ridod::program

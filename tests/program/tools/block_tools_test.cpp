// A block page's tool calls through the program's own wiring: the tool
// host registered as the shell registers it (`block_preview_tool` on the
// dispatcher, over the block app the signed commands hold), answered by the
// tools catalogue the external tools hold, which the host's warm-up loads
// from the accepted copy in the data folder. The page's tool "cleaner" is
// installed by a real installer process, from a package served over HTTPS
// and checked against the catalogue, into a Wine prefix's registry; the
// install waits for sign-in and agreement; the tool then opens and runs.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <asio/post.hpp>

#include "blocks/pages/tool_block.hpp"
#include "commands/ext_tools/catalogue.hpp"
#include "commands/ext_tools/ext_tools_commands.hpp"
#include "program/tools/ext_tools_commands.hpp"
#include "commands/ext_tools/tool_install.hpp"
#include "commands/signed_sources/signed_sources.hpp"
#include "content_rules/address_rules.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "discovery/discovery_fixture.hpp"
#include "page_world.hpp"
#include "program/signed_content/block_page_commands.hpp"
#include "program/tools/block_tools_wiring.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "support/temp_dir.hpp"
#include "support_signing/test_signing.hpp"

namespace ridod::program {
using shell::CallerInfo;
using shell::CommandCall;
using shell::Dispatcher;
using shell::Resolver;
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using blocks::testing_pages::PagesWorld;
using blocks::testing_pages::PageWorldOptions;

struct Reply {
  bool ok = false;
  json::Value value;
};

std::string reg_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else out.push_back(c);
  }
  return out;
}

class ShellBlockToolsTest : public ::testing::Test {
protected:
  void SetUp() override {
    stdfs::create_directories(machine_.prefix() / "dosdevices");
    stdfs::create_directory_symlink("../drive_c", machine_.prefix() / "dosdevices" / "c:");
    stdfs::create_directories(machine_.drive_c());
    machine_.write(machine_.prefix() / "user.reg", "WINE REGISTRY Version 2\n\n");
    ASSERT_EQ(world_.permit_kind("gta6", 3, "mount"), "allowed");
    digest_ = world_.files.release.page.sha256;

    // The installer: writes the tool (the stand-in tool, told to stay) and its
    // uninstall entry into the prefix, as a real installer would.
    const auto folder = machine_.drive_c() / "Tools" / "Cleaner";
    installer_ = "#!/bin/sh\n";
    installer_ += "echo \"$@\" > '" + (dir_.path() / "installer-args").string() + "'\n";
    installer_ += "mkdir -p '" + folder.string() + "'\n";
    installer_ += "cp '" + std::string(RIDOD_STUB_TOOL) + "' '" + (folder / "cleaner.exe").string() + "'\n";
    installer_ += "echo stay > '" + (folder / "cleaner.exe.mode").string() + "'\n";
    installer_ += "cat >> '" + (machine_.prefix() / "user.reg").string() + "' <<'REG'\n";
    installer_ += "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Ridod Cleaner] 1\n";
    installer_ += "\"DisplayVersion\"=\"1.2.0\"\n\"InstallLocation\"=\"" + reg_text("C:\\Tools\\Cleaner") + "\"\n\nREG\n";
    installer_ += "exit 0\n";
    world_.serve("/tools/cleaner/1.2.0/setup.exe", installer_);
    const std::string catalogue =
        R"({"schema": 1, "seq": 5, "features": {}, "tools": [{"id": "cleaner", "game": "gta6", "name": "Cleaner",)"
        R"( "contract": {"min": 1, "max": 1}, "install": {"uninstallKey": "Ridod Cleaner", "exe": "cleaner.exe",)"
        R"( "package": {"version": "1.2.0", "url": "https://)" + std::string(content_rules::download_host()) +
        R"(/tools/cleaner/1.2.0/setup.exe",)"
        R"( "sha256": ")" + crypto::sha256_hex(installer_) + R"(", "size": )" + std::to_string(installer_.size()) +
        "}}}]}";
    const auto source = signed_sources::tools_source(data());
    const signed_sources::Signed pair{catalogue, key_.sign(catalogue, "t")};
    ASSERT_TRUE(signed_sources::accept_signed_document(source, signed_sources::CacheLayout::v2, pair,
                                                       signed_sources::tools_manifest_verifier({})));

    ext_tools::ExtToolsServices services =
        program::program_ext_tools_services([](bool) {}, [this] { return machine_.machine(); });
    services.catalogue.data_folder = [this]() -> Result<stdfs::path, std::string> { return data(); };
    services.roaming_folder = [this]() -> std::optional<stdfs::path> { return dir_.path() / "roaming"; };
    services.emit = [this](std::string_view event, json::Value payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::string(event) + " " + json::to_canonical_text(payload));
    };
    // The package's signer as the pinned one.
    services.signer = ext_tools::InstallerSigner{
        std::string(40, 'A'), [](platform::File&) -> Result<std::string, ext_tools::SignerCheckError> {
          return std::string(40, 'A');
        }};
    services.confirm_window = 2s;
    services.watch_limit = 1500ms;
    services.quit_wait = 3s;
    services.wine_prefix = machine_.prefix();
    services.is_exiting = [] { return false; };
    services_ = std::make_shared<const ext_tools::ExtToolsServices>(std::move(services));

    ASSERT_TRUE(states_->register_block_app(world_.app));
    ASSERT_TRUE(register_block_page_commands(dispatcher_, states_, world_.runtime,
                                             program_block_tools_catalogue(world_.runtime, tools_,
                                                                           [this] { return services_; })));
  }
  void TearDown() override {
    // The tool left running is asked to quit and then ended.
    ext_tools::ExtToolsExitGate gate(tools_, [this] { return services_; });
    (void)gate.hand_off_quit_to_running_tools();
  }

  stdfs::path data() const { return dir_.path() / "local"; }

  Reply tool_call(const std::string& request, bool online = true) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Resolver resolver([promise](bool ok, json::Value value) { promise->set_value(Reply{ok, std::move(value)}); });
    auto parsed = json::from_text<json::Value>(request);
    EXPECT_TRUE(parsed) << request;
    json::Object args;
    args.insert_or_assign("generation", json::Value(std::uint64_t{3}));
    args.insert_or_assign("pageSha256", json::Value(digest_));
    args.insert_or_assign("online", json::Value(online));
    args.insert_or_assign("request", parsed ? *parsed : json::Value());
    EXPECT_TRUE(dispatcher_.dispatch_command(CommandCall{"block_preview_tool", json::Value(std::move(args)),
                                                         CallerInfo{"main", "ridod://localhost"}, resolver}));
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return future.get();
  }
  static std::string text(const Reply& reply) { return json::to_canonical_text(reply.value); }

  ridod::testing::TempDir dir_;
  discovery::testing::MachineFixture machine_;
  ridod::testing::TestSigningKey key_ = ridod::testing::TestSigningKey::generate();
  signed_sources::ScopedSignedSourceKeys keys_{{key_.public_key_base64(), key_.public_key_base64()}};
  PagesWorld world_{
      PageWorldOptions{.groups = {"ui", "tool"}, .extra_server_names = {std::string(content_rules::download_host())}}};
  std::string digest_;
  std::string installer_;
  std::shared_ptr<SignedCommandStates> states_ = std::make_shared<SignedCommandStates>();
  std::shared_ptr<ext_tools::ExtToolsState> tools_ = std::make_shared<ext_tools::ExtToolsState>();
  std::shared_ptr<const ext_tools::ExtToolsServices> services_;
  Dispatcher dispatcher_{[this](std::function<void()> work) { asio::post(world_.runtime.executor(), std::move(work)); }};
  std::mutex mutex_;
  std::vector<std::string> events_;
};

const std::string state_request = R"({"name":"tool.state","args":{"toolId":"cleaner"}})";
const std::string install_request = R"({"name":"tool.install","args":{"toolId":"cleaner"}})";

TEST_F(ShellBlockToolsTest, APageInstallsItsToolOnceSignedInAndAgreedThenOpensIt) {
  // The host's warm-up loaded the accepted catalogue into the external tools.
  const auto before = tool_call(state_request);
  ASSERT_TRUE(before.ok) << text(before);
  EXPECT_EQ(text(before), R"({"delisted":false,"hasUpdate":false,"install":"notInstalled","installedVersion":null,)"
                          R"("latestVersion":"1.2.0","needsReinstall":false,"progress":null,"run":"idle"})");
  ASSERT_TRUE(ext_tools::held_production_catalogue(*tools_).has_value());

  // Signed out, then signed in without the agreement: refused, nothing downloaded.
  const std::string refused = R"({"code":"not_logged_in","message":"tool preparation requires sign-in and agreement"})";
  auto answer = tool_call(install_request);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(text(answer), refused);
  world_.app->sessions->set({true, 41, 7});
  answer = tool_call(install_request);
  EXPECT_EQ(text(answer), refused);
  EXPECT_FALSE(stdfs::exists(ext_tools::tool_download_folder(data(), "cleaner")));
  // Offline, the install is refused before the gate.
  answer = tool_call(install_request, false);
  EXPECT_EQ(text(answer), R"({"code":"offline","message":"tool preparation needs a connection"})");

  // The agreement in force accepted: its acceptance and the receipt.
  const std::string at = "2026-12-15T21:06:05.123456700+00:00";
  ridod::testing::write_bytes(data() / "consent-state.json",
                              R"({"upgrade260Checked":false,"accepted":{"version":"privacy-2026-12-08+terms-2026-11-30",)"
                              R"("at":")" + at + R"(","via":"login"}})");
  ridod::testing::write_bytes(data() / "consent.json",
                              R"({"contract":1,"terms":"2026-11-30","scopes":["tools.prepare","tools.autoOpen",)"
                              R"("tools.capture","tools.gameMods","mods.community"],"consentedAt":")" + at + R"("})");
  answer = tool_call(install_request);
  ASSERT_TRUE(answer.ok) << text(answer);
  EXPECT_EQ(text(answer), R"({"changed":true,"installedVersion":"1.2.0"})");
  EXPECT_TRUE(stdfs::exists(dir_.path() / "installer-args"));
  {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(std::any_of(events_.begin(), events_.end(),
                            [](const std::string& e) { return e.find(R"("stage":"install")") != std::string::npos; }));
  }
  // A second install changes nothing.
  answer = tool_call(install_request);
  EXPECT_EQ(text(answer), R"({"changed":false,"installedVersion":"1.2.0"})");

  answer = tool_call(R"({"name":"tool.open","args":{"toolId":"cleaner"}})");
  ASSERT_TRUE(answer.ok) << text(answer);
  EXPECT_EQ(text(answer), R"({"outcome":"running"})");
  const auto after = tool_call(state_request);
  ASSERT_TRUE(after.ok) << text(after);
  EXPECT_NE(text(after).find(R"("install":"installed")"), std::string::npos) << text(after);
  EXPECT_NE(text(after).find(R"("run":"running")"), std::string::npos) << text(after);
}

// A held catalogue that is not an accepted copy (the older series' copy
// migrated at the start, or the built-in one) gives a page nothing to act
// on: its tools count as missing.
TEST_F(ShellBlockToolsTest, AHeldCatalogueThatIsNotAnAcceptedCopyOffersNoTool) {
  ASSERT_TRUE(tool_call(state_request).ok);
  auto held = tools_->held_entry();
  ASSERT_TRUE(held);
  ASSERT_EQ(held->accepted, ext_tools::CatalogueAcceptance::accepted);
  for (const auto acceptance : {ext_tools::CatalogueAcceptance::legacy_v1, ext_tools::CatalogueAcceptance::builtin}) {
    auto other = *held;
    other.accepted = acceptance;
    tools_->replace_entry(other);
    const auto answer = tool_call(state_request);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(text(answer), R"({"code":"unavailable","message":"tool missing from accepted catalog"})");
  }
  EXPECT_FALSE(stdfs::exists(ext_tools::tool_download_folder(data(), "cleaner")));
  // The accepted copy held again: the tool is there.
  tools_->replace_entry(*held);
  EXPECT_TRUE(tool_call(state_request).ok);
}

}  // namespace
}  // namespace ridod::program

// Discovery as the program registers and composes it over a temporary
// home: the local facts answer for the home's real folders and files, and
// with no signed finder rules in the data folder the setup step leaves the
// built-in rules in force, so finding still answers. The game art asks
// the real store's hosts (played here by a local HTTPS server under their
// names), and the folder scan runs on this machine and one registry, so a
// cancel reaches the scan it names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "commands/game_finder/finder_rules_source.hpp"
#include "commands/game_finder/game_art.hpp"
#include "commands/game_folder/folder_scan.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"
#include "core/json/json.hpp"
#include "core/http/network_settings.hpp"
#include "program/discovery/compose.hpp"
#include "program/discovery/scan_environment.hpp"
#include "program/support/program_fixture.hpp"
#include "support/own_process_case.hpp"
#include "support/temp_dir.hpp"
#include "support_https/https_server.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;

std::string quoted(const stdfs::path& path) { return json::to_canonical_text(json::Value(path.string())); }

class DiscoveryComposition : public ::testing::Test {
protected:
  testing::ProgramFixture fx;
  void SetUp() override { ASSERT_TRUE(register_discovery_feature(fx.context())); }
};

TEST_F(DiscoveryComposition, LocalFactsAnswerForTheHomesRealFolders) {
  const auto folder = fx.home() / "Games" / "Lost Ark";
  stdfs::create_directories(folder);
  ridod::testing::write_bytes(folder / "LOSTARK.exe", "MZ");
  struct Case {
    std::string command;
    std::string key;
    stdfs::path path;
    bool expected;
  };
  const Case cases[] = {
      {"dir_exists", "installPath", folder, true},
      {"dir_exists", "installPath", folder / "LOSTARK.exe", false},
      {"dir_exists", "installPath", fx.home() / "Games" / "Missing", false},
      {"file_exists", "path", folder / "LOSTARK.exe", true},
      {"file_exists", "path", folder, false},
      {"file_exists", "path", folder / "missing.exe", false},
  };
  for (const auto& c : cases) {
    const auto reply = fx.call(c.command, "{\"" + c.key + "\": " + quoted(c.path) + "}");
    ASSERT_TRUE(reply.ok) << c.command << " " << c.path << ": " << json::to_canonical_text(reply.value);
    EXPECT_EQ(reply.value.as_bool(), c.expected) << c.command << " " << c.path;
  }
}

TEST_F(DiscoveryComposition, WithoutASignedCopyTheBuiltInRulesStillFind) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  ASSERT_FALSE(stdfs::exists(fx.data_folder() / "finder-rules"));
  ASSERT_FALSE(program_finder_rules_loader()) << "no setup step ran yet in this process";
  compose_discovery(fx.context());
  // The setup step made the program's loader of the signed rules and
  // started its one refresh, which ends (without a service to reach, with
  // the built-in rules in force) before the finders are asked.
  const auto loader = program_finder_rules_loader();
  ASSERT_TRUE(loader);
  ASSERT_TRUE(async::block_on(fx.runtime(), loader->ensure_remote_finder_rules(fx.runtime())));
  EXPECT_TRUE(loader->refresh_done());
  for (const std::string game : {"poe2", "lostark", "gta6"}) {
    const auto reply = fx.call("find_game_installs", R"({"gameKey": ")" + game + R"("})");
    ASSERT_TRUE(reply.ok) << game << ": " << json::to_canonical_text(reply.value);
    // Nothing of these games is installed in the temporary home.
    ASSERT_TRUE(reply.value.is_array()) << json::to_canonical_text(reply.value);
    EXPECT_TRUE(reply.value.as_array().empty()) << game << ": " << json::to_canonical_text(reply.value);
  }
}

// A cancel of a scan id through the program's command reaches the scan
// that id starts next: both commands read the one process-wide registry.
// The machine they scan is this one: the home's XDG user folders and the
// system's processes.
TEST_F(DiscoveryComposition, TheFolderScanRunsOnThisMachineAndOneRegistry) {
  const auto cancelled = fx.call("cancel_game_folder_scan", R"({"scanId": "scan-1"})");
  ASSERT_TRUE(cancelled.ok) << json::to_canonical_text(cancelled.value);
  const auto scan = fx.call("find_legacy_game_folder", R"({"gameKey": "gta6", "scanId": "scan-1"})");
  ASSERT_FALSE(scan.ok) << json::to_canonical_text(scan.value);
  EXPECT_EQ(scan.value, json::Value(std::string(game_folder::scan_cancelled)));

  const auto environment = program_scan_environment();
  EXPECT_EQ(environment.registry, &game_folder::folder_scan_registry());
  ASSERT_TRUE(environment.machine.known_folders && environment.machine.list_processes &&
              environment.machine.list_drives);
  EXPECT_EQ(environment.machine.known_folders(),
            (std::vector<stdfs::path>{fx.home() / "Desktop", fx.home() / "Downloads", fx.home() / "Documents"}));
  const auto self = stdfs::read_symlink("/proc/self/exe").filename().string();
  const auto listed = environment.machine.list_processes({self});
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_TRUE(std::any_of(listed->begin(), listed->end(),
                          [](const auto& p) { return p.process_id == static_cast<std::uint32_t>(::getpid()); }));
  EXPECT_FALSE(environment.machine.list_drives().empty());
}

// The game art of a game with a Steam id comes from the real store's image
// host, is kept in the roaming folder's art cache, and answers as a data
// URL of the image's bytes.
class DiscoveryArt : public ::testing::Test {
protected:
  ridod::testing::TestHttpsServer server{{"cdn.akamai.steamstatic.com", "store.steampowered.com"}};
  http::ScopedNetworkOverrides overrides{server.overrides()};
  testing::ProgramFixture fx;
  void SetUp() override { ASSERT_TRUE(register_discovery_feature(fx.context())); }
};

TEST_F(DiscoveryArt, TheArtComesFromTheStoresImageHostAndIsKept) {
  const std::string image = "\xff\xd8\xff the header image of Lost Ark";
  std::mutex mutex;
  std::vector<std::string> hosts;
  server.handle("/steam/apps/1599340/header.jpg", [&](const ridod::testing::ServedRequest& r) {
    std::lock_guard lock(mutex);
    hosts.push_back(r.header("Host").value_or(""));
    return ridod::testing::Reply{200, {{"Content-Type", "image/jpeg"}}, image};
  });
  const auto art = fx.call("game_art", R"({"gameKey": "lostark"})");
  ASSERT_TRUE(art.ok) << json::to_canonical_text(art.value);
  EXPECT_EQ(art.value, json::Value(game_finder::encode_jpeg_data_url(image)));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts.front().substr(0, hosts.front().find(':')), game_finder::ArtServices{}.image_host);
    EXPECT_EQ(hosts.front().substr(0, hosts.front().find(':')), "cdn.akamai.steamstatic.com");
  }
  EXPECT_EQ(ridod::testing::read_bytes(fx.roaming_folder() / "cache" / "art" / "1599340-header.jpg"), image);
}

}  // namespace
}  // namespace ridod::program

// Discovery as the program registers and composes it over a temporary
// home: the local facts answer for the home's real folders and files, and
// with no signed finder rules in the data folder the setup step leaves the
// built-in rules in force, so finding still answers.
#include <gtest/gtest.h>

#include <string>

#include "commands/game_finder/finder_rules_source.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"
#include "core/json/json.hpp"
#include "program/discovery/compose.hpp"
#include "program/support/program_fixture.hpp"
#include "support/temp_dir.hpp"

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

}  // namespace
}  // namespace ridod::program

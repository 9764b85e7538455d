// A launch as the program's launch services carry it out: the game
// library finds the install and names its executable as the target, and
// the desktop's port starts it as a real child of the program.
//
// Its own test program: the program's finder service keeps the machine it
// read for a few seconds, so a launch found in this home must not follow
// another test's finding in the same process.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/json/json.hpp"
#include "platform/fs.hpp"
#include "program/launch/compose.hpp"
#include "program/support/program_fixture.hpp"
#include "support/own_process_case.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;

// The record the stub game writes beside itself when it starts, once it
// is there.
std::string wait_for_start_record(const stdfs::path& exe) {
  const auto record = stdfs::path(exe.string() + ".started");
  for (int tries = 0; tries < 500; ++tries) {
    if (auto read = platform::read_file(record); read && !read->empty()) return *read;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

TEST(LaunchTargetComposition, ALaunchStartsTheExecutableTheGameLibraryFindsInTheFolder) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  testing::ProgramFixture fx;
  ASSERT_TRUE(register_launch_feature(fx.context()));
  // Path of Exile where its official client installs by default, in the
  // home's Wine prefix: the game library finds the folder by that default
  // path and names the executable in it as the launch target.
  const auto folder = fx.wine_prefix() / "drive_c" / "Program Files (x86)" / "Grinding Gear Games" / "Path of Exile";
  ridod::testing::write_bytes(folder / "Content.ggpk", "GGPK");
  const auto exe = folder / "PathOfExile.exe";
  stdfs::copy_file(LAUNCH_STUB_GAME, exe, stdfs::copy_options::overwrite_existing);
  stdfs::permissions(exe, stdfs::perms::owner_all);
  // Started without arguments, the stub takes its mode from beside itself:
  // it writes where and how it was started, then ends at once.
  ridod::testing::write_bytes(folder / "PathOfExile.exe.mode", "exit\n");

  const auto install_path = json::to_canonical_text(json::Value(folder.string()));
  const auto elsewhere = json::to_canonical_text(json::Value((fx.home() / "Games" / "PoE").string()));
  const auto refused = fx.call("launch_game", R"({"gameKey": "poe1", "installPath": )" + elsewhere + "}");
  EXPECT_FALSE(refused.ok) << "no install of the game there";
  EXPECT_FALSE(stdfs::exists(exe.string() + ".started"));

  const auto launched = fx.call("launch_game", R"({"gameKey": "poe1", "installPath": )" + install_path + "}");
  ASSERT_TRUE(launched.ok) << json::to_canonical_text(launched.value);
  EXPECT_TRUE(launched.value.is_null()) << json::to_canonical_text(launched.value);
  // A real child, run in the game's folder without an argument (the
  // default path's target carries none).
  EXPECT_EQ(wait_for_start_record(exe), "cwd=" + stdfs::canonical(folder).string() + "\n");
}

}  // namespace
}  // namespace ridod::program

// A Windows installer run the way the program runs a checked tool
// installer, through the real Wine: it installs into the prefix the tools
// run in, where the uninstall entry it wrote is then found, and nothing
// reaches Wine's default prefix (the home's ".wine").
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "blocks/runtimes/vc_runtime.hpp"
#include "commands/ext_tools/tool_install.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace ridod::ext_tools {
namespace {

namespace stdfs = std::filesystem;

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A home of its own for each run, with Wine pointed at no prefix: Wine's
// default prefix would be this home's ".wine", which must stay empty.
class WineToolRun : public ::testing::Test {
protected:
  void SetUp() override {
    stdfs::create_directories(home);
    ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);
    ASSERT_EQ(::unsetenv("WINEPREFIX"), 0);
    ASSERT_EQ(::setenv("WINEDEBUG", "-all", 1), 0);
  }

  ridod::testing::TempDir dir;
  const stdfs::path home = dir / "home";
  const stdfs::path prefix = dir / "tools-prefix";
};

TEST_F(WineToolRun, APeInstallerInstallsIntoTheToolsPrefixNotWinesDefault) {

  auto installer = platform::File::open(RIDOD_STUB_WINE_INSTALLER, {.mode = platform::OpenMode::read});
  ASSERT_TRUE(installer) << installer.error().display();
  // A fresh prefix is made by the first Wine start: allow for a loaded
  // machine.
  auto code = run_installer_program(*installer, {"Ridod Wined", "1.1.0", "C:\\Tools\\Wined"},
                                    std::chrono::minutes(4), prefix);
  ASSERT_TRUE(code) << code.error().raw;
  EXPECT_EQ(*code, 0);
  // The registry reaches its file when the prefix's server ends.
  const std::string wait = "WINEPREFIX='" + prefix.string() + "' timeout 120 wineserver -w";
  EXPECT_EQ(std::system(wait.c_str()), 0);

  EXPECT_TRUE(stdfs::is_regular_file(prefix / "drive_c" / "Tools" / "Wined" / "wined.exe"));
  const std::string hive = read_text(prefix / "user.reg");
  const auto section = hive.find("[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Ridod Wined]");
  ASSERT_NE(section, std::string::npos) << "no uninstall entry in the tools' prefix";
  const auto rest = hive.substr(section, hive.find("\n\n", section) - section);
  EXPECT_NE(rest.find("\"DisplayVersion\"=\"1.1.0\""), std::string::npos) << rest;
  EXPECT_NE(rest.find("\"InstallLocation\"=\"C:\\\\Tools\\\\Wined\""), std::string::npos) << rest;
  EXPECT_FALSE(stdfs::exists(home / ".wine")) << "the installer ran in Wine's default prefix";
}

// The Visual C++ installer's answers come through Wine whole: a success that
// asks for a restart, a cancel in either form, and "a newer one is there",
// each judged as the installer meant it; through Wine alone they would read
// 194, 66 and 102, three failures.
TEST_F(WineToolRun, AWindowedInstallersWholeExitCodeIsJudged) {
  auto installer = platform::File::open(RIDOD_STUB_WINE_EXIT_CODE, {.mode = platform::OpenMode::read});
  ASSERT_TRUE(installer) << installer.error().display();

  const blocks::VcRuntimeDetection current{true, true, blocks::vc_pinned_installer_version};
  const auto detect_again = [&]() -> Result<blocks::VcRuntimeDetection, std::string> { return current; };
  struct Case {
    std::string code;
    std::uint32_t whole;
    std::optional<blocks::VcOutcome> outcome;  // none: refused
    blocks::VcRuntimeError error = blocks::VcRuntimeError::installer_failed;
  };
  const std::vector<Case> cases{
      {"3010", 3010, blocks::VcOutcome::restart_required},
      {"1602", 1602, std::nullopt, blocks::VcRuntimeError::cancelled_by_user},
      {"0x80070642", 0x80070642u, std::nullopt, blocks::VcRuntimeError::cancelled_by_user},
      {"1638", 1638, blocks::VcOutcome::already},
      {"0", 0, blocks::VcOutcome::done},
  };
  const std::vector<std::string> args{"/install", "/passive", "/norestart"};
  for (const Case& c : cases) {
    ASSERT_EQ(::setenv("RIDOD_STUB_EXIT_CODE", c.code.c_str(), 1), 0);
    // The first start makes the prefix: allow for a loaded machine.
    auto code = run_installer_program(*installer, args, std::chrono::minutes(4), prefix);
    ASSERT_TRUE(code) << c.code << ": " << code.error().raw;
    EXPECT_EQ(static_cast<std::uint32_t>(*code), c.whole) << c.code;
    auto judged = blocks::decide_installer_outcome(static_cast<std::uint32_t>(*code), detect_again);
    if (c.outcome) {
      ASSERT_TRUE(judged) << c.code;
      EXPECT_EQ(*judged, *c.outcome) << c.code;
    } else {
      ASSERT_FALSE(judged) << c.code;
      EXPECT_EQ(judged.error().error, c.error) << c.code;
    }
  }
  EXPECT_FALSE(stdfs::exists(home / ".wine")) << "the installer ran in Wine's default prefix";
}

// An argument the interpreter would act on never reaches it.
TEST_F(WineToolRun, AnArgumentTheInterpreterWouldReadIsRefused) {
  auto installer = platform::File::open(RIDOD_STUB_WINE_EXIT_CODE, {.mode = platform::OpenMode::read});
  ASSERT_TRUE(installer) << installer.error().display();
  for (const std::string bad : {"/S & calc", "a|b", "%PATH%", "!x!", "\"quoted\"", "(x)", "a^b", "line\nbreak"}) {
    auto code = run_installer_program(*installer, {bad}, std::chrono::seconds(30), dir / "prefix");
    ASSERT_FALSE(code) << bad;
    EXPECT_EQ(code.error().kind, InstallErrorKind::install_failed) << bad;
  }
  EXPECT_FALSE(stdfs::exists(dir / "prefix")) << "Wine was started";
}

}  // namespace
}  // namespace ridod::ext_tools

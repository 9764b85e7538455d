// A Windows installer run the way the program runs a checked tool
// installer, through the real Wine: it installs into the prefix the tools
// run in, where the uninstall entry it wrote is then found, and nothing
// reaches Wine's default prefix (the home's ".wine").
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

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

TEST(WineToolRun, APeInstallerInstallsIntoTheToolsPrefixNotWinesDefault) {
  ridod::testing::TempDir dir;
  const auto home = dir / "home";
  const auto prefix = dir / "tools-prefix";
  stdfs::create_directories(home);
  // Wine's default prefix would be this home's: it must stay empty.
  ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);
  ASSERT_EQ(::unsetenv("WINEPREFIX"), 0);
  ASSERT_EQ(::setenv("WINEDEBUG", "-all", 1), 0);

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

}  // namespace
}  // namespace ridod::ext_tools

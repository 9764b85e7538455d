// What a Windows installer finds of itself when it runs from the sealed
// copy of its checked bytes, under Debian's Wine, on both roads a bounded
// run takes (`wine <link>`, and the interpreter's "start /wait /unix" for a
// run whose whole exit code matters).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bounded_run.hpp"
#include "support/ready_wine_prefix.hpp"
#include "support/temp_dir.hpp"

namespace ridod::platform {
namespace {

namespace stdfs = std::filesystem;

std::multimap<std::string, std::string> lines_of(const std::string& output) {
  std::multimap<std::string, std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto at = line.find('=');
    if (at != std::string::npos) lines.emplace(line.substr(0, at), line.substr(at + 1));
  }
  return lines;
}

std::vector<std::string> values(const std::multimap<std::string, std::string>& lines, const std::string& key) {
  std::vector<std::string> out;
  for (auto [it, end] = lines.equal_range(key); it != end; ++it) out.push_back(it->second);
  return out;
}

// Its own path names "program.exe" in the run's folder, which lists that
// one file; it reads its own bytes and copies itself whole. The final path
// of its own handle is refused with ERROR_INVALID_HANDLE: the copy is a
// memory file, which has no path Wine can name (the trade is recorded with
// the sealed copy's decision; a Wine that names it changes that record).
TEST(BoundedRunUnderWine, AnInstallerFindsItselfFromTheSealedCopyOnBothRoads) {
  testing::TempDir dir;
  const stdfs::path home = dir / "home";
  const stdfs::path prefix = dir / "prefix";
  stdfs::create_directories(home);
  const std::string failed = testing::copy_ready_wine_prefix(home, prefix);
  ASSERT_TRUE(failed.empty()) << failed;
  auto installer = File::open(RIDOD_SELF_FINDING_INSTALLER, {});
  ASSERT_TRUE(installer) << installer.error().display();
  const auto size = std::to_string(stdfs::file_size(RIDOD_SELF_FINDING_INSTALLER));
  for (const ProgramHost host : {ProgramHost::wine, ProgramHost::wine_whole_exit_code}) {
    const int road = static_cast<int>(host);
    const stdfs::path report = dir / ("report-" + std::to_string(road) + ".txt");
    BoundedRun run;
    run.host = host;
    run.arguments = {"Z:" + report.string()};
    std::replace(run.arguments[0].begin(), run.arguments[0].end(), '/', '\\');
    run.environment = {{"WINEPREFIX", prefix.string()}, {"HOME", home.string()}, {"WINEDEBUG", "-all"}};
    run.time_limit = std::chrono::minutes(4);
    auto ran = run_program_bounded(*installer, run);
    ASSERT_TRUE(ran) << road << ": " << ran.error().display();
    ASSERT_EQ(ran->end, RunEnd::exited) << road << ": " << ran->output;
    EXPECT_EQ(ran->exit_code, 0) << road << ": " << ran->output;
    const std::string written = testing::read_bytes(report);
    const auto lines = lines_of(written);
    const auto module = values(lines, "module");
    ASSERT_EQ(module.size(), 1u) << road << ": " << written;
    EXPECT_TRUE(module[0].ends_with("\\program.exe")) << module[0];
    EXPECT_NE(module[0].find("\\ridod-run-"), std::string::npos) << module[0];
    EXPECT_EQ(values(lines, "listed"), std::vector<std::string>{"program.exe"}) << road;
    EXPECT_EQ(values(lines, "read"), std::vector<std::string>{"MZ"}) << road << ": " << written;
    EXPECT_EQ(values(lines, "copied"), std::vector<std::string>{size}) << road << ": " << written;
    EXPECT_EQ(values(lines, "final-error"), std::vector<std::string>{"6"}) << road << ": " << written;
    EXPECT_TRUE(values(lines, "final").empty()) << road << ": " << written;
  }
}

}  // namespace
}  // namespace ridod::platform

// The real program prepares the save-backup tool at start for a home with a
// managed slot binding: the download from the maker services' stand-in is
// cut and resumed on the next start, a corrupt archive leaves the tool not
// ready (and says so in the log), and a start with the tool installed asks
// the service for nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "core/crypto/sha256.hpp"
#include "stand_in_run.hpp"

namespace ridod::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view not_ready_line = "[blocks] local save component not ready";
constexpr std::string_view setup_line = "[ridod-tidewell] app setup";

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

class SaveToolRun : public StandInRun {
protected:
  void SetUp() override {
    if (crypto::sha256_hex(read_file_text(RIDOD_SAVE_TOOL_STAND_IN_EXE)) != RIDOD_BUILT_SAVE_TOOL_EXE_SHA256) {
      GTEST_SKIP() << "the program does not pin the stand-in save tool (RIDOD_SAVE_TOOL_STAND_IN_PINS)";
    }
    StandInRun::SetUp();
  }
  std::vector<std::string> stand_in_arguments() override { return {"--fault", "save-tool=cut"}; }
  void prepare_stand_in_home() override {
    const auto binding = local() / "managed-slot-bindings" / "0123456789abcdef.json";
    std::filesystem::create_directories(binding.parent_path());
    std::ofstream(binding, std::ios::binary) << R"("adjacent")";
  }
  std::filesystem::path tool_dir() const { return local() / "save-tool" / "0.31.0"; }
  // The first byte of each archive request the stand-in answered ("-"
  // for a refused one).
  std::vector<std::string> tool_requests() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file_text(state_ / "save-tool-requests.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool tool_installed() const {
    return read_file_text(tool_dir() / "ludusavi.exe") == read_file_text(RIDOD_SAVE_TOOL_STAND_IN_EXE);
  }
};

TEST_F(SaveToolRun, InstalledAtStartResumedAfterACutRefusedWhenCorruptAndNotFetchedAgain) {
  // A cut download: every attempt ends half-way, the retries run out and
  // the start-up task logs that the component is not ready.
  ASSERT_TRUE(wait_until([&] { return count_of(program_log(), not_ready_line) == 1; }, 90s)) << program_log();
  const auto cut = tool_requests();
  ASSERT_GE(cut.size(), 2u);
  EXPECT_EQ(cut.front(), "0");
  EXPECT_FALSE(std::filesystem::exists(tool_dir() / "ludusavi.exe"));

  // The next start resumes where the part file ends and installs the tool.
  ASSERT_TRUE(set_stand_in_fault("save-tool", "none"));
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_TRUE(wait_until([&] { return tool_installed(); }, 60s)) << program_log();
  const auto resumed = tool_requests();
  ASSERT_EQ(resumed.size(), cut.size() + 1);
  EXPECT_NE(resumed.back(), "0");
  EXPECT_NE(resumed.back(), "-");
  EXPECT_EQ(count_of(program_log(), not_ready_line), 1u);

  // A damaged tool and a corrupt download: not ready, nothing installed.
  std::filesystem::remove(tool_dir() / "ludusavi.exe");
  std::filesystem::remove(tool_dir() / "ludusavi-v0.31.0-win64.zip");
  ASSERT_TRUE(set_stand_in_fault("save-tool", "corrupt"));
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_TRUE(wait_until([&] { return count_of(program_log(), not_ready_line) == 2; }, 90s)) << program_log();
  EXPECT_FALSE(std::filesystem::exists(tool_dir() / "ludusavi.exe"));

  // The next start gets the good archive.
  ASSERT_TRUE(set_stand_in_fault("save-tool", "none"));
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_TRUE(wait_until([&] { return tool_installed(); }, 60s)) << program_log();

  // With the tool installed a start asks for nothing, even while the
  // service would refuse every request.
  ASSERT_TRUE(set_stand_in_fault("save-tool", "5xx"));
  const std::size_t before = tool_requests().size();
  const std::size_t starts = count_of(program_log(), setup_line);
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_TRUE(wait_until([&] { return count_of(program_log(), setup_line) > starts; }, 30s)) << program_log();
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(tool_requests().size(), before);
  EXPECT_EQ(count_of(program_log(), not_ready_line), 2u);
  EXPECT_TRUE(tool_installed());
}

}  // namespace
}  // namespace ridod::e2e

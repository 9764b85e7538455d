// A newcomer's first run against the local services, timed: what
// `scripts/run --local-services` does once its build is done (start the
// stand-in, wait for its "ready" line, start the program in the fixture
// home with the stand-in's environment) must bring the home page with its
// games within 10 seconds. The clock starts before the stand-in does; it
// also counts the driver's session, which a newcomer does not have, so the
// measure errs on the slow side. The X server is not counted: a newcomer's
// desktop is already there.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "program_run.hpp"
#include "screenshot.hpp"

namespace ridod::e2e {
namespace {

std::string read_present(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A newcomer's build is the plain one: there the home page must show its
// games within 10 s. The sanitizer build runs the same road several times
// slower, so there the limit only catches a road that hangs.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto newcomer_limit = 40s;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr auto newcomer_limit = 40s;
#else
constexpr auto newcomer_limit = 10s;
#endif
#else
constexpr auto newcomer_limit = 10s;
#endif

class NewcomerRun : public ProgramRun {
protected:
  void prepare_home() override {
    start_ = std::chrono::steady_clock::now();
    // The fixture home scripts/run makes.
    std::filesystem::create_directories(home_.path() / "Games" / "gta6");
    std::ofstream(home_.path() / "Games" / "gta6" / "game.exe").flush();
    const auto out = stand_in_dir_.path() / "out.txt";
    stand_in_ = start_process_logged({"sh", "-c", "exec \"$0\" \"$@\" > \"" + out.string() + "\"",
                                      RIDOD_MAKER_SERVICES, "--key-file", RIDOD_MAKER_KEY_FILE, "--state-dir",
                                      (stand_in_dir_.path() / "state").string()},
                                     {}, (stand_in_dir_.path() / "err.txt").string());
    ASSERT_GT(stand_in_, 0);
    ASSERT_TRUE(wait_until([&] { return read_present(out).rfind("ready ", 0) == 0; }, 30s))
        << read_present(stand_in_dir_.path() / "err.txt");
  }

  std::map<std::string, std::string> program_environment() override {
    std::map<std::string, std::string> environment;
    std::istringstream lines(read_present(stand_in_dir_.path() / "state" / "services.env"));
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) environment[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return environment;
  }

  void SetUp() override {
    if (std::string_view(RIDOD_BUILT_BLOCK_LIST_KEY).empty() || std::string_view(RIDOD_MAKER_KEY_FILE).empty()) {
      GTEST_SKIP() << "the program is not built for the local services (RIDOD_BLOCK_LIST_KEY and "
                      "RIDOD_MAKER_KEY_FILE, as scripts/run --local-services configures them)";
    }
    ProgramRun::SetUp();
  }

  void TearDown() override {
    ProgramRun::TearDown();
    stop_process(stand_in_);
  }

  testing::TempDir stand_in_dir_;
  pid_t stand_in_ = -1;
  std::chrono::steady_clock::time_point start_;
};

TEST_F(NewcomerRun, TheHomePageShowsItsGamesWithinTenSeconds) {
  // The games list comes from the stand-in's web API; the machine search
  // has ended.
  std::string last;
  const bool shown = wait_until(
      [&] {
        auto answer = session_->run(
            "const home = document.querySelector('[data-page=library]');"
            "if (!home) return 'no home';"
            "const names = [...home.querySelectorAll('.other-game__name')].map(e => e.textContent);"
            "if (!names.includes('GTA6') || names.length < 5) return 'games: ' + names.join(',');"
            "return home.querySelector('.home__scan').textContent.startsWith('查找完成') ? 'yes' : 'scan running';");
        last = answer && answer->is_string() ? answer->as_string() : "no answer";
        return last == "yes";
      },
      30s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  std::printf("newcomer: home page with games %lld ms after the build\n", static_cast<long long>(took.count()));
  ASSERT_TRUE(shown) << last;
  EXPECT_LT(took, newcomer_limit);
  keep_screenshot(*session_, std::filesystem::path(RIDOD_ARTEFACT_DIR) / "e2e-newcomer-home.png");
}

}  // namespace
}  // namespace ridod::e2e

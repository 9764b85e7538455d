// The program's update end to end: the stand-in publishes a newer release
// whose package is the program's own build, signed by the maker key the
// test build trusts. At start the update dialog offers it; "立即更新"
// downloads it with progress and prepares the exit. A copy the superuser
// runs (as in CI) is the system's: nothing is installed, the window comes
// back and the dialog says updates come through the package manager. A
// copy the user owns is replaced by the package and starts again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "core/crypto/sha256.hpp"
#include "screenshot.hpp"
#include "stand_in_run.hpp"

namespace ridod::e2e {
namespace {

using namespace std::chrono_literals;

std::string program_digest() {
  std::ifstream in(RIDOD_PROGRAM, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return crypto::sha256_hex(bytes);
}

class UpdateRun : public StandInRun {
protected:
  std::vector<std::string> stand_in_arguments() override {
    // The package is the program itself: installing it over a copy the
    // user owns changes no byte, and the copy that starts again is real.
    return {"--update-release", std::string("2.10.5=") + RIDOD_PROGRAM};
  }

  std::string wait_for(const std::string& probe, std::chrono::milliseconds limit) {
    std::string last = "no answer";
    wait_until(
        [&] {
          auto answer = session_->run(probe);
          last = answer && answer->is_string() ? answer->as_string() : json::to_text(answer.value_or(json::Value()));
          return last == "yes";
        },
        limit);
    return last;
  }
};

TEST_F(UpdateRun, APublishedReleaseIsOfferedDownloadedAndInstalledOnlyOverTheUsersCopy) {
  const std::string before = program_digest();
  ASSERT_EQ(wait_for("const d = document.querySelector('.update-dialog');"
                     "if (!d) return 'no dialog';"
                     "if (!d.textContent.includes('发现新版本 v2.10.5')) return 'title: ' + d.textContent;"
                     "if (!d.textContent.includes('修复了一些问题')) return 'no notes';"
                     "return [...d.querySelectorAll('button')].some(b => b.textContent === '立即更新') ? 'yes' : 'no button';",
                     90s),
            "yes")
      << program_log();
  e2e::keep_screenshot(*session_, std::filesystem::path(RIDOD_ARTEFACT_DIR) / "e2e-update-offered.png");
  const int first_pid = running_program_pid();
  auto clicked = session_->run("const b = [...document.querySelectorAll('.update-dialog button')]"
                               ".find(e => e.textContent === '立即更新'); b.click(); return 'clicked';");
  ASSERT_TRUE(clicked);

  if (::geteuid() == 0) {
    // The superuser's copy is the system's: refused after the download and
    // the preparation, the window back, the program's file untouched.
    EXPECT_EQ(wait_for("const d = document.querySelector('.update-dialog');"
                       "if (!d) return 'no dialog';"
                       "const e = d.querySelector('.update-dialog__error');"
                       "if (!e) return 'no error yet: ' + d.textContent;"
                       "if (!e.textContent.includes('此副本安装在系统位置，更新请通过系统的软件包管理器进行')) return 'error: ' + e.textContent;"
                       "return [...d.querySelectorAll('button')].some(b => b.textContent === '重试') ? 'yes' : 'no retry';",
                       240s),
              "yes")
        << program_log();
    EXPECT_TRUE(wait_until([&] { return window_info("Ridod Lanternhall").find("IsViewable") != std::string::npos; }, 30s))
        << window_list();
    e2e::keep_screenshot(*session_, std::filesystem::path(RIDOD_ARTEFACT_DIR) / "e2e-update-system-copy.png");
    EXPECT_EQ(program_digest(), before);
    EXPECT_EQ(running_program_pid(), first_pid);
    return;
  }
  // A copy the user owns: replaced by the package (the same bytes) and
  // started again outside the driver's session, with its window.
  ASSERT_TRUE(wait_until([&] { const int pid = running_program_pid(); return pid > 0 && pid != first_pid; }, 240s))
      << program_log();
  const int relaunched = running_program_pid();
  EXPECT_TRUE(wait_until([&] { return window_info("Ridod Lanternhall").find("IsViewable") != std::string::npos; }, 60s))
      << window_list();
  EXPECT_EQ(program_digest(), before);
  ::kill(relaunched, SIGTERM);
  wait_until([&] { return !process_alive(relaunched); }, 30s);
}

}  // namespace
}  // namespace ridod::e2e

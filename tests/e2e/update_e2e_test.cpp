// The program's update end to end: the stand-in publishes a newer release
// signed by the maker key the test build trusts. At start the update
// dialog offers it; "立即更新" downloads it with progress and prepares the
// exit. The program runs from the build folder as the superuser (as in
// CI), so its copy is the system's: nothing is installed, the window comes
// back and the dialog says updates come through the package manager. (The
// install over a copy the user owns is the update service's own test: run
// as another user, this test would replace the build's program.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "screenshot.hpp"
#include "stand_in_run.hpp"

namespace ridod::e2e {
namespace {

using namespace std::chrono_literals;

// The program file's identity: an install renames a new file over it, so
// the inode changes even when the bytes do not.
std::string program_identity() {
  struct stat st {};
  if (::stat(RIDOD_PROGRAM, &st) != 0) return "missing";
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

class UpdateRun : public StandInRun {
protected:
  std::vector<std::string> stand_in_arguments() override {
    const auto package = home_.path() / "next-release.bin";
    std::ofstream(package, std::ios::binary) << "#!/bin/sh\necho next release\n" << std::string(2 << 20, 'x');
    return {"--update-release", "2.10.5=" + package.string()};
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

TEST_F(UpdateRun, APublishedReleaseIsOfferedDownloadedAndNotInstalledOverTheSystemsCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "as another user the build's own program would be replaced";
  const std::string before = program_identity();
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
  // Refused after the download and the preparation; the window back, the
  // program's file and process as they were.
  EXPECT_EQ(wait_for("const d = document.querySelector('.update-dialog');"
                     "if (!d) return 'no dialog';"
                     "const e = d.querySelector('.update-dialog__error');"
                     "if (!e) return 'no error yet: ' + d.textContent;"
                     "if (!e.textContent.includes('此副本安装在系统位置，更新请通过系统的软件包管理器进行')) return 'error: ' + e.textContent;"
                     "return [...d.querySelectorAll('button')].some(b => b.textContent === '重试') ? 'yes' : 'no retry';",
                     240s),
            "yes")
      << program_log();
  EXPECT_EQ(wait_for("return document.visibilityState === 'visible' ? 'yes' : document.visibilityState;", 30s), "yes");
  e2e::keep_screenshot(*session_, std::filesystem::path(RIDOD_ARTEFACT_DIR) / "e2e-update-system-copy.png");
  EXPECT_EQ(program_identity(), before);
  EXPECT_EQ(running_program_pid(), first_pid);
}

}  // namespace
}  // namespace ridod::e2e

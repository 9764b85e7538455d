// Faults of the real program's start that must not come back: the block
// foundation left unstarted, an uninstall preparation that claims success
// without doing anything, a later start that becomes a second shell when
// the running instance does not take it, and a later start whose open
// request never reaches the running window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "program_run.hpp"

namespace ridod::e2e {
namespace {

// A download journal that cannot be read lies in the local data folder.
class DamagedJournalRun : public ProgramRun {
protected:
  void prepare_home() override { testing::write_bytes(local() / "download-tasks.json", "{ not a journal"); }
};

TEST_F(DamagedJournalRun, TheBlockFoundationSetsTheJournalAsideAndThePageIsToldOfTheRebuild) {
  ASSERT_TRUE(wait_until(
      [&] {
        auto state = session_->run("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;");
        return state && *state == json::Value("complete object");
      },
      20s));
  // The store started at setup: the damaged bytes were moved aside, not lost.
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(local())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("download-tasks.json.broken-")) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing::read_bytes(local() / aside[0]), "{ not a journal");
  // The rebuild notice waits for the page, which collects it.
  auto answer = session_->run_async("const done = arguments[arguments.length - 1];"
                                    "window.__RIDOD_IPC__.invoke('take_rebuilt_records')"
                                    ".then(v => done(['ok', v]), e => done(['err', e]));");
  EXPECT_EQ(json::to_text(answer.value_or(json::Value("no answer"))), R"(["ok",["download-tasks.json"]])");
}

// The program runs; a later start asks it to open the sign-in.
class LaterStartRun : public ProgramRun {
protected:
  std::string sign_in_shown() {
    auto shown = session_->run(
        "return [...document.querySelectorAll('[role=dialog]')].some(d => d.textContent.includes('登录')) ? 'shown' :"
        " 'none';");
    return shown && shown->is_string() ? shown->as_string() : "no answer";
  }
};

TEST_F(LaterStartRun, ALaterStartsOpenRequestReachesTheRunningWindowAndTheStartEnds) {
  ASSERT_TRUE(wait_until(
      [&] {
        auto state = session_->run("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;");
        return state && *state == json::Value("complete object");
      },
      20s));
  // The window's own start settles its sign-in without asking for one.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(sign_in_shown(), "none");
  auto environment = private_home_environment(home_folder(), display_);
  for (auto& [name, value] : program_environment()) environment.insert_or_assign(name, std::move(value));
  const auto later_errors = home_folder() / "later-start.err";
  const pid_t later = start_process_logged({RIDOD_PROGRAM, "--ridod-open=login", "--ridod-from=desktop"}, environment,
                                           later_errors.string());
  ASSERT_GT(later, 0);
  const auto status = wait_for_exit(later, 30s);
  ASSERT_TRUE(status) << "the later start did not end";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << testing::read_bytes(later_errors);
  // The running window got the request: it asks the player to sign in.
  EXPECT_TRUE(wait_until([&] { return sign_in_shown() == "shown"; }, 30s)) << sign_in_shown();
}

class ProgramProcess : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.path() / "run");
    std::filesystem::permissions(home_.path() / "run", std::filesystem::perms::owner_all);
  }
  std::map<std::string, std::string> env(const std::string& display) const {
    return private_home_environment(home_.path(), display);
  }
  std::string errors() const { return testing::read_bytes(home_.path() / "stderr.txt"); }
  std::string stderr_file() const { return (home_.path() / "stderr.txt").string(); }

  testing::TempDir home_;
};

TEST_F(ProgramProcess, UninstallPreparationWithoutAReportPathDoesNothingAndFails) {
  const pid_t program = start_process_logged({RIDOD_PROGRAM, "--ridod-uninstall-prep"}, env(""), stderr_file());
  ASSERT_GT(program, 0);
  const auto status = wait_for_exit(program, 20s);
  ASSERT_TRUE(status) << "the preparation did not end";
  ASSERT_TRUE(WIFEXITED(*status));
  // The installer reads 0 as "every step succeeded".
  EXPECT_EQ(WEXITSTATUS(*status), 1) << errors();
  EXPECT_NE(errors().find("需要卸载模式及报告文件的完整路径\n"), std::string::npos) << errors();
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".config" / "com.ridod.tidewell" / "install_ledger.json"));
}

TEST_F(ProgramProcess, ALaterStartThatTheRunningInstanceDoesNotTakeEnds) {
  auto x = start_xvfb();
  ASSERT_TRUE(x) << "Xvfb did not start";
  // The running instance holds its lock but does not answer (it hangs).
  const auto folder = home_.path() / "run" / "ridod";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  const int held = ::open((folder / "com.ridod.tidewell.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  const pid_t program = start_process_logged({RIDOD_PROGRAM}, env(x->first), stderr_file());
  ASSERT_GT(program, 0);
  // The start gives the running instance five seconds to take it.
  const auto status = wait_for_exit(program, 30s);
  ::close(held);
  stop_process(x->second);
  ASSERT_TRUE(status) << "a second shell started beside the running one: " << errors();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(errors().find("[ridod-tidewell] another instance is running but did not take this start; this start ends"),
            std::string::npos)
      << errors();
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".config" / "com.ridod.tidewell" / "logs"))
      << "the later start wrote to the data folder";
}

}  // namespace
}  // namespace ridod::e2e

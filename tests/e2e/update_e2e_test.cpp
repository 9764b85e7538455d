// The program's update end to end: the stand-in publishes a newer release
// signed by the maker key the test build trusts, and the update dialog
// offers it at start.
//
// Run from the build folder as the superuser (as in CI), the copy is the
// system's, and the offer says so before anything happens: the dialog
// leads to the web site's download and may be closed; nothing is fetched,
// no tool quits, the window stays and nothing is reported. Run from a copy
// its user owns (the superuser's run switches to an unprivileged account
// for this), "立即更新" downloads the release with progress, prepares the
// exit, renames the verified build over the copy, and the program starts
// again as the new version, with its window and its tray, and removes the
// package it came from; a release whose
// agreement changed stages the player's acceptance first. The local run's
// wait (scripts/wait-for-local-run, after which the run stops its
// stand-in) lasts through that restart: the restarted copy still reaches
// the stand-in's services, and the wait ends only once that copy has ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

#include "screenshot.hpp"
#include "stand_in_run.hpp"

namespace ridod::e2e {
namespace {

using namespace std::chrono_literals;

// The program file's identity: an install renames a new file over it, so
// the inode changes even when the bytes do not.
std::string program_identity(const std::string& program = RIDOD_PROGRAM) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return "missing";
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

TEST_F(UpdateRun, TheSystemsCopyIsLedToTheManualDownloadBeforeAnythingIsFetchedOrStopped) {
  if (::geteuid() != 0) GTEST_SKIP() << "as another user the build's own program is the user's copy";
  const std::string before = program_identity();
  ASSERT_EQ(wait_for("const d = document.querySelector('.update-dialog');"
                     "if (!d) return 'no dialog';"
                     "if (!d.textContent.includes('发现新版本 v2.10.5')) return 'title: ' + d.textContent;"
                     "if (!d.textContent.includes('修复了一些问题')) return 'no notes';"
                     "if (!d.textContent.includes('此副本安装在系统位置')) return 'no word of the system copy: ' + d.textContent;"
                     "const labels = [...d.querySelectorAll('button')].map(b => b.textContent).filter(t => t !== '');"
                     "return labels.join(',') === '到官网手动下载,关闭' ? 'yes' : 'buttons: ' + labels.join(',');",
                     90s),
            "yes")
      << program_log();
  e2e::keep_screenshot(*session_, std::filesystem::path(RIDOD_ARTEFACT_DIR) / "e2e-update-system-copy.png");
  const int first_pid = running_program_pid();
  // Closing the offer leaves a program that can be used.
  ASSERT_TRUE(session_->run("const b = [...document.querySelectorAll('.update-dialog button')]"
                            ".find(e => e.textContent === '关闭'); b.click(); return 'clicked';"));
  EXPECT_EQ(wait_for("return document.querySelector('.update-dialog') ? 'still open' : 'yes';", 30s), "yes");
  EXPECT_EQ(wait_for("return document.visibilityState === 'visible' ? 'yes' : document.visibilityState;", 30s), "yes");
  // Nothing of the release was fetched or kept, nothing was reported.
  std::error_code ec;
  const auto updates = local() / "updates";
  EXPECT_TRUE(!std::filesystem::exists(updates) || std::filesystem::is_empty(updates, ec)) << updates;
  EXPECT_EQ(program_log().find("op=update."), std::string::npos) << program_log();
  EXPECT_EQ(program_identity(), before);
  EXPECT_EQ(running_program_pid(), first_pid);
}

// The account an unprivileged run switches to when the test runs as the
// superuser: the superuser's copies count as the system's.
constexpr uid_t unprivileged_id = 65534;

// The running build with its version stamped to the published one: the
// same program, so it runs here, that says it is the next release.
std::string stamped_next_build(const std::filesystem::path& program, std::string_view running, std::string_view next) {
  std::string bytes = read_file_text(program);
  std::size_t stamped = 0;
  for (auto at = bytes.find(running); at != std::string::npos; at = bytes.find(running, at + running.size())) {
    bytes.replace(at, running.size(), next);
    ++stamped;
  }
  return stamped == 0 ? std::string() : bytes;
}

// Gives every file and folder below `root` (and `root`) to `id`.
void give_tree_to(const std::filesystem::path& root, uid_t id) {
  (void)::lchown(root.c_str(), id, id);
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) (void)::lchown(e.path().c_str(), id, id);
}

// The HOME a process was started with; empty when it cannot be read.
std::string home_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string environment = '\0' + std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = environment.find(std::string("\0HOME=", 6));
  if (at == std::string::npos) return {};
  const auto from = at + 6;
  return environment.substr(from, environment.find('\0', from) - from);
}

std::string image_of(int pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

class UserOwnedUpdateRun : public UpdateRun {
protected:
  std::vector<std::string> stand_in_arguments() override {
    // The player's copy is the build without its symbols, as a released
    // program comes: a sanitized build with them is near a gigabyte, and
    // the update carries the whole file twice through the stand-in.
    std::filesystem::create_directories(copy_.parent_path());
    const std::string strip = "strip --strip-all -o '" + copy_.string() + "' '" + RIDOD_PROGRAM + "'";
    if (std::system(strip.c_str()) != 0) std::filesystem::copy_file(RIDOD_PROGRAM, copy_);
    next_build_ = stamped_next_build(copy_, "2.10.4", "2.10.5");
    const auto package = home_.path() / "next-release.bin";
    write_file_text(package, next_build_);
    return {"--update-release", "2.10.5=" + package.string()};
  }

  void prepare_stand_in_home() override {
    std::filesystem::permissions(copy_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                            std::filesystem::perms::others_exec);
    if (::geteuid() == 0) give_tree_to(home_.path(), unprivileged_id);
  }

  std::string program_binary() const override { return copy_.string(); }
  std::vector<std::string> driver_prefix() const override {
    if (::geteuid() != 0) return {};
    const std::string id = std::to_string(unprivileged_id);
    return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  }

  void TearDown() override {
    // The relaunched program is nobody's child here: the driver started
    // the first one only.
    if (relaunched_ > 0 && process_alive(relaunched_)) {
      ::kill(relaunched_, SIGTERM);
      if (!wait_until([&] { return !process_alive(relaunched_); }, 30s)) ::kill(relaunched_, SIGKILL);
    }
    UpdateRun::TearDown();
  }

  // The update dialog offers the published release; `first_pid` is the
  // program that shows it.
  void wait_for_offer(int& first_pid) {
    ASSERT_FALSE(next_build_.empty()) << "the running version is not in the program's bytes";
    ASSERT_EQ(wait_for("const d = document.querySelector('.update-dialog');"
                       "if (!d) return 'no dialog';"
                       "if (!d.textContent.includes('发现新版本 v2.10.5')) return 'title: ' + d.textContent;"
                       "return [...d.querySelectorAll('button')].some(b => b.textContent === '立即更新') ? 'yes' : 'no button';",
                       90s),
              "yes")
        << program_log();
    first_pid = program_pid();
    ASSERT_GT(first_pid, 0);
  }

  // "立即更新" pressed: the first run ends, its session with it, and the
  // restarted program (`relaunched_`) runs.
  void update_to_restart(int first_pid) {
    ASSERT_NO_FATAL_FAILURE(press_update("立即更新"));
    ASSERT_NO_FATAL_FAILURE(wait_for_restart(first_pid));
  }

  void press_update(std::string_view label) {
    ASSERT_TRUE(session_->run("const b = [...document.querySelectorAll('.update-dialog button')]"
                              ".find(e => e.textContent === '" + std::string(label) + "'); b.click(); return 'clicked';"));
  }

  void wait_for_restart(int first_pid) {
    ASSERT_TRUE(wait_until([&] { return !process_alive(first_pid); }, 300s)) << program_log();
    session_.reset();
    ASSERT_TRUE(wait_until(
        [&] {
          // By its image and home: the first run's image is the file the
          // update renamed the new build over, so only the new run matches.
          const int pid = program_pid();
          if (pid > 0 && pid != first_pid && process_alive(pid)) relaunched_ = pid;
          return relaunched_ > 0;
        },
        120s))
        << program_log();
  }

  std::filesystem::path copy_ = home_.path() / "program" / "ridod_tidewell";
  std::string next_build_;
  int relaunched_ = -1;
};

TEST_F(UserOwnedUpdateRun, APublishedReleaseIsInstalledOverTheUsersCopyWhichStartsAgainAsTheNewVersion) {
  int first_pid = -1;
  ASSERT_NO_FATAL_FAILURE(wait_for_offer(first_pid));
  EXPECT_EQ(running_program_pid(), first_pid);
  EXPECT_EQ(image_of(first_pid), copy_.string());
  const std::string before = program_identity(copy_.string());
  // The first run's tray menu goes, so that the one found later is the
  // new run's.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(local() / "tray" / "menu.txt"); }, 60s));
  std::filesystem::remove(local() / "tray" / "menu.txt");
  ASSERT_NO_FATAL_FAILURE(update_to_restart(first_pid));
  // The new run is the new build, started from the player's copy (not the
  // deleted file the first run came from), and says so.
  EXPECT_NE(program_identity(copy_.string()), before);
  EXPECT_TRUE(read_file_text(copy_) == next_build_) << "the copy does not hold the published build";
  EXPECT_EQ(image_of(relaunched_), copy_.string());
  EXPECT_TRUE(wait_until([&] { return running_program_pid() == relaunched_; }, 120s)) << program_log();
  EXPECT_TRUE(wait_until([&] { return program_log().find("[ridod-tidewell] version 2.10.5") != std::string::npos; }, 120s))
      << program_log();
  EXPECT_TRUE(wait_window_shown("Ridod Lanternhall", 180s));
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(local() / "tray" / "menu.txt"); }, 120s))
      << program_log();
  EXPECT_FALSE(std::filesystem::exists(copy_.parent_path() / ".ridod_tidewell.update-new"));
  // Once the new build runs, the package it came from goes from the
  // updates folder.
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(local() / "updates" / "ridod_tidewell-2.10.5"); }, 120s))
      << program_log();
  // The new build keeps the copy's mode (rwxr-xr-x, set before the run).
  EXPECT_EQ(std::filesystem::status(copy_).permissions() & std::filesystem::perms::all, std::filesystem::perms(0755));
}

// A release whose agreement changed: the dialog asks for it, "同意并更新"
// stages the acceptance with the moment it was given before the download,
// and the update goes on to the restart. (The restarted copy here is the
// same build with another version, whose own agreement is not the staged
// one, so its start drops the staged acceptance: it is read before.)
class AgreementUpdateRun : public UserOwnedUpdateRun {
protected:
  std::vector<std::string> stand_in_arguments() override {
    auto args = UserOwnedUpdateRun::stand_in_arguments();
    args.insert(args.end(), {"--update-agreement", std::string(agreement)});
    return args;
  }
  static constexpr std::string_view agreement =
      R"({"version": "privacy-2027-01-01+terms-2027-01-01", "summary": ["新增云存档"]})";
};

TEST_F(AgreementUpdateRun, TheAcceptedAgreementIsStagedAndTheUpdateGoesOn) {
  ASSERT_EQ(wait_for("const d = document.querySelector('.update-dialog');"
                     "if (!d) return 'no dialog';"
                     "const a = d.querySelector('.update-dialog__agreement');"
                     "if (!a || !a.textContent.includes('新增云存档')) return 'no agreement: ' + d.textContent;"
                     "return [...d.querySelectorAll('button')].some(b => b.textContent === '同意并更新') ? 'yes' : 'no button';",
                     90s),
            "yes")
      << program_log();
  const int first_pid = program_pid();
  ASSERT_GT(first_pid, 0);
  ASSERT_NO_FATAL_FAILURE(press_update("同意并更新"));
  std::optional<json::Value> staged;
  EXPECT_TRUE(wait_until(
      [&] {
        auto read = json::from_text<json::Value>(read_file_text(local() / "consent-pending.json"));
        if (read && read->is_object()) staged = std::move(*read);
        return staged.has_value();
      },
      120s))
      << program_log();
  ASSERT_NO_FATAL_FAILURE(wait_for_restart(first_pid));
  EXPECT_TRUE(read_file_text(copy_) == next_build_) << "the copy does not hold the published build";
  ASSERT_TRUE(staged) << "no acceptance was staged before the restart";
  const auto& record = staged->as_object();
  EXPECT_EQ(record.find("version")->as_string(), "privacy-2027-01-01+terms-2027-01-01");
  EXPECT_EQ(record.find("via")->as_string(), "update");
  EXPECT_FALSE(record.find("at")->as_string().empty());
}

// The local run against the stand-in, as scripts/run keeps it: its wait
// for the run's processes starts with the first program, and the stand-in
// publishes a newer tools catalogue before the update, which only a
// program that starts and reaches the services reads.
class LocalRunUpdateRun : public UserOwnedUpdateRun {
protected:
  std::vector<std::string> stand_in_arguments() override {
    auto args = UserOwnedUpdateRun::stand_in_arguments();
    args.emplace_back("--tools-catalogue");
    return args;
  }

  void TearDown() override {
    if (waiter_ > 0 && process_alive(waiter_)) ::kill(waiter_, SIGKILL);
    if (waiter_ > 0) (void)wait_for_exit(waiter_, 10s);
    UserOwnedUpdateRun::TearDown();
  }

  // Whether a verified copy of a tools catalogue naming `tool` is kept in
  // the home: the program writes one for each catalogue it fetched.
  bool holds_catalogue_naming(std::string_view tool) const {
    // The copy keeps the document's text as a string: its quotes escaped.
    const std::string needle = "\\\"id\\\":\\\"" + std::string(tool) + "\\\"";
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(home_.path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.ends_with(".signed.json") || it->path().string().find("tools") == std::string::npos) continue;
      if (read_file_text(it->path()).find(needle) != std::string::npos) return true;
    }
    return false;
  }

  pid_t waiter_ = -1;
};

TEST_F(LocalRunUpdateRun, TheRunsWaitOutlastsTheFirstProcessAndTheRestartedCopyStillReachesTheStandIn) {
  int first_pid = -1;
  ASSERT_NO_FATAL_FAILURE(wait_for_offer(first_pid));
  waiter_ = start_process({"bash", RIDOD_WAIT_FOR_LOCAL_RUN, copy_.string(), home_folder().string()}, {});
  ASSERT_GT(waiter_, 0);
  // The first run holds the first catalogue; the newer one is published
  // before the update, so only a later fetch reads it.
  ASSERT_TRUE(wait_until([&] { return holds_catalogue_naming("harbor-helper"); }, 60s)) << program_log();
  ASSERT_TRUE(post_stand_in_control("/__maker/tools-catalogue?tools=with-page-tool"));
  ASSERT_TRUE(process_alive(waiter_)) << "the wait ended while the first program ran";

  ASSERT_NO_FATAL_FAILURE(update_to_restart(first_pid));
  // The restarted copy fetches the newer catalogue from the stand-in.
  EXPECT_TRUE(wait_until([&] { return holds_catalogue_naming("cleaner"); }, 120s)) << program_log();
  EXPECT_TRUE(process_alive(relaunched_));
  EXPECT_TRUE(process_alive(waiter_)) << "the wait ended while the restarted copy ran: its image "
                                      << image_of(relaunched_) << ", its home "
                                      << home_of(relaunched_) << "; the run's " << copy_ << ", " << home_folder();

  // The restarted copy ends: the wait ends with it, and only then.
  ASSERT_TRUE(end_from_outside(relaunched_));
  const auto waited = wait_for_exit(waiter_, 30s);
  EXPECT_EQ(waited, std::optional<int>(0));
  waiter_ = -1;
}

}  // namespace
}  // namespace ridod::e2e

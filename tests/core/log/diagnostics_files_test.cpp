/*
 * Runs the diagnostics path check, the atomic write, the capped read and the removal of the
 * install id against real temporary folders. The write, the read and the removal return the path
 * check's refusals unchanged, so those texts are compared whole. Failures of the operating system
 * are matched by their "(os error N)" part, with N often armed beforehand for one operation on one
 * path. After a refusal or a failure the tests also look at the disk, since old content must
 * survive and no temporary file may stay behind.
 */
#include "core/log/diagnostics_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/fault_injection.hpp"
#include "support/temp_dir.hpp"

namespace ridod::log {
namespace {

namespace fs = std::filesystem;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// Directory iteration has no fixed order, so the names are sorted before they are compared. Names
// with a leading dot are listed too, which is what makes a leftover temporary file show up.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CheckDiagnosticsPath, RelativePathIsRefusedBeforeAnythingIsTouched) {
  // The cases are a slash path, a backslash path, a bare name and an empty path.
  for (const char* relative : {"logs/today.log", "logs\\today.log", "today.log", ""}) {
    auto checked = check_diagnostics_path(relative);
    ASSERT_FALSE(checked) << relative;
    EXPECT_EQ(checked.error(), "诊断路径必须是绝对路径");
  }
  auto written = write_diagnostics_file_atomically("logs/today.log", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "诊断路径必须是绝对路径");
  // A write creates missing folders, so a logs folder in the working directory would mean that the
  // check ran too late. The test therefore needs a working directory without such a folder.
  EXPECT_FALSE(fs::exists("logs"));
  auto read = read_diagnostics_file_capped("logs/today.log", 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "诊断路径必须是绝对路径");
}

TEST(CheckDiagnosticsPath, LinkAtAnyPositionOfTheChainIsRefused) {
  TempDir dir;
  fs::create_directories(dir / "real" / "a" / "b");
  write_bytes(dir / "real" / "a" / "b" / "file.log", "x");
  // The same chain real/a/b/file.log with each component in turn replaced
  // by a link to the real one; the last case links a missing target.
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {dir / "l0", dir / "l0" / "a" / "b" / "file.log"},
      {dir / "real" / "l1", dir / "real" / "l1" / "b" / "file.log"},
      {dir / "real" / "a" / "l2", dir / "real" / "a" / "l2" / "file.log"},
      {dir / "real" / "a" / "b" / "l3", dir / "real" / "a" / "b" / "l3"},
  };
  // In each pair the first path is where the link is put and the second is the path that goes
  // through it. What lies behind each link was created above, so every path resolves and the
  // refusal is due to the link, not to something missing.
  fs::create_directory_symlink(dir / "real", cases[0].first);
  fs::create_directory_symlink(dir / "real" / "a", cases[1].first);
  fs::create_directory_symlink(dir / "real" / "a" / "b", cases[2].first);
  fs::create_symlink(dir / "real" / "a" / "b" / "file.log", cases[3].first);
  for (const auto& [link, path] : cases) {
    auto checked = check_diagnostics_path(path);
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error(), "诊断路径含重解析点") << path;
  }
  // A target that does not exist yet inside a linked folder is refused too.
  auto missing = check_diagnostics_path(cases[1].first / "b" / "new" / "not-yet.log");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "诊断路径含重解析点");
  auto written = write_diagnostics_file_atomically(cases[2].first / "new.log", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "诊断路径含重解析点");
  // The write went through l2, which leads to real/a/b, so a file let through would have appeared
  // there.
  EXPECT_FALSE(fs::exists(dir / "real" / "a" / "b" / "new.log"));
}

TEST(CheckDiagnosticsPath, MissingComponentsArePassedAndOtherErrorsReported) {
  TempDir dir;
  // Missing folders have to pass, because the atomic write creates them after this check.
  EXPECT_TRUE(check_diagnostics_path(dir / "no" / "such" / "file.log"));
  EXPECT_TRUE(check_diagnostics_path(dir.path()));
  write_bytes(dir / "file", "x");
  // Looking below a regular file gives "not a directory" instead of "not found". The check treats
  // both as a missing component and leaves the failure to the later operation.
  EXPECT_TRUE(check_diagnostics_path(dir / "file" / "below"));

  platform::ScopedFaults faults;
  // The check of file/below has just gone through this same file without complaint, so the refusal
  // comes from the armed error, and its number 5 must appear in the text.
  platform::arm_fault(platform::FsOp::metadata, dir / "file", 5);
  auto denied = check_diagnostics_path(dir / "file");
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().find("(os error 5)"), std::string::npos) << denied.error();
}

TEST(WriteDiagnosticsFile, CreatesMissingFoldersAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "a" / "b" / "c" / "state.json";
  ASSERT_TRUE(write_diagnostics_file_atomically(target, "first"));
  EXPECT_EQ(read_bytes(target), "first");
  // The second write replaces a file that exists with a much longer one, and the third shrinks it
  // to nothing, so no bytes of the earlier content may remain.
  ASSERT_TRUE(write_diagnostics_file_atomically(target, std::string(100000, 'z')));
  EXPECT_EQ(read_bytes(target), std::string(100000, 'z'));
  ASSERT_TRUE(write_diagnostics_file_atomically(target, ""));
  EXPECT_EQ(read_bytes(target), "");
  // Three writes have gone through this folder, and each must have cleaned up after itself.
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"state.json"});
}

TEST(WriteDiagnosticsFile, FailedRenameKeepsOldContentAndRemovesTemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  write_bytes(target, "old");
  platform::ScopedFaults faults;
  // The rename is the step that puts the new content in place. When it fails, the target still
  // holds "old", and the temporary file written before it has to be removed on the error path.
  platform::arm_fault(platform::FsOp::rename, target, 32);
  auto written = write_diagnostics_file_atomically(target, "new");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("(os error 32)"), std::string::npos) << written.error();
  EXPECT_EQ(read_bytes(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteDiagnosticsFile, FolderThatCannotBeCreatedFailsWithItsText) {
  TempDir dir;
  write_bytes(dir / "blocker", "a file where a folder should be");
  // A folder cannot be made below a regular file. The test pins the form of the message but not
  // the error number.
  auto written = write_diagnostics_file_atomically(dir / "blocker" / "sub" / "state.json", "x");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("(os error "), std::string::npos) << written.error();
  EXPECT_EQ(read_bytes(dir / "blocker"), "a file where a folder should be");
}

TEST(WriteDiagnosticsFile, TargetWithoutParentIsInvalid) {
  // "/" is absolute, so it gets past the first check and needs its own refusal. In std::filesystem
  // the parent_path() of "/" is "/" again, not an empty path, so a test for an empty parent would
  // not catch it.
  auto written = write_diagnostics_file_atomically("/", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "诊断路径无效");
}

TEST(WriteDiagnosticsFile, ConcurrentWritersEachLeaveAWholeFile) {
  TempDir dir;
  const fs::path target = dir / "race.json";
  // The two contents differ in both letter and length, so a mixture or a cut file equals neither
  // of them.
  const std::string a(50000, 'a');
  const std::string b(70000, 'b');
  std::thread first([&] {
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(write_diagnostics_file_atomically(target, a));
  });
  std::thread second([&] {
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(write_diagnostics_file_atomically(target, b));
  });
  first.join();
  second.join();
  const std::string content = read_bytes(target);
  // Whichever rename comes last wins, so both results are right.
  EXPECT_TRUE(content == a || content == b);
  // Both threads share one process id, so their temporary files must differ in another part of the
  // name, or one writer would rename or remove the file of the other.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"race.json"});
}

TEST(WriteDiagnosticsFile, RemovesTheTemporariesOfWritersThatAreGone) {
  TempDir dir;
  const auto target = dir / "state" / "last-launch.json";
  // This first write also creates the state folder in which the leftovers are planted below.
  ASSERT_TRUE(write_diagnostics_file_atomically(target, "old"));
  // The child ends at once and is then waited for. Until it has been reaped its id would still
  // belong to an existing process, and its temporary file could not count as abandoned. _exit
  // skips the exit handlers and buffers that the child inherited from the test program.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  int status = 0;
  ::waitpid(gone, &status, 0);
  const std::string hex(32, 'a');
  struct Entry {
    std::string name;
    bool stays;
  };
  // A name is cleared away when it has the whole form, a dot, 32 hex digits, a dash, a process id
  // and .tmp, and that process is gone. The parent of this test is still running, so its file
  // stays. A name with 31 digits or without an id stays as well.
  const std::vector<Entry> entries = {
      {"." + hex + "-" + std::to_string(gone) + ".tmp", false},  // cut off before its rename
      {"." + std::string(32, 'b') + "-" + std::to_string(::getppid()) + ".tmp", true},  // a writer that runs
      {"." + hex + ".tmp", true},                                 // no writer named
      {"." + std::string(31, 'a') + "-" + std::to_string(gone) + ".tmp", true},  // not the writer's form
      {"notes.txt", true},
  };
  // Planted after the first write, so it is the second one that has to clear them.
  for (const auto& entry : entries) write_bytes(dir / "state" / entry.name, "half");
  ASSERT_TRUE(write_diagnostics_file_atomically(target, "new"));
  EXPECT_EQ(read_bytes(target), "new");
  for (const auto& entry : entries) EXPECT_EQ(fs::exists(dir / "state" / entry.name), entry.stays) << entry.name;
}

TEST(ReadDiagnosticsFile, CapEqualToSizeReadsAndOneLessRefuses) {
  TempDir dir;
  const fs::path file = dir / "report.json";
  write_bytes(file, "0123456789");
  auto whole = read_diagnostics_file_capped(file, 10);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "0123456789");
  // The cap is inclusive: ten bytes fit a cap of 10, and a cap of 9 refuses the file instead of
  // returning its first nine bytes.
  auto refused = read_diagnostics_file_capped(file, 9);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "诊断文件超过上限或不是普通文件");
  // With the largest cap, a sum such as cap + 1 would wrap round to 0 and refuse everything.
  auto big_cap = read_diagnostics_file_capped(file, UINT64_MAX);
  ASSERT_TRUE(big_cap);
  EXPECT_EQ(*big_cap, "0123456789");
  write_bytes(dir / "empty", "");
  // The same inclusive rule at its lower end: zero bytes fit a cap of 0, and an empty result is a
  // success.
  auto empty = read_diagnostics_file_capped(dir / "empty", 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(ReadDiagnosticsFile, FolderLinkAndMissingFileFail) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  // The cap is far above any need here, so the refusal concerns the kind of the entry. Folders and
  // oversized files share one text.
  auto folder = read_diagnostics_file_capped(dir / "folder", 1 << 20);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "诊断文件超过上限或不是普通文件");

  write_bytes(dir / "target", "abc");
  fs::create_symlink(dir / "target", dir / "link");
  auto link = read_diagnostics_file_capped(dir / "link", 100);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "诊断路径含重解析点");

  // The path check lets a missing file pass, so this error 2, "no such file", comes from the read
  // itself.
  auto missing = read_diagnostics_file_capped(dir / "missing", 100);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST(ReadDiagnosticsFile, ReadFailureGivesNoBytes) {
  TempDir dir;
  const fs::path file = dir / "report.json";
  write_bytes(file, "abc");
  platform::ScopedFaults faults;
  // Path, kind and size are all in order, so the failure hits the read of the content, and the
  // caller gets an error and not a partial text.
  platform::arm_fault(platform::FsOp::read, file, 33);
  auto read = read_diagnostics_file_capped(file, 100);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("(os error 33)"), std::string::npos) << read.error();
}

TEST(RemoveInstallId, RemovesTheFileAndSucceedsWhenAlreadyGone) {
  TempDir dir;
  write_bytes(dir / "diagnostics" / "install-id", "0123456789abcdef0123456789abcdef");
  // The argument is the folder above diagnostics; the function adds diagnostics/install-id itself.
  ASSERT_TRUE(remove_install_id(dir.path()));
  EXPECT_FALSE(fs::exists(dir / "diagnostics" / "install-id"));
  EXPECT_TRUE(fs::exists(dir / "diagnostics"));
  // A missing file counts as removed, so the call can be repeated. That also holds when the whole
  // folder was never there.
  ASSERT_TRUE(remove_install_id(dir.path()));
  EXPECT_TRUE(remove_install_id(dir / "never-created"));
}

TEST(RemoveInstallId, RefusesLinksAndReportsOtherErrors) {
  TempDir dir;
  fs::create_directories(dir / "elsewhere");
  write_bytes(dir / "elsewhere" / "install-id", "id");
  // The link is the folder and not the file, so removing the id through it would delete a file
  // that lies elsewhere.
  fs::create_directory_symlink(dir / "elsewhere", dir / "diagnostics");
  auto linked = remove_install_id(dir.path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "诊断路径含重解析点");
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "install-id"));

  // A second folder is needed because diagnostics in the first one is now a link.
  TempDir other;
  write_bytes(other / "diagnostics" / "install-id", "id");
  platform::ScopedFaults faults;
  platform::arm_fault(platform::FsOp::remove, other / "diagnostics" / "install-id", 32);
  auto busy = remove_install_id(other.path());
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().find("(os error 32)"), std::string::npos);
}

TEST(RemoveInstallId, WaitsForTheInstallIdLock) {
  TempDir dir;
  write_bytes(dir / "diagnostics" / "install-id", "id");
  // Taken before the thread starts, so the remover cannot get in first.
  std::unique_lock held(install_id_lock());
  std::atomic<bool> done{false};
  std::thread remover([&] {
    EXPECT_TRUE(remove_install_id(dir.path()));
    done = true;
  });
  // Gives the remover time to reach the lock. Timing cannot make the next two checks fail wrongly,
  // since the removal has to wait for as long as held owns the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(fs::exists(dir / "diagnostics" / "install-id"));
  // Must come before the join, which would otherwise wait forever for a thread that is blocked on
  // this lock.
  held.unlock();
  remover.join();
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(fs::exists(dir / "diagnostics" / "install-id"));
}

}  // namespace
}  // namespace ridod::log

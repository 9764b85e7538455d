// What a bounded run starts a Windows program from: a sealed private copy
// of the checked bytes that no writer of the checked file, of the copy or
// of the run's link can change, linked from a folder whose path Wine's
// command interpreter passes whatever the temporary folder is. The runs
// through Wine are the save tool's, the tool installers' and the
// uninstallers' tests.
#include "platform/bounded_run.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace ridod::platform {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

std::string read_all(File& file) {
  std::string out;
  std::array<std::byte, 4096> buffer{};
  for (;;) {
    auto got = file.read(buffer);
    if (!got || *got == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  return out;
}

// A writer of the same user after the check: into the checked file, into
// the copy through this process's descriptor (the name the run's link
// gives it), or by shrinking or growing it. None reaches the copy.
TEST(SealedProgramCopy, NoWriterChangesTheCopyOfTheCheckedBytes) {
  TempDir dir;
  const auto checked = dir / "玩家 的 文件" / "ludusavi.exe";
  write_bytes(checked, "MZ the checked bytes");
  auto original = File::open(checked, {});
  ASSERT_TRUE(original);
  auto copy = seal_program_copy(*original, 1024);
  ASSERT_TRUE(copy) << copy.error().display();
  EXPECT_TRUE(is_sealed_program_copy(*copy));
  EXPECT_FALSE(is_sealed_program_copy(*original));
  EXPECT_EQ(copy->path(), checked) << "the copy keeps the name of what it copies";

  write_bytes(checked, "MZ EVIL!! BYTES written after the check");
  const std::string through_link = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(copy->native_handle());
  // The name opens (its owner may write the memory file) but no write,
  // shrink or growth goes through.
  const int writer = ::open(through_link.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  errno = 0;
  EXPECT_LT(::write(writer, "XX", 2), 0);
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(::ftruncate(writer, 0), 0);
  EXPECT_NE(::ftruncate(writer, 4096), 0);
  ::close(writer);
  EXPECT_EQ(read_all(*copy), "MZ the checked bytes");
  EXPECT_EQ(read_all(*original), "MZ EVIL!! BYTES written after the check");
}

TEST(SealedProgramCopy, TakesAtMostItsLimitAndLeavesTheOriginalsPosition) {
  TempDir dir;
  write_bytes(dir / "setup.exe", "MZ0123456789");
  auto original = File::open(dir / "setup.exe", {});
  ASSERT_TRUE(original);
  std::array<std::byte, 2> head{};
  ASSERT_TRUE(original->read_full(head));
  const struct {
    std::uint64_t limit;
    std::string bytes;
  } rows[] = {{0, ""}, {4, "MZ01"}, {12, "MZ0123456789"}, {13, "MZ0123456789"}, {1u << 20, "MZ0123456789"}};
  for (const auto& row : rows) {
    auto copy = seal_program_copy(*original, row.limit);
    ASSERT_TRUE(copy) << row.limit;
    EXPECT_EQ(read_all(*copy), row.bytes) << row.limit;
  }
  EXPECT_EQ(read_all(*original), "0123456789") << "the original's position moved";
}

// A native program checked through its copy runs from the copy too: a
// script (its interpreter opens the copy through the descriptor) and a
// compiled program, as the save tool's stand-in and a native installer run.
TEST(SealedProgramCopy, ANativeProgramRunsFromItsCopy) {
  TempDir dir;
  write_bytes(dir / "tool.sh", "#!/bin/sh\necho \"ran $1\"\n");
  stdfs::copy_file("/bin/echo", dir / "echo");
  const struct {
    const char* name;
    std::string expected;
  } rows[] = {{"tool.sh", "ran from the copy\n"}, {"echo", "from the copy\n"}};
  for (const auto& row : rows) {
    auto original = File::open(dir / row.name, {});
    ASSERT_TRUE(original);
    auto copy = seal_program_copy(*original, 1u << 30);
    ASSERT_TRUE(copy) << row.name;
    ASSERT_TRUE(allow_owner_to_run(*copy)) << row.name;
    BoundedRun run;
    run.arguments = {"from the copy"};
    run.time_limit = std::chrono::seconds(30);
    auto result = run_program_bounded(*copy, run);
    ASSERT_TRUE(result) << row.name << ": " << result.error().display();
    EXPECT_EQ(result->end, RunEnd::exited) << row.name;
    EXPECT_EQ(result->exit_code, 0) << row.name;
    EXPECT_EQ(result->output, row.expected) << row.name;
  }
}

// Wine is handed the run's link in a folder no other user can rename or
// put another at the name of: a TMPDIR others may change gives way to
// "/tmp", and what Wine reads through the link is the checked bytes. A
// stand-in "wine" first on the way tells what it was handed and reads it.
TEST(BoundedRunLinkFolder, TheLinkIsHandedOnlyFromAFolderNoOtherUserCanRename) {
  TempDir dir;
  write_bytes(dir / "bin" / "wine", "#!/bin/sh\nprintf '%s\\n' \"$1\"\ncat \"$1\"\n");
  ASSERT_EQ(::chmod((dir / "bin" / "wine").c_str(), 0755), 0);
  const char* old_path = std::getenv("PATH");
  ridod::testing::ScopedEnv path("PATH", ((dir / "bin").string() + ":" + (old_path ? old_path : "/usr/bin:/bin")).c_str());
  write_bytes(dir / "checked.exe", "MZ CHECKED BYTES");
  stdfs::create_directories(dir / "open");
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
  stdfs::create_directories(dir / "closed");
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0700), 0);
  const struct {
    stdfs::path tmpdir;
    stdfs::path below;
  } rows[] = {{dir / "open", stdfs::canonical("/tmp")}, {dir / "closed", stdfs::canonical(dir / "closed")}};
  for (const auto& row : rows) {
    ridod::testing::ScopedEnv tmpdir("TMPDIR", row.tmpdir.c_str());
    auto program = File::open(dir / "checked.exe", {});
    ASSERT_TRUE(program);
    BoundedRun run;
    run.host = ProgramHost::wine;
    run.time_limit = std::chrono::seconds(60);
    auto result = run_program_bounded(*program, run);
    ASSERT_TRUE(result) << row.tmpdir << ": " << result.error().display();
    const std::string handed = result->output.substr(0, result->output.find('\n'));
    EXPECT_EQ(stdfs::path(handed).parent_path().parent_path(), row.below) << row.tmpdir;
    EXPECT_TRUE(stdfs::path(handed).parent_path().filename().string().starts_with("ridod-run-")) << handed;
    EXPECT_TRUE(result->output.ends_with("\nMZ CHECKED BYTES")) << result->output;
    EXPECT_FALSE(stdfs::exists(handed)) << "the run's folder stays behind";
  }
  EXPECT_TRUE(stdfs::is_empty(dir / "open"));
}

}  // namespace
}  // namespace ridod::platform

// The export target: what is at the chosen path, and the write that puts the
// package there only if the path is as the user saw it, leaving no
// temporary file behind on any way out.
#include <gtest/gtest.h>

#include "blocks/logs/export_target.hpp"
#include "platform/fault_injection.hpp"
#include "platform/fs.hpp"
#include "platform/renumbering_drive.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::logs {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// Temporary files of the export left in a folder.
std::vector<std::string> leftovers(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(export_temp_prefix)) names.push_back(name);
  }
  return names;
}

class ExportFile : public ::testing::Test {
protected:
  TempDir dir;
  platform::ScopedFaults faults;
  std::filesystem::path target = dir / "out" / "game-diagnostics.zip";
  ExportWriteHooks hooks;

  void SetUp() override {
    std::filesystem::create_directories(dir / "out");
    hooks.still_current = []() -> Result<void, TaskError> { return ok; };
    // Predictable names, so that faults can be armed on the temporary file.
    hooks.random_bytes = [](std::span<std::uint8_t> bytes) -> Result<void, IoError> {
      std::fill(bytes.begin(), bytes.end(), std::uint8_t{0xAB});
      return ok;
    };
  }
  std::filesystem::path temp_path() const {
    std::string hex;
    for (int i = 0; i < 16; ++i) hex += "ab";
    return dir / "out" / (std::string(export_temp_prefix) + hex + std::string(export_temp_suffix));
  }
};

TEST_F(ExportFile, CheckTellsAbsentPresentAndRefusedTargets) {
  auto absent = check_export_target(target);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  write_bytes(target, "old");
  auto present = check_export_target(target);
  ASSERT_TRUE(present);
  ASSERT_TRUE(*present);
  EXPECT_EQ((*present)->size, 3u);

  std::filesystem::create_directories(dir / "out" / "folder.zip");
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "linked");
  std::filesystem::create_symlink(target, dir / "out" / "link.zip");
  const std::vector<std::pair<std::filesystem::path, TaskError>> refused = {
      {dir / "out" / "folder.zip", TaskError::invalid_params},
      {dir / "out" / "link.zip", TaskError::not_permitted},
      {dir / "linked" / "a.zip", TaskError::not_permitted},
  };
  for (const auto& [path, code] : refused) {
    auto checked = check_export_target(path);
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error(), code) << path;
  }
}

TEST_F(ExportFile, AnAbsentTargetIsCreatedAndAnUnchangedOneReplaced) {
  ASSERT_TRUE(write_log_file_atomically(target, std::nullopt, "package one", hooks));
  EXPECT_EQ(read_bytes(target), "package one");
  EXPECT_TRUE(leftovers(dir / "out").empty());

  auto seen = check_export_target(target);
  ASSERT_TRUE(seen);
  ASSERT_TRUE(write_log_file_atomically(target, *seen, "package two", hooks));
  EXPECT_EQ(read_bytes(target), "package two");
  EXPECT_TRUE(leftovers(dir / "out").empty());
}

// On a drive that numbers its files as it meets them (exFAT through
// exfat-fuse), the target closed by everyone between the dialog and the
// write comes back under another number: untouched, it is still replaced;
// rewritten meanwhile, it is still left alone.
TEST_F(ExportFile, OnADriveThatRenumbersClosedFilesAnUntouchedTargetIsStillReplaced) {
  const platform::ScopedVolumeRenumberingClosedFiles renumbering(dir.path());
  for (const bool rewritten : {false, true}) {
    write_bytes(target, "old");
    auto seen = check_export_target(target);
    ASSERT_TRUE(seen && *seen);
    if (rewritten) write_bytes(target, "theirs, longer");
    // Opened and closed by someone else: the kernel may forget it then.
    auto looked = platform::File::open(target, {.mode = platform::OpenMode::read, .no_follow = true});
    ASSERT_TRUE(looked && looked->close());
    auto written = write_log_file_atomically(target, *seen, "package", hooks);
    EXPECT_EQ(static_cast<bool>(written), !rewritten);
    EXPECT_EQ(read_bytes(target), rewritten ? "theirs, longer" : "package");
    EXPECT_TRUE(leftovers(dir / "out").empty());
  }
}

TEST_F(ExportFile, ATargetThatChangedSinceTheDialogIsLeftAlone) {
  // Created by someone else after the dialog saw nothing there.
  hooks.still_current = [&]() -> Result<void, TaskError> {
    write_bytes(target, "theirs");
    return ok;
  };
  auto created = write_log_file_atomically(target, std::nullopt, "ours", hooks);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), TaskError::unavailable);
  EXPECT_EQ(read_bytes(target), "theirs");
  EXPECT_TRUE(leftovers(dir / "out").empty());

  // Rewritten after the dialog saw it.
  auto seen = check_export_target(target);
  ASSERT_TRUE(seen);
  hooks.still_current = [&]() -> Result<void, TaskError> {
    write_bytes(target, "rewritten, longer");
    return ok;
  };
  auto replaced = write_log_file_atomically(target, *seen, "ours", hooks);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), TaskError::unavailable);
  EXPECT_EQ(read_bytes(target), "rewritten, longer");

  // Removed after the dialog saw it.
  seen = check_export_target(target);
  ASSERT_TRUE(seen);
  hooks.still_current = [&]() -> Result<void, TaskError> {
    std::filesystem::remove(target);
    return ok;
  };
  auto removed = write_log_file_atomically(target, *seen, "ours", hooks);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), TaskError::unavailable);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(leftovers(dir / "out").empty());
}

TEST_F(ExportFile, EveryFailureRemovesTheTemporaryFile) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    TaskError code;
  };
  const std::vector<Case> cases = {
      {"page no longer admitted",
       [&] { hooks.still_current = []() -> Result<void, TaskError> { return fail(TaskError::unavailable); }; },
       TaskError::unavailable},
      {"write fails", [&] { platform::arm_fault(platform::FsOp::write, temp_path(), 112); }, TaskError::failed},
      {"flush fails", [&] { platform::arm_fault(platform::FsOp::sync, temp_path(), 1117); }, TaskError::failed},
      {"move fails", [&] { platform::arm_fault(platform::FsOp::rename, target, 5); }, TaskError::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    auto written = write_log_file_atomically(target, std::nullopt, "bytes", hooks);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.code);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(leftovers(dir / "out").empty());
    platform::clear_faults();
  }
}

TEST_F(ExportFile, NoTemporaryFileCanBeMadeOrTheParentIsRefused) {
  hooks.random_bytes = [](std::span<std::uint8_t>) -> Result<void, IoError> {
    return fail(IoError::custom(IoErrorKind::other, "no entropy"));
  };
  auto no_random = write_log_file_atomically(target, std::nullopt, "bytes", hooks);
  ASSERT_FALSE(no_random);
  EXPECT_EQ(no_random.error(), TaskError::failed);
  SetUp();

  // A file already at the temporary name is not ours: it stays.
  write_bytes(temp_path(), "someone's");
  auto taken = write_log_file_atomically(target, std::nullopt, "bytes", hooks);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), TaskError::failed);
  EXPECT_EQ(read_bytes(temp_path()), "someone's");
  std::filesystem::remove(temp_path());

  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "linked");
  auto linked = write_log_file_atomically(dir / "linked" / "a.zip", std::nullopt, "bytes", hooks);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), TaskError::not_permitted);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "real"));

  auto no_parent = write_log_file_atomically("a.zip", std::nullopt, "bytes", hooks);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error(), TaskError::invalid_params);
}

}  // namespace
}  // namespace ridod::blocks::logs

// The platform layer's answers to three faults: opens that block on a FIFO,
// a rename reported as failed after it took place, and process identities
// computed from the wall clock.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/fault_injection.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/planted_fifo.hpp"
#include "support/temp_dir.hpp"

namespace ridod::platform {
namespace {

using ridod::testing::PlantedFifo;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// Every way the layer opens a file, on a FIFO: refused at once with access
// denied, and the FIFO is left as it was.
TEST(PlatformFifo, NoOpenWaitsForTheOtherEnd) {
  TempDir dir;
  PlantedFifo fifo(dir / "planted");
  const Dir folder = *Dir::open(dir.path());
  struct Case {
    const char* name;
    std::function<std::optional<IoError>()> open;
  };
  const auto error_of = [](auto result) -> std::optional<IoError> {
    if (result) return std::nullopt;
    return std::move(result).error();
  };
  const std::vector<Case> cases = {
      {"read", [&] { return error_of(File::open(fifo.path(), {.mode = OpenMode::read})); }},
      {"read, no follow", [&] { return error_of(File::open(fifo.path(), {.mode = OpenMode::read, .no_follow = true})); }},
      {"read write", [&] { return error_of(File::open(fifo.path(), {.mode = OpenMode::read_write})); }},
      {"write truncate", [&] { return error_of(File::open(fifo.path(), {.mode = OpenMode::write_truncate})); }},
      {"append", [&] { return error_of(File::open(fifo.path(), {.mode = OpenMode::append})); }},
      {"read below a folder", [&] { return error_of(File::open_at(folder, "planted", {.mode = OpenMode::read})); }},
      {"write below a folder",
       [&] { return error_of(File::open_at(folder, "planted", {.mode = OpenMode::write_truncate})); }},
      {"whole-file read", [&] { return error_of(read_file(fifo.path())); }},
      {"lock file", [&] { return error_of(lock_file_exclusive(fifo.path())); }},
  };
  for (const Case& c : cases) {
    const auto error = fifo.call_before_deadline(c.name, c.open);
    ASSERT_TRUE(error) << c.name << " opened a FIFO";
    EXPECT_EQ(error->os_code(), 5) << c.name;
    const auto status = metadata_no_follow(fifo.path());
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(status->type, FileType::other) << c.name;
  }
}

TEST(PlatformFifo, RegularFilesAndFoldersStillOpenAndBlockAsUsual) {
  TempDir dir;
  write_bytes(dir / "file", "abc");
  auto file = File::open(dir / "file", {.mode = OpenMode::read});
  ASSERT_TRUE(file);
  std::byte buffer[8];
  EXPECT_EQ(file->read_full(buffer).value_or(0), 3u);
  // The handle is blocking again: a write-truncate open empties the file
  // only after the type check, and writes land.
  auto rewritten = File::open(dir / "file", {.mode = OpenMode::write_truncate});
  ASSERT_TRUE(rewritten);
  ASSERT_TRUE(rewritten->write_all(std::string_view("xy")));
  ASSERT_TRUE(rewritten->close());
  EXPECT_EQ(read_bytes(dir / "file"), "xy");
  EXPECT_TRUE(File::open(dir.path(), {.mode = OpenMode::read}));
  EXPECT_TRUE(File::open(dir.path(), {.mode = OpenMode::read, .directory = true}));
  EXPECT_FALSE(File::open(dir / "file", {.mode = OpenMode::read, .directory = true}));
}

// A rename that took place is reported as done; a failing folder flush only
// makes it "not flushed". A move that skipped the flush would read
// "flushed" with the fault still armed, so the flush is seen to happen.
TEST(PlatformRename, FolderFlushFailureAfterTheMoveIsNotAFailedMove) {
  struct Case {
    const char* name;
    bool replace;
    bool other_folder;     // move from a sibling folder
    bool fault_on_source;  // arm the flush fault on the source folder
    MoveDurability expected;
  };
  const std::vector<Case> cases = {
      {"replace, no fault", true, false, false, MoveDurability::flushed},
      {"replace, target folder flush fails", true, false, false, MoveDurability::folder_not_flushed},
      {"replace across folders, source folder flush fails", true, true, true, MoveDurability::folder_not_flushed},
      {"no-replace, target folder flush fails", false, false, false, MoveDurability::folder_not_flushed},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ScopedFaults faults;
    const auto from_folder = c.other_folder ? dir / "from" : dir.path();
    std::filesystem::create_directories(from_folder);
    write_bytes(from_folder / "new", "new");
    if (c.replace) write_bytes(dir / "target", "old");
    if (c.expected == MoveDurability::folder_not_flushed) {
      arm_fault(FsOp::sync, c.fault_on_source ? from_folder : dir.path(), 5);
    }
    auto moved = c.replace ? rename_replace(from_folder / "new", dir / "target")
                           : rename_no_replace(from_folder / "new", dir / "target");
    ASSERT_TRUE(moved) << c.name << ": " << moved.error().display();
    EXPECT_EQ(*moved, c.expected) << c.name;
    EXPECT_EQ(read_bytes(dir / "target"), "new") << c.name;
    EXPECT_FALSE(std::filesystem::exists(from_folder / "new")) << c.name;
    // The armed fault was consumed: the flush was really attempted.
    EXPECT_FALSE(take_fault(FsOp::sync, c.fault_on_source ? from_folder : dir.path())) << c.name;
  }
}

TEST(PlatformRename, RenameThatDidNotHappenStillFails) {
  TempDir dir;
  ScopedFaults faults;
  write_bytes(dir / "new", "new");
  arm_fault(FsOp::rename, dir / "target", 32);
  auto moved = rename_replace(dir / "new", dir / "target");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().os_code(), 32);
  EXPECT_EQ(read_bytes(dir / "new"), "new");
}

TEST(ProcessIdentity, BootIdText) {
  struct Case {
    const char* text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n", true},
      {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", false},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", false},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const auto id = parse_boot_id(c.text);
    EXPECT_EQ(id.has_value(), c.valid) << c.text;
    if (id) {
      EXPECT_EQ((*id)[0], 0x0f) << c.text;
      EXPECT_EQ((*id)[15], 0xf0) << c.text;
    }
  }
}

TEST(ProcessIdentity, StartTicksFromTheStatText) {
  // The command name may hold blanks and parentheses; the start time is the
  // 22nd field, counted after the last ')'.
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 777 20 21\n";
  EXPECT_EQ(parse_start_ticks("42 (plain)" + tail), 777u);
  EXPECT_EQ(parse_start_ticks("42 (a) b (c))" + tail), 777u);
  EXPECT_EQ(parse_start_ticks("42 (x y z)" + tail), 777u);
  EXPECT_FALSE(parse_start_ticks("42 plain S 1 2"));
  EXPECT_FALSE(parse_start_ticks("42 (short) S 1 2 3"));
  EXPECT_FALSE(parse_start_ticks("42 (bad)" + std::string(" S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 x7 20")));
}

TEST(ProcessIdentity, CreationIdentityIsBootTagAboveStartTicks) {
  ProcessStart start;
  start.boot_id[0] = 0xab;
  start.boot_id[1] = 0xcd;
  start.start_ticks = 123456789;
  EXPECT_EQ(creation_identity(start), 0xabcd'0000'075b'cd15ULL);
  // Another boot with the same ticks is another process.
  ProcessStart other_boot = start;
  other_boot.boot_id[1] = 0xce;
  EXPECT_NE(creation_identity(other_boot), creation_identity(start));
}

// The identity of a running process is the boot id and its start ticks as
// the system states them, and nothing read from the wall clock: the boot
// time in /proc/stat (which moves when the clock is stepped) plays no part.
TEST(ProcessIdentity, RunningProcessIsNamedByBootIdAndStartTicks) {
  const std::uint32_t self = current_process_id();
  std::ifstream boot_file("/proc/sys/kernel/random/boot_id");
  std::string boot_text;
  std::getline(boot_file, boot_text);
  const auto boot = parse_boot_id(boot_text);
  ASSERT_TRUE(boot);
  const auto ticks = parse_start_ticks(read_bytes("/proc/" + std::to_string(self) + "/stat"));
  ASSERT_TRUE(ticks);
  const auto start = process_start(self);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->boot_id, *boot);
  EXPECT_EQ(start->start_ticks, *ticks);
  EXPECT_EQ(process_creation_identity(self).value_or(0), creation_identity({*boot, *ticks}));
}

}  // namespace
}  // namespace ridod::platform

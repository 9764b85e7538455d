// Every helper family that reads a checked path, with a FIFO planted at the
// path: each refuses it at once instead of blocking its worker for ever.
// And what the durable writer reports when the folder flush after its move
// fails.
#include <gtest/gtest.h>

#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/guarded_move.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/record_file.hpp"
#include "platform/fault_injection.hpp"
#include "platform/fs.hpp"
#include "support/log_capture.hpp"
#include "support/planted_fifo.hpp"
#include "support/temp_dir.hpp"

namespace ridod::fs {
namespace {

using ridod::testing::PlantedFifo;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

TEST(CheckedReadsOnAFifo, EveryHelperFamilyRefusesWithoutBlocking) {
  TempDir dir;
  std::filesystem::create_directories(dir / "root" / "blobs");
  PlantedFifo fifo(dir / "root" / "blobs" / "planted");
  write_bytes(dir / "root" / "blobs" / "other", "x");
  const auto other_identity = platform::metadata_no_follow(dir / "root" / "blobs" / "other")->identity;
  const auto folder_identity = read_directory_identity(dir / "root" / "blobs");
  ASSERT_TRUE(folder_identity);

  struct Case {
    const char* family;
    std::function<bool()> refused;  // true when the helper failed or refused
  };
  const auto& path = fifo.path();
  const std::vector<Case> cases = {
      {"capped read", [&] { return !read_regular_file_capped(path, 1024); }},
      {"exact hash", [&] { return !hash_regular_file_exact(path); }},
      {"digest under a root", [&] { return !sha256_file_hex(dir / "root", path); }},
      {"open under a root", [&] { return !open_file_under_root(dir / "root", path); }},
      {"record reader", [&] { return !json::read_record_bytes(path, 1024); }},
      {"identity check", [&] { return !is_same_file_identity(path, other_identity); }},
      {"folder identity", [&] { return !read_directory_identity(path); }},
      {"blob promotion",
       [&] {
         BlobReplaceCheck check;
         check.folder_identity = *folder_identity;
         check.source = path;
         check.destination = dir / "root" / "blobs" / "final";
         return !promote_verified_blob(dir / "root" / "blobs", path, check.destination, {0, ""}, check);
       }},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(fifo.call_before_deadline(c.family, c.refused)) << c.family;
    EXPECT_FALSE(std::filesystem::exists(dir / "root" / "blobs" / "final")) << c.family;
  }
}

// Once the new file has replaced the target, the write has happened: a
// folder flush that fails afterwards is logged and the write succeeds, so
// what a store keeps in memory agrees with the disk. The flush is really
// attempted (the armed fault is consumed).
TEST(DurableWriteFolderFlush, FailureAfterTheMoveIsLoggedNotReported) {
  TempDir dir;
  auto& log = ridod::testing::fresh_log();
  platform::ScopedFaults faults;
  write_bytes(dir / "state.json", "old");
  platform::arm_fault(platform::FsOp::sync, dir.path(), 5);
  const auto written = write_file_atomically(dir / "state.json", "new");
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(read_bytes(dir / "state.json"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "state.durable-tmp"));
  EXPECT_FALSE(platform::take_fault(platform::FsOp::sync, dir.path()));
  EXPECT_NE(log.tail().find(std::string(folder_flush_warning_prefix) + "state.json"), std::string::npos)
      << log.tail();
}

TEST(DurableWriteFolderFlush, FailuresBeforeTheMoveStillFail) {
  TempDir dir;
  platform::ScopedFaults faults;
  write_bytes(dir / "state.json", "old");
  // The temporary file's own flush fails: nothing was replaced.
  platform::arm_fault(platform::FsOp::sync, dir / "state.durable-tmp", 1117);
  const auto written = write_file_atomically(dir / "state.json", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().detail.os_code, 1117);
  EXPECT_EQ(read_bytes(dir / "state.json"), "old");
}

}  // namespace
}  // namespace ridod::fs

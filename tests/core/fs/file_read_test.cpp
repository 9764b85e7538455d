/*
 * Checks three ways of reading a file: a read with a size cap, a hash of one regular file, and a
 * hash of a file that must lie under a given root. They answer the same situations differently: a
 * missing file is an error for the capped read but a successful empty result for the plain hash.
 * Links, folders and injected read errors are tried to see that each is reported in the form its
 * callers can tell apart.
 */
#include "core/fs/file_read.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/crypto/sha256.hpp"
#include "fs_test_support.hpp"
#include "platform/fault_injection.hpp"
#include "support/temp_dir.hpp"

namespace ridod::fs {
namespace {

using ridod::fs::testing::is_text_failure;
using ridod::fs::testing::make_link;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// Hashes of zero bytes and of the three bytes "abc". They are compared as strings, so the helpers
// must return lowercase hex.
constexpr const char* empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* abc_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(FileRead, CappedReadAtCapAndBelowIt) {
  TempDir dir;
  const std::string content(10000, 'z');  // more than one read chunk
  write_bytes(dir / "record.json", content);
  // The cap is inclusive: 10000 bytes pass with a cap of 10000, and with 9999 the whole read is
  // refused instead of returning a shortened text.
  auto at_cap = read_regular_file_capped(dir / "record.json", content.size());
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(*at_cap, content);
  auto below = read_regular_file_capped(dir / "record.json", content.size() - 1);
  ASSERT_FALSE(below);
  EXPECT_TRUE(is_text_failure(below.error(), "文件超过上限或不是普通文件"));
  // The largest possible cap catches arithmetic such as cap + 1, which would wrap to 0 and refuse
  // everything.
  auto unlimited = read_regular_file_capped(dir / "record.json", UINT64_MAX);
  ASSERT_TRUE(unlimited);
  EXPECT_EQ(unlimited->size(), content.size());

  write_bytes(dir / "empty", "");
  // A cap of 0 still admits a file of exactly 0 bytes.
  auto empty = read_regular_file_capped(dir / "empty", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(FileRead, CappedReadRefusesFoldersAndReportsMissingFiles) {
  TempDir dir;
  std::filesystem::create_directories(dir / "folder");
  auto folder = read_regular_file_capped(dir / "folder", 1 << 20);
  ASSERT_FALSE(folder);
  // The folder gives the same text as an oversized file, so callers cannot tell these two apart; a
  // missing file is distinct through its code 2.
  EXPECT_TRUE(is_text_failure(folder.error(), "文件超过上限或不是普通文件"));
  auto missing = read_regular_file_capped(dir / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail.os_code, 2);
}

TEST(FileRead, CappedReadPassesReadErrorsOn) {
  platform::ScopedFaults faults;
  TempDir dir;
  write_bytes(dir / "f", "abc");
  // The file is present and below the cap, so the error can only come from the read itself and
  // must keep its code and class.
  platform::arm_fault(platform::FsOp::read, dir / "f", 33);
  auto read = read_regular_file_capped(dir / "f", 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().detail.os_code, 33);
  EXPECT_EQ(read.error().detail.reason, RuntimeBlockReason::in_use);
}

TEST(FileRead, ExactHash) {
  TempDir dir;
  write_bytes(dir / "empty", "");
  write_bytes(dir / "abc", "abc");
  auto empty = hash_regular_file_exact(dir / "empty");
  ASSERT_TRUE(empty);
  // The result has two layers: the outer one says whether the call worked, the inner one whether
  // there was a file. Both need checking before the digest is used.
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ((*empty)->sha256_hex, empty_sha256);
  EXPECT_EQ((*empty)->size, 0u);
  auto abc = hash_regular_file_exact(dir / "abc");
  ASSERT_TRUE(abc && abc->has_value());
  EXPECT_EQ((*abc)->sha256_hex, abc_sha256);
  EXPECT_EQ((*abc)->size, 3u);

  // Larger than one chunk, compared with the in-memory digest.
  const std::string big(3 * 8192 + 17, 'q');
  // 3 * 8192 + 17 is 24593 bytes, so the last piece is a partial one of 17 bytes and a hash that
  // drops or pads it would differ.
  write_bytes(dir / "big", big);
  auto hashed = hash_regular_file_exact(dir / "big");
  ASSERT_TRUE(hashed && hashed->has_value());
  EXPECT_EQ((*hashed)->sha256_hex, crypto::sha256_hex(big));

  auto missing = hash_regular_file_exact(dir / "missing");
  ASSERT_TRUE(missing);
  // Absence is a normal answer here, not an error.
  EXPECT_FALSE(missing->has_value());

  std::filesystem::create_directories(dir / "folder");
  auto folder = hash_regular_file_exact(dir / "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, ManagedFileErrorKind::invalid_content);

  make_link(dir / "link", dir / "abc");
  auto link = hash_regular_file_exact(dir / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, ManagedFileErrorKind::failure);
}

TEST(FileRead, FileDigestUnderRoot) {
  TempDir dir;
  const auto root = dir / "root";
  write_bytes(root / "a/abc", "abc");
  write_bytes(dir / "outside/abc", "abc");
  auto digest = sha256_file_hex(root, root / "a/abc");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, abc_sha256);

  make_link(root / "via", dir / "outside");
  make_link(root / "link", dir / "outside/abc");
  std::filesystem::create_directories(root / "folder");
  // In order: the root itself, a link in the middle of the path, a link at its end, a folder, and
  // a file outside the root. Several of these lead to a readable "abc" file, so the refusal must
  // rest on the path, not on the content.
  for (const auto& bad : {root, root / "via/abc", root / "link", root / "folder", dir / "outside/abc"}) {
    SCOPED_TRACE(bad);
    auto refused = sha256_file_hex(root, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), IoErrorKind::invalid_input);
  }

  platform::ScopedFaults faults;
  // This path was hashed successfully above, so only the armed read can fail, and it must surface
  // as code 32 instead of invalid_input.
  platform::arm_fault(platform::FsOp::read, root / "a/abc", 32);
  auto busy = sha256_file_hex(root, root / "a/abc");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().os_code(), 32);
  EXPECT_EQ(busy.error().display(),
            "The process cannot access the file because it is being used by another process. (os error 32)");
}

}  // namespace
}  // namespace ridod::fs

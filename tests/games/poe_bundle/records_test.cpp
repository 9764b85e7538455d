// The record cursor, the fallible buffer, the relative-path rule and the
// client file sources, on real folders, links and FIFOs.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "games/poe_bundle/client_files.hpp"
#include "games/poe_bundle/records.hpp"
#include "games/poe_bundle/test_helpers.hpp"
#include "support/planted_fifo.hpp"
#include "support/temp_dir.hpp"

namespace ridod::poe_bundle {
namespace {

using test::fails_with;

// Gives 4 + `extra` bytes: the count, then filler that only matters by its length. `count_then(2,
// 39)` is 43 bytes.
Bytes count_then(std::uint32_t count, std::size_t extra) {
  Bytes bytes;
  put_u32(bytes, count);
  bytes.resize(bytes.size() + extra, 0xAA);
  return bytes;
}

TEST(RecordCursor, ReadsAreCheckedAgainstTheEnd) {
  Bytes three{1, 2, 3};
  RecordCursor cursor(three);
  // Three bytes are too few for either integer. The failed reads must leave the position at 0, or
  // the three-byte read that follows would come up short.
  EXPECT_TRUE(fails_with(cursor.read_u32(), "truncated record"));
  EXPECT_TRUE(fails_with(cursor.read_u64(), "truncated record"));
  auto all = cursor.read_bytes(3);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ(all->data(), three.data());  // a view, not a copy
  EXPECT_EQ(cursor.position(), 3u);
  EXPECT_TRUE(fails_with(cursor.read_bytes(1), "truncated record"));
}

TEST(RecordCursor, AnOverflowingLengthIsAnOverflowNotATruncation) {
  Bytes two{1, 2};
  RecordCursor cursor(two);
  // Moves the position to 1 so that adding 2^64 - 1 wraps round to 0. From position 0 the sum
  // would still fit in 64 bits and the overflow would not arise.
  ASSERT_TRUE(cursor.read_bytes(1));
  EXPECT_TRUE(fails_with(cursor.read_bytes(std::numeric_limits<std::uint64_t>::max()), "offset overflow"));
}

TEST(RecordCursor, ReadsAreLittleEndian) {
  Bytes bytes{0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
  // Twelve bytes hold exactly one 32-bit and one 64-bit value, so the second read also shows that
  // the first one advanced by four.
  RecordCursor cursor(bytes);
  EXPECT_EQ(*cursor.read_u32(), 0x12345678u);
  EXPECT_EQ(*cursor.read_u64(), 0x0123456789ABCDEFull);
}

TEST(RecordCursor, CountsAreTestedAgainstInputAndLimit) {
  struct Case {
    std::uint32_t count;
    std::size_t following;
    std::uint64_t limit;
    bool accepted;
  };
  // Each row isolates one bound. Six records with 120 bytes following have all their input, so
  // only the limit of 5 refuses them. The last row's count equals its limit, so only the 100
  // remaining bytes refuse it.
  const Case cases[] = {
      {2, 39, 4'194'304, false},  // two 20-byte records need 40 bytes
      {2, 40, 4'194'304, true},
      {5, 100, 5, true},  // equal to the limit
      {6, 120, 5, false},  // one above the limit
      {0, 0, 0, true},
      {0xFFFFFFFF, 100, 0xFFFFFFFFull, false},
  };
  for (const auto& c : cases) {
    Bytes bytes = count_then(c.count, c.following);
    RecordCursor cursor(bytes);
    // The 20 is the smallest size of one record: the count is accepted only if count * 20 bytes
    // still follow it and it is not above the limit.
    auto count = cursor.read_count(20, c.limit);
    if (c.accepted) {
      ASSERT_TRUE(count) << c.count << " " << c.following;
      EXPECT_EQ(*count, c.count);
      // Only the count's own four bytes are consumed; the records stay ahead of the cursor.
      EXPECT_EQ(cursor.position(), 4u);
    } else {
      EXPECT_TRUE(fails_with(count, "record count exceeds remaining input or limit")) << c.count << " " << c.following;
    }
  }
  // Two bytes cannot hold the count itself, so the error is the plain truncation one and not the
  // one about counts.
  Bytes short_count{1, 0};
  RecordCursor cursor(short_count);
  EXPECT_TRUE(fails_with(cursor.read_count(8, 10), "truncated record"));
}

TEST(ZeroedBuffer, GivesExactlyTheZerosAskedFor) {
  auto empty = zeroed_buffer(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(empty->capacity(), 0u);
  auto some = zeroed_buffer(100);
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, Bytes(100, 0));
}

// A size no vector can hold comes back as an error value of kind `other`, not as an exception, so
// a length taken from a file can be passed in and its failure handled like any other.
TEST(ZeroedBuffer, AnImpossibleSizeIsAnAllocationError) {
  auto huge = zeroed_buffer(std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), IoErrorKind::other);
  EXPECT_EQ(huge.error().message(),
            "memory allocation failed because the computed capacity exceeded the collection's maximum");
}

TEST(RelativeBundlePath, AcceptsAndRefusesByTheRule) {
  // Dots are refused only when they make up a whole component, "." or "..", which is why "..." and
  // "..a" pass. The NUL case needs the explicit length 3: built from the bare literal, the string
  // would end at the NUL and become the valid path "a".
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"a//b", false},
      {"/a", false},
      {"a/", false},
      {".", false},
      {"a/./b", false},
      {"../a", false},
      {"a/..", false},
      {"a\\b", false},
      {"C:/x", false},
      {std::string("a\0b", 3), false},
      {"a/.../b", true},
      {"Data/Base", true},
      {"LibGGPK3/x", true},
      {"..a/b..", true},
  };
  for (const auto& [path, accepted] : cases) {
    auto result = check_relative_bundle_path(path);
    if (accepted) {
      EXPECT_TRUE(result) << path;
    } else {
      EXPECT_TRUE(fails_with(result, "invalid relative bundle path")) << path;
    }
  }
}

// Each test gets a fresh folder holding a client root and, beside it, an `outside` folder that no
// path below the root may reach.
class ClientFiles : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "client/Bundles2");
    std::filesystem::create_directories(dir_ / "outside");
    testing::write_bytes(dir_ / "client/Bundles2/Data.bundle.bin", "inside");
    testing::write_bytes(dir_ / "outside/secret.bin", "outside");
    // The tree has to exist first, because opening a root fails when its folder is missing.
    auto root = ClientRoot::open(dir_ / "client", poe1_read_limits);
    ASSERT_TRUE(root);
    root_ = *root;
  }

  // Takes the file over and reads it whole. The buffer has the source's length, so `read_exact`
  // must fill it to the last byte.
  std::string read_all(platform::File file) {
    FileSource source(std::move(file));
    Bytes bytes(static_cast<std::size_t>(*source.length()));
    EXPECT_TRUE(source.read_exact(bytes));
    return std::string(bytes.begin(), bytes.end());
  }

  testing::TempDir dir_;
  ClientRoot root_;
};

TEST_F(ClientFiles, OpensAFileBelowTheRoot) {
  auto file = open_under_client_root(root_, "Bundles2/Data.bundle.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(read_all(std::move(*file)), "inside");
}

TEST_F(ClientFiles, AMissingFileIsTheSystemsNotFoundError) {
  auto file = open_under_client_root(root_, "Bundles2/Missing.bundle.bin");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().is_not_found());
  // The system's own code is kept in the error, so callers can tell a missing file from a refusal
  // by the path rules.
  EXPECT_TRUE(file.error().os_code().has_value());
}

TEST_F(ClientFiles, ALinkLeadingOutOfTheRootIsRefused) {
  // Both links use paths that pass the relative-path rule, so the refusal must come from where
  // they lead. The first link is a folder in the middle of the path, the second is the file
  // itself.
  std::filesystem::create_directory_symlink(dir_ / "outside", dir_ / "client/Linked");
  EXPECT_TRUE(fails_with(open_under_client_root(root_, "Linked/secret.bin"), "bundle path escapes client root"));
  std::filesystem::create_symlink(dir_ / "outside/secret.bin", dir_ / "client/Bundles2/Leak.bundle.bin");
  EXPECT_TRUE(fails_with(open_under_client_root(root_, "Bundles2/Leak.bundle.bin"), "bundle path escapes client root"));
}

TEST_F(ClientFiles, ALinkStayingInsideTheRootIsFollowed) {
  std::filesystem::create_directory_symlink(dir_ / "client/Bundles2", dir_ / "client/Alias");
  auto file = open_under_client_root(root_, "Alias/Data.bundle.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(read_all(std::move(*file)), "inside");
}

// The resolved path ".../client2/x.bin" starts with the characters of ".../client". A plain string
// prefix test would accept it, so containment has to be decided by whole components.
TEST_F(ClientFiles, ARootSiblingWithTheRootsNameAsPrefixIsOutside) {
  std::filesystem::create_directories(dir_ / "client2");
  testing::write_bytes(dir_ / "client2/x.bin", "sibling");
  std::filesystem::create_symlink(dir_ / "client2/x.bin", dir_ / "client/x.bin");
  EXPECT_TRUE(fails_with(open_under_client_root(root_, "x.bin"), "bundle path escapes client root"));
}

TEST_F(ClientFiles, TheRelativePathIsCheckedFirst) {
  // The file named here exists, so resolving first would give the escape error. The other message
  // shows that the text of the path is judged before the disk is consulted.
  EXPECT_TRUE(fails_with(open_under_client_root(root_, "../outside/secret.bin"), "invalid relative bundle path"));
  EXPECT_TRUE(fails_with(open_under_client_root(root_, "Bundles2\\Data.bundle.bin"), "invalid relative bundle path"));
}

TEST_F(ClientFiles, AMissingExactNameResolvesToTheOneNameEqualWithoutLetterCase) {
  // Both the folder and the file name differ in letter case, so the fallback has to work for each
  // component, not just the last.
  auto file = open_under_client_root(root_, "bundles2/data.BUNDLE.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(read_all(std::move(*file)), "inside");
}

TEST_F(ClientFiles, SeveralNamesEqualWithoutLetterCaseAreRefused) {
  // Needs a file system that keeps names differing only in case apart. The request below equals
  // neither "Data" nor "DATA" exactly, so there is no single answer to choose.
  testing::write_bytes(dir_ / "client/Bundles2/DATA.bundle.bin", "other");
  EXPECT_TRUE(fails_with(open_under_client_root(root_, "Bundles2/data.bundle.bin"),
                         "bundle path matches several names that differ only in letter case"));
  // The exact name still wins.
  auto exact = open_under_client_root(root_, "Bundles2/DATA.bundle.bin");
  ASSERT_TRUE(exact);
  EXPECT_EQ(read_all(std::move(*exact)), "other");
}

TEST_F(ClientFiles, AFifoIsRefusedWithoutBlocking) {
  testing::PlantedFifo fifo(dir_ / "client/Bundles2/Pipe.bundle.bin");
  // Opening a FIFO for reading normally waits until a writer appears. The deadline turns such a
  // wait into a test failure instead of a hang.
  auto result = fifo.call_before_deadline("open", [&] { return open_under_client_root(root_, "Bundles2/Pipe.bundle.bin"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().os_code(), win_error::access_denied);
}

TEST_F(ClientFiles, AFolderIsRefused) {
  auto result = open_under_client_root(root_, "Bundles2");
  ASSERT_FALSE(result);
  // The same code as for a FIFO: whatever exists but is not a regular file is reported as access
  // denied.
  EXPECT_EQ(result.error().os_code(), win_error::access_denied);
}

TEST_F(ClientFiles, TheRootMustBeAFolder) {
  auto root = ClientRoot::open(dir_ / "client/Bundles2/Data.bundle.bin", poe1_read_limits);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "client root is not a directory");
  // A missing root keeps the system's not-found error, distinct from the message for a root that
  // exists as a file.
  auto missing = ClientRoot::open(dir_ / "nowhere", poe1_read_limits);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST_F(ClientFiles, StagedPathsAreServedFromMemoryEachReaderWithItsOwnCopy) {
  StagedClientView view{root_.root, {}, poe1_read_limits};
  view.staged["Bundles2/Staged.bin"] = Bytes{1, 2, 3};
  auto first = open_client_file(view, "Bundles2/Staged.bin");
  ASSERT_TRUE(first);
  Bytes two(2);
  // Leaves the first reader at position 2. The second must still start at 0, which fails if
  // readers share a position.
  ASSERT_TRUE((*first)->read_exact(two));
  EXPECT_EQ(two, (Bytes{1, 2}));
  auto second = open_client_file(view, "Bundles2/Staged.bin");
  ASSERT_TRUE(second);
  EXPECT_EQ(*(*second)->position(), 0u);
  Bytes three(3);
  ASSERT_TRUE((*second)->read_exact(three));
  EXPECT_EQ(three, (Bytes{1, 2, 3}));
  // The staged bytes end at three, so one more is an end-of-file error. Its kind is passed because
  // `fails_with` expects `invalid_data` by default.
  Bytes past(1);
  EXPECT_TRUE(fails_with((*second)->read_exact(past), "failed to fill whole buffer", IoErrorKind::unexpected_eof));
  // Another letter case is not staged: it is opened from disk.
  auto other_case = open_client_file(view, "bundles2/staged.bin");
  // Staged names are matched exactly, without the letter-case fallback used on disk. The lookup
  // goes on to the folder, where no such file exists in any case.
  ASSERT_FALSE(other_case);
  EXPECT_TRUE(other_case.error().is_not_found());
  auto from_disk = open_client_file(view, "Bundles2/Data.bundle.bin");
  ASSERT_TRUE(from_disk);
  Bytes inside(6);
  ASSERT_TRUE((*from_disk)->read_exact(inside));
  EXPECT_EQ(std::string(inside.begin(), inside.end()), "inside");
}

TEST_F(ClientFiles, AShortFileReadIsFailedToFillWholeBuffer) {
  auto file = open_under_client_root(root_, "Bundles2/Data.bundle.bin");
  ASSERT_TRUE(file);
  FileSource source(std::move(*file));
  // The file holds the six bytes of "inside", so seven is one too many.
  Bytes seven(7);
  EXPECT_TRUE(fails_with(source.read_exact(seven), "failed to fill whole buffer", IoErrorKind::unexpected_eof));
}

}  // namespace
}  // namespace ridod::poe_bundle

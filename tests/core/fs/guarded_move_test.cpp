/*
 * Exercises guarded file replacement, checked moves and blob promotion against injected rename
 * errors and changes on disk. A fault is armed with a path, a system code and a number of
 * failures, which decides the try that gets through. The replace calls take a check as a callback,
 * so counting its runs tells how many tries were made. The blob tests share a fixture that records
 * the folder and both files as they are; tests then alter the disk or the record to provoke a
 * refusal.
 */
#include "core/fs/guarded_move.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/crypto/sha256.hpp"
#include "fs_test_support.hpp"
#include "platform/fault_injection.hpp"
#include "support/temp_dir.hpp"

namespace ridod::fs {
namespace {

using ridod::fs::testing::is_link_refusal;
using ridod::fs::testing::make_link;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Identifies the entry itself, not a link's target. A failed lookup fails the test but does not
// stop it, and the default identity stands in for the answer.
platform::FileIdentity identity_of(const stdfs::path& path) {
  auto status = platform::metadata_no_follow(path);
  EXPECT_TRUE(status);
  return status ? status->identity : platform::FileIdentity{};
}

TEST(GuardedMove, ReplaceRetriesASharingViolationAndSucceedsOnTheThirdTry) {
  platform::ScopedFaults faults;
  TempDir dir;
  write_bytes(dir / "staged", "new");
  write_bytes(dir / "final", "old");
  platform::arm_fault(platform::FsOp::rename, dir / "final", 32, 2);
  int checks = 0;
  const auto start = Clock::now();
  auto moved = replace_file_guarded(dir / "staged", dir / "final", [&] {
    ++checks;
    return GuardedResult();
  });
  const auto slept = Clock::now() - start;
  ASSERT_TRUE(moved);
  EXPECT_EQ(checks, 3);  // checked again before every try
  // Two failed tries mean two waits before the third, together at least 75 ms; the test below has
  // three waits and at least 175 ms.
  EXPECT_GE(slept, std::chrono::milliseconds(75));
  EXPECT_EQ(read_bytes(dir / "final"), "new");
  EXPECT_FALSE(stdfs::exists(dir / "staged"));
}

TEST(GuardedMove, ReplaceGivesUpAfterFourTriesWithTheLastError) {
  for (const std::int32_t code : {32, 33}) {
    SCOPED_TRACE(code);
    platform::ScopedFaults faults;
    TempDir dir;
    write_bytes(dir / "staged", "new");
    write_bytes(dir / "final", "old");
    // Four failures cover every try, so no real rename takes place and both files must keep their
    // bytes. A fifth try would succeed and show up as a missing error.
    platform::arm_fault(platform::FsOp::rename, dir / "final", code, 4);
    int checks = 0;
    const auto start = Clock::now();
    auto moved = replace_file_guarded(dir / "staged", dir / "final", [&] {
      ++checks;
      return GuardedResult();
    });
    const auto slept = Clock::now() - start;
    ASSERT_FALSE(moved);
    EXPECT_EQ(guarded_os_code(moved.error()), code);
    EXPECT_EQ(checks, 4);
    EXPECT_GE(slept, std::chrono::milliseconds(175));
    EXPECT_EQ(read_bytes(dir / "final"), "old");
    EXPECT_EQ(read_bytes(dir / "staged"), "new");
  }
}

TEST(GuardedMove, OtherErrorsAndRefusalsEndAtOnce) {
  platform::ScopedFaults faults;
  TempDir dir;
  write_bytes(dir / "staged", "new");
  write_bytes(dir / "final", "old");
  for (const std::int32_t code : {5, 112}) {
    // Only one failure is armed: if this code were retried, the second try would succeed and the
    // assertion below would fail. As the move fails, both files stay for the next code.
    platform::arm_fault(platform::FsOp::rename, dir / "final", code, 1);
    int checks = 0;
    auto moved = replace_file_guarded(dir / "staged", dir / "final", [&] {
      ++checks;
      return GuardedResult();
    });
    ASSERT_FALSE(moved);
    EXPECT_EQ(guarded_os_code(moved.error()), code);
    EXPECT_EQ(checks, 1);
  }
  // No fault is left by now, so only the callback's refusal keeps the old file in place.
  auto refused = replace_file_guarded(dir / "staged", dir / "final",
                                      [] { return GuardedResult(fail(GuardedFailure(MoveRefusal::changed))); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_refusal(refused.error(), MoveRefusal::changed));
  EXPECT_EQ(read_bytes(dir / "final"), "old");
}

TEST(GuardedMove, AccessDeniedIsReportedAsTheLinkInsideTheTree) {
  platform::ScopedFaults faults;
  TempDir dir;
  write_bytes(dir / "tree/file", "x");
  write_bytes(dir / "elsewhere", "x");
  platform::arm_fault(platform::FsOp::rename, dir / "tree", 5, 1);
  // The tree holds no link yet, so the search made after the denied rename finds nothing and code
  // 5 is passed on.
  auto plain = move_entry_checked(dir / "tree", dir / "moved", MoveKind::no_replace, TreeCheckOnDenied::source);
  ASSERT_FALSE(plain);
  EXPECT_EQ(guarded_os_code(plain.error()), 5);

  // Same fault, but now with a link in the tree: the link refusal replaces code 5 and names the
  // cause.
  make_link(dir / "tree/link", dir / "elsewhere");
  platform::arm_fault(platform::FsOp::rename, dir / "tree", 5, 1);
  auto linked = move_entry_checked(dir / "tree", dir / "moved", MoveKind::no_replace, TreeCheckOnDenied::source);
  ASSERT_FALSE(linked);
  const auto* status = std::get_if<RuntimeStatus>(&linked.error());
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(is_link_refusal(*status));

  // Without the tree check the access error stands.
  platform::arm_fault(platform::FsOp::rename, dir / "tree", 5, 1);
  auto unchecked = move_entry_checked(dir / "tree", dir / "moved", MoveKind::no_replace, TreeCheckOnDenied::none);
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(guarded_os_code(unchecked.error()), 5);

  // A link on either path is refused before anything moves.
  make_link(dir / "dest-link", dir / "tree");
  // The link is the parent of the destination, not its last name, so the check has to cover the
  // folders on the way as well. No fault is armed here.
  auto to_link = move_entry_checked(dir / "elsewhere", dir / "dest-link" / "x", MoveKind::replace,
                                    TreeCheckOnDenied::none);
  ASSERT_FALSE(to_link);
  EXPECT_TRUE(std::holds_alternative<RuntimeStatus>(to_link.error()));
  EXPECT_TRUE(stdfs::exists(dir / "elsewhere"));
}

// A blob folder with a staged file and the final file it replaces.
struct BlobFolder {
  // Declared in this order because `folder` is built from `dir`, and members are initialised in
  // order of declaration.
  TempDir dir;
  stdfs::path folder = dir / "blobs";
  BlobReplaceCheck check;

  BlobFolder() {
    write_bytes(folder / "staged.part", "new blob");
    write_bytes(folder / "final.blob", "old blob");
    check.folder_identity = identity_of(folder);
    check.source = folder / "staged.part";
    check.source_identity = identity_of(check.source);
    check.destination = folder / "final.blob";
    // The file to be replaced is known by size and digest, not by identity: "old blob" is 8 bytes.
    check.expected_destination = ExpectedFile{8, crypto::sha256_hex(std::string_view("old blob"))};
  }
};

TEST(GuardedMove, BlobPreCheckPassesWhileEverythingIsAsRecorded) {
  BlobFolder blob;
  // A passing check also prepares the replacement: it changes the disk by clearing this attribute.
  ASSERT_TRUE(platform::set_read_only(blob.check.destination, true));
  ASSERT_TRUE(check_blob_replace_still_valid(blob.check));
  // The read-only attribute of the file to be replaced is cleared.
  EXPECT_FALSE(identity_of(blob.check.destination) == platform::FileIdentity{});
  EXPECT_FALSE(platform::metadata_no_follow(blob.check.destination)->read_only);
}

TEST(GuardedMove, BlobPreCheckRefusals) {
  struct Case {
    const char* name;
    std::function<void(BlobFolder&)> change;
    std::optional<MoveRefusal> refusal;  // none: a check's own failure
  };
  // Each case makes one change to a fresh fixture. The folder case alters the record instead of
  // the disk: it stores the parent folder's identity, which then differs from that of `folder`.
  const std::vector<Case> cases = {
      {"still-current says no", [](BlobFolder& b) { b.check.still_current = [] { return false; }; },
       MoveRefusal::stale},
      {"destination not accepted",
       [](BlobFolder& b) {
         b.check.accept_destination = [](const stdfs::path&) {
           return GuardedResult(fail(GuardedFailure(classify_failure_text("outside the mods folder"))));
         };
       },
       std::nullopt},
      {"folder replaced",
       [](BlobFolder& b) { b.check.folder_identity = identity_of(b.dir.path()); }, MoveRefusal::changed},
      {"source replaced",
       [](BlobFolder& b) {
         // Written aside first so the old file's number cannot be reused.
         write_bytes(b.folder / "other.part", "new blob");
         // The bytes are the same as before, so only the file's identity can give the swap away.
         stdfs::rename(b.folder / "other.part", b.check.source);
       },
       MoveRefusal::changed},
      {"destination content changed", [](BlobFolder& b) { write_bytes(b.check.destination, "old blob, edited"); },
       MoveRefusal::changed},
      {"destination same size other digest", [](BlobFolder& b) { write_bytes(b.check.destination, "OLD BLOB"); },
       MoveRefusal::changed},
      {"destination appeared", [](BlobFolder& b) { b.check.expected_destination.reset(); }, MoveRefusal::changed},
      {"destination vanished", [](BlobFolder& b) { stdfs::remove(b.check.destination); }, MoveRefusal::changed},
      {"destination became a folder",
       [](BlobFolder& b) {
         stdfs::remove(b.check.destination);
         stdfs::create_directory(b.check.destination);
       },
       MoveRefusal::changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlobFolder blob;
    // For the content cases, the edited text has 16 bytes, so the size already differs from 8; OLD
    // BLOB keeps the 8 bytes and only the digest can tell.
    c.change(blob);
    auto checked = check_blob_replace_still_valid(blob.check);
    ASSERT_FALSE(checked);
    if (c.refusal) {
      EXPECT_TRUE(is_refusal(checked.error(), *c.refusal));
    } else {
      EXPECT_TRUE(std::holds_alternative<RuntimeStatus>(checked.error()));
    }
  }
}

TEST(GuardedMove, DestinationChangedBetweenTriesStopsBeforeTheNextMove) {
  platform::ScopedFaults faults;
  BlobFolder blob;
  platform::arm_fault(platform::FsOp::rename, blob.check.destination, 32, 1);
  int tries = 0;
  auto moved = replace_file_guarded(blob.check.source, blob.check.destination, [&] {
    // Try 1 passes the check and uses up the one armed fault. The file is altered at the start of
    // try 2, before the check looks at it, and only that check can stop the second rename.
    if (++tries == 2) write_bytes(blob.check.destination, "changed by the game");
    return check_blob_replace_still_valid(blob.check);
  });
  ASSERT_FALSE(moved);
  EXPECT_TRUE(is_refusal(moved.error(), MoveRefusal::changed));
  EXPECT_EQ(read_bytes(blob.check.destination), "changed by the game");
  EXPECT_EQ(read_bytes(blob.check.source), "new blob");
}

TEST(GuardedMove, PromoteVerifiedBlob) {
  BlobFolder blob;
  const ExpectedFile staged{8, crypto::sha256_hex(std::string_view("new blob"))};
  ASSERT_TRUE(promote_verified_blob(blob.folder, blob.check.source, blob.check.destination, staged, blob.check));
  EXPECT_EQ(read_bytes(blob.folder / "final.blob"), "new blob");
  EXPECT_FALSE(stdfs::exists(blob.folder / "staged.part"));
}

TEST(GuardedMove, PromoteRefusesAStagedBlobWithTheWrongDigestOrSize) {
  // The first pair has the right size and a wrong digest. The second is the true digest of the
  // first 7 bytes, so code that read no further than the expected size would accept it.
  for (const auto& expected : {ExpectedFile{8, crypto::sha256_hex(std::string_view("NEW BLOB"))},
                               ExpectedFile{7, crypto::sha256_hex(std::string_view("new blo"))}}) {
    BlobFolder blob;
    auto promoted = promote_verified_blob(blob.folder, blob.check.source, blob.check.destination, expected, blob.check);
    ASSERT_FALSE(promoted);
    EXPECT_TRUE(is_refusal(promoted.error(), MoveRefusal::changed));
    EXPECT_EQ(read_bytes(blob.folder / "staged.part"), "new blob");
    EXPECT_EQ(read_bytes(blob.folder / "final.blob"), "old blob");
  }
}

TEST(GuardedMove, PromoteRefusesLinksFoldersAndNamelessPaths) {
  BlobFolder blob;
  const ExpectedFile staged{8, crypto::sha256_hex(std::string_view("new blob"))};
  write_bytes(blob.dir / "outside", "new blob");
  // The link's target has the expected 8 bytes and digest, so the contents give no reason to
  // refuse it.
  make_link(blob.folder / "linked.part", blob.dir / "outside");
  auto linked = promote_verified_blob(blob.folder, blob.folder / "linked.part", blob.check.destination, staged, blob.check);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(is_refusal(linked.error(), MoveRefusal::changed));

  stdfs::create_directory(blob.folder / "folder.part");
  auto folder = promote_verified_blob(blob.folder, blob.folder / "folder.part", blob.check.destination, staged, blob.check);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(is_refusal(folder.error(), MoveRefusal::changed));

  // Joining an empty name leaves a path that ends in a separator and has no file name, which is
  // reported apart from a changed file.
  auto nameless = promote_verified_blob(blob.folder, blob.check.source, blob.folder / "", staged, blob.check);
  ASSERT_FALSE(nameless);
  EXPECT_TRUE(is_refusal(nameless.error(), MoveRefusal::invalid_path));
  EXPECT_EQ(read_bytes(blob.folder / "final.blob"), "old blob");
}

}  // namespace
}  // namespace ridod::fs

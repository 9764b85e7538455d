// A new GTA6 slot generation written, proved and committed on real
// folders: each refusal leaves the current generation and the staging
// folder as they were, and a child killed at each step leaves either the
// staging folder or the committed generation.
#include "saves/store/blob_set_writer.hpp"

#include <gtest/gtest.h>

#include "core/crypto/sha256.hpp"
#include "platform/system.hpp"
#include "saves/store/save_names.hpp"
#include "saves/store/slot_scan.hpp"
#include "saves/manifest_text.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::saves {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;


const std::string slot_key = "career one";
const std::string blob0 = std::string(70000, 'a') + "end";  // more than one read block
const std::string blob1 = "second blob";

// A slot whose current generation is v1, with an empty staging folder v2.new and a rename record
// that fits both. Tests start from this working state and change one thing. The members are
// initialised in declaration order, so dir, saves and slot must stay in that sequence.
struct Fixture {
  TempDir dir;
  stdfs::path saves = dir / "saves";
  stdfs::path slot = saves / encode_slot_folder_name(slot_key);
  std::string old_manifest = entry(slot_key) + entry("Old name") + entry("s0") + entry("s1");
  // Differs from the old manifest only in the label; the key and the blob strings stay, as they do
  // in a rename.
  std::string new_manifest = entry(slot_key) + entry("新名字") + entry("s0") + entry("s1");
  Rename rename;

  Fixture() {
    write_bytes(slot / "v1" / "manifest", old_manifest);
    write_bytes(slot / "v1" / "blobs", le32(2));
    write_bytes(slot / "v1" / "0", blob0);
    write_bytes(slot / "v1" / "1", blob1);
    stdfs::create_directory(slot / "v2.new");
    // The digests are computed from the very bytes written above, so the record matches the disk
    // until a test changes one side.
    rename = Rename{slot.filename(), 1, 2, crypto::sha256_hex(old_manifest), crypto::sha256_hex(new_manifest),
                    {{blob0.size(), crypto::sha256_hex(blob0)}, {blob1.size(), crypto::sha256_hex(blob1)}},
                    true, "新名字", DirectoryId{1, 2, 3}};
  }
  // Takes the record and manifest as they are at the time of the call, so a test has to alter the
  // fixture first. The check is optional: commits also succeed with the empty default.
  BlobSetCommit commit(CurrencyCheck check = {}) const { return BlobSetCommit{rename, slot, new_manifest, std::move(check)}; }
  // Compares every file of v1 in full, because a commit that moved or truncated a source would
  // otherwise go unnoticed.
  bool holds_old() const {
    return read_bytes(slot / "v1" / "manifest") == old_manifest && read_bytes(slot / "v1" / "0") == blob0 &&
           read_bytes(slot / "v1" / "1") == blob1 && read_bytes(slot / "v1" / "blobs") == le32(2);
  }
};

TEST(BlobSetWriter, CommitsAGenerationTheReaderTakes) {
  Fixture f;
  auto done = write_and_commit_save_snapshot(f.commit([] { return SaveResult<void>(ok); }));
  ASSERT_TRUE(done) << done.error().detail;
  EXPECT_FALSE(stdfs::exists(f.slot / "v2.new"));
  EXPECT_TRUE(f.holds_old());
  EXPECT_EQ(read_bytes(f.slot / "v2" / "0"), blob0);
  EXPECT_EQ(read_bytes(f.slot / "v2" / "1"), blob1);
  EXPECT_EQ(read_bytes(f.slot / "v2" / "blobs"), le32(2));
  EXPECT_EQ(read_bytes(f.slot / "v2" / "manifest"), f.new_manifest);
  // The result is judged by the scanner as well as by comparing bytes: a generation counts as
  // committed only if the normal reader picks it as current.
  auto scan = scan_save_folder_entries(f.slot, nullptr, 256);
  ASSERT_TRUE(scan);
  const auto* current = std::get_if<SlotFolderRecord>(&*scan);
  // get_if gives null when the scan ended in another alternative, so this must stop the test
  // before the record is used.
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->generation, 2u);
  EXPECT_EQ(current->label, "新名字");
  EXPECT_TRUE(current->count_checked);
}

TEST(BlobSetWriter, ASourceBlobSharedByHardLinkIsCopied) {
  Fixture f;
  // An older generation sharing blob 0 with the current one.
  write_bytes(f.slot / "v0x" / "keep", "");
  stdfs::create_directories(f.slot / "v9.old");
  // Blob 0 of v1 now has two names. The folder v9.old does not block the commit to 2 although 9 is
  // higher, whereas a v3.new does in the refusal table.
  stdfs::create_hard_link(f.slot / "v1" / "0", f.slot / "v9.old" / "0");
  auto done = write_and_commit_save_snapshot(f.commit());
  ASSERT_TRUE(done) << done.error().detail;
  // Equal contents cannot tell a copy from a link. Had the writer linked the source, the count
  // would be 3 here.
  EXPECT_EQ(stdfs::hard_link_count(f.slot / "v2" / "0"), 1u);
  EXPECT_EQ(read_bytes(f.slot / "v2" / "0"), blob0);
}

TEST(BlobSetWriter, RefusalTable) {
  // The arrange function changes a working fixture in one respect. Where tree has no value, only
  // the outer error kind is checked.
  struct Row {
    const char* name;
    std::function<void(Fixture&)> arrange;
    SaveErrorKind kind;
    std::optional<TreeErrorKind> tree;
  };
  // Some rows change the record and leave the disk alone, which gives the same mismatch with less
  // setup: raising the size of blob 0 from 70003 to 70004 stands for a file that changed. Errors
  // about the source tree carry a nested kind that separates a difference, a failed read and a
  // wrong file type.
  const Row rows[] = {
      {"a blob's digest differs from the record",
       [](Fixture& f) { f.rename.blobs[1].sha256 = std::string(64, '0'); }, SaveErrorKind::tree, TreeErrorKind::changed},
      {"a blob's size differs from the record", [](Fixture& f) { f.rename.blobs[0].bytes += 1; }, SaveErrorKind::tree,
       TreeErrorKind::changed},
      {"the new manifest is not the recorded one", [](Fixture& f) { f.new_manifest += "x"; }, SaveErrorKind::integrity,
       std::nullopt},
      {"the current manifest changed", [](Fixture& f) { f.rename.before = std::string(64, '1'); }, SaveErrorKind::tree,
       TreeErrorKind::changed},
      {"another staging folder is higher",
       [](Fixture& f) { stdfs::create_directory(f.slot / "v3.new"); }, SaveErrorKind::tree, TreeErrorKind::changed},
      {"the record starts from a generation that is gone", [](Fixture& f) { f.rename.version = 0; }, SaveErrorKind::tree,
       TreeErrorKind::io},
      {"the current generation no longer reads", [](Fixture& f) { write_bytes(f.slot / "v1" / "blobs", le32(3)); },
       SaveErrorKind::unavailable, std::nullopt},
      {"the new generation is not newer", [](Fixture& f) { f.rename.next = 1; }, SaveErrorKind::integrity, std::nullopt},
      {"the target generation exists", [](Fixture& f) { stdfs::create_directory(f.slot / "v2"); },
       SaveErrorKind::integrity, std::nullopt},
      {"a staged file exists already", [](Fixture& f) { write_bytes(f.slot / "v2.new" / "0", "stale"); },
       SaveErrorKind::io, std::nullopt},
      {"no staging folder", [](Fixture& f) { stdfs::remove(f.slot / "v2.new"); }, SaveErrorKind::io, std::nullopt},
      {"a source blob is missing", [](Fixture& f) { stdfs::remove(f.slot / "v1" / "1"); }, SaveErrorKind::tree,
       TreeErrorKind::io},
      {"a source blob is a link",
       [](Fixture& f) {
         stdfs::remove(f.slot / "v1" / "1");
         write_bytes(f.dir / "elsewhere", blob1);
         // The link leads to the same bytes as the original blob, so size and digest would match
         // and the link itself must be what is refused.
         stdfs::create_symlink(f.dir / "elsewhere", f.slot / "v1" / "1");
       },
       SaveErrorKind::tree, TreeErrorKind::integrity},
  };
  for (const auto& row : rows) {
    Fixture f;
    row.arrange(f);
    // Noted before the commit because one row removes the staging folder itself; the check
    // afterwards is that the commit did not change this.
    const bool had_staging = stdfs::exists(f.slot / "v2.new");
    // Two rows leave blob 1 missing or a link. The empty string marks them, and the later
    // comparison is skipped.
    const std::string old_blob1 = stdfs::is_symlink(f.slot / "v1" / "1") || !stdfs::exists(f.slot / "v1" / "1")
                                      ? std::string()
                                      : read_bytes(f.slot / "v1" / "1");
    auto done = write_and_commit_save_snapshot(f.commit());
    ASSERT_FALSE(done) << row.name;
    EXPECT_EQ(done.error().kind, row.kind) << row.name << ": " << done.error().detail;
    if (row.tree) {
      ASSERT_TRUE(done.error().tree) << row.name;
      EXPECT_EQ(done.error().tree->kind, *row.tree) << row.name;
    }
    EXPECT_EQ(read_bytes(f.slot / "v1" / "manifest"), f.old_manifest) << row.name;
    // Only existence is checked, since one row rewrites the count on purpose.
    EXPECT_TRUE(stdfs::exists(f.slot / "v1" / "blobs")) << row.name;
    EXPECT_EQ(read_bytes(f.slot / "v1" / "0"), blob0) << row.name;
    if (!old_blob1.empty()) {
      EXPECT_EQ(read_bytes(f.slot / "v1" / "1"), old_blob1) << row.name;
    }
    EXPECT_EQ(stdfs::exists(f.slot / "v2.new"), had_staging) << row.name;
    // One row creates an empty v2 beforehand, so an existing v2 is accepted as long as nothing was
    // put into it.
    EXPECT_TRUE(!stdfs::exists(f.slot / "v2") || stdfs::is_empty(f.slot / "v2")) << row.name;
  }
}

TEST(BlobSetWriter, TheRevalidationRunsTwiceAndStopsTheCommit) {
  // The first two rounds refuse at the first and the second call. The third would refuse at a call
  // that never comes, so it succeeds and shows that there are exactly two.
  for (int refuse_at = 1; refuse_at <= 3; ++refuse_at) {
    Fixture f;
    int calls = 0;
    auto done = write_and_commit_save_snapshot(f.commit([&]() -> SaveResult<void> {
      ++calls;
      if (calls == refuse_at) return fail(SaveError::of(SaveErrorKind::game_running, "running"));
      return ok;
    }));
    if (refuse_at == 3) {
      ASSERT_TRUE(done) << done.error().detail;
      EXPECT_EQ(calls, 2);
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, SaveErrorKind::game_running);
    // After a refusal the check is not asked again, and nothing may have been committed, even when
    // the refusal came at the last call.
    EXPECT_EQ(calls, refuse_at);
    EXPECT_FALSE(stdfs::exists(f.slot / "v2"));
    EXPECT_TRUE(stdfs::exists(f.slot / "v2.new"));
    EXPECT_TRUE(f.holds_old());
  }
}

// A child killed after each step: the current generation is untouched and
// the slot reads either the old generation (the staging folder left under
// its transient name) or the committed new one, never a half generation.
TEST(BlobSetWriterCrash, KilledAtEachStepLeavesOldOrWholeNew) {
  for (const auto point : blob_set_crash_points) {
    Fixture f;
    // The child works on the parent's folders and dies at the point named in its environment.
    // Without that it would exit with 0 or 1, so the exit code proves that the point was reached.
    const auto child = testing::run_in_child([&] { return write_and_commit_save_snapshot(f.commit()) ? 0 : 1; },
                                             {{"RIDOD_CRASH_AT", std::string(point)}});
    EXPECT_TRUE(child.exited && child.code == platform::crash_exit_code) << point;
    EXPECT_TRUE(f.holds_old()) << point;
    auto scan = scan_save_folder_entries(f.slot, nullptr, 256);
    ASSERT_TRUE(scan) << point;
    const auto* current = std::get_if<SlotFolderRecord>(&*scan);
    ASSERT_NE(current, nullptr) << point;
    // This is the only point that lies after the commit; at every other one the old generation
    // must still be current.
    if (point == crash_blob_set_committed) {
      EXPECT_EQ(current->generation, 2u) << point;
      EXPECT_EQ(current->manifest, f.new_manifest) << point;
      EXPECT_FALSE(stdfs::exists(f.slot / "v2.new")) << point;
    } else {
      EXPECT_EQ(current->generation, 1u) << point;
      // The staging folder left behind already counts as number 2, although generation 1 is
      // current.
      EXPECT_EQ(current->highest_number, 2u) << point;
      EXPECT_TRUE(stdfs::exists(f.slot / "v2.new")) << point;
      EXPECT_FALSE(stdfs::exists(f.slot / "v2")) << point;
      auto staged = load_save_snapshot_entries(f.slot, 2, 0);
      ASSERT_TRUE(staged) << point;
      // Generation 2 is looked up as v2, so whatever was staged under v2.new stays invisible to
      // the reader.
      EXPECT_FALSE(staged->has_value()) << point;
    }
  }
}

}  // namespace
}  // namespace ridod::saves

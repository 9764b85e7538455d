// Guarded extraction: nothing lands outside the target, no link is made or
// followed, and budgets stop bombs before they are written.
#include <gtest/gtest.h>

#include "core/zip/extract.hpp"
#include "core/zip/writer.hpp"
#include "core/zip/zip_test_support.hpp"
#include "support/temp_dir.hpp"

namespace ridod::zip {
namespace {

using namespace testing;
using ridod::testing::TempDir;
namespace fs = std::filesystem;

// Lists what lies below root as relative paths with forward slashes, folders marked by a trailing
// slash. Directory iteration has no fixed order, so the result is sorted to be comparable.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.push_back(fs::relative(e.path(), root).generic_string() + (e.is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Opens handmade archive bytes and gives the source back through keep, so the caller holds it
// while using the archive. Duplicate names are let through here so that extract_all is the one to
// judge them.
ZipResult<ZipArchive> open_raw(const std::string& bytes, std::shared_ptr<const ZipSource>& keep) {
  keep = owned_memory_source(to_bytes(bytes));
  ZipReadOptions options;
  options.allow_duplicate_names = true;
  return ZipArchive::open(keep, options);
}

TEST(ZipExtract, WritesFilesAndFoldersBelowTheTarget) {
  TempDir dir;
  fs::create_directory(dir / "out");
  auto writer = ZipWriter::in_memory();
  ASSERT_TRUE(writer.add_directory("docs/", {}));
  ASSERT_TRUE(writer.add("docs/readme.txt", to_bytes("read me"), {}));
  // No entry exists for deep/ or deep/er/, so extraction has to make both folders on the way to
  // the file.
  ASSERT_TRUE(writer.add("deep/er/data.bin", to_bytes(noise_data(200'000)), {}));
  ASSERT_TRUE(writer.add("名前.txt", to_bytes("x"), {}));
  ASSERT_TRUE(writer.finish());
  auto archive = ZipArchive::open_bytes(writer.bytes());
  ASSERT_TRUE(archive);
  auto result = extract_all(*archive, dir / "out");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->files, (std::vector<std::string>{"docs/readme.txt", "deep/er/data.bin", "名前.txt"}));
  // Lists folders that have an entry of their own, without the trailing slash. The folders made
  // for data.bin are missing here but show up in the listing below.
  EXPECT_EQ(result->directories, (std::vector<std::string>{"docs"}));
  // The text "read me" has 7 bytes and the last file has 1; folders add nothing.
  EXPECT_EQ(result->total_size, 7u + 200'000u + 1u);
  EXPECT_EQ(ridod::testing::read_bytes(dir / "out/deep/er/data.bin"), noise_data(200'000));
  EXPECT_EQ(listing(dir / "out"), (std::vector<std::string>{"deep/", "deep/er/", "deep/er/data.bin", "docs/",
                                                             "docs/readme.txt", "名前.txt"}));
}

TEST(ZipExtract, UnsafeNamesAreRefusedBeforeAnythingIsWritten) {
  // Covers climbing out with dot-dot, absolute paths, drive letters, backslash and share forms,
  // empty and single-dot parts, a control byte and a colon. The test has no platform condition, so
  // the Windows forms must be refused on other systems too.
  const char* unsafe_names[] = {"../evil.txt", "a/../../evil.txt", "/etc/evil", "C:evil.txt", "C:/evil.txt",
                                "a\\..\\..\\evil.txt", "\\\\server\\share\\x", "a//b", "./a", "a/./b", "a/..",
                                "bad\x01name", "file.txt:stream", ".."};
  for (const char* name : unsafe_names) {
    TempDir dir;
    RawArchive raw;
    // The good entry comes first on purpose: if names were checked one at a time while writing,
    // fine.txt would already be in the folder when the bad name was met.
    raw.entries = {stored_entry("fine.txt", "ok"), stored_entry(name, "evil")};
    std::shared_ptr<const ZipSource> keep;
    auto archive = open_raw(raw.build(), keep);
    // Opening accepts such names as they are; refusing them is the work of extraction.
    ASSERT_TRUE(archive) << name;
    auto result = extract_all(*archive, dir.path());
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind(), ZipErrorKind::unsafe_name) << name;
    EXPECT_TRUE(fs::is_empty(dir.path())) << name;
  }
  // Dots that are part of a longer name are allowed, since "..a" is not the parent folder. The
  // trailing slash of a folder name is dropped.
  const std::pair<const char*, const char*> safe[] = {{"a/b.txt", "a/b.txt"}, {"dir/", "dir"}, {"..a/b..", "..a/b.."}};
  for (const auto& [name, path] : safe) {
    auto checked = safe_relative_path(name);
    ASSERT_TRUE(checked) << name;
    EXPECT_EQ(*checked, path);
  }
}

TEST(ZipExtract, LinksAndSpecialFilesAreNeverCreated) {
  struct Case {
    const char* what;
    std::uint32_t external;
    std::uint16_t made_by;
  };
  // With a made-by high byte of 3, for Unix, the file mode sits in the upper 16 bits of the
  // external attributes: 0120777 is 0xA1FF, stored as 0xA1FF0000. The reparse point instead uses
  // bit 0x400 of the low, DOS-style half with host 0.
  const Case cases[] = {{"unix symlink", 0120777u << 16, 3 << 8},
                        {"reparse point", 0x400, 0},
                        {"character device", 0020644u << 16, 3 << 8}};
  for (const auto& c : cases) {
    TempDir dir;
    RawArchive raw;
    raw.entries = {stored_entry("fine.txt", "ok"), stored_entry("link", "/etc/passwd")};
    raw.entries[1].external_attributes = c.external;
    raw.entries[1].version_made_by = c.made_by;
    std::shared_ptr<const ZipSource> keep;
    auto archive = open_raw(raw.build(), keep);
    ASSERT_TRUE(archive);
    auto refused = extract_all(*archive, dir.path());
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().kind(), ZipErrorKind::refused_entry_type) << c.what;
    // The harmless fine.txt is held back as well: one refused entry stops the whole extraction
    // before its first write.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    ExtractOptions skip;
    // The second run uses the same folder. That works because the refused run left it empty; a
    // fine.txt already there would end in target_exists.
    skip.skip_links_and_special_files = true;
    auto skipped = extract_all(*archive, dir.path(), skip);
    ASSERT_TRUE(skipped) << c.what;
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"fine.txt"}) << c.what;
  }
}

TEST(ZipExtract, FoldersOnlyWhenAllowed) {
  TempDir dir;
  auto writer = ZipWriter::in_memory();
  ASSERT_TRUE(writer.add_directory("d/", {}));
  ASSERT_TRUE(writer.finish());
  auto archive = ZipArchive::open_bytes(writer.bytes());
  ASSERT_TRUE(archive);
  ExtractOptions options;
  // With folders disallowed, the single folder entry is enough to refuse the archive. Calling
  // error() directly below relies on that failure.
  options.allow_directories = false;
  EXPECT_EQ(extract_all(*archive, dir.path(), options).error().kind(), ZipErrorKind::refused_entry_type);
}

TEST(ZipExtract, BudgetsStopBombsBeforeWriting) {
  TempDir dir;
  auto writer = ZipWriter::in_memory();
  ASSERT_TRUE(writer.add("zeros.bin", to_bytes(std::string(8 << 20, '\0')), {}));
  ASSERT_TRUE(writer.finish());
  // Eight MiB packed into less than 64 KiB is a ratio above 128, so the archive really is a bomb
  // by shape.
  EXPECT_LT(writer.bytes().size(), 64u << 10);
  auto archive = ZipArchive::open_bytes(writer.bytes());
  ASSERT_TRUE(archive);
  ExtractOptions options;
  // The entry honestly declares 8 MiB against a budget of 1 MiB, so it can be refused from the
  // directory alone, without inflating.
  options.max_total_size = 1 << 20;
  auto total = extract_all(*archive, dir.path(), options);
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().kind(), ZipErrorKind::limit_exceeded);
  ExtractOptions per_entry;
  // Limits the single entry instead of the sum; the total budget stays at its default here.
  per_entry.max_entry_size = 1 << 20;
  EXPECT_EQ(extract_all(*archive, dir.path(), per_entry).error().kind(), ZipErrorKind::limit_exceeded);
  ExtractOptions count;
  // Zero means that no entry is allowed, not that the count is unlimited.
  count.max_entries = 0;
  EXPECT_EQ(extract_all(*archive, dir.path(), count).error().kind(), ZipErrorKind::limit_exceeded);
  // Checked once for the three runs above, as they share the folder and none may have left a file.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ZipExtract, LyingBombStopsAtItsDeclaredSize) {
  TempDir dir;
  const std::string zeros(8 << 20, '\0');
  RawEntry e;
  e.name = "small.txt";
  e.method = 8;
  e.data = raw_deflate(zeros);
  e.compressed_size = e.data.size();
  // The small declared size gets the entry past the budgets, so the lie can show only while the
  // data is inflated.
  e.uncompressed_size = 1000;
  // Taken over the full 8 MiB, so the checksum matches the real content and the size is what gives
  // the entry away.
  e.crc = crc32_of(zeros);
  RawArchive raw;
  raw.entries = {e};
  std::shared_ptr<const ZipSource> keep;
  auto archive = open_raw(raw.build(), keep);
  ASSERT_TRUE(archive);
  auto result = extract_all(*archive, dir.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ZipErrorKind::size_mismatch);
  // file_size throws when the file is missing, so this also expects the partial file to remain,
  // holding no more than the declared 1000 bytes.
  EXPECT_LE(fs::file_size(dir / "small.txt"), 1000u);
}

TEST(ZipExtract, ASizeNear2To64UnderAnOpenBudgetIsReadAndRefused) {
  // A ZIP64 entry may declare 2^64 - 1 bytes; with a caller's budget that
  // lets it pass, the copy must still read it and find the lie, not size
  // its buffer from the declared size plus one (which wraps to nothing).
  TempDir dir;
  RawEntry e;
  e.name = "huge.bin";
  e.method = 8;
  e.data = raw_deflate("alpha");
  e.compressed_size = e.data.size();
  e.uncompressed_size = UINT64_MAX;
  e.crc = crc32_of("alpha");
  // A size of 2^64 - 1 does not fit the 32-bit size fields, so the entry needs the ZIP64 form.
  e.zip64 = true;
  RawArchive raw;
  raw.entries = {e};
  std::shared_ptr<const ZipSource> keep;
  auto archive = open_raw(raw.build(), keep);
  ASSERT_TRUE(archive) << archive.error().display();
  ExtractOptions open_budget;
  // Equal to the declared size, so the total budget does not stop the entry and the copy has to
  // start.
  open_budget.max_total_size = UINT64_MAX;
  auto result = extract_all(*archive, dir.path(), open_budget);
  ASSERT_FALSE(result) << "extracted " << result->total_size << " bytes as if whole";
  // Expecting size_mismatch and not limit_exceeded shows that the refusal came from reading the
  // five real bytes and not from a budget.
  EXPECT_EQ(result.error().kind(), ZipErrorKind::size_mismatch) << result.error().display();
}

TEST(ZipExtract, LinksOnTheTargetChainAndCollisionsAreRefused) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory(dir / "outside");
  // Here the target folder itself is the link, although it leads to an ordinary folder.
  fs::create_directory_symlink(dir / "real", dir / "via-link");
  auto writer = ZipWriter::in_memory();
  ASSERT_TRUE(writer.add("sub/file.txt", to_bytes("data"), {}));
  ASSERT_TRUE(writer.finish());
  auto archive = ZipArchive::open_bytes(writer.bytes());
  ASSERT_TRUE(archive);

  auto through_link = extract_all(*archive, dir / "via-link");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind(), ZipErrorKind::refused_entry_type);

  // A link already inside the target where a folder is needed.
  fs::create_directory_symlink(dir / "outside", dir / "real/sub");
  auto inner = extract_all(*archive, dir / "real");
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().kind(), ZipErrorKind::refused_entry_type);
  // The error alone would not show whether something was written through the link first.
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  // Removes the link itself, not the folder it leads to, so that a real folder can take its place.
  fs::remove(dir / "real/sub");

  // A link at the file's own name is not followed.
  fs::create_directory(dir / "real/sub");
  // The link dangles: target.txt does not exist. Opening file.txt for writing through it would
  // create that file outside the target, which the check below would notice.
  fs::create_symlink(dir / "outside/target.txt", dir / "real/sub/file.txt");
  auto at_file = extract_all(*archive, dir / "real");
  ASSERT_FALSE(at_file);
  EXPECT_FALSE(fs::exists(dir / "outside/target.txt"));
  fs::remove(dir / "real/sub/file.txt");

  // Now an ordinary file is in the way. It must be reported and keep its old content, so
  // extraction does not overwrite.
  ridod::testing::write_bytes(dir / "real/sub/file.txt", "old");
  auto existing = extract_all(*archive, dir / "real");
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().kind(), ZipErrorKind::target_exists);
  EXPECT_EQ(ridod::testing::read_bytes(dir / "real/sub/file.txt"), "old");

  RawArchive twice;
  // open_raw permits the repeated name, so the refusal here comes from extract_all.
  twice.entries = {stored_entry("same", "1"), stored_entry("same", "2")};
  std::shared_ptr<const ZipSource> keep;
  auto dup = open_raw(twice.build(), keep);
  ASSERT_TRUE(dup);
  EXPECT_EQ(extract_all(*dup, dir / "outside").error().kind(), ZipErrorKind::not_allowed);
}

TEST(ZipExtract, AFolderLinkInsideTheTargetIsRefusedAtEveryDepth) {
  auto writer = ZipWriter::in_memory();
  // For links at a and a/b this folder entry already meets the link. For a/b/c it names a real
  // folder, and the file entry is the one that runs into the link.
  ASSERT_TRUE(writer.add_directory("a/b/", {}));
  ASSERT_TRUE(writer.add("a/b/c/deep.txt", to_bytes("deep"), {}));
  ASSERT_TRUE(writer.finish());
  auto archive = ZipArchive::open_bytes(writer.bytes());
  ASSERT_TRUE(archive);
  // Where the link sits, and the folders made before it.
  const std::pair<const char*, const char*> cases[] = {{"a", ""}, {"a/b", "a"}, {"a/b/c", "a/b"}};
  for (const auto& [link, real] : cases) {
    SCOPED_TRACE(link);
    TempDir dir;
    // The parents must exist before the link can be placed. An empty real makes just the out
    // folder.
    fs::create_directories(dir / "out" / real);
    fs::create_directory(dir / "outside");
    fs::create_directory_symlink(dir / "outside", dir / "out" / link);
    auto result = extract_all(*archive, dir / "out");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ZipErrorKind::refused_entry_type);
    EXPECT_NE(result.error().display().find("holds a link"), std::string::npos) << result.error().display();
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    // The link is still there, so it was neither removed nor replaced by a real folder.
    EXPECT_TRUE(fs::is_symlink(dir / "out" / link));
  }
}

// A path the archive holds as a file and as a folder of another entry is
// refused before anything is written, whichever of the two comes first.
TEST(ZipExtract, APathHeldAsFileAndFolderIsRefusedBeforeAnyWrite) {
  // first.txt has no conflict and leads each list, so a check made during writing would leave it
  // behind. In the last list the file x/a is two levels above b.txt, so comparing with the direct
  // parent is not enough.
  const std::vector<std::vector<std::string>> orders = {
      {"first.txt", "a", "a/b.txt"}, {"first.txt", "a/b.txt", "a"}, {"first.txt", "x/a", "x/a/deep/b.txt"}};
  for (const auto& names : orders) {
    SCOPED_TRACE(names[1] + " then " + names[2]);
    TempDir dir;
    fs::create_directory(dir / "out");
    RawArchive raw;
    for (const auto& name : names) raw.entries.push_back(stored_entry(name, "data of " + name));
    std::shared_ptr<const ZipSource> keep;
    auto archive = open_raw(raw.build(), keep);
    ASSERT_TRUE(archive);
    auto result = extract_all(*archive, dir / "out");
    ASSERT_FALSE(result);
    // The kind is target_exists although the folder is empty, because the clash is between two
    // entries of the archive.
    EXPECT_EQ(result.error().kind(), ZipErrorKind::target_exists);
    EXPECT_NE(result.error().display().find("both as a file and as a folder"), std::string::npos)
        << result.error().display();
    EXPECT_TRUE(fs::is_empty(dir / "out"));
  }
}

// Many entries in shared and separate folders, written several at once:
// every file whole, the result in archive order; and where several entries
// fail, the one reported is the first in archive order.
TEST(ZipExtract, ManyEntriesLandWholeAndTheFirstFailureInArchiveOrderIsReported) {
  auto writer = ZipWriter::in_memory();
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) {
    // The remainders by 7 and 3 spread the files over 21 folders, so neighbouring entries land in
    // different folders while each folder is still shared. Entry 40 becomes d5/s1/f40.bin.
    names.push_back("d" + std::to_string(i % 7) + "/s" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin");
    // Sizes run from 1000 to 20303 bytes and each entry has its own seed, so content that ended up
    // in the wrong file would be noticed.
    ASSERT_TRUE(writer.add(names.back(), to_bytes(noise_data(1000 + 97 * static_cast<std::size_t>(i),
                                                             static_cast<std::uint32_t>(i + 1))),
                           {}));
  }
  ASSERT_TRUE(writer.finish());
  auto archive = ZipArchive::open_bytes(writer.bytes());
  ASSERT_TRUE(archive);

  TempDir dir;
  fs::create_directory(dir / "out");
  auto result = extract_all(*archive, dir / "out");
  ASSERT_TRUE(result) << result.error().display();
  // names is in the order of adding, so this fails if files are listed in the order they happened
  // to finish.
  EXPECT_EQ(result->files, names);
  std::uint64_t total = 0;
  for (int i = 0; i < 200; ++i) {
    const auto expected = noise_data(1000 + 97 * static_cast<std::size_t>(i), static_cast<std::uint32_t>(i + 1));
    total += expected.size();
    ASSERT_EQ(ridod::testing::read_bytes(dir / "out" / names[static_cast<std::size_t>(i)]), expected) << i;
  }
  EXPECT_EQ(result->total_size, total);

  // Files already in the way of entries 150 and 40: entry 40 is reported.
  TempDir again;
  // The obstacle for entry 150 is made first, so the order in which the obstacles were created
  // cannot explain why entry 40 is reported.
  for (const std::size_t in_the_way : {150u, 40u}) {
    fs::create_directories((again / "out" / names[in_the_way]).parent_path());
    ridod::testing::write_bytes(again / "out" / names[in_the_way], "old");
  }
  auto refused = extract_all(*archive, again / "out");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ZipErrorKind::target_exists);
  EXPECT_NE(refused.error().display().find(names[40]), std::string::npos) << refused.error().display();
  // The file that caused the refusal keeps its content.
  EXPECT_EQ(ridod::testing::read_bytes(again / "out" / names[40]), "old");
}

TEST(ZipExtract, EncryptedEntriesAreRefused) {
  TempDir dir;
  RawArchive raw;
  raw.entries = {stored_entry("secret", "xxxx")};
  // Bit 0 of the flags marks an entry as encrypted. The archive still opens, and the refusal comes
  // at extraction.
  raw.entries[0].flags = 1;
  std::shared_ptr<const ZipSource> keep;
  auto archive = open_raw(raw.build(), keep);
  ASSERT_TRUE(archive);
  EXPECT_EQ(extract_all(*archive, dir.path()).error().kind(), ZipErrorKind::encrypted);
}

}  // namespace
}  // namespace ridod::zip

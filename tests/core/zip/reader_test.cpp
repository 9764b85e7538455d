// The reader's own contract: caps, partial reads, lookups, file sources.
#include <gtest/gtest.h>

#include "core/zip/reader.hpp"
#include "core/zip/writer.hpp"
#include "core/zip/zip_test_support.hpp"
#include "support/temp_dir.hpp"

namespace ridod::zip {
namespace {

using namespace testing;
using ridod::testing::TempDir;

// Entry 0 is 100,000 bytes of text and entry 1 is four raw bytes. The tests below open entries by
// index, so the order of the two adds matters.
std::vector<std::byte> sample_archive() {
  auto writer = ZipWriter::in_memory();
  EXPECT_TRUE(writer.add("one.txt", to_bytes(text_data(100'000)), {}));
  // The explicit length of 4 keeps the trailing NUL; built from the bare literal, the string would
  // stop after three bytes.
  EXPECT_TRUE(writer.add("two/three.bin", to_bytes(std::string("MZ\x90\x00", 4)), {}));
  EXPECT_TRUE(writer.finish());
  return writer.bytes();
}

TEST(ZipReader, CallerLimitReadsOnlyThePrefix) {
  const auto bytes = sample_archive();
  auto archive = ZipArchive::open_bytes(bytes);
  ASSERT_TRUE(archive);
  // Entry 1 holds four bytes and the buffer has room for four, so the 2 that read_full returns can
  // come only from the caller's limit. Stopping early is a success here, not an error.
  auto reader = archive->open_entry(1, 2);
  ASSERT_TRUE(reader);
  std::array<std::byte, 4> head{};
  auto n = reader->read_full(head);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(to_string(std::span(head).first(2)), "MZ");
  // A limit can lower the cap but never raise it past declared + 1.
  auto wide = archive->open_entry(0, std::uint64_t{1} << 40);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->limit(), 100'001u);
}

TEST(ZipReader, SmallReadsSeeTheWholeEntryAndCheckTheCrc) {
  const auto bytes = sample_archive();
  auto archive = ZipArchive::open_bytes(bytes);
  ASSERT_TRUE(archive);
  auto reader = archive->open_entry(0);
  ASSERT_TRUE(reader);
  std::string out;
  // 300 full chunks make 99,900 bytes, so 333 does not divide the entry evenly and at least one
  // read has to come back shorter than the buffer.
  std::array<std::byte, 333> chunk{};
  for (;;) {
    auto n = reader->read(chunk);
    ASSERT_TRUE(n) << n.error().display();
    // A count of zero marks the end of the entry, so the loop goes on until it sees one instead of
    // stopping at the first short read.
    if (*n == 0) break;
    out += to_string(std::span(chunk).first(*n));
  }
  EXPECT_EQ(out, text_data(100'000));
  EXPECT_EQ(reader->bytes_read(), 100'000u);
}

TEST(ZipReader, FindsByDecodedNameAndReadsFromAFile) {
  TempDir dir;
  const auto bytes = sample_archive();
  ridod::testing::write_bytes(dir / "a.zip", to_string(bytes));
  auto archive = ZipArchive::open_file(dir / "a.zip");
  ASSERT_TRUE(archive) << archive.error().display();
  EXPECT_EQ(archive->find("two/three.bin"), 1u);
  EXPECT_EQ(archive->find("TWO/three.bin"), std::nullopt);
  EXPECT_EQ(to_string(*archive->read_entry(1)), std::string("MZ\x90\x00", 4));
  EXPECT_EQ(archive->info().archive_size, bytes.size());
  // The central directory ends exactly where the end record starts, with nothing in between.
  EXPECT_EQ(archive->info().cd_offset + archive->info().cd_size, archive->info().eocd_offset);

  auto missing = ZipArchive::open_file(dir / "none.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ZipErrorKind::io);
  ASSERT_TRUE(missing.error().io().has_value());
  // 2 is ENOENT, so the system's own error number has to survive inside the ZIP error.
  EXPECT_EQ(missing.error().io()->os_code(), 2);
  EXPECT_NE(missing.error().display().find("(os error 2)"), std::string::npos) << missing.error().display();
}

TEST(ZipReader, EmptyArchive) {
  auto writer = ZipWriter::in_memory();
  ASSERT_TRUE(writer.finish());
  // With no entries and no comment, only the fixed end of central directory record is left: 4 + 2
  // + 2 + 2 + 2 + 4 + 4 + 2 = 22 bytes.
  EXPECT_EQ(writer.bytes().size(), 22u);
  auto archive = ZipArchive::open_bytes(writer.bytes());
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->size(), 0u);
}

}  // namespace
}  // namespace ridod::zip

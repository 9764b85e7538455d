// Our writer read back by our reader: every method, the recorded fields,
// ZIP64 by entry count, duplicate names, streaming from a file, headers
// written final when the content is known in advance.
#include <gtest/gtest.h>

#include "core/crypto/digests.hpp"
#include "core/zip/reader.hpp"
#include "core/zip/writer.hpp"
#include "core/zip/zip_test_support.hpp"
#include "support/temp_dir.hpp"

namespace ridod::zip {
namespace {

using namespace testing;
using ridod::testing::TempDir;

// ZIP method numbers: 0 stored, 8 deflate, 12 bzip2, 14 LZMA, 93 Zstandard, 95 XZ.
constexpr std::uint16_t writable_methods[] = {0, 8, 12, 14, 93, 95};

TEST(ZipWriter, EveryMethodRoundTrips) {
  // Empty and one-byte contents exercise each codec's smallest streams, the text compresses well,
  // and the noise hardly at all.
  const std::string payloads[] = {"", "x", text_data(60'000, 2), noise_data(20'000, 5)};
  for (std::uint16_t method : writable_methods) {
    auto writer = ZipWriter::in_memory();
    for (std::size_t i = 0; i < std::size(payloads); ++i) {
      ZipEntryOptions options;
      options.method = method;
      auto added = writer.add("f" + std::to_string(i), to_bytes(payloads[i]), options);
      ASSERT_TRUE(added) << method_name(method) << " entry " << i << ": " << added.error().display();
    }
    ASSERT_TRUE(writer.finish());
    auto archive = ZipArchive::open_bytes(writer.bytes());
    ASSERT_TRUE(archive) << method_name(method) << ": " << archive.error().display();
    ASSERT_EQ(archive->size(), std::size(payloads));
    for (std::size_t i = 0; i < std::size(payloads); ++i) {
      // Checked for the empty entry too: the method asked for is recorded even when there is
      // nothing to compress.
      EXPECT_EQ(archive->entry(i).method, method);
      auto data = archive->read_entry(i);
      ASSERT_TRUE(data) << method_name(method) << " entry " << i << ": " << data.error().display();
      EXPECT_EQ(to_string(*data), payloads[i]) << method_name(method) << " entry " << i;
    }
  }
}

// Deflate keeps an entry of up to 16 MiB whole and packs a larger one as a
// stream: on both sides of that size, at the levels' ends, whether the
// bytes come in one piece or read from a file, the entry reads back as it
// was written.
TEST(ZipWriter, DeflateRoundTripsOnBothSidesOfTheWholeEntrySize) {
  // 16 << 20 is 16,777,216 bytes, the largest size still packed whole; the cases step over it by
  // one byte and by three.
  constexpr std::size_t whole = std::size_t{16} << 20;
  const struct {
    std::size_t size;
    int level;
  } cases[] = {{0, 6}, {1, 9}, {60'000, 0}, {60'000, 9}, {whole, 6}, {whole + 1, 6}, {whole + 3, 0}};
  // Built once at the largest size; each case takes a prefix of it.
  const std::string text = text_data(whole + 3, 7);
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes at level " + std::to_string(c.level));
    const std::string payload = text.substr(0, c.size);
    ridod::testing::write_bytes(dir / "in.bin", payload);
    ZipEntryOptions options;
    options.level = c.level;
    auto writer = ZipWriter::in_memory();
    // The same payload goes in twice, as entry 0 from memory and as entry 1 from the file, so the
    // loop below holds both paths to the same result.
    ASSERT_TRUE(writer.add("whole", to_bytes(payload), options));
    ASSERT_TRUE(writer.add_file("read", dir / "in.bin", options));
    ASSERT_TRUE(writer.finish());
    auto archive = ZipArchive::open_bytes(writer.bytes());
    ASSERT_TRUE(archive) << archive.error().display();
    for (std::size_t i = 0; i < 2; ++i) {
      auto data = archive->read_entry(i);
      ASSERT_TRUE(data) << i << ": " << data.error().display();
      // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of up to 16 MiB.
      EXPECT_TRUE(to_string(*data) == payload) << i;
      // Level 0 does not compress, and contents of zero or one byte cannot get smaller, so only
      // the remaining cases must shrink.
      if (c.level > 0 && c.size > 1) {
        EXPECT_LT(archive->entry(i).compressed_size, c.size) << i;
      }
    }
  }
}

TEST(ZipWriter, RecordsTimeModeFlagsAndLevel) {
  using namespace std::chrono;
  // The odd second is deliberate: DOS time counts in steps of two seconds, so 9 reads back as 8
  // below.
  const auto when = sys_days{year{2024} / 5 / 6} + hours{7} + minutes{8} + seconds{9};
  auto writer = ZipWriter::in_memory();
  ZipEntryOptions options;
  options.modified = dos_time_from_utc(when);
  options.level = 9;
  ASSERT_TRUE(writer.add("logs/a.txt", to_bytes(text_data(10'000)), options));
  ASSERT_TRUE(writer.add("游戏/摘要.json", to_bytes("{}"), options));
  // The options carry over from the entries above, so this one differs from them in its settings
  // only by having no Unix mode. It must then read back with no mode and with DOS as its host
  // system.
  options.unix_mode.reset();
  ASSERT_TRUE(writer.add("plain.bin", to_bytes("abc"), options));
  ASSERT_TRUE(writer.add_directory("logs/", {}));
  ASSERT_TRUE(writer.finish("note"));

  auto archive = ZipArchive::open_bytes(writer.bytes());
  ASSERT_TRUE(archive) << archive.error().display();
  const ZipEntry& a = archive->entry(0);
  // Octal 0100000 marks a regular file and 0644 its permissions. The mode was never set above, so
  // this is also the default; the directory below gets 0040755 in the same way.
  EXPECT_EQ(a.unix_mode(), 0100644u);
  // A plain ASCII name goes without the UTF-8 flag, while the Chinese name of entry 1 must set it.
  EXPECT_FALSE(a.utf8_flag());
  EXPECT_EQ(a.kind(), EntryKind::file);
  const CivilTime t = civil_from_dos(a.modified);
  EXPECT_EQ(std::tie(t.year, t.month, t.day, t.hour, t.minute, t.second), std::make_tuple(2024, 5, 6, 7, 8, 8));
  EXPECT_TRUE(archive->entry(1).utf8_flag());
  EXPECT_EQ(archive->entry(1).name, "游戏/摘要.json");
  EXPECT_EQ(archive->entry(2).unix_mode(), std::nullopt);
  EXPECT_EQ(archive->entry(2).host_system(), host_dos);
  EXPECT_EQ(archive->entry(3).kind(), EntryKind::directory);
  EXPECT_EQ(archive->entry(3).unix_mode(), 0040755u);
  EXPECT_EQ(archive->info().comment, "note");
  EXPECT_EQ(archive->info().prefix_length, 0u);
  EXPECT_FALSE(archive->info().zip64);
}

TEST(ZipWriter, DosTimeLimits) {
  using namespace std::chrono;
  // DOS dates begin in 1980, so an earlier time turns into the default value rather than wrapping
  // to some later year.
  EXPECT_EQ(dos_time_from_utc(sys_days{year{1970} / 1 / 1}), DosDateTime{});
  // The year is held in seven bits counted from 1980, so 1980 + 127 = 2107 is the last one, and
  // the year 2200 is held at it.
  const CivilTime late = civil_from_dos(dos_time_from_utc(sys_days{year{2200} / 1 / 1}));
  EXPECT_EQ(late.year, 2107);
  // 59 seconds are stored as 29 steps of two and read back as 58; the leap day of 2000 must come
  // through unchanged.
  const CivilTime odd = civil_from_dos(dos_time_from_utc(sys_days{year{2000} / 2 / 29} + seconds{59}));
  EXPECT_EQ(std::tie(odd.month, odd.day, odd.second), std::make_tuple(2, 29, 58));
}

// Each refused call is made on the same writer between good ones, so the final count also shows
// that refusals leave no entry behind.
TEST(ZipWriter, RefusesDuplicateNamesAndBadCalls) {
  auto writer = ZipWriter::in_memory();
  ASSERT_TRUE(writer.add("manifest.json", to_bytes("{}"), {}));
  auto dup = writer.add("manifest.json", to_bytes("{}"), {});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), ZipErrorKind::duplicate_name);
  EXPECT_EQ(dup.error().display(), "duplicate entry name \"manifest.json\"");
  // A refused name leaves the writer usable.
  ASSERT_TRUE(writer.add("other", to_bytes("1"), {}));

  ZipEntryOptions implode;  // read by nobody here, written by nobody
  implode.method = 6;
  auto no_implode = writer.add("x", to_bytes("1"), implode);
  ASSERT_FALSE(no_implode);
  EXPECT_EQ(no_implode.error().kind(), ZipErrorKind::unsupported);
  EXPECT_EQ(no_implode.error().display(), "cannot write entries with method 6");
  ZipEntryOptions bad_level;
  bad_level.level = 12;
  EXPECT_EQ(writer.add("y", to_bytes("1"), bad_level).error().kind(), ZipErrorKind::usage);
  EXPECT_EQ(writer.add("", to_bytes("1"), {}).error().kind(), ZipErrorKind::usage);
  // No entry is open at this point, so there is nothing the bytes could belong to.
  EXPECT_EQ(writer.write(to_bytes("1")).error().kind(), ZipErrorKind::usage);

  ASSERT_TRUE(writer.finish());
  // Once finished, the writer takes no more entries, even under a name that is still free.
  EXPECT_FALSE(writer.add("late", to_bytes("1"), {}));
  auto archive = ZipArchive::open_bytes(writer.bytes());
  ASSERT_TRUE(archive);
  // Just manifest.json and other: neither the duplicate, the refused method and level, the empty
  // name nor the late add left a record.
  EXPECT_EQ(archive->size(), 2u);
}

// The classic end record counts entries in 16 bits, up to 65,535, so one more needs the ZIP64
// records. Sizes and offsets stay small, which leaves the count as the one reason for them.
TEST(ZipWriter, SixtyFiveThousandFiveHundredThirtySixEntriesUseZip64EndRecords) {
  auto writer = ZipWriter::in_memory();
  ZipEntryOptions options;
  options.method = 0;
  // Empty stored entries keep the archive small, and the number used as the name makes every name
  // distinct.
  for (int i = 0; i < 65536; ++i) ASSERT_TRUE(writer.add(std::to_string(i), {}, options));
  ASSERT_TRUE(writer.finish());
  auto archive = ZipArchive::open_bytes(writer.bytes());
  ASSERT_TRUE(archive) << archive.error().display();
  EXPECT_TRUE(archive->info().zip64);
  EXPECT_EQ(archive->size(), 65536u);
  EXPECT_EQ(archive->distinct_name_count(), 65536u);
  // The last index, 65,535, must still find its own entry, which a count or index cut to 16 bits
  // could miss.
  EXPECT_EQ(archive->entry(65535).name, "65535");

  ZipReadOptions strict;
  strict.allow_zip64 = false;
  EXPECT_EQ(ZipArchive::open_bytes(writer.bytes(), strict).error().kind(), ZipErrorKind::not_allowed);
  ZipReadOptions few;
  // One below the real count, so this open fails on the limit while ZIP64 itself is allowed.
  few.max_entries = 65535;
  EXPECT_EQ(ZipArchive::open_bytes(writer.bytes(), few).error().kind(), ZipErrorKind::limit_exceeded);

  ZipWriterOptions no_zip64;
  no_zip64.allow_zip64 = false;
  auto small = ZipWriter::in_memory(no_zip64);
  ZipEntryOptions huge;
  // 5 << 30 is 5,368,709,120, above the 4,294,967,295 that a 32-bit size field can hold. The
  // content is a single byte, so the refusal rests on the announced size alone.
  huge.size_hint = std::uint64_t{5} << 30;
  EXPECT_EQ(small.add("big", to_bytes("x"), huge).error().kind(), ZipErrorKind::not_allowed);
}

TEST(ZipWriter, AnnouncedLargeEntryReservesZip64LocalSizes) {
  auto writer = ZipWriter::in_memory();
  ZipEntryOptions options;
  // The hint is far larger than the 1,000 bytes that follow. For this entry it only reserves room
  // and is not held against the content, unlike the stored entries with a known CRC-32 tested
  // further down.
  options.size_hint = std::uint64_t{5} << 30;
  ASSERT_TRUE(writer.add("big", to_bytes(text_data(1000)), options));
  ASSERT_TRUE(writer.finish());
  auto archive = ZipArchive::open_bytes(writer.bytes());
  ASSERT_TRUE(archive) << archive.error().display();
  // 45 stands for version 4.5 of the format, the first with ZIP64, and it stays recorded although
  // the real sizes would fit in 32 bits.
  EXPECT_EQ(archive->entry(0).version_needed, 45);
  EXPECT_EQ(to_string(*archive->read_entry(0)), text_data(1000));
}

TEST(ZipWriter, StreamsFilesIntoANewArchiveFile) {
  TempDir dir;
  // 1,200,000 bytes in all: the text part makes the deflated entry clearly smaller, while the
  // noise part hardly shrinks.
  const std::string big = text_data(900'000, 9) + noise_data(300'000, 4);
  ridod::testing::write_bytes(dir / "in.bin", big);
  auto writer = ZipWriter::create_file(dir / "out.zip");
  ASSERT_TRUE(writer) << writer.error().display();
  ZipEntryOptions stored;
  stored.method = 0;
  ASSERT_TRUE(writer->add_file("stored.bin", dir / "in.bin", stored));
  ASSERT_TRUE(writer->add_file("packed.bin", dir / "in.bin", {}));
  ASSERT_TRUE(writer->finish());
  // The path already holds the finished archive, and opening it below shows that the refused call
  // left it intact.
  EXPECT_FALSE(ZipWriter::create_file(dir / "out.zip")) << "an existing file is never replaced";

  auto archive = ZipArchive::open_file(dir / "out.zip");
  ASSERT_TRUE(archive) << archive.error().display();
  ASSERT_EQ(archive->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto data = archive->read_entry(i);
    ASSERT_TRUE(data) << data.error().display();
    EXPECT_TRUE(to_string(*data) == big) << i;
  }
  EXPECT_LT(archive->entry(1).compressed_size, big.size());

  // The link leads to a regular file that was added without trouble above, so the refusal is about
  // the link itself and not its target.
  std::filesystem::create_symlink(dir / "in.bin", dir / "link.bin");
  auto writer2 = ZipWriter::in_memory();
  EXPECT_FALSE(writer2.add_file("link", dir / "link.bin", {}));
}

// Keeps what it is given in memory and counts the rewrites of bytes it
// already holds.
class CountingSink final : public ZipSink {
public:
  // The counter belongs to the test and is held by reference, so it must outlive the sink. The
  // test declares it before the writer that owns the sink, and can read it without asking the
  // sink.
  explicit CountingSink(int& patches) : patches_(patches) {}
  std::uint64_t position() const override { return inner_.position(); }
  ZipResult<void> write(std::span<const std::byte> bytes) override { return inner_.write(bytes); }
  // Counted before the call is passed on, so a patch that fails counts as well.
  ZipResult<void> patch(std::uint64_t offset, std::span<const std::byte> bytes) override {
    ++patches_;
    return inner_.patch(offset, bytes);
  }
  ZipResult<void> flush() override { return ok; }
  std::vector<std::byte>& bytes() { return inner_.bytes(); }

private:
  MemorySink inner_;
  int& patches_;
};

// A stored entry whose CRC-32 and size are known goes out final (no patch),
// byte for byte the archive the patched header makes; a content that
// differs from what was given fails the entry. Anything else is patched.
TEST(ZipWriter, AStoredEntryKnownInAdvanceIsWrittenFinalAndHeldToIt) {
  TempDir dir;
  const std::string content = noise_data(70'000, 3);
  ridod::testing::write_bytes(dir / "in.bin", content);
  // Computed apart from the writer, so the cases can hand it over as the value known in advance.
  const std::uint32_t crc = crypto::update_crc32(0, to_bytes(content));
  enum class Feed { file, memory };
  struct Case {
    const char* name;
    Feed feed;
    std::uint16_t method;
    std::optional<std::uint32_t> crc32;
    std::optional<std::uint64_t> size;
    int patches;  // -1: the entry fails
  };
  // The file cases show that both the CRC-32 and the size must be given to avoid the patch; stored
  // content added from memory needs neither. The two failing cases each change one value: crc ^ 1u
  // flips a single bit, and the size is one byte short.
  const Case cases[] = {
      {"file stored, both known", Feed::file, 0, crc, content.size(), 0},
      {"memory stored", Feed::memory, 0, std::nullopt, std::nullopt, 0},
      {"memory deflated", Feed::memory, 8, std::nullopt, std::nullopt, 1},
      {"file stored, CRC-32 unknown", Feed::file, 0, std::nullopt, content.size(), 1},
      {"file stored, another CRC-32", Feed::file, 0, crc ^ 1u, content.size(), -1},
      {"file stored, another size", Feed::file, 0, crc, content.size() - 1, -1},
  };
  // Holds the archive of the first stored case, which the later stored cases are compared with.
  std::optional<std::vector<std::byte>> plain;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int patches = 0;
    auto owned = std::make_unique<CountingSink>(patches);
    // Taken before the pointer moves into the writer. The move hands over ownership but leaves the
    // sink where it is, so the reference holds as long as the writer keeps the sink.
    CountingSink& sink = *owned;
    ZipWriter writer(std::move(owned));
    ZipEntryOptions options;
    options.method = c.method;
    // One fixed time for every case; a differing time would make the stored archives differ in
    // their headers.
    options.modified = DosDateTime{0x5a21, 0x6000};
    options.crc32 = c.crc32;
    options.size_hint = c.size;
    auto added = c.feed == Feed::file ? writer.add_file("f", dir / "in.bin", options)
                                      : writer.add("f", to_bytes(content), options);
    if (c.patches < 0) {
      ASSERT_FALSE(added);
      // A wrong size is reported as a checksum mismatch too, the same kind as a wrong CRC-32.
      EXPECT_EQ(added.error().kind(), ZipErrorKind::checksum_mismatch);
      continue;
    }
    ASSERT_TRUE(added) << added.error().display();
    ASSERT_TRUE(writer.finish());
    EXPECT_EQ(patches, c.patches);
    auto archive = ZipArchive::open_bytes(sink.bytes());
    ASSERT_TRUE(archive) << archive.error().display();
    EXPECT_TRUE(to_string(*archive->read_entry(0)) == content);
    if (c.method == 0) {
      // Final or patched, a stored entry's archive is the same bytes.
      if (!plain) plain = sink.bytes();
      // The first stored case is compared with itself. The check tells most for the case with an
      // unknown CRC-32, which reaches the same bytes through one patch.
      EXPECT_TRUE(sink.bytes() == *plain);
    }
  }
}

}  // namespace
}  // namespace ridod::zip

// The end-record and directory rules, decided from bytes alone, and the
// reader's file access through the file layer (its injected faults reach
// archive reads).
#include "core/zip/central_directory.hpp"

#include <gtest/gtest.h>

#include "core/zip/format.hpp"
#include "core/zip/reader.hpp"
#include "core/zip/zip_test_support.hpp"
#include "platform/fault_injection.hpp"
#include "support/temp_dir.hpp"

namespace ridod::zip {
namespace {

using namespace testing;
using ridod::testing::TempDir;

// Emits the low `bytes` bytes of the value, least significant first, so le(0x0102, 2) gives 02 01.
// Higher bits are dropped without a check: le(0x10000, 2) is two zero bytes. A count above 8 would
// shift a 64-bit value by 64 or more, which C++ leaves undefined.
std::string le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

struct HandEntry {
  std::string name;
  std::string data;
  // Goes into the central record alone; build() writes an extra length of 0 in the local header.
  std::string central_extra;
};

// An archive of stored entries, every record written here, so the end
// records can be shaped freely. Recorded offsets count from the first local
// header, as a stub put in front of an archive leaves them.
struct HandArchive {
  // Joined on after every offset has been computed, so it shifts the records without changing any
  // recorded number.
  std::string prefix;
  std::vector<HandEntry> entries;
  bool zip64 = false;             // ZIP64 end records, all-ones end record
  std::uint32_t locator_disks = 1;
  // What a ZIP64 end record declares as its size leaves out its signature and the size field
  // itself: 56 - 12 = 44. Changing it alters the declared number, while the bytes written stay the
  // same.
  std::uint64_t zip64_record_size = 44;
  // Writes a signature that is off by one, leaving an end record and locator that point to
  // something no reader recognises as a ZIP64 record.
  bool break_zip64_signature = false;

  // Appends local records, central records and end records in that order, since each group records
  // positions or sizes measured from the ones before it.
  std::string build() const {
    std::string body;
    std::vector<std::uint64_t> offsets;
    for (const auto& e : entries) {
      // Taken before the header is appended, so it is the header's start. In plain() the first
      // record is 30 + 5 + 5 = 40 bytes, which puts the second at 40.
      offsets.push_back(body.size());
      // Method 0 means stored, hence the same size twice. The date 0x21 is (1 << 5) | 1, the first
      // of January 1980; an all-zero date would have no valid month or day.
      body += le(detail::local_header_sig, 4) + le(20, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0x21, 2) +
              le(crc32_of(e.data), 4) + le(e.data.size(), 4) + le(e.data.size(), 4) + le(e.name.size(), 2) +
              le(0, 2) + e.name + e.data;
    }
    // For plain() this is 40 + 39 = 79, the end of the second local record.
    const std::uint64_t cd_offset = body.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      // The 3 in the high byte of the first version field marks a Unix host, which gives the upper
      // half of the external attributes its meaning as a file mode, here a regular file with 0644.
      body += le(detail::central_header_sig, 4) + le((3 << 8) | 20, 2) + le(20, 2) + le(0, 2) + le(0, 2) + le(0, 2) +
              le(0x21, 2) + le(crc32_of(e.data), 4) + le(e.data.size(), 4) + le(e.data.size(), 4) +
              le(e.name.size(), 2) + le(e.central_extra.size(), 2) + le(0, 2) + le(0, 2) + le(0, 2) +
              le(0100644u << 16, 4) + le(offsets[i], 4) + e.name + e.central_extra;
    }
    // Must be measured before the end records are appended. For plain() it is two records of 46 +
    // 5 bytes, 102 in all.
    const std::uint64_t cd_size = body.size() - cd_offset;
    const std::uint64_t n = entries.size();
    if (zip64) {
      // The locator records this position without the prefix. In with_zip64() it is 79 + 102 =
      // 181; behind 100 bytes of prefix the record really sits at 281.
      const std::uint64_t record = body.size();
      body += le(break_zip64_signature ? 0x06064b51 : detail::zip64_eocd_sig, 4) + le(zip64_record_size, 8) +
              le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) + le(n, 8) + le(n, 8) + le(cd_size, 8) + le(cd_offset, 8);
      body += le(detail::zip64_locator_sig, 4) + le(0, 4) + le(record, 8) + le(locator_disks, 4);
      // The all-ones fields send a reader to the ZIP64 record for the real count, size and offset.
      body += le(detail::eocd_sig, 4) + le(0, 2) + le(0, 2) + le(0xFFFF, 2) + le(0xFFFF, 2) + le(0xFFFFFFFF, 4) +
              le(0xFFFFFFFF, 4) + le(0, 2);
    } else {
      body += le(detail::eocd_sig, 4) + le(0, 2) + le(0, 2) + le(n, 2) + le(n, 2) + le(cd_size, 4) +
              le(cd_offset, 4) + le(0, 2);
    }
    return prefix + body;
  }
};

// Ends with the bytes a ZIP64 locator starts with: an extra field of
// another kind whose last 20 bytes are "PK\x06\x07", a zero disk, offset 0
// (where the first local header sits) and one disk.
std::string locator_lookalike_extra() {
  // The four fields add up to 20 bytes, exactly a locator's length. With the id and length in
  // front, the whole extra field takes 24.
  const std::string fake = le(detail::zip64_locator_sig, 4) + le(0, 4) + le(0, 8) + le(1, 4);
  return le(0xCAFE, 2) + le(fake.size(), 2) + fake;
}

// The locate test counts on two entries and on "a.txt" holding "alpha", so changes here must be
// carried over there.
HandArchive plain() { return {.entries = {{"a.txt", "alpha", ""}, {"b.txt", "beta", ""}}}; }
// The extra field has to be on the last entry: its central record ends with that field and the end
// record follows at once, which puts the fake in the very place where a locator is looked for.
HandArchive lookalike() { return {.entries = {{"a.txt", "alpha", ""}, {"b.txt", "beta", locator_lookalike_extra()}}}; }
HandArchive with_zip64() {
  auto a = plain();
  a.zip64 = true;
  return a;
}

// The bytes the reader hands over for an archive without a comment.
ArchiveTail tail_of(const std::string& archive) {
  // Needs an archive that is at least an end record long and has no comment, because the end
  // record is taken to be the last bytes. A shorter input would wrap the unsigned subtraction
  // below.
  auto bytes = to_bytes(archive);
  // Does no range check itself; the comparisons ahead of the later calls keep each range inside
  // the archive.
  auto placed = [&](std::uint64_t offset, std::size_t count) {
    return PlacedBytes{offset, std::vector<std::byte>(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                                      bytes.begin() + static_cast<std::ptrdiff_t>(offset + count))};
  };
  ArchiveTail tail;
  tail.archive_size = bytes.size();
  const std::uint64_t eocd = bytes.size() - detail::eocd_size;
  tail.end_record = placed(eocd, detail::eocd_size);
  // Without room for a locator there is nothing more to hand over, as in an empty archive that is
  // just an end record at offset 0.
  if (eocd < detail::zip64_locator_size) return tail;
  const std::uint64_t loc = eocd - detail::zip64_locator_size;
  tail.locator = placed(loc, detail::zip64_locator_size);
  // The locator bytes are handed over even when the signature is wrong; the two ZIP64 candidates
  // are added when it matches.
  if (detail::le32(tail.locator->bytes.data()) != detail::zip64_locator_sig) return tail;
  const std::uint64_t recorded = detail::le64(tail.locator->bytes.data() + 8);
  // The first comparison keeps loc - recorded from wrapping. In lookalike() the fake passes both:
  // loc is 185 and the recorded offset 0, so the first local header is handed over as a candidate
  // record for the code under test to turn down.
  if (recorded <= loc && loc - recorded >= detail::zip64_eocd_size) {
    tail.zip64_at_recorded = placed(recorded, detail::zip64_eocd_size);
  }
  // Finds the record when data in front has made the recorded offset too small. With a 100-byte
  // prefix the locator is at 337, so this candidate starts at 281, while the recorded 181 points
  // into the directory.
  if (loc >= detail::zip64_eocd_size) tail.zip64_before_locator = placed(loc - detail::zip64_eocd_size, detail::zip64_eocd_size);
  return tail;
}

struct LocateCase {
  const char* what;
  HandArchive archive;
  ZipReadOptions options;
  // Refusals: the kind and the message; acceptances: the layout.
  std::optional<ZipErrorKind> kind;
  const char* message = "";
  bool zip64 = false;
  // Compared with the prefix_length found, which must be 0 when nothing stands in front.
  std::uint64_t prefix = 0;
};

std::vector<LocateCase> locate_cases() {
  auto zip64_prefixed = with_zip64();
  // The length shows up again in the expected message and prefix, as do the 7 bytes of the stub
  // below.
  zip64_prefixed.prefix = std::string(100, 'S');
  auto plain_prefixed = plain();
  plain_prefixed.prefix = "MZ stub";
  auto no_record = with_zip64();
  no_record.break_zip64_signature = true;
  auto short_record = with_zip64();
  short_record.zip64_record_size = 20;
  auto long_record = with_zip64();
  // The record starts at 181, so a declared 200 would end it at 181 + 12 + 200 = 393, far beyond
  // the locator at 237. The 20 above fails the other way, being less than the 44 bytes of fixed
  // fields.
  long_record.zip64_record_size = 200;
  auto spanned = with_zip64();
  spanned.locator_disks = 2;
  // The look-alike is also tried with ZIP64 refused: a locator signature by itself must not make
  // an archive count as ZIP64, or a valid plain archive would be turned away.
  return {
      {"plain archive", plain(), {}, {}, "", false, 0},
      {"locator look-alike at the end of an extra field", lookalike(), {}, {}, "", false, 0},
      {"look-alike while ZIP64 is refused", lookalike(), {.allow_zip64 = false}, {}, "", false, 0},
      {"real ZIP64 end records", with_zip64(), {}, {}, "", true, 0},
      {"real ZIP64 while ZIP64 is refused", with_zip64(), {.allow_zip64 = false}, ZipErrorKind::not_allowed,
       "ZIP64 archives are not accepted"},
      {"ZIP64 with data in front", zip64_prefixed, {}, ZipErrorKind::not_allowed,
       "the archive has 100 bytes of data in front of it"},
      {"ZIP64 with data in front, allowed", zip64_prefixed, {.allow_prefix_data = true}, {}, "", true, 100},
      {"plain with data in front", plain_prefixed, {}, ZipErrorKind::not_allowed,
       "the archive has 7 bytes of data in front of it"},
      {"plain with data in front, allowed", plain_prefixed, {.allow_prefix_data = true}, {}, "", false, 7},
      {"end record calls for ZIP64 that is not there", no_record, {}, ZipErrorKind::invalid_archive,
       "ZIP64 end-of-central-directory record not found"},
      {"ZIP64 record shorter than its fields", short_record, {}, ZipErrorKind::invalid_archive,
       "ZIP64 end-of-central-directory record has a wrong size"},
      {"ZIP64 record running into the locator", long_record, {}, ZipErrorKind::invalid_archive,
       "ZIP64 end-of-central-directory record has a wrong size"},
      {"locator of a spanned archive", spanned, {}, ZipErrorKind::unsupported,
       "multi-volume (spanned) archives are not supported"},
      {"more entries than allowed", plain(), {.max_entries = 1}, ZipErrorKind::limit_exceeded,
       "the archive has 2 entries, more than the 1 allowed"},
  };
}

TEST(ZipCentralDirectory, LocatesTheDirectoryFromTheEndRecords) {
  for (const auto& c : locate_cases()) {
    const std::string archive = c.archive.build();
    auto info = locate_central_directory(tail_of(archive), c.options);
    if (c.kind) {
      ASSERT_FALSE(info) << c.what;
      EXPECT_EQ(info.error().kind(), *c.kind) << c.what;
      // The full text is compared, so rewording a message in the library means changing the table
      // too.
      EXPECT_EQ(info.error().message(), c.message) << c.what;
      continue;
    }
    ASSERT_TRUE(info) << c.what << ": " << info.error().display();
    EXPECT_EQ(info->zip64, c.zip64) << c.what;
    EXPECT_EQ(info->prefix_length, c.prefix) << c.what;
    EXPECT_EQ(info->entries_total, 2u) << c.what;
    // The whole archive, read through the reader, agrees.
    const auto bytes = to_bytes(archive);
    // Accepted cases go through the reader with the same options. The first entry's recorded
    // offset is 0, so in the prefixed cases its data comes out right only if the prefix is added
    // to that offset.
    auto opened = ZipArchive::open_bytes(bytes, c.options);
    ASSERT_TRUE(opened) << c.what << ": " << opened.error().display();
    auto a = opened->read_entry(*opened->find("a.txt"));
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(to_string(*a), "alpha") << c.what;
  }
}

TEST(ZipCentralDirectory, LocatorLookalikeArchiveOpensAsOtherReadersOpenIt) {
  TempDir dir;
  const auto path = dir / "lookalike.zip";
  ridod::testing::write_bytes(path, lookalike().build());
  // Python's zipfile serves as the independent judge that this archive is valid before our own
  // reader is tried on it.
  auto run = run_python(dir.path(), R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(z.read("a.txt").decode(), z.read("b.txt").decode())
)PY",
                        shell_quote(path.string()));
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output, "alpha beta\n");
  auto archive = ZipArchive::open_file(path);
  ASSERT_TRUE(archive) << archive.error().display();
  EXPECT_FALSE(archive->info().zip64);
  // Entry 1 is the one whose central record carries the look-alike, so its record has to survive
  // parsing as well.
  auto b = archive->read_entry(1);
  ASSERT_TRUE(b);
  EXPECT_EQ(to_string(*b), "beta");
}

// Fills `info` by the locate step and returns the cd_size bytes at cd_start, the pair
// read_central_directory takes. That lets the record checks run without the reader around them.
std::vector<std::byte> directory_bytes(const std::string& archive, ZipArchiveInfo& info) {
  auto located = locate_central_directory(tail_of(archive), {.allow_duplicate_names = true});
  EXPECT_TRUE(located);
  info = *located;
  const auto bytes = to_bytes(archive);
  return {bytes.begin() + static_cast<std::ptrdiff_t>(info.cd_start),
          bytes.begin() + static_cast<std::ptrdiff_t>(info.cd_start + info.cd_size)};
}

TEST(ZipCentralDirectory, ChecksEveryCentralRecord) {
  struct Case {
    const char* what;
    std::vector<HandEntry> entries;
    ZipReadOptions options;
    const char* refusal;  // nullptr: read
  };
  // A ZIP64 extra field with no values is acceptable here because the record's sizes and offset
  // are ordinary 32-bit numbers, so none has to come from it.
  const std::string zip64_without_values = le(detail::zip64_extra_id, 2) + le(0, 2);
  // In the malformed case the extra field declares 9 bytes of data and has 2, though the record's
  // own extra length is right.
  const Case cases[] = {
      {"two entries", {{"a", "1", ""}, {"b", "2", ""}}, {}, nullptr},
      {"a name twice", {{"a", "1", ""}, {"a", "2", ""}}, {}, "the archive holds the entry name \"a\" twice"},
      {"a name twice, allowed", {{"a", "1", ""}, {"a", "2", ""}}, {.allow_duplicate_names = true}, nullptr},
      {"extra field running past its record", {{"a", "1", le(0x7777, 2) + le(9, 2) + "xy"}}, {},
       "entry \"a\" has a malformed extra field"},
      {"empty ZIP64 extra field", {{"a", "1", zip64_without_values}}, {}, nullptr},
  };
  for (const auto& c : cases) {
    HandArchive hand{.entries = c.entries};
    ZipArchiveInfo info;
    const auto directory = directory_bytes(hand.build(), info);
    auto read = read_central_directory(directory, info, c.options);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error().message(), c.refusal) << c.what;
    } else {
      ASSERT_TRUE(read) << c.what << ": " << read.error().display();
      // With duplicates allowed both entries must be kept, not merged into one.
      EXPECT_EQ(read->entries.size(), c.entries.size()) << c.what;
    }
  }
  // A directory cut short of its recorded size.
  ZipArchiveInfo info;
  const auto directory = directory_bytes(plain().build(), info);
  // `info` still gives the full 102 bytes while 101 are passed, so the last name lacks its final
  // byte.
  auto cut = read_central_directory(std::span(directory).first(directory.size() - 1), info, {});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), ZipErrorKind::invalid_archive);
}

TEST(ZipCentralDirectory, RefusesAnEntryWhoseDeclaredBoundsReachPastTheDirectory) {
  // One stored entry "a" holding "alpha": its local header (30 + 1 bytes)
  // and data end at 36, where the directory starts. Every case declares an
  // offset or compressed size whose sum with the others passes 36, most of
  // them by wrapping round 2^64 to a small number.
  constexpr std::uint64_t top = UINT64_MAX;
  RawArchive inner;
  inner.entries = {stored_entry("a", "alpha")};
  // 30 + 1 + 5 = 36 bytes: the local header, the name and the data, without the directory behind
  // them.
  const std::string lone_local_record = inner.build().substr(0, 36);
  struct Case {
    const char* what;
    bool zip64;
    // When empty, the entry keeps the sizes stored_entry gave it.
    std::optional<std::uint64_t> compressed;
    std::optional<std::uint64_t> offset;
    std::string prefix;
  };
  // The data starts at 31, so a size of top - 30 = 2^64 - 31 ends it at 0 and top - 25 ends it at
  // 5. The size 7 ends at 38, or at 37 if the name were empty. The wrapped offset is 2^64 - 36,
  // which the 36-byte prefix brings to 0. 0xFFFFFFFE is the largest 32-bit size that does not call
  // for a ZIP64 value.
  const Case cases[] = {
      {"ZIP64 compressed size 2^64 - 1", true, top, {}, ""},
      {"ZIP64 compressed size bringing the data's end round to 0", true, top - 30, {}, ""},
      {"ZIP64 compressed size bringing the data's end round to 5", true, top - 25, {}, ""},
      {"ZIP64 compressed size past the directory even behind an empty name", true, 7, {}, ""},
      {"ZIP64 offset 2^64 - 1", true, {}, top, ""},
      {"ZIP64 offset 2^64 - 31, its header's end round to 0", true, {}, top - 30, ""},
      {"ZIP64 offset that comes round, past the prefix, to a copy of the header in it", true, {},
       (top - lone_local_record.size()) + 1, lone_local_record},
      {"32-bit compressed size 2^32 - 2", false, 0xFFFFFFFEu, {}, ""},
      {"32-bit offset past the directory", false, {}, 1000, ""},
  };
  const ZipReadOptions strict{.allow_prefix_data = true};
  // With the local header check off, a mismatch between the two headers cannot be what refuses the
  // entry; the bounds check has to do it alone.
  const ZipReadOptions lenient{.allow_prefix_data = true, .allow_duplicate_names = true, .check_local_headers = false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawArchive raw;
    raw.prefix = c.prefix;
    RawEntry e = stored_entry("a", "alpha");
    e.zip64 = c.zip64;
    // Both sizes change together, since a stored entry's sizes must agree and a difference could
    // be refused for another reason.
    if (c.compressed) e.compressed_size = e.uncompressed_size = *c.compressed;
    e.recorded_offset = c.offset;
    raw.entries = {e};
    const std::string archive = raw.build();
    const auto bytes = to_bytes(archive);
    auto info = locate_central_directory(tail_of(archive), lenient);
    // The end records are sound in every case, so locating must succeed and the refusal must come
    // from the entry.
    ASSERT_TRUE(info) << info.error().display();
    const auto directory = std::span(bytes).subspan(info->cd_start, info->cd_size);
    auto read = read_central_directory(directory, *info, lenient);
    EXPECT_FALSE(read);
    if (!read) {
      EXPECT_EQ(read.error().message(), "entry \"a\" runs past the central directory");
    }
    for (const auto& options : {strict, lenient}) {
      auto opened = ZipArchive::open_bytes(bytes, options);
      // If an archive is opened after all, the message shows the size and offset that were let
      // through.
      ASSERT_FALSE(opened) << "opened with " << opened->entry(0).compressed_size << " compressed bytes at "
                           << opened->entry(0).local_header_offset;
      EXPECT_EQ(opened.error().kind(), ZipErrorKind::invalid_archive) << opened.error().display();
    }
  }
  // The same entry with honest ZIP64 values opens and reads either way.
  RawArchive honest;
  RawEntry e = stored_entry("a", "alpha");
  e.zip64 = true;
  honest.entries = {e};
  const auto bytes = to_bytes(honest.build());
  for (const auto& options : {strict, lenient}) {
    auto opened = ZipArchive::open_bytes(bytes, options);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_TRUE(opened->entry(0).zip64_extra);
    auto a = opened->read_entry(0);
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(to_string(*a), "alpha");
  }
}

TEST(ZipCentralDirectory, InjectedReadFaultsReachArchiveReads) {
  TempDir dir;
  const auto path = dir / "faults.zip";
  ridod::testing::write_bytes(path, plain().build());
  platform::ScopedFaults faults;
  // Opening: the end records are read through the file layer.
  platform::arm_fault(platform::FsOp::read, path, 33);
  // The armed fault is used up by this failed opening, which is why the same file opens further
  // down.
  auto refused = ZipArchive::open_file(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ZipErrorKind::io);
  ASSERT_TRUE(refused.error().io());
  EXPECT_EQ(refused.error().io()->os_code(), 33);

  // Reading an entry of an archive already open.
  auto archive = ZipArchive::open_file(path);
  ASSERT_TRUE(archive) << archive.error().display();
  // Armed after opening, or the opening would meet the fault instead. The code differs from the
  // first one, so a leftover of that fault could not pass for this one.
  platform::arm_fault(platform::FsOp::read, path, 23);
  auto entry = archive->read_entry(0);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().kind(), ZipErrorKind::io);
  ASSERT_TRUE(entry.error().io());
  EXPECT_EQ(entry.error().io()->os_code(), 23);
  // The fault was consumed; the next read succeeds.
  auto again = archive->read_entry(0);
  // A failed read must leave the open archive usable, without opening it again.
  ASSERT_TRUE(again);
  EXPECT_EQ(to_string(*again), "alpha");
}

}  // namespace
}  // namespace ridod::zip

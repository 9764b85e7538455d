// Archives built to mislead: lying sizes, overlapping and duplicated
// records, truncation, bombs, prefix data, bad names and encryption flags.
#include <gtest/gtest.h>

#include "core/zip/extract.hpp"
#include "core/zip/reader.hpp"
#include "core/zip/writer.hpp"
#include "core/zip/zip_test_support.hpp"

namespace ridod::zip {
namespace {

using namespace testing;

// Opens archive bytes with the strict defaults unless options say otherwise. The source is a
// temporary here, so callers depend on the returned archive to keep it alive.
ZipResult<ZipArchive> open_text(const std::string& bytes, const ZipReadOptions& options = {}) {
  return ZipArchive::open(owned_memory_source(to_bytes(bytes)), options);
}

// Reads an entry through the cap and returns the bytes or the error.
ZipResult<std::string> read_capped(const ZipArchive& archive, std::size_t index) {
  auto reader = archive.open_entry(index);
  if (!reader) return fail(std::move(reader).error());
  std::vector<std::byte> out;
  // On a read error the bytes gathered so far are dropped and just the error is returned.
  RIDOD_TRY_VOID(reader->read_to_end(out));
  return to_string(out);
}

TEST(ZipHostile, DeclaredSizeSmallerThanDataStopsOneBytePastIt) {
  // The page check relies on this: a short declared size yields exactly
  // declared + 1 bytes and no error; the caller compares the count.
  const std::string data = text_data(100'000);
  RawEntry e;
  e.name = "bomb.txt";
  e.method = 8;
  e.data = raw_deflate(data);
  e.compressed_size = e.data.size();
  e.uncompressed_size = 10;
  // Covers the full 100000 bytes, so the checksum is right for the real content and the short size
  // is the single lie.
  e.crc = crc32_of(data);
  RawArchive raw;
  raw.entries = {e};
  auto archive = open_text(raw.build());
  ASSERT_TRUE(archive) << archive.error().display();
  auto capped = read_capped(*archive, 0);
  ASSERT_TRUE(capped);
  // Ten declared bytes plus one: the extra byte is what tells a caller that the entry is longer
  // than it claims.
  EXPECT_EQ(capped->size(), 11u);
  // read_entry makes that comparison itself, so the same entry that passed the capped read is an
  // error here.
  auto strict = archive->read_entry(0);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind(), ZipErrorKind::size_mismatch);
}

TEST(ZipHostile, DeclaredSizeLargerThanDataAndBadCrcAreReadErrors) {
  struct Case {
    const char* what;
    std::uint64_t declared;
    std::uint32_t crc_xor;
    ZipErrorKind kind;
  };
  const std::string data = text_data(5000);
  // The first case has a correct checksum but 1000 bytes too few, the second the right length but
  // one flipped checksum bit, so each error kind has a single possible cause.
  const Case cases[] = {
      {"longer declared", 6000, 0, ZipErrorKind::size_mismatch},
      {"wrong crc", 5000, 1, ZipErrorKind::checksum_mismatch},
  };
  for (const auto& c : cases) {
    RawEntry e;
    e.name = "a";
    e.method = 8;
    e.data = raw_deflate(data);
    e.compressed_size = e.data.size();
    e.uncompressed_size = c.declared;
    e.crc = crc32_of(data) ^ c.crc_xor;
    RawArchive raw;
    raw.entries = {e};
    auto archive = open_text(raw.build());
    ASSERT_TRUE(archive) << c.what;
    // Unlike a declared size that is too short, these two lies surface as errors from the capped
    // read itself.
    auto read = read_capped(*archive, 0);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().kind(), c.kind) << c.what;
  }
}

TEST(ZipHostile, StreamingAnEntryFailsEveryLieAndNeverHandsOnMoreThanDeclared) {
  struct Case {
    const char* what;
    std::string content;
    std::uint64_t declared;
    std::uint32_t crc_xor;
    std::optional<ZipErrorKind> refusal;  // none: the whole entry arrives
  };
  const std::string text = text_data(300'000);
  // Deflates to very little, so a small compressed entry would yield 8 MiB if nothing stopped it.
  const std::string zeros(std::size_t{8} << 20, '\0');
  // The off-by-one cases test the exact boundary on both sides. In the last case size and checksum
  // are both wrong, and the size must be the one reported.
  const Case cases[] = {
      {"honest", text, text.size(), 0, std::nullopt},
      {"8 MiB of zeros declared as 100 bytes", zeros, 100, 0, ZipErrorKind::size_mismatch},
      {"one byte more than declared", text, text.size() - 1, 0, ZipErrorKind::size_mismatch},
      {"one byte less than declared", text, text.size() + 1, 0, ZipErrorKind::size_mismatch},
      {"wrong CRC-32", text, text.size(), 0x80, ZipErrorKind::checksum_mismatch},
      {"wrong CRC-32 and one byte more", text, text.size() - 1, 0x80, ZipErrorKind::size_mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawEntry e;
    e.name = "a.bin";
    e.method = 8;
    e.data = raw_deflate(c.content);
    e.compressed_size = e.data.size();
    e.uncompressed_size = c.declared;
    // An XOR with zero leaves the true checksum; 0x80 flips one bit of it.
    e.crc = crc32_of(c.content) ^ c.crc_xor;
    RawArchive raw;
    raw.entries = {e};
    auto archive = open_text(raw.build());
    ASSERT_TRUE(archive) << archive.error().display();
    std::string received;
    // Smaller than the 300000-byte text, so that entry takes at least five pieces and the count
    // has to carry over between them.
    std::vector<std::byte> buffer(64 << 10);
    auto streamed = stream_entry(*archive, 0, buffer, [&](std::span<const std::byte> piece) -> ZipResult<void> {
      received += to_string(piece);
      return ok;
    });
    // Checked before the outcome, because a refused stream may already have handed on pieces; even
    // then the sink must not have seen more than the declared size.
    EXPECT_LE(received.size(), c.declared);
    if (c.refusal) {
      ASSERT_FALSE(streamed);
      EXPECT_EQ(streamed.error().kind(), *c.refusal) << streamed.error().display();
    } else {
      ASSERT_TRUE(streamed) << streamed.error().display();
      // On success the result is the number of bytes streamed.
      EXPECT_EQ(*streamed, c.content.size());
      EXPECT_TRUE(received == c.content);
    }
  }
}

TEST(ZipHostile, StreamingStopsAtTheSinksFailureAndRefusesACappedReader) {
  RawArchive raw;
  raw.entries = {stored_entry("a", text_data(10'000))};
  auto archive = open_text(raw.build());
  ASSERT_TRUE(archive);
  // One tenth of the entry, so at least ten pieces are due and the third is certain to come.
  std::vector<std::byte> buffer(1000);
  int pieces = 0;
  auto stopped = stream_entry(*archive, 0, buffer, [&](std::span<const std::byte>) -> ZipResult<void> {
    if (++pieces == 3) return fail(ZipError(ZipErrorKind::io, "disk full"));
    return ok;
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "disk full");
  // The count stays at three, so the sink is not called again after it has failed.
  EXPECT_EQ(pieces, 3);
  // A reader capped below the entry would end early as if it were whole.
  auto capped = archive->open_entry(0, 10);
  // Opening with a cap of 10 is allowed; it is stream_entry that turns such a reader down.
  ASSERT_TRUE(capped);
  auto refused = stream_entry(*capped, archive->entry(0), buffer, [](std::span<const std::byte>) -> ZipResult<void> {
    return ok;
  });
  ASSERT_FALSE(refused);
  // The kind is usage because the caller passed an unsuitable reader; the archive itself is in
  // order.
  EXPECT_EQ(refused.error().kind(), ZipErrorKind::usage);
}

TEST(ZipHostile, StoredEntryWithTwoSizesIsRefused) {
  RawEntry e = stored_entry("a", "hello");
  // Stored data is not compressed, so both sizes should agree, but here they are 5 and 3. The
  // archive opens, and the conflict is reported when the entry is.
  e.uncompressed_size = 3;
  RawArchive raw;
  raw.entries = {e};
  auto archive = open_text(raw.build());
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->open_entry(0).error().kind(), ZipErrorKind::invalid_archive);
}

TEST(ZipHostile, CompressedSizePastTheDirectoryIsRefused) {
  RawEntry e = stored_entry("a", "hello");
  // Both sizes are changed together, so they agree with each other and the range check has to find
  // the lie: 500 bytes do not fit between the header and the directory. That is known from the
  // records, so opening fails.
  e.compressed_size = e.uncompressed_size = 500;
  RawArchive raw;
  raw.entries = {e};
  auto archive = open_text(raw.build());
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().kind(), ZipErrorKind::invalid_archive);
}

TEST(ZipHostile, OverlappingEntriesAreRefused) {
  // Two directory records share one local header (the overlap trick of
  // non-recursive bombs); with distinct names they must still fail.
  RawArchive raw;
  raw.entries = {stored_entry("a", text_data(1000)), stored_entry("x", text_data(1000))};
  // Makes the second directory record agree with the shared local header, which is named "a". With
  // duplicate names allowed as well, the overlap is what remains to refuse.
  raw.entries[1].central_name = "a";
  // The first record keeps its own offset, while the second points at the local header of entry 0.
  raw.point_at = {-1, 0};
  ZipReadOptions lenient;
  lenient.allow_duplicate_names = true;
  auto archive = open_text(raw.build(), lenient);
  ASSERT_FALSE(archive);
  EXPECT_NE(archive.error().display().find("overlap"), std::string::npos) << archive.error().display();

  // Entry data that runs over the next local header.
  RawArchive spill;
  spill.entries = {stored_entry("a", "0123456789"), stored_entry("b", "abc")};
  // Ten bytes are claimed as twenty, so the data of "a" would run into the local header of "b".
  spill.entries[0].compressed_size = spill.entries[0].uncompressed_size = 20;
  auto spilled = open_text(spill.build());
  ASSERT_FALSE(spilled);
  EXPECT_NE(spilled.error().display().find("overlap"), std::string::npos) << spilled.error().display();
}

TEST(ZipHostile, DuplicatedCentralDirectory) {
  RawArchive raw;
  raw.entries = {stored_entry("a", "1"), stored_entry("b", "2")};
  // Writes the directory twice, giving the records a, b, a, b over two local headers.
  raw.central_copies = 2;
  const std::string bytes = raw.build();
  auto strict = open_text(bytes);
  ASSERT_FALSE(strict);
  // By default the repeated names are refused, before the overlap matters to the result.
  EXPECT_EQ(strict.error().kind(), ZipErrorKind::not_allowed);
  ZipReadOptions lenient;
  lenient.allow_duplicate_names = true;
  auto overlapping = open_text(bytes, lenient);
  ASSERT_FALSE(overlapping) << "each local header is claimed twice";
  // Without the local header check the shared headers go unnoticed, so the archive opens with all
  // four records.
  lenient.check_local_headers = false;
  auto loose = open_text(bytes, lenient);
  ASSERT_TRUE(loose) << loose.error().display();
  EXPECT_EQ(loose->size(), 4u);
  EXPECT_EQ(loose->distinct_name_count(), 2u);
  // "b" stands at index 1 and again at 3; find returns the first.
  EXPECT_EQ(loose->find("b"), 1u);
}

TEST(ZipHostile, EveryTruncationFailsCleanly) {
  auto writer = ZipWriter::in_memory();
  ASSERT_TRUE(writer.add("a.txt", to_bytes(text_data(3000)), {}));
  ASSERT_TRUE(writer.add("b.txt", to_bytes(text_data(3000, 2)), {}));
  ASSERT_TRUE(writer.finish());
  const std::string whole = to_string(writer.bytes());
  // Tries each length below 100 and within the last 199 bytes, where the end record sits, and
  // steps by 37 in between to save time. The full length is left out, since that archive is valid.
  for (std::size_t cut = 0; cut < whole.size(); cut += (cut < 100 || whole.size() - cut < 200) ? 1 : 37) {
    const std::string part = whole.substr(0, cut);
    auto archive = open_text(part);
    if (!archive) continue;  // refused outright: fine
    // A cut that leaves a readable directory must still refuse the data.
    bool all_good = true;
    // Stops reading at the first entry that fails.
    for (std::size_t i = 0; i < archive->size(); ++i) all_good = all_good && read_capped(*archive, i).has_value();
    // A cut may leave something that opens, but not both entries with intact data.
    EXPECT_FALSE(all_good && archive->size() == 2) << "cut at " << cut;
  }
  // The end record claims a directory of another size than there is.
  for (std::uint32_t cd_size : {20u, 1000u, 0xFFFFFFF0u}) {
    RawArchive raw;
    raw.entries = {stored_entry("a", "1"), stored_entry("b", "2")};
    // 20 is shorter than one directory record, 1000 is more than this tiny archive holds, and
    // 0xFFFFFFF0 is close to the 32-bit limit, where adding an offset could wrap.
    raw.eocd_cd_size = cd_size;
    EXPECT_FALSE(open_text(raw.build())) << cd_size;
  }
  RawArchive counted;
  counted.entries = {stored_entry("a", "1"), stored_entry("b", "2")};
  // The end record promises three entries while the directory holds two.
  counted.eocd_count = 3;
  EXPECT_EQ(open_text(counted.build()).error().kind(), ZipErrorKind::invalid_archive);
}

TEST(ZipHostile, PrefixDataIsReportedAndRefusedUnlessAllowed) {
  RawArchive raw;
  raw.prefix = "MZ-stub-of-a-self-extractor";
  raw.entries = {stored_entry("a", "hello")};
  const std::string bytes = raw.build();
  auto strict = open_text(bytes);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind(), ZipErrorKind::not_allowed);
  ZipReadOptions lenient;
  lenient.allow_prefix_data = true;
  auto archive = open_text(bytes, lenient);
  ASSERT_TRUE(archive) << archive.error().display();
  EXPECT_EQ(archive->info().prefix_length, raw.prefix.size());
  // cd_offset is the value stored in the archive, which does not count the prefix; cd_start is the
  // real position in the file. With this 27-byte prefix a stored offset of 36 would mean a start
  // at 63.
  EXPECT_EQ(archive->info().cd_start, archive->info().cd_offset + raw.prefix.size());
  // Local header offsets need the same shift, so reading the entry shows that it is applied there
  // too.
  EXPECT_EQ(to_string(*archive->read_entry(0)), "hello");
}

TEST(ZipHostile, CommentMustReachTheEndExactly) {
  RawArchive raw;
  raw.entries = {stored_entry("a", "1")};
  raw.comment = "a comment";
  const std::string bytes = raw.build();
  auto archive = open_text(bytes);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->info().comment_length, 9);
  // The fixed part of the end record is 22 bytes and the comment 9, and together they must end
  // exactly at the last byte.
  EXPECT_EQ(archive->info().eocd_offset + 22 + 9, bytes.size());
  EXPECT_FALSE(open_text(bytes + "trailing")) << "bytes after the comment";
  EXPECT_FALSE(open_text(bytes.substr(0, bytes.size() - 1))) << "comment cut short";
}

TEST(ZipHostile, EncryptedAndUnknownMethodEntriesAreDetected) {
  struct Case {
    const char* what;
    std::uint16_t flags;
    std::uint16_t method;
    ZipErrorKind kind;
    const char* text;
  };
  // Bit 0 marks encryption and 0x0041 adds bit 6 for the strong kind. The AES case sets no flag,
  // so method 99 alone has to give it away, and must not be reported as an unknown method.
  const Case cases[] = {
      {"traditional", 0x0001, 0, ZipErrorKind::encrypted, "encrypted"},
      {"strong", 0x0041, 0, ZipErrorKind::encrypted, "encrypted"},
      {"aes", 0, 99, ZipErrorKind::encrypted, "encrypted"},
      {"unknown method", 0, 7, ZipErrorKind::unsupported, "compression method 7"},
  };
  for (const auto& c : cases) {
    RawEntry e = stored_entry("secret", "xxxx");
    e.flags = c.flags;
    e.method = c.method;
    RawArchive raw;
    raw.entries = {e};
    auto archive = open_text(raw.build());
    // The archive opens and can be listed; the refusal waits until the entry is opened.
    ASSERT_TRUE(archive) << c.what << ": " << archive.error().display();
    auto opened = archive->open_entry(0);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().kind(), c.kind) << c.what;
    EXPECT_NE(opened.error().display().find(c.text), std::string::npos) << opened.error().display();
  }
}

TEST(ZipHostile, NamesAndKindsAreExposedAsStored) {
  struct Case {
    std::string raw_name;
    std::uint16_t flags;
    std::uint16_t made_by;
    std::uint32_t external;
    std::string name;
    EntryKind kind;
  };
  // Without the UTF-8 flag 0x0800 names are read as code page 437, where 0x81 is ü and 0x9c is £.
  // The value 0x410 joins the folder bit 0x10 with the link bit 0x400, and the link wins. A name
  // ending in a slash or backslash counts as a folder.
  const Case cases[] = {
      {"../../etc/passwd", 0, 3 << 8, 0100644u << 16, "../../etc/passwd", EntryKind::file},
      {"\x81\x9c.txt", 0, 0, 0, "ü£.txt", EntryKind::file},
      {"\xc3\xbc.txt", 0x0800, 3 << 8, 0, "ü.txt", EntryKind::file},
      {"link", 0, 3 << 8, 0120777u << 16, "link", EntryKind::link},
      {"fifo", 0, 3 << 8, 0010644u << 16, "fifo", EntryKind::other},
      {"dir/", 0, 0, 0x10, "dir/", EntryKind::directory},
      {"dir2", 0, 0, 0x10, "dir2", EntryKind::directory},
      {"junction", 0, 0, 0x410, "junction", EntryKind::link},
      {"win\\style\\", 0, 0, 0, "win\\style\\", EntryKind::directory},
      {"dosfile", 0, 0, 0x20, "dosfile", EntryKind::file},
  };
  RawArchive raw;
  for (const auto& c : cases) {
    RawEntry e = stored_entry(c.raw_name, "");
    e.flags = c.flags;
    e.version_made_by = c.made_by;
    e.external_attributes = c.external;
    raw.entries.push_back(e);
  }
  auto archive = open_text(raw.build());
  ASSERT_TRUE(archive) << archive.error().display();
  // Entries keep the order of the table, so one index serves for both.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const ZipEntry& e = archive->entry(i);
    // The stored bytes stay available beside the decoded name, even where the two differ.
    EXPECT_EQ(e.raw_name, cases[i].raw_name);
    EXPECT_EQ(e.name, cases[i].name);
    EXPECT_EQ(e.kind(), cases[i].kind) << cases[i].name;
  }
  // A name flagged UTF-8 that is not UTF-8 is refused.
  RawArchive bad;
  // The byte 0xff does not occur in valid UTF-8.
  bad.entries = {stored_entry("\xff\xfe", "")};
  bad.entries[0].flags = 0x0800;
  EXPECT_EQ(open_text(bad.build()).error().kind(), ZipErrorKind::invalid_archive);
}

// A NUL byte ends a name wherever a file system sees it, so a name holding
// one can name no file: the entry is refused as malformed even when the
// local and central names agree byte for byte, under either name encoding.
TEST(ZipHostile, NameHoldingANulByteIsRefused) {
  using namespace std::string_literals;
  struct Case {
    const char* case_name;
    std::string raw_name;
    std::uint16_t flags;
  };
  // The s suffix keeps the full length; a plain literal turned into a string would end at the
  // first NUL.
  const Case cases[] = {
      {"in the middle", "save\0.dat"s, 0},
      {"at the end", "save.dat\0"s, 0},
      {"in the middle, flagged UTF-8", "save\0.dat"s, 0x0800},
      {"at the end, flagged UTF-8", "save.dat\0"s, 0x0800},
      {"alone", "\0"s, 0},
  };
  for (const auto& c : cases) {
    RawArchive raw;
    raw.entries = {stored_entry("first.txt", "one"), stored_entry(c.raw_name, "two")};
    raw.entries[1].flags = c.flags;
    // Guards the setup: if the two names differed, the archive could be refused for that reason
    // and the test would prove nothing about the NUL.
    ASSERT_TRUE(raw.entries[1].central_name.empty()) << "the central name defaults to the local one";
    auto opened = open_text(raw.build());
    ASSERT_FALSE(opened) << c.case_name;
    EXPECT_EQ(opened.error().kind(), ZipErrorKind::invalid_archive) << c.case_name << ": " << opened.error().display();
    // The same archive with the NUL bytes dropped from the name opens.
    std::string cleaned = c.raw_name;
    std::erase(cleaned, '\0');
    // The name made of a single NUL has nothing left, so it gets no counterpart.
    if (cleaned.empty()) continue;
    RawArchive plain;
    plain.entries = {stored_entry("first.txt", "one"), stored_entry(cleaned, "two")};
    plain.entries[1].flags = c.flags;
    // Name length and NUL aside, this archive is built like the refused one, which ties the
    // refusal to the NUL byte.
    auto control = open_text(plain.build());
    ASSERT_TRUE(control) << c.case_name << ": " << control.error().display();
    EXPECT_EQ(control->entry(1).name, cleaned) << c.case_name;
  }
}

TEST(ZipHostile, LocalHeaderThatDisagreesIsRefused) {
  RawArchive raw;
  raw.entries = {stored_entry("index.html", "<p>")};
  // The local header still says index.html. Two readers could see different names for one entry,
  // so the archive is refused on opening.
  raw.entries[0].central_name = "other.html";
  EXPECT_EQ(open_text(raw.build()).error().kind(), ZipErrorKind::invalid_archive);
}

TEST(ZipHostile, GarbageNeverCrashes) {
  // 21 bytes is one short of the smallest end record. The signature followed by 18 zero bytes is a
  // complete, empty archive; with 0xff bytes the same fields hold their largest values. The
  // explicit length 4 fixes how much of the literal is taken.
  const std::string inputs[] = {"", "PK", std::string(21, 'P'), std::string("PK\x05\x06", 4) + std::string(18, '\0'),
                                std::string("PK\x05\x06", 4) + std::string(18, '\xff'), noise_data(5000)};
  for (const auto& input : inputs) {
    auto archive = open_text(input);
    // Both outcomes are accepted, but an archive that opens from these inputs must have no
    // entries.
    if (archive) {
      EXPECT_EQ(archive->size(), 0u);
    }
  }
}

}  // namespace
}  // namespace ridod::zip

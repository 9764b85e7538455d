// The language package gate on crafted archives (each also read by
// Python's zipfile and bsdtar, so the craft is what it claims to be), the
// description checks and the choice of a cached package.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "commands/poe_localization/package_checks.hpp"
#include "core/zip/writer.hpp"
#include "support/temp_dir.hpp"

namespace ridod::poe_localization {
namespace {

namespace stdfs = std::filesystem;

// Builds small ZIP archives in memory, alters chosen bytes of their directory records, and checks
// what the language package gate accepts or refuses. Archives come from the project's own writer
// and are then patched at fixed ZIP field offsets, found by searching for the end record and
// walking the central directory from there. Several of them are also written to a temporary file
// and listed by outside tools, to show that the damage is the intended one. The later tests need
// no archive: they change a valid package description one field at a time, and rank lists of
// package candidates by index digest and version.
struct Member {
  std::string name;
  std::string content;
  bool directory = false;
  // The octal value holds the file type as well as the permissions: 0100644 is a regular file,
  // while the crafted cases use 0120777 for a symbolic link and 010644 for a pipe.
  std::optional<std::uint32_t> unix_mode = 0100644;
  std::uint16_t method = 0;  // stored, so the bytes are easy to craft
};

// Expectations are used here because a gtest ASSERT needs a function returning void. A failed add
// is reported, yet the helper still goes on and returns whatever was written. An empty member list
// gives an archive with nothing but its end record.
Bytes zip_of(const std::vector<Member>& members, std::string_view comment = {}) {
  auto writer = zip::ZipWriter::in_memory();
  for (const auto& m : members) {
    zip::ZipEntryOptions options;
    options.method = m.method;
    options.unix_mode = m.unix_mode;
    if (m.directory) {
      EXPECT_TRUE(writer.add_directory(m.name, options));
    } else {
      EXPECT_TRUE(writer.add(m.name, std::as_bytes(std::span(m.content.data(), m.content.size())), options));
    }
  }
  EXPECT_TRUE(writer.finish(comment));
  const auto& bytes = writer.bytes();
  Bytes out(bytes.size());
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

std::size_t end_record_at(const Bytes& a) {
  // An end record takes at least 22 bytes, so the search starts at size - 22 and moves towards the
  // front: in an archive of 122 bytes the first position tried is 100. Only the signature is
  // compared, not the comment length, so the archive must hold at least 22 bytes and no false
  // signature in a comment.
  for (std::size_t p = a.size() - 22 + 1; p-- > 0;) {
    if (a[p] == 0x50 && a[p + 1] == 0x4B && a[p + 2] == 0x05 && a[p + 3] == 0x06) return p;
  }
  ADD_FAILURE() << "no end record";
  return 0;
}
// The four bytes at offset 16 of the end record give the start of the central directory, counted
// from the start of the archive.
std::size_t central_at(const Bytes& a) { return poe_bundle::load_u32(&a[end_record_at(a) + 16]); }
void put16(Bytes& a, std::size_t at, std::uint16_t v) {
  // ZIP fields are little-endian, so the low byte goes first: 4,097, or 0x1001, is stored as 01
  // 10.
  a[at] = static_cast<std::uint8_t>(v);
  a[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& a, std::size_t at, std::uint32_t v) {
  put16(a, at, static_cast<std::uint16_t>(v));
  put16(a, at + 2, static_cast<std::uint16_t>(v >> 16));
}
// Declares another unpacked size for entry `k`, in its central record and
// in its local header alike.
void declare_size(Bytes& a, int k, std::uint32_t size);
// The offset of the central record of entry `k`.
std::size_t central_record(const Bytes& a, int k) {
  std::size_t q = central_at(a);
  // A central record has 46 fixed bytes followed by name, extra field and comment, whose lengths
  // stand at offsets 28, 30 and 32. For "manifest.json" without extra field or comment that makes
  // 46 + 13 = 59 bytes to the next record. Only the low byte of the comment length is added, so
  // entry comments must stay below 256 bytes.
  for (int i = 0; i < k; ++i) q += 46 + a[q + 28] + (a[q + 29] << 8) + a[q + 30] + (a[q + 31] << 8) + a[q + 32];
  return q;
}
void declare_size(Bytes& a, int k, std::uint32_t size) {
  const auto q = central_record(a, k);
  put32(a, q + 24, size);
  // Offset 42 of the central record points to the local header, where the unpacked size stands at
  // offset 22. Both copies must change together, or the archive would also disagree with itself
  // and the test would no longer isolate the size.
  put32(a, poe_bundle::load_u32(&a[q + 42]) + 22, size);
}

// Only standard output is returned. The exit status is dropped, and a command that cannot start
// gives an empty string, so the comparisons need python3 and bsdtar to be installed.
std::string run_tool(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// The entry names Python's zipfile and bsdtar read from the archive.
std::pair<std::string, std::string> listed_by_tools(const Bytes& archive) {
  testing::TempDir home;
  const auto file = home / "a.zip";
  testing::write_bytes(file, std::string(archive.begin(), archive.end()));
  // The path goes into the shell command unquoted, so the temporary folder's name must not contain
  // spaces or shell characters. Error output is discarded, which is why an archive the tool
  // refuses comes back as an empty list.
  auto python = run_tool("python3 -c 'import zipfile,sys; print(\"\\n\".join(zipfile.ZipFile(sys.argv[1]).namelist()))' " +
                         file.string() + " 2>/dev/null");
  auto bsdtar = run_tool("bsdtar -tf " + file.string() + " 2>/dev/null");
  return {python, bsdtar};
}

// What zipfile's check names as the first damaged member ("None" when
// none) and whether bsdtar can read every member's bytes.
std::pair<std::string, std::string> checked_by_tools(const Bytes& archive) {
  testing::TempDir home;
  const auto file = home / "a.zip";
  testing::write_bytes(file, std::string(archive.begin(), archive.end()));
  auto python = run_tool("python3 -c 'import zipfile,sys; print(zipfile.ZipFile(sys.argv[1]).testzip())' " +
                         file.string() + " 2>/dev/null");
  // The members are unpacked to nowhere just to make bsdtar read them. The echo turns the exit
  // status into text, because run_tool does not report it.
  auto bsdtar = run_tool("bsdtar -xOf " + file.string() + " >/dev/null 2>&1 && echo read || echo failed");
  return {python, bsdtar};
}

std::string refusal(Bytes archive) {
  auto checked = validate_language_package_archive(std::move(archive));
  // Success covers both outcomes of the gate, an accepted package and an archive without a
  // manifest. "<accepted>" therefore means no more than that nothing was refused.
  if (checked) return "<accepted>";
  return checked.error();
}

const std::string prefix = "汉化包与当前版本不兼容: ";

TEST(LanguagePackageArchive, AcceptedArchiveHandsBackManifestAndPayload) {
  auto archive = zip_of({{"manifest.json", "{}"}, {"payload/Data/Words.dat", "words"}, {"payload/Art/x.txt", "x"}});
  auto [python, bsdtar] = listed_by_tools(archive);
  EXPECT_EQ(python, "manifest.json\npayload/Data/Words.dat\npayload/Art/x.txt\n");
  EXPECT_EQ(bsdtar, python);
  auto checked = validate_language_package_archive(archive);
  ASSERT_TRUE(checked) << checked.error();
  const auto& accepted = std::get<AcceptedPackage>(*checked);
  EXPECT_EQ(accepted.manifest, (Bytes{'{', '}'}));
  ASSERT_EQ(accepted.payload.size(), 2u);
  // The keys have lost their "payload/" prefix, so they are game paths that can be compared with
  // the paths in a package description.
  EXPECT_EQ(accepted.payload.at("Data/Words.dat"), (Bytes{'w', 'o', 'r', 'd', 's'}));
}

TEST(LanguagePackageArchive, NoManifestIsTheCallersDecision) {
  // The second archive shows that the manifest name is matched with its exact case:
  // "Manifest.json" counts as no manifest, and it is not refused as an unexpected entry either.
  // The third has no entries at all.
  for (const auto& members : std::vector<std::vector<Member>>{{{"payload/a.dat", "a"}}, {{"Manifest.json", "{}"}}, {}}) {
    auto checked = validate_language_package_archive(zip_of(members));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_TRUE(std::holds_alternative<NoManifest>(*checked));
  }
}

TEST(LanguagePackageArchive, StructuralRefusals) {
  EXPECT_EQ(refusal({}), prefix + "ZIP end record missing");
  // 21 bytes is one less than the smallest possible end record.
  EXPECT_EQ(refusal(Bytes(21, 0)), prefix + "ZIP end record missing");
  {
    auto a = zip_of({{"manifest.json", "{}"}}, "0123456789");
    a.pop_back();  // the comment announces 10 bytes, 9 are there
    EXPECT_EQ(refusal(a), prefix + "ZIP end record missing");
  }
  {
    // A false end record inside the comment, whose own comment length does
    // not reach the end, is passed over for the real one.
    std::string comment = "PK\x05\x06";
    // With the signature the comment is 22 bytes long, so the false record sits at the very end,
    // where a backward search looks first. Its comment length reads 0x0707, or 1,799 bytes, but no
    // bytes follow it, and this mismatch is what rules it out.
    comment += std::string(18, '\x07');
    auto a = zip_of({{"manifest.json", "{}"}}, comment);
    EXPECT_EQ(refusal(a), "<accepted>");
  }
  {
    auto a = zip_of({{"manifest.json", "{}"}});
    // The four bytes in front move every record, while the stored directory offset stays as it was
    // and now points 4 bytes too early.
    a.insert(a.begin(), {'M', 'Z', 0, 0});
    EXPECT_NE(listed_by_tools(a).first, "");  // zipfile accepts the stub
    EXPECT_EQ(refusal(a), prefix + "unsupported ZIP directory layout");
  }
  {
    auto a = zip_of({{"manifest.json", "{}"}});
    // Offset 6 of a central record is the version needed to unpack the entry, and 45 stands for
    // ZIP format 4.5, the one that brought in ZIP64. The archive itself is otherwise ordinary, as
    // the listing shows.
    put16(a, central_at(a) + 6, 45);
    EXPECT_EQ(listed_by_tools(a).first, "manifest.json\n");
    EXPECT_EQ(refusal(a), prefix + "ZIP64/non-v1 entry encoding refused");
  }
  {
    auto a = zip_of({{"manifest.json", "{}"}});
    const auto p = end_record_at(a);
    // Both counts, for this disk and for the whole archive, are raised together, so the refusal
    // comes from the limit and not from two counts that differ. They are set back to 1 before the
    // disk number at offset 4 is changed, so that only the disk number is wrong then.
    put16(a, p + 8, 4'097);
    put16(a, p + 10, 4'097);
    EXPECT_EQ(refusal(a), prefix + "ZIP directory count/disk exceeds v1");
    put16(a, p + 8, 1);
    put16(a, p + 10, 1);
    put16(a, p + 4, 1);
    EXPECT_EQ(refusal(a), prefix + "ZIP directory count/disk exceeds v1");
  }
  {
    auto a = zip_of({{"manifest.json", "{}"}, {"payload/" + std::string(1'024, 'n'), "x"}});
    // The inequality claims only that this particular refusal does not come. The next archive has
    // a name of 8 + 1,025 = 1,033 bytes, the first length refused here.
    EXPECT_NE(refusal(a), prefix + "ZIP name/record exceeds limit");  // 1,032 bytes pass the walk
    auto b = zip_of({{"manifest.json", "{}"}, {"payload/" + std::string(1'025, 'n'), "x"}});
    EXPECT_EQ(refusal(b), prefix + "ZIP name/record exceeds limit");
  }
  {
    auto a = zip_of({{"manifest.json", "{}"}, {"payload/a.dat", "1"}, {"payload/b.dat", "2"}});
    // The third central name spelled as the second.
    const auto c = central_at(a);
    std::size_t q = c;
    for (int i = 0; i < 2; ++i) q += 46 + a[q + 28] + (a[q + 29] << 8) + a[q + 30] + (a[q + 31] << 8) + a[q + 32];
    // 46 fixed bytes and the 8 of "payload/" lead to the letter that tells the two names apart.
    // Only the central name changes; the local header still says "payload/b.dat".
    a[q + 46 + 8] = 'a';
    EXPECT_EQ(listed_by_tools(a).first, "manifest.json\npayload/a.dat\npayload/a.dat\n");
    EXPECT_EQ(refusal(a), prefix + "duplicate ZIP name");
  }
  {
    auto a = zip_of({{"manifest.json", "{}"}});
    a[central_at(a)] = 'X';
    EXPECT_EQ(refusal(a), prefix + "ZIP directory record missing");
  }
}

TEST(LanguagePackageArchive, EntryRefusals) {
  const std::vector<std::pair<std::vector<Member>, std::string>> cases = {
      {{{"manifest.json", "{}"}, {"payload/A.dat", "1"}, {"payload/a.dat", "2"}}, "duplicate payload/hash alias"},
      {{{"manifest.json", "{}"}, {"payload/Data/Languages.dat", "1"}}, "Languages belongs to core"},
      {{{"manifest.json", "{}"}, {"payload/DATA/languages.DAT", "1"}}, "Languages belongs to core"},
      {{{"manifest.json", "{}"}, {"payload/", "", true}}, "directories/links/special entries refused"},
      {{{"manifest.json", "{}"}, {"other.txt", "1"}}, "unexpected ZIP entry"},
      {{{"manifest.json", "{}"}, {"payload/a/../b", "1"}}, "路径不安全"},
      {{{"manifest.json", std::string(1'048'577, ' ')}}, "entry exceeds limit"},
  };
  for (const auto& [members, detail] : cases) EXPECT_EQ(refusal(zip_of(members)), prefix + detail) << detail;
  // The manifest here is 1 MiB of spaces, which is not JSON, and it still passes: the gate checks
  // size and structure and leaves the content to its caller. One byte more is the refused case in
  // the table.
  EXPECT_EQ(refusal(zip_of({{"manifest.json", std::string(1'048'576, ' ')}})), "<accepted>");
}

// Archives whose directory disagrees with itself or whose entries lie
// about what they are; each is also opened with zipfile and bsdtar to
// show what the craft looks like to other readers.
TEST(LanguagePackageArchive, CraftedDirectoriesAndEntries) {
  // The crafting functions that start from this archive patch a copy of it. It has to stay intact,
  // because it also serves as the undamaged comparison at the end.
  const Bytes two = zip_of({{"manifest.json", "{}"}, {"payload/a.dat", "a"}});
  struct Case {
    std::string name;
    std::function<Bytes()> craft;
    std::string detail;
    std::string tools_list;  // what zipfile and bsdtar both list, "" when they refuse the archive
  };
  const std::vector<Case> cases = {
      {"the end record counts one of two records",
       [&] {
         auto a = two;
         put16(a, end_record_at(a) + 8, 1);
         put16(a, end_record_at(a) + 10, 1);
         return a;
       },
       "ZIP count differs from directory", "manifest.json\npayload/a.dat\n"},
      {"the end record counts a record that is not there",
       [] {
         // The directory holds a single record, so looking for the second one runs out of bytes,
         // and the refusal carries the text of a short read.
         auto a = zip_of({{"manifest.json", "{}"}});
         put16(a, end_record_at(a) + 8, 2);
         put16(a, end_record_at(a) + 10, 2);
         return a;
       },
       "failed to fill whole buffer", "manifest.json\n"},
      {"a central name of no bytes",
       [&] {
         auto a = two;
         // Only the length field becomes zero. The name bytes stay where they were, so the record
         // no longer fits its surroundings and the outside tools give up on the archive too.
         put16(a, central_record(a, 1) + 28, 0);
         return a;
       },
       "ZIP name/record exceeds limit", ""},
      {"a payload stored as a symbolic link",
       [] {
         return zip_of({{"manifest.json", "{}"}, {"payload/a.dat", "target", false, 0120777}});
       },
       "directories/links/special entries refused", "manifest.json\npayload/a.dat\n"},
      {"a payload stored as a pipe",
       [] { return zip_of({{"manifest.json", "{}"}, {"payload/a.dat", "", false, 010644}}); },
       "directories/links/special entries refused", "manifest.json\npayload/a.dat\n"},
      {"a payload declaring more than an entry may hold",
       [] {
         auto a = zip_of({{"manifest.json", "{}"}, {"payload/a.dat", "a", false, 0100644, 8}});
         // This is 128 MiB and one byte, declared for a payload of one byte. The refusal thus
         // follows from the declared size, and the test needs no large content.
         declare_size(a, 1, 134'217'729);
         return a;
       },
       "entry exceeds limit", "manifest.json\npayload/a.dat\n"},
      {"a payload declaring a byte more than it holds",
       [] {
         auto a = zip_of({{"manifest.json", "{}"}, {"payload/a.dat", "a", false, 0100644, 8}});
         // The payload is deflated, so its packed size is a separate field and a wrong unpacked
         // size shows only when the data is unpacked. A stored entry would already contradict
         // itself with packed and unpacked sizes that differ.
         declare_size(a, 1, 2);
         return a;
       },
       "entry unpacked to 1 bytes but declares 2", "manifest.json\npayload/a.dat\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto archive = c.craft();
    const auto [python, bsdtar] = listed_by_tools(archive);
    EXPECT_EQ(python, c.tools_list);
    EXPECT_EQ(bsdtar, c.tools_list);
    EXPECT_EQ(refusal(archive), prefix + c.detail);
  }
  // A payload whose bytes no longer match their checksum.
  auto flipped = two;
  const auto local = poe_bundle::load_u32(&flipped[central_record(flipped, 1) + 42]);
  const auto name_length = flipped[local + 26] + (flipped[local + 27] << 8);
  const auto extra_length = flipped[local + 28] + (flipped[local + 29] << 8);
  // The data starts after the 30 fixed bytes of the local header, its name and its extra field.
  // The lengths are read from the local header because its extra field may differ from the central
  // one. Flipping the lowest bit turns the stored "a" into "`" and leaves the recorded checksum as
  // it was.
  flipped[local + 30 + name_length + extra_length] ^= 1;
  EXPECT_EQ(checked_by_tools(flipped), std::make_pair(std::string("payload/a.dat\n"), std::string("failed\n")));
  // The untouched archive passes both tools, so the failures above come from the flipped bit
  // alone.
  EXPECT_EQ(checked_by_tools(two), std::make_pair(std::string("None\n"), std::string("read\n")));
  EXPECT_EQ(refusal(flipped), prefix + "CRC-32 mismatch in entry data");
}

TEST(LanguagePackageArchive, SizeLimitOfTheWholeArchive) {
  // This is exactly 272 MiB of zeros. It passes the size check and fails at the next one, for want
  // of an end record, while one more byte brings the size refusal. The two texts together place
  // the limit.
  Bytes exact(285'212'672, 0);
  EXPECT_EQ(refusal(std::move(exact)), prefix + "ZIP end record missing");
  Bytes over(285'212'673, 0);
  EXPECT_EQ(refusal(std::move(over)), prefix + "archive exceeds limit");
}

// Gives a description that is valid as it stands, with distinct paths, one-byte files and a source
// digest on every file, so that a single change accounts for a refusal.
PackageMetadata metadata(std::size_t files, std::string version = "1.0") {
  PackageMetadata m{std::string(64, 'a'), std::move(version), {}};
  for (std::size_t i = 0; i < files; ++i) {
    m.files.push_back({"Data/f" + std::to_string(i) + ".dat", 1, std::string(64, 'b'), std::string(64, 'c')});
  }
  return m;
}

TEST(LanguagePackageDescription, Table) {
  struct Case {
    std::string name;
    std::function<void(PackageMetadata&)> change;
    std::optional<std::string> detail;
  };
  const std::vector<Case> cases = {
      {"valid", [](PackageMetadata&) {}, std::nullopt},
      {"4,095 files", [](PackageMetadata& m) { m = metadata(4'095); }, std::nullopt},
      {"4,096 files", [](PackageMetadata& m) { m = metadata(4'096); }, "invalid package description"},
      {"no files", [](PackageMetadata& m) { m.files.clear(); }, "invalid package description"},
      {"version of 128", [](PackageMetadata& m) { m.version = std::string(128, 'v'); }, std::nullopt},
      {"version of 129", [](PackageMetadata& m) { m.version = std::string(129, 'v'); }, "invalid package description"},
      {"version with a control", [](PackageMetadata& m) { m.version = "1\x7f"; }, "invalid package description"},
      {"uppercase index digest", [](PackageMetadata& m) { m.source_index_sha256 = std::string(64, 'A'); },
       "invalid package description"},
      {"63 characters", [](PackageMetadata& m) { m.source_index_sha256 = std::string(63, 'a'); },
       "invalid package description"},
      {"repeat in another case", [](PackageMetadata& m) { m.files[1].path = "DATA/F0.DAT"; }, "invalid package target"},
      {"file over 128 MiB", [](PackageMetadata& m) { m.files[0].size = 134'217'729; }, "invalid package target"},
      {"source on some only", [](PackageMetadata& m) { m.files[0].source_sha256.reset(); }, "invalid package target"},
      {"uppercase file digest", [](PackageMetadata& m) { m.files[1].sha256 = std::string(64, 'B'); },
       "invalid package target"},
      {"total over 256 MiB",
       [](PackageMetadata& m) {
         // Two files at the limit for one file, 128 MiB, add up to exactly 256 MiB, and the third
         // brings the total one byte over. No single file is too large, so only the sum can be
         // refused.
         m.files[0].size = 134'217'728;
         m.files[1].size = 134'217'728;
         m.files[2].size = 1;
       },
       "payload total exceeds limit"},
      {"Languages", [](PackageMetadata& m) { m.files[2].path = "data/LANGUAGES.dat"; }, "Languages belongs to core"},
      {"long path", [](PackageMetadata& m) { m.files[2].path = std::string(1'025, 'p'); }, "invalid payload path"},
  };
  for (const auto& c : cases) {
    // Each case starts from a new description of three files. The changes address files[0] to
    // files[2], so the number must not fall below three.
    auto m = metadata(3);
    c.change(m);
    auto checked = validate_package_metadata(m);
    if (c.detail) {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), prefix + *c.detail) << c.name;
    } else {
      // gtest evaluates the streamed message only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    }
  }
  EXPECT_TRUE(is_lower_hex_sha256(std::string(64, 'f')));
  EXPECT_FALSE(is_lower_hex_sha256(std::string(65, 'f')));
  // The one wrong character stands last, so a check that looked only at the length or the first
  // characters would let it through.
  EXPECT_FALSE(is_lower_hex_sha256(std::string(63, '0') + "F"));
}

TEST(LanguagePackageChoice, DigestThenVersionThenLater) {
  const std::string current(64, 'e');
  const std::string other(64, '1');
  // The result is a position in the list as given, or nothing when no candidate fits.
  auto choose = [&](std::vector<std::pair<std::string, std::string>> list, std::optional<std::string> wanted = {}) {
    std::vector<PackageMetadata> candidates;
    for (auto& [digest, version] : list) candidates.push_back({digest, version, {}});
    return select_package_metadata(candidates, current, wanted);
  };
  // Number parts compare as numbers, so 1.10 beats 1.9 although it sorts lower as text.
  EXPECT_EQ(choose({{other, "1.10"}, {other, "1.9"}}), 0u);
  EXPECT_EQ(choose({{other, "3.25.9"}, {other, "3.25.10"}}), 1u);
  // When the shared parts are equal, the version with more parts wins, so "1.2.0" beats "1.2".
  EXPECT_EQ(choose({{other, "1.2"}, {other, "1.2.0"}}), 1u);
  EXPECT_EQ(choose({{other, "1.2a"}, {other, "1.2"}}), 0u);
  // A part that is not a number ranks above one that is: "a" beats "3.25.9", just as "1.2a" beats
  // "1.2" in the line before.
  EXPECT_EQ(choose({{other, "a"}, {other, "3.25.9"}}), 0u);
  // A matching index digest outweighs any version, so 1.0 for the current index is chosen over 9.0
  // for another.
  EXPECT_EQ(choose({{current, "1.0"}, {other, "9.0"}}), 0u);
  EXPECT_EQ(choose({{other, "+1.0"}, {other, "1.0"}}), 1u);  // a complete tie goes to the later one
  // A wanted version narrows the choice first: 2.0 is passed over for the 1.0 asked for, and a
  // version that is not in the list gives nothing, with no fallback to another.
  EXPECT_EQ(choose({{other, "1.0"}, {other, "2.0"}}, "1.0"), 0u);
  EXPECT_EQ(choose({{other, "1.0"}}, "3.0"), std::nullopt);
  EXPECT_EQ(choose({}), std::nullopt);
}

TEST(LanguagePackageChoice, Warnings) {
  const std::string current(64, 'e');
  // This package also lacks a source digest, yet it brings no warning, because its index digest
  // matches the current one.
  PackageMetadata matched{current, "1", {{"a", 1, std::string(64, 'b'), std::nullopt}}};
  EXPECT_TRUE(package_compatibility_warnings(matched, current).empty());
  PackageMetadata legacy{std::string(64, '1'), "1", {{"a", 1, std::string(64, 'b'), std::nullopt}}};
  EXPECT_EQ(package_compatibility_warnings(legacy, current),
            (std::vector<LocalizationWarning>{LocalizationWarning::version_mismatch,
                                              LocalizationWarning::legacy_package_unverified_sources}));
  // With a source digest on its only file the package no longer counts as unverified, and only the
  // warning about the different index remains.
  legacy.files[0].source_sha256 = std::string(64, 'c');
  EXPECT_EQ(package_compatibility_warnings(legacy, current),
            (std::vector<LocalizationWarning>{LocalizationWarning::version_mismatch}));
}

}  // namespace
}  // namespace ridod::poe_localization

// The save backup archive on real files: the descriptor's exact bytes and
// refusals, the ties between descriptor, mapping and the tool's
// python-made ZIP rule by rule, and the written archive read back.
#include "blocks/cloud_saves/archive/backup_archive.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <functional>

#include "blocks/cloud_saves/python_zip.hpp"
#include "core/crypto/digests.hpp"
#include "core/crypto/sha256.hpp"
#include "platform/fault_injection.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace ridod::cloud_archive {
namespace {

namespace stdfs = std::filesystem;
using testing::PyZipEntry;

// The digest given to marker members, which end in a slash and have size 0.
const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Each of these ids must be covered by the descriptor, either by files below it or by a marker
// such as "profiles/" when it has none.
const MemberIds ids = {"profiles", "slots"};

// Descriptor and mapping are both derived from slot1, so new content changes sizes and digests in
// both at once and they still agree. A case that wants a mismatch therefore has to alter just one
// of the two.
struct Sample {
  std::string slot1 = "slot one bytes";
  std::string comment;        // a mapping line added to the backup
  std::string os = "windows";
  int backups = 1;

  Manifest manifest() const {
    Manifest m;
    m.game_key = "gta6";
    m.ludusavi_version = "0.31.0";
    m.logical_root = std::string(logical_root);
    m.members = {{"profiles/", 0, empty_sha}, {"slots/a/slot1.sav", slot1.size(), crypto::sha256_hex(slot1)}};
    return m;
  }
  std::string mapping(std::string hash = {}) const {
    // An empty argument means the true hash. The mapping carries SHA-1 while the descriptor
    // carries SHA-256, so the same bytes are tied down by two different digests.
    if (hash.empty()) hash = crypto::sha1_hex(slot1);
    // The extra line goes in at the level of the backup's own keys, so it needs four spaces in
    // front and a newline at its end to keep the YAML well formed.
    std::string one = "  - name: backup-20260102T030405Z.zip\n    when: \"2026-01-02T03:04:05Z\"\n    os: " + os +
                      "\n" + comment + "    files:\n      \"C:/__ridod_save_backup__/slots/a/slot1.sav\":\n        hash: " +
                      hash + "\n        size: " + std::to_string(slot1.size()) + "\n";
    std::string text = "name: ridod/gta6\ndrives:\n  drive-C: \"C:\"\nbackups:\n";
    for (int i = 0; i < backups; ++i) text += one;
    return text;
  }
};

TEST(BackupDescriptor, ExactBytesAndStrictReading) {
  const auto m = Sample{}.manifest();
  auto text = json::to_json_text(m);
  ASSERT_TRUE(text);
  // The text is compared byte for byte, so the order of the keys and the absence of spaces are
  // part of the format. The slot has size 14, the length of "slot one bytes".
  EXPECT_EQ(*text, R"({"formatVersion":1,"gameKey":"gta6","ludusaviVersion":"0.31.0","logicalRoot":"C:/__ridod_save_backup__","members":[{"path":"profiles/","size":0,"sha256":")" +
                       empty_sha + R"("},{"path":"slots/a/slot1.sav","size":14,"sha256":")" +
                       crypto::sha256_hex("slot one bytes") + R"("}]})");
  auto back = json::from_text<Manifest>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(json::from_text<Manifest>(R"([1,"gta6","0.31.0","C:/__ridod_save_backup__",[["p/",0,")" + empty_sha + R"("]]])"))
      << "the array form";
  auto extra = *text;
  // Position 1 is just behind the opening brace, so the added key becomes the first and the rest
  // of the text stays valid JSON.
  extra.insert(1, R"("note":"x",)");
  EXPECT_FALSE(json::from_text<Manifest>(extra)) << "an unknown key";
  auto twice = *text;
  twice.insert(1, R"("gameKey":"gta6",)");
  EXPECT_FALSE(json::from_text<Manifest>(twice)) << "a key twice";
  EXPECT_FALSE(json::from_text<Manifest>(R"({"formatVersion":1})")) << "missing keys";
  // A version of 256 is refused while the text is read, before any rule of the descriptor is
  // applied; version 2, by contrast, can be held by a manifest and is refused by the validation
  // below.
  EXPECT_FALSE(json::from_text<Manifest>(R"({"formatVersion":256,"gameKey":"g","ludusaviVersion":"1.0.0","logicalRoot":"r","members":[]})"));
}

TEST(BackupDescriptor, EveryRuleRefuses) {
  const Sample base;
  // The unchanged sample has to pass first, so that each refusal below can be put down to the one
  // change its case makes.
  ASSERT_TRUE(validate_backup_descriptor(base.manifest(), base.mapping(), "gta6", ids, "ridod/gta6"));
  struct Case {
    const char* name;
    std::function<void(Sample&, Manifest&, std::string& mapping)> change;
  };
  const std::vector<Case> cases = {
      {"format 2", [](Sample&, Manifest& m, std::string&) { m.format_version = 2; }},
      {"other game", [](Sample&, Manifest& m, std::string&) { m.game_key = "pbz"; }},
      {"not a version", [](Sample&, Manifest& m, std::string&) { m.ludusavi_version = "0.31"; }},
      {"other root", [](Sample&, Manifest& m, std::string&) { m.logical_root = "C:/elsewhere"; }},
      {"only some ids", [](Sample&, Manifest& m, std::string&) { m.members.erase(m.members.begin()); }},
      {"unknown id", [](Sample&, Manifest& m, std::string&) { m.members.push_back({"other/", 0, empty_sha}); }},
      {"file and marker of one id", [](Sample&, Manifest& m, std::string&) {
         // A marker says that an id has no files, which contradicts the slot file already listed
         // under "slots".
         m.members.push_back({"slots/", 0, empty_sha});
       }},
      {"file at the root", [](Sample&, Manifest& m, std::string& text) {
         // The path is the bare id with no slash, so the member would be a file standing where the
         // folder of that id belongs.
         m.members[1].path = "slots";
         (void)text;
       }},
      {"size differs", [](Sample&, Manifest& m, std::string&) { m.members[1].size += 1; }},
      {"comment", [](Sample& s, Manifest&, std::string& text) {
         // The text was rendered before the change, so it has to be made again for the new line to
         // show up in it.
         s.comment = "    comment: hi\n";
         text = s.mapping();
       }},
      {"locked", [](Sample& s, Manifest&, std::string& text) {
         s.comment = "    locked: true\n";
         text = s.mapping();
       }},
      {"children", [](Sample& s, Manifest&, std::string& text) {
         s.comment = "    children:\n      - name: backup-x.zip\n        when: \"2026-01-02T03:04:05Z\"\n        files: {}\n";
         text = s.mapping();
       }},
      {"registry hash", [](Sample& s, Manifest&, std::string& text) {
         s.comment = "    registry:\n      hash: abc\n";
         text = s.mapping();
       }},
      {"linux", [](Sample& s, Manifest&, std::string& text) {
         s.os = "linux";
         text = s.mapping();
       }},
      {"two backups", [](Sample& s, Manifest&, std::string& text) {
         s.backups = 2;
         text = s.mapping();
       }},
      {"alias bomb", [](Sample&, Manifest&, std::string& text) {
         // Each line doubles the one above: a holds 2 values, b stands for 4 and c for 8. A few
         // more lines of this kind would expand to an enormous document.
         text = "a: &a [x, x]\nb: &b [*a, *a]\nc: [*b, *b]\n";
       }},
  };
  for (const auto& c : cases) {
    // Sample, descriptor and mapping are made anew for each case, so no change carries over to the
    // next.
    Sample s;
    auto m = s.manifest();
    auto text = s.mapping();
    c.change(s, m, text);
    EXPECT_FALSE(validate_backup_descriptor(m, text, "gta6", ids, "ridod/gta6")) << c.name;
  }
  Sample capital;
  // The system name is accepted with a capital letter too, while "linux" above is refused.
  capital.os = "Windows";
  EXPECT_TRUE(validate_backup_descriptor(capital.manifest(), capital.mapping(), "gta6", ids, "ridod/gta6"));
}

class ToolZipTest : public ::testing::Test {
protected:
  // Writes the entries with Python's zipfile, so the checks meet the layout the tool itself
  // produces. The counter gives each archive its own file name. A failure is reported with EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  stdfs::path tool(std::vector<PyZipEntry> entries) {
    const auto path = dir_ / ("tool" + std::to_string(++made_) + ".zip");
    EXPECT_TRUE(testing::write_python_zip(path, entries)) << "python3 zipfile";
    return path;
  }
  ArchiveResult<void> verify(const Sample& s, const stdfs::path& zip) {
    return verify_tool_backup_zip(s.manifest(), s.mapping(), "gta6", ids, "ridod/gta6", zip);
  }
  testing::TempDir dir_;
  int made_ = 0;
};

TEST_F(ToolZipTest, EntriesAreCheckedAgainstDescriptorAndMapping) {
  Sample s;
  // The name of an entry is the drive label from the mapping followed by the logical path without
  // "C:", so "C:/__ridod_save_backup__/slots/a/slot1.sav" is looked for under "drive-C/".
  const std::string name = "drive-C/__ridod_save_backup__/slots/a/slot1.sav";
  // In an entry the third field marks a link and the fourth asks for deflate, so this accepted
  // case is a compressed one.
  EXPECT_TRUE(verify(s, tool({{name, s.slot1, false, true}})));

  struct Case {
    const char* name;
    Sample sample;
    std::vector<PyZipEntry> entries;
  };
  Sample program;
  // Descriptor and mapping are derived from these bytes as well, so size and both digests agree
  // and only the leading "MZ" is left as a reason to refuse.
  program.slot1 = "MZ and then some";
  std::vector<Case> cases = {
      {"a second entry", s, {{name, s.slot1}, {"drive-C/__ridod_save_backup__/slots/a/x.sav", ""}}},
      {"another name", s, {{"drive-C/__ridod_save_backup__/slots/a/other.sav", s.slot1}}},
      {"a link", s, {{name, s.slot1, true}}},
      {"a program", program, {{name, program.slot1}}},
      {"other bytes", s, {{name, std::string(s.slot1.size(), 'x')}}},
  };
  for (const auto& c : cases) {
    auto result = verify(c.sample, tool(c.entries));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), ArchiveFault::invalid) << c.name;
  }
  // A mapping hash that is not the file's SHA-1.
  auto wrong_sha1 = verify_tool_backup_zip(s.manifest(), s.mapping(std::string(40, 'a')), "gta6", ids, "ridod/gta6",
                                           tool({{name, s.slot1}}));
  EXPECT_EQ(wrong_sha1.error(), ArchiveFault::invalid);
  // The two faults keep causes apart: storage means the file could not be reached in the expected
  // way, invalid means it was there but is not an acceptable backup.
  EXPECT_EQ(verify(s, dir_ / "absent.zip").error(), ArchiveFault::storage);
  stdfs::create_directories(dir_ / "folder.zip");
  EXPECT_EQ(verify(s, dir_ / "folder.zip").error(), ArchiveFault::invalid) << "a folder";
  // The link leads to an archive that would pass on its own, so the refusal is due to the link
  // alone.
  stdfs::create_symlink(tool({{name, s.slot1}}), dir_ / "link.zip");
  // The path check meets the link first: an untrusted path is storage.
  EXPECT_EQ(verify(s, dir_ / "link.zip").error(), ArchiveFault::storage);

  // Two GiB and one byte, sparse: refused on its size before it is read.
  const auto huge = dir_ / "huge.zip";
  { std::ofstream(huge, std::ios::binary) << "PK"; }
  stdfs::resize_file(huge, max_tool_zip_bytes + 1);
  EXPECT_EQ(verify(s, huge).error(), ArchiveFault::invalid);
}

TEST_F(ToolZipTest, TheWrittenArchiveHoldsThreeStoredEntriesInOrder) {
  Sample s;
  const auto zip = tool({{"drive-C/__ridod_save_backup__/slots/a/slot1.sav", s.slot1, false, true}});
  const auto out = dir_ / "backup.zip";
  ASSERT_TRUE(write_backup_archive(s.manifest(), s.mapping(), zip, out, ids, "ridod/gta6"));
  auto archive = zip::ZipArchive::open_file(out);
  ASSERT_TRUE(archive);
  ASSERT_EQ(archive->size(), 3u);
  EXPECT_EQ(archive->entry(0).name, descriptor_entry);
  EXPECT_EQ(archive->entry(1).name, mapping_entry);
  EXPECT_EQ(archive->entry(2).name, tool_zip_entry);
  for (const auto& e : archive->entries()) {
    // Method 0 means stored without compression. The tool's ZIP is already compressed inside, and
    // stored entries can be compared byte for byte.
    EXPECT_EQ(e.method, 0u) << e.name;
    // A regular file, readable by all and writable by its owner.
    EXPECT_EQ(e.unix_mode(), std::optional<std::uint32_t>(0100644u)) << e.name;
  }
  auto inner = archive->read_entry(2);
  ASSERT_TRUE(inner);
  // The tool's ZIP is carried over unchanged, as a file within the archive and not as its unpacked
  // entries.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(inner->data()), inner->size()), *platform::read_file(zip));
  auto descriptor = archive->read_entry(0);
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(descriptor->data()), descriptor->size()),
            *json::to_json_text(s.manifest()));

  // The output is made new; a refused tool ZIP writes nothing.
  EXPECT_EQ(write_backup_archive(s.manifest(), s.mapping(), zip, out, ids, "ridod/gta6").error(), ArchiveFault::storage);
  EXPECT_TRUE(stdfs::exists(out)) << "someone else's file stays";
  const auto refused = dir_ / "refused.zip";
  Sample other;
  // Descriptor and mapping agree with each other here but describe other bytes than the ZIP holds,
  // so the refusal comes from judging the ZIP and must leave no output behind.
  other.slot1 = "different";
  EXPECT_EQ(write_backup_archive(other.manifest(), other.mapping(), zip, refused, ids, "ridod/gta6").error(),
            ArchiveFault::invalid);
  EXPECT_FALSE(stdfs::exists(refused));
}

// A tool backup of several save files, each with its own bytes.
struct ManySample {
  std::vector<std::pair<std::string, std::string>> files;  // member path, bytes

  // Nine files of 70000 to 78000 bytes, each filled with its own letter from 'a' to 'i'. No two
  // share a size or a digest, so an entry checked against the wrong member would be noticed.
  ManySample() {
    for (int i = 0; i < 9; ++i) {
      files.emplace_back("slots/s" + std::to_string(i) + ".sav",
                         std::string(static_cast<std::size_t>(70000 + 1000 * i), static_cast<char>('a' + i)));
    }
  }
  Manifest manifest() const {
    Manifest m;
    m.game_key = "gta6";
    m.ludusavi_version = "0.31.0";
    m.logical_root = std::string(logical_root);
    m.members = {{"profiles/", 0, empty_sha}};
    for (const auto& [path, bytes] : files) m.members.push_back({path, bytes.size(), crypto::sha256_hex(bytes)});
    return m;
  }
  std::string mapping() const {
    // No os line is written here, and the mapping is still accepted: the system is checked when it
    // is given, not required.
    std::string text = "name: ridod/gta6\ndrives:\n  drive-C: \"C:\"\nbackups:\n"
                       "  - name: backup-20260102T030405Z.zip\n    when: \"2026-01-02T03:04:05Z\"\n    files:\n";
    for (const auto& [path, bytes] : files) {
      text += "      \"C:/__ridod_save_backup__/" + path + "\":\n        hash: " + crypto::sha1_hex(bytes) +
              "\n        size: " + std::to_string(bytes.size()) + "\n";
    }
    return text;
  }
  std::vector<PyZipEntry> entries() const {
    std::vector<PyZipEntry> out;
    bool deflate = false;
    // The assignment inside the braces flips the flag and passes on the new value, so the first
    // entry is deflated, the second stored, and so on in turn. Both ways of reading an entry are
    // covered that way.
    for (const auto& [path, bytes] : files) out.push_back({"drive-C/__ridod_save_backup__/" + path, bytes, false, deflate = !deflate});
    return out;
  }
};

TEST_F(ToolZipTest, EveryEntryOfALargerBackupIsJudgedWhereverItStands) {
  const ManySample s;
  const auto verify_many = [&](const std::vector<PyZipEntry>& entries) {
    return verify_tool_backup_zip(s.manifest(), s.mapping(), "gta6", ids, "ridod/gta6", tool(entries));
  };
  EXPECT_TRUE(verify_many(s.entries()));
  // One entry wrong at a time, at the start, in the middle and at the end:
  // its bytes changed at their far end (same size), or a program's
  // signature in front of them.
  for (const std::size_t at : {std::size_t{0}, std::size_t{4}, s.files.size() - 1}) {
    struct Change {
      const char* name;
      std::function<void(std::string&)> edit;
    };
    const Change changes[] = {
        {"last byte", [](std::string& bytes) { bytes.back() = static_cast<char>(bytes.back() ^ 0x01); }},
        {"a program", [](std::string& bytes) { bytes.replace(0, 2, "MZ"); }},
    };
    for (const auto& change : changes) {
      // The entries are built anew, so exactly one of them differs from the descriptor each time.
      auto entries = s.entries();
      change.edit(entries[at].content);
      auto result = verify_many(entries);
      ASSERT_FALSE(result) << change.name << " at " << at;
      EXPECT_EQ(result.error(), ArchiveFault::invalid) << change.name << " at " << at;
    }
  }
}

TEST_F(ToolZipTest, TheCallersWorkRunsOnTheFinishedArchiveWhileItIsFlushed) {
  const ManySample s;
  const auto zip = tool(s.entries());
  const auto out = dir_ / "flushed.zip";
  // Run once, when every byte is written: the file opens as the whole
  // archive there and holds exactly what stays after the write.
  int runs = 0;
  std::string seen;
  std::size_t entries_seen = 0;
  ASSERT_TRUE(write_backup_archive(s.manifest(), s.mapping(), zip, out, ids, "ridod/gta6", [&] {
    ++runs;
    // Read through the path while the write call is still running. The copy is compared afterwards
    // with the finished file, which shows that nothing was altered after the callback.
    seen = *platform::read_file(out);
    // If the file could not be opened as an archive at this point, the count would stay 0 and the
    // expectation of three entries would fail.
    if (auto archive = zip::ZipArchive::open_file(out)) entries_seen = archive->size();
  }));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(entries_seen, 3u);
  EXPECT_EQ(seen, *platform::read_file(out));
  auto archive = zip::ZipArchive::open_file(out);
  ASSERT_TRUE(archive);
  auto inner = archive->read_entry(2);
  ASSERT_TRUE(inner);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(inner->data()), inner->size()), *platform::read_file(zip));

  // A flush that fails fails the write and leaves no archive, whatever the
  // caller's work saw meanwhile.
  platform::ScopedFaults faults;
  const auto unflushed = dir_ / "unflushed.zip";
  platform::arm_fault(platform::FsOp::sync, unflushed, 112);
  runs = 0;
  auto written = write_backup_archive(s.manifest(), s.mapping(), zip, unflushed, ids, "ridod/gta6", [&] { ++runs; });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), ArchiveFault::storage);
  // The work had run although the write failed, so a caller may not treat the callback as proof of
  // success; only the returned result says that.
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(stdfs::exists(unflushed));
}

// The watch hears the file grow block by block up to the whole archive,
// and nothing it heard of is written again: every entry's header goes out
// final, the tool's ZIP summed while it was judged.
TEST_F(ToolZipTest, AWatchHearsTheArchiveGrowAndNoByteItHeardOfIsWrittenAgain) {
  const ManySample s;
  const auto zip = tool(s.entries());
  const auto out = dir_ / "watched.zip";
  std::vector<std::uint64_t> sizes;
  int flushes = 0;
  ArchiveWriteWatch watch;
  watch.written = [&](std::uint64_t size) { sizes.push_back(size); };
  watch.while_flushing = [&] { ++flushes; };
  ASSERT_TRUE(write_backup_archive(s.manifest(), s.mapping(), zip, out, ids, "ridod/gta6", watch));
  EXPECT_EQ(flushes, 1);
  EXPECT_FALSE(watch.rewritten);
  ASSERT_FALSE(sizes.empty());
  // Equal neighbours pass this check, so the watch may hear the same size twice, but it may not
  // hear a smaller one after a larger.
  EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));
  // The last size reported is that of the finished file, so a caller following along knows of
  // every byte without asking the file system.
  EXPECT_EQ(sizes.back(), stdfs::file_size(out));
  auto archive = zip::ZipArchive::open_file(out);
  ASSERT_TRUE(archive);
  auto inner = archive->read_entry(2);
  ASSERT_TRUE(inner);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(inner->data()), inner->size()), *platform::read_file(zip));
}

TEST_F(ToolZipTest, ASmallMemberIsReadByItsExactNameUpToFourMebibytes) {
  // One member exactly at the limit and one a single byte above it, each both stored and deflated.
  // The repeated letter packs down to a small fraction, so "packed-over.bin" can be refused only
  // by its unpacked size.
  const std::string limit(max_small_member_bytes, 'a');
  const std::string over(max_small_member_bytes + 1, 'b');
  const auto zip_path = tool({{"ridod-save-backup.json", "{\"x\":1}"},
                              {"limit.bin", limit},
                              {"packed.bin", limit, false, true},
                              {"over.bin", over},
                              {"packed-over.bin", over, false, true},
                              {"../outside.json", "{}"},
                              {"sub/../../up.json", "{}"},
                              {"/absolute.json", "{}"},
                              {"folder/", ""},
                              {"link.json", "target", true},
                              {"empty.json", ""}});
  auto archive = zip::ZipArchive::open_file(zip_path);
  ASSERT_TRUE(archive);
  const struct {
    const char* name;
    std::optional<std::string> bytes;
  } rows[] = {
      {"ridod-save-backup.json", std::string("{\"x\":1}")},
      {"limit.bin", limit},
      {"packed.bin", limit},
      {"empty.json", std::string()},
      {"over.bin", std::nullopt},
      {"packed-over.bin", std::nullopt},
      {"../outside.json", std::nullopt},
      {"sub/../../up.json", std::nullopt},
      {"/absolute.json", std::nullopt},
      {"folder/", std::nullopt},
      {"link.json", std::nullopt},
      {"RIDOD-save-backup.json", std::nullopt},
      {"ridod-save-backup.json ", std::nullopt},
      {"absent.json", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto read = read_small_archive_member(*archive, row.name);
    // Stops the test on a mismatch, so inside the branch below both sides hold a value.
    ASSERT_EQ(read.has_value(), row.bytes.has_value()) << row.name;
    if (read) {
      // Compared as a plain truth value so that a failure does not print megabytes of content.
      EXPECT_TRUE(*read == *row.bytes) << row.name;
    }
  }
}

TEST_F(ToolZipTest, AMemberHoldingMoreThanItsHeaderSaysGivesNothing) {
  // A stored member whose recorded sizes were lowered by one after it was
  // written: what it holds no longer matches its header.
  const auto zip_path = tool({{"doc.json", "0123456789"}});
  std::string bytes;
  {
    std::ifstream in(zip_path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Writes a 32-bit number with its lowest byte first, as ZIP headers store it: 9 becomes 09 00 00
  // 00.
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // Local header: sizes at 18 and 22. Central record: at 20 and 24.
  ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
  // The compressed and the plain size are both set from 10 to 9, since a stored member has them
  // equal. The central record gets the same values, so the two headers agree with each other and
  // only the content disagrees.
  put32(18, 9);
  put32(22, 9);
  // The first match is the right one, as the archive has a single entry whose content is only
  // digits.
  const auto central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  put32(central + 20, 9);
  put32(central + 24, 9);
  const auto patched = zip_path.parent_path() / "patched.zip";
  std::ofstream(patched, std::ios::binary) << bytes;
  auto archive = zip::ZipArchive::open_file(patched);
  // The archive still has to open: the altered sizes are to be noticed when the member is read,
  // not by the listing.
  ASSERT_TRUE(archive);
  EXPECT_FALSE(read_small_archive_member(*archive, "doc.json"));
}

}  // namespace
}  // namespace ridod::cloud_archive

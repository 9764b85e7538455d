// Legacy cloud checkpoints on real files: manifests refused rule by rule,
// slot names, and restores of python-made objects into a staging folder
// that holds only the saves afterwards or is gone after a fault.
#include "blocks/cloud_saves/legacy/legacy_snapshot.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "blocks/cloud_saves/python_zip.hpp"
#include "core/crypto/sha256.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace ridod::cloud_legacy {
namespace {

namespace stdfs = std::filesystem;
using testing::PyZipEntry;

// Digest of zero bytes, used for files whose size is 0.
const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The valid starting point for the rule and restore tests. Its numbers depend on each other: sizes
// 3, 0 and 2 add up to the total of 5, and the digests match the contents in
// LegacyRestoreTest::Files. Change one and the others must follow.
Manifest sample_manifest() {
  Manifest m;
  m.schema = 1;
  m.slots = {"SARC0001", "Player~0123456789abcDEF"};
  m.tree.directories = {"SARC0001", "SARC0001/sub", "Player~0123456789abcDEF"};
  // Members are path, slot, size, nanoseconds and digest. 999999999 is the largest nanosecond part
  // accepted, since 1000000000 is refused further down.
  m.tree.files = {
      {"SARC0001/a.dat", "SARC0001", 3, 5, crypto::sha256_hex("abc")},
      {"SARC0001/sub/b.dat", "SARC0001", 0, 999999999, empty_sha},
      {"Player~0123456789abcDEF/p.sav", "Player~0123456789abcDEF", 2, 0, crypto::sha256_hex("pp")},
  };
  m.total_bytes = 5;
  // This digest merely has the right form, 64 lowercase hex digits. make_object replaces it with
  // the real one before a restore.
  m.archive = {"slots", std::string(64, 'a')};
  return m;
}

// Reading and validating are two steps: from_text checks shape and number types, and
// validate_legacy_manifest checks the rules between the values. The file entry is given as an
// array, so its fourth element, 7, must arrive as the nanoseconds.
TEST(LegacyManifest, RecordsReadObjectsAndArraysSkippingUnknownKeys) {
  const std::string text =
      R"({"schema":1,"slots":["SARC0001"],"missingSlots":[],"totalBytes":3,"note":"x",)"
      R"("tree":{"directories":["SARC0001"],"files":[["SARC0001/a.dat","SARC0001",3,7,")" +
      crypto::sha256_hex("abc") + R"("]]},"archive":{"prefix":"slots","sha256":")" + std::string(64, 'b') +
      R"("},"scarlettTitle":null})";
  auto m = json::from_text<Manifest>(text);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->tree.files.at(0).modified_ns, 7u);
  EXPECT_FALSE(m->scarlett_title);
  EXPECT_TRUE(validate_legacy_manifest(*m));

  EXPECT_FALSE(json::from_text<Manifest>(R"({"schema":1,"schema":1})")) << "a key twice";
  auto without_title = text;
  // 21 is the length of the removed text with its leading comma, so the JSON stays well formed. A
  // title left out reads just like a null one.
  without_title.replace(without_title.find(R"(,"scarlettTitle":null)"), 21, "");
  EXPECT_TRUE(json::from_text<Manifest>(without_title));
  auto negative = text;
  negative.replace(negative.find(R"("totalBytes":3)"), 14, R"("totalBytes":-3)");
  EXPECT_FALSE(json::from_text<Manifest>(negative));
}

// SARC takes four digits from 0000 to 0015 and may stand alone or carry a suffix, while Player
// needs one. A suffix is a tilde and exactly 16 hex digits in either case: 15, 17 or a `g` are
// refused. The part before the tilde is case-sensitive.
TEST(LegacyManifest, SlotNames) {
  for (const char* good : {"SARC0000", "SARC0015", "Player~0123456789abcdef", "SARC0003~ABCDEF0123456789",
                           "SettingsProfileSettings~0000000000000000"}) {
    EXPECT_TRUE(is_legacy_slot_name(good)) << good;
  }
  for (const char* bad : {"SARC0016", "SARC15", "sarc0001", "Player", "Player~0123456789abcde",
                          "Player~0123456789abcdef0", "Player~0123456789abcdeg", "Profile~0123456789abcdef", ""}) {
    EXPECT_FALSE(is_legacy_slot_name(bad)) << bad;
  }
}

TEST(LegacyManifest, EveryRuleRefusesTheManifest) {
  // The unchanged sample has to pass first; otherwise each refusal below could come from the
  // sample and not from the change.
  ASSERT_TRUE(validate_legacy_manifest(sample_manifest()));
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
  };
  // Each change should break one rule and keep the others satisfied where it can. The gap row, for
  // example, adds SARC0001/x/y without SARC0001/x, and the two rows around the total miss the real
  // sum of 5 by one on either side.
  const std::vector<Case> cases = {
      {"schema 2", [](Manifest& m) { m.schema = 2; }},
      {"empty title", [](Manifest& m) { m.scarlett_title = ""; }},
      {"missing slots", [](Manifest& m) { m.missing_slots = {"SARC0002"}; }},
      {"prefix Slots", [](Manifest& m) { m.archive.prefix = "Slots"; }},
      {"upper digest", [](Manifest& m) { m.archive.sha256 = std::string(64, 'A'); }},
      {"duplicate slot", [](Manifest& m) { m.slots.push_back("SARC0001"); }},
      {"slot without folder", [](Manifest& m) { m.tree.directories.erase(m.tree.directories.begin()); }},
      {"gap in folders", [](Manifest& m) { m.tree.directories.push_back("SARC0001/x/y"); }},
      {"folder in another case", [](Manifest& m) { m.tree.directories.push_back("sarc0001"); }},
      {"file at the root", [](Manifest& m) { m.tree.files[0].path = "a.dat"; }},
      {"files differing in case", [](Manifest& m) {
         // Size 0 keeps the total at 5, which leaves the clash between A.dat and a.dat as the
         // reason for refusal.
         m.tree.files.push_back({"SARC0001/A.dat", "SARC0001", 0, 0, empty_sha});
       }},
      {"wrong slot", [](Manifest& m) { m.tree.files[0].slot = "Player~0123456789abcDEF"; }},
      {"program", [](Manifest& m) { m.tree.files[0].path = "SARC0001/tool.exe"; }},
      {"archive", [](Manifest& m) { m.tree.files[0].path = "SARC0001/backup.ZIP"; }},
      {"cache folder", [](Manifest& m) {
         // The folder is listed so that the file has its parent; what remains to be refused is the
         // name Cache.
         m.tree.directories.push_back("SARC0001/Cache");
         m.tree.files[0].path = "SARC0001/Cache/x.dat";
       }},
      {"nanoseconds", [](Manifest& m) { m.tree.files[0].modified_ns = 1000000000; }},
      {"total one less", [](Manifest& m) { m.total_bytes = 4; }},
      {"total one more", [](Manifest& m) { m.total_bytes = 6; }},
      {"total above 2 GiB", [](Manifest& m) {
         // 2147483647 + 0 + 2 is 2147483649, equal to the stated total. The sum rule holds, and
         // the cap of 2147483648 is what refuses it.
         m.tree.files[0].size = 2147483649ull - 2;
         m.total_bytes = 2147483649ull;
       }},
  };
  for (const auto& c : cases) {
    auto m = sample_manifest();
    c.change(m);
    auto result = validate_legacy_manifest(m);
    ASSERT_FALSE(result) << c.name;
    // All broken rules give the same fault, so the case name is the one clue to which rule failed.
    EXPECT_EQ(result.error(), ArchiveFault::invalid) << c.name;
  }
  // 2147483646 + 2 is exactly 2 GiB and passes, so the cap is inclusive.
  auto at_cap = sample_manifest();
  at_cap.tree.files[0].size = 2147483648ull - 2;
  at_cap.total_bytes = 2147483648ull;
  EXPECT_TRUE(validate_legacy_manifest(at_cap));
}

TEST(LegacySignatures, ProgramsAreKnownByTheirFirstBytes) {
  EXPECT_TRUE(looks_like_executable(std::string_view("MZ")));
  EXPECT_TRUE(looks_like_executable(std::string_view("MZab")));
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x
  // escape. A signature must be complete to count: the first three of these four bytes are not
  // enough.
  EXPECT_TRUE(looks_like_executable(std::string_view("\x7F" "ELF")));
  EXPECT_TRUE(looks_like_executable(std::string_view("MSCF")));
  EXPECT_TRUE(looks_like_executable(std::string_view("\xD0\xCF\x11\xE0", 4)));
  EXPECT_FALSE(looks_like_executable(std::string_view("\x7F" "EL")));
  EXPECT_FALSE(looks_like_executable(std::string_view("M")));
  EXPECT_FALSE(looks_like_executable(std::string_view("PK\x03\x04")));
}

// The members are public because the refusal cases reach them through a LegacyRestoreTest
// reference inside lambdas, which C++ does not allow for protected members of a base class.
class LegacyRestoreTest : public ::testing::Test {
public:
  // The defaults have the sizes and digests that sample_manifest states, so make_object({},
  // sample_manifest()) yields an object that restores.
  struct Files {
    std::string a = "abc";
    std::string b;
    std::string p = "pp";
  };
  // The object for `files` and `manifest` (its archive digest filled in).
  void make_object(const Files& files, Manifest manifest, std::vector<PyZipEntry> extra_inner = {},
                   std::vector<PyZipEntry> extra_outer = {}, bool manifest_as_link = false) {
    std::vector<PyZipEntry> inner = {{"slots/SARC0001/a.dat", files.a},
                                     {"slots/SARC0001/sub/b.dat", files.b, false, true},
                                     {"slots/Player~0123456789abcDEF/p.sav", files.p}};
    for (auto& e : extra_inner) inner.push_back(std::move(e));
    const auto inner_path = dir_ / "inner.zip";
    // ASSERT_TRUE needs a function returning void and leaves just this helper, not the test that
    // called it.
    ASSERT_TRUE(testing::write_python_zip(inner_path, inner)) << "python3 zipfile";
    const auto inner_bytes = *platform::read_file(inner_path);
    // The order is fixed: the inner zip must be finished before it can be hashed, its digest must
    // be in the manifest before that is turned into text, and the outer zip holds both.
    manifest.archive.sha256 = crypto::sha256_hex(inner_bytes);
    std::vector<PyZipEntry> outer = {{"manifest.json", *json::to_json_text(manifest), manifest_as_link, true},
                                     {"snapshot.zip", inner_bytes}};
    for (auto& e : extra_outer) outer.push_back(std::move(e));
    ASSERT_TRUE(testing::write_python_zip(object_, outer));
    const auto bytes = *platform::read_file(object_);
    // Size and digest describe the file as it is at this moment. A later change to the object
    // makes them stale, which the case with the added byte relies on.
    size_ = bytes.size();
    sha_ = crypto::sha256_hex(bytes);
  }
  // Reads the members at the time of the call, so a test can alter size, digest or paths after
  // make_object.
  ArchiveResult<std::vector<std::string>> restore() { return restore_legacy_snapshot(object_, size_, sha_, staging_); }

  // Must stay declared ahead of the two paths, since members are initialised in declaration order
  // and both are built from it.
  testing::TempDir dir_;
  stdfs::path object_ = dir_ / "object.zip";
  stdfs::path staging_ = dir_ / "staging";
  std::uint64_t size_ = 0;
  std::string sha_;
};

TEST_F(LegacyRestoreTest, ARestoreLeavesOnlyTheSavesAndReportsTheSlotsInOrder) {
  make_object({}, sample_manifest());
  auto slots = restore();
  ASSERT_TRUE(slots) << archive_fault_code(slots.error());
  // This is the order of the manifest's slot list; sorted by name, Player would come first.
  EXPECT_EQ(*slots, (std::vector<std::string>{"SARC0001", "Player~0123456789abcDEF"}));
  std::vector<std::string> top;
  // Looks at the top level of the staging folder, where a leftover manifest or inner zip would
  // show up. Entries under slots/ in the inner zip end up under saves/.
  for (const auto& e : stdfs::directory_iterator(staging_)) top.push_back(e.path().filename().string());
  EXPECT_EQ(top, std::vector<std::string>{"saves"});
  EXPECT_EQ(*platform::read_file(staging_ / "saves/SARC0001/a.dat"), "abc");
  EXPECT_EQ(*platform::read_file(staging_ / "saves/SARC0001/sub/b.dat"), "");
  EXPECT_EQ(*platform::read_file(staging_ / "saves/Player~0123456789abcDEF/p.sav"), "pp");
}

TEST_F(LegacyRestoreTest, RefusalsLeaveNoStagingFolder) {
  struct Case {
    const char* name;
    std::function<void(LegacyRestoreTest&)> arrange;
    ArchiveFault fault;
  };
  // Only the missing parent gives `storage`: its object is valid and creating the folder is what
  // fails. The others are `invalid`, whether the arguments, the object or its contents are at
  // fault.
  const std::vector<Case> cases = {
      {"upper digest", [](LegacyRestoreTest& t) {
         for (auto& c : t.sha_) c = static_cast<char>(std::toupper(c));
       }, ArchiveFault::invalid},
      {"63 digits", [](LegacyRestoreTest& t) { t.sha_.pop_back(); }, ArchiveFault::invalid},
      {"size 0", [](LegacyRestoreTest& t) { t.size_ = 0; }, ArchiveFault::invalid},
      {"size above the cap", [](LegacyRestoreTest& t) { t.size_ = max_legacy_object_bytes + 1; }, ArchiveFault::invalid},
      {"object a byte longer", [](LegacyRestoreTest& t) { std::ofstream(t.object_, std::ios::app) << "x"; },
       ArchiveFault::invalid},
      {"another digest", [](LegacyRestoreTest& t) { t.sha_ = std::string(64, '0'); }, ArchiveFault::invalid},
      {"program content", [](LegacyRestoreTest& t) {
         Files f;
         f.a = "MZ!";
         auto m = sample_manifest();
         // The manifest gets the digest of "MZ!", and the size is still 3, so size and digest both
         // agree and the program signature alone refuses the file.
         m.tree.files[0].sha256 = crypto::sha256_hex(f.a);
         t.make_object(f, m);
       }, ArchiveFault::invalid},
      {"content digest differs", [](LegacyRestoreTest& t) {
         Files f;
         // "abd" is as long as "abc", so the size check passes and the digest has to catch it.
         f.a = "abd";
         t.make_object(f, sample_manifest());
       }, ArchiveFault::invalid},
      {"folder entry inside", [](LegacyRestoreTest& t) {
         t.make_object({}, sample_manifest(), {{"slots/SARC0001/", ""}});
       }, ArchiveFault::invalid},
      {"third outer entry", [](LegacyRestoreTest& t) { t.make_object({}, sample_manifest(), {}, {{"x.txt", "x"}}); },
       ArchiveFault::invalid},
      {"manifest as link", [](LegacyRestoreTest& t) { t.make_object({}, sample_manifest(), {}, {}, true); },
       ArchiveFault::invalid},
      {"missing parent", [](LegacyRestoreTest& t) { t.staging_ = t.dir_ / "absent" / "staging"; },
       ArchiveFault::storage},
  };
  for (const auto& c : cases) {
    // Every row starts from a fresh object, because earlier rows alter the file, its size or its
    // digest. make_object does not touch the staging path, so that is reset separately, and both
    // come before the row's own change.
    make_object({}, sample_manifest());
    staging_ = dir_ / "staging";
    c.arrange(*this);
    auto result = restore();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.fault) << c.name;
    EXPECT_FALSE(stdfs::exists(staging_)) << c.name;
  }

  // A staging folder already there is refused and left as it was.
  make_object({}, sample_manifest());
  stdfs::create_directories(staging_);
  // The temporary stream closes at the end of the statement, so the file is written before the
  // restore begins. Cleaning up after a refusal must therefore spare a folder that the call did
  // not create itself.
  std::ofstream(staging_ / "mine.txt") << "keep";
  auto there = restore();
  ASSERT_FALSE(there);
  EXPECT_EQ(there.error(), ArchiveFault::invalid);
  EXPECT_EQ(*platform::read_file(staging_ / "mine.txt"), "keep");
}

}  // namespace
}  // namespace ridod::cloud_legacy

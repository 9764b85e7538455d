// Save folders measured on real folders: the walk's modes and refusals,
// the slot reader, the tree's JSON form and the proved copy.
#include "saves/store/save_tree.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/crypto/sha256.hpp"
#include "platform/fault_injection.hpp"
#include "platform/file_times.hpp"
#include "platform/sync_count.hpp"
#include "saves/store/save_names.hpp"
#include "saves/store/slot_scan.hpp"
#include "support/held_step.hpp"
#include "support/planted_fifo.hpp"
#include "support/temp_dir.hpp"

namespace ridod::saves {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using M = SaveWalkMode;

// The refusal test repeats each planted problem under each mode in this list, so a mode that isn't
// listed here isn't covered by that test.
constexpr M all_modes[] = {M::all, M::transient_skipped, M::gta6_slots, M::gta6_saves, M::bounded};

// Writes the low byte first, whatever the machine's own byte order: 258 is 0x0102 and gives 02 01
// 00 00. The tests use it for the lengths inside a manifest and for the count in a generation's
// "blobs" file.
std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
// Lays out a length and the key, a length and the label, then a length and the bytes of each
// entry. No number of entries is stored; a reader has to go on to the end. For the key "slot", the
// label "label" and two entries that is 8 + 9 + 16 = 33 bytes.
std::string manifest_of(const std::string& key, const std::string& label, std::size_t entries) {
  std::string out = le32(static_cast<std::uint32_t>(key.size())) + key + le32(static_cast<std::uint32_t>(label.size())) + label;
  for (std::size_t i = 0; i < entries; ++i) out += le32(4) + "blob";
  return out;
}
// A generation folder "v<n>" of the slot with `blobs` blob files.
void write_generation(const stdfs::path& slot, const std::string& key, std::uint64_t n, std::size_t blobs) {
  // The manifest gets as many entries as there are blob files, named "0", "1" and so on, so the
  // generation is complete unless a test spoils it afterwards. No "blobs" count file is written;
  // rows that need one add it. An entry's text is "blob" while the file holds "blob 0", and the
  // scan tests still find such a generation usable.
  const stdfs::path g = slot / ("v" + std::to_string(n));
  write_bytes(g / "manifest", manifest_of(key, "label", blobs));
  for (std::size_t i = 0; i < blobs; ++i) write_bytes(g / std::to_string(i), "blob " + std::to_string(i));
}

TEST(SaveNames, TransientAndNonSaveTable) {
  struct Row {
    const char* name;
    bool transient;
    bool non_save;
  };
  // The two answers are independent. "temp" must be the whole name, so "temp2" is neither, and
  // "exe" without its dot is an ordinary name. For "v<n>.new" the digits decide: "v12.new" is
  // both, while "v.new" and "va.new" are non-save names that do not count as transient. Letter
  // case makes no difference to either answer.
  const Row rows[] = {
      {"temp", true, false},        {"TEMP", true, false},         {"temp2", false, false},
      {".tmp", true, false},        {"a.TMP", true, false},        {"x.gone", true, false},
      {".gone", true, false},      {"a.ini.new", true, true},     {".ini.new", true, true},
      {"v12.new", true, true},      {"V12.NEW", true, true},       {"v.new", false, true},
      {"va.new", false, true},      {"settings.ini", false, true}, {"Settings.INI", false, true},
      {"menu_style.ini", false, true}, {"Game.EXE", false, true},  {"x.dll", false, true},
      {"run.ps1", false, true},     {".exe", false, true},         {"exe", false, false},
      {"save1", false, false},      {"SGTA50000", false, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_transient_save_file_name(row.name), row.transient) << row.name;
    EXPECT_EQ(is_non_save_file_name(row.name), row.non_save) << row.name;
  }
}

TEST(SaveNames, VersionNumbers) {
  EXPECT_EQ(parse_v_number_name("v1"), 1u);
  EXPECT_EQ(parse_v_number_name("v10"), 10u);
  // The largest 64-bit number is still a version. The name one higher, in the list below, must be
  // refused and not wrap round to 0.
  EXPECT_EQ(parse_v_number_name("v18446744073709551615"), UINT64_MAX);
  // Zero, a leading zero, a sign or a capital V makes the name no version, so one number has
  // exactly one spelling. This is stricter than the transient check, which takes "V12.NEW".
  for (const char* bad : {"v0", "v01", "v", "v1a", "V1", "v18446744073709551616", "v-1", "1"})
    EXPECT_FALSE(parse_v_number_name(bad)) << bad;
  // Unlike a version, an all-digits name may start with zero. The empty name is refused although
  // it holds no character that is not a digit.
  EXPECT_TRUE(is_all_digits_name("0123"));
  EXPECT_FALSE(is_all_digits_name(""));
  EXPECT_FALSE(is_all_digits_name("1a"));
}

// FNV-1a 64 computed here by its definition, independently of the code.
std::string fnv_hex(std::string_view bytes) {
  // The xor comes before the multiplication, which is what makes this the 1a variant, and the
  // product wraps at 64 bits by design. Reading each byte as unsigned char keeps bytes from 0x80
  // up from being sign-extended into the high bits of the hash.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
  // Sixteen hex digits and the closing zero byte. The format pads with zeros, so a small hash
  // still gives a suffix of full length.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

TEST(SaveNames, SlotFolderNames) {
  // The hash is taken over the key itself, not over its escaped text: "a b" is hashed with its
  // space although the folder shows "%20".
  EXPECT_EQ(encode_slot_folder_name("a b"), "a%20b~" + fnv_hex("a b"));
  const std::string letters(150, 'q');
  // The readable part stops at 100 characters while the hash covers all 150. Two long keys that
  // agree in their first 100 characters therefore still get different folders.
  EXPECT_EQ(encode_slot_folder_name(letters), std::string(100, 'q') + "~" + fnv_hex(letters));
  // An escape cut in its middle once the text passes 99 characters.
  const std::string key = std::string(99, 'k') + "/";
  // Escaped in full, the text would be 99 + 3 = 102 characters. The cut at 100 keeps only the "%"
  // of the escape, so a folder name can't in general be decoded back into its key.
  EXPECT_EQ(encode_slot_folder_name(key), std::string(99, 'k') + "%~" + fnv_hex(key));
  const std::string name = encode_slot_folder_name("slot one");
  std::string upper = name;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast before
  // the call.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The comparison ignores case over the whole name, escapes and hash digits included.
  EXPECT_TRUE(matches_slot_folder_name("slot one", upper));
  EXPECT_FALSE(matches_slot_folder_name("slot two", name));

  // The form is any valid text, even none, then "~" and exactly 16 hex digits in either case. The
  // refused names have 15 digits, 17 digits, a second "~" among the last 16 characters, a letter
  // past F, and a byte that is not UTF-8.
  EXPECT_TRUE(is_slot_folder_name("abcd~0123456789ABCDEF"));
  EXPECT_TRUE(is_slot_folder_name("~0123456789abcdef"));
  EXPECT_FALSE(is_slot_folder_name("abcd~0123456789ABCDE"));
  EXPECT_FALSE(is_slot_folder_name("abcd~0123456789ABCDEF0"));
  EXPECT_FALSE(is_slot_folder_name("abcd~01234567~9ABCDEF"));
  EXPECT_FALSE(is_slot_folder_name("abcd~0123456789ABCDEG"));
  EXPECT_FALSE(is_slot_folder_name("ab\xff~0123456789abcdef"));
}

TEST(SaveTreeWalk, TransientAndNonSaveNamesByMode) {
  TempDir dir;
  // Two of these four names, "a.ini.new" and "v12.new", are non-save names as well. They stay in a
  // folder apart from the purely non-save names, so that each count below depends on one rule.
  for (const char* name : {"temp", "x.tmp", "a.ini.new", "v12.new"}) write_bytes(dir / "t" / name, name);
  for (const char* name : {"Settings.INI", "Game.EXE"}) write_bytes(dir / "n" / name, name);
  struct Row {
    M mode;
    std::size_t transient_files;
    std::size_t non_save_files;
  };
  // Mode all reports everything. The next two modes drop transient names but still report the
  // settings file and the program, and the last two report neither kind.
  const Row rows[] = {{M::all, 4, 2}, {M::transient_skipped, 0, 2}, {M::gta6_slots, 0, 2}, {M::gta6_saves, 0, 0},
                      {M::bounded, 0, 0}};
  for (const auto& row : rows) {
    auto t = collect_save_tree_entries(dir / "t", row.mode);
    // The result has two layers: the outer one says whether the walk failed, the inner one whether
    // there was a folder to walk. Both must hold before the tree is read.
    ASSERT_TRUE(t && *t);
    EXPECT_EQ((*t)->files.size(), row.transient_files) << static_cast<int>(row.mode);
    auto n = collect_save_tree_entries(dir / "n", row.mode);
    ASSERT_TRUE(n && *n);
    EXPECT_EQ((*n)->files.size(), row.non_save_files) << static_cast<int>(row.mode);
  }
}

TEST(SaveTreeWalk, MeasuresFoldersAndFilesBySizeAndDigest) {
  TempDir dir;
  write_bytes(dir / "root" / "a" / "b" / "file", "content");
  write_bytes(dir / "root" / "top", "");
  stdfs::create_directories(dir / "root" / "empty");
  auto tree = collect_save_tree_entries(dir / "root", M::all);
  ASSERT_TRUE(tree && *tree);
  // Every folder below the root is listed with its path from the root, including one that holds
  // nothing. The root itself is not listed.
  EXPECT_EQ((*tree)->directories, (std::set<std::string>{"a", "a/b", "empty"}));
  ASSERT_EQ((*tree)->files.size(), 2u);
  EXPECT_EQ((*tree)->files.at("a/b/file"), (FileDigest{7, crypto::sha256_hex("content")}));
  EXPECT_EQ((*tree)->files.at("top"), (FileDigest{0, crypto::sha256_hex("")}));

  // A folder that isn't there is no error: the walk succeeds and gives no tree. An existing folder
  // with nothing in it gives a tree that is empty. Callers can tell the two apart, and the copy of
  // several roots relies on a missing one being allowed.
  auto missing = collect_save_tree_entries(dir / "nothing", M::all);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  stdfs::create_directories(dir / "bare");
  auto empty = collect_save_tree_entries(dir / "bare", M::bounded);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, Tree{});
}

// Modes that leave out some names must still refuse these. Twins that differ only in case and a
// name with a colon can exist on a Linux disk but not in an ordinary Windows folder. With the hard
// link both names lie inside the root, and the refusal comes from the file having a second name at
// all.
TEST(SaveTreeWalk, RefusalsInEveryMode) {
  struct Row {
    const char* what;
    std::function<void(const stdfs::path&)> plant;
    TreeErrorKind kind;
  };
  const Row rows[] = {
      {"case twins", [](const stdfs::path& r) { write_bytes(r / "Save1", "a"); write_bytes(r / "save1", "b"); },
       TreeErrorKind::integrity},
      {"file link", [](const stdfs::path& r) { write_bytes(r / "real", "x"); stdfs::create_symlink(r / "real", r / "link"); },
       TreeErrorKind::integrity},
      {"folder link",
       [](const stdfs::path& r) { stdfs::create_directories(r / "d"); stdfs::create_directory_symlink(r / "d", r / "dl"); },
       TreeErrorKind::integrity},
      {"hard link", [](const stdfs::path& r) { write_bytes(r / "one", "x"); stdfs::create_hard_link(r / "one", r / "two"); },
       TreeErrorKind::integrity},
      {"unportable name", [](const stdfs::path& r) { write_bytes(r / "a:b", "x"); }, TreeErrorKind::integrity},
      {"not unicode", [](const stdfs::path& r) { write_bytes(r / "bad\xff", "x"); }, TreeErrorKind::integrity},
  };
  for (const auto& row : rows) {
    for (const M mode : all_modes) {
      // A fresh folder for each mode, since the planted links could not be created a second time
      // in the same place.
      TempDir dir;
      const stdfs::path root = dir / "root";
      stdfs::create_directories(root);
      row.plant(root);
      auto tree = collect_save_tree_entries(root, mode);
      ASSERT_FALSE(tree) << row.what << " mode " << static_cast<int>(mode);
      EXPECT_EQ(tree.error().kind, row.kind) << row.what;
    }
  }
}

TEST(SaveTreeWalk, LinkOnTheRootChainIsIntegrity) {
  TempDir dir;
  write_bytes(dir / "real" / "f", "x");
  stdfs::create_directory_symlink(dir / "real", dir / "via");
  // The folder behind the link holds one ordinary file that would pass by itself, so only the link
  // in the root's own path can cause the refusal.
  auto tree = collect_save_tree_entries(dir / "via", M::all);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().kind, TreeErrorKind::integrity);
}

TEST(SaveTreeWalk, FifoIsRefusedWithoutBlocking) {
  TempDir dir;
  stdfs::create_directories(dir / "root");
  // Opening a FIFO for reading normally waits until somebody opens it for writing. A walk that
  // opened each entry that way before looking at its type would hang here instead of failing.
  testing::PlantedFifo fifo(dir / "root" / "pipe");
  auto tree = collect_save_tree_entries(dir / "root", M::all);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().kind, TreeErrorKind::integrity);
}

TEST(SaveTreeWalk, BudgetOf16384EntriesInModeFour) {
  TempDir dir;
  const stdfs::path root = dir / "root";
  // 127 folders of 128 files and 127 folders themselves: 16383 entries.
  for (int d = 0; d < 127; ++d) {
    const stdfs::path sub = root / ("d" + std::to_string(d));
    stdfs::create_directories(sub);
    for (int f = 0; f < 128; ++f) write_bytes(sub / std::to_string(f), "");
  }
  write_bytes(root / "last", "");  // 16384
  auto exact = collect_save_tree_entries(root, M::bounded);
  ASSERT_TRUE(exact && *exact) << (exact ? "" : exact.error().detail);
  // 127 * 128 + 1 = 16257 files and 127 folders make 16384. The limit itself is allowed, the root
  // isn't counted, and files and folders draw on the same budget; entry 16385 is refused.
  EXPECT_EQ((*exact)->files.size() + (*exact)->directories.size(), 16384u);
  write_bytes(root / "one more", "");
  auto over = collect_save_tree_entries(root, M::bounded);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, TreeErrorKind::integrity);
  // Mode 0 has no budget.
  EXPECT_TRUE(collect_save_tree_entries(root, M::all));
}

TEST(SaveTreeWalk, SlotFolderKeepsOnlyItsCurrentGeneration) {
  TempDir dir;
  const stdfs::path saves = dir / "saves";
  const std::string key = "SGTA50000";
  const stdfs::path slot = saves / encode_slot_folder_name(key);
  write_generation(slot, key, 5, 2);
  write_generation(slot, key, 7, 2);
  // A higher number than 7, but the name ends in ".new", so the walk must neither choose it as
  // current nor list it.
  write_bytes(slot / "v8.new" / "manifest", "half");
  // Blob 0 of generation 7 shares its file with generation 5.
  stdfs::remove(slot / "v7" / "0");
  stdfs::create_hard_link(slot / "v5" / "0", slot / "v7" / "0");
  const stdfs::path empty_slot = saves / encode_slot_folder_name("empty");
  stdfs::create_directories(empty_slot);

  auto tree = collect_save_tree_entries(saves, M::gta6_saves);
  ASSERT_TRUE(tree && *tree) << (tree ? "" : tree.error().detail);
  const std::string s = slot.filename().string();
  // Neither v5 nor v8.new appears, while a slot with no generation at all is still listed as a
  // folder. The three files counted below are the manifest of v7 and its blobs 0 and 1.
  EXPECT_EQ((*tree)->directories,
            (std::set<std::string>{s, s + "/v7", empty_slot.filename().string()}));
  EXPECT_EQ((*tree)->files.size(), 3u);
  EXPECT_TRUE((*tree)->files.contains(s + "/v7/manifest"));
  // Outside a slot's generation the shared blob is a hard-linked file.
  auto plain = collect_save_tree_entries(saves, M::bounded);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, TreeErrorKind::integrity);
}

TEST(SlotScan, GenerationsTable) {
  const std::string key = "slot";
  struct Row {
    const char* what;
    std::function<void(const stdfs::path&)> plant;
    std::optional<std::uint64_t> generation;  // none: no usable generation
    // Counts unfinished folders too: with v1, v2 and v3.new the usable generation is 2 and the
    // highest number is 3. When v2 lacks a blob, generation 1 is used and the highest stays 2.
    std::uint64_t highest;
  };
  // A "blobs" file is optional, but when present it must be exactly four bytes and agree with the
  // manifest. With three entries a count of 3 passes, a count of 2 rules the generation out, and
  // so does a file of 3 or 5 bytes. A manifest written for another key rules its generation out as
  // well.
  const Row rows[] = {
      {"newest complete", [&](const stdfs::path& s) { write_generation(s, key, 1, 2); write_generation(s, key, 2, 2);
                                                      write_bytes(s / "v3.new" / "x", ""); }, 2, 3},
      {"blob missing falls back", [&](const stdfs::path& s) { write_generation(s, key, 1, 2); write_generation(s, key, 2, 2);
                                                              stdfs::remove(s / "v2" / "1"); }, 1, 2},
      {"count below entries", [&](const stdfs::path& s) { write_generation(s, key, 1, 3); write_bytes(s / "v1" / "blobs", le32(2)); },
       std::nullopt, 1},
      {"count matches", [&](const stdfs::path& s) { write_generation(s, key, 1, 3); write_bytes(s / "v1" / "blobs", le32(3)); }, 1, 1},
      {"count of 3 bytes", [&](const stdfs::path& s) { write_generation(s, key, 1, 3); write_bytes(s / "v1" / "blobs", "abc"); },
       std::nullopt, 1},
      {"count of 5 bytes", [&](const stdfs::path& s) { write_generation(s, key, 1, 3); write_bytes(s / "v1" / "blobs", "abcde"); },
       std::nullopt, 1},
      {"other key", [&](const stdfs::path& s) { write_generation(s, "another", 1, 1); }, std::nullopt, 1},
      {"nothing", [](const stdfs::path& s) { stdfs::create_directories(s); }, std::nullopt, 0},
  };
  for (const auto& row : rows) {
    TempDir dir;
    const stdfs::path slot = dir / encode_slot_folder_name(key);
    row.plant(slot);
    auto scan = scan_save_folder_entries(slot, nullptr, 256);
    ASSERT_TRUE(scan) << row.what;
    if (!row.generation) {
      // Finding no usable generation is an answer of the scan, not a failure, so it arrives inside
      // a successful result.
      EXPECT_TRUE(std::holds_alternative<NoUsableGeneration>(*scan)) << row.what;
      continue;
    }
    const auto* record = std::get_if<SlotFolderRecord>(&*scan);
    ASSERT_NE(record, nullptr) << row.what;
    EXPECT_EQ(record->generation, *row.generation) << row.what;
    EXPECT_EQ(record->highest_number, row.highest) << row.what;
    EXPECT_EQ(record->key, key);
  }
}

TEST(SlotScan, MaximumEntriesAndManifestCap) {
  TempDir dir;
  const std::string key = "slot";
  const stdfs::path slot = dir / encode_slot_folder_name(key);
  // The folder v1 is itself one entry of the slot, so 255 loose files bring it to exactly 256, the
  // maximum passed to the scan. Files that belong to no generation count too.
  write_generation(slot, key, 1, 0);
  for (int i = 0; i < 255; ++i) write_bytes(slot / ("x" + std::to_string(i)), "");
  EXPECT_TRUE(scan_save_folder_entries(slot, nullptr, 256));
  write_bytes(slot / "one more", "");
  auto over = scan_save_folder_entries(slot, nullptr, 256);
  ASSERT_FALSE(over);
  // Too many entries is a failure of the scan itself, unlike a slot that merely has no usable
  // generation.
  EXPECT_EQ(over.error().kind, SlotScanFailureKind::unusable);

  TempDir big;
  const stdfs::path s2 = big / encode_slot_folder_name(key);
  std::string manifest = manifest_of(key, "", 0);
  // Room is left for the four length bytes of the one entry that fills the manifest. The start is
  // 4 + 4 + 4 + 0 = 12 bytes, so the entry holds the cap less 16 and the total lands exactly on
  // the cap.
  const std::size_t pad = slot_manifest_cap - manifest.size() - 4;
  manifest += le32(static_cast<std::uint32_t>(pad)) + std::string(pad, 'p');
  ASSERT_EQ(manifest.size(), slot_manifest_cap);
  write_bytes(s2 / "v1" / "manifest", manifest);
  // The manifest now has one entry, so blob 0 must exist for the generation to be complete. An
  // empty file is enough.
  write_bytes(s2 / "v1" / "0", "");
  auto exact = scan_save_folder_entries(s2, nullptr, 256);
  ASSERT_TRUE(exact);
  EXPECT_TRUE(std::holds_alternative<SlotFolderRecord>(*exact));
  // One byte past the cap. This rules out only the generation it belongs to, so the scan still
  // succeeds and reports that nothing is usable.
  write_bytes(s2 / "v1" / "manifest", manifest + "x");
  auto larger = scan_save_folder_entries(s2, nullptr, 256);
  ASSERT_TRUE(larger);
  EXPECT_TRUE(std::holds_alternative<NoUsableGeneration>(*larger));
}

TEST(SaveTreeJson, ByteExactAndStrict) {
  Tree tree;
  tree.directories = {"b", "a"};
  tree.files["z"] = FileDigest{3, std::string(64, 'a')};
  tree.files["a/\"q\""] = FileDigest{0, std::string(64, 'b')};
  auto text = write_tree_text(tree);
  ASSERT_TRUE(text);
  // The text has no spaces, both lists are in sorted order although the folders were given as b,
  // a, and the quotes in a name are escaped. Each raw string piece ends with the quote that opens
  // a digest, so the computed digest can be joined in.
  EXPECT_EQ(*text, R"({"directories":["a","b"],"files":{"a/\"q\"":{"bytes":0,"sha256":")" + std::string(64, 'b') +
                       R"("},"z":{"bytes":3,"sha256":")" + std::string(64, 'a') + R"("}}})");
  auto back = json::from_text<Tree>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, tree);
  // A digest may also be given as an array, with the size first and the hash second. The short
  // "ab" is accepted, so reading does not check the hash's length.
  auto positional = json::from_text<FileDigest>(R"([5,"ab"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->bytes, 5u);
  // In turn: a member missing, an unknown member, a member given twice, and an array that is too
  // short. Nothing is filled in with a default, and below a tree without its "files" is refused
  // for the same reason.
  for (const char* bad : {R"({"bytes":1})", R"({"bytes":1,"sha256":"a","x":1})", R"({"bytes":1,"bytes":1,"sha256":"a"})",
                          R"([1])"})
    EXPECT_FALSE(json::from_text<FileDigest>(bad)) << bad;
  EXPECT_FALSE(json::from_text<Tree>(R"({"directories":[]})"));
}

TEST(MaterializeTrees, CopiesAndProvesTheCopy) {
  TempDir dir;
  write_bytes(dir / "live" / "data" / "a" / "one", "1");
  write_bytes(dir / "live" / "data" / "two", "22");
  write_bytes(dir / "live" / "saves" / "three", "333");
  auto trees = collect_save_root_trees({{"data", dir / "live" / "data"}, {"saves", dir / "live" / "saves"},
                                        {"none", dir / "live" / "absent"}});
  ASSERT_TRUE(trees);
  ASSERT_TRUE(materialize_save_root_trees(*trees, dir / "live", dir / "copy"));
  EXPECT_EQ(read_bytes(dir / "copy" / "data" / "a" / "one"), "1");
  EXPECT_EQ(read_bytes(dir / "copy" / "saves" / "three"), "333");
  // The root that was missing when measured is left out of the copy; no empty folder is made for
  // it.
  EXPECT_FALSE(stdfs::exists(dir / "copy" / "none"));

  // A live file changed after it was measured: the copy is not proved.
  write_bytes(dir / "live" / "data" / "two", "2x");
  // The new text "2x" is as long as the old "22", so the size still matches and only the digest
  // can show the change.
  auto again = materialize_save_root_trees(*trees, dir / "live", dir / "copy2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, TreeErrorKind::changed);
  // The destination exists already.
  auto present = materialize_save_root_trees(*trees, dir / "live", dir / "copy");
  // The live file still differs from its measurement here, yet the error is io and not changed: an
  // existing destination is refused before any content is compared.
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().kind, TreeErrorKind::io);
}

// Files are hashed and copied on several threads: with one bad file among
// many, every round must report that file's own failure, never another.
TEST(MaterializeTrees, OneBadFileAmongManyGivesItsOwnFailure) {
  TempDir dir;
  for (int i = 0; i < 300; ++i) write_bytes(dir / "live" / "data" / ("f" + std::to_string(i)), std::string(4096, 'a'));
  auto trees = collect_save_root_trees({{"data", dir / "live" / "data"}});
  ASSERT_TRUE(trees);
  // The second name lies outside the walked folder, so the walk can notice it only by the file's
  // link count. It is made after the measurement, which would otherwise have been refused as well.
  stdfs::create_hard_link(dir / "live" / "data" / "f150", dir / "elsewhere");
  // The order in which threads finish can differ from run to run, so a single round could name the
  // right file by luck.
  for (int round = 0; round < 20; ++round) {
    auto walked = collect_save_tree_entries(dir / "live" / "data", M::all);
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().kind, TreeErrorKind::integrity);
    EXPECT_EQ(walked.error().detail, "hard-linked file: f150");
  }
  // Brings f150 back to one name, so that the rounds below can fail only for its changed content.
  stdfs::remove(dir / "elsewhere");
  write_bytes(dir / "live" / "data" / "f150", "changed");
  for (int round = 0; round < 20; ++round) {
    // Each round needs a new destination, since one that exists is refused before the changed file
    // is reached.
    const stdfs::path copy = dir / ("copy" + std::to_string(round));
    auto copied = materialize_save_root_trees(*trees, dir / "live", copy);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, TreeErrorKind::changed);
    EXPECT_EQ(copied.error().detail, "copied file differs: f150");
  }
}

// A copy is flushed file by file unless it is scratch; both are proved,
// and a scratch copy of a file changed since the measurement is refused
// like any other.
TEST(MaterializeTrees, AScratchCopyIsProvedButNotFlushed) {
  TempDir dir;
  for (int i = 0; i < 5; ++i) write_bytes(dir / "live" / "data" / ("f" + std::to_string(i)), "x");
  auto trees = collect_save_root_trees({{"data", dir / "live" / "data"}});
  ASSERT_TRUE(trees);
  struct Case {
    CopyDurability durability;
    std::uint64_t least_flushes;
    std::uint64_t most_flushes;
  };
  // Five files must give at least five flushes when the copy is flushed. There is no upper bound
  // for that case, so flushes beyond one per file are allowed. For scratch both bounds are 0, so a
  // single flush fails the test.
  const Case cases[] = {{CopyDurability::flushed, 5, UINT64_MAX}, {CopyDurability::scratch, 0, 0}};
  int n = 0;
  for (const Case& c : cases) {
    const stdfs::path copy = dir / ("copy" + std::to_string(n++));
    // The counter keeps running across cases, so only the difference over this one copy is
    // compared.
    const std::uint64_t before = platform::flush_call_count();
    ASSERT_TRUE(materialize_save_root_trees(*trees, dir / "live", copy, c.durability));
    const std::uint64_t flushes = platform::flush_call_count() - before;
    EXPECT_GE(flushes, c.least_flushes);
    EXPECT_LE(flushes, c.most_flushes);
    EXPECT_EQ(read_bytes(copy / "data" / "f4"), "x");
  }
  write_bytes(dir / "live" / "data" / "f2", "changed");
  auto changed = materialize_save_root_trees(*trees, dir / "live", dir / "copy-changed", CopyDurability::scratch);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().detail, "copied file differs: f2");
}

// A folder the caller hands over becomes the new folder: moved on one
// volume (nothing copied), copied across volumes, and proved against the
// measured trees either way.
TEST(AdoptTrees, TheHandedOverFolderIsMovedAndProvedOrRefused) {
  struct Case {
    const char* name;
    // Null leaves the folder as it was measured. A lambda fits this plain function pointer only as
    // long as it captures nothing.
    void (*spoil)(const stdfs::path& source);  // after the measurement
    bool destination_exists;
    std::optional<TreeErrorKind> failure;
    const char* detail;
  };
  // A changed or added file inside a measured root is found by comparing the whole trees, and a
  // member beside the roots by its name. The link's path in the message is relative to its root,
  // hence "link at link" and not "data/link". An empty detail means that only the kind of error is
  // checked.
  const Case cases[] = {
      {"unchanged", nullptr, false, std::nullopt, ""},
      {"a file changed", [](const stdfs::path& s) { write_bytes(s / "data" / "a" / "one", "1x"); }, false,
       TreeErrorKind::changed, "moved folder differs from the measured trees"},
      {"a file more", [](const stdfs::path& s) { write_bytes(s / "data" / "extra", "e"); }, false,
       TreeErrorKind::changed, "moved folder differs from the measured trees"},
      {"a member more", [](const stdfs::path& s) { write_bytes(s / "other" / "x", "x"); }, false,
       TreeErrorKind::integrity, "unexpected other"},
      {"a link inside", [](const stdfs::path& s) { stdfs::create_symlink("/etc/hostname", s / "data" / "link"); }, false,
       TreeErrorKind::integrity, "link at link"},
      {"a file gone", [](const stdfs::path& s) { stdfs::remove(s / "saves" / "three"); }, false, TreeErrorKind::io, ""},
      {"destination there", nullptr, true, TreeErrorKind::io, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir / "unpacked" / "data" / "a" / "one", "1");
    write_bytes(dir / "unpacked" / "data" / "two", "22");
    write_bytes(dir / "unpacked" / "saves" / "three", "333");
    stdfs::create_directories(dir / "unpacked" / "data" / "empty");
    auto trees = collect_save_root_trees({{"data", dir / "unpacked" / "data"}, {"saves", dir / "unpacked" / "saves"}});
    ASSERT_TRUE(trees);
    if (c.spoil) c.spoil(dir / "unpacked");
    if (c.destination_exists) stdfs::create_directories(dir / "replacement");
    const std::uint64_t flushes_before = platform::flush_call_count();
    auto adopted = adopt_save_root_trees(*trees, dir / "unpacked", dir / "replacement");
    if (!c.failure) {
      ASSERT_TRUE(adopted) << adopted.error().detail;
      // The folder holds three files, and each must reach the disk even though a move writes none
      // of their bytes anew.
      EXPECT_GE(platform::flush_call_count() - flushes_before, 3u) << "every moved file is flushed";
      EXPECT_FALSE(stdfs::exists(dir / "unpacked")) << "moved, not copied";
      EXPECT_EQ(read_bytes(dir / "replacement" / "data" / "a" / "one"), "1");
      EXPECT_EQ(read_bytes(dir / "replacement" / "saves" / "three"), "333");
      // The empty folder was part of the measured tree and has to arrive too.
      EXPECT_TRUE(stdfs::is_directory(dir / "replacement" / "data" / "empty"));
      continue;
    }
    ASSERT_FALSE(adopted);
    EXPECT_EQ(adopted.error().kind, *c.failure);
    if (*c.detail) {
      EXPECT_EQ(adopted.error().detail, c.detail);
    }
    // An existing destination must be refused before the move begins, so the handed-over folder is
    // still whole for its owner.
    if (c.destination_exists) {
      EXPECT_TRUE(stdfs::exists(dir / "unpacked" / "saves" / "three")) << "nothing moved";
    }
  }
}

// A fresh folder on another volume than `beside` (a tmpfs at /dev/shm),
// where a folder cannot move to `beside` and is copied; none where there
// is no such volume. Removed with what it holds at the end.
struct OtherVolumeDir {
  explicit OtherVolumeDir(const stdfs::path& beside) {
    // mkdtemp writes the name it chose into this array, so the array must be writable. The path is
    // set only once the two device numbers are known to differ; otherwise the new folder is
    // removed at once and the path stays empty, which the tests read as no second volume.
    char pattern[] = "/dev/shm/ridod-adopt-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    struct stat here {}, there {};
    if (::stat(beside.c_str(), &here) == 0 && ::stat(pattern, &there) == 0 && here.st_dev != there.st_dev) {
      path = pattern;
      return;
    }
    std::error_code ignored;
    stdfs::remove_all(pattern, ignored);
  }
  ~OtherVolumeDir() {
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::error_code ignored;
    if (path) stdfs::remove_all(*path, ignored);
  }
  // A copy would remove the same folder at its own end, while the first object still uses it.
  OtherVolumeDir(const OtherVolumeDir&) = delete;
  OtherVolumeDir& operator=(const OtherVolumeDir&) = delete;
  std::optional<stdfs::path> path;
};

// The modification time of `path` exactly as the file system keeps it.
platform::ModifiedTime time_of(const stdfs::path& path) {
  auto time = platform::modified_time_no_follow(path);
  // A function that returns a value can't use ASSERT, so a failed read is recorded here and a
  // default time is returned for the caller to go on with.
  EXPECT_TRUE(time) << path;
  return time ? *time : platform::ModifiedTime{};
}

void set_time(const stdfs::path& path, std::int64_t seconds, long nanos) {
  // The first entry is the access time and the second the modification time; both are set alike.
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Across volumes the folder cannot move: it is copied and proved, each
// copy keeping its source's time to the nanosecond as the move would
// have, and the handed-over folder stays for its owner to remove. A time
// that cannot be set fails the copy as the disk's error.
TEST(AdoptTrees, AcrossVolumesTheFolderIsCopied) {
  TempDir dir;
  const OtherVolumeDir second(dir.path());
  if (!second.path) GTEST_SKIP() << "no second volume at /dev/shm";
  const stdfs::path& other = *second.path;
  write_bytes(other / "unpacked" / "data" / "one", "1");
  write_bytes(other / "unpacked" / "data" / "sub" / "two", "22");
  // One time is a whole second and the other has a part down to the nanosecond, so a copy that
  // rounded to seconds or microseconds would fail on the second file. The measured tree holds
  // sizes and digests but no times, so the copy has to take them from the source files.
  set_time(other / "unpacked" / "data" / "one", 1600000000, 0);
  set_time(other / "unpacked" / "data" / "sub" / "two", 1700000000, 123456789);
  auto trees = collect_save_root_trees({{"data", other / "unpacked" / "data"}});
  ASSERT_TRUE(trees);
  ASSERT_TRUE(adopt_save_root_trees(*trees, other / "unpacked", dir / "replacement"));
  EXPECT_EQ(read_bytes(dir / "replacement" / "data" / "sub" / "two"), "22");
  EXPECT_TRUE(stdfs::exists(other / "unpacked" / "data" / "one"));
  for (const char* file : {"one", "sub/two"}) {
    const auto kept = time_of(dir / "replacement" / "data" / file);
    const auto source = time_of(other / "unpacked" / "data" / file);
    EXPECT_EQ(kept.seconds, source.seconds) << file;
    EXPECT_EQ(kept.nanos, source.nanos) << file;
  }
  // Checks the number itself. If both volumes had rounded the time alike, the comparison above
  // would still pass.
  EXPECT_EQ(time_of(dir / "replacement" / "data" / "sub" / "two").nanos, 123456789u);
  {
    platform::ScopedFaults faults;
    // The fault is tied to one file of a destination not used before, since an earlier folder
    // would be refused as existing and the step that sets the time never reached.
    platform::arm_fault(platform::FsOp::set_attributes, dir / "replacement-denied" / "data" / "one",
                        win_error::access_denied, 1);
    auto denied = adopt_save_root_trees(*trees, other / "unpacked", dir / "replacement-denied");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind, TreeErrorKind::io);
    ASSERT_TRUE(denied.error().io);
    EXPECT_EQ(denied.error().io->os_code(), win_error::access_denied);
  }
  // A changed file is caught by the copy.
  write_bytes(other / "unpacked" / "data" / "one", "1x");
  auto changed = adopt_save_root_trees(*trees, other / "unpacked", dir / "replacement2");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, TreeErrorKind::changed);
  // This wording belongs to the copy. On one volume the same change is reported as a moved folder
  // that differs, so the detail also shows which way was taken.
  EXPECT_EQ(changed.error().detail, "copied file differs: one");
}

// Once the move's two folders are held (the move held there, in a test
// build), a folder on the way of one side is swapped for a link to a
// folder laid out alike: the move still goes from the folder the check
// looked at into the folder it looked at, and nothing moves out of or
// into the folder the link names. With the destination's way swapped the
// read-back of the new folder then meets the link and fails; the saves
// wait in the folder that was checked. Across volumes the copy that
// stands in for the move goes the same way, whether the way is swapped
// once the folders are held or just before a file of the copy is created
// (held there), and the link's folder, laid out down to the saves' own
// folder, gets no file.
TEST(AdoptTrees, AFolderOnEitherWaySwappedForALinkRedirectsNothing) {
  enum class Volume : std::uint8_t { same, other };
  struct Case {
    const char* name;
    const char* swapped;  // the folder of the way swapped for the link
    Volume data;          // the volume of the data folder (the source)
    std::string_view held_at;
    bool adopted;
    const char* moved_to;  // where the restored file then is, below the test's folder
  };
  // Swapping the source's way still succeeds, because the read-back goes through the untouched
  // "game" path. With "game" swapped the call fails, yet the file must lie under "game.checked",
  // the folder that was held.
  const Case cases[] = {
      {"the destination's way", "game", Volume::same, crash_adopt_held, false,
       "game.checked/work/replacement/saves/slot"},
      {"the source's way", "data", Volume::same, crash_adopt_held, true, "game/work/replacement/saves/slot"},
      {"the destination's way, once held, across volumes", "game", Volume::other, crash_adopt_held, false,
       "game.checked/work/replacement/saves/slot"},
      {"the destination's way, as a file is created, across volumes", "game", Volume::other, crash_copy_file, false,
       "game.checked/work/replacement/saves/slot"},
  };
  // Skipping inside the loop would end the test at once, so the missing volume is only noted and
  // reported after the remaining rows have run.
  bool no_other_volume = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const OtherVolumeDir other(dir.path());
    if (c.data == Volume::other && !other.path) {
      no_other_volume = true;
      continue;
    }
    const stdfs::path data = c.data == Volume::other ? *other.path / "data" : dir / "data";
    write_bytes(data / "unpacked" / "saves" / "slot", "restored");
    stdfs::create_directories(dir / "game" / "work");
    // What the link names: a planted tree beside an empty work folder, or
    // for a copy, beside the new folder's way made ready for its files.
    write_bytes(dir / "elsewhere" / "unpacked" / "saves" / "slot", "planted");
    stdfs::create_directories(dir / "elsewhere" / "work");
    // With the folders ready, a file created through the link would succeed and be seen below.
    // Without them it would fail for want of a folder and hide the mistake.
    if (c.data == Volume::other) stdfs::create_directories(dir / "elsewhere" / "work" / "replacement" / "saves");
    auto trees = collect_save_root_trees({{"saves", data / "unpacked" / "saves"}});
    ASSERT_TRUE(trees);
    std::optional<TreeResult<void>> adopted;
    const bool reached = ridod::testing::run_held_at(
        c.held_at, dir / "hold",
        [&] { adopted = adopt_save_root_trees(*trees, data / "unpacked", dir / "game" / "work" / "replacement"); },
        [&] {
          // A folder that is held open stays the same folder when it is renamed, so work done
          // through the held one ends up under the ".checked" name. The old name must be free
          // before the link can take it.
          stdfs::rename(dir / c.swapped, dir / (std::string(c.swapped) + ".checked"));
          stdfs::create_directory_symlink(dir / "elsewhere", dir / c.swapped);
        });
    ASSERT_TRUE(reached);
    ASSERT_TRUE(adopted);
    EXPECT_EQ(static_cast<bool>(*adopted), c.adopted) << (*adopted ? "" : adopted->error().detail);
    // The two trees differ only in this text: "restored" shows that the checked source was used,
    // where "planted" would mean that the link had been followed.
    EXPECT_EQ(read_bytes(dir / c.moved_to), "restored");
    if (c.data == Volume::other) {
      EXPECT_FALSE(stdfs::exists(dir / "elsewhere" / "work" / "replacement" / "saves" / "slot"))
          << "copied into the link's folder";
      EXPECT_EQ(read_bytes(data / "unpacked" / "saves" / "slot"), "restored") << "a copy leaves its source";
    } else {
      EXPECT_FALSE(stdfs::exists(dir / "elsewhere" / "work" / "replacement")) << "moved into the link's folder";
    }
    EXPECT_EQ(read_bytes(dir / "elsewhere" / "unpacked" / "saves" / "slot"), "planted");
  }
  if (no_other_volume) GTEST_SKIP() << "no second volume at /dev/shm for the rows across volumes";
}

}  // namespace
}  // namespace ridod::saves

// GTA6 slot generations read one at a time on real folders, the manifest
// string reader, and the rename record's JSON form byte for byte.
#include <gtest/gtest.h>

#include "blocks/foundation/task_kinds.hpp"
#include "saves/store/save_names.hpp"
#include "saves/store/save_rename.hpp"
#include "saves/store/slot_scan.hpp"
#include "saves/manifest_text.hpp"
#include "support/temp_dir.hpp"

namespace ridod::saves {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

// Builds a manifest in the order the reader expects: the slot key, the label, then one string per
// blob. Each goes through entry, which puts a four-byte length in front of the text, so there are
// no separators and a string's position alone tells what it is.
std::string manifest_of(const std::string& key, const std::string& label, std::size_t entries) {
  std::string out = entry(key) + entry(label);
  for (std::size_t i = 0; i < entries; ++i) out += entry("blob" + std::to_string(i));
  return out;
}

// Two digests as long as a SHA-256 in hex and different in every character, so a writer or reader
// that mixed up before and after would be caught.
const std::string digest_a = std::string(64, 'a');
const std::string digest_b = std::string(64, 'b');

TEST(RenameRecord, WrittenInKeyOrderAndReadBack) {
  // The values sit on edges the JSON form has to carry unchanged: a path with a tilde and slashes,
  // a blob of zero bytes, a display name outside ASCII, and 4294967295, the largest number a
  // 32-bit part of a directory id can hold.
  Rename full{"Profile/ab~0123456789abcdef/x", 3, 4, digest_a, digest_b, {{5, digest_a}, {0, digest_b}}, true, "新名字",
              DirectoryId{1, 2, 4294967295u}};
  // Key order, the lack of spaces and the unescaped UTF-8 name all belong to the expected form,
  // because the writer's output is compared as one whole string.
  const std::string text =
      R"({"relative":"Profile/ab~0123456789abcdef/x","version":3,"next":4,"before":")" + digest_a + R"(","after":")" +
      digest_b + R"(","blobs":[{"bytes":5,"sha256":")" + digest_a + R"("},{"bytes":0,"sha256":")" + digest_b +
      R"("}],"expect_blob_count":true,"display":"新名字","stage_id":[1,2,4294967295]})";
  auto written = write_rename_text(full);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, text);
  auto read = read_rename_text(text);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, full);

  // Without the flag and the identity: false and none, and both left out
  // again when written; an explicit false is left out too.
  Rename bare = full;
  bare.expect_blob_count.reset();
  bare.stage_id.reset();
  // Seven keys, without expect_blob_count and stage_id, the two a record may leave out.
  const std::string bare_text = R"({"relative":"r","version":1,"next":2,"before":"b","after":"a","blobs":[],"display":"d"})";
  auto plain = read_rename_text(bare_text);
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_FALSE(plain->expects_blob_count());
  EXPECT_FALSE(plain->stage_id.has_value());
  // Writing must not add a false flag or a null identity, or a record would change its bytes just
  // by being read and written again.
  EXPECT_EQ(*write_rename_text(*plain), bare_text);
  auto with_false = read_rename_text(
      R"({"relative":"r","version":1,"next":2,"before":"b","after":"a","blobs":[],"expect_blob_count":false,"display":"d","stage_id":null})");
  ASSERT_TRUE(with_false) << with_false.error().display();
  // An explicit false and a null stage_id end up as the same bytes as leaving both out, so after
  // one round trip the two inputs can no longer be told apart.
  EXPECT_EQ(*write_rename_text(*with_false), bare_text);
}

TEST(RenameRecord, ReadingTable) {
  // An empty error_part means that the row checks acceptance or refusal but not the wording of the
  // error.
  struct Row {
    const char* name;
    std::string text;
    bool reads;
    const char* error_part;
  };
  // Holds every required key except blobs and ends in a comma, so a row appends its blobs and the
  // one thing it varies.
  const std::string head = R"({"relative":"r","version":1,"next":2,"before":"b","after":"a","display":"d",)";
  // Unknown keys pass at the top level but not inside a blob digest. The array form goes by
  // position and holds nine elements, with null standing for the flag at position 6 and the
  // identity at position 8. Numbers must be written as whole and non-negative: 2.0 is refused
  // although it equals 2, and 4294967296 is one more than 32 bits can hold.
  const Row rows[] = {
      {"extra key skipped", head + R"("blobs":[],"later":[1,{"x":2}]})", true, ""},
      {"keys in any order", R"({"display":"d","blobs":[],"after":"a","before":"b","next":2,"version":1,"relative":"r"})", true,
       ""},
      {"array form", R"(["r",1,2,"b","a",[],null,"d",null])", true, ""},
      {"array form too short", R"(["r",1,2,"b","a"])", false, ""},
      {"extra key inside a blob digest", head + R"("blobs":[{"bytes":1,"sha256":"x","mode":1}]})", false, "unknown field"},
      {"missing next", R"({"relative":"r","version":1,"before":"b","after":"a","blobs":[],"display":"d"})", false,
       "missing field"},
      {"repeated key", head + R"("blobs":[],"version":1})", false, "duplicate field"},
      {"stage id of two", head + R"("blobs":[],"stage_id":[1,2]})", false, ""},
      {"stage id of four", head + R"("blobs":[],"stage_id":[1,2,3,4]})", false, ""},
      {"stage id beyond 32 bits", head + R"("blobs":[],"stage_id":[1,2,4294967296]})", false, ""},
      {"negative version", R"({"relative":"r","version":-1,"next":2,"before":"b","after":"a","blobs":[],"display":"d"})", false,
       ""},
      {"fractional next", R"({"relative":"r","version":1,"next":2.0,"before":"b","after":"a","blobs":[],"display":"d"})",
       false, ""},
  };
  for (const auto& row : rows) {
    auto read = read_rename_text(row.text);
    EXPECT_EQ(read.has_value(), row.reads) << row.name;
    if (!read && row.error_part[0] != '\0') {
      EXPECT_NE(read.error().display().find(row.error_part), std::string::npos) << row.name << ": " << read.error().display();
    }
  }
}

TEST(RenameRecord, EveryKeyIsFoundByTheStageFieldMatcher) {
  // Each declared key answers its own position; the readers take exactly
  // these keys and skip the rest.
  const auto keys = json_record(json::Tag<Rename>{}).keys();
  // A tenth key in the record fails here first, as a reminder that the matcher and the table below
  // depend on these positions.
  ASSERT_EQ(keys.size(), 9u);
  // The matcher returns an index, not a name, so its order has to follow the record's declaration:
  // relative is 0, display is 7, stage_id is 8. A key inserted in the middle shifts all the later
  // ones.
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(match_save_stage_field(keys[i]), i) << keys[i];
  // Beside three real keys stand near misses: another case, one letter too few or too many, a
  // trailing space, a prefix of a real key and the empty string. A matcher that compared only
  // lengths, prefixes or folded case would accept one of them.
  const struct {
    const char* key;
    std::optional<std::size_t> field;
  } rows[] = {
      {"relative", 0},          {"expect_blob_count", 6}, {"stage_id", 8},     {"Relative", std::nullopt},
      {"stage_ID", std::nullopt}, {"relativ", std::nullopt}, {"relatives", std::nullopt}, {"", std::nullopt},
      {"stage_id ", std::nullopt}, {"expect_blob", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(match_save_stage_field(row.key), row.field) << row.key;

  // A key of another case is skipped like any unknown key: the record then
  // misses the field it would have named.
  auto upper = read_rename_text(R"({"Relative":"r","version":1,"next":2,"before":"b","after":"a","blobs":[],"display":"d"})");
  ASSERT_FALSE(upper);
  // The error names the lower-case key, which shows that "Relative" was passed over as unknown and
  // not reported as a bad key itself.
  EXPECT_NE(upper.error().display().find("missing field `relative`"), std::string::npos) << upper.error().display();
  // A newer version's key, in text and in a task row's value.
  const std::string newer =
      R"({"relative":"r","version":1,"next":2,"before":"b","after":"a","blobs":[],"display":"d","stage_kind":"dir"})";
  auto from_text = read_rename_text(newer);
  ASSERT_TRUE(from_text) << from_text.error().display();
  auto value = json::from_text<json::Value>(newer);
  ASSERT_TRUE(value);
  // The same record can arrive as text or as an already parsed value. Both readers have to skip
  // the unknown stage_kind and give equal records, or the result would depend on the route taken.
  auto from_value = read_rename_value(*value);
  ASSERT_TRUE(from_value) << from_value.error().display();
  EXPECT_EQ(*from_value, *from_text);
  EXPECT_EQ(from_text->display, "d");
}

TEST(RenameRecord, TakenFromTheTaskRowsWork) {
  // The record lies two levels below kind: under the variant's name, and there again under a key
  // of the same name. It carries a stage_id but no expect_blob_count, so the two optional fields
  // are shown to be independent of each other.
  const std::string text = R"({"key":"rename:1","kind":{"rename":{"rename":{"relative":"a/b/c","version":7,"next":9,)"
                           R"("before":"b","after":"a","blobs":[{"bytes":2,"sha256":"c"}],"display":"x","stage_id":[0,0,1]}}}})";
  auto work = json::from_text<blocks::Work>(text);
  ASSERT_TRUE(work) << work.error().display();
  ASSERT_EQ(work->kind.tag, blocks::SaveWorkKind::Tag::rename);
  // The work row keeps the rename as a JSON value; it becomes a typed record only in this second
  // step, which can fail by itself after the row has parsed.
  auto rename = read_rename_value(work->kind.rename);
  ASSERT_TRUE(rename) << rename.error().display();
  EXPECT_EQ(rename->relative, stdfs::path("a/b/c"));
  EXPECT_EQ(rename->version, 7u);
  EXPECT_EQ(rename->next, 9u);
  EXPECT_EQ(rename->blobs, (std::vector<FileDigest>{{2, "c"}}));
  EXPECT_EQ(rename->stage_id, (DirectoryId{0, 0, 1}));
  // A kind given as a bare string is refused, while the object form with a null content, as manual
  // uses below, is accepted. The row itself also tolerates the unknown key "other".
  EXPECT_FALSE(json::from_text<blocks::Work>(R"({"key":"k","kind":"rename"})"));
  auto manual = json::from_text<blocks::Work>(R"({"key":"k","kind":{"manual":null},"other":1})");
  ASSERT_TRUE(manual) << manual.error().display();
  EXPECT_EQ(manual->kind.tag, blocks::SaveWorkKind::Tag::manual);
}

TEST(ManifestString, ReaderTable) {
  // The start and the expected cursor are byte offsets into bytes. A successful read moves the
  // cursor past the prefix and the text; a failed one has to leave it where it was.
  struct Row {
    const char* name;
    std::string bytes;
    std::size_t start;
    std::optional<std::string> text;
    std::size_t cursor_after;
  };
  // For "abc" the cursor ends at 4 + 3 = 7. In the second-entry row the first entry takes 5 bytes,
  // and the Chinese character is 3 bytes in UTF-8, so the cursor goes from 5 to 5 + 4 + 3 = 12.
  // The length 0xFFFFFFFF would wrap if it were added to an offset in 32 bits. The bytes C3 28 are
  // invalid because C3 needs a continuation byte and 28 is not one.
  const Row rows[] = {
      {"whole entry", entry("abc"), 0, "abc", 7},
      {"empty entry", entry(""), 0, "", 4},
      {"second entry", entry("a") + entry("中"), 5, "中", 12},
      {"three bytes of a length", std::string("\x03\x00\x00", 3), 0, std::nullopt, 0},
      {"length past the end", le32(5) + "abcd", 0, std::nullopt, 0},
      {"length of 4 GiB - 1", le32(0xFFFFFFFFu) + "ab", 0, std::nullopt, 0},
      {"invalid UTF-8", le32(2) + "\xC3\x28", 0, std::nullopt, 0},
      {"at the very end", entry("a"), 5, std::nullopt, 5},
  };
  for (const auto& row : rows) {
    // The reader advances the cursor through a reference, so each row works on its own copy of the
    // start offset.
    std::size_t cursor = row.start;
    EXPECT_EQ(read_manifest_string(row.bytes, cursor), row.text) << row.name;
    EXPECT_EQ(cursor, row.cursor_after) << row.name;
  }
}

// One generation folder made from parts, so each row breaks one thing.
struct GenerationParts {
  std::string manifest;
  // Without a value no count file is written at all, which is a different case from a file that
  // holds a count of zero.
  std::optional<std::string> blobs_file;
  // The number of blob files to create, named 0, 1, 2 and so on. It is independent of the
  // manifest's strings and of the count, so a row can make the three disagree.
  std::size_t blob_files = 0;
};

// Blob i gets i + 1 bytes, which gives every blob another size: two files have sizes 1 and 2. A
// reader that listed blobs in the wrong order would therefore return a different size list.
void write_parts(const stdfs::path& generation, const GenerationParts& parts) {
  write_bytes(generation / "manifest", parts.manifest);
  if (parts.blobs_file) write_bytes(generation / "blobs", *parts.blobs_file);
  for (std::size_t i = 0; i < parts.blob_files; ++i) write_bytes(generation / std::to_string(i), std::string(i + 1, 'z'));
}

TEST(BlobSetReader, GenerationTable) {
  const std::string key = "slot one";
  struct Row {
    const char* name;
    GenerationParts parts;
    bool valid;
  };
  // Strings after the key and the label count as blobs, and each needs its numbered file: three
  // strings ask for files 0, 1 and 2. A count file, where there is one, must be exactly four bytes
  // and equal that number. Leaving it out is allowed, but a wrong one is not ignored in favour of
  // the files.
  const Row rows[] = {
      {"count and blobs", {manifest_of(key, "Label", 2), le32(2), 2}, true},
      {"no count file", {manifest_of(key, "Label", 2), std::nullopt, 2}, true},
      {"no blobs at all", {manifest_of(key, "Label", 0), le32(0), 0}, true},
      {"count file of 5 bytes", {manifest_of(key, "Label", 2), le32(2) + "x", 2}, false},
      {"count file of 3 bytes", {manifest_of(key, "Label", 2), le32(2).substr(0, 3), 2}, false},
      {"three strings, two blob files", {manifest_of(key, "Label", 3), std::nullopt, 2}, false},
      {"count 2, three strings", {manifest_of(key, "Label", 3), le32(2), 3}, false},
      {"count 3, two strings", {manifest_of(key, "Label", 2), le32(3), 3}, false},
      {"ends inside a length prefix", {manifest_of(key, "Label", 1) + "\x01\x00", std::nullopt, 2}, false},
      {"length prefix past the end", {manifest_of(key, "Label", 1) + le32(9) + "ab", std::nullopt, 2}, false},
      {"no display name", {entry(key), std::nullopt, 0}, false},
      {"another slot's key", {manifest_of("slot two", "Label", 1), std::nullopt, 1}, false},
  };
  for (const auto& row : rows) {
    TempDir dir;
    const stdfs::path slot = dir / encode_slot_folder_name(key);
    write_parts(slot / "v3", row.parts);
    // The 3 picks the folder v3, and 42 is an arbitrary tag expected back untouched in the set.
    auto read = load_save_snapshot_entries(slot, 3, 42);
    // A malformed generation is a successful read that holds nothing. An error at this level would
    // mean that the reading itself failed, so invalid rows must pass this line too.
    ASSERT_TRUE(read) << row.name << ": " << read.error().detail;
    EXPECT_EQ(read->has_value(), row.valid) << row.name;
    if (!*read) continue;
    const SaveBlobSet& set = **read;
    EXPECT_EQ(set.tag, 42u) << row.name;
    EXPECT_EQ(set.record.key, key);
    EXPECT_EQ(set.record.label, "Label");
    EXPECT_EQ(set.record.manifest, row.parts.manifest);
    EXPECT_EQ(set.record.generation, 3u);
    // Lets a caller tell a generation whose count file agreed from one that had no count file,
    // since both are accepted.
    EXPECT_EQ(set.record.count_checked, row.parts.blobs_file.has_value()) << row.name;
    std::vector<std::uint64_t> sizes;
    for (std::size_t i = 0; i < row.parts.blob_files; ++i) sizes.push_back(i + 1);
    EXPECT_EQ(set.record.blob_sizes, sizes) << row.name;
  }
}

TEST(BlobSetReader, FolderAndFileShapes) {
  const std::string key = "Case Key";
  TempDir dir;
  // The folder's name matches the encoded key only with ASCII case ignored.
  std::string upper = encode_slot_folder_name(key);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // If the encoded name had no lower-case letter, upper would equal it and the test would prove
  // nothing about case.
  ASSERT_NE(upper, encode_slot_folder_name(key));
  const stdfs::path slot = dir / upper;
  write_parts(slot / "v1", {manifest_of(key, "L", 1), le32(1), 1});
  // This read has to come before the hard link below is made, because from then on v1 is refused
  // as well.
  auto read = load_save_snapshot_entries(slot, 1, 0);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->has_value());

  // No such generation, a generation that is a link, a manifest that is a
  // folder, a blob that is a folder, a hard-linked count file: none.
  EXPECT_FALSE(load_save_snapshot_entries(slot, 2, 0)->has_value());
  // The link leads to v1, which has just been read successfully, so the contents cannot be the
  // reason for the refusal.
  stdfs::create_directory_symlink(slot / "v1", slot / "v4");
  EXPECT_FALSE(load_save_snapshot_entries(slot, 4, 0)->has_value());
  stdfs::create_directories(slot / "v5" / "manifest");
  EXPECT_FALSE(load_save_snapshot_entries(slot, 5, 0)->has_value());
  write_bytes(slot / "v6" / "manifest", manifest_of(key, "L", 1));
  stdfs::create_directories(slot / "v6" / "0");
  EXPECT_FALSE(load_save_snapshot_entries(slot, 6, 0)->has_value());
  write_parts(slot / "v7", {manifest_of(key, "L", 1), std::nullopt, 1});
  // v7 is complete without a count file, and the linked one holds the matching count 1. Only the
  // file's second name makes the difference.
  stdfs::create_hard_link(slot / "v1" / "blobs", slot / "v7" / "blobs");
  EXPECT_FALSE(load_save_snapshot_entries(slot, 7, 0)->has_value());
  EXPECT_FALSE(load_save_snapshot_entries(slot, 1, 0)->has_value());  // v1's count is now shared too
  write_parts(slot / "v8", {manifest_of(key, "L", 1), std::nullopt, 1});
  stdfs::create_symlink(slot / "v7" / "0", slot / "v8" / "blobs");
  EXPECT_FALSE(load_save_snapshot_entries(slot, 8, 0)->has_value());
}

TEST(BlobSetReader, ManifestAtAndOverItsCap) {
  const std::string key = "big";
  TempDir dir;
  const stdfs::path slot = dir / encode_slot_folder_name(key);
  // One blob string long enough to make the manifest exactly 8 MiB.
  const std::string head = entry(key) + entry("L");
  // The head is 7 bytes for the key and 5 for the label, and the length prefix takes 4 more, so
  // the blob string gets the cap minus 16 bytes and the total is exactly the cap.
  const std::string exact = head + le32(static_cast<std::uint32_t>(slot_manifest_cap - head.size() - 4)) +
                            std::string(slot_manifest_cap - head.size() - 4, 'm');
  ASSERT_EQ(exact.size(), slot_manifest_cap);
  write_parts(slot / "v1", {exact, le32(1), 1});
  auto at_cap = load_save_snapshot_entries(slot, 1, 0);
  ASSERT_TRUE(at_cap);
  ASSERT_TRUE(at_cap->has_value());
  EXPECT_EQ((*at_cap)->record.manifest.size(), slot_manifest_cap);
  // Subtracting 3 instead of 4 adds one byte to the string and to its prefix alike. The manifest
  // stays well formed, so its size is the only thing that can get it refused.
  const std::string over = head + le32(static_cast<std::uint32_t>(slot_manifest_cap - head.size() - 3)) +
                           std::string(slot_manifest_cap - head.size() - 3, 'm');
  ASSERT_EQ(over.size(), slot_manifest_cap + 1);
  write_parts(slot / "v2", {over, le32(1), 1});
  auto past_cap = load_save_snapshot_entries(slot, 2, 0);
  ASSERT_TRUE(past_cap);
  // Too large a manifest counts as no generation, not as a failed read.
  EXPECT_FALSE(past_cap->has_value());
}

TEST(BlobSetReader, BoundedReaderSpendsTheSharedBudget) {
  const std::string key = "budget";
  TempDir dir;
  const stdfs::path slot = dir / encode_slot_folder_name(key);
  write_parts(slot / "v1", {manifest_of(key, "L", 3), le32(3), 3});
  write_parts(slot / "v2", {manifest_of(key, "L", 4), le32(4), 4});
  // The budget is passed by reference and each blob costs one: three blobs bring it from 3 to 0,
  // and spending it completely is still allowed.
  std::uint64_t budget = 3;
  auto three = load_save_snapshot_entries_bounded(slot, 1, 0, budget);
  ASSERT_TRUE(three);
  EXPECT_TRUE(three->has_value());
  EXPECT_EQ(budget, 0u);
  budget = 3;
  auto four = load_save_snapshot_entries_bounded(slot, 2, 0, budget);
  // Running out of budget is an error of kind unusable, unlike a malformed generation, which gives
  // an empty success.
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().kind, SlotScanFailureKind::unusable);
  // One budget across two reads of one listing.
  budget = 6;
  ASSERT_TRUE(load_save_snapshot_entries_bounded(slot, 1, 0, budget));
  EXPECT_FALSE(load_save_snapshot_entries_bounded(slot, 2, 0, budget));
}

}  // namespace
}  // namespace ridod::saves

namespace ridod::saves {
namespace {

TEST(SlotFolderReader, ListingFormAndBlobOpening) {
  const std::string key = "listed";
  TempDir dir;
  const stdfs::path slot = dir / "saves" / encode_slot_folder_name(key);
  // Missing folder, not a slot, no usable generation: none.
  EXPECT_FALSE(read_gta6_slot_folder(slot)->has_value());
  stdfs::create_directories(dir / "saves" / "plain");
  EXPECT_FALSE(read_gta6_slot_folder(dir / "saves" / "plain")->has_value());
  // The count says 3 but there are two strings and two files, so v2 exists and is numbered
  // highest, yet it is not complete.
  write_parts(slot / "v2", {manifest_of(key, "Two", 2), le32(3), 2});
  EXPECT_FALSE(read_gta6_slot_folder(slot)->has_value());
  // The newest complete generation wins over an older one and a staging one.
  write_parts(slot / "v1", {manifest_of(key, "One", 1), le32(1), 1});
  stdfs::create_directories(slot / "v3.new");
  auto read = read_gta6_slot_folder(slot);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->label, "One");
  // The 3 comes from the staging folder v3.new. It is never a candidate for the current
  // generation, but its number still counts, as does that of the broken v2.
  EXPECT_EQ((*read)->highest_number, 3u);
  // A slot reached through a link is unusable.
  stdfs::create_directory_symlink(dir / "saves", dir / "linked");
  // The slot folder itself is real here; the link is one of its parents. That gives an error and
  // not an empty result, so it cannot be taken for a missing slot.
  auto linked = read_gta6_slot_folder(dir / "linked" / encode_slot_folder_name(key));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, SlotScanFailureKind::unusable);

  auto blob = open_slot_blob(slot / "v1", 0);
  ASSERT_TRUE(blob);
  // The buffer is larger than the one-byte blob, so read_full stops at the end of the file and
  // returns 1; only that many bytes are compared.
  std::string bytes(8, '\0');
  auto got = blob->read_full(std::as_writable_bytes(std::span(bytes)));
  ASSERT_TRUE(got);
  EXPECT_EQ(bytes.substr(0, *got), "z");
  auto missing = open_slot_blob(slot / "v1", 1);
  ASSERT_FALSE(missing);
  // An absent blob is an io failure, while a folder in a blob's place, as tested next, is
  // unusable.
  EXPECT_EQ(missing.error().kind, SlotScanFailureKind::io);
  stdfs::create_directories(slot / "v1" / "7");
  EXPECT_EQ(open_slot_blob(slot / "v1", 7).error().kind, SlotScanFailureKind::unusable);
  stdfs::create_symlink(slot / "v1" / "0", slot / "v1" / "8");
  EXPECT_FALSE(open_slot_blob(slot / "v1", 8));
}

TEST(FileIdentity, HardLinksShareItAndStagingFoldersAreNamedByIt) {
  TempDir dir;
  // Both files have equal contents, so an identity derived from the bytes would wrongly make a and
  // b the same file.
  write_bytes(dir / "a", "one");
  write_bytes(dir / "b", "one");
  stdfs::create_hard_link(dir / "a", dir / "a2");
  const auto identity_of = [](const stdfs::path& path) {
    auto file = platform::File::open(path, platform::OpenOptions{platform::OpenMode::read, true});
    // An EXPECT is used because gtest's ASSERT macros return without a value, which does not
    // compile in a lambda that returns an identity.
    EXPECT_TRUE(file);
    return *read_file_identity(*file);
  };
  const SaveFileIdentity a = identity_of(dir / "a");
  EXPECT_EQ(a, identity_of(dir / "a2"));
  EXPECT_EQ(a.links, 2u);
  const SaveFileIdentity b = identity_of(dir / "b");
  EXPECT_NE(a.file, b.file);
  EXPECT_EQ(b.links, 1u);
  EXPECT_EQ(a.volume, b.volume);

  // The staging folder's identity as a rename records it: the device's
  // low half and the inode number's two halves.
  stdfs::create_directory(dir / "v2.new");
  auto id = read_directory_id(dir / "v2.new");
  ASSERT_TRUE(id);
  auto status = platform::metadata_no_follow(dir / "v2.new");
  ASSERT_TRUE(status);
  // The id has three 32-bit parts. An inode number of 0x0000000200000003 gives 2 for the high half
  // and 3 for the low half, while the device's upper half is dropped.
  EXPECT_EQ(std::get<0>(*id), static_cast<std::uint32_t>(status->identity.device & 0xFFFFFFFFu));
  EXPECT_EQ(std::get<1>(*id), static_cast<std::uint32_t>(status->identity.inode >> 32));
  EXPECT_EQ(std::get<2>(*id), static_cast<std::uint32_t>(status->identity.inode & 0xFFFFFFFFu));
  // Files and folders have to express the volume in the same 32-bit form, or a folder's id could
  // not be compared with a file's identity.
  EXPECT_EQ(std::get<0>(*id), a.volume);
  EXPECT_NE(*id, *read_directory_id(dir.path()));
  stdfs::create_directory(dir / "keep");
  EXPECT_FALSE(read_directory_id(dir / "absent"));
  stdfs::create_directory_symlink(dir / "keep", dir / "link");
  // A link to a real folder fails instead of giving the target's id, so a link cannot stand in for
  // the staging folder.
  EXPECT_FALSE(read_directory_id(dir / "link"));
}

}  // namespace
}  // namespace ridod::saves

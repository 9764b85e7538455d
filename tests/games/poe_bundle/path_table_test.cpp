// The path table: decoding folder programs, the rules for new paths, and
// the rebuild that names new files.
#include <gtest/gtest.h>

#include "games/poe_bundle/bundle_index.hpp"
#include "games/poe_bundle/path_table.hpp"
#include "games/poe_bundle/test_helpers.hpp"
#include "support/poe_client_fixture.hpp"

namespace ridod::poe_bundle {
namespace {

using test::fails_with;
namespace fixture = testing::poe;

// A program from opcodes and texts: a number alone is an opcode, a text
// follows the opcode before it.
struct Op {
  std::uint32_t opcode;
  std::optional<std::string> text;
};
// Writes each op as a 4-byte opcode and, when it has a text, the text with a zero byte after it.
// {1, "a.txt"} becomes 4 + 5 + 1 = 10 bytes; an op without text stays at 4.
Bytes program(const std::vector<Op>& ops) {
  Bytes bytes;
  for (const auto& op : ops) {
    put_u32(bytes, op.opcode);
    if (op.text) {
      bytes.insert(bytes.end(), op.text->begin(), op.text->end());
      bytes.push_back(0);
    }
  }
  return bytes;
}

using Paths = std::vector<std::string>;

// Opcode 0 switches base mode, and a program must end with it off: two zeros yield no paths, one
// zero is incomplete. Any other opcode is an index into the bases, counted from 1; an index with
// no base behind it, such as 1 or 7 here, leaves the text as the whole path.
TEST(DecodePathProgram, Basics) {
  EXPECT_EQ(*decode_path_prefix_program(Bytes{}), Paths{});
  EXPECT_EQ(*decode_path_prefix_program(program({{0, {}}, {0, {}}})), Paths{});
  EXPECT_TRUE(fails_with(decode_path_prefix_program(program({{0, {}}})), "incomplete path prefix program"));
  EXPECT_EQ(*decode_path_prefix_program(program({{1, "a.txt"}})), Paths{"a.txt"});
  EXPECT_EQ(*decode_path_prefix_program(program({{7, "past/the.end"}})), Paths{"past/the.end"});
}

// Outside base mode a text is appended to its base and emitted; inside it the result joins the
// list of bases. In the first program {1, "b.txt"} gives "a/b.txt", and after the second switch
// base 1 is "c/", so {2, "e.txt"} finds no base and stands alone.
TEST(DecodePathProgram, BasesOutliveBaseModeUntilItIsSwitchedOnAgain) {
  auto paths = decode_path_prefix_program(
      program({{0, {}}, {1, "a/"}, {0, {}}, {1, "b.txt"}, {0, {}}, {1, "c/"}, {0, {}}, {1, "d.txt"}, {2, "e.txt"}}));
  ASSERT_TRUE(paths);
  // The second base mode emptied the list: base 1 ("a/") is gone.
  EXPECT_EQ(*paths, (Paths{"a/b.txt", "c/d.txt", "e.txt"}));
  // {1, "b/"} is built on base 1 while base mode is on, so base 2 is "a/b/" and {2, "c"} gives
  // "a/b/c".
  auto chained = decode_path_prefix_program(program({{0, {}}, {1, "a/"}, {1, "b/"}, {0, {}}, {2, "c"}}));
  ASSERT_TRUE(chained);
  EXPECT_EQ(*chained, Paths{"a/b/c"});
}

TEST(DecodePathProgram, BaseDepthIsBounded) {
  std::vector<Op> ops{{0, {}}, {1, "d/"}};
  for (std::uint32_t i = 1; i < 128; ++i) ops.push_back({i, "d/"});  // base i has depth i + 1
  ops.push_back({0, {}});
  ops.push_back({128, "f"});  // a depth-128 base still prefixes a path
  auto deep = decode_path_prefix_program(program(ops));
  ASSERT_TRUE(deep) << deep.error().message();
  ASSERT_EQ(deep->size(), 1u);
  EXPECT_EQ(deep->front().size(), 128u * 2 + 1);
  // Taking off "f" and the closing zero puts the program back in base mode with 128 bases, so the
  // next op makes a base of depth 129.
  ops.pop_back();
  ops.pop_back();
  ops.push_back({128, "d/"});  // built on the depth-128 base
  ops.push_back({0, {}});
  EXPECT_TRUE(fails_with(decode_path_prefix_program(program(ops)), "path table prefix depth limit exceeded"));
}

TEST(DecodePathProgram, MalformedProgramsAreRefused) {
  Bytes stray = program({{1, "a"}});
  stray.push_back(1);
  EXPECT_TRUE(fails_with(decode_path_prefix_program(stray), "truncated path opcode"));
  Bytes unterminated = program({{1, "abc"}});
  unterminated.pop_back();
  EXPECT_TRUE(fails_with(decode_path_prefix_program(unterminated), "unterminated path text"));
  EXPECT_TRUE(fails_with(decode_path_prefix_program(program({{1, "a\xff"}})), "invalid UTF-8 path text"));
  EXPECT_TRUE(fails_with(decode_path_prefix_program(program({{1, "a//b"}})), "invalid relative bundle path"));
  EXPECT_TRUE(fails_with(decode_path_prefix_program(program({{1, "c:/b"}})), "invalid relative bundle path"));
}

TEST(DecodePathProgram, BudgetsBoundTheExpansion) {
  // One 1,000-byte base expanded 67,109 times passes the byte budget.
  std::vector<Op> ops{{0, {}}, {1, std::string(1000, 'x') + "/"}, {0, {}}};
  // Each of these ops takes 6 bytes in the program but expands to 1,001 + 1 = 1,002 bytes,
  // 67,334,400 in all. The 67,200 entries stay below the entry limit, so only the byte budget can
  // refuse them.
  for (int i = 0; i < 67'200; ++i) ops.push_back({1, "f"});
  EXPECT_TRUE(fails_with(decode_path_prefix_program(program(ops)), "path table expanded byte limit exceeded"));
  std::vector<Op> many;
  for (int i = 0; i < 1'000'001; ++i) many.push_back({1, "f"});
  EXPECT_TRUE(fails_with(decode_path_prefix_program(program(many)), "path table expanded entry limit exceeded"));
  // One entry less is exactly 1,000,000, which the limit still allows.
  many.pop_back();
  auto exactly = decode_path_prefix_program(program(many));
  ASSERT_TRUE(exactly);
  EXPECT_EQ(exactly->size(), 1'000'000u);
}

TEST(ValidateNewPath, Table) {
  // An empty message marks a path that must be accepted. The first rows fix both sides of two
  // limits: 1,024 characters pass and 1,025 do not, 128 components (127 folders and a name) pass
  // and 129 do not. Device names are refused in either case, with an extension or as a folder,
  // while "com0", "COM10" and "conx" only resemble them.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(1024, 'a'), ""},
      {std::string(1025, 'a'), "unsupported new virtual path"},
      {[] { std::string p; for (int i = 0; i < 127; ++i) p += "a/"; return p + "b"; }(), ""},
      {[] { std::string p; for (int i = 0; i < 128; ++i) p += "a/"; return p + "b"; }(), "unsupported new virtual path"},
      {"a/b\x7f", "unsupported new virtual path"},
      {"a/\xc3\xa9", "unsupported new virtual path"},
      {"a/\tb", "unsupported new virtual path"},
      {"x/aux.txt", "ambiguous new virtual path component"},
      {"lpt9", "ambiguous new virtual path component"},
      {"con/x", "ambiguous new virtual path component"},
      {"COM1.dat", "ambiguous new virtual path component"},
      {"com0", ""},
      {"COM10", ""},
      {"conx", ""},
      {"a./b", "ambiguous new virtual path component"},
      {"a /b", "ambiguous new virtual path component"},
      {"a/b?", "ambiguous new virtual path component"},
      {"a/<b>", "ambiguous new virtual path component"},
      {"a/b|c", "ambiguous new virtual path component"},
      {"a/\"b\"", "ambiguous new virtual path component"},
      {"a/b*", "ambiguous new virtual path component"},
      {"", "invalid relative bundle path"},
      {"a/../b", "invalid relative bundle path"},
      {"a:b", "invalid relative bundle path"},
      {"Data/Foo.txt", ""},
  };
  for (const auto& [path, message] : cases) {
    auto result = validate_new_virtual_path(path);
    if (message.empty()) {
      EXPECT_TRUE(result) << path << ": " << result.error().message();
    } else {
      EXPECT_TRUE(fails_with(result, message)) << path;
    }
  }
}

// The section of a table and a lookup of its files.
struct Table {
  Paths files;
  Bytes section;
};
Table table_of(Paths files, std::uint32_t chunk = 262'144) {
  // The section has to be built first, because the next line moves files away.
  Bytes section = fixture::build_path_section(files, chunk);
  return Table{std::move(files), std::move(section)};
}

// Every folder's decoded paths, by folder hash, and the record list.
struct Decoded {
  std::vector<PathRepRecord> records;
  Bytes payload;
  std::map<std::uint64_t, Paths> by_folder;
};
// Reads a section the way it is laid out: a 4-byte count, then 20 bytes per record (hash at 0,
// offset at 8, size at 12, recursive size at 16), then the bundle holding the folder programs.
// With 2 records the bundle starts at 4 + 20 * 2 = 44. The offsets count within the unpacked
// payload, not the section.
Decoded decode_section(const Bytes& section) {
  Decoded out;
  std::uint32_t count = load_u32(section.data());
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* r = section.data() + 4 + 20 * i;
    out.records.push_back({load_u64(r), load_u32(r + 8), load_u32(r + 12), load_u32(r + 16)});
  }
  MemorySource source(section, 4 + 20 * count);
  auto payload = read_bundle_range(source, std::nullopt, poe1_read_limits);
  EXPECT_TRUE(payload);
  out.payload = *payload;
  for (const auto& rec : out.records) {
    auto paths = decode_path_prefix_program(ByteView(out.payload).subspan(rec.offset, rec.size));
    EXPECT_TRUE(paths) << paths.error().message();
    out.by_folder[rec.hash] = *paths;
  }
  return out;
}

Paths all_paths(const Decoded& decoded) {
  Paths all;
  for (const auto& [hash, paths] : decoded.by_folder) all.insert(all.end(), paths.begin(), paths.end());
  std::sort(all.begin(), all.end());
  return all;
}

class Rebuild : public ::testing::Test {
protected:
  // The lookup given to rebuild_path_table() says yes for the hash of every old and every new
  // file; it reads the local set by reference, so it is valid only during this call.
  IoResult<Bytes> rebuild(const Table& table, std::set<std::string> added, ReadLimits limits = poe1_read_limits) {
    std::set<std::uint64_t> files;
    for (const auto& f : table.files) files.insert(path_hash(f));
    for (const auto& f : added) files.insert(path_hash(f));
    return rebuild_path_table(table.section, added, [&](std::uint64_t h) { return files.contains(h); }, codec_, 4096,
                              limits);
  }
  OodleCodec codec_ = mermaid_level5_codec();
};

TEST_F(Rebuild, TheRebuiltTableDecodesToOldPlusNewPaths) {
  Table table = table_of({"Data/Languages.dat", "Data/Mods.dat", "Art/a.dds", "Art/Deep/b.dds", "root.txt"});
  std::set<std::string> added{"data/new.dat", "fonts/zh/font.ttf", "art/deep/c.dds", "top.txt"};
  auto section = rebuild(table, added);
  ASSERT_TRUE(section) << section.error().message();
  Decoded decoded = decode_section(*section);
  Paths expected = table.files;
  expected.insert(expected.end(), added.begin(), added.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all_paths(decoded), expected);
  // The new file of an existing folder follows its old paths.
  EXPECT_EQ(decoded.by_folder[path_hash("Data")], (Paths{"Data/Languages.dat", "Data/Mods.dat", "data/new.dat"}));
  // Created folders: "fonts" holds only a folder, its program two zeros.
  auto fonts = std::find_if(decoded.records.begin(), decoded.records.end(),
                            [](const PathRepRecord& r) { return r.hash == path_hash("fonts"); });
  ASSERT_NE(fonts, decoded.records.end());
  EXPECT_EQ(fonts->size, 8u);
  // The tree still nests: the root spans everything.
  EXPECT_EQ(decoded.records.front().hash, empty_path_hash);
  EXPECT_EQ(decoded.records.front().recursive_size, decoded.payload.size());
  // The old path bundle's unnamed header fields are carried over.
  std::uint32_t count = load_u32(section->data());
  EXPECT_EQ(load_u32(section->data() + 4 + 20 * count + 16), 3u);
  EXPECT_EQ(section->at(4 + 20 * count + 44), 0x11);
}

TEST_F(Rebuild, FoldersWithoutNewEntriesKeepTheirBytes) {
  Table table = table_of({"a/one.txt", "b/two.txt", "c/three.txt"});
  Decoded before = decode_section(table.section);
  auto section = rebuild(table, {"a/new.txt"});
  ASSERT_TRUE(section);
  Decoded after = decode_section(*section);
  for (const char* folder : {"b", "c"}) {
    auto find = [&](const Decoded& d) {
      return *std::find_if(d.records.begin(), d.records.end(),
                           [&](const PathRepRecord& r) { return r.hash == path_hash(folder); });
    };
    PathRepRecord old_rec = find(before);
    PathRepRecord new_rec = find(after);
    // The bytes are compared through each table's own offset, since the programs behind "a" move
    // when it grows.
    EXPECT_EQ(Bytes(before.payload.begin() + old_rec.offset, before.payload.begin() + old_rec.offset + old_rec.size),
              Bytes(after.payload.begin() + new_rec.offset, after.payload.begin() + new_rec.offset + new_rec.size))
        << folder;
    EXPECT_GT(new_rec.offset, old_rec.offset) << folder;  // "a" grew before them
  }
}

TEST_F(Rebuild, PlacementErrors) {
  Table table = table_of({"a/b", "x/y/z.txt"});
  // "a/b" is a file in the old table, so it cannot also be a folder; the next check is the
  // reverse, with "x/y" a folder because of "x/y/z.txt".
  EXPECT_TRUE(fails_with(rebuild(table, {"a/b/c"}), "new path traverses a virtual file"));
  EXPECT_TRUE(fails_with(rebuild(table, {"x/y"}), "new path is a virtual directory"));
  Table fresh = table_of({"q.txt"});
  // The same conflict between two new paths is refused too, though neither is in the old table.
  EXPECT_TRUE(fails_with(rebuild(fresh, {"a/b", "a/b/c"}), "new path traverses a virtual file"));
  // A folder hash met under another parent: "y" is a folder below "x" only.
  Table nested = table_of({"y/file.txt"});
  Decoded d = decode_section(nested.section);
  // Re-label folder "y" as if it were "x/y" by hash.
  Bytes relabelled = nested.section;
  for (std::uint32_t i = 0; i < d.records.size(); ++i) {
    if (d.records[i].hash == path_hash("y")) {
      std::uint64_t h = path_hash("x/y");
      // The hash is the first 8 bytes of a record and is stored low half first, at 4 + 20 * i and
      // 8 + 20 * i.
      store_u32(relabelled.data() + 4 + 20 * i, static_cast<std::uint32_t>(h));
      store_u32(relabelled.data() + 8 + 20 * i, static_cast<std::uint32_t>(h >> 32));
    }
  }
  Table collided{{"y/file.txt"}, relabelled};
  // The new path needs "x/y" as a child of "x", but that hash is already taken by a folder
  // directly under the root.
  EXPECT_TRUE(fails_with(rebuild(collided, {"x/y/new.txt"}), "new path collides with a directory hash"));
  ReadLimits few = poe1_read_limits;
  few.max_records = 3;  // root, "q" ... only room for one more folder
  // The path needs three new folders, n1, n1/n2 and n1/n2/n3, which together with the root's
  // record exceed 3.
  EXPECT_TRUE(fails_with(rebuild(fresh, {"n1/n2/n3/f"}, few), "directory record limit reached"));
}

TEST_F(Rebuild, SizeLimits) {
  Table table = table_of({"a/one.txt"});
  ReadLimits limits = poe1_read_limits;
  Decoded d = decode_section(table.section);
  // What one new entry adds to the program of "a": 8 bytes for two opcodes, 9 for the text, 5 for
  // its own opcode and closing zero, 22 in all. A limit one byte below the new payload must fail.
  std::uint64_t growth = 8 + std::string("a/new.txt").size() + 5;
  limits.max_read_len = d.payload.size() + growth - 1;
  EXPECT_TRUE(fails_with(rebuild(table, {"a/new.txt"}, limits), "new directory representation exceeds limit"));
  // The packed path bundle (one stored chunk: 60 + 4 + 2 bytes around the
  // payload) fits on its own, but not beside the records.
  limits.max_read_len = d.payload.size() + growth + 66;
  EXPECT_TRUE(fails_with(rebuild(table, {"a/new.txt"}, limits), "new encoded path table exceeds limit"));
}

TEST_F(Rebuild, OldTableChecks) {
  Table table = table_of({"a/one.txt", "a/b/two.txt", "c/three.txt"});  // root, a, a/b, c
  Decoded d = decode_section(table.section);
  auto edited = [&](auto edit) {
    Table t = table;
    edit(t.section);
    return t;
  };
  // field is a byte offset in the record: 0 is the low half of the hash, 8 the offset, 16 the
  // recursive size.
  auto set_field = [](Bytes& s, std::size_t record, std::size_t field, std::uint32_t v) {
    store_u32(s.data() + 4 + 20 * record + field, v);
  };
  EXPECT_TRUE(fails_with(rebuild(Table{{}, Bytes{1, 0, 0}}, {"n"}), "truncated record"));
  // 1,000 records would take 20,000 bytes, more than the section holds.
  EXPECT_TRUE(fails_with(rebuild(edited([](Bytes& s) { store_u32(s.data(), 1000); }), {"n"}),
                         "record count exceeds remaining input or limit"));
  Bytes headless = table.section;
  headless.resize(4 + 20 * d.records.size() + 59);
  EXPECT_TRUE(fails_with(rebuild(Table{table.files, headless}, {"n"}), "path bundle header missing"));
  EXPECT_TRUE(fails_with(rebuild(edited([&](Bytes& s) { set_field(s, 1, 8, d.records[1].offset + 1); }), {"n"}),
                         "unsupported path table spans"));
  // The first record must carry the hash of the empty path, and its recursive size must cover the
  // whole payload; the two checks here break one each.
  EXPECT_TRUE(fails_with(rebuild(edited([&](Bytes& s) { set_field(s, 0, 0, 1); }), {"n"}),
                         "unsupported path table root"));
  EXPECT_TRUE(fails_with(rebuild(edited([&](Bytes& s) { set_field(s, 0, 16, d.records[0].recursive_size - 1); }), {"n"}),
                         "unsupported path table root"));
  // Record 2 ("a/b") reaching one byte past its parent "a".
  EXPECT_TRUE(fails_with(rebuild(edited([&](Bytes& s) { set_field(s, 2, 16, d.records[2].recursive_size + 1); }),
                                 {"n"}),
                         "directory is outside its parent subtree"));
  EXPECT_TRUE(fails_with(rebuild(edited([&](Bytes& s) {
                                   std::copy_n(s.begin() + 4 + 20, 8, s.begin() + 4 + 40);  // "a/b" takes "a"'s hash
                                 }),
                                 {"n"}),
                         "path table depth or directory hash collision"));
}

TEST_F(Rebuild, DepthOfTheOldTreeIsBounded) {
  std::string deep;
  for (int i = 0; i < 127; ++i) deep += "d/";
  Table ok_table = table_of({deep + "f"});  // 127 folders below the root
  EXPECT_TRUE(rebuild(ok_table, {"n"}));
  // One folder more, 128 below the root, is past the bound.
  Table too_deep = table_of({deep + "d/f"});
  EXPECT_TRUE(fails_with(rebuild(too_deep, {"n"}), "path table depth or directory hash collision"));
}

TEST_F(Rebuild, OldProgramsGainingEntriesMustBeWhole) {
  // A folder whose program ends in base mode: made by hand.
  Table table = table_of({"a/one.txt"});
  Decoded d = decode_section(table.section);
  auto with_program = [&](const Bytes& a_program) {
    Bytes payload;
    // The root's program stands at the start of the payload, so its size is enough to cut it out.
    Bytes root(d.payload.begin(), d.payload.begin() + d.records[0].size);
    payload.insert(payload.end(), root.begin(), root.end());
    payload.insert(payload.end(), a_program.begin(), a_program.end());
    Bytes section;
    put_u32(section, 2);
    put_u64(section, empty_path_hash);
    put_u32(section, 0);
    put_u32(section, static_cast<std::uint32_t>(root.size()));
    // The root's recursive size spans both programs, while "a" has no folders below it and so
    // repeats its own size; otherwise the checks on the old tree would refuse the table first.
    put_u32(section, static_cast<std::uint32_t>(payload.size()));
    put_u64(section, path_hash("a"));
    put_u32(section, static_cast<std::uint32_t>(root.size()));
    put_u32(section, static_cast<std::uint32_t>(a_program.size()));
    put_u32(section, static_cast<std::uint32_t>(a_program.size()));
    Bytes bundle = fixture::pack_stored_bundle(payload, 4096);
    section.insert(section.end(), bundle.begin(), bundle.end());
    return Table{{"a/one.txt"}, section};
  };
  // The lone zero leaves base mode on, so an entry added after it would become a base instead of a
  // path.
  EXPECT_TRUE(fails_with(rebuild(with_program(program({{0, {}}, {1, "a/"}})), {"a/n"}),
                         "incomplete path table prefix program"));
  Bytes unterminated = program({{0, {}}, {0, {}}, {1, "a/x"}});
  // Without the closing zero, bytes added at the end would run on from "a/x".
  unterminated.pop_back();
  EXPECT_TRUE(fails_with(rebuild(with_program(unterminated), {"a/n"}), "unterminated path table entry"));
  Bytes stray = program({{0, {}}, {0, {}}});
  stray.push_back(0);
  EXPECT_TRUE(fails_with(rebuild(with_program(stray), {"a/n"}), "incomplete path table prefix program"));
  // The same programs are copied untouched when the folder gains nothing.
  EXPECT_TRUE(rebuild(with_program(program({{0, {}}, {1, "a/"}})), {"b/n"}));
}

}  // namespace
}  // namespace ridod::poe_bundle

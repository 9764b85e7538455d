// The packed bundle writer and the patch writer: what they write reads
// back through the readers, and every limit has its message.
#include <gtest/gtest.h>

#include "games/poe_bundle/bundle_index.hpp"
#include "games/poe_bundle/packed_bundle.hpp"
#include "games/poe_bundle/patch_writer.hpp"
#include "games/poe_bundle/path_table.hpp"
#include "games/poe_bundle/test_helpers.hpp"
#include "support/poe_client_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ridod::poe_bundle {
namespace {

using test::fails_with;
namespace fixture = testing::poe;

// A codec that counts its calls and can be told to misbehave.
class ScriptedCodec final : public ChunkCodec {
public:
  // The counters are mutable because the codec interface's methods are const.
  mutable int id_calls = 0;
  mutable int compress_calls = 0;
  // Replaces the real compressor's result whatever the chunk or the limit, so it can also return
  // output that breaks the limit.
  std::size_t fixed_output = 0;  // nonzero: every chunk compresses to this many bytes
  IoResult<std::uint32_t> compressor_id() const override {
    ++id_calls;
    // An arbitrary id that the tests look for at offset 12 of the header.
    return 9u;
  }
  IoResult<Bytes> compress(ByteView chunk, std::uint64_t limit) const override {
    ++compress_calls;
    if (fixed_output != 0) return Bytes(fixed_output, 0xCC);
    return encode_chunk(mermaid_level5_codec(), chunk, limit);
  }
  // Stays the real codec's figure even while `fixed_output` is set, so the writer's size estimates
  // do not follow the scripted output.
  std::uint64_t worst_case_growth(std::uint64_t len) const override {
    return mermaid_level5_codec().worst_case_growth(len);
  }
};

using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(PackedBundle, AnEmptyPayloadIsSixtyBytes) {
  ScriptedCodec codec;
  Progress seen;
  auto packed = write_packed_bundle(Bytes{}, codec, 4096, poe1_read_limits, std::nullopt,
                                    [&](std::uint64_t d, std::uint64_t c) { seen.push_back({d, c}); });
  ASSERT_TRUE(packed);
  // With no chunks there is no table of chunk sizes after the fixed header, so the 60 bytes are
  // the header alone.
  ASSERT_EQ(packed->size(), 60u);
  EXPECT_EQ(load_u32(packed->data()), 0u);
  EXPECT_EQ(load_u32(packed->data() + 4), 0u);
  // 48 is what remains of the 60 bytes after the three leading 32-bit fields.
  EXPECT_EQ(load_u32(packed->data() + 8), 48u);
  EXPECT_EQ(load_u32(packed->data() + 36), 0u);
  // Progress is still reported once, as 0 of 0, so a caller hears from the writer even when there
  // is nothing to compress.
  EXPECT_EQ(seen, (Progress{{0, 0}}));
  // The header needs the compressor id even without chunks, so it is asked for once while
  // `compress` is never called.
  EXPECT_EQ(codec.id_calls, 1);
  EXPECT_EQ(codec.compress_calls, 0);
  MemorySource source(*packed);
  auto back = read_bundle_range(source, std::nullopt, poe1_read_limits);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST(PackedBundle, ChunksAndProgressAndReadBack) {
  ScriptedCodec codec;
  // The two sizes sit on either side of a chunk edge: 4096 bytes fill one chunk, and 4097 leave a
  // single byte for a second.
  for (std::size_t size : {4096u, 4097u}) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    Progress seen;
    auto packed = write_packed_bundle(payload, codec, 4096, poe1_read_limits, std::nullopt,
                                      [&](std::uint64_t d, std::uint64_t c) { seen.push_back({d, c}); });
    ASSERT_TRUE(packed);
    std::uint64_t count = size == 4096 ? 1 : 2;
    EXPECT_EQ(load_u32(packed->data() + 36), count);
    // One report comes before the first chunk and one after each, so two chunks give 0, 1 and 2 of
    // 2.
    EXPECT_EQ(seen.size(), count + 1);
    for (std::uint64_t i = 0; i <= count; ++i) EXPECT_EQ(seen[i], std::make_pair(i, count));
    if (count == 2) {
      // The table of 32-bit chunk sizes starts at offset 60, so the second entry is at 64. Storing
      // the one byte costs two more, which makes 3.
      EXPECT_EQ(load_u32(packed->data() + 64), 3u);  // the second chunk: one byte, stored
    }
    EXPECT_EQ(load_u32(packed->data() + 12), 9u);
    EXPECT_EQ(load_u32(packed->data() + 16), 1u);
    // These sixteen header bytes come from a template when there is one; without it they are zero.
    EXPECT_EQ(Bytes(packed->begin() + 44, packed->begin() + 60), Bytes(16, 0));
    MemorySource source(*packed);
    auto back = read_bundle_range(source, std::nullopt, poe1_read_limits);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, payload);
  }
}

// A payload handed over in pieces packs to the very bytes of the payload
// in one piece, wherever the pieces end: inside a chunk, on a chunk's
// edge, across several chunks, with empty pieces between.
TEST(PackedBundle, APayloadInPiecesPacksAsTheWholeDoes) {
  Bytes payload(10'000);
  // With `i * 13` alone the bytes would repeat every 256. The slowly growing second term breaks
  // that period, so data taken from a wrong offset shows.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
  ScriptedCodec whole_codec;
  auto whole = write_packed_bundle(payload, whole_codec, 4096, poe1_read_limits, std::nullopt, {});
  ASSERT_TRUE(whole);
  // Every row adds up to 10'000 bytes, which is three chunks: 4096, 4096 and 1808. In the row
  // "across chunks" the two-byte piece covers offsets 4095 and 4096 and so straddles the first
  // edge, and the next piece runs from 4097 to 9000 across the edge at 8192.
  const std::vector<std::pair<std::string, std::vector<std::size_t>>> cuts = {
      {"one piece", {10'000}},
      {"edges of chunks", {4096, 4096, 1808}},
      {"inside chunks", {1, 4095, 3000, 2904}},
      {"across chunks", {4095, 2, 9000 - 4097, 1000}},
      {"empty pieces between", {0, 4096, 0, 0, 1000, 4904, 0}},
      {"hundred-byte pieces", std::vector<std::size_t>(100, 100)},
  };
  for (const auto& [name, sizes] : cuts) {
    std::vector<ByteView> pieces;
    std::size_t at = 0;
    for (std::size_t size : sizes) {
      pieces.push_back(ByteView(payload).subspan(at, size));
      at += size;
    }
    // Guards the table above: a row that does not add up would compare a different payload.
    ASSERT_EQ(at, payload.size()) << name;
    ScriptedCodec codec;
    auto packed = write_packed_bundle(pieces, codec, 4096, poe1_read_limits, std::nullopt, {});
    ASSERT_TRUE(packed) << name;
    EXPECT_EQ(*packed, *whole) << name;
    // Three calls however the payload is cut: chunks are formed from the joined bytes, and a
    // piece's end never starts a new chunk.
    EXPECT_EQ(codec.compress_calls, whole_codec.compress_calls) << name;
  }
}

TEST(PackedBundle, ATemplateGivesItsUnnamedFieldsOnly) {
  ScriptedCodec codec;
  HeaderTemplate header{};
  // Gives each template byte its own value, so a copied byte can be traced to its offset.
  for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(0xA0 + i);
  auto packed = write_packed_bundle(Bytes(10, 1), codec, 4096, poe1_read_limits, header, {});
  ASSERT_TRUE(packed);
  // Offsets 16 to 19 and 44 to 59 are taken from the template. The payload length at 0 and the
  // compressor id at 12 are computed, and the template's values there are ignored.
  EXPECT_EQ(Bytes(packed->begin() + 16, packed->begin() + 20), Bytes(header.begin() + 16, header.begin() + 20));
  EXPECT_EQ(Bytes(packed->begin() + 44, packed->begin() + 60), Bytes(header.begin() + 44, header.end()));
  EXPECT_EQ(load_u32(packed->data()), 10u);
  EXPECT_EQ(load_u32(packed->data() + 12), 9u);
}

TEST(PackedBundle, Limits) {
  ScriptedCodec codec;
  // The first three limits matter here: 1000 bytes in all, 100 bytes a chunk, six chunks.
  ReadLimits limits{1000, 100, 6, 10};
  EXPECT_TRUE(fails_with(write_packed_bundle(Bytes(10, 1), codec, 0, limits, std::nullopt, {}),
                         "bundle write length/chunk size exceeds limits"));
  EXPECT_TRUE(fails_with(write_packed_bundle(Bytes(10, 1), codec, 101, limits, std::nullopt, {}),
                         "bundle write length/chunk size exceeds limits"));
  EXPECT_TRUE(fails_with(write_packed_bundle(Bytes(1001, 1), codec, 90, limits, std::nullopt, {}),
                         "bundle write length/chunk size exceeds limits"));
  // 600 bytes in chunks of 90 need seven chunks, one above the limit, though the length and the
  // chunk size are both allowed.
  EXPECT_TRUE(fails_with(write_packed_bundle(Bytes(600, 1), codec, 90, limits, std::nullopt, {}),
                         "too many output chunks"));
  // 500 bytes in six stored chunks: 60 + 24 + 500 + 12 = 596 bytes.
  auto fits = write_packed_bundle(Bytes(500, 1), codec, 90, limits, std::nullopt, {});
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 596u);
  // One byte below the 596 just measured. The payload and its six chunks are within their limits,
  // so only the size of the finished bundle is refused.
  ReadLimits tight{595, 100, 6, 10};
  EXPECT_TRUE(fails_with(write_packed_bundle(Bytes(500, 1), codec, 90, tight, std::nullopt, {}),
                         "encoded bundle exceeds readback limit"));
  ScriptedCodec one_byte;
  // Output can also be too short: a one-byte chunk is refused with the same message as one that is
  // too long.
  one_byte.fixed_output = 1;
  EXPECT_TRUE(fails_with(write_packed_bundle(Bytes(10, 1), one_byte, 100, limits, std::nullopt, {}),
                         "compressed output chunk exceeds limit"));
  ScriptedCodec too_long;
  // The scripted codec ignores the limit it is given, so this shows that the writer checks the
  // returned size itself.
  too_long.fixed_output = 101;
  EXPECT_TRUE(fails_with(write_packed_bundle(Bytes(10, 1), too_long, 100, limits, std::nullopt, {}),
                         "compressed output chunk exceeds limit"));
}

// A client folder with two bundles and three files. The record limits in the tests below are
// chosen around these counts, so adding to the fixture changes what they test.
class PatchFolder : public ::testing::Test {
protected:
  void SetUp() override {
    description_.bundles.push_back({"Data/Base",
                                    {{"Data/Languages.dat", "languages"}, {"Data/Mods.dat", "mods"}},
                                    4096});
    description_.bundles.push_back({"Art", {{"Art/a.dds", std::string(5000, 'a')}}});
    fixture::write_client(dir_.path(), description_);
  }
  // Nothing is staged, so every read comes from the folder. The view is built without
  // `ClientRoot::open`, so the folder's path is resolved here.
  StagedClientView view(ReadLimits limits = poe1_read_limits) {
    return StagedClientView{std::filesystem::canonical(dir_.path()), {}, limits};
  }
  // Each call reads the index afresh from the folder and starts an independent patch; `limits`
  // governs both the view and the writer. An `output_limit` below the default makes contents spill
  // into further bundles.
  IoResult<PatchWriter> open(std::uint64_t output_limit = patch_output_limit, ReadLimits limits = poe1_read_limits) {
    return open_source_index(view(limits), codec_, 4096, output_limit, limits);
  }
  // Writes the output into the folder and loads the new index.
  IoResult<BundleIndex> apply(const PatchOutput& output) {
    for (const auto& file : output.bundle_files)
      testing::write_bytes(dir_ / file.relative_path, std::string(file.bytes.begin(), file.bytes.end()));
    // The new index replaces the old one, while the source bundles are left alone, as the new
    // index still refers to them.
    testing::write_bytes(dir_ / "Bundles2/_.index.bin", std::string(output.index_bytes.begin(), output.index_bytes.end()));
    // Reads back under the default limits, whatever limits the writer was opened with.
    auto root = ClientRoot::open(dir_.path(), poe1_read_limits);
    if (!root) return fail(root.error());
    return load_bundle_index(*root);
  }
  // Folds the three outcomes, an error, a path the index does not hold and the contents, into one
  // string, so a failed comparison prints the reason.
  std::string read(const BundleIndex& index, std::string_view path) {
    auto bytes = read_virtual_file(index, path);
    if (!bytes) return "error: " + bytes.error().message();
    if (!bytes->has_value()) return "absent";
    return std::string((*bytes)->begin(), (*bytes)->end());
  }
  std::string raw(std::string_view relative) { return testing::read_bytes(dir_ / relative); }

  testing::TempDir dir_;
  fixture::ClientDescription description_;
  OodleCodec codec_ = mermaid_level5_codec();
};

TEST_F(PatchFolder, ReplacementsAndNewFilesReadBackAndSourceBundlesStayAsTheyWere) {
  std::string base_before = raw("Bundles2/Data/Base.bundle.bin");
  std::string art_before = raw("Bundles2/Art.bundle.bin");
  auto writer = open();
  ASSERT_TRUE(writer) << writer.error().message();
  // The source index names this file "Data/Languages.dat"; replacing it finds the file regardless
  // of letter case.
  ASSERT_TRUE(writer->replace_virtual_file("data/languages.dat", fixture::bytes_of("changed languages")));
  ASSERT_TRUE(writer->add_new_virtual_file("Data/Foo.txt", fixture::bytes_of("foo")));
  ASSERT_TRUE(writer->add_new_virtual_file("Fonts/zh/font.ttf", fixture::bytes_of("font")));
  // Finishing consumes the writer, hence the move; a further patch needs a new writer.
  auto output = std::move(*writer).finish_patch();
  ASSERT_TRUE(output) << output.error().message();
  // The three small contents share one new bundle.
  ASSERT_EQ(output->bundle_files.size(), 1u);
  EXPECT_EQ(output->bundle_files[0].relative_path, "Bundles2/LibGGPK3/0.bundle.bin");
  std::vector<std::uint64_t> touched{path_hash("data/languages.dat"), path_hash("data/foo.txt"),
                                     path_hash("fonts/zh/font.ttf")};
  // The touched hashes come out in ascending order of hash, not in the order the changes were
  // made.
  std::sort(touched.begin(), touched.end());
  EXPECT_EQ(output->touched_hashes, touched);

  auto index = apply(*output);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(read(*index, "Data/Languages.dat"), "changed languages");
  EXPECT_EQ(read(*index, "data/foo.txt"), "foo");
  EXPECT_EQ(read(*index, "fonts/zh/font.ttf"), "font");
  EXPECT_EQ(read(*index, "Data/Mods.dat"), "mods");
  EXPECT_EQ(read(*index, "Art/a.dds"), std::string(5000, 'a'));
  EXPECT_EQ(raw("Bundles2/Data/Base.bundle.bin"), base_before);
  EXPECT_EQ(raw("Bundles2/Art.bundle.bin"), art_before);
  // The new bundle is appended after the two source bundles, so the bundle numbers in untouched
  // file records stay valid.
  ASSERT_EQ(index->bundles.size(), 3u);
  EXPECT_EQ(index->bundles[2].name, "LibGGPK3/0");

  // The path table names the new files in lower case.
  auto writer2 = open();
  ASSERT_TRUE(writer2);
  // A patch without changes still writes a complete index. It has the layout of the index just
  // loaded, which is why that index's offsets and path records can be used on this payload.
  auto again = std::move(*writer2).finish_patch();
  ASSERT_TRUE(again);
  MemorySource packed(again->index_bytes);
  auto payload = read_bundle_range(packed, std::nullopt, poe1_read_limits);
  ASSERT_TRUE(payload);
  // Starts the section at the path records: a four-byte count and 20 bytes for each record lie
  // directly before the path bundle. Three records, for example, would put the start 64 bytes
  // ahead of it.
  ByteView section = ByteView(*payload).subspan(index->path_bundle_offset - 4 - 20 * index->path_reps.size());
  // The source begins past those records, so the read starts at the path bundle's header and not
  // at the start of the section.
  MemorySource path_bundle(section, 4 + 20 * index->path_reps.size());
  auto path_payload = read_bundle_range(path_bundle, std::nullopt, poe1_read_limits);
  ASSERT_TRUE(path_payload);
  std::vector<std::string> names;
  for (const auto& rep : index->path_reps) {
    // Each record names its own slice of the unpacked paths, and each slice decodes independently
    // of the others.
    auto paths = decode_path_prefix_program(ByteView(*path_payload).subspan(rep.offset, rep.size));
    ASSERT_TRUE(paths);
    names.insert(names.end(), paths->begin(), paths->end());
  }
  std::sort(names.begin(), names.end());
  // Source files keep their spelling. Upper-case letters sort before lower-case ones, so the two
  // added paths come last.
  EXPECT_EQ(names, (std::vector<std::string>{"Art/a.dds", "Data/Languages.dat", "Data/Mods.dat", "data/foo.txt",
                                             "fonts/zh/font.ttf"}));
}

// Contents the caller keeps alive are packed where they lie and give the
// same bundles and index as contents the writer copies.
TEST_F(PatchFolder, ContentsThatOutliveTheWriterPackAsCopiedOnesDo) {
  // Declared outside the loop because with `outlives_writer` the writer reads these buffers when
  // it packs. They must live and stay unchanged until the patch is finished.
  const Bytes languages(5000, 'l');
  const Bytes foo = fixture::bytes_of("foo");
  const Bytes mods(3000, 'm');
  std::vector<PatchOutput> outputs;
  // The contents total 8003 bytes, two chunks of 4096 or less, and the edge at 4096 falls inside
  // the first content. The uncopied pieces are thus both split and joined.
  for (auto life : {ContentLife::copied, ContentLife::outlives_writer}) {
    auto writer = open();
    ASSERT_TRUE(writer) << writer.error().message();
    ASSERT_TRUE(writer->replace_virtual_file("Data/Languages.dat", languages, life));
    ASSERT_TRUE(writer->add_new_virtual_file("Data/Foo.txt", foo, life));
    ASSERT_TRUE(writer->replace_virtual_file("Data/Mods.dat", mods, life));
    auto output = std::move(*writer).finish_patch();
    ASSERT_TRUE(output) << output.error().message();
    outputs.push_back(std::move(*output));
  }
  ASSERT_EQ(outputs[0].bundle_files.size(), outputs[1].bundle_files.size());
  for (std::size_t i = 0; i < outputs[0].bundle_files.size(); ++i) {
    EXPECT_EQ(outputs[0].bundle_files[i].relative_path, outputs[1].bundle_files[i].relative_path);
    EXPECT_EQ(outputs[0].bundle_files[i].bytes, outputs[1].bundle_files[i].bytes);
  }
  EXPECT_EQ(outputs[0].index_bytes, outputs[1].index_bytes);
  // Applying one output is enough, since the two were just found equal byte for byte.
  auto index = apply(outputs[1]);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(read(*index, "Data/Languages.dat"), std::string(5000, 'l'));
  EXPECT_EQ(read(*index, "data/foo.txt"), "foo");
  EXPECT_EQ(read(*index, "Data/Mods.dat"), std::string(3000, 'm'));
}

TEST_F(PatchFolder, ContentsFillBundlesInOrderUpToTheLimit) {
  // Limits each new bundle to 100 bytes of contents, so the sizes below decide where one bundle
  // ends and the next begins.
  auto writer = open(100);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->replace_virtual_file("Data/Languages.dat", Bytes(60, 'l')));
  ASSERT_TRUE(writer->replace_virtual_file("Data/Mods.dat", Bytes(41, 'm')));  // 101 > 100
  ASSERT_TRUE(writer->replace_virtual_file("Art/a.dds", Bytes(100, 'a')));     // exactly the limit, alone
  // Larger than a whole bundle, so opening another would not help. The refusal leaves the writer
  // usable: the patch still finishes with three bundles.
  EXPECT_TRUE(fails_with(writer->add_new_virtual_file("x/big.bin", Bytes(101, 'b')), "replacement exceeds bundle limit"));
  auto output = std::move(*writer).finish_patch();
  ASSERT_TRUE(output);
  ASSERT_EQ(output->bundle_files.size(), 3u);
  auto index = apply(*output);
  ASSERT_TRUE(index);
  const FileRecord& mods = index->files.at(path_hash("Data/Mods.dat"));
  // The 41 bytes did not fit behind the first 60, so they start bundle 1 at offset 0. Contents are
  // not split between bundles.
  EXPECT_EQ(mods.offset, 0u);
  EXPECT_EQ(index->bundles[mods.bundle_index].name, "LibGGPK3/1");
  EXPECT_EQ(read(*index, "Art/a.dds"), std::string(100, 'a'));
}

TEST_F(PatchFolder, ReservedAndExistingNamesAreSkippedWithoutRegardToCase) {
  auto writer = open();
  ASSERT_TRUE(writer);
  // The reserved name differs in case from the "LibGGPK3/0" the writer would choose, and still
  // blocks it. On a file system that ignores case the two would be one file.
  ASSERT_TRUE(writer->reserve_bundle_name("libggpk3/0"));
  EXPECT_TRUE(fails_with(writer->reserve_bundle_name("../x"), "invalid relative bundle path"));
  ASSERT_TRUE(writer->replace_virtual_file("Data/Mods.dat", fixture::bytes_of("m")));
  auto output = std::move(*writer).finish_patch();
  ASSERT_TRUE(output);
  EXPECT_EQ(output->bundle_files.at(0).relative_path, "Bundles2/LibGGPK3/1.bundle.bin");

  // The same clash, now from a bundle the source index already holds. The first output was never
  // applied, so the rewritten client starts without any patch bundle.
  description_.bundles[1].name = "LIBGGPK3/0";
  fixture::write_client(dir_.path(), description_);
  auto writer2 = open();
  ASSERT_TRUE(writer2);
  ASSERT_TRUE(writer2->replace_virtual_file("Data/Mods.dat", fixture::bytes_of("m")));
  auto output2 = std::move(*writer2).finish_patch();
  ASSERT_TRUE(output2);
  EXPECT_EQ(output2->bundle_files.at(0).relative_path, "Bundles2/LibGGPK3/1.bundle.bin");
}

TEST_F(PatchFolder, PatchRefusals) {
  auto writer = open();
  ASSERT_TRUE(writer);
  EXPECT_TRUE(fails_with(writer->replace_virtual_file("Data/Nothing.dat", Bytes{}), "virtual file not found"));
  ASSERT_TRUE(writer->replace_virtual_file("Data/Mods.dat", Bytes{}));
  // The first replacement was empty, yet it counts: a file is marked as replaced whatever the size
  // of its contents.
  EXPECT_TRUE(fails_with(writer->replace_virtual_file("data/MODS.dat", Bytes{1}), "duplicate replacement in patch"));
  ASSERT_TRUE(writer->add_new_virtual_file("Data/New.dat", Bytes{1}));
  // A file added in this patch cannot be replaced in it either, as its path already belongs to the
  // patch.
  EXPECT_TRUE(fails_with(writer->replace_virtual_file("data/new.dat", Bytes{1}), "duplicate replacement in patch"));
  // New paths are compared without letter case against those added earlier in the patch, and in
  // the next line against those of the source index.
  EXPECT_TRUE(fails_with(writer->add_new_virtual_file("DATA/NEW.DAT", Bytes{1}), "new virtual path already exists or collides"));
  EXPECT_TRUE(fails_with(writer->add_new_virtual_file("Art/a.dds", Bytes{1}), "new virtual path already exists or collides"));
  // AUX is a reserved device name on Windows, so such a component could not serve as an ordinary
  // file name there.
  EXPECT_TRUE(fails_with(writer->add_new_virtual_file("x/aux", Bytes{1}), "ambiguous new virtual path component"));
}

TEST_F(PatchFolder, AnEmptyReplacementStillOpensABundle) {
  auto writer = open();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->replace_virtual_file("Data/Mods.dat", Bytes{}));
  auto output = std::move(*writer).finish_patch();
  ASSERT_TRUE(output);
  ASSERT_EQ(output->bundle_files.size(), 1u);
  // An empty payload packs to the bare 60-byte header, and the file record then points to zero
  // bytes in that bundle.
  EXPECT_EQ(output->bundle_files[0].bytes.size(), 60u);
  auto index = apply(*output);
  ASSERT_TRUE(index);
  EXPECT_EQ(read(*index, "Data/Mods.dat"), "");
  EXPECT_EQ(index->files.at(path_hash("Data/Mods.dat")).size, 0u);
}

TEST_F(PatchFolder, RecordLimits) {
  ReadLimits limits = poe1_read_limits;
  limits.max_records = 3;  // three files already
  auto writer = open(patch_output_limit, limits);
  // Opening succeeds because three files equal the limit. Only the attempt to add a fourth record
  // is refused.
  ASSERT_TRUE(writer);
  EXPECT_TRUE(fails_with(writer->add_new_virtual_file("x/new.bin", Bytes{1}), "file record limit reached"));
  limits.max_records = 2;  // two bundles already, three files (the index loads: counts are checked at 2)
  // Two bundles pass a limit of 2, but the three file records do not, so the failure already comes
  // while the index is read.
  EXPECT_TRUE(fails_with(open(patch_output_limit, limits), "record count exceeds remaining input or limit"));
}

TEST_F(PatchFolder, TheBundleRecordLimitStopsANewBundle) {
  description_.bundles.push_back({"Third", {{"t.txt", "t"}}});
  description_.bundles.push_back({"Fourth", {{"u.txt", "u"}}});
  fixture::write_client(dir_.path(), description_);
  ReadLimits limits = poe1_read_limits;
  // Replacing a file adds no file record, so the five files stay at the limit and only the number
  // of bundles can grow past it.
  limits.max_records = 5;  // four bundles, five files
  auto writer = open(patch_output_limit, limits);
  ASSERT_TRUE(writer) << writer.error().message();
  ASSERT_TRUE(writer->replace_virtual_file("t.txt", Bytes(10, 1)));  // the fifth bundle
  // With ten bytes a bundle, the first replacement fills the fifth bundle exactly. The second
  // would need a sixth.
  auto second = open(10, limits);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->replace_virtual_file("t.txt", Bytes(10, 1)));
  EXPECT_TRUE(fails_with(second->replace_virtual_file("u.txt", Bytes(10, 1)), "bundle record limit reached"));
}

TEST_F(PatchFolder, TheSerializedIndexIsBounded) {
  // Ten one-byte replacements, each in a bundle of its own, add 180 bytes
  // of bundle records; the raw source index is its payload and 66 bytes.
  fixture::FixtureBundle many{"Many", {}};
  // Ten separate files are needed, because one file cannot be replaced twice in a patch.
  for (int i = 0; i < 10; ++i) many.files.push_back({"m/" + std::to_string(i), "x"});
  description_.bundles.push_back(many);
  fixture::write_client(dir_.path(), description_);
  std::uint64_t raw_size = std::filesystem::file_size(dir_ / "Bundles2/_.index.bin");
  ReadLimits limits = poe1_read_limits;
  // Just enough to open the source index. Its payload may then grow by only the 66 bytes of
  // packing, and the ten new records need 180: a name such as "LibGGPK3/0" has ten characters, and
  // 18 bytes go to each record.
  limits.max_read_len = raw_size;
  auto writer = open(1, limits);
  ASSERT_TRUE(writer) << writer.error().message();
  // Every replacement is accepted. The size of the index is only tested when it is serialized, so
  // the refusal appears at `finish_patch`.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(writer->replace_virtual_file("m/" + std::to_string(i), Bytes{1}));
  EXPECT_TRUE(fails_with(std::move(*writer).finish_patch(), "serialized index exceeds allocation limit"));
}

TEST_F(PatchFolder, ProgressCoversEveryBundleThenTheIndex) {
  auto writer = open(5000);
  ASSERT_TRUE(writer);
  std::vector<PatchProgress> seen;
  // Set before the first replacement so that no report can be missed.
  writer->set_progress([&](const PatchProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(writer->replace_virtual_file("Art/a.dds", Bytes(5000, 'a')));  // two chunks of 4096
  ASSERT_TRUE(writer->replace_virtual_file("Data/Mods.dat", Bytes(10, 'm')));  // closes the first bundle
  auto output = std::move(*writer).finish_patch();
  ASSERT_TRUE(output);
  // Bundles are numbered from 1, then come the chunks done and the total. 5000 bytes make two
  // chunks, and ten bytes make one. The index reports carry no number, and they follow only when
  // both bundles are done.
  std::vector<PatchProgress> expected = {
      BundleChunksProgress{1, 0, 2}, BundleChunksProgress{1, 1, 2}, BundleChunksProgress{1, 2, 2},
      BundleChunksProgress{2, 0, 1}, BundleChunksProgress{2, 1, 1}, IndexChunksProgress{0, 1},
      IndexChunksProgress{1, 1},
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace ridod::poe_bundle

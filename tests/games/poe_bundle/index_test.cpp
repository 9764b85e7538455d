// The bundle index: the path hash, loading and validating an index, reading
// game files through it, and opening it as the patch writer's start.
#include <gtest/gtest.h>

#include "core/crypto/sha256.hpp"
#include "games/poe_bundle/bundle_index.hpp"
#include "games/poe_bundle/patch_writer.hpp"
#include "games/poe_bundle/test_helpers.hpp"
#include "support/poe_client_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ridod::poe_bundle {
namespace {

using test::fails_with;
namespace fixture = testing::poe;

// Known answers of MurmurHash64A with the seed 0x1337B33F, from an
// independent implementation of the published algorithm.
TEST(PathHash, KnownAnswers) {
  // The inputs are already in lower case, so this table pins the hash alone and leaves letter
  // folding to the next test. The lengths cover both paths of the algorithm, which works in blocks
  // of eight bytes: "a" and "data" are tail only, "abcdefgh" is one full block without a tail, and
  // "data/languages.dat" is 18 bytes, two blocks and a tail of two.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"", 0xF42A94E69CFF42FEull},
      {"data/languages.dat", 0xb4dca3821fd1ff4bull},
      {"data", 0x4c966f26e5a9161bull},
      {"a", 0xf8d232a19e90f23cull},
      {"abcdefgh", 0xc0fd347668f580d7ull},
      {"σας", 0x32d0b5d21c722ce6ull},
  };
  for (const auto& [path, hash] : cases) EXPECT_EQ(path_hash(path), hash) << path;
}

// Lowercasing depends on the place in the word: the last capital sigma of "ΣΑΣ" becomes ς and the
// first becomes σ. Folding each letter without its context would give "σασ", which hashes
// differently, and a lookup by the capital form would miss its record.
TEST(PathHash, LetterCaseDoesNotMatterFinalSigmaIncluded) {
  EXPECT_EQ(path_hash("Data/Languages.dat"), path_hash("data/languages.dat"));
  EXPECT_EQ(path_hash("ΣΑΣ"), path_hash("σας"));
  EXPECT_NE(path_hash("ΣΑΣ"), path_hash("σασ"));
  EXPECT_NE(path_hash("data/a"), path_hash("data//a"));  // no normalization
}

// The client most tests start from. Data/Base holds 700 + 4 + 300 = 1004 bytes in chunks of 128,
// so its files start at offsets 0, 700 and 704. Scripts holds 7 + 4 = 11 bytes. Several tests
// below rely on these numbers, so a changed content length here changes what they must expect.
fixture::ClientDescription two_bundles() {
  fixture::ClientDescription description;
  description.bundles.push_back({"Data/Base",
                                 {{"Data/Languages.dat", std::string(700, 'L')},
                                  {"Data/Mods.dat", "mods"},
                                  {"Art/Textures/a.dds", std::string(300, 'A')}},
                                 128});
  description.bundles.push_back({"Scripts", {{"Metadata/x.ot", "ot text"}, {"root.txt", "root"}}});
  return description;
}

// Each test gets its own instance and so its own empty folder. A test writes a client or a bare
// index payload into it, then loads from disk with load() or through a staged view with view().
class IndexFolder : public ::testing::Test {
protected:
  void write(const fixture::ClientDescription& description) { fixture::write_client(dir_.path(), description); }
  // Packs a payload as a well-formed bundle and writes it as the index. An edited payload
  // therefore reaches the record parser instead of failing on the bundle around it. No game
  // bundles are written, which is enough for tests that only load.
  void write_payload(const fixture::Bytes& payload, std::uint32_t chunk = 262'144) {
    fixture::Bytes packed = fixture::pack_stored_bundle(payload, chunk);
    testing::write_bytes(dir_ / "Bundles2/_.index.bin", std::string(packed.begin(), packed.end()));
  }
  // The root is local to this call, while tests go on reading files through the returned index, so
  // the index has to carry what it needs for that. A failure to open the root comes back as the
  // load's own error.
  IoResult<BundleIndex> load(ReadLimits limits = poe1_read_limits) {
    auto root = ClientRoot::open(dir_.path(), limits);
    if (!root) return fail(root.error());
    return load_bundle_index(*root);
  }
  // A view with nothing staged, so every lookup goes to the folder until a test adds entries. The
  // folder must exist, since canonical() throws on a missing path.
  StagedClientView view(ReadLimits limits = poe1_read_limits) {
    return StagedClientView{std::filesystem::canonical(dir_.path()), {}, limits};
  }
  testing::TempDir dir_;
};

TEST_F(IndexFolder, LoadsAndReadsEveryFile) {
  auto description = two_bundles();
  write(description);
  auto index = load();
  ASSERT_TRUE(index) << index.error().message();
  ASSERT_EQ(index->bundles.size(), 2u);
  // The size in the record is the bundle's decoded size, 700 + 4 + 300, not the size of the packed
  // file.
  EXPECT_EQ(index->bundles[0], (BundleRecord{"Data/Base", 1004}));
  EXPECT_EQ(index->files.size(), 5u);
  // The root folder's record comes first. The patch writer's test of hash schemes below changes
  // just this hash.
  EXPECT_EQ(index->path_reps.front().hash, empty_path_hash);
  for (const auto& bundle : description.bundles) {
    for (const auto& file : bundle.files) {
      auto bytes = read_virtual_file(*index, file.path);
      ASSERT_TRUE(bytes) << file.path << ": " << bytes.error().message();
      ASSERT_TRUE(bytes->has_value()) << file.path;
      EXPECT_EQ(std::string((*bytes)->begin(), (*bytes)->end()), file.content) << file.path;
    }
  }
}

// A client as the game ships it: every chunk of the index, the path table
// and the bundles a compressed Kraken stream where it pays.
TEST_F(IndexFolder, LoadsAndReadsEveryFileFromCompressedChunks) {
  auto description = two_bundles();
  description.chunk_form = fixture::ChunkForm::kraken_lz;
  // Gives Scripts something to compress: its two short texts make 11 bytes, while 5000 zeros make
  // one long run.
  description.bundles[1].files.push_back({"Metadata/zeros.bin", std::string(5000, '\0')});
  // A long bundle name gives the index payload a run to compress.
  description.bundles.push_back({"Audio/" + std::string(60, 'a'), {{"Audio/a.ogg", "ogg"}}});
  write(description);
  auto file_bytes = [&](const char* name) {
    std::string text = testing::read_bytes(dir_ / name);
    return fixture::Bytes(text.begin(), text.end());
  };
  fixture::Bytes base = file_bytes("Bundles2/Data/Base.bundle.bin");
  fixture::Bytes scripts = file_bytes("Bundles2/Scripts.bundle.bin");
  fixture::Bytes index_file = file_bytes("Bundles2/_.index.bin");
  // With 128-byte chunks, chunks 0 to 4 are all 'L' and chunks 6 and 7 all 'A'. Chunk 5 mixes the
  // end of the 'L' run, "mods" and the first 64 'A's, so it isn't counted on. The lower bound
  // leaves the choice for mixed chunks to the packer. These counts matter because the reads below
  // would also succeed if every chunk were stored.
  EXPECT_GE(fixture::count_compressed_chunks(base), 6u);  // the runs of 'L' and 'A'
  EXPECT_EQ(fixture::count_compressed_chunks(scripts), 1u);
  EXPECT_EQ(fixture::count_compressed_chunks(index_file), 1u);
  auto index = load();
  ASSERT_TRUE(index) << index.error().message();
  // The five files of two_bundles(), the zeros and the one file of the Audio bundle.
  EXPECT_EQ(index->files.size(), 7u);
  for (const auto& bundle : description.bundles) {
    for (const auto& file : bundle.files) {
      auto bytes = read_virtual_file(*index, file.path);
      ASSERT_TRUE(bytes) << file.path << ": " << bytes.error().message();
      ASSERT_TRUE(bytes->has_value()) << file.path;
      EXPECT_EQ(std::string((*bytes)->begin(), (*bytes)->end()), file.content) << file.path;
    }
  }
}

TEST_F(IndexFolder, AnyLetterCaseFindsTheSameFileAndOnlyItsChunksAreDecoded) {
  write(two_bundles());
  auto index = load();
  ASSERT_TRUE(index);
  std::vector<std::uint64_t> decoded;
  // The callback receives the number of each chunk as it is decoded, which makes the amount of
  // work visible to the test.
  auto bytes = read_virtual_file(*index, "data/mods.dat", [&](std::uint64_t chunk) { decoded.push_back(chunk); });
  ASSERT_TRUE(bytes && bytes->has_value());
  EXPECT_EQ(std::string((*bytes)->begin(), (*bytes)->end()), "mods");
  // The file covers bytes 700 to 703, and both 700 / 128 and 703 / 128 give 5. Decoding from the
  // start of the bundle would list chunks 0 to 5 here.
  EXPECT_EQ(decoded, (std::vector<std::uint64_t>{5}));  // offset 700 in 128-byte chunks
}

// The two cases must stay apart for callers: a path without a record is a successful read with an
// empty optional, while a record whose bundle can't be opened is an error of the not-found kind.
TEST_F(IndexFolder, AMissingRecordIsAbsentAMissingBundleFileIsAnError) {
  write(two_bundles());
  auto index = load();
  ASSERT_TRUE(index);
  auto absent = read_virtual_file(*index, "Data/Nothing.dat");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  // Removed after the index is loaded, so the failure comes from the read, which opens the bundle
  // when it needs it.
  std::filesystem::remove(dir_ / "Bundles2/Scripts.bundle.bin");
  auto missing = read_virtual_file(*index, "root.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST_F(IndexFolder, ABundleOfAnotherSizeIsRefusedBeforeDecoding) {
  auto description = two_bundles();
  write(description);
  // Ten bytes where the index records eleven. The bundle is well formed in itself, so only the
  // comparison of the two sizes can refuse it.
  fixture::Bytes other = fixture::pack_stored_bundle(fixture::bytes_of("ot textroo"), 262'144);
  testing::write_bytes(dir_ / "Bundles2/Scripts.bundle.bin", std::string(other.begin(), other.end()));
  auto index = load();
  // Loading still succeeds, as the sizes are compared when a file is read and not when the index
  // is loaded.
  ASSERT_TRUE(index);
  std::vector<std::uint64_t> decoded;
  EXPECT_TRUE(fails_with(read_virtual_file(*index, "root.txt", [&](std::uint64_t c) { decoded.push_back(c); }),
                         "index/bundle uncompressed size mismatch"));
  // The size is checked against the bundle's header first, so no chunk has been decoded by the
  // time the read fails.
  EXPECT_TRUE(decoded.empty());
}

// Index payloads with one record changed. The payload layout: bundle count,
// bundles (name length, name, size), file count, 20-byte file records.
struct PayloadEdit {
  std::string what;
  // Changes the payload in place before it is packed, so the wrapping bundle always matches the
  // changed bytes.
  std::function<void(fixture::Bytes&)> edit;
  std::string message;
  IoErrorKind kind = IoErrorKind::invalid_data;
};

// The default name is nine bytes long. Tests that write at fixed offsets into the name or after it
// depend on that length.
fixture::Bytes one_bundle_payload(std::vector<fixture::FixtureFile> files, std::string name = "Data/Base") {
  fixture::ClientDescription description;
  description.bundles.push_back({std::move(name), std::move(files)});
  return fixture::build_index_payload(description);
}

// Offset of the first file record in a one-bundle payload.
std::size_t first_file_record(const std::string& name) { return 4 + 4 + name.size() + 4 + 4; }

TEST_F(IndexFolder, EveryRecordCheckHasItsMessage) {
  const std::string name = "Data/Base";
  // For this name 4 + 4 + 9 + 4 + 4 = 25. Within a record the hash takes bytes 0 to 7, the bundle
  // index starts at 8, the offset at 12 and the size at 16, which the edits below add to this
  // start.
  std::size_t file0 = first_file_record(name);
  std::vector<PayloadEdit> edits = {
      {"bundle index equal to the count", [&](fixture::Bytes& p) { store_u32(p.data() + file0 + 8, 1); },
       "file refers to missing bundle"},
      {"one byte past the bundle", [&](fixture::Bytes& p) { store_u32(p.data() + file0 + 16, 11); },
       "file range exceeds index bundle size"},
      {"a wrapping 32-bit sum",
       [&](fixture::Bytes& p) {
         // In 32 bits 0xFFFFFFFF + 2 wraps to 1, which would pass as inside the ten-byte bundle.
         // The end of the range has to be summed in a wider type for this record to be refused.
         store_u32(p.data() + file0 + 12, 0xFFFFFFFF);
         store_u32(p.data() + file0 + 16, 2);
       },
       "file range exceeds index bundle size"},
      {"duplicate hash", [&](fixture::Bytes& p) { std::copy_n(p.begin() + file0, 8, p.begin() + file0 + 20); },
       "duplicate file hash in index"},
      {"bundle count past the input", [&](fixture::Bytes& p) { store_u32(p.data(), 0x01000000); },
       "record count exceeds remaining input or limit"},
      {"not UTF-8 and a dot-dot name",
       [&](fixture::Bytes& p) {
         // The name starts at byte 8, after the bundle count and the name's length. Overwriting
         // bytes in place keeps that length true, so the parser gets as far as checking the name
         // itself.
         p[8] = 0xFF;  // first byte of "Data/Base"
         p[9] = '.';
         p[10] = '.';
       },
       "invalid UTF-8 bundle name"},
      {"dot-dot name",
       [&](fixture::Bytes& p) {
         const std::string escaping = "Data/../x";  // as long as "Data/Base"
         std::copy(escaping.begin(), escaping.end(), p.begin() + 8);
       },
       "invalid relative bundle path"},
  };
  for (const auto& e : edits) {
    // Built anew for each case, so one edit can't leak into the next. The two files of five bytes
    // fill a bundle of ten, which is why a size of 11 is one byte too many.
    fixture::Bytes payload = one_bundle_payload({{"a/one.txt", "12345"}, {"a/two.txt", "67890"}}, name);
    e.edit(payload);
    write_payload(payload);
    EXPECT_TRUE(fails_with(load(), e.message, e.kind)) << e.what;
  }
}

TEST_F(IndexFolder, ExactlyTheBundleEndIsAccepted) {
  fixture::Bytes payload = one_bundle_payload({{"a/one.txt", "12345"}, {"a/two.txt", "67890"}});
  write_payload(payload);
  EXPECT_TRUE(load());  // the second file ends exactly at 10
}

TEST_F(IndexFolder, APayloadEndingAfterThePathRecordsHasNoPathBundle) {
  fixture::Bytes payload = one_bundle_payload({{"a/one.txt", "12345"}});
  fixture::Bytes section = fixture::build_path_section({"a/one.txt"}, 262'144);
  // The path section opens with its record count, followed by 20 bytes per record and then the
  // packed path bundle.
  std::uint32_t folders = load_u32(section.data());
  // Cuts the payload right after the last path record. The section is built a second time only to
  // learn its length, so its paths and chunk size must match those of the payload, or the cut
  // would land elsewhere.
  payload.resize(payload.size() - section.size() + 4 + 20 * folders);
  write_payload(payload);
  EXPECT_TRUE(fails_with(load(), "failed to fill whole buffer", IoErrorKind::unexpected_eof));
}

TEST_F(IndexFolder, APathRecordPastThePathBundleIsRefused) {
  fixture::Bytes payload = one_bundle_payload({{"a/one.txt", "12345"}});
  fixture::Bytes section = fixture::build_path_section({"a/one.txt"}, 262'144);
  // Start of the root's path record, just past the four-byte count.
  std::size_t records = payload.size() - section.size() + 4;
  // The length of the decoded path payload is the bound that path records are checked against, not
  // the length of its packed bundle.
  std::uint32_t total = static_cast<std::uint32_t>(fixture::build_path_payload({"a/one.txt"}).size());
  // The root spans everything; one byte more is past the end.
  store_u32(payload.data() + records + 12, total + 1);
  write_payload(payload);
  EXPECT_TRUE(fails_with(load(), "path representation exceeds path bundle"));
  // Puts the right size back. The same payload now loads, which shows that the one extra byte was
  // the only reason for the refusal.
  store_u32(payload.data() + records + 12, total);
  write_payload(payload);
  EXPECT_TRUE(load());
}

TEST_F(IndexFolder, TinyLimitsReachTheMultiChunkAndRecordLimits) {
  fixture::ClientDescription description = two_bundles();
  // Small chunks split the index over several of them, so that the chunk limit comes into play at
  // all.
  description.index_chunk_size = 64;
  description.path_chunk_size = 64;
  write(description);
  ReadLimits tiny{4096, 128, 64, 16};
  auto index = load(tiny);
  ASSERT_TRUE(index) << index.error().message();
  ReadLimits few_records = tiny;
  // Two bundles pass a limit of 4, and the five file records then exceed it.
  few_records.max_records = 4;
  EXPECT_TRUE(fails_with(load(few_records), "record count exceeds remaining input or limit"));
  ReadLimits few_chunks = tiny;
  // The bundle and file records alone take 4 + 17 + 15 + 4 + 100 = 140 bytes, which needs at least
  // three chunks of 64.
  few_chunks.max_chunk_count = 2;
  EXPECT_TRUE(fails_with(load(few_chunks), "invalid bundle chunk size or count"));
  ReadLimits short_reads = tiny;
  // Less than those 140 bytes, so reading the whole index payload goes over the limit.
  short_reads.max_read_len = 100;
  EXPECT_TRUE(fails_with(load(short_reads), "file range exceeds bundle or read limit"));
}

TEST_F(IndexFolder, TheStagedViewServesTheSameIndex) {
  write(two_bundles());
  auto from_disk = load();
  ASSERT_TRUE(from_disk);
  std::string raw = testing::read_bytes(dir_ / "Bundles2/_.index.bin");
  // With the file gone from disk, the load below can only succeed from the staged bytes.
  std::filesystem::remove(dir_ / "Bundles2/_.index.bin");
  StagedClientView staged = view();
  staged.staged[std::string(index_path)] = Bytes(raw.begin(), raw.end());
  auto from_memory = load_bundle_index(staged);
  ASSERT_TRUE(from_memory) << from_memory.error().message();
  EXPECT_EQ(from_memory->bundles, from_disk->bundles);
  EXPECT_EQ(from_memory->files, from_disk->files);
  EXPECT_EQ(from_memory->path_reps, from_disk->path_reps);
  EXPECT_EQ(from_memory->path_bundle_offset, from_disk->path_bundle_offset);
  // Only the index is staged. The Scripts bundle has no staged entry and is read from the folder,
  // so one view serves both sources.
  auto bytes = read_virtual_file(*from_memory, "Metadata/x.ot");
  ASSERT_TRUE(bytes && bytes->has_value());
  EXPECT_EQ(std::string((*bytes)->begin(), (*bytes)->end()), "ot text");
}

TEST_F(IndexFolder, OpenSourceIndexKeepsTheDigestTemplateAndTail) {
  auto description = two_bundles();
  write(description);
  std::string raw = testing::read_bytes(dir_ / "Bundles2/_.index.bin");
  OodleCodec codec = mermaid_level5_codec();
  auto writer = open_source_index(view(), codec, patch_chunk_size, patch_output_limit, poe1_read_limits);
  ASSERT_TRUE(writer) << writer.error().message();
  // The digest covers the packed index file as it lies on disk, not the decoded payload.
  EXPECT_EQ(writer->source_index_sha256(), crypto::sha256(raw));
  // The limit is lowered so a stored bundle of that payload reads back.
  EXPECT_LT(writer->output_bundle_limit(), poe1_read_limits.max_read_len);
  // An empty patch reproduces the payload and the template's unnamed fields.
  auto output = std::move(*writer).finish_patch();
  ASSERT_TRUE(output) << output.error().message();
  MemorySource packed(output->index_bytes);
  // No range given means the whole payload is read.
  auto payload = read_bundle_range(packed, std::nullopt, poe1_read_limits);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, fixture::build_index_payload(description));
  EXPECT_EQ(load_u32(output->index_bytes.data() + 16), 7u);
  // These 16 bytes end the 60-byte fixed header. They must come through from the source index
  // unchanged.
  EXPECT_EQ(Bytes(output->index_bytes.begin() + 44, output->index_bytes.begin() + 60), Bytes(16, 0x5A));
  EXPECT_TRUE(output->bundle_files.empty());
  EXPECT_TRUE(output->touched_hashes.empty());
}

TEST_F(IndexFolder, OpenSourceIndexRefusesOtherPathHashSchemes) {
  fixture::Bytes payload = one_bundle_payload({{"a/one.txt", "12345"}});
  fixture::Bytes section = fixture::build_path_section({"a/one.txt"}, 262'144);
  std::size_t records = payload.size() - section.size() + 4;
  // Overwrites the first four of the hash's eight bytes, which is enough to make the root's hash
  // differ from the expected one.
  store_u32(payload.data() + records, 0x12345678);  // the root's hash
  write_payload(payload);
  OodleCodec codec = mermaid_level5_codec();
  EXPECT_TRUE(load());  // the loader does not care
  EXPECT_TRUE(fails_with(open_source_index(view(), codec, patch_chunk_size, patch_output_limit, poe1_read_limits),
                         "unsupported source index path hash strategy"));
  // No path records at all.
  fixture::Bytes none = one_bundle_payload({{"a/one.txt", "12345"}});
  // Where the path section begins. The section built above can be measured again here because both
  // payloads hold the same single path.
  std::size_t count_at = none.size() - section.size();
  fixture::Bytes empty_section;
  put_u32(empty_section, 0);
  // A count of zero must still be followed by a path bundle, or loading would stop at the end of
  // the input before the writer's check is reached.
  fixture::Bytes empty_bundle = fixture::pack_stored_bundle({}, 4096);
  none.resize(count_at);
  none.insert(none.end(), empty_section.begin(), empty_section.end());
  none.insert(none.end(), empty_bundle.begin(), empty_bundle.end());
  write_payload(none);
  EXPECT_TRUE(load());
  EXPECT_TRUE(fails_with(open_source_index(view(), codec, patch_chunk_size, patch_output_limit, poe1_read_limits),
                         "unsupported source index path hash strategy"));
}

TEST_F(IndexFolder, OpenSourceIndexLimits) {
  OodleCodec codec = mermaid_level5_codec();
  // Zero limits fail before anything is opened: there is no index here.
  ReadLimits zero = poe1_read_limits;
  zero.max_read_len = 0;
  EXPECT_TRUE(fails_with(open_source_index(view(), codec, patch_chunk_size, patch_output_limit, zero),
                         "output bundle/readback allocation limit is zero"));
  // Now the read limit is valid and the output limit is zero. Either one being zero gives the same
  // message.
  EXPECT_TRUE(fails_with(open_source_index(view(), codec, patch_chunk_size, 0, poe1_read_limits),
                         "output bundle/readback allocation limit is zero"));
  write(two_bundles());
  std::uint64_t raw_size = std::filesystem::file_size(dir_ / "Bundles2/_.index.bin");
  ReadLimits exact = poe1_read_limits;
  // The bound applies to the packed file and is inclusive: a limit equal to the file size is
  // accepted, and one byte less is refused.
  exact.max_read_len = raw_size;
  auto accepted = open_source_index(view(), codec, 4096, patch_output_limit, exact);
  EXPECT_TRUE(accepted) << accepted.error().message();
  exact.max_read_len = raw_size - 1;
  EXPECT_TRUE(fails_with(open_source_index(view(), codec, 4096, patch_output_limit, exact),
                         "source index exceeds allocation limit"));
}

TEST(EffectiveOutputLimit, TheWorstCasePackedSizeFitsTheReadLimit) {
  OodleCodec codec = mermaid_level5_codec();
  for (std::uint64_t max_read : {134'217'728ull, 1'000'000ull, 262'144ull * 3 + 5}) {
    ReadLimits limits = poe1_read_limits;
    limits.max_read_len = max_read;
    std::uint64_t limit = effective_output_bundle_limit(patch_output_limit, codec, patch_chunk_size, limits);
    // The largest file a payload of n bytes can become: a 60-byte header, four bytes per chunk in
    // the size table, the bytes themselves and two more per chunk for a stored block's header. A
    // single byte, for example, takes up to 60 + 4 + 1 + 2 = 67.
    auto packed_size = [&](std::uint64_t n) {
      std::uint64_t chunks = (n + patch_chunk_size - 1) / patch_chunk_size;
      return 60 + 4 * chunks + n + 2 * chunks;
    };
    EXPECT_LE(packed_size(limit), max_read) << max_read;
    // Together with the line above this pins the limit as the largest that fits. A limit that was
    // merely low enough would fail here.
    EXPECT_GT(packed_size(limit + 1), max_read) << max_read;
  }
  ReadLimits roomy = poe2_read_limits;
  // When the read limit leaves room, the requested limit is returned as it is and not raised.
  EXPECT_EQ(effective_output_bundle_limit(patch_output_limit, codec, patch_chunk_size, roomy), patch_output_limit);
}

}  // namespace
}  // namespace ridod::poe_bundle

namespace ridod::poe_bundle {
namespace {

TEST(FileRecordMap, KeepsIndexOrderFindsEveryHashAndRefusesRepeats) {
  FileRecordMap map;
  // Reserving is only a hint: the 5000 inserts below must succeed after it.
  ASSERT_TRUE(map.reserve(3));  // then grows past what was reserved
  std::vector<FileRecord> records;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    // Hashes sharing their low bits, as a crafted index might give them.
    records.push_back({static_cast<std::uint64_t>(i) << 32, i % 7, i, i + 1});
    auto inserted = map.insert(records.back());
    ASSERT_TRUE(inserted);
    EXPECT_TRUE(*inserted);
  }
  EXPECT_EQ(map.records(), records);
  for (std::uint32_t i = 0; i < 5000; ++i) {
    EXPECT_EQ(map.position_of(static_cast<std::uint64_t>(i) << 32), std::optional<std::size_t>(i));
  }
  EXPECT_FALSE(map.contains(1));
  EXPECT_EQ(map.find(5), nullptr);
  // A repeat with different fields. It is reported as a false result, not as an error, and the
  // first record stays: its offset is still 42, not the 0 given here.
  auto repeat = map.insert({std::uint64_t{42} << 32, 0, 0, 0});
  ASSERT_TRUE(repeat);
  EXPECT_FALSE(*repeat);
  EXPECT_EQ(map.size(), 5000u);
  EXPECT_EQ(map.at(std::uint64_t{42} << 32).offset, 42u);
}

TEST(FileRecordMap, AnImpossibleReservationIsAnAllocationError) {
  FileRecordMap map;
  // At 20 bytes a record this asks for about 86 billion bytes. The failure has to come back as a
  // result rather than as an exception.
  auto result = map.reserve(0xFFFF'FFFFull);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), IoErrorKind::other);
}

}  // namespace
}  // namespace ridod::poe_bundle

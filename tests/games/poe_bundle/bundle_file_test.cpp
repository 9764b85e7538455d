// Bundle headers, range reads and the chunk codec kit, over bundles made by
// the fixture's own packer and over hand-built streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <random>
#include <thread>

#include "games/poe_bundle/bundle_file.hpp"
#include "games/poe_bundle/ooz_kit.hpp"
#include "games/poe_bundle/ooz_module.hpp"
#include "games/poe_bundle/test_helpers.hpp"
#include "games/poe_bundle/codec_streams.hpp"
#include "support/child_process.hpp"
#include "support/poe_client_fixture.hpp"

namespace ridod::poe_bundle {
namespace {

using test::fails_with;
namespace fixture = testing::poe;

using test::compressed_streams;
using test::hand_streams;
using test::random_bytes;

void set32(Bytes& bytes, std::size_t at, std::uint32_t v) { store_u32(bytes.data() + at, v); }
void set64(Bytes& bytes, std::size_t at, std::uint64_t v) {
  store_u32(bytes.data() + at, static_cast<std::uint32_t>(v));
  store_u32(bytes.data() + at + 4, static_cast<std::uint32_t>(v >> 32));
}

// A header alone with the given fields, chunk table and payload appended.
Bytes raw_bundle(std::uint64_t a, std::uint64_t b, std::uint32_t head, std::uint32_t count, std::uint32_t chunk,
                 const std::vector<std::uint32_t>& table, std::size_t payload_len) {
  Bytes bytes(60, 0);
  set32(bytes, 0, static_cast<std::uint32_t>(a));
  set32(bytes, 4, static_cast<std::uint32_t>(b));
  set32(bytes, 8, head);
  set32(bytes, 12, 9);
  set64(bytes, 20, a);
  set64(bytes, 28, b);
  set32(bytes, 36, count);
  set32(bytes, 40, chunk);
  for (auto size : table) put_u32(bytes, size);
  bytes.resize(bytes.size() + payload_len, 0);
  return bytes;
}

TEST(BundleHeader, AnEmptyBundleIsValidAndReadsAsNothing) {
  Bytes empty = raw_bundle(0, 0, 48, 0, 4096, {}, 0);
  ASSERT_EQ(empty.size(), 60u);
  MemorySource source(empty);
  auto header = read_bundle_header(source, poe1_read_limits);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->uncompressed_size, 0u);
  EXPECT_TRUE(header->chunk_sizes.empty());
  EXPECT_EQ(header->payload_offset, 60u);
  MemorySource again(empty);
  auto all = read_bundle_range(again, std::nullopt, poe1_read_limits);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  Bytes zero_chunk = raw_bundle(0, 0, 48, 0, 0, {}, 0);
  MemorySource zero(zero_chunk);
  EXPECT_TRUE(fails_with(read_bundle_header(zero, poe1_read_limits), "invalid bundle chunk size or count"));
}

TEST(BundleHeader, EachCheckHasItsMessage) {
  ReadLimits limits = poe1_read_limits;
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
    IoErrorKind kind = IoErrorKind::invalid_data;
  };
  Bytes sizes_disagree = raw_bundle(10, 12, 52, 1, 16, {12}, 12);
  set32(sizes_disagree, 0, 11);
  Bytes payload_disagree = raw_bundle(10, 12, 52, 1, 16, {12}, 12);
  set64(payload_disagree, 28, 13);
  std::vector<Case> cases;
  cases.push_back({"59 bytes", Bytes(59, 0), "failed to fill whole buffer", IoErrorKind::unexpected_eof});
  cases.push_back({"32/64 uncompressed", sizes_disagree, "inconsistent 32/64-bit bundle sizes"});
  cases.push_back({"32/64 payload", payload_disagree, "inconsistent 32/64-bit bundle sizes"});
  cases.push_back({"chunk size 0", raw_bundle(10, 12, 52, 1, 0, {12}, 12), "invalid bundle chunk size or count"});
  cases.push_back({"chunk size over limit", raw_bundle(10, 12, 52, 1, 16'777'217, {12}, 12),
                   "invalid bundle chunk size or count"});
  cases.push_back({"chunk count over limit", raw_bundle(1'048'577, 12, 48 + 4 * 1'048'577, 1'048'577, 1, {}, 0),
                   "invalid bundle chunk size or count"});
  cases.push_back({"count 1 for 262,145 bytes", raw_bundle(262'145, 12, 52, 1, 262'144, {12}, 12),
                   "bundle chunk count/header length mismatch"});
  cases.push_back({"head size", raw_bundle(10, 12, 56, 1, 16, {12}, 12), "bundle chunk count/header length mismatch"});
  cases.push_back({"one byte more", raw_bundle(10, 12, 52, 1, 16, {12}, 13), "bundle payload length mismatch"});
  cases.push_back({"one byte less", raw_bundle(10, 12, 52, 1, 16, {12}, 11), "bundle payload length mismatch"});
  cases.push_back({"chunk of 1", raw_bundle(10, 1, 52, 1, 16, {1}, 1), "compressed chunk length exceeds limits"});
  cases.push_back({"chunk over limit", raw_bundle(10, 16'777'217, 52, 1, 16, {16'777'217}, 16'777'217),
                   "compressed chunk length exceeds limits"});
  cases.push_back({"sum mismatch", raw_bundle(20, 12, 56, 2, 16, {5, 6}, 12), "compressed chunk sum mismatch"});
  for (const auto& c : cases) {
    MemorySource source(c.bytes);
    EXPECT_TRUE(fails_with(read_bundle_header(source, limits), c.message, c.kind)) << c.what;
  }
}

TEST(BundleHeader, AMillionChunksOverAHundredBytesIsRefusedForItsLength) {
  // The count fits the limits, so only the length check stands between the
  // header and a four-megabyte chunk table.
  Bytes bytes = raw_bundle(1'048'576, 40, 48 + 4 * 1'048'576, 1'048'576, 1, {}, 40);
  ASSERT_EQ(bytes.size(), 100u);
  MemorySource source(bytes);
  EXPECT_TRUE(fails_with(read_bundle_header(source, poe1_read_limits), "bundle payload length mismatch"));
}

// The process's peak resident memory, in KiB.
std::uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

TEST(BundleHeader, AFalseChunkCountOverAHundredBytesReservesNothing) {
  // In a child of its own, so the peak is this call's alone. With limits
  // that let the count through, a chunk table of 16,777,216 entries would
  // take 64 MiB; the length check refuses it first. (The sanitizers' own
  // bookkeeping moves the peak by a few MiB, far below that.)
  ReadLimits roomy{UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
  Bytes bytes = raw_bundle(16'777'216, 40, 48 + 4 * 16'777'216, 16'777'216, 1, {}, 40);
  ASSERT_EQ(bytes.size(), 100u);
  auto exit = testing::run_in_child([&] {
    std::uint64_t before = peak_rss_kib();
    MemorySource source(bytes);
    auto header = read_bundle_header(source, roomy);
    std::uint64_t after = peak_rss_kib();
    if (header || header.error().message() != "bundle payload length mismatch") return 1;
    return after - before < 16 * 1024 ? 0 : 2;
  });
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
}

TEST(BundleHeader, ABundleMayStartInsideItsSource) {
  Bytes inner = fixture::pack_stored_bundle(random_bytes(100, 1), 40);
  Bytes outer(7, 0xEE);
  outer.insert(outer.end(), inner.begin(), inner.end());
  MemorySource source(outer, 7);
  auto header = read_bundle_header(source, poe1_read_limits);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->payload_offset, 7u + 60 + 12);
  EXPECT_EQ(*source.position(), header->payload_offset);
}

class RangeReads : public ::testing::Test {
protected:
  Bytes payload_ = random_bytes(1000, 2);  // chunks of 256: 0..3, the last 232 bytes
  Bytes bundle_ = fixture::pack_stored_bundle(payload_, 256);

  IoResult<Bytes> read(std::optional<ByteRange> range, std::vector<std::uint64_t>& decoded,
                       ReadLimits limits = poe1_read_limits) {
    MemorySource source(bundle_);
    return read_bundle_range(source, range, limits, [&](std::uint64_t chunk) { decoded.push_back(chunk); });
  }
  Bytes slice(std::size_t start, std::size_t end) {
    return Bytes(payload_.begin() + static_cast<std::ptrdiff_t>(start), payload_.begin() + static_cast<std::ptrdiff_t>(end));
  }
};

TEST_F(RangeReads, DecodeExactlyTheChunksTheyTouch) {
  struct Case {
    std::uint64_t start, end;
    std::vector<std::uint64_t> chunks;
  };
  const Case cases[] = {
      {520, 700, {2}},        // inside the third chunk
      {255, 257, {0, 1}},     // last byte of chunk 0, first of chunk 1
      {0, 1000, {0, 1, 2, 3}},
      {768, 1000, {3}},       // the short last chunk
      {999, 1000, {3}},
      {256, 512, {1}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> decoded;
    auto bytes = read(ByteRange{c.start, c.end}, decoded);
    ASSERT_TRUE(bytes) << c.start;
    EXPECT_EQ(*bytes, slice(c.start, c.end)) << c.start;
    EXPECT_EQ(decoded, c.chunks) << c.start;
  }
}

TEST_F(RangeReads, NoRangeIsTheWholeStream) {
  std::vector<std::uint64_t> decoded;
  auto bytes = read(std::nullopt, decoded);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, payload_);
}

TEST_F(RangeReads, AnEmptyRangeDecodesNothing) {
  std::vector<std::uint64_t> decoded;
  auto bytes = read(ByteRange{300, 300}, decoded);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->empty());
  EXPECT_TRUE(decoded.empty());
}

TEST_F(RangeReads, RangesPastTheStreamOrTheReadLimitAreRefused) {
  std::vector<std::uint64_t> decoded;
  EXPECT_TRUE(fails_with(read(ByteRange{0, 1001}, decoded), "file range exceeds bundle or read limit"));
  EXPECT_TRUE(fails_with(read(ByteRange{10, 9}, decoded), "file range exceeds bundle or read limit"));
  ReadLimits small = poe1_read_limits;
  small.max_read_len = 99;
  EXPECT_TRUE(fails_with(read(ByteRange{0, 100}, decoded, small), "file range exceeds bundle or read limit"));
  EXPECT_TRUE(read(ByteRange{0, 99}, decoded, small));
  EXPECT_EQ(decoded, (std::vector<std::uint64_t>{0}));
}

TEST_F(RangeReads, ACorruptChunkFailsTheRead) {
  bundle_[60 + 16 + 1] = 0x77;  // the second byte of chunk 0's block header: no such decoder
  std::vector<std::uint64_t> decoded;
  EXPECT_TRUE(fails_with(read(ByteRange{0, 10}, decoded), "Oodle decoded length mismatch"));
  EXPECT_TRUE(read(ByteRange{300, 310}, decoded));  // chunk 1 is untouched
}

TEST(DecodeChunk, LengthsAreCheckedBeforeTheKit) {
  EXPECT_TRUE(decode_chunk(Bytes{}, 0, 100)->empty());
  EXPECT_TRUE(fails_with(decode_chunk(Bytes(5, 1), 0, 100), "nonempty zero-size chunk"));
  EXPECT_TRUE(fails_with(decode_chunk(Bytes(1, 1), 10, 100), "Oodle chunk length exceeds limits"));
  EXPECT_TRUE(fails_with(decode_chunk(Bytes(101, 1), 10, 100), "Oodle chunk length exceeds limits"));
  EXPECT_TRUE(fails_with(decode_chunk(Bytes(10, 1), 101, 100), "Oodle chunk length exceeds limits"));
  EXPECT_TRUE(fails_with(decode_chunk(Bytes(10, 1), 2'147'483'648ull, UINT64_MAX), "Oodle chunk length exceeds limits"));
}

TEST(EncodeChunk, EmptyInputIsEmptyAndOversizedInputIsRefused) {
  OodleCodec codec = mermaid_level5_codec();
  EXPECT_TRUE(encode_chunk(codec, Bytes{}, 100)->empty());
  EXPECT_TRUE(fails_with(encode_chunk(codec, Bytes(101, 1), 100), "compression input exceeds limits"));
  // A stored chunk grows by two bytes: 99 bytes do not fit a limit of 100.
  EXPECT_TRUE(fails_with(encode_chunk(codec, Bytes(99, 1), 100), "Ooz compressed size invalid/exceeds limit"));
  EXPECT_TRUE(encode_chunk(codec, Bytes(98, 1), 100));
  EXPECT_TRUE(fails_with(encode_chunk(OodleCodec(9, 4), Bytes(10, 1), 100), "Ooz compressed size invalid/exceeds limit"));
  EXPECT_TRUE(fails_with(encode_chunk(OodleCodec(7, 5), Bytes(10, 1), 100), "Ooz compressed size invalid/exceeds limit"));
}

TEST(CodecKit, HandBuiltStreamsDecodeExactly) {
  for (const auto& s : hand_streams()) {
    auto decoded = decode_chunk(s.stream, s.decoded.size(), 16'777'216);
    ASSERT_TRUE(decoded) << s.what << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, s.decoded) << s.what;
  }
}

TEST(CodecKit, EncoderOutputRoundTrips) {
  const std::size_t sizes[] = {1, 2, 1023, 1024, 1025, 262'143, 262'144, 262'145, 16'777'216};
  for (int compressor : {8, 9, 11, 13}) {
    OodleCodec codec(compressor, 5);
    for (std::size_t size : sizes) {
      if (size == 16'777'216 && compressor != 9) continue;
      Bytes data = random_bytes(size, static_cast<std::uint32_t>(size));
      auto packed = encode_chunk(codec, data, 16'777'216 + 128);
      ASSERT_TRUE(packed) << compressor << " " << size;
      EXPECT_EQ(packed->size(), size + ooz_kit::worst_case_growth(size));
      auto decoded = decode_chunk(*packed, size, 16'777'216 + 128);
      ASSERT_TRUE(decoded) << compressor << " " << size;
      EXPECT_TRUE(*decoded == data) << compressor << " " << size;
    }
  }
}

// The kit copies our encoder's streams itself; the module must decode them
// to the same bytes, as it decodes every other stream.
TEST(CodecKit, TheModuleDecodesEncoderStreamsAsTheKitCopiesThem) {
  for (std::size_t size : {std::size_t{1}, std::size_t{262'143}, std::size_t{262'144}, std::size_t{600'001}}) {
    for (int compressor : {8, 9, 11, 13}) {
      Bytes data = random_bytes(size, static_cast<std::uint32_t>(size) + static_cast<std::uint32_t>(compressor));
      Bytes packed = *encode_chunk(OodleCodec(compressor, 5), data, 16'777'216);
      Bytes by_kit(size);
      Bytes by_module(size);
      ASSERT_EQ(ooz_kit::decode(packed.data(), packed.size(), by_kit.data(), size), static_cast<std::int64_t>(size));
      ASSERT_EQ(ooz_module::decode(packed.data(), packed.size(), by_module.data(), size),
                static_cast<std::int64_t>(size));
      EXPECT_TRUE(by_kit == data) << compressor << " " << size;
      EXPECT_TRUE(by_module == data) << compressor << " " << size;
    }
  }
}

// Each decode starts from zeroed memory whatever ran before it, though the
// memory of one decode may be reused by the next: the decoders that read
// past their literals (asked for a byte more) read the same zeros after
// decodes of random bytes, small and large, as before them. The small
// decode of 3.5 MB writes more pages than a kept memory's writes are
// watched for, so the next one clears that memory the other way.
TEST(CodecKit, EachDecodeStartsFromZeroedMemoryWhateverRanBefore) {
  auto run_loose = [] {
    std::vector<std::pair<std::int64_t, Bytes>> results;
    for (const auto& s : compressed_streams()) {
      bool loose = s.what.find("LZ") != std::string::npos && s.what.rfind("kraken", 0) != 0;
      if (!loose) continue;
      Bytes out(s.decoded.size() + 1, 0xEE);
      std::int64_t r = ooz_module::decode(s.stream.data(), s.stream.size(), out.data(), out.size());
      results.emplace_back(r, out);
    }
    return results;
  };
  auto dirty = [](std::size_t size, std::uint32_t seed) {
    Bytes data = random_bytes(size, seed);
    Bytes packed = *encode_chunk(OodleCodec(9, 5), data, 32u << 20);
    Bytes out(size);
    ASSERT_EQ(ooz_module::decode(packed.data(), packed.size(), out.data(), size), static_cast<std::int64_t>(size));
    ASSERT_TRUE(out == data);
  };
  const auto before = run_loose();
  // They do decode the byte more, from their memory.
  ASSERT_TRUE(std::any_of(before.begin(), before.end(), [](const auto& r) {
    return r.first == static_cast<std::int64_t>(r.second.size());
  }));
  const std::pair<std::size_t, std::uint32_t> runs[] = {
      {600'001, 1}, {600'001, 2}, {std::size_t{9} << 20, 3}, {std::size_t{9} << 20, 4}, {600'001, 5},
      {3'500'000, 6}, {600'001, 7}};
  for (const auto& [size, seed] : runs) {
    dirty(size, seed);
    EXPECT_TRUE(run_loose() == before) << "after " << size << " random bytes";
    // A large decode right after a large one: it may take the memory the
    // first left, which held random bytes.
    if (size > 1'000'000) {
      dirty(size, seed + 100);
      Bytes data = random_bytes(size, seed + 200);
      Bytes packed = *encode_chunk(OodleCodec(9, 5), data, 32u << 20);
      Bytes out(size);
      ASSERT_EQ(ooz_module::decode(packed.data(), packed.size(), out.data(), size), static_cast<std::int64_t>(size));
      EXPECT_TRUE(out == data);
    }
  }
}

// One decoder memory is watched at a time, process-wide: decodes asked for
// on several threads at once take their turns, and each gives its own
// bytes, whatever the one before it left in the memory it reuses.
TEST(CodecKit, DecodesOnSeveralThreadsAtOnceEachGiveTheirOwnBytes) {
  constexpr std::size_t threads = 4;
  std::vector<Bytes> data;
  std::vector<Bytes> streams;
  for (std::size_t t = 0; t < threads; ++t) {
    data.push_back(test::patterned_bytes(262'144 - t * 4096, static_cast<std::uint32_t>(t + 1)));
    streams.push_back(testing::poe::kraken_lz_stream(data.back()));
  }
  std::vector<int> exact(threads, 0);
  std::vector<std::thread> running;
  for (std::size_t t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        Bytes out(data[t].size(), 0xEE);
        const auto r = ooz_module::decode(streams[t].data(), streams[t].size(), out.data(), out.size());
        exact[t] += r == static_cast<std::int64_t>(out.size()) && out == data[t] ? 1 : 0;
      }
    });
  }
  for (auto& r : running) r.join();
  for (std::size_t t = 0; t < threads; ++t) EXPECT_EQ(exact[t], 25) << "thread " << t;
}

// The fixture's Kraken streams: LZ quanta over several blocks and
// sub-chunks, the blocks after the first without the restart flag.
TEST(CodecKit, CompressedKrakenStreamsOfTheFixtureDecodeExactly) {
  for (std::size_t size : {std::size_t{4096}, std::size_t{131'073}, std::size_t{262'145}, std::size_t{1'000'000}}) {
    Bytes data = test::patterned_bytes(size, static_cast<std::uint32_t>(size));
    Bytes stream = testing::poe::kraken_lz_stream(data);
    EXPECT_LT(stream.size(), data.size()) << size;
    auto decoded = decode_chunk(stream, size, 16'777'216);
    ASSERT_TRUE(decoded) << size << ": " << decoded.error().message();
    EXPECT_TRUE(*decoded == data) << size;
    EXPECT_TRUE(fails_with(decode_chunk(ByteView(stream.data(), stream.size() - 1), size, 16'777'216),
                           "Oodle decoded length mismatch"))
        << size;
  }
}

TEST(CodecKit, CorruptStreamsGiveTheLengthMismatch) {
  Bytes data = random_bytes(300'000, 5);
  Bytes good = *encode_chunk(mermaid_level5_codec(), data, 16'777'216);
  std::vector<std::pair<std::string, Bytes>> bad;
  bad.push_back({"truncated by one", Bytes(good.begin(), good.end() - 1)});
  bad.push_back({"only the first block", Bytes(good.begin(), good.begin() + 262'146)});
  bad.push_back({"header alone", Bytes(good.begin(), good.begin() + 2)});
  Bytes magic = good;
  magic[0] = 0xCD;
  bad.push_back({"block magic", magic});
  Bytes reserved = good;
  reserved[0] = 0xDC;
  bad.push_back({"reserved bits", reserved});
  bad.push_back({"unknown decoder of a compressed block", Bytes{0x8C, 0x7F, 0x07, 0xFF, 0xFF, 0x41}});
  Bytes second = good;
  second[262'146] = 0x4D;
  bad.push_back({"second block header", second});
  bad.push_back({"entropy-coded quantum", Bytes{0x8C, 0x0A, 0x00, 0x00, 0x10, 1, 2, 3, 4, 5}});
  bad.push_back({"run without its byte", Bytes{0x8C, 0x0A, 0x07, 0xFF, 0xFF}});
  bad.push_back({"quantum kind 2", Bytes{0x8C, 0x0A, 0x0B, 0xFF, 0xFF, 0x00}});
  bad.push_back({"checksummed quantum", Bytes{0x8C, 0x8A, 0x00, 0x00, 0x00, 0, 0, 0, 7}});
  for (const auto& [what, stream] : bad) {
    EXPECT_TRUE(fails_with(decode_chunk(stream, data.size(), 16'777'216), "Oodle decoded length mismatch")) << what;
  }
  // A good stream asked for another length.
  EXPECT_TRUE(fails_with(decode_chunk(good, data.size() + 1, 16'777'216), "Oodle decoded length mismatch"));
}

TEST(CodecKit, DamagedCompressedStreamsGiveTheLengthMismatch) {
  for (const auto& s : compressed_streams()) {
    std::vector<std::pair<std::string, Bytes>> bad;
    bad.push_back({"truncated by one", Bytes(s.stream.begin(), s.stream.end() - 1)});
    bad.push_back({"block header alone", Bytes(s.stream.begin(), s.stream.begin() + 2)});
    bad.push_back({"quantum header cut", Bytes(s.stream.begin(), s.stream.begin() + 4)});
    Bytes reserved = s.stream;
    reserved[0] |= 0x10;
    bad.push_back({"reserved block bit", reserved});
    Bytes decoder = s.stream;
    decoder[1] = 0x7F;
    bad.push_back({"unknown decoder", decoder});
    Bytes longer = s.stream;
    longer[4] = static_cast<std::uint8_t>(longer[4] + 1);  // quantum claims one byte more than there is
    bad.push_back({"quantum size past the input", longer});
    Bytes mode = s.stream;
    mode[5] |= 0x70;  // sub-chunk: an LZ stream of literal mode 14, or a run of another block kind
    bad.push_back({"sub-chunk header", mode});
    for (const auto& [what, stream] : bad) {
      EXPECT_TRUE(fails_with(decode_chunk(stream, s.decoded.size(), 16'777'216), "Oodle decoded length mismatch"))
          << s.what << ": " << what;
    }
    // The Mermaid and Leviathan decoders do not hold the last literals of
    // an LZ stream to the literal stream's end: asked for more, they read
    // on into the rest of their own (fresh, per-call) memory. Kraken does.
    bool loose = s.what.find("LZ") != std::string::npos && s.what.rfind("kraken", 0) != 0;
    if (loose) continue;
    EXPECT_TRUE(fails_with(decode_chunk(s.stream, s.decoded.size() + 1, 16'777'216), "Oodle decoded length mismatch"))
        << s.what << ": one byte more asked for";
  }
}

}  // namespace
}  // namespace ridod::poe_bundle

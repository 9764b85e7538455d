/*
 * Reads byte ranges out of a bundle of separately compressed chunks and converts single chunks
 * both ways. A range read first parses and cross-checks the header, then seeks to the first chunk
 * needed and decodes just the chunks that overlap the range. Sizes from the source are tested
 * against the limits before memory is reserved for them. Failures, a wrong decoded length among
 * them, come back as results with no partial data.
 */
#include "games/poe_bundle/bundle_file.hpp"

#include <algorithm>
#include <array>

#include "games/poe_bundle/ooz_kit.hpp"

namespace ridod::poe_bundle {

namespace {

// The largest 32-bit signed int; chunk lengths above it are refused before they reach the kit.
constexpr std::uint64_t c_int_max = 2'147'483'647;
constexpr std::uint64_t kit_slack = 64;
// Room beyond the input size for data that grows when compressed: 1,000 input bytes get a buffer
// of 66,536.
constexpr std::uint64_t encode_slack = 65'536;

// Buffers reused from chunk to chunk of one range read, so each is
// reserved (and zeroed) once, not once per chunk.
struct ChunkScratch {
  Bytes input;   // compressed bytes, then at least 64 zero bytes
  Bytes output;  // decoded bytes, then at least 64 bytes of slack
};

// Never shrinks, and drops the old contents when it grows, so it must be called before the buffer
// is filled.
IoResult<void> grow_zeroed(Bytes& buffer, std::uint64_t n) {
  if (buffer.size() >= n) return ok;
  Bytes grown = RIDOD_TRY(zeroed_buffer(n));
  buffer = std::move(grown);
  return ok;
}

// An empty chunk is valid only if both lengths are 0; otherwise at least 2 compressed bytes are
// required. The limit applies to both lengths, and the int bound is tested as well because a
// caller's limit may be larger.
IoResult<void> check_decode_lengths(std::uint64_t m, std::uint64_t decoded_size, std::uint64_t limit) {
  if (decoded_size == 0) {
    if (m == 0) return ok;
    return fail(invalid_data("nonempty zero-size chunk"));
  }
  if (decoded_size > c_int_max || decoded_size > limit || m < 2 || m > limit)
    return fail(invalid_data("Oodle chunk length exceeds limits"));
  if (m > c_int_max) return fail(invalid_data("Oodle input exceeds C int"));
  return ok;
}

// Decodes the `m` compressed bytes at the start of scratch.input into
// scratch.output; the lengths were checked.
IoResult<void> decode_in_scratch(ChunkScratch& scratch, std::uint64_t m, std::uint64_t decoded_size) {
  // The buffer may still hold a longer earlier chunk: after one of 500 bytes, a chunk of 300
  // leaves old data from byte 300 on, so bytes 300 to 363 are cleared. The caller must have grown
  // the input to m plus the slack.
  std::fill_n(scratch.input.begin() + static_cast<std::ptrdiff_t>(m), kit_slack, 0);
  RIDOD_TRY_VOID(grow_zeroed(scratch.output, decoded_size + kit_slack));
  std::int64_t produced = ooz_kit::decode(scratch.input.data(), static_cast<std::size_t>(m), scratch.output.data(),
                                          static_cast<std::size_t>(decoded_size));
  // A short result must fail too, since the rest of the reused output would be bytes of an earlier
  // chunk.
  if (produced < 0 || static_cast<std::uint64_t>(produced) != decoded_size)
    return fail(invalid_data("Oodle decoded length mismatch"));
  return ok;
}

}  // namespace

IoResult<Bytes> OodleCodec::compress(ByteView chunk, std::uint64_t limit) const {
  return encode_chunk(*this, chunk, limit);
}

std::uint64_t OodleCodec::worst_case_growth(std::uint64_t len) const { return ooz_kit::worst_case_growth(len); }

static IoResult<BundleHeader> read_bundle_header_unguarded(ByteSource& source, const ReadLimits& limits) {
  // The bundle may begin at any position of the source, but it has to end at the source's end.
  std::uint64_t start = RIDOD_TRY(source.position());
  std::uint64_t end = RIDOD_TRY(source.length());
  RIDOD_TRY_VOID(source.seek(start));
  std::array<std::uint8_t, bundle_header_len> raw{};
  RIDOD_TRY_VOID(source.read_exact(raw));
  RecordCursor cursor(raw);
  std::uint64_t a = RIDOD_TRY(cursor.read_u32());
  std::uint64_t b = RIDOD_TRY(cursor.read_u32());
  std::uint64_t head = RIDOD_TRY(cursor.read_u32());
  (void)RIDOD_TRY(cursor.read_u32());  // compressor id
  (void)RIDOD_TRY(cursor.read_u32());  // unnamed
  std::uint64_t a64 = RIDOD_TRY(cursor.read_u64());
  std::uint64_t b64 = RIDOD_TRY(cursor.read_u64());
  std::uint64_t count = RIDOD_TRY(cursor.read_u32());
  std::uint64_t chunk = RIDOD_TRY(cursor.read_u32());
  // Both sizes are stored twice. As the 32-bit copy must match, a bundle of 4 GiB or more is
  // refused, which also keeps the later 64-bit sums far from overflow.
  if (a != a64 || b != b64) return fail(invalid_data("inconsistent 32/64-bit bundle sizes"));
  // Comes before the division by chunk below and before the size table is allocated from count.
  if (chunk == 0 || chunk > limits.max_chunk_len || count > limits.max_chunk_count)
    return fail(invalid_data("invalid bundle chunk size or count"));
  // The count must be the size divided by the chunk size, rounded up: 250 bytes in chunks of 100
  // need 3, and head must then be 48 + 12 = 60.
  if (count != a / chunk + (a % chunk != 0 ? 1 : 0) || head != 48 + 4 * count)
    return fail(invalid_data("bundle chunk count/header length mismatch"));
  std::uint64_t table = bundle_header_len + 4 * count;
  // Tested by subtraction before the addition, as an unsigned sum would wrap around silently.
  if (start > UINT64_MAX - table) return fail(invalid_data("header offset overflow"));
  std::uint64_t payload_offset = start + table;
  if (payload_offset > UINT64_MAX - b || payload_offset + b != end)
    return fail(invalid_data("bundle payload length mismatch"));

  BundleHeader header;
  RIDOD_TRY_VOID(reserve_fallibly(header.chunk_sizes, count));
  Bytes sizes = RIDOD_TRY(zeroed_buffer(4 * count));
  RIDOD_TRY_VOID(source.read_exact(sizes));
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint32_t size = load_u32(sizes.data() + 4 * i);
    // The same lower bound as in check_decode_lengths, so a chunk too short to decode fails before
    // any payload is read.
    if (size < 2 || size > limits.max_chunk_len) return fail(invalid_data("compressed chunk length exceeds limits"));
    if (sum > UINT64_MAX - size) return fail(invalid_data("chunk sum overflow"));
    sum += size;
    header.chunk_sizes.push_back(size);
  }
  // Offsets of later chunks are sums of these sizes, so the table has to account for the payload
  // exactly.
  if (sum != b) return fail(invalid_data("compressed chunk sum mismatch"));
  header.uncompressed_size = a;
  header.chunk_size = static_cast<std::uint32_t>(chunk);
  header.payload_offset = payload_offset;
  return header;
}

IoResult<BundleHeader> read_bundle_header(ByteSource& source, const ReadLimits& limits) {
  // The body uses containers whose operations can throw, so it runs inside the allocation wrapper
  // instead of being called directly.
  return without_throwing_allocations([&]() -> IoResult<BundleHeader> {
    return read_bundle_header_unguarded(source, limits);
  });
}

static IoResult<Bytes> read_bundle_range_unguarded(ByteSource& source, std::optional<ByteRange> range, const ReadLimits& limits,
                                  const ChunkDecodeHook& on_decode) {
  BundleHeader header = RIDOD_TRY(read_bundle_header(source, limits));
  ByteRange r = range.value_or(ByteRange{0, header.uncompressed_size});
  // The order check must stay first: with end below start, the subtraction would wrap to a huge
  // length.
  if (r.end < r.start || r.end > header.uncompressed_size || r.end - r.start > limits.max_read_len)
    return fail(invalid_data("file range exceeds bundle or read limit"));
  if (r.start == r.end) return Bytes{};
  // Example: 350 bytes in chunks of 100 and the range 150 to 320 give first 1 and last 4, end
  // exclusive. Chunks 1, 2 and 3 add 50, 100 and 20 bytes, which is the 170 asked for.
  std::uint64_t chunk = header.chunk_size;
  std::uint64_t first = r.start / chunk;
  std::uint64_t last = r.end / chunk + (r.end % chunk != 0 ? 1 : 0);
  std::uint64_t skip = 0;
  // Compressed chunks differ in length, so the position of the first one is found by adding up
  // those before it.
  for (std::uint64_t i = 0; i < first; ++i) skip += header.chunk_sizes[i];
  RIDOD_TRY_VOID(source.seek(header.payload_offset + skip));
  // Reserved once at its final size and filled by appending: every byte is
  // written once, with no zeroing pass over a buffer that may be hundreds
  // of megabytes.
  Bytes out;
  RIDOD_TRY_VOID(reserve_fallibly(out, r.end - r.start));
  ChunkScratch scratch;
  std::uint64_t copied = 0;
  for (std::uint64_t i = first; i < last; ++i) {
    std::uint64_t m = header.chunk_sizes[i];
    std::uint64_t chunk_start = i * chunk;
    // Only the bundle's last chunk can be shorter than the chunk size.
    std::uint64_t decoded_len = std::min(chunk, header.uncompressed_size - chunk_start);
    // Grown before the read, because growing afterwards would discard the bytes just read.
    RIDOD_TRY_VOID(grow_zeroed(scratch.input, m + kit_slack));
    RIDOD_TRY_VOID(source.read_exact(std::span<std::uint8_t>(scratch.input.data(), static_cast<std::size_t>(m))));
    // Called with the chunk's index in the bundle, not in the range, and before decoding, so it
    // also sees a chunk that then fails.
    if (on_decode) on_decode(i);
    RIDOD_TRY_VOID(check_decode_lengths(m, decoded_len, limits.max_chunk_len));
    if (decoded_len != 0) RIDOD_TRY_VOID(decode_in_scratch(scratch, m, decoded_len));
    // Cuts the chunk to the range: from is above 0 only in the first chunk, and to falls short of
    // the decoded length only in the last.
    std::uint64_t from = r.start > chunk_start ? r.start - chunk_start : 0;
    std::uint64_t to = std::min(r.end - chunk_start, decoded_len);
    if (from < to) {
      std::uint64_t n = to - from;
      if (n > r.end - r.start - copied) return fail(invalid_data("range read length mismatch"));
      out.insert(out.end(), scratch.output.begin() + static_cast<std::ptrdiff_t>(from),
                 scratch.output.begin() + static_cast<std::ptrdiff_t>(from + n));
      copied += n;
    }
  }
  if (copied != r.end - r.start) return fail(invalid_data("range read length mismatch"));
  return out;
}

IoResult<Bytes> read_bundle_range(ByteSource& source, std::optional<ByteRange> range, const ReadLimits& limits,
                                  const ChunkDecodeHook& on_decode) {
  return without_throwing_allocations([&]() -> IoResult<Bytes> {
    return read_bundle_range_unguarded(source, range, limits, on_decode);
  });
}

IoResult<Bytes> decode_chunk(ByteView compressed, std::uint64_t decoded_size, std::uint64_t limit) {
  std::uint64_t m = compressed.size();
  RIDOD_TRY_VOID(check_decode_lengths(m, decoded_size, limit));
  // An empty chunk is answered without calling the kit.
  if (decoded_size == 0) return Bytes{};
  // The kit reads exactly the m bytes and writes exactly the decoded ones
  // (the sandbox copies the input into the module's memory, with its own
  // zeroed slack, and copies out the decoded length alone), so the input
  // is read where it is and the output needs no slack.
  Bytes output = RIDOD_TRY(zeroed_buffer(decoded_size));
  std::int64_t produced = ooz_kit::decode(compressed.data(), static_cast<std::size_t>(m), output.data(),
                                          static_cast<std::size_t>(decoded_size));
  if (produced < 0 || static_cast<std::uint64_t>(produced) != decoded_size)
    return fail(invalid_data("Oodle decoded length mismatch"));
  return output;
}

IoResult<Bytes> encode_chunk(const OodleCodec& codec, ByteView input, std::uint64_t limit) {
  std::uint64_t m = input.size();
  // Empty input gives empty output, which decode_chunk accepts back with a decoded size of 0.
  if (m == 0) return Bytes{};
  if (m > limit || m > c_int_max) return fail(invalid_data("compression input exceeds limits"));
  // The encoder reads exactly the input's bytes, so it reads them in place.
  Bytes out = RIDOD_TRY(zeroed_buffer(m + encode_slack));
  std::int64_t r = ooz_kit::encode(codec.compressor(), input.data(), static_cast<std::size_t>(m), out.data(),
                                   static_cast<std::size_t>(m + encode_slack), codec.level());
  // The limit bounds the compressed result as well as the input, so data that grows past it is
  // refused.
  if (r < 1 || static_cast<std::uint64_t>(r) > m + encode_slack || static_cast<std::uint64_t>(r) > limit)
    return fail(invalid_data("Ooz compressed size invalid/exceeds limit"));
  // Cuts off the unused tail, so the returned length is the compressed length that decode_chunk
  // expects.
  out.resize(static_cast<std::size_t>(r));
  return out;
}

}  // namespace ridod::poe_bundle

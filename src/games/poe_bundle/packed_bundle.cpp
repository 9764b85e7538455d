/*
 * Packs a payload given as a list of byte views into one bundle buffer. The sizes are checked
 * first, then a cursor cuts the payload into chunks, the codec compresses each, and the packed
 * bytes are appended behind a gap kept for the header and size table. Table entries are filled in
 * as chunks finish, and the header goes in last because it holds their total. The limit function
 * at the end runs the same size arithmetic in reverse, giving callers a payload size that still
 * fits after the worst growth the codec declares.
 */
#include "games/poe_bundle/packed_bundle.hpp"

#include <algorithm>

namespace ridod::poe_bundle {

namespace {

// Keeps the header's 48 + 4 * count within 32 bits: at this ceiling the sum is exactly 2^32, and
// one chunk fewer gives 0xFFFFFFFC.
constexpr std::uint64_t chunk_count_ceiling = 0x3FFFFFF4;
constexpr std::uint64_t u32_end = 0x1'0000'0000;

}  // namespace

namespace {

// Walks the pieces of a payload as one run of bytes, a chunk at a time.
class PieceCursor {
public:
  // Holds only views, so the pieces and their bytes must outlive the cursor.
  explicit PieceCursor(std::span<const ByteView> pieces) : pieces_(pieces) {}

  // The next `n` bytes (there are at least that many left): a view into a
  // piece when they lie in one, else gathered into `scratch`.
  ByteView take(std::size_t n, Bytes& scratch) {
    // Moves off a used-up piece first; otherwise a chunk lying wholly in the next piece would miss
    // the view path and be copied.
    skip_empty();
    if (piece_ < pieces_.size() && pieces_[piece_].size() - offset_ >= n) {
      ByteView view = pieces_[piece_].subspan(offset_, n);
      offset_ += n;
      return view;
    }
    // Reusing scratch invalidates the view returned by an earlier gathering call, so the caller
    // must be done with one chunk before taking the next. With pieces of 5 and 3 bytes and n = 4,
    // the first call views 4 bytes in place and the second gathers 1 + 3 here.
    scratch.clear();
    while (scratch.size() < n) {
      skip_empty();
      // The piece index is not checked here: asking for more bytes than are left would read past
      // the last piece.
      std::size_t part = std::min(n - scratch.size(), pieces_[piece_].size() - offset_);
      ByteView from = pieces_[piece_].subspan(offset_, part);
      scratch.insert(scratch.end(), from.begin(), from.end());
      offset_ += part;
    }
    return ByteView(scratch);
  }

private:
  void skip_empty() {
    // A loop, because several empty pieces may follow one another.
    while (piece_ < pieces_.size() && offset_ == pieces_[piece_].size()) {
      ++piece_;
      offset_ = 0;
    }
  }

  std::span<const ByteView> pieces_;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
};

}  // namespace

static IoResult<Bytes> write_packed_bundle_unguarded(std::span<const ByteView> pieces, const ChunkCodec& codec,
                                                     std::uint64_t chunk_size, const ReadLimits& limits,
                                                     const std::optional<HeaderTemplate>& header_template,
                                                     const ChunkProgress& progress) {
  std::uint64_t length = 0;
  for (const auto& piece : pieces) {
    // Keeps length below 2^32 at every step, so the subtraction cannot wrap. At length 0xFFFFFFF0
    // a piece of 15 bytes passes and one of 16 is refused.
    if (piece.size() >= u32_end - length) return fail(invalid_data("bundle write length/chunk size exceeds limits"));
    length += piece.size();
  }
  // The zero test must come before the divisions by chunk_size below.
  if (chunk_size == 0 || length >= u32_end || length > limits.max_read_len || chunk_size > limits.max_chunk_len)
    return fail(invalid_data("bundle write length/chunk size exceeds limits"));
  std::uint32_t compressor = RIDOD_TRY(codec.compressor_id());
  // Rounds up: 10 bytes in chunks of 4 make 3 chunks. An empty payload makes none, and the bundle
  // is then the header alone.
  std::uint64_t count = length / chunk_size + (length % chunk_size != 0 ? 1 : 0);
  if (count >= chunk_count_ceiling || count > limits.max_chunk_count) return fail(invalid_data("too many output chunks"));
  if (progress) progress(0, count);

  // The chunks go straight after the header and the size table, which are
  // filled in once every chunk is known: one buffer, reserved once at what
  // the bundle can grow to (never beyond what may be read back), and each
  // chunk copied once.
  std::uint64_t table_end = bundle_header_len + 4 * count;
  std::uint64_t growth = codec.worst_case_growth(chunk_size);
  std::uint64_t expected = limits.max_read_len;
  // The division tests whether the sum would overflow before it is computed; if it would, the
  // estimate stays at the read limit.
  if (growth == 0 || count <= (UINT64_MAX - table_end - length) / growth)
    expected = std::min(expected, table_end + length + count * growth);
  Bytes out;
  RIDOD_TRY_VOID(reserve_fallibly(out, std::max(expected, table_end)));
  // Zero-filled space for header and table; chunks are appended after it, so its size must be
  // final here.
  out.resize(static_cast<std::size_t>(table_end));
  std::uint64_t total = 0;
  PieceCursor cursor(pieces);
  Bytes scratch;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t start = i * chunk_size;
    // Only the last chunk can be short: for 10 bytes in chunks of 4 the sizes are 4, 4 and 2.
    std::uint64_t n = std::min(chunk_size, length - start);
    Bytes packed = RIDOD_TRY(codec.compress(cursor.take(static_cast<std::size_t>(n), scratch), limits.max_chunk_len));
    if (packed.size() < 2 || packed.size() > limits.max_chunk_len)
      return fail(invalid_data("compressed output chunk exceeds limit"));
    if (total > UINT64_MAX - packed.size()) return fail(invalid_data("packed length overflow"));
    total += packed.size();
    // The address is taken from out afresh for each chunk, since an insert may move the buffer. A
    // size too large for the cast also pushes total past 32 bits, which is refused after the loop.
    store_u32(out.data() + bundle_header_len + 4 * i, static_cast<std::uint32_t>(packed.size()));
    out.insert(out.end(), packed.begin(), packed.end());
    if (progress) progress(i + 1, count);
  }
  if (total >= u32_end) return fail(invalid_data("packed bundle exceeds u32"));
  if (chunk_size >= u32_end) return fail(invalid_data("chunk size exceeds u32"));
  std::uint64_t packed_size = table_end + total;
  if (packed_size > limits.max_read_len) return fail(invalid_data("encoded bundle exceeds readback limit"));

  Bytes header;
  put_u32(header, static_cast<std::uint32_t>(length));
  put_u32(header, static_cast<std::uint32_t>(total));
  // Counts the bytes from offset 12, just after this field, to the end of the table: with 3 chunks
  // 48 + 12 = 60, and the table ends at 72.
  put_u32(header, static_cast<std::uint32_t>(48 + 4 * count));
  put_u32(header, compressor);
  put_u32(header, header_template ? load_u32(header_template->data() + 16) : 1);
  put_u64(header, length);
  put_u64(header, total);
  put_u32(header, static_cast<std::uint32_t>(count));
  put_u32(header, static_cast<std::uint32_t>(chunk_size));
  // The fields so far take 44 bytes; these 16 bring the header to 60, the space kept for it. A
  // longer header would overwrite the size table.
  if (header_template) {
    header.insert(header.end(), header_template->begin() + 44, header_template->end());
  } else {
    header.insert(header.end(), 16, 0);
  }
  std::copy(header.begin(), header.end(), out.begin());
  return out;
}

IoResult<Bytes> write_packed_bundle(ByteView payload, const ChunkCodec& codec, std::uint64_t chunk_size,
                                    const ReadLimits& limits, const std::optional<HeaderTemplate>& header_template,
                                    const ChunkProgress& progress) {
  const ByteView pieces[] = {payload};
  return write_packed_bundle(pieces, codec, chunk_size, limits, header_template, progress);
}

IoResult<Bytes> write_packed_bundle(std::span<const ByteView> pieces, const ChunkCodec& codec,
                                    std::uint64_t chunk_size, const ReadLimits& limits,
                                    const std::optional<HeaderTemplate>& header_template,
                                    const ChunkProgress& progress) {
  return without_throwing_allocations([&]() -> IoResult<Bytes> {
    return write_packed_bundle_unguarded(pieces, codec, chunk_size, limits, header_template, progress);
  });
}

std::uint64_t effective_output_bundle_limit(std::uint64_t requested, const ChunkCodec& codec,
                                            std::uint64_t chunk_size, const ReadLimits& limits) {
  if (chunk_size == 0) return 0;
  // Full chunks and a short last one are charged separately. With chunks of 4 and a growth of 1
  // each, 10 bytes cost at most 60 + 12 + 10 + 2 + 1 = 85.
  auto worst_case = [&](std::uint64_t payload) -> std::uint64_t {
    std::uint64_t full = payload / chunk_size;
    std::uint64_t rest = payload % chunk_size;
    std::uint64_t chunks = full + (rest != 0 ? 1 : 0);
    return bundle_header_len + 4 * chunks + payload + full * codec.worst_case_growth(chunk_size) +
           (rest != 0 ? codec.worst_case_growth(rest) : 0);
  };
  std::uint64_t high = std::min(requested, limits.max_read_len);
  if (worst_case(high) <= limits.max_read_len) return high;
  std::uint64_t low = 0;  // worst_case(low) fits, worst_case(high) does not
  if (worst_case(0) > limits.max_read_len) return 0;
  // Halves the gap until low and high are neighbours, which relies on the worst case not shrinking
  // as the payload grows. With chunks of 4, a growth of 1 and a read limit of 80, the answer is 8:
  // 8 bytes need 78, 9 need 84.
  while (high - low > 1) {
    std::uint64_t mid = low + (high - low) / 2;
    if (worst_case(mid) <= limits.max_read_len) low = mid; else high = mid;
  }
  return low;
}

}  // namespace ridod::poe_bundle

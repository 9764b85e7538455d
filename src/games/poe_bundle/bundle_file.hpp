// The game's bundle file: a 60-byte header, a table of compressed chunk
// lengths, and the chunks, each decoding to one fixed-size piece of the
// bundle's stream (the last to the rest). This unit validates the header
// and chunk table, reads any byte range of the decoded stream, and wraps
// the codec kit's two calls.
//
// The header is checked completely before anything is reserved for it:
// the 32- and 64-bit copies of both sizes agree, the chunk size and count
// are within the limits, the count and head size match the uncompressed
// size, and the chunks end exactly at the end of the source. Only then is
// the chunk table read, each entry between 2 and `max_chunk_len`, their sum
// equal to the payload size. A header claiming a million chunks over a
// hundred-byte file is therefore refused for its length before a single
// entry is read.
//
// A range read decodes exactly the chunks the range touches: the chunks
// before it are skipped with one seek, those after it are never read, and
// the output is reserved once at its final size, never above
// `max_read_len`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "games/poe_bundle/client_files.hpp"
#include "games/poe_bundle/records.hpp"

namespace ridod::poe_bundle {

inline constexpr std::uint64_t bundle_header_len = 60;

struct BundleHeader {
  std::vector<std::uint32_t> chunk_sizes;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t chunk_size = 0;
  std::uint64_t payload_offset = 0;
};

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
};

// The compressor of the writers. Shared by reference; implementations keep
// no state between calls.
class ChunkCodec {
public:
  virtual ~ChunkCodec() = default;
  virtual IoResult<std::uint32_t> compressor_id() const = 0;
  virtual IoResult<Bytes> compress(ByteView chunk, std::uint64_t limit) const = 0;
  // The most bytes `compress` adds to a chunk of `len` bytes.
  virtual std::uint64_t worst_case_growth(std::uint64_t len) const = 0;
};

// The one codec in use: an Oodle compressor number and level.
class OodleCodec final : public ChunkCodec {
public:
  OodleCodec(std::int32_t compressor, std::int32_t level) : compressor_(compressor), level_(level) {}
  IoResult<std::uint32_t> compressor_id() const override { return static_cast<std::uint32_t>(compressor_); }
  IoResult<Bytes> compress(ByteView chunk, std::uint64_t limit) const override;
  std::uint64_t worst_case_growth(std::uint64_t len) const override;

  std::int32_t compressor() const { return compressor_; }
  std::int32_t level() const { return level_; }

private:
  std::int32_t compressor_;
  std::int32_t level_;
};

// Mermaid at level 5, the codec the language-package flows hand down.
inline OodleCodec mermaid_level5_codec() { return OodleCodec(9, 5); }

IoResult<BundleHeader> read_bundle_header(ByteSource& source, const ReadLimits& limits);

// Called with each chunk index before it is decoded (tests count them).
using ChunkDecodeHook = std::function<void(std::uint64_t chunk)>;

IoResult<Bytes> read_bundle_range(ByteSource& source, std::optional<ByteRange> range, const ReadLimits& limits,
                                  const ChunkDecodeHook& on_decode = {});

IoResult<Bytes> decode_chunk(ByteView compressed, std::uint64_t decoded_size, std::uint64_t limit);
IoResult<Bytes> encode_chunk(const OodleCodec& codec, ByteView input, std::uint64_t limit);

}  // namespace ridod::poe_bundle

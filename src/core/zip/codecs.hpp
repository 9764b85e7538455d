// Compression methods of ZIP entries: streaming decoders that pull from the
// entry's compressed bytes, and encoders that push into the archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/zip/byte_io.hpp"

namespace ridod::zip {

// Method numbers of the ZIP format that the program reads.
enum class Method : std::uint16_t {
  stored = 0,
  deflate = 8,
  deflate64 = 9,
  bzip2 = 12,
  lzma = 14,
  zstd = 93,
  xz = 95,
};

// "Stored", "Deflate", ... or "method N" for other numbers.
std::string method_name(std::uint16_t method);
bool is_known_method(std::uint16_t method);

// The compressed bytes of one entry, read in order; 0 at their end.
class ByteInput {
public:
  virtual ~ByteInput() = default;
  virtual ZipResult<std::size_t> read(std::span<std::byte> out) = 0;
};

// Unpacked bytes of one entry; 0 once the compressed stream has ended
// properly. Running out of compressed bytes first is an error.
class Decoder {
public:
  virtual ~Decoder() = default;
  virtual ZipResult<std::size_t> read(std::span<std::byte> out) = 0;
};

struct DecoderParams {
  std::uint16_t method = 0;
  std::uint16_t flags = 0;               // general purpose flags (LZMA end marker)
  std::uint64_t uncompressed_size = 0;   // for LZMA streams without an end marker
};

// A decoder for the method; unknown methods fail naming the number.
ZipResult<std::unique_ptr<Decoder>> make_decoder(const DecoderParams& params, ByteInput& input);

// Our own inflater, for Deflate64 (and plain deflate, which it also reads).
std::unique_ptr<Decoder> make_inflater(ByteInput& input, bool deflate64);

// Packs bytes and hands the compressed output to `emit`.
class Encoder {
public:
  using Emit = std::function<ZipResult<void>(std::span<const std::byte>)>;
  virtual ~Encoder() = default;
  virtual ZipResult<void> write(std::span<const std::byte> bytes) = 0;
  virtual ZipResult<void> finish() = 0;
};

// `level` is the method's own scale; nullopt takes the method's default
// (deflate and Deflate64 6, bzip2 9, LZMA and XZ preset 6, Zstandard 3).
// Deflate packs an entry of up to 16 MiB whole, with libdeflate, and a
// larger one as a stream, with zlib.
ZipResult<std::unique_ptr<Encoder>> make_encoder(std::uint16_t method, std::optional<int> level, Encoder::Emit emit);

// Our own Deflate64 compressor; `level` 0..9 as for deflate (0 stores).
std::unique_ptr<Encoder> make_deflate64_encoder(int level, Encoder::Emit emit);

// General purpose flags that an encoder's output needs (LZMA end marker).
std::uint16_t encoder_flags(std::uint16_t method);
// The "version needed to extract" of the method.
std::uint16_t version_needed_for(std::uint16_t method);

}  // namespace ridod::zip

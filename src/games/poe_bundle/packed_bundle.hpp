// The writing side of the bundle format: one payload in, the complete
// bytes of a bundle out (header, chunk length table, chunks). The payload
// may come in pieces, read in order as one run of bytes: a chunk that lies
// within one piece is compressed where it lies, only a chunk spanning two
// or more is gathered into a scratch buffer first.
//
// Every chunk is compressed once and kept until the last is done, since
// the header needs their total; the output is then reserved once at its
// exact size. Whatever is written can be read back under the same limits:
// the chunk size and each compressed chunk stay within `max_chunk_len`, the
// count within `max_chunk_count`, and the whole within `max_read_len`
// ("encoded bundle exceeds readback limit"). A header template (the 60 raw
// bytes of an existing bundle) carries its u32 at offset 16 and its 16
// bytes at offset 44 into the new header; without one they are 1 and
// zeros. Every other field is computed.
//
// `effective_output_bundle_limit` is the one place that says how large a
// payload may be so that its worst-case packed size (60 bytes, 4 per chunk
// and the codec's declared growth) still reads back; the patch writer and
// anyone predicting its output use it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "games/poe_bundle/bundle_file.hpp"
#include "games/poe_bundle/records.hpp"

namespace ridod::poe_bundle {

using HeaderTemplate = std::array<std::uint8_t, bundle_header_len>;
// (chunks done, chunk count)
using ChunkProgress = std::function<void(std::uint64_t done, std::uint64_t count)>;

IoResult<Bytes> write_packed_bundle(ByteView payload, const ChunkCodec& codec, std::uint64_t chunk_size,
                                    const ReadLimits& limits, const std::optional<HeaderTemplate>& header_template,
                                    const ChunkProgress& progress);
IoResult<Bytes> write_packed_bundle(std::span<const ByteView> pieces, const ChunkCodec& codec,
                                    std::uint64_t chunk_size, const ReadLimits& limits,
                                    const std::optional<HeaderTemplate>& header_template,
                                    const ChunkProgress& progress);

// The largest payload (at most `requested`) whose worst-case packed size
// fits `limits.max_read_len`.
std::uint64_t effective_output_bundle_limit(std::uint64_t requested, const ChunkCodec& codec,
                                            std::uint64_t chunk_size, const ReadLimits& limits);

}  // namespace ridod::poe_bundle

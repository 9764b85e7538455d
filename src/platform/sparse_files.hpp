// Sparse files: the holes a volume keeps unwritten.
//
// A save folder may hold a file whose size is far beyond the room it takes
// (a game that reserves its slots with a seek, a tool that preallocates):
// the bytes of a hole read as zeros but take no room. A copy that writes
// every byte it reads turns such a file dense and can fill the disk it
// copies to. A copy that keeps the holes asks the source where its data
// lies (SEEK_DATA and SEEK_HOLE), writes only that, and sets the length at
// the end; the zeros between read back the same. Not every volume can keep
// a hole (exFAT and FAT write the zeros out), so a copy first asks the
// destination with a probe, and where holes are not kept counts each
// file's whole size against the room there before it writes a byte.
//
// The judgement is apart from the I/O: `judge_hole_keeping` reads what the
// probe measured, and is tested with a table.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/fs.hpp"

namespace ridod::platform {

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The parts of the open file below `size` that hold data, in order, as
// SEEK_DATA and SEEK_HOLE tell them. A volume that cannot tell answers the
// whole file as one part, which is always true: a hole read as data only
// costs its room.
IoResult<std::vector<ByteRange>> list_data_ranges(const File& file, std::uint64_t size);

// Sets the open file's length; bytes added at the end read as zeros.
IoResult<void> set_file_length(File& file, std::uint64_t length);

// The room the open file takes on its volume, in bytes.
IoResult<std::uint64_t> allocated_bytes_of(const File& file);

enum class HoleKeeping : std::uint8_t { kept, not_kept };

// The size of the hole a probe leaves before its one byte.
inline constexpr std::uint64_t hole_probe_span = std::uint64_t{1} << 20;

// What a probe file with a hole of `hole` bytes before one byte tells of
// its volume, from the room it took: a volume that keeps holes gives it a
// block or a few, one that does not gives it the whole hole.
HoleKeeping judge_hole_keeping(std::uint64_t allocated, std::uint64_t hole);

// Whether files made in `dir` keep their holes: an unnamed probe file made
// there (a named one, removed again, where the volume has no unnamed
// files) with a hole before one byte, measured and let go. A probe that
// cannot be made answers `not_kept`, the answer that counts more room.
HoleKeeping probe_hole_keeping(const Dir& dir);

}  // namespace ridod::platform

// Where an archive's central directory lies and what it holds, decided from
// bytes alone.
//
// The reader gathers the bytes at the archive's end (the end record, the 20
// bytes in front of it and, when those look like a ZIP64 locator, the two
// places a ZIP64 end record can sit) and hands them here; these functions do
// no I/O, so every rule about the end records and the directory is tested
// with plain byte tables.
//
// What they promise:
// - A ZIP64 locator counts only when it leads to a valid ZIP64 end record.
//   Four bytes "PK\x06\x07" in front of the end record can be the tail of
//   the last central record's extra field; when they lead nowhere and the
//   end record itself calls for no ZIP64 value, the plain end record is
//   used, as other readers do. When the end record does call for ZIP64 (an
//   all-ones field), a missing or broken ZIP64 record is refused.
// - A ZIP64 end record found just in front of the locator instead of where
//   the locator says means data in front of the archive; that is refused
//   as prefix data (with its byte count) unless the options allow it.
// - Spanned archives, a directory larger than the archive or pointing past
//   its own end, and more entries than the directory can hold or the
//   options allow are refused before any directory byte is read.
// - Every central record is checked (signature, lengths, UTF-8 names,
//   ZIP64 extra fields, spanning, duplicate names) and the records fill the
//   directory exactly, save for an optional digital signature record.
// - Every entry's local header offset, the local header's fixed part and
//   its compressed size fit in front of the directory, with ZIP64 values
//   as read and without any sum that could wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/zip/reader.hpp"

namespace ridod::zip {

// Bytes read somewhere in the archive, with where they were read.
struct PlacedBytes {
  std::uint64_t offset = 0;
  std::vector<std::byte> bytes;
};

// The bytes at an archive's end, as the reader found them.
struct ArchiveTail {
  std::uint64_t archive_size = 0;
  // The end-of-central-directory record with its comment.
  PlacedBytes end_record;
  // The 20 bytes in front of the end record, when the archive has them.
  std::optional<PlacedBytes> locator;
  // Only when `locator` starts with the locator signature: the bytes at the
  // offset the locator records, and the bytes just in front of the locator
  // (a ZIP64 end record's fixed size each, when the archive holds them).
  std::optional<PlacedBytes> zip64_at_recorded;
  std::optional<PlacedBytes> zip64_before_locator;
};

// The archive's layout from its end records, or why it is refused.
ZipResult<ZipArchiveInfo> locate_central_directory(const ArchiveTail& tail, const ZipReadOptions& options);

struct CentralDirectory {
  std::vector<ZipEntry> entries;
  // Decoded name -> index of its first entry.
  std::unordered_map<std::string, std::size_t> by_name;
};

// The entries of the directory bytes read at info.cd_start.
ZipResult<CentralDirectory> read_central_directory(std::span<const std::byte> directory, const ZipArchiveInfo& info,
                                                   const ZipReadOptions& options);

}  // namespace ridod::zip

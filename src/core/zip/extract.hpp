// Guarded extraction of an archive into a folder that already exists.
//
// Every name is checked before anything is written: absolute names, drive
// letters, backslashes, "." and ".." parts and control characters are
// refused, so nothing can land outside the target. Links and special files
// are never created. The target folder's path and every folder created
// below it are checked for links, and files are created as new files that
// never follow a link. Budgets bound the entry count and the unpacked bytes,
// both as declared and as actually unpacked. An archive that holds one path
// both as a file and as a folder of another entry is refused before
// anything is written.
//
// Entries are written on the calling thread and a few helpers, handed out
// in archive order; the result lists them in archive order, and of several
// failures the one reported is the one that order meets first.
//
// `stream_entry` is the one checked way to take an entry's bytes out of an
// archive, for this extractor and for every install that copies or digests
// single entries: the pieces reach the sink in order, and the read fails
// when the entry unpacks to more than its declared size (found at the
// first byte past it, so the sink never sees more than the declared size
// and a lying entry costs no more than that), to less, fails its CRC-32,
// or does not decompress. Only a successful answer means the sink saw the
// whole entry; after a failure the caller throws away what it wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/zip/reader.hpp"

namespace ridod::zip {

struct ExtractOptions {
  bool allow_directories = true;
  // Links and special files are never created; with this set they are
  // left out instead of refusing the archive.
  bool skip_links_and_special_files = false;
  std::uint64_t max_entries = 100'000;
  std::uint64_t max_total_size = std::uint64_t{4} << 30;
  std::uint64_t max_entry_size = UINT64_MAX;
  // Flush each file to disk once it is written.
  bool sync_files = true;
};

struct ExtractResult {
  std::vector<std::string> files;        // relative paths written, in archive order
  std::vector<std::string> directories;  // folder entries created
  std::uint64_t total_size = 0;          // bytes written
};

// Takes the entry's pieces; a failure stops the read and is answered as is.
using EntrySink = std::function<ZipResult<void>(std::span<const std::byte>)>;

// Hands every unpacked byte of entry `index` to `sink` through `buffer`
// (not empty) and answers the count, which then equals the declared size.
ZipResult<std::uint64_t> stream_entry(const ZipArchive& archive, std::size_t index, std::span<std::byte> buffer,
                                      const EntrySink& sink);
// The same through a reader the caller opened (with no lower limit) on
// `entry`, for a caller that must know the entry opens before it makes
// its target.
ZipResult<std::uint64_t> stream_entry(ZipEntryReader& reader, const ZipEntry& entry, std::span<std::byte> buffer,
                                      const EntrySink& sink);

// The entry name as a safe relative path with "/" separators, without the
// trailing "/" of a folder name; or an unsafe_name error.
ZipResult<std::string> safe_relative_path(std::string_view name);

// Extracts every entry below `target`. On failure the files written so far
// stay; the target folder belongs to the caller, who removes it.
ZipResult<ExtractResult> extract_all(const ZipArchive& archive, const std::filesystem::path& target,
                                     const ExtractOptions& options = {});

}  // namespace ridod::zip

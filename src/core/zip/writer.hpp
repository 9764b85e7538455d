// ZipWriter: writes ZIP archives into memory or a new file, entry by entry.
//
// Each entry is streamed through its encoder straight into the archive;
// the local header is patched once the CRC-32 and sizes are known, so no
// data descriptors are written. A stored entry whose CRC-32 and size are
// known in advance (every in-memory one, and a file given both) is written
// final at once, so such an archive is only ever appended to. ZIP64
// records appear only when sizes, offsets or the entry count need them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/zip/byte_io.hpp"
#include "core/zip/codecs.hpp"
#include "core/zip/dos_time.hpp"

namespace ridod::zip {

enum class Utf8Flag {
  when_needed,  // set for names that are not plain ASCII
  always,
  never,        // the name bytes are taken as code page 437
};

struct ZipEntryOptions {
  std::uint16_t method = static_cast<std::uint16_t>(Method::deflate);
  std::optional<int> level;  // the method's default when empty
  DosDateTime modified;
  // Recorded with a Unix host; none records a DOS entry without a mode.
  std::optional<std::uint32_t> unix_mode = 0100644;
  Utf8Flag utf8 = Utf8Flag::when_needed;
  // The unpacked size when known in advance. Entries that may reach 4 GiB
  // need it so their local header gets room for ZIP64 sizes.
  std::optional<std::uint64_t> size_hint;
  // The content's CRC-32 when known in advance. A stored entry below the
  // ZIP64 sizes that has this and `size_hint` gets its local header written
  // whole at once, never patched afterwards, so the archive's bytes are
  // final as they reach the sink; its content must then match both, or the
  // entry fails (`checksum_mismatch`).
  std::optional<std::uint32_t> crc32;
};

struct ZipWriterOptions {
  bool allow_zip64 = true;
};

class ZipWriter {
public:
  explicit ZipWriter(std::unique_ptr<ZipSink> sink, ZipWriterOptions options = {});
  static ZipWriter in_memory(ZipWriterOptions options = {});
  // Creates `path` as a new file (an existing file is an error, code 80).
  static ZipResult<ZipWriter> create_file(const std::filesystem::path& path, ZipWriterOptions options = {});

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  ZipResult<void> add(std::string_view name, std::span<const std::byte> bytes, const ZipEntryOptions& options);
  // A folder entry: the name must end in "/"; stored, mode 040755 unless
  // the options carry another mode or none.
  ZipResult<void> add_directory(std::string_view name, ZipEntryOptions options);
  // Streams a file's content into a new entry without holding it in memory.
  // A link at `source` is refused.
  ZipResult<void> add_file(std::string_view name, const std::filesystem::path& source, ZipEntryOptions options);

  ZipResult<void> begin_entry(std::string_view name, const ZipEntryOptions& options);
  ZipResult<void> write(std::span<const std::byte> bytes);
  ZipResult<void> end_entry();

  // Writes the central directory and the end records, then flushes.
  ZipResult<void> finish(std::string_view comment = {});

  // The archive written so far (in-memory writers only).
  std::vector<std::byte>& bytes();
  std::size_t entry_count() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ridod::zip

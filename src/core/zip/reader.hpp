// ZipArchive: the reader of ZIP archives, over a byte buffer or a file.
//
// Opening reads the end records (with ZIP64) and the whole central
// directory, and checks what the caller's options ask for (the rules are
// in central_directory.hpp, decided from the bytes read); every field of
// every record stays visible, so each feature can apply its own rules on
// top. Entries are read through a ZipEntryReader that never yields more
// than the declared size plus one byte and checks the CRC-32 at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/zip/byte_io.hpp"
#include "core/zip/codecs.hpp"
#include "core/zip/dos_time.hpp"

namespace ridod::zip {

enum class EntryKind { file, directory, link, other };

// Host systems in the high byte of "version made by".
inline constexpr std::uint8_t host_dos = 0;
inline constexpr std::uint8_t host_unix = 3;
inline constexpr std::uint8_t host_ntfs = 10;
inline constexpr std::uint8_t host_osx = 19;

// DOS attribute bits in the low half of the external attributes.
inline constexpr std::uint32_t dos_read_only = 0x01;
inline constexpr std::uint32_t dos_directory = 0x10;
inline constexpr std::uint32_t dos_reparse_point = 0x400;

struct ZipEntry {
  std::size_t index = 0;
  std::uint16_t version_made_by = 0;
  std::uint16_t version_needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  DosDateTime modified;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;    // after the ZIP64 extra field
  std::uint64_t uncompressed_size = 0;  // after the ZIP64 extra field
  std::uint32_t disk_start = 0;
  std::uint16_t internal_attributes = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t local_header_offset = 0;    // as recorded (before any prefix shift)
  std::uint64_t central_header_offset = 0;  // where the record lies in the source
  bool zip64_extra = false;                 // the record carried a ZIP64 extra field
  std::string raw_name;                     // the name bytes as stored
  std::string name;                         // UTF-8: as stored with the UTF-8 flag, else from code page 437
  std::string extra;                        // the central record's extra field, raw
  std::string comment;                      // raw bytes
  // Known once the local header was read (always, unless the options
  // skip the local header checks): where the compressed bytes begin.
  std::optional<std::uint64_t> data_offset;

  bool utf8_flag() const { return (flags & 0x0800) != 0; }
  bool has_data_descriptor() const { return (flags & 0x0008) != 0; }
  // Traditional, strong or AES encryption.
  bool is_encrypted() const;
  std::uint8_t host_system() const { return static_cast<std::uint8_t>(version_made_by >> 8); }
  // The Unix mode of entries made on Unix-like hosts (high half of the
  // external attributes), when one is recorded.
  std::optional<std::uint32_t> unix_mode() const;
  std::uint16_t dos_attributes() const { return static_cast<std::uint16_t>(external_attributes & 0xFFFF); }
  // The name ends in "/" or "\".
  bool name_marks_directory() const;
  // From the Unix file type when there is one, else the DOS attributes,
  // else the name. The reparse-point attribute always means a link.
  EntryKind kind() const;
};

struct ZipArchiveInfo {
  std::uint64_t archive_size = 0;
  std::uint64_t eocd_offset = 0;       // where the end-of-central-directory record starts
  std::uint16_t disk_number = 0;
  std::uint16_t cd_disk = 0;
  std::uint64_t entries_on_disk = 0;
  std::uint64_t entries_total = 0;
  std::uint64_t cd_size = 0;
  std::uint64_t cd_offset = 0;         // as recorded
  std::uint64_t cd_start = 0;          // where the directory was actually read
  std::uint64_t prefix_length = 0;     // bytes in front of the archive (a stub)
  std::uint16_t comment_length = 0;
  std::string comment;
  bool zip64 = false;                  // ZIP64 end records were present and used
  std::optional<std::uint64_t> zip64_eocd_offset;
  std::optional<std::uint64_t> zip64_locator_offset;
};

struct ZipReadOptions {
  bool allow_zip64 = true;
  // Data in front of the archive, as in self-extracting programs.
  bool allow_prefix_data = false;
  bool allow_duplicate_names = false;
  // Local headers must match their central records, and entries may not
  // overlap each other or the central directory.
  bool check_local_headers = true;
  std::uint64_t max_entries = 1'000'000;
};

class ZipEntryReader;

class ZipArchive {
public:
  static ZipResult<ZipArchive> open(std::shared_ptr<const ZipSource> source, const ZipReadOptions& options = {});
  // The caller keeps `bytes` alive while the archive and its readers live.
  static ZipResult<ZipArchive> open_bytes(std::span<const std::byte> bytes, const ZipReadOptions& options = {});
  static ZipResult<ZipArchive> open_file(const std::filesystem::path& path, const ZipReadOptions& options = {});

  const ZipArchiveInfo& info() const { return info_; }
  std::size_t size() const { return entries_.size(); }
  const ZipEntry& entry(std::size_t index) const { return entries_.at(index); }
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The first entry whose decoded name is exactly `name`.
  std::optional<std::size_t> find(std::string_view name) const;
  // How many different decoded names the directory holds.
  std::size_t distinct_name_count() const { return by_name_.size(); }

  // A reader of the unpacked bytes. `limit` lowers the cap below the
  // declared size + 1; it can never raise it. Encrypted entries and
  // unknown methods fail here.
  ZipResult<ZipEntryReader> open_entry(std::size_t index, std::optional<std::uint64_t> limit = {}) const;
  // The whole entry, which must be exactly its declared size.
  ZipResult<std::vector<std::byte>> read_entry(std::size_t index) const;

private:
  ZipArchive() = default;
  ZipResult<std::uint64_t> data_offset_of(const ZipEntry& entry) const;

  std::shared_ptr<const ZipSource> source_;
  ZipArchiveInfo info_;
  std::vector<ZipEntry> entries_;
  std::unordered_map<std::string, std::size_t> by_name_;
};

class ZipEntryReader {
public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Up to out.size() unpacked bytes; 0 when the entry ended (its size and
  // CRC-32 then checked) or the cap was reached.
  ZipResult<std::size_t> read(std::span<std::byte> out);
  // Reads until `out` is full or read() gives 0; returns the count.
  ZipResult<std::size_t> read_full(std::span<std::byte> out);
  // Appends everything up to the cap.
  ZipResult<void> read_to_end(std::vector<std::byte>& out);

  std::uint64_t bytes_read() const { return count_; }
  std::uint64_t limit() const { return limit_; }

private:
  friend class ZipArchive;
  struct Input;
  ZipEntryReader() = default;

  std::unique_ptr<Input> input_;
  std::unique_ptr<Decoder> decoder_;
  std::uint64_t declared_ = 0;
  std::uint32_t expected_crc_ = 0;
  std::uint32_t crc_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t limit_ = 0;
  bool finished_ = false;
};

}  // namespace ridod::zip

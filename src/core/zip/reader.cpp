/*
 * Opens an archive from its end backwards and hands out the unpacked bytes of its entries. The end
 * record leads to the central directory, which gives the entries; on request their local headers
 * are compared with it and the entries are checked for overlap. open_entry builds a chain in which
 * a bounded input over the shared source feeds a decoder, and ZipEntryReader counts and checksums
 * what comes out. Size and CRC-32 are judged only when a read meets the end of the data, so bytes
 * handed out earlier are not yet confirmed.
 */
#include "core/zip/reader.hpp"

#include <algorithm>

#include "core/crypto/digests.hpp"
#include "core/zip/central_directory.hpp"
#include "core/zip/format.hpp"

namespace ridod::zip {
namespace {

using namespace detail;

constexpr std::size_t read_chunk = 1u << 16;

ZipError invalid(std::string message) { return ZipError(ZipErrorKind::invalid_archive, std::move(message)); }

std::string quoted(const ZipEntry& entry) { return "\"" + entry.name + "\""; }

ZipResult<std::vector<std::byte>> read_at(const ZipSource& source, std::uint64_t offset, std::size_t count) {
  std::vector<std::byte> out(count);
  RIDOD_TRY_VOID(source.read_exact_at(offset, out));
  return out;
}

// Finds the end record (the last signature whose comment length reaches
// exactly to the end of the archive) and reads the bytes around it that
// can hold ZIP64 records; what they mean is decided by
// locate_central_directory.
ZipResult<ArchiveTail> read_archive_tail(const ZipSource& source) {
  ArchiveTail tail;
  const std::uint64_t size = source.size();
  tail.archive_size = size;
  if (size < eocd_size) return fail(invalid("not a ZIP archive: too short for an end-of-central-directory record"));
  // A comment is at most 65535 bytes long, so the record must start within the last 65557 bytes.
  const std::uint64_t span = std::min<std::uint64_t>(size, eocd_size + 0xFFFF);
  const std::uint64_t tail_start = size - span;
  auto bytes = read_at(source, tail_start, static_cast<std::size_t>(span));
  if (!bytes) return fail(std::move(bytes).error());
  std::optional<std::size_t> found;
  for (std::size_t pos = bytes->size() - eocd_size + 1; pos-- > 0;) {
    if (le32(bytes->data() + pos) != eocd_sig) continue;
    const std::uint16_t comment = le16(bytes->data() + pos + 20);
    // A signature inside the comment fails this test unless its own length field happens to fit.
    // In an archive of 100 bytes without a comment, the record at 78 gives 78 + 22 + 0 = 100.
    if (pos + eocd_size + comment == bytes->size()) {
      found = pos;
      break;
    }
  }
  if (!found) return fail(invalid("not a ZIP archive: no end-of-central-directory record"));
  tail.end_record.offset = tail_start + *found;
  tail.end_record.bytes.assign(bytes->begin() + static_cast<std::ptrdiff_t>(*found), bytes->end());

  auto read_placed = [&](std::uint64_t offset, std::size_t count) -> ZipResult<PlacedBytes> {
    auto read = read_at(source, offset, count);
    if (!read) return fail(std::move(read).error());
    return PlacedBytes{offset, std::move(*read)};
  };
  if (tail.end_record.offset < zip64_locator_size) return tail;
  const std::uint64_t loc = tail.end_record.offset - zip64_locator_size;
  auto locator = read_placed(loc, zip64_locator_size);
  if (!locator) return fail(std::move(locator).error());
  tail.locator = std::move(*locator);
  if (le32(tail.locator->bytes.data()) != zip64_locator_sig) return tail;
  const std::uint64_t recorded = le64(tail.locator->bytes.data() + 8);
  // Two candidates are read: the one at the recorded offset and, further down, the one directly
  // before the locator. They can differ when data was put in front of the archive, which shifts
  // recorded offsets. The comparison comes before the subtraction, so it cannot wrap.
  if (recorded <= loc && loc - recorded >= zip64_eocd_size) {
    auto at = read_placed(recorded, zip64_eocd_size);
    if (!at) return fail(std::move(at).error());
    tail.zip64_at_recorded = std::move(*at);
  }
  if (loc >= zip64_eocd_size) {
    auto before = read_placed(loc - zip64_eocd_size, zip64_eocd_size);
    if (!before) return fail(std::move(before).error());
    tail.zip64_before_locator = std::move(*before);
  }
  return tail;
}

}  // namespace

bool ZipEntry::is_encrypted() const {
  // Bit 0 marks encryption, bit 6 strong encryption, and method 99 stands for AES.
  if ((flags & 0x0001) != 0 || (flags & 0x0040) != 0 || method == 99) return true;
  return false;
}

std::optional<std::uint32_t> ZipEntry::unix_mode() const {
  const auto host = host_system();
  if (host != host_unix && host != host_osx) return std::nullopt;
  // The upper half holds the Unix mode: 0x81A40000 gives 0100644. Zero counts as no mode, and kind
  // then goes by the DOS attributes and the name.
  const std::uint32_t mode = external_attributes >> 16;
  if (mode == 0) return std::nullopt;
  return mode;
}

bool ZipEntry::name_marks_directory() const {
  return !raw_name.empty() && (raw_name.back() == '/' || raw_name.back() == '\\');
}

EntryKind ZipEntry::kind() const {
  // The reparse attribute comes first, so no Unix mode can turn such an entry into a file. Next a
  // Unix type decides, even against a trailing slash; a mode with permissions only falls through
  // to the DOS flag and the name.
  if ((dos_attributes() & dos_reparse_point) != 0) return EntryKind::link;
  if (auto mode = unix_mode(); mode && (*mode & 0170000) != 0) {
    switch (*mode & 0170000) {
      case 0100000: return EntryKind::file;
      case 0040000: return EntryKind::directory;
      case 0120000: return EntryKind::link;
      default: return EntryKind::other;
    }
  }
  if ((dos_attributes() & dos_directory) != 0 || name_marks_directory()) return EntryKind::directory;
  return EntryKind::file;
}

ZipResult<ZipArchive> ZipArchive::open_bytes(std::span<const std::byte> bytes, const ZipReadOptions& options) {
  return open(borrowed_memory_source(bytes), options);
}

ZipResult<ZipArchive> ZipArchive::open_file(const std::filesystem::path& path, const ZipReadOptions& options) {
  auto file = platform::File::open(path, {.mode = platform::OpenMode::read});
  if (!file) return fail(ZipError::from_io(std::move(file).error(), "cannot open the archive"));
  auto source = file_source(std::move(*file));
  if (!source) return fail(std::move(source).error());
  return open(std::move(*source), options);
}

ZipResult<ZipArchive> ZipArchive::open(std::shared_ptr<const ZipSource> source, const ZipReadOptions& options) {
  ZipArchive archive;
  archive.source_ = source;
  ZipArchiveInfo& info = archive.info_;
  info.archive_size = source->size();

  auto tail = read_archive_tail(*source);
  if (!tail) return fail(std::move(tail).error());
  auto located = locate_central_directory(*tail, options);
  if (!located) return fail(std::move(located).error());
  info = std::move(*located);

  auto cd = read_at(*source, info.cd_start, static_cast<std::size_t>(info.cd_size));
  if (!cd) return fail(std::move(cd).error());
  auto directory = read_central_directory(*cd, info, options);
  if (!directory) return fail(std::move(directory).error());
  archive.entries_ = std::move(directory->entries);
  archive.by_name_ = std::move(directory->by_name);

  if (options.check_local_headers) {
    struct Span {
      std::uint64_t begin, end;
      std::size_t index;
    };
    std::vector<Span> spans;
    spans.reserve(archive.entries_.size());
    for (auto& entry : archive.entries_) {
      const std::uint64_t at = entry.local_header_offset + info.prefix_length;
      if (at > info.cd_start || info.cd_start - at < local_header_size) {
        return fail(invalid("entry " + quoted(entry) + " points outside the archive data"));
      }
      auto head = read_at(*source, at, local_header_size);
      if (!head) return fail(std::move(head).error());
      const std::byte* h = head->data();
      if (le32(h) != local_header_sig) return fail(invalid("entry " + quoted(entry) + " has no local header"));
      const std::size_t name_len = le16(h + 26), extra_len = le16(h + 28);
      const std::uint64_t data = at + local_header_size + name_len + extra_len;
      if (data > info.cd_start || info.cd_start - data < entry.compressed_size) {
        return fail(invalid("entry " + quoted(entry) + " runs into the central directory"));
      }
      auto local_name = read_at(*source, at + local_header_size, name_len);
      if (!local_name) return fail(std::move(local_name).error());
      const bool same_name = name_len == entry.raw_name.size() &&
                             std::equal(entry.raw_name.begin(), entry.raw_name.end(), local_name->begin(),
                                        [](char a, std::byte b) { return static_cast<std::byte>(a) == b; });
      const std::uint16_t local_flags = le16(h + 6);
      // 0x0041 selects the two encryption bits; other flags may differ between the two headers.
      bool agrees = same_name && le16(h + 8) == entry.method && (local_flags & 0x0041) == (entry.flags & 0x0041);
      if (agrees && (local_flags & 0x0008) == 0) {
        // Without a data descriptor the local header carries the values.
        const std::uint32_t lcrc = le32(h + 14), lcsize = le32(h + 18), lsize = le32(h + 22);
        // A size of 0xFFFFFFFF defers to the ZIP64 extra field and is accepted without comparison.
        agrees = lcrc == entry.crc32 && (lcsize == max32 || lcsize == entry.compressed_size) &&
                 (lsize == max32 || lsize == entry.uncompressed_size);
      }
      if (!agrees) return fail(invalid("local header of entry " + quoted(entry) + " disagrees with the directory"));
      entry.data_offset = data;
      spans.push_back({at, data + entry.compressed_size, entry.index});
    }
    // After sorting by start, comparing neighbours is enough to find an overlap. With one entry
    // spanning 0 to 100, a next one at 90 is refused and one at 100 accepted. Two entries sharing
    // a local header also fail, since a span is at least 30 bytes long.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < spans.size(); ++i) {
      if (spans[i].begin < spans[i - 1].end) {
        return fail(invalid("entries " + quoted(archive.entries_[spans[i - 1].index]) + " and " +
                            quoted(archive.entries_[spans[i].index]) + " overlap"));
      }
    }
  }
  return archive;
}

std::optional<std::size_t> ZipArchive::find(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

ZipResult<std::uint64_t> ZipArchive::data_offset_of(const ZipEntry& entry) const {
  // open fills this in when check_local_headers is set. Otherwise the local header must be read,
  // because its name and extra lengths, which place the data, may differ from those in the
  // directory.
  if (entry.data_offset) return *entry.data_offset;
  const std::uint64_t at = entry.local_header_offset + info_.prefix_length;
  if (at > info_.cd_start || info_.cd_start - at < local_header_size) {
    return fail(invalid("entry " + quoted(entry) + " points outside the archive data"));
  }
  auto head = read_at(*source_, at, local_header_size);
  if (!head) return fail(std::move(head).error());
  if (le32(head->data()) != local_header_sig) return fail(invalid("entry " + quoted(entry) + " has no local header"));
  const std::uint64_t data = at + local_header_size + le16(head->data() + 26) + le16(head->data() + 28);
  if (data > source_->size() || source_->size() - data < entry.compressed_size) {
    return fail(invalid("entry " + quoted(entry) + " runs past the end of the archive"));
  }
  return data;
}

// The compressed bytes of one entry, never more than its compressed size.
struct ZipEntryReader::Input final : ByteInput {
  // Shared ownership, so a reader stays usable after the archive object is gone.
  std::shared_ptr<const ZipSource> source;
  std::uint64_t offset = 0;
  std::uint64_t left = 0;
  ZipResult<std::size_t> read(std::span<std::byte> out) override {
    // At most 1 MiB per call (65536 * 16). With a non-empty out, zero means that the compressed
    // bytes are used up.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({left, out.size(), read_chunk * 16}));
    if (n == 0) return std::size_t{0};
    RIDOD_TRY_VOID(source->read_exact_at(offset, out.first(n)));
    offset += n;
    left -= n;
    return n;
  }
};

ZipResult<ZipEntryReader> ZipArchive::open_entry(std::size_t index, std::optional<std::uint64_t> limit) const {
  if (index >= entries_.size()) {
    return fail(ZipError(ZipErrorKind::usage, "no entry at position " + std::to_string(index)));
  }
  const ZipEntry& entry = entries_[index];
  if (entry.is_encrypted()) return fail(ZipError(ZipErrorKind::encrypted, "entry " + quoted(entry) + " is encrypted"));
  if (!is_known_method(entry.method)) {
    return fail(ZipError(ZipErrorKind::unsupported, "entry " + quoted(entry) + " uses the unsupported compression method " +
                                                        std::to_string(entry.method)));
  }
  if (entry.method == static_cast<std::uint16_t>(Method::stored) &&
      entry.compressed_size != entry.uncompressed_size) {
    return fail(invalid("stored entry " + quoted(entry) + " declares two different sizes"));
  }
  auto data = data_offset_of(entry);
  if (!data) return fail(std::move(data).error());

  ZipEntryReader reader;
  // Lives on the heap because a decoder such as the inflater keeps a reference to it, and moving
  // the reader must not change its address.
  reader.input_ = std::make_unique<ZipEntryReader::Input>();
  reader.input_->source = source_;
  reader.input_->offset = *data;
  reader.input_->left = entry.compressed_size;
  auto decoder = make_decoder({entry.method, entry.flags, entry.uncompressed_size}, *reader.input_);
  if (!decoder) return fail(std::move(decoder).error());
  reader.decoder_ = std::move(*decoder);
  reader.declared_ = entry.uncompressed_size;
  reader.expected_crc_ = entry.crc32;
  reader.crc_ = 0;
  // One byte more than declared is let through, so that an overlong entry shows itself: with 10
  // declared, an eleventh byte is delivered and then read stops. At UINT64_MAX the + 1 would wrap
  // to 0. A lower limit from the caller can end reading early, without the size and CRC checks.
  const std::uint64_t cap = entry.uncompressed_size == UINT64_MAX ? UINT64_MAX : entry.uncompressed_size + 1;
  reader.limit_ = limit ? std::min(*limit, cap) : cap;
  return reader;
}

ZipResult<std::vector<std::byte>> ZipArchive::read_entry(std::size_t index) const {
  auto reader = open_entry(index);
  if (!reader) return fail(std::move(reader).error());
  std::vector<std::byte> out;
  RIDOD_TRY_VOID(reader->read_to_end(out));
  // read_to_end succeeds when the cap is reached, so an overlong entry is caught only here, as 11
  // bytes read against 10 declared. One that is too short has already failed in read.
  if (reader->bytes_read() != entries_[index].uncompressed_size) {
    return fail(ZipError(ZipErrorKind::size_mismatch,
                         "entry " + quoted(entries_[index]) + " unpacks to more than its declared size"));
  }
  return out;
}

// Defaulted here, after Input is complete, since destroying the unique_ptr to it needs the full
// type.
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

// Zero can mean the end of the data, a reached limit or an empty out, and only the first runs the
// checks. To verify an entry, a caller reads with room in out until 0 comes back and then compares
// bytes_read with the declared size.
ZipResult<std::size_t> ZipEntryReader::read(std::span<std::byte> out) {
  if (finished_ || out.empty() || !decoder_) return std::size_t{0};
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), limit_ - count_));
  if (room == 0) return std::size_t{0};
  auto n = decoder_->read(out.first(room));
  if (!n) return fail(std::move(n).error());
  if (*n == 0) {
    // Set before the checks, so a size or CRC failure is answered once and later calls return 0;
    // the caller must act on the first answer.
    finished_ = true;
    if (count_ != declared_) {
      return fail(ZipError(ZipErrorKind::size_mismatch, "entry unpacked to " + std::to_string(count_) +
                                                            " bytes but declares " + std::to_string(declared_)));
    }
    if (crc_ != expected_crc_) return fail(ZipError(ZipErrorKind::checksum_mismatch, "CRC-32 mismatch in entry data"));
    return std::size_t{0};
  }
  crc_ = crypto::update_crc32(crc_, std::as_bytes(out.first(*n)));
  count_ += *n;
  return *n;
}

// Repeats read because a decoder may answer less than asked. A full buffer ends the loop before
// the end of the data is seen: a 10-byte entry read into 10 bytes is not yet checked and needs one
// more read with a non-empty buffer.
ZipResult<std::size_t> ZipEntryReader::read_full(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = read(out.subspan(done));
    if (!n) return fail(std::move(n).error());
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

// Appends to out and cuts it back to its old size on failure, so earlier content stays and no
// partial entry remains.
ZipResult<void> ZipEntryReader::read_to_end(std::vector<std::byte>& out) {
  const std::size_t start = out.size();
  // Grow with the data, never to a declared size that may be a lie.
  std::size_t chunk = read_chunk;
  for (;;) {
    const std::size_t at = out.size();
    out.resize(at + chunk);
    auto n = read(std::span(out).subspan(at));
    if (!n) {
      out.resize(start);
      return fail(std::move(n).error());
    }
    out.resize(at + *n);
    if (*n == 0) return ok;
    // Doubles from 64 KiB up to 16 MiB, so small entries cost little memory and large ones need
    // fewer rounds.
    chunk = std::min<std::size_t>(chunk * 2, std::size_t{1} << 24);
  }
}

}  // namespace ridod::zip

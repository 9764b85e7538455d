#include "core/zip/reader.hpp"

#include <zlib.h>

#include <algorithm>

#include "core/zip/cp437.hpp"
#include "core/zip/format.hpp"

namespace ridod::zip {
namespace {

using namespace detail;

constexpr std::size_t kReadChunk = 1u << 16;

ZipError invalid(std::string message) { return ZipError(ZipErrorKind::invalid_archive, std::move(message)); }

std::string quoted(const ZipEntry& entry) { return "\"" + entry.name + "\""; }

ZipResult<std::vector<std::byte>> read_at(const ZipSource& source, std::uint64_t offset, std::size_t count) {
  std::vector<std::byte> out(count);
  RIDOD_TRY_VOID(source.read_exact_at(offset, out));
  return out;
}

// Finds the end record: the last signature whose comment length reaches
// exactly to the end of the archive.
ZipResult<std::uint64_t> find_eocd(const ZipSource& source, std::vector<std::byte>& tail, std::uint64_t& tail_start) {
  const std::uint64_t size = source.size();
  if (size < kEocdSize) return fail(invalid("not a ZIP archive: too short for an end-of-central-directory record"));
  const std::uint64_t span = std::min<std::uint64_t>(size, kEocdSize + 0xFFFF);
  tail_start = size - span;
  auto bytes = read_at(source, tail_start, static_cast<std::size_t>(span));
  if (!bytes) return fail(std::move(bytes).error());
  tail = std::move(*bytes);
  for (std::size_t pos = tail.size() - kEocdSize + 1; pos-- > 0;) {
    if (le32(tail.data() + pos) != kEocdSig) continue;
    const std::uint16_t comment = le16(tail.data() + pos + 20);
    if (pos + kEocdSize + comment == tail.size()) return tail_start + pos;
  }
  return fail(invalid("not a ZIP archive: no end-of-central-directory record"));
}

// Reads the ZIP64 extra field of a central record into the fields that
// carry their all-ones marker.
ZipResult<void> apply_extra(ZipEntry& entry, bool offset_marked, bool disk_marked) {
  const auto* p = reinterpret_cast<const std::byte*>(entry.extra.data());
  const std::size_t n = entry.extra.size();
  std::size_t pos = 0;
  const bool size_marked = entry.uncompressed_size == kMax32;
  const bool csize_marked = entry.compressed_size == kMax32;
  bool resolved = !(size_marked || csize_marked || offset_marked || disk_marked);
  while (pos + 4 <= n) {
    const std::uint16_t id = le16(p + pos);
    const std::uint16_t len = le16(p + pos + 2);
    if (pos + 4 + len > n) return fail(invalid("entry " + quoted(entry) + " has a malformed extra field"));
    if (id == kZip64ExtraId && !entry.zip64_extra) {
      entry.zip64_extra = true;
      const std::byte* f = p + pos + 4;
      std::size_t left = len;
      auto take64 = [&](std::uint64_t& field) {
        if (left < 8) return false;
        field = le64(f);
        f += 8;
        left -= 8;
        return true;
      };
      bool good = true;
      if (size_marked) good = good && take64(entry.uncompressed_size);
      if (csize_marked) good = good && take64(entry.compressed_size);
      if (offset_marked) good = good && take64(entry.local_header_offset);
      if (disk_marked) {
        if (left < 4) {
          good = false;
        } else {
          entry.disk_start = le32(f);
        }
      }
      if (!good) return fail(invalid("entry " + quoted(entry) + " has a short ZIP64 extra field"));
      resolved = true;
    }
    pos += 4 + len;
  }
  if (pos != n) return fail(invalid("entry " + quoted(entry) + " has a malformed extra field"));
  if (!resolved) return fail(invalid("entry " + quoted(entry) + " lacks the ZIP64 extra field its sizes need"));
  return ok;
}

}  // namespace

bool ZipEntry::is_encrypted() const {
  if ((flags & 0x0001) != 0 || (flags & 0x0040) != 0 || method == 99) return true;
  return false;
}

std::optional<std::uint32_t> ZipEntry::unix_mode() const {
  const auto host = host_system();
  if (host != kHostUnix && host != kHostOsx) return std::nullopt;
  const std::uint32_t mode = external_attributes >> 16;
  if (mode == 0) return std::nullopt;
  return mode;
}

bool ZipEntry::name_marks_directory() const {
  return !raw_name.empty() && (raw_name.back() == '/' || raw_name.back() == '\\');
}

EntryKind ZipEntry::kind() const {
  if ((dos_attributes() & kDosReparsePoint) != 0) return EntryKind::link;
  if (auto mode = unix_mode(); mode && (*mode & 0170000) != 0) {
    switch (*mode & 0170000) {
      case 0100000: return EntryKind::file;
      case 0040000: return EntryKind::directory;
      case 0120000: return EntryKind::link;
      default: return EntryKind::other;
    }
  }
  if ((dos_attributes() & kDosDirectory) != 0 || name_marks_directory()) return EntryKind::directory;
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

  std::vector<std::byte> tail;
  std::uint64_t tail_start = 0;
  auto eocd = find_eocd(*source, tail, tail_start);
  if (!eocd) return fail(std::move(eocd).error());
  info.eocd_offset = *eocd;
  const std::byte* e = tail.data() + (*eocd - tail_start);
  info.disk_number = le16(e + 4);
  info.cd_disk = le16(e + 6);
  info.entries_on_disk = le16(e + 8);
  info.entries_total = le16(e + 10);
  info.cd_size = le32(e + 12);
  info.cd_offset = le32(e + 16);
  info.comment_length = le16(e + 20);
  info.comment.assign(reinterpret_cast<const char*>(e + kEocdSize), info.comment_length);

  std::uint64_t cd_end = info.eocd_offset;
  if (info.eocd_offset >= kZip64LocatorSize) {
    const std::uint64_t loc = info.eocd_offset - kZip64LocatorSize;
    auto locator = read_at(*source, loc, kZip64LocatorSize);
    if (!locator) return fail(std::move(locator).error());
    if (le32(locator->data()) == kZip64LocatorSig) {
      if (!options.allow_zip64) return fail(ZipError(ZipErrorKind::not_allowed, "ZIP64 archives are not accepted"));
      info.zip64 = true;
      info.zip64_locator_offset = loc;
      const std::uint32_t locator_disk = le32(locator->data() + 4);
      const std::uint64_t recorded = le64(locator->data() + 8);
      const std::uint32_t disks = le32(locator->data() + 16);
      if (locator_disk != 0 || disks > 1) {
        return fail(ZipError(ZipErrorKind::unsupported, "multi-volume (spanned) archives are not supported"));
      }
      // The record sits where the locator says, or, for an archive with
      // data in front, just before the locator.
      std::optional<std::uint64_t> at;
      if (recorded <= loc && loc - recorded >= kZip64EocdSize) {
        auto rec = read_at(*source, recorded, 4);
        if (!rec) return fail(std::move(rec).error());
        if (le32(rec->data()) == kZip64EocdSig) at = recorded;
      }
      if (!at && options.allow_prefix_data && loc >= kZip64EocdSize) {
        auto rec = read_at(*source, loc - kZip64EocdSize, 4);
        if (!rec) return fail(std::move(rec).error());
        if (le32(rec->data()) == kZip64EocdSig) at = loc - kZip64EocdSize;
      }
      if (!at) return fail(invalid("ZIP64 end-of-central-directory record not found"));
      auto rec = read_at(*source, *at, kZip64EocdSize);
      if (!rec) return fail(std::move(rec).error());
      const std::byte* z = rec->data();
      const std::uint64_t record_size = le64(z + 4);
      if (record_size < kZip64EocdSize - 12 || *at + 12 + record_size > loc) {
        return fail(invalid("ZIP64 end-of-central-directory record has a wrong size"));
      }
      info.zip64_eocd_offset = *at;
      if (le32(z + 16) != 0 || le32(z + 20) != 0) {
        return fail(ZipError(ZipErrorKind::unsupported, "multi-volume (spanned) archives are not supported"));
      }
      info.disk_number = 0;
      info.cd_disk = 0;
      info.entries_on_disk = le64(z + 24);
      info.entries_total = le64(z + 32);
      info.cd_size = le64(z + 40);
      info.cd_offset = le64(z + 48);
      cd_end = *at;
    }
  }
  if (info.disk_number != 0 || info.cd_disk != 0 || info.entries_on_disk != info.entries_total) {
    return fail(ZipError(ZipErrorKind::unsupported, "multi-volume (spanned) archives are not supported"));
  }
  if (info.cd_size > cd_end) return fail(invalid("central directory is larger than the archive"));
  info.cd_start = cd_end - info.cd_size;
  if (info.cd_start < info.cd_offset) return fail(invalid("central directory offset lies past its end"));
  info.prefix_length = info.cd_start - info.cd_offset;
  if (info.prefix_length != 0 && !options.allow_prefix_data) {
    return fail(ZipError(ZipErrorKind::not_allowed,
                         "the archive has " + std::to_string(info.prefix_length) + " bytes of data in front of it"));
  }
  if (info.entries_total > options.max_entries) {
    return fail(ZipError(ZipErrorKind::limit_exceeded, "the archive has " + std::to_string(info.entries_total) +
                                                           " entries, more than the " +
                                                           std::to_string(options.max_entries) + " allowed"));
  }
  if (info.entries_total > info.cd_size / kCentralHeaderSize) {
    return fail(invalid("central directory is too small for " + std::to_string(info.entries_total) + " entries"));
  }

  auto cd = read_at(*source, info.cd_start, static_cast<std::size_t>(info.cd_size));
  if (!cd) return fail(std::move(cd).error());
  const std::byte* c = cd->data();
  const std::size_t cd_len = cd->size();
  std::size_t pos = 0;
  archive.entries_.reserve(static_cast<std::size_t>(info.entries_total));
  for (std::uint64_t i = 0; i < info.entries_total; ++i) {
    if (cd_len - pos < kCentralHeaderSize || le32(c + pos) != kCentralHeaderSig) {
      return fail(invalid("central directory record " + std::to_string(i) + " is missing or damaged"));
    }
    const std::byte* r = c + pos;
    ZipEntry entry;
    entry.index = static_cast<std::size_t>(i);
    entry.version_made_by = le16(r + 4);
    entry.version_needed = le16(r + 6);
    entry.flags = le16(r + 8);
    entry.method = le16(r + 10);
    entry.modified.time = le16(r + 12);
    entry.modified.date = le16(r + 14);
    entry.crc32 = le32(r + 16);
    entry.compressed_size = le32(r + 20);
    entry.uncompressed_size = le32(r + 24);
    const std::size_t name_len = le16(r + 28), extra_len = le16(r + 30), comment_len = le16(r + 32);
    entry.disk_start = le16(r + 34);
    entry.internal_attributes = le16(r + 36);
    entry.external_attributes = le32(r + 38);
    entry.local_header_offset = le32(r + 42);
    entry.central_header_offset = info.cd_start + pos;
    if (cd_len - pos - kCentralHeaderSize < name_len + extra_len + comment_len) {
      return fail(invalid("central directory record " + std::to_string(i) + " runs past the directory"));
    }
    const char* text = reinterpret_cast<const char*>(r + kCentralHeaderSize);
    entry.raw_name.assign(text, name_len);
    entry.extra.assign(text + name_len, extra_len);
    entry.comment.assign(text + name_len + extra_len, comment_len);
    pos += kCentralHeaderSize + name_len + extra_len + comment_len;

    if (entry.utf8_flag()) {
      if (!is_valid_utf8(entry.raw_name)) {
        return fail(invalid("entry " + std::to_string(i) + " is flagged UTF-8 but its name is not valid UTF-8"));
      }
      entry.name = entry.raw_name;
    } else {
      entry.name = cp437_to_utf8(entry.raw_name);
    }
    const bool offset_marked = entry.local_header_offset == kMax32;
    const bool disk_marked = entry.disk_start == kMax16;
    const bool needs_zip64 = offset_marked || disk_marked || entry.compressed_size == kMax32 ||
                             entry.uncompressed_size == kMax32;
    RIDOD_TRY_VOID(apply_extra(entry, offset_marked, disk_marked));
    if (needs_zip64 && !options.allow_zip64) {
      return fail(ZipError(ZipErrorKind::not_allowed, "entry " + quoted(entry) + " needs ZIP64, which is not accepted"));
    }
    if (entry.disk_start != 0) {
      return fail(ZipError(ZipErrorKind::unsupported, "multi-volume (spanned) archives are not supported"));
    }
    auto [it, inserted] = archive.by_name_.emplace(entry.name, entry.index);
    if (!inserted && !options.allow_duplicate_names) {
      return fail(ZipError(ZipErrorKind::not_allowed, "the archive holds the entry name " + quoted(entry) + " twice"));
    }
    archive.entries_.push_back(std::move(entry));
  }
  if (pos != cd_len) {
    // Only a digital signature record may follow the file records.
    const bool signature = cd_len - pos >= 6 && le32(c + pos) == kDigitalSignatureSig &&
                           pos + 6 + le16(c + pos + 4) == cd_len;
    if (!signature) return fail(invalid("central directory size does not match its records"));
  }

  if (options.check_local_headers) {
    struct Span {
      std::uint64_t begin, end;
      std::size_t index;
    };
    std::vector<Span> spans;
    spans.reserve(archive.entries_.size());
    for (auto& entry : archive.entries_) {
      const std::uint64_t at = entry.local_header_offset + info.prefix_length;
      if (at > info.cd_start || info.cd_start - at < kLocalHeaderSize) {
        return fail(invalid("entry " + quoted(entry) + " points outside the archive data"));
      }
      auto head = read_at(*source, at, kLocalHeaderSize);
      if (!head) return fail(std::move(head).error());
      const std::byte* h = head->data();
      if (le32(h) != kLocalHeaderSig) return fail(invalid("entry " + quoted(entry) + " has no local header"));
      const std::size_t name_len = le16(h + 26), extra_len = le16(h + 28);
      const std::uint64_t data = at + kLocalHeaderSize + name_len + extra_len;
      if (data > info.cd_start || info.cd_start - data < entry.compressed_size) {
        return fail(invalid("entry " + quoted(entry) + " runs into the central directory"));
      }
      auto local_name = read_at(*source, at + kLocalHeaderSize, name_len);
      if (!local_name) return fail(std::move(local_name).error());
      const bool same_name = name_len == entry.raw_name.size() &&
                             std::equal(entry.raw_name.begin(), entry.raw_name.end(), local_name->begin(),
                                        [](char a, std::byte b) { return static_cast<std::byte>(a) == b; });
      const std::uint16_t local_flags = le16(h + 6);
      bool agrees = same_name && le16(h + 8) == entry.method && (local_flags & 0x0041) == (entry.flags & 0x0041);
      if (agrees && (local_flags & 0x0008) == 0) {
        // Without a data descriptor the local header carries the values.
        const std::uint32_t lcrc = le32(h + 14), lcsize = le32(h + 18), lsize = le32(h + 22);
        agrees = lcrc == entry.crc32 && (lcsize == kMax32 || lcsize == entry.compressed_size) &&
                 (lsize == kMax32 || lsize == entry.uncompressed_size);
      }
      if (!agrees) return fail(invalid("local header of entry " + quoted(entry) + " disagrees with the directory"));
      entry.data_offset = data;
      spans.push_back({at, data + entry.compressed_size, entry.index});
    }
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
  if (entry.data_offset) return *entry.data_offset;
  const std::uint64_t at = entry.local_header_offset + info_.prefix_length;
  if (at > info_.cd_start || info_.cd_start - at < kLocalHeaderSize) {
    return fail(invalid("entry " + quoted(entry) + " points outside the archive data"));
  }
  auto head = read_at(*source_, at, kLocalHeaderSize);
  if (!head) return fail(std::move(head).error());
  if (le32(head->data()) != kLocalHeaderSig) return fail(invalid("entry " + quoted(entry) + " has no local header"));
  const std::uint64_t data = at + kLocalHeaderSize + le16(head->data() + 26) + le16(head->data() + 28);
  if (data > source_->size() || source_->size() - data < entry.compressed_size) {
    return fail(invalid("entry " + quoted(entry) + " runs past the end of the archive"));
  }
  return data;
}

// The compressed bytes of one entry, never more than its compressed size.
struct ZipEntryReader::Input final : ByteInput {
  std::shared_ptr<const ZipSource> source;
  std::uint64_t offset = 0;
  std::uint64_t left = 0;
  ZipResult<std::size_t> read(std::span<std::byte> out) override {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({left, out.size(), kReadChunk * 16}));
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
  reader.input_ = std::make_unique<ZipEntryReader::Input>();
  reader.input_->source = source_;
  reader.input_->offset = *data;
  reader.input_->left = entry.compressed_size;
  auto decoder = make_decoder({entry.method, entry.flags, entry.uncompressed_size}, *reader.input_);
  if (!decoder) return fail(std::move(decoder).error());
  reader.decoder_ = std::move(*decoder);
  reader.declared_ = entry.uncompressed_size;
  reader.expected_crc_ = entry.crc32;
  reader.crc_ = static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0));
  const std::uint64_t cap = entry.uncompressed_size == UINT64_MAX ? UINT64_MAX : entry.uncompressed_size + 1;
  reader.limit_ = limit ? std::min(*limit, cap) : cap;
  return reader;
}

ZipResult<std::vector<std::byte>> ZipArchive::read_entry(std::size_t index) const {
  auto reader = open_entry(index);
  if (!reader) return fail(std::move(reader).error());
  std::vector<std::byte> out;
  RIDOD_TRY_VOID(reader->read_to_end(out));
  if (reader->bytes_read() != entries_[index].uncompressed_size) {
    return fail(ZipError(ZipErrorKind::size_mismatch,
                         "entry " + quoted(entries_[index]) + " unpacks to more than its declared size"));
  }
  return out;
}

ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

ZipResult<std::size_t> ZipEntryReader::read(std::span<std::byte> out) {
  if (finished_ || out.empty() || !decoder_) return std::size_t{0};
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), limit_ - count_));
  if (room == 0) return std::size_t{0};
  auto n = decoder_->read(out.first(room));
  if (!n) return fail(std::move(n).error());
  if (*n == 0) {
    finished_ = true;
    if (count_ != declared_) {
      return fail(ZipError(ZipErrorKind::size_mismatch, "entry unpacked to " + std::to_string(count_) +
                                                            " bytes but declares " + std::to_string(declared_)));
    }
    if (crc_ != expected_crc_) return fail(ZipError(ZipErrorKind::checksum_mismatch, "CRC-32 mismatch in entry data"));
    return std::size_t{0};
  }
  crc_ = static_cast<std::uint32_t>(::crc32(crc_, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(*n)));
  count_ += *n;
  return *n;
}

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

ZipResult<void> ZipEntryReader::read_to_end(std::vector<std::byte>& out) {
  const std::size_t start = out.size();
  // Grow with the data, never to a declared size that may be a lie.
  std::size_t chunk = kReadChunk;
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
    chunk = std::min<std::size_t>(chunk * 2, std::size_t{1} << 24);
  }
}

}  // namespace ridod::zip

#include "core/zip/central_directory.hpp"

#include "core/zip/cp437.hpp"
#include "core/zip/format.hpp"

namespace ridod::zip {
namespace {

using namespace detail;

ZipError invalid(std::string message) { return ZipError(ZipErrorKind::invalid_archive, std::move(message)); }
ZipError spanned() { return ZipError(ZipErrorKind::unsupported, "multi-volume (spanned) archives are not supported"); }

std::string quoted(const ZipEntry& entry) { return "\"" + entry.name + "\""; }

// A ZIP64 end record that the locator leads to.
struct Zip64End {
  std::uint64_t offset = 0;
  const std::byte* bytes = nullptr;
};

enum class Zip64Search { found, no_record, wrong_size };

// A candidate is a ZIP64 end record when it carries the signature and its
// recorded size fits between it and the locator.
Zip64Search check_candidate(const std::optional<PlacedBytes>& candidate, std::uint64_t locator_offset) {
  if (!candidate || candidate->bytes.size() < zip64_eocd_size || le32(candidate->bytes.data()) != zip64_eocd_sig) {
    return Zip64Search::no_record;
  }
  const std::uint64_t record_size = le64(candidate->bytes.data() + 4);
  if (candidate->offset > locator_offset || record_size < zip64_eocd_size - 12 ||
      record_size > locator_offset - candidate->offset - 12) {
    return Zip64Search::wrong_size;
  }
  return Zip64Search::found;
}

// Reads the ZIP64 extra field of a central record into the fields that
// carry their all-ones marker.
ZipResult<void> apply_extra(ZipEntry& entry, bool offset_marked, bool disk_marked) {
  const auto* p = reinterpret_cast<const std::byte*>(entry.extra.data());
  const std::size_t n = entry.extra.size();
  std::size_t pos = 0;
  const bool size_marked = entry.uncompressed_size == max32;
  const bool csize_marked = entry.compressed_size == max32;
  bool resolved = !(size_marked || csize_marked || offset_marked || disk_marked);
  while (pos + 4 <= n) {
    const std::uint16_t id = le16(p + pos);
    const std::uint16_t len = le16(p + pos + 2);
    if (pos + 4 + len > n) return fail(invalid("entry " + quoted(entry) + " has a malformed extra field"));
    if (id == zip64_extra_id && !entry.zip64_extra) {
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

ZipResult<ZipArchiveInfo> locate_central_directory(const ArchiveTail& tail, const ZipReadOptions& options) {
  ZipArchiveInfo info;
  info.archive_size = tail.archive_size;
  const auto& end = tail.end_record;
  if (end.bytes.size() < eocd_size || le32(end.bytes.data()) != eocd_sig) {
    return fail(invalid("not a ZIP archive: no end-of-central-directory record"));
  }
  const std::byte* e = end.bytes.data();
  info.eocd_offset = end.offset;
  info.disk_number = le16(e + 4);
  info.cd_disk = le16(e + 6);
  info.entries_on_disk = le16(e + 8);
  info.entries_total = le16(e + 10);
  info.cd_size = le32(e + 12);
  info.cd_offset = le32(e + 16);
  info.comment_length = le16(e + 20);
  if (end.bytes.size() != eocd_size + info.comment_length) {
    return fail(invalid("not a ZIP archive: no end-of-central-directory record"));
  }
  info.comment.assign(reinterpret_cast<const char*>(e + eocd_size), info.comment_length);
  const bool end_calls_for_zip64 = info.disk_number == max16 || info.cd_disk == max16 ||
                                   info.entries_on_disk == max16 || info.entries_total == max16 ||
                                   info.cd_size == max32 || info.cd_offset == max32;

  std::uint64_t cd_end = info.eocd_offset;
  const bool has_locator = tail.locator && tail.locator->bytes.size() >= zip64_locator_size &&
                           le32(tail.locator->bytes.data()) == zip64_locator_sig;
  if (has_locator) {
    const std::uint64_t loc = tail.locator->offset;
    const std::byte* l = tail.locator->bytes.data();
    // The record sits where the locator says or, for an archive with data
    // in front, just before the locator.
    std::optional<Zip64End> record;
    Zip64Search search = check_candidate(tail.zip64_at_recorded, loc);
    if (search == Zip64Search::found) {
      record = Zip64End{tail.zip64_at_recorded->offset, tail.zip64_at_recorded->bytes.data()};
    } else {
      const Zip64Search before = check_candidate(tail.zip64_before_locator, loc);
      if (before == Zip64Search::found) {
        record = Zip64End{tail.zip64_before_locator->offset, tail.zip64_before_locator->bytes.data()};
      } else if (before == Zip64Search::wrong_size) {
        search = before;
      }
    }
    if (record) {
      if (!options.allow_zip64) return fail(ZipError(ZipErrorKind::not_allowed, "ZIP64 archives are not accepted"));
      if (le32(l + 4) != 0 || le32(l + 16) > 1) return fail(spanned());
      const std::byte* z = record->bytes;
      if (le32(z + 16) != 0 || le32(z + 20) != 0) return fail(spanned());
      info.zip64 = true;
      info.zip64_locator_offset = loc;
      info.zip64_eocd_offset = record->offset;
      info.disk_number = 0;
      info.cd_disk = 0;
      info.entries_on_disk = le64(z + 24);
      info.entries_total = le64(z + 32);
      info.cd_size = le64(z + 40);
      info.cd_offset = le64(z + 48);
      cd_end = record->offset;
    } else if (end_calls_for_zip64) {
      // Only a real ZIP64 record can give the values the end record leaves
      // to it.
      if (!options.allow_zip64) return fail(ZipError(ZipErrorKind::not_allowed, "ZIP64 archives are not accepted"));
      if (search == Zip64Search::wrong_size) {
        return fail(invalid("ZIP64 end-of-central-directory record has a wrong size"));
      }
      return fail(invalid("ZIP64 end-of-central-directory record not found"));
    }
    // Otherwise the signature was other bytes (the end of the last central
    // record's extra field, say) and the plain end record stands.
  }

  if (info.disk_number != 0 || info.cd_disk != 0 || info.entries_on_disk != info.entries_total) return fail(spanned());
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
  if (info.entries_total > info.cd_size / central_header_size) {
    return fail(invalid("central directory is too small for " + std::to_string(info.entries_total) + " entries"));
  }
  return info;
}

ZipResult<CentralDirectory> read_central_directory(std::span<const std::byte> directory, const ZipArchiveInfo& info,
                                                   const ZipReadOptions& options) {
  CentralDirectory out;
  const std::byte* c = directory.data();
  const std::size_t cd_len = directory.size();
  if (cd_len != info.cd_size) return fail(invalid("central directory size does not match its records"));
  std::size_t pos = 0;
  out.entries.reserve(static_cast<std::size_t>(info.entries_total));
  for (std::uint64_t i = 0; i < info.entries_total; ++i) {
    if (cd_len - pos < central_header_size || le32(c + pos) != central_header_sig) {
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
    if (cd_len - pos - central_header_size < name_len + extra_len + comment_len) {
      return fail(invalid("central directory record " + std::to_string(i) + " runs past the directory"));
    }
    const char* text = reinterpret_cast<const char*>(r + central_header_size);
    entry.raw_name.assign(text, name_len);
    entry.extra.assign(text + name_len, extra_len);
    entry.comment.assign(text + name_len + extra_len, comment_len);
    pos += central_header_size + name_len + extra_len + comment_len;

    // A NUL byte cuts the name short wherever it becomes a path, so such a
    // name can name no file.
    if (entry.raw_name.find('\0') != std::string::npos) {
      return fail(invalid("entry " + std::to_string(i) + " has a NUL byte in its name"));
    }
    if (entry.utf8_flag()) {
      if (!is_valid_utf8(entry.raw_name)) {
        return fail(invalid("entry " + std::to_string(i) + " is flagged UTF-8 but its name is not valid UTF-8"));
      }
      entry.name = entry.raw_name;
    } else {
      entry.name = cp437_to_utf8(entry.raw_name);
    }
    const bool offset_marked = entry.local_header_offset == max32;
    const bool disk_marked = entry.disk_start == max16;
    const bool needs_zip64 = offset_marked || disk_marked || entry.compressed_size == max32 ||
                             entry.uncompressed_size == max32;
    RIDOD_TRY_VOID(apply_extra(entry, offset_marked, disk_marked));
    if (needs_zip64 && !options.allow_zip64) {
      return fail(ZipError(ZipErrorKind::not_allowed, "entry " + quoted(entry) + " needs ZIP64, which is not accepted"));
    }
    if (entry.disk_start != 0) return fail(spanned());
    // The local header and the compressed bytes lie in front of the
    // directory. Each bound is a subtraction from a value already known to
    // be larger, so no declared offset or size, however near 2^64, can
    // wrap a sum past the directory into a small number.
    if (entry.local_header_offset > info.cd_offset ||
        info.cd_offset - entry.local_header_offset < local_header_size ||
        info.cd_offset - entry.local_header_offset - local_header_size < entry.compressed_size) {
      return fail(invalid("entry " + quoted(entry) + " runs past the central directory"));
    }
    auto [it, inserted] = out.by_name.emplace(entry.name, entry.index);
    if (!inserted && !options.allow_duplicate_names) {
      return fail(ZipError(ZipErrorKind::not_allowed, "the archive holds the entry name " + quoted(entry) + " twice"));
    }
    out.entries.push_back(std::move(entry));
  }
  if (pos != cd_len) {
    // Only a digital signature record may follow the file records.
    const bool signature = cd_len - pos >= 6 && le32(c + pos) == digital_signature_sig &&
                           pos + 6 + le16(c + pos + 4) == cd_len;
    if (!signature) return fail(invalid("central directory size does not match its records"));
  }
  return out;
}

}  // namespace ridod::zip

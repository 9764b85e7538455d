/*
 * Builds the archive around one heap-held State: begin_entry sends out a local header, write feeds
 * the CRC-32 and the encoder, end_entry settles the header, and finish turns the collected records
 * into the central directory and end records. The add functions are fixed sequences of those same
 * calls. One entry can be open at a time, and finish refuses while one is. An error after output
 * has begun sets a sticky flag that makes later writing calls refuse, while an argument rejected
 * up front leaves the writer usable.
 */
#include "core/zip/writer.hpp"

#include "core/crypto/digests.hpp"
#include "core/zip/cp437.hpp"
#include "core/zip/format.hpp"

namespace ridod::zip {
namespace {

using namespace detail;

// The low byte alone: the high byte stays 0, the DOS host, until finish adds 3 for an entry with a
// Unix mode, which gives 0x033F.
constexpr std::uint16_t version_made_by = 63;
constexpr std::uint16_t zip64_version = 45;
// Entries announced this large reserve ZIP64 sizes in their local header:
// compressed data can grow a little past the unpacked size.
constexpr std::uint64_t zip64_local_threshold = 0xF0000000;
constexpr std::size_t file_chunk = 1u << 20;

ZipError usage(std::string message) { return ZipError(ZipErrorKind::usage, std::move(message)); }

bool is_ascii(std::string_view text) {
  for (char c : text) {
    // Plain char may be signed, and then a byte such as 0xC3 would be negative and pass as ASCII
    // without the cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// What finish needs for an entry's central record. It is kept in memory because the central
// directory follows the data of all entries.
struct Written {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t version_needed = 20;
  DosDateTime modified;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  // Where the entry's local header starts in the sink.
  std::uint64_t offset = 0;
  std::optional<std::uint32_t> unix_mode;
  bool directory = false;
};

}  // namespace

struct ZipWriter::State {
  std::unique_ptr<ZipSink> sink;
  // Points into the object that `sink` owns, and is null for other sinks. Moving the writer keeps
  // it valid, since the sink itself stays where it is on the heap.
  MemorySink* memory = nullptr;
  ZipWriterOptions options;
  std::vector<Written> entries;
  std::unordered_set<std::string> names;
  bool failed = false;
  bool finished = false;
  // The entry being written.
  bool open = false;
  // The open entry's local header carries the ZIP64 extra field. This is settled at the start,
  // because the entry's data follows the header directly and leaves no room to add one.
  bool local_zip64 = false;
  // The local header went out with the entry's final CRC-32 and sizes.
  bool header_final = false;
  std::uint32_t expected_crc = 0;
  std::uint64_t expected_size = 0;
  std::uint64_t header_offset = 0;
  std::unique_ptr<Encoder> encoder;
  Written current;

  ZipResult<void> check_usable() const {
    if (failed) return fail(usage("the archive writer failed earlier and cannot go on"));
    if (finished) return fail(usage("the archive is already finished"));
    return ok;
  }

  // Marks the writer failed when `result` is an error.
  template <class R>
  R guard(R result) {
    // Wrapped around calls that can leave output half written; the flag is not reset afterwards.
    if (!result) failed = true;
    return result;
  }
};

ZipWriter::ZipWriter(std::unique_ptr<ZipSink> sink, ZipWriterOptions options) : state_(std::make_unique<State>()) {
  state_->sink = std::move(sink);
  state_->options = options;
}

ZipWriter ZipWriter::in_memory(ZipWriterOptions options) {
  auto sink = std::make_unique<MemorySink>();
  MemorySink* raw = sink.get();
  ZipWriter writer(std::move(sink), options);
  writer.state_->memory = raw;
  return writer;
}

ZipResult<ZipWriter> ZipWriter::create_file(const std::filesystem::path& path, ZipWriterOptions options) {
  auto file = platform::File::open(path, {.mode = platform::OpenMode::write_new, .no_follow = true});
  if (!file) return fail(ZipError::from_io(std::move(file).error(), "cannot create the archive"));
  return ZipWriter(std::make_unique<FileSink>(std::move(*file)), options);
}

ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

std::vector<std::byte>& ZipWriter::bytes() {
  static std::vector<std::byte> none;
  return state_->memory ? state_->memory->bytes() : none;
}

// Counts completed entries: an open one joins the list in end_entry.
std::size_t ZipWriter::entry_count() const { return state_->entries.size(); }

// The refusals, a failed encoder included, come before any change to the state, so the caller may
// try again with the same name. From then on the name counts as taken.
ZipResult<void> ZipWriter::begin_entry(std::string_view name, const ZipEntryOptions& options) {
  State& s = *state_;
  RIDOD_TRY_VOID(s.check_usable());
  if (s.open) return fail(usage("an entry is already open"));
  if (name.empty()) return fail(usage("an entry name cannot be empty"));
  if (name.size() > max16) return fail(usage("the entry name is longer than 65535 bytes"));
  // Names are compared byte for byte, so "a.txt" and "A.txt" are two entries.
  if (s.names.count(std::string(name)) != 0) {
    return fail(ZipError(ZipErrorKind::duplicate_name, "duplicate entry name \"" + std::string(name) + "\""));
  }
  const bool ascii = is_ascii(name);
  // With when_needed, "a.txt" leaves the flag clear and "café.txt" sets it. The bytes must be
  // valid UTF-8 just when the flag claims so.
  const bool utf8 = options.utf8 == Utf8Flag::always || (options.utf8 == Utf8Flag::when_needed && !ascii);
  if (utf8 && !is_valid_utf8(name)) return fail(usage("the entry name is not valid UTF-8"));
  // A hint of exactly 0xF0000000 already reserves the ZIP64 sizes. Without a hint the header gets
  // 32-bit sizes, and end_entry refuses an entry that outgrows them.
  const bool zip64 = options.size_hint && *options.size_hint >= zip64_local_threshold;
  if (zip64 && !s.options.allow_zip64) {
    return fail(ZipError(ZipErrorKind::not_allowed, "entry \"" + std::string(name) + "\" needs ZIP64, which is off"));
  }

  Written w;
  w.name = std::string(name);
  w.method = options.method;
  w.flags = static_cast<std::uint16_t>((utf8 ? 0x0800 : 0) | encoder_flags(options.method));
  w.version_needed = std::max(version_needed_for(options.method), zip64 ? zip64_version : std::uint16_t{0});
  w.modified = options.modified;
  w.unix_mode = options.unix_mode;
  // The trailing slash alone decides this, so a folder begun directly, without add_directory, gets
  // the DOS folder attribute too.
  w.directory = name.back() == '/';
  w.offset = s.sink->position();

  // Capturing the State by reference outlives a move of the writer, because the State stays in
  // place on the heap. The count goes to s.current, which is replaced by the new record below and
  // so starts from 0.
  auto encoder = make_encoder(options.method, options.level, [&s](std::span<const std::byte> bytes) -> ZipResult<void> {
    s.current.compressed += bytes.size();
    return s.sink->write(bytes);
  });
  if (!encoder) return fail(std::move(encoder).error());

  // Stored data has the same size packed and unpacked, so the one hint fills both size fields.
  // Ruling out ZIP64 keeps it below 0xF0000000, so the cast to 32 bits loses nothing.
  const bool known = options.method == static_cast<std::uint16_t>(Method::stored) && options.size_hint &&
                     options.crc32 && !zip64;
  RecordBuilder h;
  h.u32(local_header_sig).u16(w.version_needed).u16(w.flags).u16(w.method).u16(w.modified.time).u16(w.modified.date);
  if (known) {
    const auto size = static_cast<std::uint32_t>(*options.size_hint);
    h.u32(*options.crc32).u32(size).u32(size);
  } else {
    // Placeholders for end_entry to patch. For ZIP64 both sizes hold max32, which sends a reader
    // to the extra field.
    h.u32(0).u32(zip64 ? max32 : 0).u32(zip64 ? max32 : 0);
  }
  // The extra field takes 20 bytes: 2 for the id, 2 for the length and 16 for two 64-bit sizes.
  h.u16(static_cast<std::uint16_t>(name.size())).u16(zip64 ? 20 : 0).bytes(name);
  if (zip64) h.u16(zip64_extra_id).u16(16).u64(0).u64(0);
  s.header_offset = w.offset;
  s.current = std::move(w);
  s.current.crc = 0;
  s.local_zip64 = zip64;
  s.header_final = known;
  s.expected_crc = known ? *options.crc32 : 0;
  s.expected_size = known ? *options.size_hint : 0;
  s.encoder = std::move(*encoder);
  s.names.insert(s.current.name);
  s.open = true;
  return s.guard(s.sink->write(h.data()));
}

ZipResult<void> ZipWriter::write(std::span<const std::byte> bytes) {
  State& s = *state_;
  RIDOD_TRY_VOID(s.check_usable());
  if (!s.open) return fail(usage("no entry is open"));
  // The CRC-32 and this count cover the unpacked bytes; the packed ones are counted in the
  // encoder's callback.
  s.current.crc = crypto::update_crc32(s.current.crc, bytes);
  s.current.uncompressed += bytes.size();
  return s.guard(s.encoder->write(bytes));
}

ZipResult<void> ZipWriter::end_entry() {
  State& s = *state_;
  RIDOD_TRY_VOID(s.check_usable());
  if (!s.open) return fail(usage("no entry is open"));
  // The encoder may still hold output, so the packed size is not final until this returns.
  RIDOD_TRY_VOID(s.guard(s.encoder->finish()));
  s.encoder.reset();
  s.open = false;
  Written& w = s.current;
  // max32 itself counts as too big, since in a size field it is the ZIP64 marker.
  const bool big = w.compressed >= max32 || w.uncompressed >= max32;
  if (big && !s.local_zip64) {
    s.failed = true;
    // The kind tells the caller what to change: with ZIP64 allowed a size hint was missing,
    // otherwise the option forbids such an entry.
    return fail(ZipError(s.options.allow_zip64 ? ZipErrorKind::usage : ZipErrorKind::not_allowed,
                         "entry \"" + w.name + "\" reached 4 GiB without a size announced for ZIP64"));
  }
  if (s.header_final) {
    // The header already says what the content had to be.
    if (w.crc != s.expected_crc || w.uncompressed != s.expected_size || w.compressed != s.expected_size) {
      s.failed = true;
      return fail(ZipError(ZipErrorKind::checksum_mismatch,
                           "entry \"" + w.name + "\" differs from the CRC-32 and size given in advance"));
    }
    s.entries.push_back(std::move(w));
    return ok;
  }
  RecordBuilder patch;
  patch.u32(w.crc);
  if (s.local_zip64) {
    patch.u32(max32).u32(max32);
  } else {
    patch.u32(static_cast<std::uint32_t>(w.compressed)).u32(static_cast<std::uint32_t>(w.uncompressed));
  }
  // The CRC-32 sits 14 bytes into the header, after the 4-byte signature and five 16-bit fields;
  // the two sizes follow it.
  RIDOD_TRY_VOID(s.guard(s.sink->patch(s.header_offset + 14, patch.data())));
  if (s.local_zip64) {
    RecordBuilder sizes;
    // The extra field puts the unpacked size first, the reverse of the header's own order.
    sizes.u64(w.uncompressed).u64(w.compressed);
    // The last 4 bytes skip the extra field's id and length. For the name "a.bin" the sizes start
    // at 30 + 5 + 4 = 39 bytes from the header.
    RIDOD_TRY_VOID(s.guard(s.sink->patch(s.header_offset + local_header_size + w.name.size() + 4, sizes.data())));
  }
  s.entries.push_back(std::move(w));
  return ok;
}

ZipResult<void> ZipWriter::add(std::string_view name, std::span<const std::byte> bytes,
                               const ZipEntryOptions& options) {
  ZipEntryOptions with_size = options;
  if (!with_size.size_hint) with_size.size_hint = bytes.size();
  // When the caller's size hint differs from the data, no CRC-32 is filled in, so the header is
  // patched at the end instead of being held to the hint.
  if (!with_size.crc32 && *with_size.size_hint == bytes.size()) with_size.crc32 = crypto::update_crc32(0, bytes);
  RIDOD_TRY_VOID(begin_entry(name, with_size));
  RIDOD_TRY_VOID(write(bytes));
  return end_entry();
}

ZipResult<void> ZipWriter::add_directory(std::string_view name, ZipEntryOptions options) {
  if (name.empty() || name.back() != '/') return fail(usage("a folder entry name must end in \"/\""));
  options.method = static_cast<std::uint16_t>(Method::stored);
  // A mode without the folder type is replaced whole, permissions included: the default 0100644
  // becomes 0040755, while 0040700 is kept.
  if (options.unix_mode && (*options.unix_mode & 0170000) != 0040000) options.unix_mode = 0040755;
  RIDOD_TRY_VOID(begin_entry(name, options));
  return end_entry();
}

ZipResult<void> ZipWriter::add_file(std::string_view name, const std::filesystem::path& source,
                                    ZipEntryOptions options) {
  RIDOD_TRY_VOID(state_->check_usable());
  auto file = platform::File::open(source, {.mode = platform::OpenMode::read, .no_follow = true});
  if (!file) return fail(ZipError::from_io(std::move(file).error(), "cannot open " + quoted_path(source)));
  // Asked of the open file, not the path, so the check and the reads below concern the same file
  // even if the path changes meanwhile.
  auto meta = file->metadata();
  if (!meta) return fail(ZipError::from_io(std::move(meta).error(), "cannot read " + quoted_path(source)));
  if (!meta->is_regular()) return fail(usage(quoted_path(source) + " is not a regular file"));
  // The file may still grow or shrink while it is read. Unless the header was written as final,
  // the sizes recorded are those counted.
  if (!options.size_hint) options.size_hint = meta->size;
  RIDOD_TRY_VOID(begin_entry(name, options));
  std::vector<std::byte> buffer(file_chunk);
  for (;;) {
    auto n = file->read(buffer);
    if (!n) {
      // The header and part of the data are already in the sink and cannot be taken back, so the
      // writer stops here.
      state_->failed = true;
      return fail(ZipError::from_io(std::move(n).error(), "cannot read " + quoted_path(source)));
    }
    if (*n == 0) break;
    RIDOD_TRY_VOID(write(std::span(buffer).first(*n)));
  }
  return end_entry();
}

ZipResult<void> ZipWriter::finish(std::string_view comment) {
  State& s = *state_;
  RIDOD_TRY_VOID(s.check_usable());
  if (s.open) return fail(usage("an entry is still open"));
  if (comment.size() > max16) return fail(usage("the archive comment is longer than 65535 bytes"));
  const std::uint64_t cd_offset = s.sink->position();
  RecordBuilder cd;
  for (const Written& w : s.entries) {
    RecordBuilder extra;
    // Each value is judged alone. An entry of 5 GiB packed to 1 GiB at offset 100 moves just its
    // unpacked size, giving a length of 8 and an extra field of 12 bytes.
    const bool big_size = w.uncompressed >= max32, big_csize = w.compressed >= max32, big_offset = w.offset >= max32;
    if (big_size || big_csize || big_offset) {
      if (!s.options.allow_zip64) {
        s.failed = true;
        return fail(ZipError(ZipErrorKind::not_allowed, "the archive needs ZIP64, which is off"));
      }
      extra.u16(zip64_extra_id).u16(static_cast<std::uint16_t>(8 * (big_size + big_csize + big_offset)));
      // The format fixes this order, and a reader expects a value here just when its 32-bit field
      // below holds max32.
      if (big_size) extra.u64(w.uncompressed);
      if (big_csize) extra.u64(w.compressed);
      if (big_offset) extra.u64(w.offset);
    }
    const bool zip64 = !extra.data().empty();
    std::uint32_t external = w.directory ? 0x10 : 0;  // DOS folder attribute
    std::uint16_t made_by = version_made_by;
    if (w.unix_mode) {
      made_by |= static_cast<std::uint16_t>(3 << 8);
      // The mode goes in the high half, beside the DOS bits: 0100644 gives 0x81A40000, and a
      // folder with 0040755 gives 0x41ED0010.
      external |= *w.unix_mode << 16;
    }
    cd.u32(central_header_sig).u16(made_by);
    // A small entry that starts beyond the 32-bit range needs ZIP64 here although its local header
    // did not.
    cd.u16(zip64 ? std::max(w.version_needed, zip64_version) : w.version_needed);
    cd.u16(w.flags).u16(w.method).u16(w.modified.time).u16(w.modified.date).u32(w.crc);
    cd.u32(big_csize ? max32 : static_cast<std::uint32_t>(w.compressed));
    cd.u32(big_size ? max32 : static_cast<std::uint32_t>(w.uncompressed));
    cd.u16(static_cast<std::uint16_t>(w.name.size())).u16(static_cast<std::uint16_t>(extra.data().size())).u16(0);
    cd.u16(0).u16(0).u32(external).u32(big_offset ? max32 : static_cast<std::uint32_t>(w.offset));
    cd.bytes(w.name);
    auto& e = extra.data();
    cd.data().insert(cd.data().end(), e.begin(), e.end());
  }
  RIDOD_TRY_VOID(s.guard(s.sink->write(cd.data())));
  const std::uint64_t cd_size = cd.data().size();
  const std::uint64_t count = s.entries.size();
  RecordBuilder end;
  // The limits are inclusive because the largest value of each field is the marker: 65534 entries
  // still fit the plain record, 65535 do not.
  if (count >= max16 || cd_size >= max32 || cd_offset >= max32) {
    if (!s.options.allow_zip64) {
      s.failed = true;
      return fail(ZipError(ZipErrorKind::not_allowed, "the archive needs ZIP64, which is off"));
    }
    const std::uint64_t record = s.sink->position();
    // The size field leaves out the signature and itself, 4 + 8 = 12 bytes.
    end.u32(zip64_eocd_sig).u64(zip64_eocd_size - 12).u16(version_made_by | (3 << 8)).u16(zip64_version);
    end.u32(0).u32(0).u64(count).u64(count).u64(cd_size).u64(cd_offset);
    end.u32(zip64_locator_sig).u32(0).u64(record).u32(1);
  }
  end.u32(eocd_sig).u16(0).u16(0);
  // Values that do not fit are capped to the marker, which sends a reader to the ZIP64 record;
  // those that fit are stored as they are.
  end.u16(static_cast<std::uint16_t>(std::min<std::uint64_t>(count, max16)));
  end.u16(static_cast<std::uint16_t>(std::min<std::uint64_t>(count, max16)));
  end.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_size, max32)));
  end.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_offset, max32)));
  end.u16(static_cast<std::uint16_t>(comment.size())).bytes(comment);
  RIDOD_TRY_VOID(s.guard(s.sink->write(end.data())));
  RIDOD_TRY_VOID(s.guard(s.sink->flush()));
  // Set after the flush has succeeded, so a failed flush leaves the writer failed, not finished.
  s.finished = true;
  return ok;
}

}  // namespace ridod::zip

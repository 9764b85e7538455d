/*
 * Loads the bundle index and reads single game files through it. A load decodes the index bundle
 * whole and hands the payload to the parser, which checks its tables in payload order: bundles
 * first, since file records refer to them by position, then files, then path records. A lookup
 * hashes the path, finds its record and decodes just that byte range of the bundle it names.
 * Lookups index the bundle list without a bounds check, so they rely on an index that passed the
 * parser.
 */
#include "games/poe_bundle/bundle_index.hpp"

#include "core/text/unicode.hpp"

namespace ridod::poe_bundle {

namespace {

constexpr std::uint64_t path_hash_seed = 0x1337B33F;

// The cast matters where char is signed: a byte such as 0xC3 would otherwise compare as negative
// and pass for ASCII.
bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

// Whole 8-byte blocks are mixed in first, then the 0 to 7 bytes left over. For 11 bytes that is
// one block and a tail of 3: the switch enters at case 3 and falls through to case 1, whose
// multiplication runs once for a tail of any length and is skipped when the length is a multiple
// of 8. Results are compared with hashes stored in the index, so no constant or step can change.
std::uint64_t murmur_hash64a(ByteView bytes, std::uint64_t seed) {
  constexpr std::uint64_t m = 0xc6a4a7935bd1e995ull;
  constexpr int r = 47;
  std::uint64_t len = bytes.size();
  std::uint64_t h = seed ^ (len * m);
  std::size_t blocks = static_cast<std::size_t>(len / 8);
  const std::uint8_t* data = bytes.data();
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint64_t k = load_u64(data + 8 * i);
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const std::uint8_t* tail = data + 8 * blocks;
  switch (len & 7) {
    case 7: h ^= static_cast<std::uint64_t>(tail[6]) << 48; [[fallthrough]];
    case 6: h ^= static_cast<std::uint64_t>(tail[5]) << 40; [[fallthrough]];
    case 5: h ^= static_cast<std::uint64_t>(tail[4]) << 32; [[fallthrough]];
    case 4: h ^= static_cast<std::uint64_t>(tail[3]) << 24; [[fallthrough]];
    case 3: h ^= static_cast<std::uint64_t>(tail[2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<std::uint64_t>(tail[1]) << 8; [[fallthrough]];
    case 1:
      h ^= static_cast<std::uint64_t>(tail[0]);
      h *= m;
      break;
    default: break;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

// ASCII paths take a plain byte loop, others the Unicode routine. "Art/A.dds" is hashed as
// "art/a.dds". Separators are hashed as given, so a path written with backslashes gets a different
// hash from one with slashes.
std::uint64_t path_hash(std::string_view path) {
  std::string lowered;
  if (is_ascii(path)) {
    lowered.assign(path);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    lowered = text::to_lower(path);
  }
  return murmur_hash64a(ByteView(reinterpret_cast<const std::uint8_t*>(lowered.data()), lowered.size()),
                        path_hash_seed);
}

std::string bundle_file_path(std::string_view bundle_name) {
  std::string path = "Bundles2/";
  path.append(bundle_name);
  path.append(".bundle.bin");
  return path;
}

// Files go into the caller's map as they pass, so after a failure the map can hold part of the
// records and has to be discarded.
IoResult<ParsedIndex> parse_index_payload(ByteView payload, const ReadLimits& limits, FileRecordMap& files) {
  ParsedIndex parsed;
  RecordCursor cursor(payload);
  // 8 is the smallest bundle record: a 4-byte name length, an empty name and a 4-byte size. File
  // and path records are a fixed 20 bytes, one 8-byte hash and three 4-byte fields.
  std::uint32_t bundle_count = RIDOD_TRY(cursor.read_count(8, limits.max_records));
  RIDOD_TRY_VOID(reserve_fallibly(parsed.bundles, bundle_count));
  for (std::uint32_t i = 0; i < bundle_count; ++i) {
    std::uint32_t name_len = RIDOD_TRY(cursor.read_u32());
    ByteView name = RIDOD_TRY(cursor.read_bytes(name_len));
    if (!is_valid_utf8(name)) return fail(invalid_data("invalid UTF-8 bundle name"));
    std::string_view name_text(reinterpret_cast<const char*>(name.data()), name.size());
    RIDOD_TRY_VOID(check_relative_bundle_path(name_text));
    std::uint32_t size = RIDOD_TRY(cursor.read_u32());
    parsed.bundles.push_back(BundleRecord{std::string(name_text), size});
  }
  std::uint32_t file_count = RIDOD_TRY(cursor.read_count(20, limits.max_records));
  RIDOD_TRY_VOID(files.reserve(file_count));
  // Each record's slot is asked for a few records ahead of its insertion.
  constexpr std::uint64_t prefetch_ahead = 16;
  constexpr std::uint64_t file_record_len = 20;
  for (std::uint32_t i = 0; i < file_count; ++i) {
    std::uint64_t ahead = cursor.position() + prefetch_ahead * file_record_len;
    // The first test keeps the peek within the file records, the second leaves room for the 8 hash
    // bytes. At record 0 the peek lands 16 * 20 = 320 bytes ahead, on the hash of record 16.
    if (i + prefetch_ahead < file_count && ahead <= payload.size() - 8) files.prefetch(load_u64(payload.data() + ahead));
    FileRecord record;
    record.hash = RIDOD_TRY(cursor.read_u64());
    record.bundle_index = RIDOD_TRY(cursor.read_u32());
    record.offset = RIDOD_TRY(cursor.read_u32());
    record.size = RIDOD_TRY(cursor.read_u32());
    if (record.bundle_index >= parsed.bundles.size()) return fail(invalid_data("file refers to missing bundle"));
    // Widened before adding: offset 0xFFFFFFF0 plus size 0x20 is 0x100000010 here, where a 32-bit
    // sum would wrap to 0x10 and pass.
    if (static_cast<std::uint64_t>(record.offset) + record.size > parsed.bundles[record.bundle_index].uncompressed_size)
      return fail(invalid_data("file range exceeds index bundle size"));
    bool inserted = RIDOD_TRY(files.insert(record));
    if (!inserted) return fail(invalid_data("duplicate file hash in index"));
  }
  parsed.files_end = cursor.position();
  std::uint32_t path_count = RIDOD_TRY(cursor.read_count(20, limits.max_records));
  RIDOD_TRY_VOID(reserve_fallibly(parsed.path_reps, path_count));
  for (std::uint32_t i = 0; i < path_count; ++i) {
    PathRepRecord rep;
    rep.hash = RIDOD_TRY(cursor.read_u64());
    rep.offset = RIDOD_TRY(cursor.read_u32());
    rep.size = RIDOD_TRY(cursor.read_u32());
    rep.recursive_size = RIDOD_TRY(cursor.read_u32());
    parsed.path_reps.push_back(rep);
  }
  parsed.path_bundle_offset = cursor.position();
  // The source spans the whole payload but starts at the nested path bundle. Only its header is
  // read here; its decoded size is the bound for the path records, which is why they are checked
  // in a second loop.
  MemorySource rest(payload, parsed.path_bundle_offset);
  BundleHeader path_header = RIDOD_TRY(read_bundle_header(rest, limits));
  for (const auto& rep : parsed.path_reps) {
    if (static_cast<std::uint64_t>(rep.offset) + rep.size > path_header.uncompressed_size)
      return fail(invalid_data("path representation exceeds path bundle"));
  }
  return parsed;
}

template <class Source>
static IoResult<BundleIndex> load_bundle_index_unguarded(Source&& source) {
  // Copied out before the source may be moved from below.
  ReadLimits limits = limits_of(source);
  auto file = RIDOD_TRY(open_source_file(source, index_path));
  Bytes payload = RIDOD_TRY(read_bundle_range(*file, std::nullopt, limits));
  file.reset();
  // No source of the file is open any more: a staged view's bytes can
  // move into the index.
  BundleIndex index{std::forward<Source>(source), {}, {}, {}, 0};
  // Parsing fills the map inside the index directly. In the moving form a failure here has already
  // consumed the caller's source.
  ParsedIndex parsed = RIDOD_TRY(parse_index_payload(payload, limits, index.files));
  index.bundles = std::move(parsed.bundles);
  index.path_reps = std::move(parsed.path_reps);
  index.path_bundle_offset = parsed.path_bundle_offset;
  return index;
}

IoResult<BundleIndex> load_bundle_index(const ClientSource& source) {
  return without_throwing_allocations([&]() -> IoResult<BundleIndex> {
    return load_bundle_index_unguarded(source);
  });
}

IoResult<BundleIndex> load_bundle_index(ClientSource&& source) {
  return without_throwing_allocations([&]() -> IoResult<BundleIndex> {
    // A named rvalue reference is an lvalue, so without the move the template would pick its
    // copying form.
    return load_bundle_index_unguarded(std::move(source));
  });
}

static IoResult<std::optional<Bytes>> read_virtual_file_unguarded(const BundleIndex& index, std::string_view path,
                                                                 const ChunkDecodeHook& on_decode) {
  const FileRecord* found = index.files.find(path_hash(path));
  // An unknown path is a success with an empty optional, which callers must tell apart from an
  // error.
  if (found == nullptr) return std::optional<Bytes>{};
  const FileRecord& record = *found;
  const BundleRecord& bundle = index.bundles[record.bundle_index];
  ReadLimits limits = limits_of(index.source);
  auto file = RIDOD_TRY(open_source_file(index.source, bundle_file_path(bundle.name)));
  BundleHeader header = RIDOD_TRY(read_bundle_header(*file, limits));
  // File ranges were checked against the size in the index, so they hold for this bundle only if
  // its own header gives the same size.
  if (header.uncompressed_size != bundle.uncompressed_size)
    return fail(invalid_data("index/bundle uncompressed size mismatch"));
  // Reading the header moved the position, and the range read parses the bundle from its start
  // again.
  RIDOD_TRY_VOID(file->seek(0));
  Bytes bytes = RIDOD_TRY(read_bundle_range(
      *file, ByteRange{record.offset, static_cast<std::uint64_t>(record.offset) + record.size}, limits, on_decode));
  return std::optional<Bytes>(std::move(bytes));
}

IoResult<std::optional<Bytes>> read_virtual_file(const BundleIndex& index, std::string_view path,
                                                 const ChunkDecodeHook& on_decode) {
  return without_throwing_allocations([&]() -> IoResult<std::optional<Bytes>> {
    return read_virtual_file_unguarded(index, path, on_decode);
  });
}

}  // namespace ridod::poe_bundle

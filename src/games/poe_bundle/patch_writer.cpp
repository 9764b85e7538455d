/*
 * Builds a patch against an existing index: new file contents go into new bundles, and the index
 * is rewritten to point at them. Opening the source index fills the writer with its file records,
 * bundle records and raw path section. Each replacement or addition then places its content in the
 * currently open output bundle and updates the file records; a bundle that cannot take the next
 * content is packed and a new one started. Finishing packs the last bundle, serialises the records
 * and packs the index. Names to be avoided must be reserved before the content that opens a
 * bundle, because its name is chosen at that moment.
 */
#include "games/poe_bundle/patch_writer.hpp"

#include <algorithm>

#include "core/crypto/sha256.hpp"
#include "games/poe_bundle/path_table.hpp"

namespace ridod::poe_bundle {

namespace {

// The largest 32-bit value itself, so the checks against it use > and not >=.
constexpr std::uint64_t u32_max = 0xFFFF'FFFF;

// Changes only A to Z; other bytes pass through, whatever the locale.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// Reads the whole raw file, at most `limit` + 1 bytes of it.
IoResult<Bytes> read_raw_capped(ByteSource& source, std::uint64_t limit) {
  std::uint64_t length = RIDOD_TRY(source.length());
  // Checked before the buffer is allocated, so the reported length cannot cause an allocation
  // above the limit.
  if (length > limit) return fail(invalid_data("source index exceeds allocation limit"));
  RIDOD_TRY_VOID(source.seek(0));
  Bytes raw = RIDOD_TRY(zeroed_buffer(length));
  RIDOD_TRY_VOID(source.read_exact(raw));
  return raw;
}

}  // namespace

IoResult<PatchWriter> open_source_index(const StagedClientView& view, const ChunkCodec& codec,
                                        std::uint64_t chunk_size, std::uint64_t output_limit,
                                        const ReadLimits& limits) {
  return without_throwing_allocations([&]() -> IoResult<PatchWriter> {
    // Lowers the requested limit to what still fits the read limit when packed at its worst, so
    // content is split into bundles early enough.
    std::uint64_t effective = effective_output_bundle_limit(output_limit, codec, chunk_size, limits);
    if (effective == 0) return fail(invalid_data("output bundle/readback allocation limit is zero"));
    auto file = RIDOD_TRY(open_client_file(view, index_path));
    Bytes raw = RIDOD_TRY(read_raw_capped(*file, limits.max_read_len));
    file.reset();

    PatchWriter writer(codec);
    // The hash covers the packed file as read, not the decoded payload, so it is taken before raw
    // is released.
    writer.source_index_sha256_ = crypto::sha256(ByteView(raw));
    MemorySource raw_source(raw);
    Bytes payload = RIDOD_TRY(read_bundle_range(raw_source, std::nullopt, limits));
    std::copy_n(raw.begin(), bundle_header_len, writer.source_header_.begin());
    // Swapping with an empty buffer frees the memory at once, where clear() could keep it; the
    // header was copied out just before for this reason.
    Bytes().swap(raw);

    ParsedIndex parsed = RIDOD_TRY(parse_index_payload(payload, limits, writer.files_));
    // Files are looked up by path_hash alone, so an index whose first path record does not carry
    // the expected hash is refused before any lookup.
    if (parsed.path_reps.empty() || parsed.path_reps.front().hash != empty_path_hash)
      return fail(invalid_data("unsupported source index path hash strategy"));
    writer.bundles_ = std::move(parsed.bundles);
    // Everything after the file records is kept byte for byte and written back unless paths are
    // added.
    writer.path_section_.assign(payload.begin() + static_cast<std::ptrdiff_t>(parsed.files_end), payload.end());
    writer.limits_ = limits;
    writer.chunk_size_ = chunk_size;
    writer.output_bundle_limit_ = effective;
    return writer;
  });
}

IoResult<void> PatchWriter::reserve_bundle_name(std::string_view name) {
  return without_throwing_allocations([&]() -> IoResult<void> {
    RIDOD_TRY_VOID(check_relative_bundle_path(name));
    // Stored in lower case because name_taken compares without regard to ASCII case.
    reserved_names_.insert(ascii_lower(name));
    return ok;
  });
}

IoResult<void> PatchWriter::replace_virtual_file(std::string_view path, ByteView content, ContentLife life) {
  return without_throwing_allocations([&]() -> IoResult<void> {
    std::uint64_t h = path_hash(path);
    auto position = files_.position_of(h);
    if (!position) return fail(invalid_data("virtual file not found"));
    // The set also holds files added by this patch, so a path can be added or replaced only once,
    // not added and then replaced.
    if (touched_.contains(h)) return fail(invalid_data("duplicate replacement in patch"));
    // Placed before the record is changed: if this fails, the record still points at its old
    // bundle.
    Placement placement = RIDOD_TRY(place_in_output_bundle(content, life));
    FileRecord& record = files_.record_at(*position);
    record.bundle_index = placement.bundle;
    record.offset = placement.offset;
    record.size = placement.size;
    touched_.insert(h);
    return ok;
  });
}

IoResult<void> PatchWriter::add_new_virtual_file(std::string_view path, ByteView content, ContentLife life) {
  return without_throwing_allocations([&]() -> IoResult<void> {
    RIDOD_TRY_VOID(validate_new_virtual_path(path));
    std::string lowered = ascii_lower(path);
    std::uint64_t h = path_hash(lowered);
    // Refuses an existing path and also a different path with the same hash, since the records
    // could not tell the two apart.
    if (files_.contains(h)) return fail(invalid_data("new virtual path already exists or collides"));
    if (files_.size() >= limits_.max_records) return fail(invalid_data("file record limit reached"));
    Placement placement = RIDOD_TRY(place_in_output_bundle(content, life));
    (void)RIDOD_TRY(files_.insert(FileRecord{h, placement.bundle, placement.offset, placement.size}));
    touched_.insert(h);
    // A non-empty set makes finish_patch rebuild the path section.
    new_paths_.insert(std::move(lowered));
    return ok;
  });
}

bool PatchWriter::name_taken(std::string_view candidate) const {
  std::string lowered = ascii_lower(candidate);
  if (reserved_names_.contains(lowered)) return true;
  // The list includes the bundles this patch has opened, so their names count as taken too.
  return std::any_of(bundles_.begin(), bundles_.end(),
                     [&](const BundleRecord& bundle) { return ascii_lower(bundle.name) == lowered; });
}

IoResult<PatchWriter::Placement> PatchWriter::place_in_output_bundle(ByteView content, ContentLife life) {
  std::uint64_t n = content.size();
  // Content is never split across bundles, so it must fit an empty one; after this check, closing
  // the current bundle is enough to make room.
  if (n > output_bundle_limit_ || n > u32_max) return fail(invalid_data("replacement exceeds bundle limit"));
  // With a limit of 100 and 60 bytes pending, 40 more still fit, while 50 close the bundle and
  // start the next at offset 0.
  if (output_open_ && pending_size_ + n > output_bundle_limit_) RIDOD_TRY_VOID(close_output_bundle());
  if (!output_open_) {
    if (bundles_.size() >= limits_.max_records) return fail(invalid_data("bundle record limit reached"));
    std::string candidate;
    // Takes the lowest free number, starting from 0 for each bundle: if 0 and 1 are taken, the new
    // one gets 2.
    for (std::uint64_t k = 0;; ++k) {
      candidate = std::string(new_bundle_prefix) + std::to_string(k);
      if (!name_taken(candidate)) break;
    }
    // Appended at the end, so the bundle indices in existing file records stay valid. The size 0
    // stands until close_output_bundle knows the total.
    bundles_.push_back(BundleRecord{std::move(candidate), 0});
    output_bundle_ = bundles_.size() - 1;
    output_open_ = true;
  }
  std::uint64_t offset = pending_size_;
  if (life == ContentLife::copied) {
    Bytes copy;
    RIDOD_TRY_VOID(append_fallibly(copy, content));
    pending_copies_.push_back(std::move(copy));
    // The view is taken from the stored copy, after the move, because the local one is gone when
    // this block ends.
    pending_pieces_.push_back(ByteView(pending_copies_.back()));
  } else {
    // The caller's bytes are used in place and must stay alive and unchanged until this bundle is
    // packed, which may not happen before finish_patch.
    pending_pieces_.push_back(content);
  }
  pending_size_ += n;
  if (output_bundle_ > u32_max) return fail(invalid_data("bundle index overflow"));
  return Placement{static_cast<std::uint32_t>(output_bundle_), static_cast<std::uint32_t>(offset),
                   static_cast<std::uint32_t>(n)};
}

IoResult<void> PatchWriter::close_output_bundle() {
  // Lets finish_patch call this without knowing whether any content was placed.
  if (!output_open_) return ok;
  // Counts from 1, over the bundles of this patch only.
  std::uint64_t bundle_number = bundle_files_.size() + 1;
  ChunkProgress chunk_progress;
  if (progress_) {
    // Captures a local by reference, which holds because the callback is used only during the
    // packing call below.
    chunk_progress = [&](std::uint64_t done, std::uint64_t count) {
      progress_(BundleChunksProgress{bundle_number, done, count});
    };
  }
  Bytes packed =
      RIDOD_TRY(write_packed_bundle(pending_pieces_, *codec_, chunk_size_, limits_, std::nullopt, chunk_progress));
  BundleRecord& record = bundles_[output_bundle_];
  // The cast loses nothing: packing has already refused a payload of 2^32 bytes or more.
  record.uncompressed_size = static_cast<std::uint32_t>(pending_size_);
  bundle_files_.push_back(OutputFile{bundle_file_path(record.name), std::move(packed)});
  // The pieces may be views into the copies, so both are kept until packing is done and then
  // dropped together.
  pending_pieces_.clear();
  pending_copies_.clear();
  pending_size_ = 0;
  output_open_ = false;
  return ok;
}

IoResult<PatchOutput> PatchWriter::finish_patch() && {
  return without_throwing_allocations([&]() -> IoResult<PatchOutput> {
    // Must come first: it sets the last bundle's uncompressed size, which is serialised below.
    RIDOD_TRY_VOID(close_output_bundle());
    if (!new_paths_.empty()) {
      // The new files are already in the records, so this lookup finds them as well as the old
      // ones.
      auto is_file = [this](std::uint64_t hash) { return files_.contains(hash); };
      path_section_ = RIDOD_TRY(rebuild_path_table(path_section_, new_paths_, is_file, *codec_, chunk_size_, limits_));
    }
    // Sizes are summed in 64 bits with overflow checks: counts and name
    // lengths here are bounded by max_records and u32 names, so the sum can
    // only overflow on a system with a narrower size type.
    std::uint64_t size = 8;
    auto add = [&](std::uint64_t n) {
      if (size > UINT64_MAX - n) return false;
      size += n;
      return true;
    };
    // A file record takes 20 bytes (8 + 4 + 4 + 4), a bundle record 8 plus its name, and the two
    // counts the initial 8. Three files, two bundles with 10-byte names and 100 path bytes make 8
    // + 60 + 100 + 36 = 204.
    bool fits = files_.size() <= UINT64_MAX / 20 && add(20 * static_cast<std::uint64_t>(files_.size())) &&
                add(path_section_.size());
    for (const auto& bundle : bundles_) fits = fits && add(8) && add(bundle.name.size());
    if (!fits) return fail(invalid_data("serialized bundle records overflow"));
    if (size > limits_.max_read_len) return fail(invalid_data("serialized index exceeds allocation limit"));
    Bytes index;
    RIDOD_TRY_VOID(reserve_fallibly(index, size));
    if (bundles_.size() > u32_max) return fail(invalid_data("bundle count overflow"));
    put_u32(index, static_cast<std::uint32_t>(bundles_.size()));
    for (const auto& bundle : bundles_) {
      if (bundle.name.size() > u32_max) return fail(invalid_data("name length overflow"));
      put_u32(index, static_cast<std::uint32_t>(bundle.name.size()));
      index.insert(index.end(), bundle.name.begin(), bundle.name.end());
      put_u32(index, bundle.uncompressed_size);
    }
    if (files_.size() > u32_max) return fail(invalid_data("file count overflow"));
    put_u32(index, static_cast<std::uint32_t>(files_.size()));
    // The field order and widths must match the 20 bytes per record counted above.
    for (const auto& file : files_) {
      put_u64(index, file.hash);
      put_u32(index, file.bundle_index);
      put_u32(index, file.offset);
      put_u32(index, file.size);
    }
    index.insert(index.end(), path_section_.begin(), path_section_.end());
    ChunkProgress chunk_progress;
    if (progress_) {
      chunk_progress = [&](std::uint64_t done, std::uint64_t count) { progress_(IndexChunksProgress{done, count}); };
    }
    PatchOutput output;
    // Passes the source header as template, so the index keeps its carried-over fields, while the
    // new bundles are written without one.
    output.index_bytes = RIDOD_TRY(write_packed_bundle(index, *codec_, chunk_size_, limits_, source_header_, chunk_progress));
    output.bundle_files = std::move(bundle_files_);
    output.touched_hashes.assign(touched_.begin(), touched_.end());
    // Sorted so that the result does not depend on the order in which the set yields its hashes.
    std::sort(output.touched_hashes.begin(), output.touched_hashes.end());
    output.source_index_sha256 = source_index_sha256_;
    return output;
  });
}

}  // namespace ridod::poe_bundle

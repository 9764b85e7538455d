// The patch writer: turns replacements of game files and new game files
// into new bundles plus a new index, entirely in memory, without touching
// a byte of the game's own bundles.
//
// New contents are packed in call order into new bundles named
// "LibGGPK3/0", "LibGGPK3/1", ... (skipping reserved names and names the
// index already has, without regard to ASCII case); a content never
// straddles two bundles, and a bundle is closed and packed when the next
// content would push it past the output limit. The index keeps every
// source bundle and record; replaced files are pointed at their new
// place, new files are appended and named in a rebuilt path table. An
// empty patch gives an index whose payload is the source payload.
//
// A content is copied into the writer unless the caller says it outlives
// the writer (`ContentLife::outlives_writer`): its bytes are then read
// where they lie when the bundle is packed, and must stay as they are
// until `finish_patch` returns.
//
// The output limit is the effective one of `effective_output_bundle_limit`,
// so every bundle written reads back under the same limits. Nothing is
// written to disk here: after an error the writer is dropped and the
// caller abandons the whole patch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "games/poe_bundle/bundle_file.hpp"
#include "games/poe_bundle/bundle_index.hpp"
#include "games/poe_bundle/client_files.hpp"
#include "games/poe_bundle/packed_bundle.hpp"
#include "games/poe_bundle/records.hpp"

namespace ridod::poe_bundle {

inline constexpr std::uint64_t patch_chunk_size = 262'144;
inline constexpr std::uint64_t patch_output_limit = 209'715'200;
inline constexpr std::string_view new_bundle_prefix = "LibGGPK3/";

struct BundleChunksProgress {
  std::uint64_t bundle_number = 0;
  std::uint64_t done = 0;
  std::uint64_t count = 0;
  friend bool operator==(const BundleChunksProgress&, const BundleChunksProgress&) = default;
};
struct IndexChunksProgress {
  std::uint64_t done = 0;
  std::uint64_t count = 0;
  friend bool operator==(const IndexChunksProgress&, const IndexChunksProgress&) = default;
};
using PatchProgress = std::variant<BundleChunksProgress, IndexChunksProgress>;
using PatchProgressObserver = std::function<void(const PatchProgress&)>;

struct OutputFile {
  std::string relative_path;
  Bytes bytes;
};

struct PatchOutput {
  std::vector<OutputFile> bundle_files;
  Bytes index_bytes;
  std::vector<std::uint64_t> touched_hashes;
  Sha256Bytes source_index_sha256{};
};

enum class ContentLife : std::uint8_t { copied, outlives_writer };

class PatchWriter {
public:
  IoResult<void> reserve_bundle_name(std::string_view name);
  void set_progress(PatchProgressObserver observer) { progress_ = std::move(observer); }
  IoResult<void> replace_virtual_file(std::string_view path, ByteView content,
                                      ContentLife life = ContentLife::copied);
  IoResult<void> add_new_virtual_file(std::string_view path, ByteView content,
                                      ContentLife life = ContentLife::copied);
  // Consumes the writer.
  IoResult<PatchOutput> finish_patch() &&;

  std::uint64_t output_bundle_limit() const { return output_bundle_limit_; }
  const Sha256Bytes& source_index_sha256() const { return source_index_sha256_; }

private:
  friend IoResult<PatchWriter> open_source_index(const StagedClientView&, const ChunkCodec&, std::uint64_t,
                                                 std::uint64_t, const ReadLimits&);
  struct Placement {
    std::uint32_t bundle = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };
  explicit PatchWriter(const ChunkCodec& codec) : codec_(&codec) {}
  IoResult<Placement> place_in_output_bundle(ByteView content, ContentLife life);
  IoResult<void> close_output_bundle();
  bool name_taken(std::string_view candidate) const;

  bool output_open_ = false;
  std::uint64_t output_bundle_ = 0;
  std::vector<BundleRecord> bundles_;
  FileRecordMap files_;  // index order, found by hash
  Bytes path_section_;
  std::vector<OutputFile> bundle_files_;
  // The open bundle's payload: its pieces in order, the copies the writer
  // keeps of contents that do not outlive it, and their total size.
  std::vector<ByteView> pending_pieces_;
  std::vector<Bytes> pending_copies_;
  std::uint64_t pending_size_ = 0;
  const ChunkCodec* codec_;
  std::unordered_set<std::uint64_t> touched_;
  std::set<std::string> reserved_names_;
  Sha256Bytes source_index_sha256_{};
  ReadLimits limits_{};
  std::uint64_t chunk_size_ = 0;
  std::uint64_t output_bundle_limit_ = 0;
  std::set<std::string> new_paths_;
  PatchProgressObserver progress_;
  HeaderTemplate source_header_{};
};

// Loads "Bundles2/_.index.bin" through the staged view as the writer's
// starting state. The codec must outlive the writer.
IoResult<PatchWriter> open_source_index(const StagedClientView& view, const ChunkCodec& codec,
                                        std::uint64_t chunk_size, std::uint64_t output_limit,
                                        const ReadLimits& limits);

}  // namespace ridod::poe_bundle

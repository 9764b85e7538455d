// Path of Exile client folders for tests, made from a declarative
// description: bundles holding named game files, the index listing them,
// a path table whose folder programs use base mode, and Languages tables.
// No game data is involved: every byte is made here.
//
// The bundles are written by this file's own packer (stored Mermaid
// blocks, one chunk table), not by the library under test, so the readers
// are tested against an independent writer; only the path hash is shared.
// Tiny chunk sizes and `ReadLimits` reach the multi-chunk and limit paths
// with small files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ridod::testing::poe {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text);

struct FixtureFile {
  std::string path;  // virtual path, '/' separated
  std::string content;
};

struct FixtureBundle {
  std::string name;  // e.g. "Data/Base", stored as Bundles2/<name>.bundle.bin
  std::vector<FixtureFile> files;
  std::uint32_t chunk_size = 262'144;
};

// How the fixture codes each chunk: as our encoder does (stored blocks),
// or as a compressed Kraken stream (LZ matches where they pay, the rest
// stored) that only the game's decoder reads.
enum class ChunkForm { stored, kraken_lz };

// The chunk form comes last: descriptions written as {bundles, index chunk
// size, path chunk size} keep their meaning.
struct ClientDescription {
  std::vector<FixtureBundle> bundles;
  std::uint32_t index_chunk_size = 262'144;
  std::uint32_t path_chunk_size = 262'144;
  // Bytes 16..19 and 44..59 of the index bundle's header, which readers
  // never interpret and writers carry over.
  std::uint32_t index_header_unnamed = 7;
  std::uint8_t index_header_tail_fill = 0x5A;
  ChunkForm chunk_form = ChunkForm::stored;
};

// A stored-block Mermaid stream of `bytes` (one two-byte header per
// 262,144 bytes).
Bytes stored_mermaid_stream(const Bytes& bytes);

// A Kraken stream of `bytes`: per 262,144-byte block one compressed
// quantum when it comes out smaller, else a stored block. A quantum's
// sub-chunks (131,072 bytes each) are LZ streams whose matches all repeat
// the bytes eight back (literals and commands stored as they are), or
// stored sub-chunks where that does not pay. Every block compresses when
// its data holds enough runs that repeat at a distance of eight.
Bytes kraken_lz_stream(const Bytes& bytes);

// The number of chunks of a bundle file whose first block is compressed
// (not a stored block): what a test checks to know the game's decoder ran.
std::size_t count_compressed_chunks(const Bytes& bundle);

// A bundle of `payload` cut into `chunk_size` chunks, each a stored stream
// (or a Kraken stream).
Bytes pack_stored_bundle(const Bytes& payload, std::uint32_t chunk_size, std::uint32_t unnamed = 1,
                         std::uint8_t tail_fill = 0, ChunkForm form = ChunkForm::stored);

// The path table section (folder count, records, path bundle) for paths.
Bytes build_path_section(const std::vector<std::string>& paths, std::uint32_t chunk_size,
                         ChunkForm form = ChunkForm::stored);
// The decoded stream of that section's path bundle.
Bytes build_path_payload(const std::vector<std::string>& paths);

// The decoded index payload of a description.
Bytes build_index_payload(const ClientDescription& description);

// Writes Bundles2/_.index.bin and every bundle below `folder`.
void write_client(const std::filesystem::path& folder, const ClientDescription& description);

// Languages rows in the game's order; `serialize_languages` writes them in
// the file format, independently of the library's writer.
struct FixtureLanguage {
  std::uint32_t index = 0;
  std::u16string name;
  std::u16string native_name;
  std::u16string tag;
  std::u16string alt_tag;
  std::uint32_t value1 = 0;
  std::uint32_t flag = 1;
  std::uint32_t value3 = 0;
};
std::vector<FixtureLanguage> standard_languages();
Bytes serialize_languages(const std::vector<FixtureLanguage>& rows, bool trailer);

}  // namespace ridod::testing::poe

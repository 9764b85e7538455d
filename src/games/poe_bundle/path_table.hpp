// The path table: the last section of the index payload, naming every game
// file by listing, per virtual folder, the full paths of its files as a
// small prefix program. The section is a u32 folder count, one 20-byte
// record per folder (hash, payload offset, payload size, recursive size)
// in depth-first pre-order, and a bundle whose decoded stream holds the
// folders' programs back to back.
//
// A program is a sequence of u32 opcodes: 0 toggles base mode (switching
// it on empties the base list); n >= 1 is followed by a NUL-ended UTF-8
// text, expanded with base entry n - 1 as prefix (or none), and appended to
// the base list in base mode or emitted as a path otherwise. Decoding is
// bounded whatever the input: 67,108,864 expanded bytes and 1,000,000
// entries (base entries charged too), base chains 128 deep.
//
// The rebuild adds new files to a table without disturbing what is there:
// it checks every invariant of the old table first (contiguous payloads,
// subtrees nested in their parents, the root spanning everything, depth,
// unique hashes), places each new path under its folders (creating the
// missing ones), refuses a path that runs through a file or names a folder,
// and then writes each folder's old program byte for byte, followed, where
// it gains files, by two zero opcodes (which empty the base list) and one
// opcode-1 entry per new path. Both output areas are sized and bounded by
// `max_read_len` before they are reserved.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "games/poe_bundle/bundle_file.hpp"
#include "games/poe_bundle/records.hpp"

namespace ridod::poe_bundle {

inline constexpr std::uint64_t path_table_byte_budget = 67'108'864;
inline constexpr std::uint64_t path_table_entry_budget = 1'000'000;

IoResult<std::vector<std::string>> decode_path_prefix_program(ByteView payload);

IoResult<void> validate_new_virtual_path(std::string_view path);

// Whether a hash is the path hash of a virtual file (existing or added).
using FileHashLookup = std::function<bool(std::uint64_t hash)>;

IoResult<Bytes> rebuild_path_table(ByteView section, const std::set<std::string>& new_paths,
                                   const FileHashLookup& is_file_hash, const ChunkCodec& codec,
                                   std::uint64_t chunk_size, const ReadLimits& limits);

}  // namespace ridod::poe_bundle

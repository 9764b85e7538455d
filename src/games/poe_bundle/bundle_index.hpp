// The bundle index "Bundles2/_.index.bin": the table of contents of the
// client's bundles. It is itself a bundle; its decoded payload lists every
// bundle (name, decoded size), every game file by the hash of its path
// (bundle, offset, size), the path records of the path table, and the
// path table's own bundle, which must end exactly at the payload's end.
//
// Loading checks every record before keeping it: names are UTF-8 and
// relative bundle paths, every file lies inside its bundle (offset + size
// taken in 64 bits, so a wrapping sum is still caught), no two files share
// a hash, and every path record lies inside the path bundle. Each count is
// tested with `read_count` before its list or map is reserved, so a false
// count cannot make the loader reserve more than the payload can fill. A
// failed load leaves nothing behind.
//
// `path_hash` is MurmurHash64A with the seed 0x1337B33F over the path
// after full Unicode lowercasing; paths differing only in letter case find
// the same file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "games/poe_bundle/bundle_file.hpp"
#include "games/poe_bundle/client_files.hpp"
#include "games/poe_bundle/file_record_map.hpp"
#include "games/poe_bundle/records.hpp"

namespace ridod::poe_bundle {

inline constexpr std::string_view index_path = "Bundles2/_.index.bin";
inline constexpr std::uint64_t empty_path_hash = 0xF42A94E69CFF42FEull;

struct BundleRecord {
  std::string name;
  std::uint32_t uncompressed_size = 0;
  friend bool operator==(const BundleRecord&, const BundleRecord&) = default;
};

struct PathRepRecord {
  std::uint64_t hash = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t recursive_size = 0;
  friend bool operator==(const PathRepRecord&, const PathRepRecord&) = default;
};

struct BundleIndex {
  ClientSource source;
  std::vector<BundleRecord> bundles;
  FileRecordMap files;  // by path hash, in index order
  std::vector<PathRepRecord> path_reps;
  std::uint64_t path_bundle_offset = 0;
};

std::uint64_t murmur_hash64a(ByteView bytes, std::uint64_t seed);
std::uint64_t path_hash(std::string_view path);

// "Bundles2/" + name + ".bundle.bin"
std::string bundle_file_path(std::string_view bundle_name);

IoResult<BundleIndex> load_bundle_index(const ClientSource& source);
// The same, keeping the source itself (a staged view's bytes move into the
// index instead of being copied).
IoResult<BundleIndex> load_bundle_index(ClientSource&& source);

// The file's bytes, none when no record has the path's hash, or an error.
IoResult<std::optional<Bytes>> read_virtual_file(const BundleIndex& index, std::string_view path,
                                                 const ChunkDecodeHook& on_decode = {});

// What the index payload holds, parsed and checked; the files go into the
// caller's map.
struct ParsedIndex {
  std::vector<BundleRecord> bundles;
  std::vector<PathRepRecord> path_reps;
  std::uint64_t files_end = 0;  // position after the last file record
  std::uint64_t path_bundle_offset = 0;
};

// Parses and validates the decoded index payload.
IoResult<ParsedIndex> parse_index_payload(ByteView payload, const ReadLimits& limits, FileRecordMap& files);

}  // namespace ridod::poe_bundle

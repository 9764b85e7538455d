// The proof with which the managed mods carry a signed mod library from a
// block release into their own files, checked again against the accepted
// block list before it is trusted; and the metadata record kept beside a
// cached language package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/block_manifest/block_list.hpp"
#include "content_rules/submitted_documents.hpp"
#include "core/json/json.hpp"

namespace ridod::block_manifest {

struct LibraryProof {
  ChannelField channel;
  std::string key_id;
  std::uint64_t seq = 0;
  std::string raw;
  std::string signature;
  friend bool operator==(const LibraryProof&, const LibraryProof&) = default;
};
const json::RecordForm<LibraryProof>& json_record(json::Tag<LibraryProof>);

std::string write_library_proof(const LibraryProof& proof);
Result<LibraryProof, std::string> read_library_proof(std::string_view text);

inline constexpr std::uint64_t library_proof_raw_cap = 4194304;

// The library document when the proof is still backed by accepted.json
// (read afresh) at the local clock; none otherwise.
std::optional<content_rules::VerifiedLibrary> verify_library_proof(const BlockListState* state,
                                                                    const LibraryProof& proof,
                                                                    std::string_view game_key, Instant local_now);

// The metadata of one cached language package; "package" is its owner's
// record, kept as given.
struct Cached {
  std::uint32_t schema_version = 0;
  std::string version;
  std::string sha256;
  std::optional<json::Value> package;
};
const json::RecordForm<Cached>& json_record(json::Tag<Cached>);
std::string write_cached_package_record(const Cached& record);
Result<Cached, std::string> read_cached_package_record(std::string_view text);

}  // namespace ridod::block_manifest

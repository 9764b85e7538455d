/*
 * Turns two small records into JSON text and back, and decides whether a stored library proof
 * still holds. A proof is first compared with the caller's state and the size limits, then with
 * the block list loaded again from storage, and last its raw text and signature are checked with a
 * key taken from that list. Every refusal gives the same empty result, so a caller cannot tell the
 * reasons apart.
 */
#include "commands/block_manifest/library_proof.hpp"

namespace ridod::block_manifest {

const json::RecordForm<LibraryProof>& json_record(json::Tag<LibraryProof>) {
  // With snake casing key_id stays "key_id" in the text, unlike records declared without it, whose
  // permission_groups is written permissionGroups.
  static const auto declared = json::RecordForm<LibraryProof>("LibraryProof", json::Casing::snake)
                               .field("channel", &LibraryProof::channel)
                               .field("key_id", &LibraryProof::key_id)
                               .field("seq", &LibraryProof::seq)
                               .field("raw", &LibraryProof::raw)
                               .field("signature", &LibraryProof::signature);
  return declared;
}

std::string write_library_proof(const LibraryProof& proof) {
  auto text = json::to_json_text(proof);
  // A failed write comes back as an empty string, which read_library_proof cannot take for a
  // proof, since empty text is no JSON value.
  return text ? std::move(*text) : std::string();
}

Result<LibraryProof, std::string> read_library_proof(std::string_view text) {
  auto read = json::from_text<LibraryProof>(text);
  if (!read) return fail(read.error().display());
  return std::move(*read);
}

std::optional<content_rules::VerifiedLibrary> verify_library_proof(const BlockListState* state,
                                                                    const LibraryProof& proof,
                                                                    std::string_view game_key, Instant local_now) {
  if (!state) return std::nullopt;
  // These cheap comparisons come before the stored list is read. Raw text of exactly 4194304 bytes
  // passes, one byte more is refused.
  if (proof.channel.value != state->channel() || proof.raw.size() > library_proof_raw_cap ||
      proof.signature.size() > block_signature_cap)
    return std::nullopt;
  // The stored list, not the one in memory.
  auto loaded = load_accepted_block_list(*state);
  // A load that fails and a load that finds no list both end here.
  if (!loaded || !*loaded) return std::nullopt;
  const auto& list = **loaded;
  // The expiry instant itself no longer counts: a list expiring at T is refused when local_now
  // equals T.
  if (!(local_now < list.expires_at()) || list.is_disabled(game_key)) return std::nullopt;
  const auto key = find_library_signing_key(list.manifest().keys, game_key, proof.key_id);
  if (!key) return std::nullopt;
  // The game comes from the caller, as the proof has no member for it, while seq is the proof's
  // own claim and is handed to the check.
  auto library = content_rules::check_mods_library_document(content_rules::as_bytes(proof.raw), proof.signature, *key,
                                                            game_key, proof.seq);
  if (!library) return std::nullopt;
  return std::move(*library);
}

const json::RecordForm<Cached>& json_record(json::Tag<Cached>) {
  // The defaulted members may be absent from the text: schema_version then stays 0 and package
  // stays empty.
  static const auto declared = json::RecordForm<Cached>("Cached")
                               .field("schema_version", &Cached::schema_version, json::FieldOptions{.defaulted = true})
                               .field("version", &Cached::version)
                               .field("sha256", &Cached::sha256)
                               .field("package", &Cached::package, json::FieldOptions{.defaulted = true});
  return declared;
}

std::string write_cached_package_record(const Cached& record) {
  auto text = json::to_json_text(record);
  return text ? std::move(*text) : std::string();
}

Result<Cached, std::string> read_cached_package_record(std::string_view text) {
  auto read = json::from_text<Cached>(text);
  if (!read) return fail(read.error().display());
  auto record = std::move(*read);
  // A package written as null is no package.
  if (record.package && record.package->is_null()) record.package.reset();
  return record;
}

}  // namespace ridod::block_manifest

/*
 * Judges a stored library proof against the block list and, if it holds, rebuilds the library it
 * proves to find one item's install view. The bytes are split into a JSON document and its tail,
 * verified, and combined with the caller's artifacts; each step must succeed before the next one
 * runs.
 */
#include "blocks/managed/library/proven_library_item.hpp"

#include "commands/block_manifest/library_proof.hpp"
#include "core/json/text_reader.hpp"

namespace ridod::managed {

namespace {

using payload::TaskError;

enum class ProofRead : std::uint8_t { read, trailing, unreadable };

// The proof document and what follows it: a document followed by anything
// but JSON white space is refused as a whole, one that is no proof cannot
// be judged at all.
std::pair<ProofRead, std::optional<block_manifest::LibraryProof>> read_proof_document(std::string_view bytes) {
  json::TextReader reader(bytes);
  if (!reader.value(json::DuplicateKeys::refuse)) return {ProofRead::unreadable, std::nullopt};
  const std::size_t end = reader.index();
  const bool trailing = !reader.end();
  auto proof = block_manifest::read_library_proof(bytes.substr(0, end));
  if (!proof) return {ProofRead::unreadable, std::nullopt};
  // Judged after the parse, so a document that is no proof stays unreadable even when text follows
  // it.
  if (trailing) return {ProofRead::trailing, std::nullopt};
  return {ProofRead::read, std::move(*proof)};
}

}  // namespace

Result<std::optional<LibraryInstallView>, TaskError> resolve_proven_library_item(
    std::string_view game_key, const ProofBlock& block, const std::string& item_id, const Artifact& expected,
    std::string_view proof_bytes, const ProofAuthority& authority) {
  using Answer = std::optional<LibraryInstallView>;
  // Tested before the bytes are read: a game whose library lacks the item gets an empty answer,
  // not `failed`, even for unreadable bytes.
  if (!block.library || !block.library->items.contains(item_id)) return Answer{};
  auto [read, proof] = read_proof_document(proof_bytes);
  if (read == ProofRead::unreadable) return fail(TaskError::failed);
  if (read == ProofRead::trailing) return Answer{};
  const auto proven = block_manifest::verify_library_proof(authority.block_list, *proof, game_key, authority.local_now);
  if (!proven) return Answer{};
  const auto library = build_artifact_library(game_key, proven->items, block.artifacts);
  const auto found = library.items.find(item_id);
  if (found == library.items.end() || found->second.identity() != expected) return Answer{};
  return Answer(build_library_install_view(found->second));
}

}  // namespace ridod::managed

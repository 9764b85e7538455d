// The two signed JSON documents of a block release besides the page
// package: game.json (the game description inside a signed header) and
// library.json (the game's mods library, no header).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "content_rules/game_description/description_model.hpp"
#include "content_rules/release_files.hpp"
#include "core/json/value.hpp"

namespace ridod::content_rules {

struct VerifiedLibrary {
  std::string kind;
  std::uint64_t schema = 0;
  std::string game;
  std::uint64_t seq = 0;
  std::string issued_at;
  std::vector<json::Value> items;  // kept as given; their form belongs to the mod features
};

inline constexpr std::size_t max_library_items = 1000;

// library.json, signed by the release key, for the game and the library
// sequence number that the signed block list admits.
SubmissionResult<VerifiedLibrary> check_mods_library_document(std::span<const std::uint8_t> bytes,
                                                              std::string_view signature_text,
                                                              const MinisignKeyInfo& release_key,
                                                              std::string_view expected_game_key,
                                                              std::uint64_t expected_seq);

// game.json up to its description: the signature, the signed header
// ("game-description"), and a body holding exactly the key "definition".
// Reading and checking the description itself is the game description
// rules' part.
struct SubmittedGameEnvelope {
  Header header;
  json::Value definition;
};
SubmissionResult<SubmittedGameEnvelope> check_submitted_game_envelope(std::span<const std::uint8_t> bytes,
                                                                      std::string_view signature_text,
                                                                      const MinisignKeyInfo& release_key,
                                                                      std::string_view expected_game_key);

// game.json whole: the envelope above, then the description read with the
// path of the failing value and validated, and its game key equal to the
// release's. `definition` keeps the checked description as signed, for
// callers that look at its members by name.
struct SubmittedGameDocument {
  Header header;
  GameDescription description;
  json::Value definition;
};
SubmissionResult<SubmittedGameDocument> check_submitted_game_document(std::span<const std::uint8_t> bytes,
                                                                      std::string_view signature_text,
                                                                      const MinisignKeyInfo& release_key,
                                                                      std::string_view expected_game_key);

}  // namespace ridod::content_rules

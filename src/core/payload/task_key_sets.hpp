// The key sets of three records shared with other features: the accepted
// state of a signed source (which refuses keys it does not list), the facts
// of a game installation (which skips them) and the activation states of a
// game mod fact. Each matcher compares exactly: same length, same bytes.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/json/enum_identifiers.hpp"
#include "core/json/json.hpp"

namespace ridod::payload {

// "schema" 0, "seq" 1, "sha256" 2, "accepted_at" 3, "disabled" 4,
// "revoked_keys" 5, "signed" 6; any other key is the unknown-field error
// naming the seven.
json::JsonResult<std::size_t> match_accepted_key(std::string_view key);

// "installId" 0, "current" 1, "region" 2, "gameDir" 3, "channel" 4,
// "clientBuild" 5, "localization" 6; any other key is 7: its value is read
// past and dropped.
inline constexpr std::size_t install_facts_ignored = 7;
std::size_t match_install_facts_key(std::string_view key);

// "active", "pending", "unsupportedBuild", "blocked"; any other text is
// the unknown-variant error naming the four.
json::JsonResult<ManagedActivationState> read_managed_activation_state(std::string_view text);

}  // namespace ridod::payload

// The cloud-save credential: the short-lived token for the audience
// "lanternhall-save-backup" that the maker's API service issues to the
// signed-in player, and that the cloud-save control plane takes as its
// bearer token. The player's own sign-in token never goes to the control
// plane.
//
// What it promises:
// - One POST to "/users/tools/credentials" per call, with the session's
//   bearer token (never logged), nothing retried; the credential is held
//   in memory by the caller only.
// - The sign-in is read under its lock three times (before, at the
//   snapshot, after the answer) and never across the network call; a
//   sign-out or another account or generation in between gives
//   `session_changed` and the credential, if any, is dropped.
// - A renewed sign-in token in the answer reaches the sessions, for the
//   sign-in the request was made under.
// - The answer is classed into one failure kind (numbers fixed, 5 never
//   made) or the one ticket of the audience that passes the shape test.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/feedback/api_client.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::cloud_save_auth {

inline constexpr std::string_view save_backup_audience = "lanternhall-save-backup";
inline constexpr std::size_t max_credential_bytes = 8192;

struct Ticket {
  std::string aud;
  std::string credential;
  std::uint64_t expires_at = 0;  // Unix seconds
  friend bool operator==(const Ticket&, const Ticket&) = default;
};

const json::RecordForm<Ticket>& json_record(json::Tag<Ticket>);

enum class CredentialFailureKind : std::uint8_t {
  unavailable = 0,        // 429 or 5xx without a usable Retry-After
  unavailable_after = 1,  // the same with one
  unauthorized = 2,
  session_changed = 3,
  no_credential = 4,
  failed = 6,
};

struct CredentialFailure {
  CredentialFailureKind kind = CredentialFailureKind::failed;
  std::uint16_t status = 0;          // unavailable kinds
  std::uint32_t delay_seconds = 0;   // unavailable_after
  friend bool operator==(const CredentialFailure&, const CredentialFailure&) = default;
};

using CredentialResult = Result<Ticket, CredentialFailure>;

// Unexpired at `now` (Unix seconds, negative taken as 0), at most 8192
// bytes, exactly two ".", and only ASCII letters, digits, "-", "." and "_".
bool check_credential_shape(const Ticket& ticket, std::int64_t now);

// Classes an answer of the credentials service (pure, for tables).
CredentialResult classify_credential_answer(const feedback::ApiResponse& answer, std::int64_t now);

// The whole exchange for the sign-in (`account_id`, `generation`) the caller
// works for. `sessions` null means the sign-in state is not set up.
// Blocks the calling thread for the exchange (10 s at most).
CredentialResult fetch_cloud_save_credential(const std::shared_ptr<sessions::Sessions>& sessions,
                                             std::uint64_t account_id, std::uint64_t generation,
                                             std::string api_base = feedback::built_api_base());

}  // namespace ridod::cloud_save_auth

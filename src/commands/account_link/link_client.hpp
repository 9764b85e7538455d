// The five requests of the maker's account-link API and the classing of
// their answers.
//
// Each request is one call of the shared API request layer
// (`send_account_link_api_request`), which refuses a bad token,
// installation id or request id before anything is sent, caps the answer
// at 64 KiB and hands a renewed sign-in token of a 2xx answer to the
// sessions. This unit turns the answer into the operation's record or a
// `LinkError`:
// - 2xx: the body is read as the record (204 as "null") and checked
//   (address, request id, poll delay, zero-offset times, token rules);
//   a body that does not give the record is INVALID_RESPONSE, no status;
// - any other status: the error envelope's "code" is taken only when the
//   status allows it, otherwise INVALID_RESPONSE; the error carries the
//   status, and for 429 and 503 the Retry-After seconds when the header is
//   nothing but ASCII digits that fit in 64 bits;
// - a send that fails is OFFLINE, an oversized answer INVALID_RESPONSE,
//   a refused input INVALID_REQUEST, no sign-in SIGNED_OUT.
// The client keeps nothing, logs nothing and never writes the token
// anywhere; the caller's stop token abandons a request under way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/account_link/link_records.hpp"
#include "commands/feedback/api_client.hpp"
#include "core/base/result.hpp"

namespace ridod::account_link {

// The official website host the authorization page must be on.
inline constexpr std::string_view poe_website_host = "www.pathofexile.com";

struct LinkCallInputs {
  feedback::ApiClientHandle api;  // attached to the sign-in, with the guard's stop token
  std::optional<std::string> access_token;
  std::string install_id;
};

Result<Grant, LinkError> request_link_authorization(const LinkCallInputs& inputs);
Result<Poll, LinkError> poll_link_authorization(const LinkCallInputs& inputs, std::string_view request_id);
Result<Token, LinkError> refresh_link_token(const LinkCallInputs& inputs);
Result<Binding, LinkError> fetch_link_binding(const LinkCallInputs& inputs);
Result<void, LinkError> delete_link_binding(const LinkCallInputs& inputs);

// The body of a 2xx answer ("null" for 204), or the error the answer means.
Result<std::string, LinkError> classify_link_answer(const Result<feedback::ApiResponse, feedback::ApiError>& answer);
// Retry-After as seconds: ASCII digits only, fitting 64 bits.
std::optional<std::uint64_t> read_retry_seconds(std::string_view header);

// The checks of a parsed answer.
bool is_allowed_authorize_url(std::string_view address);
bool is_valid_request_id(std::string_view id);
Result<void, LinkError> check_grant(const Grant& grant);
Result<void, LinkError> validate_token_reply(const Token& token);
Result<void, LinkError> check_binding(const Binding& binding);

}  // namespace ridod::account_link

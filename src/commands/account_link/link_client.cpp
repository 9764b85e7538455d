/*
 * Sends the account-link requests and turns their answers into checked records or a LinkError. An
 * operation goes through send, which needs an access token and passes the raw answer to
 * classify_link_answer; the body of a successful answer is then parsed and checked before the
 * caller sees it. The first step that fails ends the operation with its error. No state is kept
 * between calls, so the caller decides on retries.
 */
#include "commands/account_link/link_client.hpp"

#include <algorithm>
#include <limits>

#include "core/http/url.hpp"
#include "core/text/unicode.hpp"

namespace ridod::account_link {
namespace {

using feedback::AccountLinkRequest;
using feedback::AccountLinkRequestKind;

// Covers both control ranges and the listed Unicode spaces. U+0085 falls in the second control
// range and U+2003 in the range of the default case, while U+200B is in neither and passes.
bool is_control_or_white_space(char32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case 0x20: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Not empty, valid UTF-8, no control character and no white space.
bool is_printable_text(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t at = 0; at < text.size();) {
    // The loop has no step of its own and relies on next_utf8_scalar to move `at` past the
    // character it read.
    const auto cp = text::next_utf8_scalar(text, at);
    if (!cp || is_control_or_white_space(*cp)) return false;
  }
  return true;
}

// Which codes a status allows, and whether Retry-After counts.
bool status_allows(std::uint16_t status, Code code) {
  // A known code under the wrong status does not count: rate_limited passes with 429 but not with
  // 500, and the caller then keeps INVALID_RESPONSE.
  switch (status) {
    case 400: return code == Code::invalid_request;
    case 401: return code == Code::credential_invalid;
    case 404: return code == Code::not_bound || code == Code::authorization_not_found;
    case 409: return code == Code::reauth_required;
    case 429: return code == Code::rate_limited || code == Code::upstream_rate_limited;
    case 500: return code == Code::internal;
    case 502: return code == Code::upstream_rejected;
    case 503: return code == Code::upstream_unavailable || code == Code::link_unavailable;
    default: return false;
  }
}

Result<std::string, LinkError> send(const LinkCallInputs& inputs, const AccountLinkRequest& request) {
  // Without a token the operation ends here and no request is made.
  if (!inputs.access_token) return fail(link_error(Code::signed_out));
  auto answer = feedback::send_account_link_api_request(inputs.api, request, *inputs.access_token, inputs.install_id);
  return classify_link_answer(answer);
}

template <class T>
Result<T, LinkError> read_reply(std::string_view body) {
  auto read = json::from_text<T>(body);
  if (!read) return fail(link_error(Code::invalid_response));
  return std::move(*read);
}

}  // namespace

std::optional<std::uint64_t> read_retry_seconds(std::string_view header) {
  // An empty header means no wait was given, which differs from "0", a wait of zero seconds.
  if (header.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : header) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161 a next digit 5 gives
    // exactly the 64-bit maximum and passes; with 6 the bound drops to 1844674407370955160 and the
    // header is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<std::string, LinkError> classify_link_answer(const Result<feedback::ApiResponse, feedback::ApiError>& answer) {
  if (!answer) {
    switch (answer.error()) {
      case feedback::ApiError::invalid_request: return fail(link_error(Code::invalid_request));
      case feedback::ApiError::too_large: return fail(link_error(Code::invalid_response));
      case feedback::ApiError::network: return fail(link_error(Code::offline));
    }
    // Reached when the error is none of the values named in the switch; it is then treated like a
    // failed send.
    return fail(link_error(Code::offline));
  }
  const auto& response = *answer;
  if (response.status >= 200 && response.status <= 299) {
    // The literal lets a 204 go through the same JSON parsing as other bodies, and
    // delete_link_binding accepts it as null.
    if (response.status == 204) return std::string("null");
    return response.body;
  }
  // Starts from INVALID_RESPONSE and replaces it only when the body is an object whose "code" is a
  // known string allowed for this status.
  LinkError error{Code::invalid_response, response.status, std::nullopt};
  if (auto body = json::from_text<json::Value>(response.body); body && body->is_object()) {
    if (const json::Value* code = body->as_object().find("code"); code != nullptr && code->is_string()) {
      if (auto named = match_link_error_code_name(code->as_string()); named && status_allows(response.status, *named)) {
        error.code = *named;
      }
    }
  }
  // A header that does not parse leaves retry_seconds empty, so the caller sees the same error as
  // without one.
  if ((response.status == 429 || response.status == 503) && response.retry_after) {
    error.retry_seconds = read_retry_seconds(*response.retry_after);
  }
  return fail(error);
}

bool is_allowed_authorize_url(std::string_view address) {
  const std::string prefix = "https://" + std::string(poe_website_host) + "/";
  // The slash in the prefix ends the host, so a longer host name that merely begins with the same
  // text does not match. At least one character must follow the slash.
  if (address.size() <= prefix.size() || !address.starts_with(prefix)) return false;
  // URL parsers differ on a backslash and some read it as a slash, so such an address is refused
  // before parsing.
  if (address.find('\\') != std::string_view::npos || !is_printable_text(address)) return false;
  const auto url = http::parse_url(address);
  if (!url) return false;
  // Checks the parsed parts as well as the prefix, so a port or user name in the address is
  // refused.
  return url->scheme == "https" && url->host == poe_website_host && !url->port && url->username.empty() &&
         url->password.empty();
}

bool is_valid_request_id(std::string_view id) {
  // The limit of 256 counts bytes, which equals characters here because the loop admits ASCII
  // only.
  if (id.empty() || id.size() > 256) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<void, LinkError> check_grant(const Grant& grant) {
  // The address is checked first and has its own error code; the other defects of a grant all give
  // INVALID_RESPONSE. A poll delay of 600000 ms, ten minutes, is the longest accepted.
  if (!is_allowed_authorize_url(grant.authorize_url)) return fail(link_error(Code::invalid_authorize_url));
  if (!is_valid_request_id(grant.request_id) || grant.poll_after_ms < 1 || grant.poll_after_ms > 600000 ||
      !is_zero_offset_rfc3339(grant.expires_at)) {
    return fail(link_error(Code::invalid_response));
  }
  return ok;
}

Result<void, LinkError> validate_token_reply(const Token& token) {
  // An empty scope list passes, since all_of is true for no elements; an empty entry in the list
  // does not.
  const bool scope_ok = token.scope.size() <= 128 && std::all_of(token.scope.begin(), token.scope.end(), [](const auto& s) {
                          return !s.empty() && s.size() <= 256;
                        });
  const bool accepted = token.token_type == "bearer" && is_printable_text(token.access_token) &&
                  is_zero_offset_rfc3339(token.expires_at) && is_zero_offset_rfc3339(token.renew_at) &&
                  is_zero_offset_rfc3339(token.refresh_expires_at) && !token.account.name.empty() &&
                  !token.client.client_id.empty() && !token.client.contact.empty() && scope_ok;
  if (!accepted) return fail(link_error(Code::invalid_response));
  return ok;
}

Result<void, LinkError> check_binding(const Binding& binding) {
  // An unbound answer needs no further fields. A bound one must carry the account name and both
  // time stamps.
  if (!binding.bound) return ok;
  const bool ok_bound = binding.account && !binding.account->name.empty() && binding.refresh_expires_at &&
                        is_zero_offset_rfc3339(*binding.refresh_expires_at) && binding.bound_at &&
                        is_zero_offset_rfc3339(*binding.bound_at);
  if (!ok_bound) return fail(link_error(Code::invalid_response));
  return ok;
}

Result<Grant, LinkError> request_link_authorization(const LinkCallInputs& inputs) {
  auto body = RIDOD_TRY(send(inputs, AccountLinkRequest{AccountLinkRequestKind::authorize, {}}));
  auto grant = RIDOD_TRY(read_reply<Grant>(body));
  RIDOD_TRY_VOID(check_grant(grant));
  return grant;
}

Result<Poll, LinkError> poll_link_authorization(const LinkCallInputs& inputs, std::string_view request_id) {
  if (!inputs.access_token) return fail(link_error(Code::signed_out));
  auto body = RIDOD_TRY(send(inputs, AccountLinkRequest{AccountLinkRequestKind::authorize_result, std::string(request_id)}));
  auto poll = RIDOD_TRY(read_reply<Poll>(body));
  if (poll.status == LinkPollStatus::done) {
    // Only a finished authorization must bring a token. For the other statuses the record is
    // returned without looking at one.
    if (!poll.token) return fail(link_error(Code::invalid_response));
    RIDOD_TRY_VOID(validate_token_reply(*poll.token));
  }
  return poll;
}

Result<Token, LinkError> refresh_link_token(const LinkCallInputs& inputs) {
  auto body = RIDOD_TRY(send(inputs, AccountLinkRequest{AccountLinkRequestKind::token_refresh, {}}));
  auto reply = RIDOD_TRY(read_reply<Reply>(body));
  RIDOD_TRY_VOID(validate_token_reply(reply.token));
  return std::move(reply.token);
}

Result<Binding, LinkError> fetch_link_binding(const LinkCallInputs& inputs) {
  auto body = RIDOD_TRY(send(inputs, AccountLinkRequest{AccountLinkRequestKind::get_binding, {}}));
  auto binding = RIDOD_TRY(read_reply<Binding>(body));
  RIDOD_TRY_VOID(check_binding(binding));
  return binding;
}

Result<void, LinkError> delete_link_binding(const LinkCallInputs& inputs) {
  auto body = RIDOD_TRY(send(inputs, AccountLinkRequest{AccountLinkRequestKind::delete_binding, {}}));
  auto value = json::from_text<json::Value>(body);
  // Success is JSON null, from a 204 or from another 2xx whose body is null. Any other body is
  // refused although the status was good.
  if (!value || !value->is_null()) return fail(link_error(Code::invalid_response));
  return ok;
}

}  // namespace ridod::account_link

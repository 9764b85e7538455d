// The client's redirect decision, apart from any transfer.
//
// Given the address just asked, the request method, the answer's status and
// Location header, how many redirects were already followed and the client
// profile, next_redirect says whether the answer is handed to the caller as
// it is, which request follows, or why the redirect is refused. The checks
// run in this order:
//   1. A profile that follows no redirect, a status other than 301, 302,
//      303, 307 or 308, or an answer without Location: the answer stands.
//   2. The Location is resolved against the current address by the URL
//      parser; one that does not parse is refused.
//   3. The profile's own rule sees the redirect first, so its refusal (and
//      whatever it logs) holds for every redirect it does not allow.
//   4. Only http and https are followed, and never from https to http.
//   5. One redirect more than the profile's count is too many.
// A 303 turns any method but HEAD into a GET without a body, and a 301 or
// 302 does so for a POST; every other request is sent again as it was.
// A redirect that leaves the origin (scheme, host or port differ) sends
// the next request without the caller's credentials (Authorization,
// Proxy-Authorization, Cookie), as browsers and curl do: a token given
// for one server must not reach whichever server it names next. The
// client keeps them dropped for the rest of the chain, even if it comes
// back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/client.hpp"
#include "core/http/url.hpp"

namespace ridod::http {

struct RedirectInput {
  const Url& current;
  std::string_view method;
  int status = 0;
  std::optional<std::string_view> location;
  // Redirects followed before this answer (0 for the first answer).
  std::size_t followed = 0;
};

enum class BodyAfterRedirect { keep, drop };
enum class CredentialsAfterRedirect { keep, drop };

struct NextRequest {
  Url url;
  std::string method;
  BodyAfterRedirect body = BodyAfterRedirect::keep;
  CredentialsAfterRedirect credentials = CredentialsAfterRedirect::keep;
};

// None: the answer is the caller's. A request: follow it. An error of kind
// redirect_refused or too_many_redirects: the request fails.
HttpResult<std::optional<NextRequest>> next_redirect(const RedirectInput& input, const ClientProfile& profile);

bool is_redirect_status(int status);

// Same scheme, host and port (the scheme's default port counted as given).
bool is_same_origin(const Url& a, const Url& b);

// The request headers that carry credentials and stay with their origin.
bool is_credential_header(std::string_view name);

}  // namespace ridod::http

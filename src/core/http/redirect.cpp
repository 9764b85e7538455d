/*
 * Works out what one HTTP answer leads to. The code holds no state between calls, so the caller
 * passes in the running redirect count and the current address each time. The first check that
 * applies returns at once, and the next request is built only when all of them have passed.
 */
#include "core/http/redirect.hpp"

#include <array>

namespace ridod::http {

namespace {

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only ASCII letters are folded, independent of the locale: 'A' is 65 and 65 + 32 is 97, 'a'.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 3> credential_headers = {"Authorization", "Proxy-Authorization", "Cookie"};

}  // namespace

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.effective_port() == b.effective_port();
}

bool is_credential_header(std::string_view name) {
  for (const auto header : credential_headers) {
    if (equals_ascii_ci(header, name)) return true;
  }
  return false;
}

HttpResult<std::optional<NextRequest>> next_redirect(const RedirectInput& input, const ClientProfile& profile) {
  if (profile.max_redirects == 0 || !is_redirect_status(input.status) || !input.location) {
    return std::optional<NextRequest>();
  }
  auto next = parse_url(*input.location, input.current);
  if (!next) return fail(HttpError{ErrorKind::redirect_refused, "redirect to an address that does not parse"});
  if (profile.redirect_rule) {
    // The address just asked counts as visited, hence the plus one: the first answer has followed
    // 0 and the rule sees 1.
    if (auto refusal = profile.redirect_rule(RedirectCheck{input.current, *next, input.followed + 1})) {
      return fail(HttpError{ErrorKind::redirect_refused, std::move(*refusal)});
    }
  }
  if (next->scheme != "http" && next->scheme != "https") {
    return fail(HttpError{ErrorKind::redirect_refused, "redirect to an address that is not http or https"});
  }
  if (input.current.scheme == "https" && next->scheme == "http") {
    return fail(HttpError{ErrorKind::redirect_refused, "redirect from https to http refused"});
  }
  // With a limit of 10, followed values 0 to 9 pass and the eleventh redirect fails.
  if (input.followed >= profile.max_redirects) {
    return fail(HttpError{ErrorKind::too_many_redirects, "too many redirects"});
  }
  // Compared before `*next` is moved into the request below; afterwards its fields could no longer
  // be relied on.
  const auto credentials =
      is_same_origin(input.current, *next) ? CredentialsAfterRedirect::keep : CredentialsAfterRedirect::drop;
  NextRequest request{std::move(*next), std::string(input.method), BodyAfterRedirect::keep, credentials};
  // A POST answered with 302 becomes a GET without a body, while a PUT answered with 302, or a
  // POST answered with 307, keeps its method and body.
  const bool to_get = (input.status == 303 && input.method != "HEAD") ||
                      ((input.status == 301 || input.status == 302) && input.method == "POST");
  if (to_get) {
    request.method = "GET";
    request.body = BodyAfterRedirect::drop;
  }
  return std::optional<NextRequest>(std::move(request));
}

}  // namespace ridod::http

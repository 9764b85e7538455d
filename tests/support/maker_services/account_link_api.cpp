/*
 * Plays the account-link service as a small state machine behind HTTP handlers. serve() binds the
 * addresses to answer(), which checks the bearer value, then spends a pending fault, then acts on
 * the operation name its handler passed. The player's answer, the fault, the binding and the two
 * counters are shared by the handlers and the public setters and getters, so they are touched only
 * under mutex_. A token reply, reached by an agreed result or a renewal, is what sets the binding.
 */
#include "support/maker_services/account_link_api.hpp"

#include <chrono>
#include <ctime>

namespace ridod::testing::maker {
namespace {

Reply link_reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply r;
  r.status = status;
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

std::string utc_in(std::chrono::seconds from_now) {
  const auto at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
  std::tm tm{};
  gmtime_r(&at, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The value is returned as it stands in the target, with no percent-decoding; an absent name and
// an empty value both give an empty string. For the last parameter find() gives npos, and substr()
// cuts the huge count to the end of the text: "?answer=deny&fault=503" gives "deny" and then
// "503".
std::string query_of(const std::string& target, std::string_view name) {
  const auto at = target.find(std::string(name) + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 1;
  return target.substr(start, target.find('&', start) - start);
}

constexpr std::string_view binding_body =
    R"({"bound":true,"account":{"name":"StandInExile"},"scope":["account:profile"],)"
    R"("refreshExpiresAt":"2099-06-01T00:00:00Z","boundAt":"2026-12-01T00:00:00Z"})";

}  // namespace

// The handlers keep `this`, so the object must outlive their use by the server. bearer_ is written
// without the lock, hence before any handler is registered.
void AccountLinkStandIn::serve(TestHttpsServer& server, std::string_view bearer, bool control) {
  bearer_ = std::string(bearer);
  const std::string base(base_path);
  server.handle(base + "authorize", [this](const ServedRequest& r) { return answer(r, "authorize", {}); });
  server.handle(base + "token/refresh", [this](const ServedRequest& r) { return answer(r, "refresh", {}); });
  server.handle(base + "binding", [this](const ServedRequest& r) { return answer(r, "binding", {}); });
  // The bound matches the grant limit in answer(), so every id handed out has a result address.
  for (int n = 1; n <= 64; ++n) {
    const std::string id = "req-" + std::to_string(n);
    server.handle(base + "authorize/" + id + "/result", [this, id](const ServedRequest& r) { return answer(r, "result", id); });
  }
  if (!control) return;
  server.handle(std::string(control_path), [this](const ServedRequest& r) {
    if (r.method != "POST") return link_reply(405, R"({"ok":false})");
    const auto said = query_of(r.target, "answer");
    if (said == "agree") set_answer(PlayerAnswer::agree);
    else if (said == "deny") set_answer(PlayerAnswer::deny);
    else if (said == "wait") set_answer(PlayerAnswer::wait);
    else if (!said.empty()) return link_reply(400, R"({"ok":false})");
    // The answer has already been applied here, so a refused fault leaves it changed. Text that is
    // not a number becomes 0 through atoi and is refused with 400.
    const auto fault = query_of(r.target, "fault");
    if (fault == "none") (void)set_fault(std::nullopt);
    else if (!fault.empty() && !set_fault(std::atoi(fault.c_str()))) return link_reply(400, R"({"ok":false})");
    return link_reply(200, R"({"ok":true})");
  });
}

void AccountLinkStandIn::set_answer(PlayerAnswer answer) {
  std::lock_guard lock(mutex_);
  answer_ = answer;
}

bool AccountLinkStandIn::set_fault(std::optional<int> status) {
  // A refused status returns before the lock and leaves an earlier fault pending.
  if (status && *status != 429 && *status != 503 && *status != 401 && *status != 409 && *status != 404) return false;
  std::lock_guard lock(mutex_);
  fault_ = status;
  return true;
}

std::uint64_t AccountLinkStandIn::tokens_issued() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

bool AccountLinkStandIn::bound() const {
  std::lock_guard lock(mutex_);
  return bound_;
}

// The caller must hold mutex_, which is not recursive, so this must not lock it again. `wrapper`
// is an object left open right before the token's value; the last "}" closes it.
Reply AccountLinkStandIn::token_reply(std::string_view wrapper) {
  tokens_ += 1;
  bound_ = true;
  const std::string token =
      R"({"accessToken":"stand-in-link-)" + std::to_string(tokens_) +
      R"(","tokenType":"bearer","expiresAt":")" + utc_in(std::chrono::hours(1)) + R"(","renewAt":")" +
      utc_in(std::chrono::minutes(50)) + R"(","scope":["account:profile"],"account":{"name":"StandInExile"},)"
      R"("refreshExpiresAt":"2099-06-01T00:00:00Z","client":{"clientId":"ridod-tools","contact":"tools@ridod.invalid"}})";
  return link_reply(200, std::string(wrapper) + token + "}");
}

Reply AccountLinkStandIn::answer(const ServedRequest& request, std::string_view operation, const std::string& request_id) {
  std::lock_guard lock(mutex_);
  // Checked before the fault, so a request with the wrong bearer does not use the fault up.
  if (request.header("Authorization") != bearer_) return link_reply(401, R"({"code":"CREDENTIAL_INVALID"})");
  if (fault_) {
    const int status = *fault_;
    fault_.reset();
    switch (status) {
      case 429: return link_reply(429, R"({"code":"RATE_LIMITED"})", {{"Retry-After", "30"}});
      case 503: return link_reply(503, R"({"code":"UPSTREAM_UNAVAILABLE"})", {{"Retry-After", "20"}});
      case 401: return link_reply(401, R"({"code":"CREDENTIAL_INVALID"})");
      case 409: return link_reply(409, R"({"code":"REAUTH_REQUIRED"})");
      default: return link_reply(404, R"({"code":"NOT_BOUND"})");
    }
  }
  if (operation == "authorize") {
    if (grants_ >= 64) return link_reply(429, R"({"code":"RATE_LIMITED"})", {{"Retry-After", "60"}});
    grants_ += 1;
    const std::string id = "req-" + std::to_string(grants_);
    return link_reply(200, R"({"requestId":")" + id + R"(","authorizeUrl":"https://www.pathofexile.com/oauth/authorize?request=)" +
                               id + R"(","expiresAt":")" + utc_in(std::chrono::minutes(10)) + R"(","pollAfterMs":1000})");
  }
  if (operation == "result") {
    switch (answer_) {
      case PlayerAnswer::wait: return link_reply(200, R"({"status":"pending"})");
      case PlayerAnswer::deny: return link_reply(200, R"({"status":"denied"})");
      // Back to waiting, so one agreement yields one token and the next poll is pending again. A
      // denial stays until the answer is set anew.
      case PlayerAnswer::agree: answer_ = PlayerAnswer::wait; return token_reply(R"({"status":"done","token":)");
    }
  }
  if (operation == "refresh") {
    if (!bound_) return link_reply(404, R"({"code":"NOT_BOUND"})");
    return token_reply(R"({"token":)");
  }
  // Only the binding operation gets this far. DELETE answers 204 even when nothing is bound; other
  // methods read the state.
  if (request.method == "DELETE") {
    bound_ = false;
    Reply r;
    r.status = 204;
    return r;
  }
  if (!bound_) return link_reply(200, R"({"bound":false})");
  (void)request_id;
  return link_reply(200, std::string(binding_body));
}

}  // namespace ridod::testing::maker

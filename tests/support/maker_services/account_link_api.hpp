// The maker's Path of Exile account-link API as the stand-in plays it
// ("/v1/account-link/poe/" on the API host): authorization grants on the
// game's website, their results as the player answers, token renewals and
// the binding. A test (or, through "/__maker/account-link", the program's
// run) sets the player's answer and a fault for the next request.
//
// Answers: a grant "req-<n>" (at most 64 per run) polled after 1 s and
// lapsing after 10 minutes; its result is pending until the player agrees
// (a token of a new generation, the binding then bound) or refuses
// (denied); the binding removal answers 204. Faults, each for one request:
// 429 (RATE_LIMITED, Retry-After 30), 503 (UPSTREAM_UNAVAILABLE,
// Retry-After 20), 401 (CREDENTIAL_INVALID), 409 (REAUTH_REQUIRED), 404
// (NOT_BOUND). A request without the stand-in account's bearer token is
// answered 401.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support_https/https_server.hpp"

namespace ridod::testing::maker {

enum class PlayerAnswer : std::uint8_t { wait, agree, deny };

class AccountLinkStandIn {
public:
  // Registers the addresses on `server` for `host`; `bearer` is the
  // Authorization value of the signed-in stand-in account; with `control`
  // also the switch address.
  void serve(TestHttpsServer& server, std::string_view bearer, bool control);

  void set_answer(PlayerAnswer answer);
  // One of 429, 503, 401, 409, 404; none clears it.
  bool set_fault(std::optional<int> status);
  // Tokens handed out so far.
  std::uint64_t tokens_issued() const;
  bool bound() const;

  static constexpr std::string_view base_path = "/v1/account-link/poe/";
  static constexpr std::string_view control_path = "/__maker/account-link";

private:
  Reply answer(const ServedRequest& request, std::string_view operation, const std::string& request_id);
  Reply token_reply(std::string_view wrapper);

  mutable std::mutex mutex_;
  std::string bearer_;
  PlayerAnswer answer_ = PlayerAnswer::wait;
  std::optional<int> fault_;
  std::uint64_t grants_ = 0;
  std::uint64_t tokens_ = 0;
  bool bound_ = false;
};

}  // namespace ridod::testing::maker

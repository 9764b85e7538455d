// The cloud-save host's token source: the cloud-save credential of one
// sign-in, fetched when needed and kept in memory until 30 seconds before
// it expires. It answers the control-plane client's `fetch` and turns the
// credential failures into the control plane's error classes:
//   429 (with or without a delay)   Service "RATE_LIMITED", status, delay
//   5xx (with or without a delay)   Service "BACKUP_STORAGE_UNAVAILABLE"
//   refused sign-in (401)           NotSignedIn
//   another sign-in meanwhile       Superseded
//   refused by 403 or 404           NoService
//   anything else                   Network
// A fetch that fails leaves the cached ticket as it was. The program
// keeps one source per sign-in and hands it to every client it creates.
// Fetches run one at a time under the source's own lock, which is held
// across the exchange (so a caller must be on a thread that may block); the
// sign-in lock is never held across it. The credential is never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "blocks/cloud_saves/control/client.hpp"
#include "commands/cloud_save_auth/credential.hpp"

namespace ridod::cloud_control {

ControlPlaneError control_error_of(const cloud_save_auth::CredentialFailure& failure);

class CredentialTokenSource {
public:
  using Fetch = std::function<cloud_save_auth::CredentialResult()>;
  using Clock = std::function<std::int64_t()>;

  // Fetches for (`account_id`, `generation`) of `sessions` from `api_base`.
  CredentialTokenSource(std::shared_ptr<sessions::Sessions> sessions, std::uint64_t account_id,
                        std::uint64_t generation, std::string api_base = feedback::built_api_base());
  // With an exchange and a clock of the caller's (tests).
  CredentialTokenSource(Fetch fetch, Clock clock);

  ControlResult<std::string> fetch(bool force_refresh);
  // The function the control-plane client takes; shares this source.
  static CloudTokenSource as_source(std::shared_ptr<CredentialTokenSource> source);

private:
  Fetch fetch_;
  Clock clock_;
  std::mutex mutex_;
  std::optional<cloud_save_auth::Ticket> cached_;
};

}  // namespace ridod::cloud_control

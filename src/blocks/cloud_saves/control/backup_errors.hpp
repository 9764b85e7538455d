// What a refused cloud backup upload may do next, read from the service's
// error: try again (the upload is started anew or re-signed) or end with
// the service's code.
//
// What the unit promises:
// - An error without an HTTP answer is never final; of those only
//   `no_service` (the service does not know the address) may be tried
//   again.
// - "BACKUP_QUOTA_EXCEEDED" always ends the backup. "BACKUP_TOO_LARGE" and
//   "BACKUP_CONSENT_REQUIRED" end it too unless only the quota code is to
//   count (`FinalCodes::quota_only`, a resumed upload the service already
//   accepted once); then the HTTP status decides as for any other code.
// - Any other service answer may be tried again exactly when its status
//   is 403, 404 or 409.
// - Codes are compared byte for byte, case-sensitive.
// - The upload asks `backup_error_allows_retry` first and
//   `backup_error_is_final` only when that says no.
#pragma once

#include <cstdint>
#include <string_view>

#include "blocks/cloud_saves/control/client.hpp"

namespace ridod::cloud_control {

inline constexpr std::string_view backup_quota_exceeded_code = "BACKUP_QUOTA_EXCEEDED";
inline constexpr std::string_view backup_too_large_code = "BACKUP_TOO_LARGE";
inline constexpr std::string_view backup_consent_required_code = "BACKUP_CONSENT_REQUIRED";

// Which service codes end a backup: all three, or only the quota code.
enum class FinalCodes : std::uint8_t { all, quota_only };

bool backup_error_allows_retry(const ControlPlaneError& error, FinalCodes codes);
bool backup_error_is_final(const ControlPlaneError& error, FinalCodes codes);

}  // namespace ridod::cloud_control

/*
 * Sorts a failed control call by error class, then service code, then HTTP status; both questions
 * can be answered no, as for status 500 with an unlisted code.
 */
#include "blocks/cloud_saves/control/backup_errors.hpp"

namespace ridod::cloud_control {
namespace {

bool backup_errors_final_code(std::string_view code, FinalCodes codes) {
  if (code == backup_quota_exceeded_code) return true;
  return codes == FinalCodes::all && (code == backup_too_large_code || code == backup_consent_required_code);
}

}  // namespace

bool backup_error_allows_retry(const ControlPlaneError& error, FinalCodes codes) {
  if (error.kind != ControlErrorClass::service) return error.kind == ControlErrorClass::no_service;
  // Asked before the status, so a quota refusal sent with 403 is not retried.
  if (backup_errors_final_code(error.code, codes)) return false;
  return error.status == 403 || error.status == 404 || error.status == 409;
}

bool backup_error_is_final(const ControlPlaneError& error, FinalCodes codes) {
  if (error.kind != ControlErrorClass::service) return false;
  return backup_errors_final_code(error.code, codes);
}

}  // namespace ridod::cloud_control

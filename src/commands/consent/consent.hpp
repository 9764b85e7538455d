// Whether the user accepted the agreement, as the consent files in the
// local data folder record it.
//
// Two files take part, both read and never written here:
//   consent-state.json  {"upgrade260Checked":bool,"accepted":Acceptance|null}
//                       (other keys ignored; an Acceptance is exactly
//                       "version", "at" and "via", "via" one of "login",
//                       "update", "upgrade-2.6");
//   consent.json        the receipt {"contract","terms","scopes",
//                       "consentedAt"} (all four required, others ignored).
// Each is read up to 65536 bytes; a missing, larger, unreadable or
// malformed file records no acceptance. An agreement version is
// "privacy-<privacy date>+terms-<terms date>" of one entry of the program's
// built-in table of agreement versions and is only ever compared for
// byte equality.
//
// An entry is accepted when consent-state.json's acceptance names exactly
// its version and the receipt confirms it: contract 1, the entry's terms,
// exactly the entry's scopes (any order), and "consentedAt" equal to the
// acceptance's non-empty "at". The agreement counts as accepted for the
// current entry, or for an earlier one that allows existing features and
// has the current terms. Nothing here writes, logs or fails: every problem
// answers "not accepted".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ridod::consent {

struct Agreement {
  std::string privacy;
  std::string terms;
  std::vector<std::string> scopes;
  std::optional<std::string> privacy_policy_version;
  bool allows_existing_features = false;
};

// The agreement in force, then the earlier ones, newest first.
const Agreement& current_agreement();
const std::vector<Agreement>& previous_agreements();

// "privacy-<privacy>+terms-<terms>".
std::string agreement_version(const Agreement& agreement);

// Whether the files in `data_folder` record acceptance of `agreement`.
bool is_agreement_accepted(const std::filesystem::path& data_folder, const Agreement& agreement);

// Whether they record acceptance of the current agreement or of an earlier
// one that still counts in its place.
bool has_accepted_agreement(const std::filesystem::path& data_folder);

}  // namespace ridod::consent

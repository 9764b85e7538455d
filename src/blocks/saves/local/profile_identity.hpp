// Who a GTA6 save profile job writes for: the identity of the save
// profile, built from the installation, the signed-in account and the
// profile state, so that a job planned under one sign-in never commits
// under another.
//
// What the unit promises:
// - The token is the lowercase hexadecimal SHA-256 of the compact JSON
//   array [install id, [account id, login] (null while signed out), the
//   active profile's scope, the state's revision]. Any change of the
//   account, of its login, of the active profile or of the revision gives
//   another token; the same inputs always give the same one.
// - A job compares the token its plan recorded with the one built again
//   under the profile-state lock, from the state read there and the
//   sign-in as it is then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "saves/snapshot/save_profiles.hpp"

namespace ridod::blocks::saves_local {

struct SignedInAccount {
  std::uint64_t account_id = 0;
  std::uint64_t login = 0;
  friend bool operator==(const SignedInAccount&, const SignedInAccount&) = default;
};

std::string save_profile_identity_token(std::string_view install_id, const std::optional<SignedInAccount>& account,
                                        const saves::ProfilesLedger& ledger);

}  // namespace ridod::blocks::saves_local

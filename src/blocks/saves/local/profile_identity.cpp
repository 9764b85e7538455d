/*
 * Streams the installation id, sign-in and ledger state into one JSON array and hashes its text,
 * so element order is part of the token.
 */
#include "blocks/saves/local/profile_identity.hpp"

#include "core/crypto/sha256.hpp"
#include "core/json/writer.hpp"

namespace ridod::blocks::saves_local {

std::string save_profile_identity_token(std::string_view install_id, const std::optional<SignedInAccount>& account,
                                        const saves::ProfilesLedger& ledger) {
  json::Writer w;
  w.begin_array();
  w.string(install_id);
  if (account) {
    w.begin_array();
    w.unsigned_int(account->account_id);
    w.unsigned_int(account->login);
    w.end_array();
  } else {
    // Signed out still fills the account's position, so later elements keep theirs.
    w.null();
  }
  w.string(ledger.active);
  w.unsigned_int(ledger.revision);
  w.end_array();
  return crypto::sha256_hex(w.text());
}

}  // namespace ridod::blocks::saves_local

/*
 * Turns the current sign-in and the host's text into one self-contained value, testing the sign-in
 * first.
 */
#include "blocks/saves/local/save_session.hpp"

namespace ridod::blocks::saves_local {

std::optional<SaveSessionContext> capture_save_session_context(const block_manifest::SignInState* sessions,
                                                               std::string_view host_instance) {
  if (sessions == nullptr) return std::nullopt;
  // Id and login come from one read; two reads could straddle a login change and pair mismatched
  // values.
  const block_manifest::SignInIdentity identity = sessions->read();
  if (!identity.signed_in || identity.account_id == 0) return std::nullopt;
  if (host_instance.empty()) return std::nullopt;
  return SaveSessionContext{SignedInAccount{identity.account_id, identity.login}, std::string(host_instance)};
}

}  // namespace ridod::blocks::saves_local

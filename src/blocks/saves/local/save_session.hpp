// The sign-in a save job works for, taken once and carried by the job.
//
// What the unit promises:
// - The context is a copy of the signed-in account (its id and the login
//   instance, which changes whenever a login begins or ends) together with
//   a copy of the preview host's identity text (one random text per run
//   of the program), read once each; nothing is held afterwards.
// - None while nobody is signed in (or the record names account 0), when
//   the program keeps no sign-in state, or when the preview host has no
//   identity: a job then works for nobody and its identity says so.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "blocks/saves/local/profile_identity.hpp"
#include "commands/block_manifest/sign_in.hpp"

namespace ridod::blocks::saves_local {

struct SaveSessionContext {
  SignedInAccount account;
  std::string host_instance;
  friend bool operator==(const SaveSessionContext&, const SaveSessionContext&) = default;
};

std::optional<SaveSessionContext> capture_save_session_context(const block_manifest::SignInState* sessions,
                                                               std::string_view host_instance);

}  // namespace ridod::blocks::saves_local

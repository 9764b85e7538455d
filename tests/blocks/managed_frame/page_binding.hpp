// The binding of the managed block's page that the managed frame tests
// admit: the "pbz" page of install "install-1", signed in as `account`.
#pragma once

#include <cstdint>

#include "core/payload/permission_groups.hpp"

namespace ridod::managed::testing {

inline payload::Binding pbz_page_binding(std::uint64_t account = 7) {
  payload::Binding binding;
  binding.scope.account = account;
  binding.scope.game = "pbz";
  binding.scope.install = "install-1";
  binding.login = 1;
  binding.host_instance = "host";
  binding.release_id = "release-1";
  return binding;
}

}  // namespace ridod::managed::testing

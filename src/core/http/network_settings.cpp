/*
 * Keeps one process-wide set of network overrides behind a mutex: constructing the scoped object
 * stores it, destroying the object clears it, and current_network_overrides returns a copy taken
 * under the lock.
 */
#include "core/http/network_settings.hpp"

#include <mutex>
#include <optional>

namespace ridod::http {
namespace {

struct State {
  std::mutex mutex;
  std::optional<ScopedNetworkOverrides::Settings> settings;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

ScopedNetworkOverrides::ScopedNetworkOverrides(Settings settings) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.settings = std::move(settings);
}

ScopedNetworkOverrides::~ScopedNetworkOverrides() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.settings.reset();
}

namespace detail {
NetworkOverrides current_network_overrides() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // With nothing in force the result is an empty PEM text and an empty mapping list.
  if (!s.settings) return {};
  return {s.settings->extra_ca_pem, s.settings->connect_to};
}
}  // namespace detail

}  // namespace ridod::http

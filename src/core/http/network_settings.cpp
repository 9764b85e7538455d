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

std::string service_base(std::string_view service, std::string_view built_in) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.settings) {
    for (const auto& [name, base] : s.settings->service_bases) {
      if (name == service) return base;
    }
  }
  return std::string(built_in);
}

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
  if (!s.settings) return {};
  return {s.settings->extra_ca_pem, s.settings->connect_to};
}
}  // namespace detail

}  // namespace ridod::http

// Process-wide network settings of the HTTP client: the overrides that
// tests use to reach local servers as if they were the real services (an
// extra trusted CA, host mappings).
#pragma once

#include <string>
#include <vector>

namespace ridod::http {

// Network overrides, in force for the life of the object. Tests only.
class ScopedNetworkOverrides {
public:
  struct Settings {
    // PEM certificates trusted in addition to the system store.
    std::string extra_ca_pem;
    // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" mappings (empty HOST or PORT
    // matches any), so fixed host names reach a local server.
    std::vector<std::string> connect_to;
  };
  explicit ScopedNetworkOverrides(Settings settings);
  ~ScopedNetworkOverrides();
  ScopedNetworkOverrides(const ScopedNetworkOverrides&) = delete;
  ScopedNetworkOverrides& operator=(const ScopedNetworkOverrides&) = delete;
};

namespace detail {
struct NetworkOverrides {
  std::string extra_ca_pem;
  std::vector<std::string> connect_to;
};
NetworkOverrides current_network_overrides();
}  // namespace detail

}  // namespace ridod::http

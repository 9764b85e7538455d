// Process-wide network settings of the HTTP client: service base
// addresses, and the overrides that tests use to reach local servers as if
// they were the real services (an extra trusted CA, host mappings).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ridod::http {

// The base address of a service: a test override when one is set,
// otherwise the built-in address.
std::string service_base(std::string_view service, std::string_view built_in);

// Network overrides, in force for the life of the object. Tests only.
class ScopedNetworkOverrides {
public:
  struct Settings {
    // PEM certificates trusted in addition to the system store.
    std::string extra_ca_pem;
    // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" mappings (empty HOST or PORT
    // matches any), so fixed host names reach a local server.
    std::vector<std::string> connect_to;
    // service name -> base address
    std::vector<std::pair<std::string, std::string>> service_bases;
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

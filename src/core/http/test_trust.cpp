/*
 * Turns four environment variables into a checked TestTrust and puts it in force. read_test_trust
 * does the parsing through a lookup function, so it touches no global state; the install function
 * feeds it the real environment, reads the CA file, and hands the certificates and mappings to
 * ScopedNetworkOverrides. The proxy and server certificate path are not part of those overrides:
 * they are only kept for readers of installed_test_trust.
 */
#include "core/http/test_trust.hpp"

#include <cstdlib>
#include <memory>

#include "core/fs/file_read.hpp"
#include "core/http/network_settings.hpp"

namespace ridod::http {
namespace {

// Upper bound on the CA file read at install: 1,048,576 bytes.
constexpr std::uint64_t ca_file_cap = 1024 * 1024;

bool well_formed_mapping(std::string_view item) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    const auto colon = item.find(':', from);
    parts.push_back(item.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  return parts.size() == 4 && !parts[2].empty() && !parts[3].empty();
}

// "http://127.0.0.1:<port>", port 1 to 65535 in plain digits.
bool loopback_proxy(std::string_view text) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (text.substr(0, prefix.size()) != prefix) return false;
  const std::string_view port = text.substr(prefix.size());
  // Five digits at most keep the sum below at 99999 or less, so it cannot overflow. Refusing a
  // leading zero rules out port 0 as well as forms like "080".
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

std::optional<TestTrust>& installed_trust() {
  static std::optional<TestTrust> trust;
  return trust;
}

}  // namespace

std::vector<std::string> mapped_hosts(const TestTrust& trust) {
  std::vector<std::string> hosts;
  // A mapping with an empty HOST contributes an empty string, so the result has one entry per
  // mapping.
  for (const auto& item : trust.connect_to) hosts.push_back(item.substr(0, item.find(':')));
  return hosts;
}

const TestTrust* installed_test_trust() {
  const auto& trust = installed_trust();
  // The pointer refers to the static object itself, not to a copy.
  return trust ? &*trust : nullptr;
}

BuildKind built_kind() {
#ifdef RIDOD_TEST_BUILD
  return BuildKind::test;
#else
  return BuildKind::release;
#endif
}

Result<std::optional<TestTrust>, std::string> read_test_trust(BuildKind kind, const EnvironmentLookup& lookup) {
  // The build kind is tested before the first lookup, so a release build does not even query the
  // variables.
  if (kind != BuildKind::test) return std::optional<TestTrust>();
  TestTrust trust;
  if (auto ca = lookup(extra_ca_file_variable); ca && !ca->empty()) {
    if (ca->front() != '/') return fail(std::string("the CA file is not an absolute path"));
    trust.extra_ca_file = std::move(*ca);
  }
  if (auto mappings = lookup(connect_to_variable); mappings && !mappings->empty()) {
    std::string_view rest = *mappings;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      // Without a further comma the count is npos and the item is all that remains.
      const std::string_view item = rest.substr(0, comma);
      // Empty items are skipped, so a doubled or trailing comma is harmless: "a:1:b:2,,c:3:d:4"
      // gives two mappings.
      if (!item.empty()) {
        if (!well_formed_mapping(item)) return fail("bad mapping: " + std::string(item));
        trust.connect_to.emplace_back(item);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (auto proxy = lookup(web_proxy_variable); proxy && !proxy->empty()) {
    if (!loopback_proxy(*proxy)) return fail("the web proxy is not http://127.0.0.1:<port>: " + *proxy);
    trust.web_proxy = std::move(*proxy);
  }
  if (auto cert = lookup(server_cert_file_variable); cert && !cert->empty()) {
    if (cert->front() != '/') return fail(std::string("the server certificate file is not an absolute path"));
    trust.server_cert_file = std::move(*cert);
  }
  // Also reached when a variable was set but gave nothing, such as a mapping list of only commas.
  if (trust == TestTrust{}) return std::optional<TestTrust>();
  return std::optional<TestTrust>(std::move(trust));
}

Result<bool, std::string> install_test_trust_from_environment() {
  return install_test_trust_from_environment(built_kind());
}

Result<bool, std::string> install_test_trust_from_environment(BuildKind kind) {
  const EnvironmentLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary
    // copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  auto trust = read_test_trust(kind, lookup);
  if (!trust) return fail(std::move(trust.error()));
  // Two layers are unwrapped here: the result above says whether the reading failed, the optional
  // inside it whether anything was asked for.
  if (!*trust) return false;
  ScopedNetworkOverrides::Settings settings;
  if ((*trust)->extra_ca_file) {
    // Read before any shared state changes, so an unreadable file leaves nothing installed.
    auto pem = fs::read_regular_file_capped(*(*trust)->extra_ca_file, ca_file_cap);
    if (!pem) return fail("the CA file cannot be read: " + *(*trust)->extra_ca_file);
    settings.extra_ca_pem = std::move(*pem);
  }
  settings.connect_to = (*trust)->connect_to;
  // The mappings were copied into the settings above because this move empties the source.
  installed_trust() = std::move(**trust);
  // In force until the process ends.
  static std::unique_ptr<ScopedNetworkOverrides> installed;
  installed = std::make_unique<ScopedNetworkOverrides>(std::move(settings));
  return true;
}

}  // namespace ridod::http

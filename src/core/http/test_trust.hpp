// The test-build trust switch: how a program built for tests is pointed at
// the local stand-in for the maker's services.
//
// The stand-in's signing keys and the service host names are build
// settings like any other build's; what only exists at run time is the
// stand-in's certificate authority (made when it starts) and the port it
// listens on. A test build reads both from its environment:
//
//   RIDOD_TEST_EXTRA_CA_FILE  a PEM file trusted besides the system store
//   RIDOD_TEST_CONNECT_TO     "HOST:PORT:CONNECT-HOST:CONNECT-PORT" items,
//                             separated by ","
//   RIDOD_TEST_WEB_PROXY      "http://127.0.0.1:PORT": the proxy the web
//                             view's network process sends its requests
//                             through (it knows no connect-to mapping)
//   RIDOD_TEST_SERVER_CERT_FILE  the certificate the stand-in presents,
//                             which the web view takes for the mapped
//                             host names (it knows no extra authority)
//
// A release build never reads them: whoever can set a user's environment
// must not be able to make the program trust another authority or send its
// service requests elsewhere. The decision is the pure function below,
// taking the build kind as a value, so that the release answer is tested
// in the test build too.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace ridod::http {

enum class BuildKind : std::uint8_t { release, test };

// The kind this program was built as: test when configured with the test
// programs (RIDOD_BUILD_TESTS), release otherwise.
BuildKind built_kind();

inline constexpr std::string_view extra_ca_file_variable = "RIDOD_TEST_EXTRA_CA_FILE";
inline constexpr std::string_view connect_to_variable = "RIDOD_TEST_CONNECT_TO";
inline constexpr std::string_view web_proxy_variable = "RIDOD_TEST_WEB_PROXY";
inline constexpr std::string_view server_cert_file_variable = "RIDOD_TEST_SERVER_CERT_FILE";

struct TestTrust {
  std::optional<std::string> extra_ca_file;
  std::vector<std::string> connect_to;
  std::optional<std::string> web_proxy;
  std::optional<std::string> server_cert_file;
  friend bool operator==(const TestTrust&, const TestTrust&) = default;
};

// The host names the connect-to items map ("HOST" of each), in order.
std::vector<std::string> mapped_hosts(const TestTrust& trust);

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// None for a release build, whatever the environment holds. For a test
// build, the variables that are set and not empty (none when neither is);
// a mapping item that is not four ":"-separated parts with a connect host
// and port is refused whole ("bad mapping: <item>"), as is a CA or
// certificate path that is not absolute and a web proxy other than
// "http://127.0.0.1:<port>".
Result<std::optional<TestTrust>, std::string> read_test_trust(BuildKind kind, const EnvironmentLookup& lookup);

// At program start: reads the process environment under this build's
// kind (or the kind a program names for itself) and, when asked, keeps
// the network overrides in force for the life of the process. The failure
// text names what was refused; nothing is installed then.
Result<bool, std::string> install_test_trust_from_environment();
Result<bool, std::string> install_test_trust_from_environment(BuildKind kind);

// What the install above took, for the web view's settings; none in a
// release build or when nothing was asked.
const TestTrust* installed_test_trust();

}  // namespace ridod::http

// The test-build trust switch: a test build takes the stand-in's CA file
// and host mapping from the environment; a release build ignores both
// whatever they hold; malformed values are refused whole.
#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "core/http/test_trust.hpp"

namespace ridod::http {
namespace {

// Builds a lookup over a fixed map, so the tests never touch the process environment. The map is
// moved into the closure, which lets the returned function outlive the argument it was made from.
EnvironmentLookup environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    // The map compares std::string keys only, so the view is copied into a string for the search.
    const auto it = values.find(std::string(name));
    // An unset variable gives std::nullopt, which differs from one that is set to an empty string;
    // the table below has a row for each.
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(TestTrust, OnlyATestBuildReadsTheEnvironment) {
  const std::map<std::string, std::string> both{{"RIDOD_TEST_EXTRA_CA_FILE", "/tmp/ca.pem"},
                                                {"RIDOD_TEST_CONNECT_TO", "::127.0.0.1:4443"}};
  const std::map<std::string, std::string> web{{"RIDOD_TEST_WEB_PROXY", "http://127.0.0.1:8080"},
                                               {"RIDOD_TEST_SERVER_CERT_FILE", "/tmp/server.pem"}};
  struct Case {
    const char* name;
    BuildKind kind;
    std::map<std::string, std::string> env;
    // std::nullopt here means the read succeeded and found nothing to apply. A refused value is an
    // error in the outer layer instead.
    std::optional<TestTrust> expected;
  };
  const Case cases[] = {
      {"release ignores both", BuildKind::release, both, std::nullopt},
      {"release ignores even a malformed mapping", BuildKind::release, {{"RIDOD_TEST_CONNECT_TO", "x"}}, std::nullopt},
      {"release ignores the web view's way in", BuildKind::release, web, std::nullopt},
      {"test takes the web view's way in", BuildKind::test, web,
       TestTrust{std::nullopt, {}, "http://127.0.0.1:8080", "/tmp/server.pem"}},
      {"test takes both", BuildKind::test, both, TestTrust{"/tmp/ca.pem", {"::127.0.0.1:4443"}}},
      {"test with nothing set", BuildKind::test, {}, std::nullopt},
      {"test with empty values", BuildKind::test,
       {{"RIDOD_TEST_EXTRA_CA_FILE", ""}, {"RIDOD_TEST_CONNECT_TO", ""}}, std::nullopt},
      {"test with several mappings", BuildKind::test,
       {{"RIDOD_TEST_CONNECT_TO", "a.example:443:127.0.0.1:1,,::127.0.0.1:2"}},
       TestTrust{std::nullopt, {"a.example:443:127.0.0.1:1", "::127.0.0.1:2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_test_trust(c.kind, environment(c.env));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(TestTrust, MalformedValuesAreRefusedWhole) {
  // Each pair is the only variable set in its run, so the refusal can come from nothing else. In
  // the second row the first mapping is well formed and the second lacks its last part, and the
  // good one does not save the list. File paths must be absolute, and a proxy port may not be
  // empty, exceed 65535 or start with a zero.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"RIDOD_TEST_CONNECT_TO", "::127.0.0.1"},
           {"RIDOD_TEST_CONNECT_TO", "::127.0.0.1:1,a:b:c:"},
           {"RIDOD_TEST_EXTRA_CA_FILE", "ca.pem"},
           {"RIDOD_TEST_SERVER_CERT_FILE", "server.pem"},
           // The web view's proxy is the stand-in on the loopback address,
           // never a host that could be somebody else.
           {"RIDOD_TEST_WEB_PROXY", "http://proxy.example:8080"},
           {"RIDOD_TEST_WEB_PROXY", "https://127.0.0.1:8080"},
           {"RIDOD_TEST_WEB_PROXY", "http://127.0.0.1:"},
           {"RIDOD_TEST_WEB_PROXY", "http://127.0.0.1:65536"},
           {"RIDOD_TEST_WEB_PROXY", "http://127.0.0.1:80/path"},
           {"RIDOD_TEST_WEB_PROXY", "http://127.0.0.1:080"},
       }) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(read_test_trust(BuildKind::test, environment({{name, value}})).has_value());
  }
}

TEST(TestTrust, MappedHostsAreTheFirstPartOfEachItem) {
  TestTrust trust;
  trust.connect_to = {"api.example:443:127.0.0.1:1", "::127.0.0.1:2", "dl.example:443:127.0.0.1:1"};
  EXPECT_EQ(mapped_hosts(trust), (std::vector<std::string>{"api.example", "", "dl.example"}));
}

// Pins the kind this test binary was built as, separately from the tests above, which pass the
// kind in by hand.
TEST(TestTrust, TheseTestsRunInATestBuild) { EXPECT_EQ(built_kind(), BuildKind::test); }

}  // namespace
}  // namespace ridod::http

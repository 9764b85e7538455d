/*
 * Checks which addresses the manifest rules accept: general https addresses, local file addresses,
 * tool downloads and runtime downloads. Most inputs are built from the library's own host
 * functions, so the tables do not repeat the host names. Each tool or runtime row pairs an address
 * with a scope or id and a policy, and the outcome depends on the three together. Tool and runtime
 * rules look alike but differ on ports and on staging, so one table cannot stand in for the other.
 */
#include "content_rules/address_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ridod::content_rules {
namespace {

// `rest` is appended as it is, so it must bring its own leading slash, or a colon when a port is
// wanted.
std::string on_host(std::string_view host, std::string_view rest) { return "https://" + std::string(host) + std::string(rest); }
std::string dl(std::string_view rest) { return on_host(download_host(), rest); }

constexpr ManifestPolicy plain{};
constexpr ManifestPolicy files{.allow_file_urls = true};
constexpr ManifestPolicy staging{.allow_staging_paths = true};
// Strict overrides the staging permission: the rows below expect staging paths to be refused and
// ordinary paths accepted, as if staging had not been allowed.
constexpr ManifestPolicy staging_strict{.allow_staging_paths = true, .strict = true};

TEST(AddressRules, HttpsUrl) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"https://example.org:8443/a/b?q=1#f", true},
      {"http://example.org/", false},
      {"ftp://example.org/", false},
      {"https://user@example.org/", false},
      {"https://:pw@example.org/", false},
      {"https://example.org/a b", false},
      {"https://example.org/\x7f", false},
      {"https://example.org/" + std::string(2048 - 20, 'a'), true},
      {"https://example.org/" + std::string(2049 - 20, 'a'), false},
      {"https:///", false},
      {"example.org/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_https_url(c.text), c.accepted) << c.text;
}

TEST(AddressRules, LocalFileUrl) {
  // The host part may be empty or `localhost`. Another name would point at a network share, and a
  // query or fragment is refused as well.
  EXPECT_TRUE(is_local_file_url("file:///C:/tools/x.zip"));
  EXPECT_TRUE(is_local_file_url("file://localhost/C:/tools/x.zip"));
  EXPECT_FALSE(is_local_file_url("file://server/share/x.zip"));
  EXPECT_FALSE(is_local_file_url("file:///C:/x.zip?y=1"));
  EXPECT_FALSE(is_local_file_url("file:///C:/x.zip#y"));
  EXPECT_FALSE(is_local_file_url("https://example.org/x"));
}

TEST(AddressRules, ToolAddresses) {
  struct Case {
    std::string text;
    // Without a scope the web host is accepted too; with one, the address has to be on the
    // download host under that scope's folder.
    std::optional<std::string_view> scope;
    ManifestPolicy policy;
    bool accepted;
  };
  // The scope must match a full path segment with something after it: for "abc", both
  // /tools/abcd/x.zip and /tools/abc fail. Port 443 is accepted as the https default, 8443 is not.
  // Allowing staging replaces the ordinary folder instead of adding to it, so /tools/abc/x.zip is
  // refused under `staging`.
  const std::vector<Case> cases = {
      {"file:///C:/tools/x.zip", "abc", files, true},
      {"file:///C:/tools/x.zip", std::nullopt, plain, false},
      {"http://" + std::string(download_host()) + "/tools/abc/x.zip", "abc", plain, false},
      {dl(":8443/tools/abc/x.zip"), "abc", plain, false},
      {dl(":443/tools/abc/x.zip"), "abc", plain, true},
      {"https://u@" + std::string(download_host()) + "/tools/abc/x.zip", "abc", plain, false},
      {on_host(web_host(), "/tools/abc/x.zip"), "abc", plain, false},
      {on_host(web_host(), "/tools/abc/x.zip"), std::nullopt, plain, true},
      {on_host(web_domain(), "/page"), std::nullopt, plain, true},
      {"https://elsewhere.example.net/tools/abc/x.zip", std::nullopt, plain, false},
      {"https://127.0.0.1/tools/abc/x.zip", std::nullopt, plain, false},
      {dl("/tools/abc/x.zip"), "abc", plain, true},
      {dl("/tools/abcd/x.zip"), "abc", plain, false},
      {dl("/tools/abc"), "abc", plain, false},
      {dl("/tidewell/tools-staging/abc/x.zip"), "abc", staging, true},
      {dl("/tools/abc/x.zip"), "abc", staging, false},
      {dl("/tidewell/tools-staging/abc/x.zip"), "abc", staging_strict, false},
      {dl("/tools/abc/x.zip"), "abc", staging_strict, true},
      {"not a url", std::nullopt, plain, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_tool_url(c.text, c.scope, c.policy), c.accepted)
        << c.text << " scope=" << c.scope.value_or("-") << " staging=" << c.policy.allow_staging_paths
        << " strict=" << c.policy.strict;
  }
}

TEST(AddressRules, RuntimeAddresses) {
  struct Case {
    std::string text;
    std::string_view id;
    ManifestPolicy policy;
    bool accepted;
  };
  // Stricter than the tool rules: even :443 is refused, as are percent escapes, dot segments,
  // queries and fragments. The id must equal its segment, so "ue4" does not match /ue4ss/. Here
  // staging adds a second folder and the ordinary one stays accepted, the reverse of what tools
  // do.
  const std::vector<Case> cases = {
      {dl("/runtimes/ue4ss/5.zip"), "ue4ss", plain, true},
      {dl("/runtimes/ue4ss/5.zip"), "ue4", plain, false},
      {"http://" + std::string(download_host()) + "/runtimes/ue4ss/5.zip", "ue4ss", plain, false},
      {dl(":8443/runtimes/ue4ss/5.zip"), "ue4ss", plain, false},
      {dl(":443/runtimes/ue4ss/5.zip"), "ue4ss", plain, false},
      {dl("/runtimes/ue4ss/a%20b.zip"), "ue4ss", plain, false},
      {dl("/runtimes/ue4ss/../ue4ss/5.zip"), "ue4ss", plain, false},
      {dl("/runtimes/ue4ss/a b.zip"), "ue4ss", plain, false},
      {dl("/runtimes/ue4ss/5.zip?x=1"), "ue4ss", plain, false},
      {dl("/runtimes/ue4ss/5.zip#x"), "ue4ss", plain, false},
      {"https://" + std::string(download_host()) + ".evil.example/runtimes/ue4ss/5.zip", "ue4ss", plain, false},
      {on_host(web_host(), "/runtimes/ue4ss/5.zip"), "ue4ss", plain, false},
      {dl("/tidewell/runtimes-staging/ue4ss/5.zip"), "ue4ss", staging, true},
      {dl("/runtimes/ue4ss/5.zip"), "ue4ss", staging, true},
      {dl("/tidewell/runtimes-staging/ue4ss/5.zip"), "ue4ss", staging_strict, false},
      {dl("/tidewell/runtimes-staging/ue4ss/5.zip"), "ue4ss", plain, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_runtime_url(c.text, c.id, c.policy), c.accepted) << c.text << " id=" << c.id;
  }
}

}  // namespace
}  // namespace ridod::content_rules

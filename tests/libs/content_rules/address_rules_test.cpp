#include "content_rules/address_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ridod::content_rules {
namespace {

std::string on_host(std::string_view host, std::string_view rest) { return "https://" + std::string(host) + std::string(rest); }
std::string dl(std::string_view rest) { return on_host(download_host(), rest); }

constexpr ManifestPolicy kPlain{};
constexpr ManifestPolicy kFiles{.allow_file_urls = true};
constexpr ManifestPolicy kStaging{.allow_staging_paths = true};
constexpr ManifestPolicy kStagingStrict{.allow_staging_paths = true, .strict = true};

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
    std::optional<std::string_view> scope;
    ManifestPolicy policy;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"file:///C:/tools/x.zip", "abc", kFiles, true},
      {"file:///C:/tools/x.zip", std::nullopt, kPlain, false},
      {"http://" + std::string(download_host()) + "/tools/abc/x.zip", "abc", kPlain, false},
      {dl(":8443/tools/abc/x.zip"), "abc", kPlain, false},
      {dl(":443/tools/abc/x.zip"), "abc", kPlain, true},
      {"https://u@" + std::string(download_host()) + "/tools/abc/x.zip", "abc", kPlain, false},
      {on_host(web_host(), "/tools/abc/x.zip"), "abc", kPlain, false},
      {on_host(web_host(), "/tools/abc/x.zip"), std::nullopt, kPlain, true},
      {on_host(web_domain(), "/page"), std::nullopt, kPlain, true},
      {"https://elsewhere.example.net/tools/abc/x.zip", std::nullopt, kPlain, false},
      {"https://127.0.0.1/tools/abc/x.zip", std::nullopt, kPlain, false},
      {dl("/tools/abc/x.zip"), "abc", kPlain, true},
      {dl("/tools/abcd/x.zip"), "abc", kPlain, false},
      {dl("/tools/abc"), "abc", kPlain, false},
      {dl("/tidewell/tools-staging/abc/x.zip"), "abc", kStaging, true},
      {dl("/tools/abc/x.zip"), "abc", kStaging, false},
      {dl("/tidewell/tools-staging/abc/x.zip"), "abc", kStagingStrict, false},
      {dl("/tools/abc/x.zip"), "abc", kStagingStrict, true},
      {"not a url", std::nullopt, kPlain, false},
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
  const std::vector<Case> cases = {
      {dl("/runtimes/ue4ss/5.zip"), "ue4ss", kPlain, true},
      {dl("/runtimes/ue4ss/5.zip"), "ue4", kPlain, false},
      {"http://" + std::string(download_host()) + "/runtimes/ue4ss/5.zip", "ue4ss", kPlain, false},
      {dl(":8443/runtimes/ue4ss/5.zip"), "ue4ss", kPlain, false},
      {dl(":443/runtimes/ue4ss/5.zip"), "ue4ss", kPlain, false},
      {dl("/runtimes/ue4ss/a%20b.zip"), "ue4ss", kPlain, false},
      {dl("/runtimes/ue4ss/../ue4ss/5.zip"), "ue4ss", kPlain, false},
      {dl("/runtimes/ue4ss/a b.zip"), "ue4ss", kPlain, false},
      {dl("/runtimes/ue4ss/5.zip?x=1"), "ue4ss", kPlain, false},
      {dl("/runtimes/ue4ss/5.zip#x"), "ue4ss", kPlain, false},
      {"https://" + std::string(download_host()) + ".evil.example/runtimes/ue4ss/5.zip", "ue4ss", kPlain, false},
      {on_host(web_host(), "/runtimes/ue4ss/5.zip"), "ue4ss", kPlain, false},
      {dl("/tidewell/runtimes-staging/ue4ss/5.zip"), "ue4ss", kStaging, true},
      {dl("/runtimes/ue4ss/5.zip"), "ue4ss", kStaging, true},
      {dl("/tidewell/runtimes-staging/ue4ss/5.zip"), "ue4ss", kStagingStrict, false},
      {dl("/tidewell/runtimes-staging/ue4ss/5.zip"), "ue4ss", kPlain, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_runtime_url(c.text, c.id, c.policy), c.accepted) << c.text << " id=" << c.id;
  }
}

}  // namespace
}  // namespace ridod::content_rules

/*
 * Checks the URL type as the rest of the HTTP code uses it: parsing an address alone or against a
 * base, writing it back, and reading its parts. Table rows compare the serialised form, so each
 * one covers parser and serialiser together. The remaining tests read single fields and helpers,
 * such as the port in force or whether a host is a loopback literal.
 */
#include "core/http/url.hpp"

#include <gtest/gtest.h>

namespace ridod::http {
namespace {

struct Case {
  const char* input;
  const char* serialized;  // nullptr: the input is refused
};

TEST(Url, NormalisesOrRefusesAbsoluteAddresses) {
  const Case cases[] = {
      {"HTTPS://Example.COM/a/./b/../c?x#y", "https://example.com/a/c?x#y"},
      {" \t https://exa\tmple.com/p\n ", "https://example.com/p"},
      {"https://example.com:443/", "https://example.com/"},
      {"http://example.com:80", "http://example.com/"},
      {"https://example.com:8443/x", "https://example.com:8443/x"},
      {"https://example.com/a b/\"q\"?c d", "https://example.com/a%20b/%22q%22?c%20d"},
      {"https://example.com/%2e/x/%2E%2e/y", "https://example.com/y"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"https:example.com/z", "https://example.com/z"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://EXAMPLE.xn--p1ai/", "https://example.xn--p1ai/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://[0:0::1]:8080/", "http://[::1]:8080/"},
      {"https://user:pw@example.com/", "https://user:pw@example.com/"},
      {"ftp://files.example.com/x", "ftp://files.example.com/x"},
      {"file:///tmp/x", "file:///tmp/x"},
      {"data:text/plain,hi", "data:text/plain,hi"},
      {"example.com/x", nullptr},
      {"/relative/only", nullptr},
      {"https://exa mple.com/", nullptr},
      {"https://[::1/", nullptr},
      {"http://", nullptr},
      {"https://example.com:99999/", nullptr},
      {"https://example.com:8a/", nullptr},
      {"http://1.2.3.256/", nullptr},
      {"1http://example.com/", nullptr},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    if (c.serialized == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.input;
    } else {
      ASSERT_TRUE(url.has_value()) << c.input;
      EXPECT_EQ(url->serialize(), c.serialized) << c.input;
    }
  }
}

TEST(Url, ExposesPartsTheChecksUse) {
  // The user name is empty but a password is present, so the credentials still count and the colon
  // before the password has to be written back.
  auto url = parse_url("HTTPS://:secret@Mirror.Example.TEST:8443/p/q?x=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "");
  EXPECT_EQ(url->password, "secret");
  EXPECT_EQ(url->host, "mirror.example.test");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->effective_port(), 8443);
  // Cuts off the query and the fragment but keeps the credentials, so the result still contains
  // the password.
  EXPECT_EQ(url->up_to_path(), "https://:secret@mirror.example.test:8443/p/q");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "frag");

  auto plain = parse_url("https://dl.example.test");
  ASSERT_TRUE(plain);
  // port holds a value only when the address needs one; effective_port() fills in the scheme's
  // default, here 443.
  EXPECT_FALSE(plain->port.has_value());
  EXPECT_EQ(plain->effective_port(), 443);
  EXPECT_EQ(plain->path, "/");
}

TEST(Url, TellsLoopbackLiterals) {
  EXPECT_TRUE(parse_url("http://127.0.0.1:9/")->host_is_loopback_literal());
  EXPECT_TRUE(parse_url("http://127.200.1.2/")->host_is_loopback_literal());
  EXPECT_TRUE(parse_url("http://[::1]/")->host_is_loopback_literal());
  EXPECT_FALSE(parse_url("http://localhost/")->host_is_loopback_literal());
  EXPECT_FALSE(parse_url("http://128.0.0.1/")->host_is_loopback_literal());
  // host_name() gives an IPv6 address without the brackets it has inside a URL.
  EXPECT_EQ(parse_url("http://[::1]/")->host_name(), "::1");
}

TEST(Url, ResolvesReferencesAgainstABase) {
  // The base has both a query and a fragment, so the rows show what each reference inherits: "#g"
  // keeps the query, "?n=2" replaces it and loses the fragment, and a new path loses both.
  const auto base = *parse_url("https://a.test/dir/file?q=1#f");
  const std::pair<const char*, const char*> cases[] = {
      {"other", "https://a.test/dir/other"},
      {"../up", "https://a.test/up"},
      {"/root?x", "https://a.test/root?x"},
      {"//b.test:444/x", "https://b.test:444/x"},
      {"?n=2", "https://a.test/dir/file?n=2"},
      {"#g", "https://a.test/dir/file?q=1#g"},
      {"http://c.test/", "http://c.test/"},
  };
  for (const auto& [reference, expected] : cases) {
    auto url = parse_url(reference, base);
    ASSERT_TRUE(url) << reference;
    EXPECT_EQ(url->serialize(), expected) << reference;
  }
}

}  // namespace
}  // namespace ridod::http

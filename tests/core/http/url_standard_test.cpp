// The URL parser against cases worked out by hand from the URL Standard's
// algorithms: the basic parser's states (same-scheme relative references
// included), the IPv4 and IPv6 parsers, UTS 46 host names and opaque hosts.
#include <gtest/gtest.h>

#include "core/http/url.hpp"

namespace ridod::http {
namespace {

// One input with the address it should resolve to. With a base the input is a reference; without
// one it must be a complete address.
struct Case {
  const char* input;
  const char* base;        // nullptr: parsed alone
  const char* serialized;  // nullptr: refused
};

// Runs one group of rows. It returns void because ASSERT leaves the function with a plain return,
// so a failed ASSERT skips the remaining rows of that group while EXPECT failures let them run.
void expect_cases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    std::optional<Url> url;
    if (c.base == nullptr) {
      url = parse_url(c.input);
    } else {
      const auto base = parse_url(c.base);
      ASSERT_TRUE(base) << c.base;
      url = parse_url(c.input, *base);
    }
    if (c.serialized == nullptr) {
      // The conditional is needed because this message is built exactly when a URL came back
      // unexpectedly, and it shows what the parser made of the input.
      EXPECT_FALSE(url.has_value()) << "'" << c.input << "' gave " << (url ? url->serialize() : "");
    } else {
      ASSERT_TRUE(url.has_value()) << "'" << c.input << "' was refused";
      EXPECT_EQ(url->serialize(), c.serialized) << c.input;
      // What the parser gives reads back as itself.
      const auto again = parse_url(url->serialize());
      // The second parse has no base, so the serialised form must be complete by itself and
      // already normalised. This catches output whose parts would be split differently when read
      // again.
      ASSERT_TRUE(again) << c.serialized;
      EXPECT_EQ(again->serialize(), c.serialized);
    }
  }
}

// Two path segments, so a relative reference shows which one it replaces: "x" gives /foo/x, "./"
// gives /foo/ and ".." gives /.
constexpr const char* http_base = "http://example.org/foo/bar";

// When the scheme equals the base's and "//" does not follow, the scheme is dropped and the rest
// is a relative reference. "http:foo.com" therefore becomes the file foo.com beside bar and not a
// host.
TEST(UrlStandard, SameSchemeReferencesResolveAgainstTheBase) {
  expect_cases({
      {"http:/example.com/", http_base, "http://example.org/example.com/"},
      {"http:foo.com", http_base, "http://example.org/foo/foo.com"},
      {"HTTP:/x", http_base, "http://example.org/x"},
      {"http:", http_base, "http://example.org/foo/bar"},
      {"http:?q", http_base, "http://example.org/foo/bar?q"},
      {"http://", http_base, nullptr},
      {"http://other.test/x", http_base, "http://other.test/x"},
      {"http:\\\\other.test\\x", http_base, "http://other.test/x"},
      // Another special scheme starts afresh.
      {"https:/example.com/", http_base, "https://example.com/"},
      {"https:example.com", http_base, "https://example.com/"},
      {"ftp:/x", http_base, "ftp://x/"},
      // Parsed alone, a same-looking input names a host.
      {"http:/example.com/", nullptr, "http://example.com/"},
      {"http:foo.com", nullptr, "http://foo.com/"},
  });
}

// Surplus ".." segments stop at the root, so "../../../x" gives /x. Dot segments count in their
// percent-encoded form too, in either case and half encoded, as in ".%2e".
TEST(UrlStandard, RelativeReferences) {
  // Spaces at the ends are trimmed, while tabs and newlines are removed wherever they stand, so
  // "a\tb\nc" is abc. A mailto address has no path to resolve against, so the only reference it
  // takes is a fragment.
  expect_cases({
      {"//other.test/a", http_base, "http://other.test/a"},
      {"\\\\other.test\\a", http_base, "http://other.test/a"},
      {"../../../x", http_base, "http://example.org/x"},
      {"./", http_base, "http://example.org/foo/"},
      {"..", http_base, "http://example.org/"},
      {"?q", http_base, "http://example.org/foo/bar?q"},
      {"#f", http_base, "http://example.org/foo/bar#f"},
      {"", http_base, "http://example.org/foo/bar"},
      {"  /x\t ", http_base, "http://example.org/x"},
      {"a\tb\nc", http_base, "http://example.org/foo/abc"},
      {"/%2e%2E/y", http_base, "http://example.org/y"},
      {"/a/.%2e/b/%2e/", http_base, "http://example.org/b/"},
      {"c", "foo://host/a/b", "foo://host/a/c"},
      {"/c", "foo://host/a/b", "foo://host/c"},
      {"#x", "mailto:a@b", "mailto:a@b#x"},
      {"y", "mailto:a@b", nullptr},
      {"x", nullptr, nullptr},
  });
}

// The last label decides: if it looks like a number the whole host must be a valid IPv4 address,
// otherwise it is a name. So "foo.09" is refused and never falls back to a name, while "foo.0xg"
// is an ordinary name.
TEST(UrlStandard, NumbersInTheLastLabelGoToTheIpv4Parser) {
  // The last part fills all the bytes left over, so in 0x7f.1 the 1 covers three bytes and gives
  // 127.0.0.1. A leading 0 means octal (0177 is 127), and a bare 0x is zero. The largest address
  // is 4294967295 and one more is refused. The very long numbers catch arithmetic that wraps: a
  // one followed by that many hexadecimal zeros would wrap to 0 and pass as 0.0.0.0.
  expect_cases({
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
      {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
      {"http://4294967295/", nullptr, "http://255.255.255.255/"},
      {"http://1.2.3.4./", nullptr, "http://1.2.3.4/"},
      {"http://0x/", nullptr, "http://0.0.0.0/"},
      {"http://4294967296/", nullptr, nullptr},
      {"http://0x100000000/", nullptr, nullptr},
      {"http://0x100000000000000000000/", nullptr, nullptr},
      {"http://1.0xffffffffffffffffffffffffffff/", nullptr, nullptr},
      {"http://999999999999999999999999/", nullptr, nullptr},
      {"http://foo.0x123456789abcdef0123/", nullptr, nullptr},
      {"http://foo.09/", nullptr, nullptr},
      {"http://foo.0x/", nullptr, nullptr},
      {"http://1.2.3.09/", nullptr, nullptr},
      {"http://1..2/", nullptr, nullptr},
      {"http://1.2.3.4.5/", nullptr, nullptr},
      {"http://256.1.1.1/", nullptr, nullptr},
      // Not a number: a name.
      {"http://foo.0xg/", nullptr, "http://foo.0xg/"},
      {"http://1.2.3.a/", nullptr, "http://1.2.3.a/"},
      {"http://example.com./", nullptr, "http://example.com./"},
  });
}

// The output is lower case with the longest run of zero pieces shortened to "::", and with the
// first one on a tie: 1:0:0:2:0:0:3:0 becomes 1::2:0:0:3:0. A single zero piece, as in
// a:b:c:d:e:f:0:1, is written out.
TEST(UrlStandard, Ipv6Literals) {
  // A dotted tail is folded into two pieces: 1.2 is 1 * 256 + 2, or 102 in hexadecimal, and 3.4 is
  // 304. Its parts are stricter than in a plain IPv4 host, so a leading zero as in 04 is refused.
  // The other refusals are a second "::", too many or too few pieces, a lone colon at either end,
  // five digits in a piece and a missing bracket.
  expect_cases({
      {"http://[::ffff:1.2.3.4]/", nullptr, "http://[::ffff:102:304]/"},
      {"http://[::127.0.0.1]/", nullptr, "http://[::7f00:1]/"},
      {"http://[1:0::]/", nullptr, "http://[1::]/"},
      {"http://[0:0:0:0:0:0:0:0]/", nullptr, "http://[::]/"},
      {"http://[1:0:0:2:0:0:3:0]/", nullptr, "http://[1::2:0:0:3:0]/"},
      {"http://[1:0:2:0:0:0:3:4]/", nullptr, "http://[1:0:2::3:4]/"},
      {"http://[A:B:C:D:E:F:0:1]/", nullptr, "http://[a:b:c:d:e:f:0:1]/"},
      {"http://[1:2:3:4:5:6:7:8]:81/", nullptr, "http://[1:2:3:4:5:6:7:8]:81/"},
      {"http://[::1.2.3.4x]/", nullptr, nullptr},
      {"http://[::1.2.3.]/", nullptr, nullptr},
      {"http://[::1.2.3.04]/", nullptr, nullptr},
      {"http://[::1.2.3.256]/", nullptr, nullptr},
      {"http://[1::2::3]/", nullptr, nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
      {"http://[1:2:3:4:5:6:7]/", nullptr, nullptr},
      {"http://[:1]/", nullptr, nullptr},
      {"http://[1:]/", nullptr, nullptr},
      {"http://[12345::]/", nullptr, nullptr},
      {"http://[::1/", nullptr, nullptr},
      {"http://[]/", nullptr, nullptr},
  });
}

// Percent-decoding happens once. "ex%41mple" becomes exAmple and is then lowered, while
// "ex%2541mple" becomes ex%41mple, whose remaining percent sign is not allowed in a host.
TEST(UrlStandard, HostNamesFollowUts46) {
  // Some literals are split in two because a hexadecimal escape takes in every hexadecimal digit
  // after it: without the break, the b after \x8D would become part of the escape. The Hebrew
  // letter is refused when mixed with a Latin one in the same label but accepted in a label of its
  // own.
  expect_cases({
      {"https://bücher.example/", nullptr, "https://xn--bcher-kva.example/"},
      // Nontransitional: ß is kept, not mapped to "ss".
      {"https://faß.example/", nullptr, "https://xn--fa-hia.example/"},
      // A symbol IDNA2008 refuses but UTS 46 allows.
      {"https://\xE2\x98\x95.example/", nullptr, "https://xn--53h.example/"},
      {"https://\xEF\xBC\xA5\xEF\xBC\xB8.com/", nullptr, "https://ex.com/"},
      {"https://EXAMPLE.COM/", nullptr, "https://example.com/"},
      {"https://XN--BCHER-KVA.example/", nullptr, "https://xn--bcher-kva.example/"},
      // Hyphen and length checks are off.
      {"https://-x.example/", nullptr, "https://-x.example/"},
      {"https://ab--c.example/", nullptr, "https://ab--c.example/"},
      {"https://a..b/", nullptr, "https://a..b/"},
      {"https://a_b.example/", nullptr, "https://a_b.example/"},
      // Joiners and bidi rules are on.
      {"https://a\xE2\x80\x8D" "b.example/", nullptr, nullptr},
      {"https://\xD7\x90" "a.example/", nullptr, nullptr},
      {"https://a.\xD7\x90/", nullptr, "https://a.xn--4db/"},
      // Percent-decoded before the mapping; forbidden code points refuse.
      {"https://ex%41mple.com/", nullptr, "https://example.com/"},
      {"https://ex%2541mple.com/", nullptr, nullptr},
      {"https://exa%00mple/", nullptr, nullptr},
      {"https://a<b/", nullptr, nullptr},
      {"https://a b/", nullptr, nullptr},
      {"https://xn--zz\xC3\xBC.example/", nullptr, nullptr},
      // A Punycode label must decode to a label that is valid as it stands:
      // "pokxncvks" decodes to circled and squared compatibility forms that
      // the mapping would have rewritten, "" to an empty label. The prefix
      // is matched in any case.
      {"http://a.b.c.xn--pokxncvks/", nullptr, nullptr},
      {"http://a.b.c.XN--pokxncvks/", nullptr, nullptr},
      {"http://a.b.c.Xn--pokxncvks/", nullptr, nullptr},
      {"http://10.0.0.xN--pokxncvks/", nullptr, nullptr},
      {"https://xn--/", nullptr, nullptr},
      {"https://XN--/", nullptr, nullptr},
      {"https://xn--.example/", nullptr, nullptr},
      {"https://a.b.c.Xn--zca/", nullptr, "https://a.b.c.xn--zca/"},
  });
}

// Schemes the standard does not list as special keep their host nearly as written: case and
// percent escapes stay, bytes outside ASCII are escaped, and an empty host is allowed. No default
// port is known for them, so port 0 is kept like any other.
TEST(UrlStandard, OpaqueHostsAndPaths) {
  // In "web+demo:/.//not-a-host/" the "/." has to survive serialising. Without it the path would
  // start with "//" and the second parse in expect_cases would read not-a-host as a host.
  expect_cases({
      {"foo://Ex%41mple.COM/p", nullptr, "foo://Ex%41mple.COM/p"},
      {"foo://\xC3\xBC/", nullptr, "foo://%C3%BC/"},
      {"foo://ex ample/", nullptr, nullptr},
      {"foo://a^b/", nullptr, nullptr},
      {"foo://h:0/", nullptr, "foo://h:0/"},
      {"foo://", nullptr, "foo://"},
      {"foo:/", nullptr, "foo:/"},
      {"web+demo:/.//not-a-host/", nullptr, "web+demo:/.//not-a-host/"},
      {"data:text/plain,a b", nullptr, "data:text/plain,a b"},
      {"mailto:A@B?x#y", nullptr, "mailto:A@B?x#y"},
  });
}

// Ports are compared as numbers, so 0080 is the http default and disappears, while 80 on https
// stays.
TEST(UrlStandard, PortsCredentialsQueriesAndFragments) {
  // The last @ ends the credentials and the first colon inside them starts the password. So
  // "a@b@c" is user a@b at host c, and "pa:ss" is a password whose colon is escaped. Empty
  // credentials vanish, but credentials without a host are refused. An apostrophe in a query is
  // escaped for http and left alone for foo.
  expect_cases({
      {"http://example.com:0080/", nullptr, "http://example.com/"},
      {"http://example.com:/", nullptr, "http://example.com/"},
      {"https://example.com:80/", nullptr, "https://example.com:80/"},
      {"http://example.com:65536/", nullptr, nullptr},
      {"http://example.com:1a/", nullptr, nullptr},
      {"http://user:pa:ss@h/", nullptr, "http://user:pa%3Ass@h/"},
      {"http://a@b@c/", nullptr, "http://a%40b@c/"},
      {"http://@h/", nullptr, "http://h/"},
      {"http://u@/", nullptr, nullptr},
      {"http://:@h/", nullptr, "http://h/"},
      {"http://h/?a'b c", nullptr, "http://h/?a%27b%20c"},
      {"foo://h/?a'b", nullptr, "foo://h/?a'b"},
      {"http://h/#a b`", nullptr, "http://h/#a%20b%60"},
      {"http://h/p{q}", nullptr, "http://h/p%7Bq%7D"},
  });
}

// A drive letter acts as the root of a file path. "..\..\x" climbs out of dir but stops at C:, and
// "/y" takes the drive over from the base.
TEST(UrlStandard, FileAddresses) {
  // "C|" is an old spelling of "C:" and is rewritten. The host localhost is dropped as meaning the
  // same as no host, while another host name is kept.
  expect_cases({
      {"file:///C|/x", nullptr, "file:///C:/x"},
      {"file://localhost/x", nullptr, "file:///x"},
      {"file:c:\\x", nullptr, "file:///c:/x"},
      {"file:///a/../../b", nullptr, "file:///b"},
      {"file://host.example/s", nullptr, "file://host.example/s"},
      {"..\\..\\x", "file:///C:/dir/f", "file:///C:/x"},
      {"/y", "file:///C:/dir/f", "file:///C:/y"},
      {"g", "file:///dir/f", "file:///dir/g"},
  });
}

}  // namespace
}  // namespace ridod::http

// The redirect decision as a table: which answers stand, which request
// follows a redirect, and why one is refused, for the program's profiles.
#include "core/http/redirect.hpp"

#include <gtest/gtest.h>

#include "core/http/profiles.hpp"

namespace ridod::http {
namespace {

// The three shapes a decision can take. The result of next_redirect is read in two layers: an
// error means refuse, a value holding nothing means the answer stands, and a value holding a
// request means follow.
enum class Expect { answer, follow, refuse };

// One row of the table, filled by position, so a new member belongs at the end or every row has to
// change. The defaults suit the commonest rows: a follow row that gives only its address expects
// GET with the body kept, and a refuse row that gives only its text expects redirect_refused.
struct Case {
  const char* what;
  ClientProfile profile;
  const char* current;
  const char* method;
  int status;
  // An absent Location header is std::nullopt. With it even a 301 is handed back as the answer and
  // is not treated as an error.
  std::optional<std::string_view> location;
  // Redirects already followed before this answer, not counting the one being decided. With a
  // limit of 10, a row with 9 is the tenth redirect and still goes through, while a row with 10 is
  // refused.
  std::size_t followed;
  Expect expect;
  // follow: the next address and method; refuse: the error text.
  const char* text = "";
  const char* next_method = "GET";
  BodyAfterRedirect body = BodyAfterRedirect::keep;
  // Read for refuse rows only. Going over the download limit has its own kind, while the artifact
  // profile reports its sixth redirect as redirect_refused like its other refusals.
  ErrorKind kind = ErrorKind::redirect_refused;
};

// The method rows fix three behaviours. A 303 turns POST and PUT into GET without a body but
// leaves HEAD alone, a 302 does the same to POST, and a 301 after PUT or a 307 after POST repeats
// the method with its body.
TEST(NextRedirect, DecidesEachAnswerByTheProfile) {
  const auto follows = download_profile(false);  // up to 10
  const auto none = download_profile(true);
  // Only the target of a redirect has to be listed: the rows start at dl.example.test, which is
  // not in this list, and still reach cdn.example.test. The port must be the default one, whether
  // written out or not, and the limit is 5, so a row with 4 followed passes and one with 5 does
  // not.
  const auto artifact = artifact_profile({"cdn.example.test"});
  // The address most rows start from. Its https scheme matters for the downgrade row and for
  // "https:other", which counts as relative only because the schemes match. Its directory matters
  // for relative paths: "other" replaces "file" and gives /dir/other.
  const char* page = "https://dl.example.test/dir/file";
  const Case cases[] = {
      // Answers that stand.
      {"profile that follows none", none, page, "GET", 302, "/other", 0, Expect::answer},
      {"not a redirect status", follows, page, "GET", 200, "/other", 0, Expect::answer},
      {"not modified", follows, page, "GET", 304, "/other", 0, Expect::answer},
      {"300 is not followed", follows, page, "GET", 300, "/other", 0, Expect::answer},
      {"redirect without Location", follows, page, "GET", 301, std::nullopt, 0, Expect::answer},
      // Locations resolved by the URL Standard.
      {"absolute path", follows, page, "GET", 302, "/next?q=1", 0, Expect::follow,
       "https://dl.example.test/next?q=1"},
      {"relative path", follows, page, "GET", 302, "other", 0, Expect::follow, "https://dl.example.test/dir/other"},
      {"same scheme, one slash, is a path", follows, page, "GET", 302, "https:/mirror.example.test/x", 0,
       Expect::follow, "https://dl.example.test/mirror.example.test/x"},
      {"same scheme, no slash, is a relative path", follows, page, "GET", 302, "https:other", 0, Expect::follow,
       "https://dl.example.test/dir/other"},
      {"other host", follows, page, "GET", 307, "https://mirror.example.test/a", 0, Expect::follow,
       "https://mirror.example.test/a"},
      {"scheme-relative", follows, page, "GET", 308, "//mirror.example.test/b", 0, Expect::follow,
       "https://mirror.example.test/b"},
      {"http to https", follows, "http://dl.example.test/", "GET", 301, "https://dl.example.test/", 0,
       Expect::follow, "https://dl.example.test/"},
      // Refusals.
      {"unparseable", follows, page, "GET", 302, "https://[::1/", 0, Expect::refuse,
       "redirect to an address that does not parse"},
      {"over-long hexadecimal host", follows, page, "GET", 302, "https://0x100000000000000000000/", 0,
       Expect::refuse, "redirect to an address that does not parse"},
      {"not http", follows, page, "GET", 302, "ftp://dl.example.test/f", 0, Expect::refuse,
       "redirect to an address that is not http or https"},
      {"https to http", follows, page, "GET", 302, "http://dl.example.test/f", 0, Expect::refuse,
       "redirect from https to http refused"},
      {"tenth redirect", follows, page, "GET", 302, "/n", 9, Expect::follow, "https://dl.example.test/n"},
      {"eleventh redirect", follows, page, "GET", 302, "/n", 10, Expect::refuse, "too many redirects", "GET",
       BodyAfterRedirect::keep, ErrorKind::too_many_redirects},
      // Methods.
      {"303 after POST", follows, page, "POST", 303, "/r", 0, Expect::follow, "https://dl.example.test/r", "GET",
       BodyAfterRedirect::drop},
      {"303 after PUT", follows, page, "PUT", 303, "/r", 0, Expect::follow, "https://dl.example.test/r", "GET",
       BodyAfterRedirect::drop},
      {"303 after HEAD", follows, page, "HEAD", 303, "/r", 0, Expect::follow, "https://dl.example.test/r", "HEAD"},
      {"302 after POST", follows, page, "POST", 302, "/r", 0, Expect::follow, "https://dl.example.test/r", "GET",
       BodyAfterRedirect::drop},
      {"301 after PUT", follows, page, "PUT", 301, "/r", 0, Expect::follow, "https://dl.example.test/r", "PUT"},
      {"307 after POST", follows, page, "POST", 307, "/r", 0, Expect::follow, "https://dl.example.test/r", "POST"},
      // The artifact rule comes first, so it refuses every redirect it
      // does not allow with its own text.
      {"artifact: listed host", artifact, page, "GET", 302, "https://cdn.example.test/f", 0, Expect::follow,
       "https://cdn.example.test/f"},
      {"artifact: port 443 written out", artifact, page, "GET", 302, "https://cdn.example.test:443/f", 0,
       Expect::follow, "https://cdn.example.test/f"},
      {"artifact: fifth redirect", artifact, page, "GET", 302, "https://cdn.example.test/f", 4, Expect::follow,
       "https://cdn.example.test/f"},
      {"artifact: sixth redirect", artifact, page, "GET", 302, "https://cdn.example.test/f", 5, Expect::refuse,
       "下载源已变更"},
      {"artifact: host not listed", artifact, page, "GET", 302, "https://other.example.test/f", 0, Expect::refuse,
       "下载源已变更"},
      {"artifact: other port", artifact, page, "GET", 302, "https://cdn.example.test:8443/f", 0, Expect::refuse,
       "下载源已变更"},
      {"artifact: http", artifact, page, "GET", 302, "http://cdn.example.test/f", 0, Expect::refuse, "下载源已变更"},
      {"artifact: ftp", artifact, page, "GET", 302, "ftp://cdn.example.test/f", 0, Expect::refuse, "下载源已变更"},
  };
  for (const auto& c : cases) {
    // The starting address goes through the real parser, so next_redirect gets the same normalised
    // form it would get in use. A row whose address does not parse ends the whole test, because
    // ASSERT returns from the function.
    const auto current = parse_url(c.current);
    ASSERT_TRUE(current) << c.what;
    auto decided = next_redirect({*current, c.method, c.status, c.location, c.followed}, c.profile);
    switch (c.expect) {
      case Expect::answer:
        // The message after << is evaluated only when the assertion fails, so error() is read only
        // when there is an error to read.
        ASSERT_TRUE(decided) << c.what << ": " << decided.error().message;
        EXPECT_FALSE(decided->has_value()) << c.what;
        break;
      case Expect::follow:
        ASSERT_TRUE(decided) << c.what << ": " << decided.error().message;
        // Must come before the three checks below, which dereference the inner optional. A
        // decision that lets the answer stand would otherwise be read as a request.
        ASSERT_TRUE(decided->has_value()) << c.what;
        EXPECT_EQ((*decided)->url.serialize(), c.text) << c.what;
        EXPECT_EQ((*decided)->method, c.next_method) << c.what;
        EXPECT_EQ((*decided)->body, c.body) << c.what;
        break;
      case Expect::refuse:
        ASSERT_FALSE(decided) << c.what;
        EXPECT_EQ(decided.error().kind, c.kind) << c.what;
        // Holds for both kinds used in the table, redirect_refused and too_many_redirects, so a
        // caller can ask this one question instead of comparing kinds.
        EXPECT_TRUE(decided.error().is_redirect_failure()) << c.what;
        // The text is compared whole, so rewording a refusal in the implementation means changing
        // the rows here too.
        EXPECT_EQ(decided.error().message, c.text) << c.what;
        break;
    }
  }
}

// The origin is scheme, host and port after normalisation. Port 443 written out on https and a
// host in capitals are still the same origin. Another port, a parent domain, or a move from http
// to https on the same host is a different one, and credentials are dropped.
TEST(NextRedirect, KeepsCredentialsOnlyWithinTheOrigin) {
  const auto follows = download_profile(false);
  struct OriginCase {
    const char* current;
    const char* location;
    CredentialsAfterRedirect credentials;
  };
  const OriginCase cases[] = {
      {"https://dl.example.test/a", "/b", CredentialsAfterRedirect::keep},
      {"https://dl.example.test/a", "https://dl.example.test:443/b", CredentialsAfterRedirect::keep},
      {"https://dl.example.test:8443/a", "https://dl.example.test:8443/b", CredentialsAfterRedirect::keep},
      {"https://dl.example.test/a", "https://DL.Example.Test/b", CredentialsAfterRedirect::keep},
      {"http://dl.example.test/a", "http://dl.example.test:80/b", CredentialsAfterRedirect::keep},
      {"https://dl.example.test/a", "https://mirror.example.test/b", CredentialsAfterRedirect::drop},
      {"https://dl.example.test/a", "//example.test/b", CredentialsAfterRedirect::drop},
      {"https://dl.example.test/a", "https://dl.example.test:8443/b", CredentialsAfterRedirect::drop},
      {"https://dl.example.test:8443/a", "https://dl.example.test/b", CredentialsAfterRedirect::drop},
      {"http://dl.example.test/a", "https://dl.example.test/b", CredentialsAfterRedirect::drop},
      {"https://127.0.0.1/a", "https://localhost/b", CredentialsAfterRedirect::drop},
  };
  for (const auto& c : cases) {
    const auto current = parse_url(c.current);
    ASSERT_TRUE(current) << c.current;
    auto decided = next_redirect({*current, "GET", 302, c.location, 0}, follows);
    // Checks both layers at once, since a refused redirect and an answer that stands would each
    // leave nothing to read credentials from.
    ASSERT_TRUE(decided && decided->has_value()) << c.current << " -> " << c.location;
    EXPECT_EQ((*decided)->credentials, c.credentials) << c.current << " -> " << c.location;
  }
}

TEST(NextRedirect, NamesCredentialHeadersWithoutRegardToCase) {
  for (const char* name : {"Authorization", "authorization", "PROXY-AUTHORIZATION", "Cookie", "cookie"}) {
    EXPECT_TRUE(is_credential_header(name)) << name;
  }
  // Near misses that a looser comparison would catch. "Set-Cookie" and "X-Authorization" contain a
  // credential name, so a substring or suffix match would fail here, and the empty name must not
  // match either.
  for (const char* name : {"Set-Cookie", "Authorisation", "X-Authorization", "Accept", ""}) {
    EXPECT_FALSE(is_credential_header(name)) << name;
  }
}

}  // namespace
}  // namespace ridod::http

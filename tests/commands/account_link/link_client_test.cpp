// The account-link requests against a real HTTPS server: the answers'
// classing, the Retry-After forms, the caps, and inputs refused before any
// request leaves.
#include <gtest/gtest.h>

#include "commands/account_link/link_client.hpp"
#include "core/http/network_settings.hpp"
#include "support_https/https_server.hpp"

namespace ridod::account_link {
namespace {

using testing::Reply;
using testing::ServedRequest;
using testing::TestHttpsServer;

constexpr std::string_view base_path = "/v1/account-link/poe/";
// In the accepted form of 32 lowercase hex digits; the bad-input test derives its refused ids from
// it by using capitals or dropping a digit.
const std::string install_id = "0123456789abcdef0123456789abcdef";

// The arguments are pasted in without escaping, and the remaining fields stay fixed, so a refusal
// in the token table comes from the part a row changed.
std::string token_json(std::string_view type = "bearer", std::string_view access = "tok-1") {
  return R"({"accessToken":")" + std::string(access) + R"(","tokenType":")" + std::string(type) +
         R"(","expiresAt":"2099-01-01T00:00:00Z","renewAt":"2098-01-01T00:00:00Z","scope":["profile"],)"
         R"("account":{"name":"Exile"},"refreshExpiresAt":"2099-06-01T00:00:00Z",)"
         R"("client":{"clientId":"tool","contact":"dev@example.test"}})";
}

// `poll` is pasted without quotes and becomes a JSON number: "1500" gives "pollAfterMs":1500. The
// URL is pasted unescaped too, so four backslashes in a C++ literal are two in the JSON and one in
// the decoded URL.
std::string grant_json(std::string_view url, std::string_view id = "req-1", std::string_view poll = "1500",
                       std::string_view expires = "2099-01-01T00:00:00Z") {
  return R"({"requestId":")" + std::string(id) + R"(","authorizeUrl":")" + std::string(url) +
         R"(","expiresAt":")" + std::string(expires) + R"(","pollAfterMs":)" + std::string(poll) + "}";
}

Reply answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}

class LinkClientTest : public ::testing::Test {
protected:
  TestHttpsServer server_{{"api.example.test"}};
  // Built from server_, so it must be declared after it; it is then also destroyed first, and the
  // overrides end before the server does.
  http::ScopedNetworkOverrides overrides_{server_.overrides()};
  // Complete, valid inputs for the host name the test server answers for. Tests that need a bad
  // value copy them and change one field.
  LinkCallInputs inputs_ = [] {
    LinkCallInputs in;
    in.api = *feedback::build_api_client("https://api.example.test");
    in.access_token = "session-token";
    in.install_id = install_id;
    return in;
  }();

  // The handler holds its own copy of the reply. The table tests serve one path again and again
  // and rely on the newest reply replacing the earlier one.
  void serve(std::string_view path, Reply reply) {
    server_.handle(std::string(base_path) + std::string(path), [reply](const ServedRequest&) { return reply; });
  }
};

// A known code counts only together with a status it belongs to: RATE_LIMITED under 404 and
// CREDENTIAL_INVALID under 403 both become invalid_response. So do an unknown code, a code that is
// not a string, and a body that is not JSON.
TEST_F(LinkClientTest, ErrorAnswersAreClassedByStatusAndCode) {
  const struct {
    int status;
    std::string body;
    Code code;
  } cases[] = {
      {400, R"({"code":"INVALID_REQUEST"})", Code::invalid_request},
      {401, R"({"code":"CREDENTIAL_INVALID","detail":{"x":1}})", Code::credential_invalid},
      {404, R"({"code":"NOT_BOUND"})", Code::not_bound},
      {404, R"({"code":"AUTHORIZATION_NOT_FOUND"})", Code::authorization_not_found},
      {404, R"({"code":"RATE_LIMITED"})", Code::invalid_response},
      {409, R"({"code":"REAUTH_REQUIRED"})", Code::reauth_required},
      {429, R"({"code":"UPSTREAM_RATE_LIMITED"})", Code::upstream_rate_limited},
      {500, R"({"code":"INTERNAL"})", Code::internal},
      {502, R"({"code":"UPSTREAM_REJECTED"})", Code::upstream_rejected},
      {503, R"({"code":"LINK_UNAVAILABLE"})", Code::link_unavailable},
      {503, R"({"code":"not_a_code"})", Code::invalid_response},
      {401, R"({"code":5})", Code::invalid_response},
      {401, "<html>", Code::invalid_response},
      {403, R"({"code":"CREDENTIAL_INVALID"})", Code::invalid_response},
      {302, "", Code::invalid_response},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // The Location header goes out with each row but matters for the 302 one, where following it
    // would leave a request for /elsewhere in the server's record.
    serve("binding", answer(c.status, c.body, {{"Location", "https://api.example.test/elsewhere"}}));
    auto result = fetch_link_binding(inputs_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    // The status is kept even when the body could not be classed.
    EXPECT_EQ(result.error().http_status, c.status);
    // No row sends Retry-After, so not even the 429 and 503 answers may report a delay.
    EXPECT_FALSE(result.error().retry_seconds);
  }
  // The redirect was not followed.
  for (const auto& request : server_.requests()) EXPECT_NE(request.path, "/elsewhere");
}

// The largest accepted value is 18446744073709551615, the top of a 64-bit unsigned integer. One
// more overflows and gives no delay at all, neither a wrapped nor a clamped one. Zero is a real
// delay and differs from an absent one.
TEST_F(LinkClientTest, RetryAfterCountsAsDigitsOnlyOn429And503) {
  const struct {
    int status;
    std::string header;
    std::optional<std::uint64_t> seconds;
  } cases[] = {
      {429, "30", 30},
      {429, "0", 0},
      {503, "18446744073709551615", 18446744073709551615ull},
      {503, "18446744073709551616", std::nullopt},
      {429, "+5", std::nullopt},
      {429, "Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {429, "1234567890123456789012345", std::nullopt},
      {401, "30", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // The body is not JSON on purpose: the code becomes invalid_response, yet the delay from the
    // header must still be reported.
    serve("token/refresh", answer(c.status, "<html>busy</html>", {{"Retry-After", c.header}}));
    auto result = refresh_link_token(inputs_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, Code::invalid_response);
    EXPECT_EQ(result.error().http_status, c.status);
    EXPECT_EQ(result.error().retry_seconds, c.seconds);
  }
}

TEST(LinkRetryAfter, OnlyPlainDigitsCount) {
  // Blanks around a header value are not part of it on the wire; inside
  // the value they refuse it.
  EXPECT_FALSE(read_retry_seconds(" 5"));
  EXPECT_FALSE(read_retry_seconds("5 "));
  EXPECT_FALSE(read_retry_seconds(""));
  // Leading zeros are allowed and the digits are read as decimal.
  EXPECT_EQ(read_retry_seconds("007"), 7u);
}

TEST_F(LinkClientTest, RequestsCarryTheBearerTokenAndInstallationIdOnly) {
  serve("authorize", answer(200, grant_json("https://www.pathofexile.com/oauth/authorize?x=1")));
  auto grant = request_link_authorization(inputs_);
  ASSERT_TRUE(grant) << code_wire_name(grant.error().code);
  EXPECT_EQ(grant->request_id, "req-1");
  const auto requests = server_.requests();
  // An ASSERT, because the lines below index the first request; it also shows that one call sends
  // exactly one request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer session-token");
  EXPECT_EQ(requests[0].header("RIDOD-Install-Id"), install_id);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].header("X-RIDOD-Client"));
}

// Success is either 204 without a body or 200 with JSON null, where blanks around the null do no
// harm.
TEST_F(LinkClientTest, RemovalTakesNullOrNoContentOnly) {
  serve("binding", answer(204, ""));
  EXPECT_TRUE(delete_link_binding(inputs_));
  serve("binding", answer(200, " null "));
  EXPECT_TRUE(delete_link_binding(inputs_));
  for (std::string body : {"", "{}"}) {
    serve("binding", answer(200, body));
    auto removed = delete_link_binding(inputs_);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().code, Code::invalid_response);
    // The status itself meant success and only the body was wrong, so the error carries no status,
    // unlike the errors made from 4xx and 5xx answers.
    EXPECT_FALSE(removed.error().http_status);
  }
  // A 204 is good only for the removal; a call that has to return a grant cannot do without a
  // body.
  serve("authorize", answer(204, ""));
  auto grant = request_link_authorization(inputs_);
  ASSERT_FALSE(grant);
  EXPECT_EQ(grant.error(), link_error(Code::invalid_response));
}

TEST_F(LinkClientTest, AnswersAreCappedAt64KiB) {
  std::string body = R"({"bound":false,"pad":")";
  // Pads to the exact limit: the opening part has 22 bytes and the closing quote and brace take 2,
  // which leaves 65512 for the filler, 65536 in total.
  body += std::string(65536 - body.size() - 2, 'x');
  body += "\"}";
  ASSERT_EQ(body.size(), 65536u);
  serve("binding", answer(200, body));
  EXPECT_TRUE(fetch_link_binding(inputs_));
  // Inserted before the closing quote and brace, so the body remains valid JSON at 65537 bytes and
  // its size is the only reason to refuse it.
  body.insert(body.size() - 2, "x");
  serve("binding", answer(200, body));
  auto over = fetch_link_binding(inputs_);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), link_error(Code::invalid_response));
}

TEST_F(LinkClientTest, BadInputsAreRefusedBeforeAnyRequest) {
  LinkCallInputs signed_out = inputs_;
  signed_out.access_token.reset();
  EXPECT_EQ(fetch_link_binding(signed_out).error(), link_error(Code::signed_out));
  // The request id "abc" is well formed, so the missing token is the only thing wrong with this
  // call.
  EXPECT_EQ(poll_link_authorization(signed_out, "abc").error(), link_error(Code::signed_out));
  LinkCallInputs upper = inputs_;
  upper.install_id = "0123456789ABCDEF0123456789abcdef";
  EXPECT_EQ(fetch_link_binding(upper).error(), link_error(Code::invalid_request));
  LinkCallInputs short_id = inputs_;
  // Leaves 31 digits, one short of the accepted length.
  short_id.install_id.pop_back();
  EXPECT_EQ(refresh_link_token(short_id).error(), link_error(Code::invalid_request));
  // The request id becomes a segment of the path authorize/<id>/result, so a dot or a slash in it
  // is refused before a path is built from it.
  EXPECT_EQ(poll_link_authorization(inputs_, "a.b").error(), link_error(Code::invalid_request));
  EXPECT_EQ(poll_link_authorization(inputs_, "a/b").error(), link_error(Code::invalid_request));
  LinkCallInputs spaced = inputs_;
  spaced.access_token = "a b";
  EXPECT_EQ(fetch_link_binding(spaced).error(), link_error(Code::invalid_request));
  // No reply was served for these calls, and the count of zero shows that each refusal came from
  // the client itself.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(LinkClientTest, AnUnreachableServiceIsOffline) {
  LinkCallInputs cut = inputs_;
  Reply broken = answer(200, grant_json("https://www.pathofexile.com/a"));
  // The server accepts the request and then breaks off its reply. A partial answer is classed as
  // offline, not as invalid_response, although its status was 200.
  broken.cut_after = 5;
  serve("authorize", broken);
  EXPECT_EQ(request_link_authorization(cut).error(), link_error(Code::offline));
}

TEST_F(LinkClientTest, GrantsAreChecked) {
  // The second row has both a foreign host and a bad id, and its expected code shows that the URL
  // is judged first. The last row names the same instant as the default expiry, but with a +08:00
  // offset in place of Z, and is refused for that form.
  const struct {
    std::string body;
    Code code;
  } cases[] = {
      {grant_json("http://www.pathofexile.com/a"), Code::invalid_authorize_url},
      {grant_json("https://evil.example.test/a", "bad id"), Code::invalid_authorize_url},
      {grant_json("https://www.pathofexile.com:8443/a"), Code::invalid_authorize_url},
      {grant_json("https://user@www.pathofexile.com/a"), Code::invalid_authorize_url},
      {grant_json("https://www.pathofexile.com/a\\\\b"), Code::invalid_authorize_url},
      {grant_json("https://www.pathofexile.com/a "), Code::invalid_authorize_url},
      {grant_json("https://www.pathofexile.com/"), Code::invalid_authorize_url},
      {grant_json("https://www.pathofexile.com/a", "bad.id"), Code::invalid_response},
      {grant_json("https://www.pathofexile.com/a", "r", "0"), Code::invalid_response},
      {grant_json("https://www.pathofexile.com/a", "r", "600001"), Code::invalid_response},
      {grant_json("https://www.pathofexile.com/a", "r", "1", "2099-01-01T08:00:00+08:00"), Code::invalid_response},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    serve("authorize", answer(200, c.body));
    auto grant = request_link_authorization(inputs_);
    ASSERT_FALSE(grant);
    EXPECT_EQ(grant.error(), link_error(c.code));
  }
  // The highest accepted poll interval, next to the refused 600001 in the table, so together the
  // two rows pin the limit.
  serve("authorize", answer(200, grant_json("https://www.pathofexile.com/a", "r", "600000")));
  EXPECT_TRUE(request_link_authorization(inputs_));
}

TEST_F(LinkClientTest, TokensAreChecked) {
  auto with = [](std::string token) { return R"({"token":)" + token + "}"; };
  std::string many_scopes = token_json();
  std::string list;
  // Builds 129 scopes with a comma before each but the first.
  for (int i = 0; i < 129; ++i) list += std::string(i ? "," : "") + "\"s\"";
  // The lengths passed to replace are those of the text searched for: 11 for the list with its
  // brackets here, and 9 for the quoted word alone below.
  many_scopes.replace(many_scopes.find(R"(["profile"])"), 11, "[" + list + "]");
  std::string long_scope = token_json();
  long_scope.replace(long_scope.find(R"("profile")"), 9, "\"" + std::string(257, 's') + "\"");
  // An empty scope list is accepted; what gets refused is too many scopes or one of 257
  // characters.
  std::string empty_scope = token_json();
  empty_scope.replace(empty_scope.find(R"(["profile"])"), 11, "[]");
  const struct {
    std::string token;
    bool accepted;
  } cases[] = {
      {token_json(), true},
      {empty_scope, true},
      {token_json("Bearer"), false},
      {token_json("bearer", ""), false},
      {token_json("bearer", "to ken"), false},
      {many_scopes, false},
      {long_scope, false},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters, because the rows with many or long scopes would flood the failure
    // output.
    SCOPED_TRACE(c.token.substr(0, 80));
    serve("token/refresh", answer(200, with(c.token)));
    auto token = refresh_link_token(inputs_);
    EXPECT_EQ(static_cast<bool>(token), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(token.error(), link_error(Code::invalid_response));
    }
  }
  // A finished authorization without a token is refused, since the token is what the caller polls
  // for.
  serve("authorize/r1/result", answer(200, R"({"status":"done"})"));
  EXPECT_EQ(poll_link_authorization(inputs_, "r1").error(), link_error(Code::invalid_response));
  // The token has the type "Bearer", which the table above refuses. The answer is still accepted,
  // so a token is not examined while the status is pending.
  serve("authorize/r1/result", answer(200, R"({"status":"pending","token":)" + token_json("Bearer") + "}"));
  EXPECT_TRUE(poll_link_authorization(inputs_, "r1"));
  // Being bound with only these two dates is not enough for a valid answer, whereas the plain
  // unbound answer in the size test passes without them.
  serve("binding", answer(200, R"({"bound":true,"refreshExpiresAt":"2099-01-01T00:00:00Z","boundAt":"2026-01-01T00:00:00Z"})"));
  EXPECT_EQ(fetch_link_binding(inputs_).error(), link_error(Code::invalid_response));
}

TEST_F(LinkClientTest, AStoppedRequestIsAbandoned) {
  Reply slow = answer(200, R"({"bound":false})");
  // Longer than the 2500 ms allowed below, so a client that waited for the reply would fail the
  // time check.
  slow.stall_head = std::chrono::milliseconds(3000);
  serve("binding", slow);
  std::stop_source stop;
  LinkCallInputs stoppable = inputs_;
  stoppable.api.stop = stop.get_token();
  // Declared after the stop source it uses, so its destructor joins the thread before that source
  // is destroyed, even if an expectation fails.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  // Checks only that the call fails; which code a stopped request gives is left open.
  EXPECT_FALSE(fetch_link_binding(stoppable));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace ridod::account_link

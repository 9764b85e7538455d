// The API request layer against the local HTTPS server: the headers of
// each request, the capped answer, redirects left alone, and rotated tokens
// handed to the program's sign-in sessions only while the same sign-in
// holds.
#include "commands/feedback/api_client.hpp"

#include <gtest/gtest.h>

#include "support_https/https_server.hpp"

namespace ridod::feedback {
namespace {

using ridod::testing::Reply;
using ridod::testing::ServedRequest;
using ridod::testing::TestHttpsServer;

// Sends feedback, account-link and tool-credential requests from the real client code to a local
// HTTPS server and looks at both ends: the result the caller gets and the requests the server
// recorded. The fixture starts the server, points the network layer at it and then builds the
// client handle, so test bodies only register handlers and send. Requests pile up on the server
// during a test, which is why checks use an index, the last entry or a count taken beforehand.
// Refused requests are told from sent ones by that record and not by the error alone.
class ApiClientTest : public ::testing::Test {
protected:
  // The order of these members matters, since they are built from top to bottom: the overrides are
  // asked of the server, so it must exist first, and in teardown they are removed before the
  // server goes away.
  TestHttpsServer server_{{"api.example.test"}};
  http::ScopedNetworkOverrides overrides_{server_.overrides()};
  ApiClientHandle handle_ = *build_api_client("https://api.example.test");

  Reply reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  }
};

// One handler plays four servers, chosen by the number in the request body: a busy answer with
// headers, a body at the limit, a body one byte over it, and a short body that declares too much.
TEST_F(ApiClientTest, AnswersAreCappedAndKeepTheirHeaders) {
  server_.handle("/client/v1/feedback", [this](const ServedRequest& request) {
    // The date header is expected back as seconds since 1970 (784111777), while Retry-After is
    // expected as the text the server sent. A 503 is still an answer here, not an error.
    if (request.body == R"({"n":1})") return reply(503, "busy", {{"Retry-After", "120"}, {"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}});
    if (request.body == R"({"n":2})") return reply(200, std::string(65536, 'a'));
    if (request.body == R"({"n":3})") return reply(200, std::string(65537, 'a'));
    // The body holds 10 bytes while its header claims 65537, one over the cap of 65536. The
    // too_large expected for it can therefore only come from the declared length, not from
    // counting what arrived.
    Reply r = reply(200, std::string(10, 'a'), {{"Content-Length", "65537"}});
    r.content_length = false;
    return r;
  });
  const auto post = [&](int n) {
    json::Object body;
    body.insert_or_assign("n", json::Value(n));
    return post_feedback_json(handle_, json::Value(std::move(body)), std::nullopt);
  };
  auto busy = post(1);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->retry_after, "120");
  EXPECT_EQ(busy->date, 784111777);
  auto exact = post(2);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 65536u);
  auto over = post(3);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ApiError::too_large);
  auto declared = post(4);
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error(), ApiError::too_large);
  const auto requests = server_.requests();
  // The first request was sent without a token, an install id or a tool request, so it must carry
  // the content type and none of the headers that belong to those.
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_FALSE(requests[0].header("X-RIDOD-Client"));
  EXPECT_FALSE(requests[0].header("RIDOD-Install-Id"));
}

// The target of the redirect lies on the same host, so the client would be able to reach it. The
// count of one request is what proves it did not try.
TEST_F(ApiClientTest, ARedirectIsAnAnswerNotFollowed) {
  server_.handle("/client/v1/feedback", [this](const ServedRequest&) {
    return reply(302, "", {{"Location", "https://api.example.test/elsewhere"}});
  });
  auto answer = post_feedback_json(handle_, json::Value(json::Object{}), std::nullopt);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(ApiClientTest, TheSignInTokenGoesOnlyWithTheFeedbackCreateRequest) {
  // All three paths get a handler that accepts, so a request that should have been held back would
  // be answered with 201 and caught by the checks below.
  for (const char* path : {"/client/v1/feedback", "/client/v1/reports", "/client/v1/other"}) {
    server_.handle(path, [this](const ServedRequest&) { return reply(201, "{}"); });
  }
  struct Case {
    std::string_view path;
    std::optional<std::string> token;
    bool sent;
    std::optional<std::string> authorization;
  };
  // A token given for the reports path refuses the whole request instead of being quietly dropped.
  // Paths outside the two known ones are refused with or without a token, and the match is exact:
  // a trailing slash on the feedback path is already a different path.
  const Case cases[] = {
      {feedback_create_path, std::nullopt, true, std::nullopt},
      {feedback_create_path, "tok-1", true, "Bearer tok-1"},
      {reports_path, std::nullopt, true, std::nullopt},
      {reports_path, "tok-2", false, std::nullopt},
      {"/client/v1/other", std::nullopt, false, std::nullopt},
      {"/client/v1/other", "tok-3", false, std::nullopt},
      {"/client/v1/feedback/", "tok-4", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.path << " " << c.token.value_or("(none)"));
    // The server's list grows over the whole loop, so a refusal is checked as "no longer than
    // before" and a success as exactly one more.
    const auto before = server_.requests().size();
    auto answer = post_feedback_json(handle_, json::Value(json::Object{}), c.token, c.path);
    const auto requests = server_.requests();
    if (!c.sent) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), ApiError::invalid_request);
      EXPECT_EQ(requests.size(), before) << "a refused request reached the server";
      continue;
    }
    ASSERT_TRUE(answer);
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().path, c.path);
    EXPECT_EQ(requests.back().header("Authorization"), c.authorization);
  }
  // No request the server saw carried a token but the feedback ones.
  for (const auto& r : server_.requests()) {
    if (r.path != feedback_create_path) {
      EXPECT_FALSE(r.header("Authorization")) << r.path;
    }
  }
}

TEST_F(ApiClientTest, RotatedTokenGoesToTheSessionsOnlyForTheSameSignIn) {
  server_.handle("/client/v1/feedback", [this](const ServedRequest&) {
    return reply(201, R"({"feedbackId":"f"})", {{"Authorization", "Bearer rotated"}});
  });
  auto sessions = std::make_shared<sessions::Sessions>();
  // The notifier adds the account number instead of counting calls: one notice for account 7 gives
  // 7, a second would give 14. The repeated checks for 7 below thus mean that no further notice
  // came.
  int heard = 0;
  sessions->set_rotation_notifier([&](std::uint64_t, std::uint64_t account) { heard += static_cast<int>(account); });
  ASSERT_TRUE(sessions->set_session(sessions::Session{7, "old-token"}, sessions::SessionStamp{"login-a", 1}));
  // The snapshot fixes which sign-in the handle speaks for. It is taken before the request, and
  // its revision is needed again afterwards to collect the rotated token.
  const auto signed_in_under = sessions->snapshot();
  ApiClientHandle signed_in = handle_.attached(sessions, signed_in_under);
  ASSERT_TRUE(post_feedback_json(signed_in, json::Value(json::Object{}), std::string("old-token")));
  EXPECT_EQ(heard, 7);
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer old-token");
  EXPECT_EQ(sessions->take_rotation(signed_in_under.revision, 7, sessions::RotationCaller::main_window),
            "Bearer rotated");

  // The token was renewed by the page since the handle was made: the
  // answer to the older sign-in is not kept over the newer token.
  ApiClientHandle renewed = handle_.attached(sessions, sessions->snapshot());
  // The same login returns with a higher token generation after the handle took its snapshot. The
  // server still answers with a rotated token, but it belongs to the older state.
  ASSERT_TRUE(sessions->set_session(sessions::Session{7, "newer-token"}, sessions::SessionStamp{"login-a", 2}));
  ASSERT_TRUE(post_feedback_json(renewed, json::Value(json::Object{}), std::string("old-token")));
  EXPECT_EQ(heard, 7);
  // Asked with the current revision, so the empty result means that no rotation is waiting and not
  // that the question was out of date.
  EXPECT_EQ(sessions->take_rotation(sessions->snapshot().revision, 7, sessions::RotationCaller::main_window),
            std::nullopt);

  // Signed out since the handle was made: nothing is stored, nobody told.
  ApiClientHandle stale = handle_.attached(sessions, sessions->snapshot());
  ASSERT_TRUE(sessions->set_session(std::nullopt, sessions::SessionStamp{}));
  ASSERT_TRUE(post_feedback_json(stale, json::Value(json::Object{}), std::string("newer-token")));
  EXPECT_EQ(heard, 7);

  // An answer without a sign-in attachment never reaches the sessions.
  ASSERT_TRUE(post_feedback_json(handle_, json::Value(json::Object{}), std::nullopt));
  EXPECT_EQ(heard, 7);
}

// Follows three accepted requests in detail, then a table of refused ones, and ends with the
// longest id that still goes out. The counts at the end rely on none of the refused ones reaching
// the server.
TEST_F(ApiClientTest, AccountLinkAndToolCredentialRequests) {
  server_.handle("/v1/account-link/poe/authorize/a-b_9/result", [this](const ServedRequest&) { return reply(200, "{}"); });
  server_.handle("/v1/account-link/poe/binding", [this](const ServedRequest&) { return reply(204, ""); });
  server_.handle("/users/tools/credentials", [this](const ServedRequest&) { return reply(200, "{}"); });
  const std::string install(32, 'a');
  ASSERT_TRUE(send_account_link_api_request(handle_, {AccountLinkRequestKind::authorize_result, "a-b_9"}, "tok", install));
  ASSERT_TRUE(send_account_link_api_request(handle_, {AccountLinkRequestKind::delete_binding, ""}, "tok", install));
  ASSERT_TRUE(request_tool_credentials(handle_, "tok", "lanternhall-save-backup"));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].header("RIDOD-Install-Id"), install);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_FALSE(requests[0].header("X-RIDOD-Client"));
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_FALSE(requests[1].header("Content-Type"));
  // The client header goes with the tool-credential request, while the account-link request
  // checked above must not have it.
  EXPECT_EQ(requests[2].header("X-RIDOD-Client"), "desktop/2.10.4");
  EXPECT_EQ(requests[2].body, R"({"tools":["lanternhall-save-backup"]})");

  struct Refused {
    AccountLinkRequest request;
    std::string token;
    std::string install;
  };
  // One rule is broken per row: an install id of 31 or 33 characters or with a capital letter, a
  // result id that is too long or holds a dot or a slash, and an empty token. The result id
  // becomes part of the path, so a slash in it would address a different resource.
  const Refused refused[] = {
      {{AccountLinkRequestKind::authorize, ""}, "tok", std::string(31, 'a')},
      {{AccountLinkRequestKind::authorize, ""}, "tok", std::string(33, 'a')},
      {{AccountLinkRequestKind::authorize, ""}, "tok", "A" + std::string(31, 'a')},
      {{AccountLinkRequestKind::authorize_result, std::string(257, 'a')}, "tok", install},
      {{AccountLinkRequestKind::authorize_result, "a.b"}, "tok", install},
      {{AccountLinkRequestKind::authorize_result, "a/b"}, "tok", install},
      {{AccountLinkRequestKind::get_binding, ""}, "", install},
  };
  for (const auto& r : refused) {
    auto answer = send_account_link_api_request(handle_, r.request, r.token, r.install);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), ApiError::invalid_request);
  }
  // No handler is registered for this path, so the status is left open. What matters is that 256
  // characters pass where 257 were refused, and that the id appears whole in the path.
  auto longest = send_account_link_api_request(handle_, {AccountLinkRequestKind::authorize_result, std::string(256, 'a')},
                                               "tok", install);
  ASSERT_TRUE(longest);  // an answer of any status
  EXPECT_EQ(server_.request_count(), 4u);  // only the 256-character id went out
  EXPECT_EQ(server_.requests().back().path, "/v1/account-link/poe/authorize/" + std::string(256, 'a') + "/result");
}

}  // namespace
}  // namespace ridod::feedback

/*
 * Drives the HTTPS client against a local TLS server that answers for made-up host names. The
 * fixture starts the server and installs network overrides that lead the client to it; each test
 * registers handlers by path, sends requests and then inspects both the response and the requests
 * the server recorded. Covered are profile headers, redirects and their credentials, borrowed
 * bodies, size caps, timeouts, cut transfers and error texts. The later tests run requests as
 * coroutines and shut the runtime down under them.
 */
#include "core/http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/async/spawn.hpp"
#include "core/http/profiles.hpp"
#include "support_https/https_server.hpp"

namespace ridod::http {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::ServedRequest;
using testing::TestHttpsServer;

// The server must be declared before the overrides, which are built from it. Destruction runs in
// reverse, so the overrides are gone before the server is.
class HttpClientTest : public ::testing::Test {
protected:
  HttpClientTest() : network_(server_.overrides()) {}

  Client client(ClientProfile profile) { return *Client::create(std::move(profile)); }

  // Sends and reads the whole body, so an error can stem from either step. Tests that must know
  // which step failed call send_blocking themselves. The response is returned as well, because its
  // status and final address are still wanted after the body was read.
  HttpResult<std::pair<Response, std::string>> get(const Client& c, std::string url, Headers headers = {},
                                                   std::optional<std::uint64_t> cap = {}) {
    auto sent = c.send_blocking(Request{.url = std::move(url), .headers = std::move(headers), .body_cap = cap});
    if (!sent) return fail(std::move(sent).error());
    auto body = sent->read_all_blocking();
    if (!body) return fail(std::move(body).error());
    return std::pair<Response, std::string>(std::move(*sent), std::move(*body));
  }

  // Captures by value, since the handler runs long after this call has returned and its argument
  // is gone.
  static testing::Handler redirect_to(std::string location, int status = 302) {
    return [=](const ServedRequest&) {
      Reply r;
      r.status = status;
      r.headers.emplace_back("Location", location);
      return r;
    };
  }
  static testing::Handler text(std::string body) {
    return [=](const ServedRequest&) {
      Reply r;
      r.body = body;
      return r;
    };
  }

  TestHttpsServer server_;
  ScopedNetworkOverrides network_;
};

// One handler serves both host names, as handlers are chosen by path and the host shows only in
// the recorded Host header. The three requests run one after another, so their order in the record
// is known: download, sources, block list.
TEST_F(HttpClientTest, ReachesFixedHostNamesWithTheProfilesHeaders) {
  server_.handle("/file", text("hello"));
  auto download = get(client(download_profile(false)), "https://dl.example.test/file");
  ASSERT_TRUE(download) << download.error().message;
  EXPECT_EQ(download->first.status(), 200);
  EXPECT_EQ(download->second, "hello");
  EXPECT_EQ(download->first.final_url().serialize(), "https://dl.example.test/file");

  ASSERT_TRUE(get(client(sources_profile()), "https://cdn.example.test/file"));
  // The caller's own header must travel together with those the profile adds, such as
  // Cache-Control.
  ASSERT_TRUE(get(client(block_list_profile()), "https://cdn.example.test/file", {{"Accept", "application/json"}}));
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("Host"), "dl.example.test");
  EXPECT_EQ(seen[0].header("Accept-Encoding"), "identity");
  EXPECT_FALSE(seen[0].header("User-Agent").has_value());
  EXPECT_EQ(seen[1].header("User-Agent"), "RIDOD-Lanternhall/2.10.4");
  EXPECT_EQ(seen[2].header("Cache-Control"), "no-cache");
  EXPECT_EQ(seen[2].header("Accept"), "application/json");
  EXPECT_FALSE(seen[2].header("User-Agent").has_value());
}

// The reply claims gzip, but its body is no complete gzip stream, so a client that tried to decode
// it would fail or change the bytes. The length 12 is two escaped bytes plus ten characters.
TEST_F(HttpClientTest, NeverDecodesContent) {
  server_.handle("/packed", [](const ServedRequest&) {
    Reply r;
    r.headers.emplace_back("Content-Encoding", "gzip");
    r.body = std::string("\x1f\x8b raw bytes", 12);
    return r;
  });
  auto got = get(client(download_profile(true)), "https://dl.example.test/packed");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->second, std::string("\x1f\x8b raw bytes", 12));
}

TEST_F(HttpClientTest, FollowsRedirectsOnlyAsTheProfileSays) {
  server_.handle("/start", redirect_to("https://mirror.example.test/middle"));
  // A relative location is resolved against the host that sent it, so the chain ends on the mirror
  // and not on dl.example.test. The query is part of the final address but not of the path that
  // picks the handler.
  server_.handle("/middle", redirect_to("/end?x=1", 307));
  server_.handle("/end", text("arrived"));
  auto followed = get(client(download_profile(false)), "https://dl.example.test/start");
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->second, "arrived");
  EXPECT_EQ(followed->first.final_url().serialize(), "https://mirror.example.test/end?x=1");

  // With true the profile does not follow: the 302 itself is the result, not an error, and its
  // Location can be read in any letter case.
  auto not_followed = get(client(download_profile(true)), "https://dl.example.test/start");
  ASSERT_TRUE(not_followed);
  EXPECT_EQ(not_followed->first.status(), 302);
  EXPECT_EQ(*not_followed->first.header("location"), "https://mirror.example.test/middle");
}

TEST_F(HttpClientTest, SendsABorrowedBodyAndDropsItWhereARedirectDropsBodies) {
  // A few MiB no repeated byte could pass for, borrowed from inside a
  // larger buffer: exactly the viewed bytes must go, and none around them.
  std::string buffer((std::size_t{3} << 20) + 12345, '\0');
  // A xorshift generator gives the same bytes on each run. The start value must not be zero,
  // because shifts and xors would then yield zero forever.
  std::uint32_t x = 2463534242u;
  for (auto& c : buffer) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  // A full copy, to show at the end of each case that sending left the borrowed bytes alone.
  const std::string before = buffer;
  // The buffer has 3158073 bytes. The view skips 7 at the front and is 20 shorter than the buffer,
  // so it has 3158053 bytes and leaves 13 at the end. An offset or length mistake would change
  // what arrives.
  const std::string_view borrowed = std::string_view(buffer).substr(7, buffer.size() - 20);

  server_.handle("/put", text("stored"));
  server_.handle("/moved", redirect_to("/put", 307));
  server_.handle("/elsewhere", redirect_to("/put", 303));
  struct Case {
    const char* what;
    const char* path;
    std::string owned;  // beside the borrowed body, never sent
    std::string arriving_method;
    bool body_arrives;
  };
  const Case cases[] = {
      {"sent as it is", "/put", "", "PUT", true},
      {"sent instead of an owned body", "/put", "owned", "PUT", true},
      {"kept by a 307", "/moved", "", "PUT", true},
      {"dropped by a 303", "/elsewhere", "", "GET", false},
  };
  const Client c = client(download_profile(false));
  for (const auto& k : cases) {
    const std::size_t earlier = server_.request_count();
    {
      // The inner block ends the request and its response before the server's record is examined.
      Request request{.method = "PUT", .url = std::string("https://dl.example.test") + k.path, .body = k.owned};
      // Only a view is handed over, so the buffer must outlive the send, including a second upload
      // after a 307.
      request.borrowed_body = borrowed;
      auto sent = c.send_blocking(std::move(request));
      ASSERT_TRUE(sent) << k.what << ": " << sent.error().message;
      EXPECT_EQ(sent->status(), 200) << k.what;
      EXPECT_EQ(*sent->read_all_blocking(), "stored") << k.what;
    }
    const auto seen = server_.requests();
    // Greater rather than one more, because a redirected case records two requests. The last one
    // is the arrival at /put.
    ASSERT_GT(seen.size(), earlier) << k.what;
    const auto& arrived = seen.back();
    EXPECT_EQ(arrived.path, "/put") << k.what;
    EXPECT_EQ(arrived.method, k.arriving_method) << k.what;
    if (k.body_arrives) {
      EXPECT_EQ(arrived.header("Content-Length"), std::to_string(borrowed.size())) << k.what;
      // Compared inside EXPECT_TRUE so that a failure prints the size instead of about 3 MiB of
      // random bytes.
      EXPECT_TRUE(arrived.body == borrowed) << k.what << ": " << arrived.body.size() << " bytes arrived";
    } else {
      EXPECT_TRUE(arrived.body.empty()) << k.what << ": " << arrived.body.size() << " bytes arrived";
    }
    EXPECT_TRUE(buffer == before) << k.what << ": the borrowed bytes were changed";
  }
}

TEST_F(HttpClientTest, RefusesHttpsToHttpOnEveryFollowingProfile) {
  server_.handle("/down", redirect_to("http://dl.example.test/plain"));
  // The artifact profile is given the very host that the redirect names, so only the step down
  // from https is left as a reason to refuse.
  for (auto profile : {download_profile(false), artifact_profile({"dl.example.test"})}) {
    auto got = client(profile).send_blocking(Request{.url = "https://dl.example.test/down"});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is_redirect_failure()) << got.error().message;
  }
  // Only the https answers were requested; nothing went to plain http.
  for (const auto& r : server_.requests()) EXPECT_EQ(r.path, "/down");
}

TEST_F(HttpClientTest, SendsCredentialsOnlyToTheFirstOrigin) {
  // Each chain starts at dl.example.test with a token, a cookie and proxy
  // credentials, and ends at /landed; only hops that stayed with the first
  // origin may carry them there. A chain that left the first origin never
  // gets them back, also when its next hop stays within the new host
  // (which, taken alone, would be a hop within one origin).
  server_.handle("/same", redirect_to("/landed?same"));
  // 443 is the default port of https, so naming it does not change the origin. Host names ignore
  // letter case, so /host-case stays within the origin too, whereas port 8443 on the same host is
  // a different origin.
  server_.handle("/port-443", redirect_to("https://dl.example.test:443/landed"));
  server_.handle("/host", redirect_to("https://evil.example.test/landed"));
  server_.handle("/host-case", redirect_to("https://DL.example.test/landed"));
  server_.handle("/port", redirect_to("https://dl.example.test:8443/landed"));
  server_.handle("/away-and-back", redirect_to("https://mirror.example.test/back"));
  server_.handle("/back", redirect_to("https://dl.example.test/landed"));
  server_.handle("/away-then-within", redirect_to("https://mirror.example.test/within"));
  server_.handle("/within", redirect_to("/landed?within"));
  server_.handle("/away-then-within-absolute", redirect_to("https://mirror.example.test/within-absolute"));
  server_.handle("/within-absolute", redirect_to("https://mirror.example.test/landed"));
  server_.handle("/landed", text("landed"));
  struct Case {
    const char* start;
    bool credentials_arrive;
  };
  const Case cases[] = {
      {"/same", true},           {"/port-443", true}, {"/host-case", true},
      {"/host", false},          {"/port", false},    {"/away-and-back", false},
      {"/away-then-within", false}, {"/away-then-within-absolute", false},
  };
  // The lower-case cookie name is looked up as Cookie below, so stripping must not depend on
  // letter case. X-Trace is no credential and must survive each chain, which shows that headers
  // are not simply all dropped.
  const Headers credentials = {
      {"Authorization", "Bearer first-origin-token"},
      {"cookie", "session=first-origin"},
      {"Proxy-Authorization", "Basic cHJveHk6c2VjcmV0"},
      {"X-Trace", "kept"},
  };
  for (auto profile : {download_profile(false), product_profile()}) {
    const Client c = client(profile);
    for (const auto& k : cases) {
      const std::size_t earlier = server_.request_count();
      auto got = get(c, std::string("https://dl.example.test") + k.start, credentials);
      ASSERT_TRUE(got) << k.start << ": " << got.error().message;
      EXPECT_EQ(got->second, "landed") << k.start;
      const auto seen = server_.requests();
      // At least two requests are needed, the start and the landing, before both ends of the chain
      // can be looked at.
      ASSERT_GT(seen.size(), earlier + 1) << k.start;
      // The first request did carry the token. Without this, a client that never sent credentials
      // would pass the cases where none may arrive.
      EXPECT_EQ(seen[earlier].header("Authorization"), "Bearer first-origin-token") << k.start;
      const auto& landed = seen.back();
      EXPECT_EQ(landed.path, "/landed") << k.start;
      EXPECT_EQ(landed.header("X-Trace"), "kept") << k.start;
      for (const char* name : {"Authorization", "Cookie", "Proxy-Authorization"}) {
        EXPECT_EQ(landed.header(name).has_value(), k.credentials_arrive) << k.start << ": " << name;
      }
    }
  }
}

TEST_F(HttpClientTest, CountsRedirectChains) {
  for (int i = 0; i < 12; ++i) {
    server_.handle("/hop" + std::to_string(i), redirect_to("/hop" + std::to_string(i + 1)));
  }
  server_.handle("/hop12", text("end"));
  const Client c = client(download_profile(false));
  auto ten = get(c, "https://dl.example.test/hop2");  // ten redirects
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->second, "end");
  // Starting one hop earlier makes eleven redirects, one above the limit. The error arises while
  // sending, as no final response is ever reached.
  auto eleven = c.send_blocking(Request{.url = "https://dl.example.test/hop1"});
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, ErrorKind::too_many_redirects);
}

// The list given to the profile limits where redirects may lead, not where a request starts:
// dl.example.test is not on it, yet the first request goes through. A listed host counts only with
// https and the default port.
TEST_F(HttpClientTest, ArtifactRedirectRule) {
  const Client c = client(artifact_profile({"mirror.example.test"}));
  struct Case {
    const char* location;
    bool allowed;
  };
  const Case cases[] = {
      {"https://mirror.example.test/ok", true},
      {"https://mirror.example.test:443/ok", true},
      {"https://mirror.example.test:8443/ok", false},
      {"https://evil.example.test/ok", false},
      {"http://mirror.example.test/ok", false},
      {"https://MIRROR.example.test/ok", true},
  };
  server_.handle("/ok", text("artifact"));
  for (const auto& k : cases) {
    // Registered anew in each round, so the same start address leads to the next location.
    server_.handle("/a", redirect_to(k.location));
    auto got = get(c, "https://dl.example.test/a");
    EXPECT_EQ(got.has_value(), k.allowed) << k.location;
    if (!got) {
      EXPECT_TRUE(got.error().is_redirect_failure());
      // The text is compared as a whole, so changing it in the client means changing it here and
      // in the redirect count check below.
      EXPECT_EQ(got.error().message, "下载源已变更");
    }
  }
  // Five redirects pass; a sixth is refused.
  for (int i = 0; i < 6; ++i) {
    server_.handle("/r" + std::to_string(i), redirect_to("https://mirror.example.test/r" + std::to_string(i + 1)));
  }
  server_.handle("/r6", text("deep"));
  // From /r1 the hops lead to /r6, which is five redirects; from /r0 it is six.
  EXPECT_TRUE(get(c, "https://dl.example.test/r1"));
  auto sixth = get(c, "https://dl.example.test/r0");
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().message, "下载源已变更");
}

// A body of exactly the cap passes and one byte more does not: 100 against 101. The first refusal
// can rest on the announced length alone.
TEST_F(HttpClientTest, CapsBodiesBeforeAndWhileReading) {
  server_.handle("/announced", text(std::string(101, 'a')));
  server_.handle("/exact", text(std::string(100, 'b')));
  server_.handle("/streamed", [](const ServedRequest&) {
    Reply r;
    r.body = std::string(5000, 'c');
    r.content_length = false;  // read until the connection closes
    return r;
  });
  const Client c = client(sources_profile());
  auto announced = get(c, "https://dl.example.test/announced", {}, 100);
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().kind, ErrorKind::body_too_large);
  auto exact = get(c, "https://dl.example.test/exact", {}, 100);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->second.size(), 100u);
  // Without a Content-Length, the 5000 bytes can only be found to exceed 4096 by counting them as
  // they arrive.
  auto streamed = get(c, "https://dl.example.test/streamed", {}, 4096);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().kind, ErrorKind::body_too_large);
}

TEST_F(HttpClientTest, ReadTimeOutCoversTheHeadAndEachPiece) {
  ClientProfile profile = download_profile(true);
  // Set before the client is created, because the client is built from the profile.
  profile.read_timeout = 300ms;
  const Client c = client(profile);
  server_.handle("/slow-head", [](const ServedRequest&) {
    Reply r;
    r.body = "late";
    r.stall_head = 30s;
    return r;
  });
  server_.handle("/slow-body", [](const ServedRequest&) {
    Reply r;
    r.body = std::string(1000, 'x');
    // Sends 10 of the 1000 bytes and then waits, so the head and a first piece arrive in time and
    // the timeout must strike in the middle of the body.
    r.stall_body = std::pair(std::uint64_t{10}, std::chrono::milliseconds(30000));
    return r;
  });
  // Each ends long before the server's 30 s stall would (the stall ends
  // at once when the server stops), even on a loaded machine.
  auto start = std::chrono::steady_clock::now();
  // Sent without reading a body, which pins this timeout to the wait for the head.
  auto head = c.send_blocking(Request{.url = "https://dl.example.test/slow-head"});
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().is_timeout());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  start = std::chrono::steady_clock::now();
  auto body = get(c, "https://dl.example.test/slow-body");
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().is_timeout()) << body.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// The server breaks off after 777 of 100000 bytes. The reader must first get all 777 and only then
// the error; neither losing the tail nor reporting a normal end is allowed, as a short file would
// then pass for a whole one.
TEST_F(HttpClientTest, DeliversTheBytesBeforeACutThenTheError) {
  server_.handle("/cut", [](const ServedRequest&) {
    Reply r;
    r.body = std::string(100000, 'z');
    r.cut_after = 777;
    return r;
  });
  auto sent = client(download_profile(true)).send_blocking(Request{.url = "https://dl.example.test/cut"});
  ASSERT_TRUE(sent);
  std::size_t got = 0;
  for (;;) {
    auto piece = sent->next_piece_blocking();
    if (!piece) {
      EXPECT_EQ(piece.error().kind, ErrorKind::transfer);
      // Transfer errors must not reveal the address either.
      EXPECT_EQ(piece.error().message.find("https://"), std::string::npos) << piece.error().message;
      break;
    }
    ASSERT_TRUE(piece->has_value()) << "the body must not end cleanly";
    got += (*piece)->size();
  }
  EXPECT_EQ(got, 777u);
}

TEST_F(HttpClientTest, ErrorsNeverCarryTheAddress) {
  std::uint16_t closed_port = 0;
  {
    // Starts a second server just to learn a port and frees it again at the end of the block, so
    // that nothing listens there when the client connects.
    TestHttpsServer gone;
    closed_port = gone.port();
  }
  ScopedNetworkOverrides::Settings settings = server_.overrides();
  settings.connect_to = {"::127.0.0.1:" + std::to_string(closed_port)};
  // Laid over the fixture's overrides for the rest of the test, with only the connection target
  // changed.
  ScopedNetworkOverrides closed(settings);
  const std::string url = "https://dl.example.test/secret-path?token=abc";
  auto got = client(download_profile(true)).send_blocking(Request{.url = url});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::connect);
  EXPECT_EQ(got.error().message.find("secret-path"), std::string::npos) << got.error().message;
}

TEST_F(HttpClientTest, TrustsTheTestCaOnlyWhenAdded) {
  server_.handle("/file", text("x"));
  ScopedNetworkOverrides::Settings settings = server_.overrides();
  // Everything else stays as the fixture has it, so the client still reaches the server and only
  // the trust in its certificate is missing. The failure must therefore be of kind tls and not
  // connect.
  settings.extra_ca_pem.clear();
  ScopedNetworkOverrides untrusted(settings);
  auto got = client(download_profile(true)).send_blocking(Request{.url = "https://dl.example.test/file"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::tls) << got.error().message;
}

TEST_F(HttpClientTest, AsyncSendAndPiecesOnTheRuntime) {
  server_.handle("/file", text(std::string(300000, 'q')));
  async::Runtime runtime(async::Runtime::Options{.io_threads = 2, .blocking_threads = 2});
  const Client c = client(download_profile(true));
  // Capturing by reference works here because block_on waits for the result, so the lambda and the
  // locals outlive the coroutine.
  auto result = async::block_on(runtime, [&]() -> asio::awaitable<std::size_t> {
    Request request{.url = "https://dl.example.test/file"};
    auto sent = co_await c.send(std::move(request));
    if (!sent) co_return 0;
    std::size_t total = 0;
    for (;;) {
      auto piece = co_await sent->next_piece();
      // An error and the end of the body both leave the loop. The total tells them apart, since
      // only a complete transfer adds up to 300000.
      if (!piece || !*piece) break;
      total += (*piece)->size();
    }
    co_return total;
  }());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 300000u);
}

// A detached request still waiting for its answer when the runtime shuts
// down: its worker thread goes on and must not signal the wait that the
// shut-down took away.
TEST_F(HttpClientTest, RuntimeShutDownWhileARequestWaits) {
  server_.handle("/late", [](const ServedRequest&) {
    Reply r;
    r.body = std::string(200000, 'z');
    r.stall_head = 300ms;
    return r;
  });
  const Client c = client(download_profile(true));
  for (int round = 0; round < 3; ++round) {
    // The flag and the task handle live outside the runtime's block, so the coroutine never refers
    // to a dead flag and the handle can still be joined after the runtime is gone.
    std::atomic<bool> started{false};
    std::optional<async::JoinHandle<void>> task;
    {
      async::Runtime runtime(async::Runtime::Options{.io_threads = 1, .blocking_threads = 1});
      // The coroutine takes what it uses as arguments: a capturing lambda
      // would be gone once spawn returns.
      task = async::spawn(runtime, [](const Client& client, std::atomic<bool>& flag) -> asio::awaitable<void> {
        // Set before the send, so it tells that the coroutine runs, not that the request is out.
        // The sleep after the wait gives the request time to get under way.
        flag = true;
        Request request{.url = "https://dl.example.test/late"};
        auto sent = co_await client.send(std::move(request));
        if (sent) {
          while (true) {
            auto piece = co_await sent->next_piece();
            if (!piece || !*piece) break;
          }
        }
      }(c, started));
      while (!started) std::this_thread::sleep_for(1ms);
      // Always before the server's answer.
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + 100 * round));
      // Reached after about 20, 120 and 220 ms in the three rounds, each below the 300 ms for
      // which the server holds back the head.
      runtime.shutdown();
    }
    // The request was dropped with its runtime, not finished.
    EXPECT_FALSE(task->join_blocking()) << "round " << round;
    // The server's answer arrives after the runtime is gone.
    std::this_thread::sleep_for(400ms);
  }
}

// Several requests streaming when the runtime shuts down: the shut-down
// abandons every waiting read at once, then destroys them one by one, and
// each destruction joins its transfer's worker. Meanwhile the other
// workers go on receiving and signalling their readers; a signal must
// never reach a read the shut-down already abandoned.
TEST_F(HttpClientTest, RuntimeShutDownWhileSeveralRequestsStream) {
  // Shared by all streams in all rounds. The handler copies the pointer and not the 64 MiB behind
  // it.
  auto body = std::make_shared<const std::string>(std::size_t{64} << 20, 's');
  // The last MiB waits: however fast the streams receive, none can end
  // before the shut-down cuts it off.
  server_.handle("/stream", [body](const ServedRequest&) {
    Reply r;
    r.shared_body = body;
    r.end = body->size();
    // A stream that got far ahead while the others were still connecting
    // (a loaded machine) must not finish before the shut-down cuts it: the
    // last mebibyte waits longer than any round takes.
    r.stall_body = {body->size() - (std::size_t{1} << 20), 120s};
    return r;
  });
  const Client c = client(download_profile(true));
  constexpr int streams = 4;
  // Each round waits 5 ms longer before the shut-down, from 0 to 25 ms, so that it meets the
  // transfers at different moments.
  for (int round = 0; round < 6; ++round) {
    std::atomic<int> reading{0};
    std::vector<async::JoinHandle<void>> tasks;
    {
      async::Runtime runtime(async::Runtime::Options{.io_threads = 2, .blocking_threads = 1});
      for (int i = 0; i < streams; ++i) {
        tasks.push_back(async::spawn(runtime, [](const Client& client, std::atomic<int>& count) -> asio::awaitable<void> {
          Request request{.url = "https://dl.example.test/stream"};
          auto sent = co_await client.send(std::move(request));
          // A failed send leaves the count short, which the check after the waiting loop then
          // reports.
          if (!sent) co_return;
          bool counted = false;
          while (true) {
            auto piece = co_await sent->next_piece();
            if (!piece || !*piece) break;
            // Counts a stream once, at its first piece. When the count reaches four, each stream
            // is known to be receiving and not merely connecting.
            if (!counted) ++count;
            counted = true;
          }
        }(c, reading)));
      }
      // Bounds the wait, so that a stream which never starts fails the round instead of hanging
      // the test.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (reading < streams && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      ASSERT_EQ(reading.load(), streams) << "round " << round;
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
      runtime.shutdown();
    }
    // Every stream was cut off by the shut-down, none finished.
    for (auto& task : tasks) EXPECT_FALSE(task.join_blocking()) << "round " << round;
  }
}

// A leading plus is accepted, a minus is not. The largest 64-bit value still parses, and the
// number one above it must be refused rather than wrap around to 0. Spaces, hex notation and bytes
// outside ASCII make the whole value invalid, even after good digits.
TEST(ContentLength, StrictDecimal) {
  EXPECT_EQ(parse_content_length("123"), 123u);
  EXPECT_EQ(parse_content_length("+123"), 123u);
  EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "1 2", "0x10", "18446744073709551616", "12\x80"}) {
    EXPECT_FALSE(parse_content_length(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ridod::http

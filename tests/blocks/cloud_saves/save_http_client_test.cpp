// The save code's HTTP client and its staging folders, against the tests'
// real HTTPS server and a real listening socket: an "http" address never
// reaches a server, a redirect is handed back unfollowed, a silent server
// times the request out, and the client sends no header of its own; a
// staging folder is new, random, under a created root and never below a
// link.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>

#include "blocks/cloud_saves/transfer/object_store.hpp"
#include "blocks/cloud_saves/transfer/staging.hpp"
#include "core/http/profiles.hpp"
#include "support/temp_dir.hpp"
#include "support_https/https_server.hpp"

namespace ridod::cloud_transfer {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A plain TCP listener on the loopback address that accepts nothing by
// itself: a client's connection shows as a pending one.
class Listener {
public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  bool connection_waiting(std::chrono::milliseconds within) const {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(within.count())) == 1;
  }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(SaveHttpClient, AnHttpAddressFailsBeforeAnyConnection) {
  Listener listener;
  const std::string address = "http://127.0.0.1:" + std::to_string(listener.port()) + "/backup.zip";
  auto client = build_save_http_client();
  ASSERT_TRUE(client);
  http::Request request;
  request.url = address;
  request.timeout = 2s;
  auto answer = client->send_blocking(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, http::ErrorKind::invalid_url);
  EXPECT_FALSE(listener.connection_waiting(300ms)) << "the save client connected for an http address";
  // The listener does see a client that allows http: the check above
  // would have caught a connection.
  auto general = http::Client::create(http::download_profile(true));
  ASSERT_TRUE(general);
  http::Request plain;
  plain.url = address;
  plain.timeout = 500ms;
  (void)general->send_blocking(plain);
  EXPECT_TRUE(listener.connection_waiting(300ms));
}

class SaveHttpServerTest : public ::testing::Test {
protected:
  testing::TestHttpsServer server_;
  http::ScopedNetworkOverrides overrides_{server_.overrides()};
};

TEST_F(SaveHttpServerTest, ARedirectIsHandedBackUnfollowedAndNoHeaderOfItsOwnIsSent) {
  server_.handle("/moved", [](const testing::ServedRequest&) {
    testing::Reply reply;
    reply.status = 302;
    reply.headers = {{"Location", "https://dl.example.test/target"}};
    return reply;
  });
  server_.handle("/target", [](const testing::ServedRequest&) { return testing::Reply{200, {}, "target"}; });
  auto client = build_save_http_client();
  ASSERT_TRUE(client);
  http::Request request;
  request.url = "https://dl.example.test/moved";
  request.headers = {{"X-Caller", "given"}};
  auto answer = client->send_blocking(request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status(), 302);
  const auto served = server_.requests();
  ASSERT_EQ(served.size(), 1u) << "the redirect was followed";
  EXPECT_EQ(served[0].path, "/moved");
  EXPECT_EQ(served[0].header("X-Caller"), std::optional<std::string>("given"));
  EXPECT_FALSE(served[0].header("User-Agent")) << "the client named itself";
}

TEST_F(SaveHttpServerTest, ASilentServerTimesTheRequestOutAndTheProfileHoldsItsLimits) {
  const auto profile = save_http_client_profile();
  EXPECT_EQ(profile.connect_timeout, std::optional<http::Millis>(8s));
  EXPECT_EQ(profile.total_timeout, std::optional<http::Millis>(120s));
  EXPECT_EQ(profile.max_redirects, 0u);
  EXPECT_TRUE(profile.https_only);
  EXPECT_FALSE(profile.user_agent);
  EXPECT_TRUE(profile.default_headers.empty());

  server_.handle("/silent", [](const testing::ServedRequest&) {
    testing::Reply reply;
    reply.stall_head = 4s;
    reply.body = "late";
    return reply;
  });
  auto client = build_save_http_client();
  ASSERT_TRUE(client);
  http::Request request;
  request.url = "https://dl.example.test/silent";
  // The request's own limit stands in for the profile's 120 s.
  request.timeout = 1s;
  const auto started = std::chrono::steady_clock::now();
  auto answer = client->send_blocking(request);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is_timeout()) << answer.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(server_.request_count(), 1u) << "the request was tried again";
}

TEST(SaveStagingFolders, AFreshRandomFolderUnderACreatedRootAndNoneBelowALink) {
  testing::TempDir dir;
  const auto root = dir / "local" / "cloud-launch";
  auto first = create_random_staging_dir(root);
  ASSERT_TRUE(first) << first.error().display();
  auto second = create_random_staging_dir(root);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  for (const auto& made : {*first, *second}) {
    EXPECT_EQ(made.parent_path(), root);
    const auto name = made.filename().string();
    ASSERT_EQ(name.size(), 32u);
    for (char c : name) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << name;
    EXPECT_TRUE(stdfs::is_directory(made));
    EXPECT_TRUE(stdfs::is_empty(made));
  }
  // A root that is a link, and one below a link: refused, nothing made.
  stdfs::create_directories(dir / "elsewhere");
  stdfs::create_directory_symlink(dir / "elsewhere", dir / "linked");
  for (const auto& linked : {dir / "linked", dir / "linked" / "below"}) {
    auto refused = create_random_staging_dir(linked);
    ASSERT_FALSE(refused) << linked;
    EXPECT_EQ(refused.error().kind(), IoErrorKind::invalid_data);
    EXPECT_EQ(refused.error().message(), "untrusted staging path");
  }
  EXPECT_TRUE(stdfs::is_empty(dir / "elsewhere"));
}

}  // namespace
}  // namespace ridod::cloud_transfer

// The cloud-save credential: the answer table of the credentials service
// (two tickets, sizes, dots, the expiry second, overload answers with and
// without Retry-After), the whole exchange against the stand-in with a real
// sign-in (a sign-out while the answer is on its way), and the host's
// token source that caches it and classes its failures.
#include "commands/cloud_save_auth/credential.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "blocks/cloud_saves/control/token_source.hpp"
#include "commands/cloud_save_auth/retry_after.hpp"
#include "core/http/network_settings.hpp"
#include "support/maker_services/maker_services.hpp"

namespace ridod::cloud_save_auth {
namespace {

using testing::maker::MakerServices;

constexpr std::int64_t now = 1'800'000'000;

std::string ticket_json(std::string_view aud, std::string_view credential, std::int64_t expires) {
  return R"({"aud":")" + std::string(aud) + R"(","credential":")" + std::string(credential) +
         R"(","expiresAt":)" + std::to_string(expires) + "}";
}
feedback::ApiResponse answer_of(std::uint16_t status, std::string body,
                                std::optional<std::string> retry_after = std::nullopt) {
  feedback::ApiResponse a;
  a.status = status;
  a.body = std::move(body);
  a.retry_after = std::move(retry_after);
  return a;
}
std::string batch(std::initializer_list<std::string> tickets) {
  std::string items;
  for (const auto& t : tickets) items += (items.empty() ? "" : ",") + t;
  return R"({"data":{"credentials":[)" + items + "]}}";
}
// A credential of `size` bytes with two dots.
std::string credential_of(std::size_t size) {
  std::string c = "a.b.";
  c.resize(size, 'x');
  return c;
}

TEST(CloudSaveCredential, AnswersAreClassedIntoOneKind) {
  using K = CredentialFailureKind;
  const auto good = ticket_json(save_backup_audience, "aa.bb.cc", now + 60);
  struct Case {
    const char* name;
    feedback::ApiResponse answer;
    std::optional<CredentialFailure> failure;  // none: the ticket
  };
  const std::vector<Case> cases = {
      {"one ticket among others", answer_of(200, batch({ticket_json("other", "x", now + 60), good})), std::nullopt},
      {"8192 bytes", answer_of(200, batch({ticket_json(save_backup_audience, credential_of(8192), now + 60)})),
       std::nullopt},
      {"8193 bytes", answer_of(200, batch({ticket_json(save_backup_audience, credential_of(8193), now + 60)})),
       CredentialFailure{K::failed}},
      {"one dot", answer_of(200, batch({ticket_json(save_backup_audience, "aa.bbcc", now + 60)})),
       CredentialFailure{K::failed}},
      {"three dots", answer_of(200, batch({ticket_json(save_backup_audience, "a.b.c.d", now + 60)})),
       CredentialFailure{K::failed}},
      {"a plus", answer_of(200, batch({ticket_json(save_backup_audience, "a+.b.c", now + 60)})),
       CredentialFailure{K::failed}},
      {"a slash", answer_of(200, batch({ticket_json(save_backup_audience, "a/.b.c", now + 60)})),
       CredentialFailure{K::failed}},
      {"expiring this second", answer_of(200, batch({ticket_json(save_backup_audience, "a.b.c", now)})),
       CredentialFailure{K::failed}},
      {"two for the audience", answer_of(200, batch({good, good})), CredentialFailure{K::failed}},
      {"none for the audience", answer_of(200, batch({ticket_json("other", "a.b.c", now + 60)})),
       CredentialFailure{K::no_credential}},
      {"not an envelope", answer_of(200, R"({"credentials":[]})"), CredentialFailure{K::failed}},
      {"trailing text", answer_of(200, batch({good}) + " x"), CredentialFailure{K::failed}},
      {"429 with delay", answer_of(429, "", "120"), CredentialFailure{K::unavailable_after, 429, 120}},
      {"503 without", answer_of(503, ""), CredentialFailure{K::unavailable, 503, 0}},
      {"503 unreadable", answer_of(503, "", "soon"), CredentialFailure{K::unavailable, 503, 0}},
      {"401", answer_of(401, ""), CredentialFailure{K::unauthorized}},
      {"403", answer_of(403, ""), CredentialFailure{K::no_credential}},
      {"404", answer_of(404, ""), CredentialFailure{K::no_credential}},
      {"400", answer_of(400, ""), CredentialFailure{K::failed}},
      {"302", answer_of(302, ""), CredentialFailure{K::failed}},
      {"204", answer_of(204, ""), CredentialFailure{K::failed}},
  };
  for (const auto& c : cases) {
    auto result = classify_credential_answer(c.answer, now);
    if (!c.failure) {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(result->aud, save_backup_audience) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.failure) << c.name;
    }
  }
}

TEST(CloudSaveCredential, RetryAfterReadsNumbersAndDates) {
  EXPECT_EQ(parse_retry_after_seconds("120", now), 120u);
  EXPECT_EQ(parse_retry_after_seconds(" +120\t", now), 120u);
  EXPECT_EQ(parse_retry_after_seconds("4294967295", now), 4294967295u);
  EXPECT_EQ(parse_retry_after_seconds("4294967296", now), std::nullopt);
  EXPECT_EQ(parse_retry_after_seconds("+", now), std::nullopt);
  EXPECT_EQ(parse_retry_after_seconds("-5", now), std::nullopt);
  EXPECT_EQ(parse_retry_after_seconds("Sun, 06 Nov 1994 08:49:37 GMT", now), 0u);
  // 1 800 003 600 is Fri, 15 Jan 2027 09:00:00 UTC.
  EXPECT_EQ(parse_retry_after_seconds("Fri, 15 Jan 2027 09:00:00 GMT", now), 3600u);
  const std::string bell = "12\a";
  EXPECT_EQ(retry_after_of_header(&bell, now), std::nullopt);
}

class CloudSaveCredentialExchange : public ::testing::Test {
protected:
  CloudSaveCredentialExchange() {
    EXPECT_TRUE(sessions_->set_session(sessions::Session{7, "local-services-account"},
                                       sessions::SessionStamp{"login-7", 1}));
    generation_ = sessions_->identity().generation;
  }
  MakerServices maker_;
  http::ScopedNetworkOverrides overrides_{maker_.overrides()};
  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  std::uint64_t generation_ = 0;
};

TEST_F(CloudSaveCredentialExchange, TheSignedInPlayerGetsOneTicketWithTheRequestAsSpecified) {
  auto ticket = fetch_cloud_save_credential(sessions_, 7, generation_);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->aud, save_backup_audience);
  EXPECT_EQ(maker_.cloud_saves().credentials_issued(), 1u);
  const auto requests = maker_.requests();
  ASSERT_FALSE(requests.empty());
  const auto& sent = requests.back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/users/tools/credentials");
  EXPECT_EQ(sent.body, R"({"tools":["lanternhall-save-backup"]})");
  EXPECT_EQ(sent.header("Authorization"), "Bearer local-services-account");
  EXPECT_EQ(sent.header("X-RIDOD-Client"), "desktop/2.10.4");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");

  // Another account or generation than the caller's: nothing is asked.
  EXPECT_EQ(fetch_cloud_save_credential(sessions_, 8, generation_).error().kind, CredentialFailureKind::session_changed);
  EXPECT_EQ(fetch_cloud_save_credential(sessions_, 7, generation_ + 1).error().kind,
            CredentialFailureKind::session_changed);
  EXPECT_EQ(fetch_cloud_save_credential(nullptr, 7, generation_).error().kind, CredentialFailureKind::unauthorized);
  EXPECT_EQ(maker_.cloud_saves().credentials_issued(), 1u);
}

TEST_F(CloudSaveCredentialExchange, ASignOutWhileTheAnswerTravelsDropsTheCredential) {
  testing::Reply slow;
  slow.status = 200;
  slow.body = batch({ticket_json(save_backup_audience, "aa.bb.cc", 4'000'000'000)});
  slow.stall_head = std::chrono::milliseconds(1500);
  maker_.cloud_saves().queue_credential_reply(slow);
  std::thread sign_out([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(sessions_->set_session(std::nullopt, sessions::SessionStamp{}));
  });
  auto ticket = fetch_cloud_save_credential(sessions_, 7, generation_);
  sign_out.join();
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error().kind, CredentialFailureKind::session_changed);
}

TEST_F(CloudSaveCredentialExchange, TheTokenSourceCachesAndClassesFailures) {
  auto source = std::make_shared<cloud_control::CredentialTokenSource>(sessions_, 7, generation_);
  auto first = source->fetch(false);
  ASSERT_TRUE(first);
  EXPECT_EQ(source->fetch(false).value(), *first);
  EXPECT_EQ(maker_.cloud_saves().credentials_issued(), 1u);
  auto forced = source->fetch(true);
  ASSERT_TRUE(forced);
  EXPECT_NE(*forced, *first);
  EXPECT_EQ(maker_.cloud_saves().credentials_issued(), 2u);

  // A credential that ends within 30 seconds is fetched again every time.
  maker_.cloud_saves().set_credential_lifetime(20);
  ASSERT_TRUE(source->fetch(true));
  ASSERT_TRUE(source->fetch(false));
  EXPECT_EQ(maker_.cloud_saves().credentials_issued(), 4u);

  using cloud_control::ControlErrorClass;
  struct Case {
    int status;
    const char* retry_after;
    ControlErrorClass kind;
    std::string code;
    std::optional<std::uint32_t> delay;
  };
  const std::vector<Case> cases = {
      {429, "30", ControlErrorClass::service, "RATE_LIMITED", 30u},
      {429, nullptr, ControlErrorClass::service, "RATE_LIMITED", std::nullopt},
      {503, "7", ControlErrorClass::service, "BACKUP_STORAGE_UNAVAILABLE", 7u},
      {500, nullptr, ControlErrorClass::service, "BACKUP_STORAGE_UNAVAILABLE", std::nullopt},
      {401, nullptr, ControlErrorClass::not_signed_in, "", std::nullopt},
      {403, nullptr, ControlErrorClass::no_service, "", std::nullopt},
      {404, nullptr, ControlErrorClass::no_service, "", std::nullopt},
      {400, nullptr, ControlErrorClass::network, "", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::Reply r;
    r.status = c.status;
    if (c.retry_after) r.headers.emplace_back("Retry-After", c.retry_after);
    maker_.cloud_saves().queue_credential_reply(r);
    auto failed = source->fetch(true);
    ASSERT_FALSE(failed) << c.status;
    EXPECT_EQ(failed.error().kind, c.kind) << c.status;
    EXPECT_EQ(failed.error().code, c.code) << c.status;
    EXPECT_EQ(failed.error().retry_after_seconds, c.delay) << c.status;
  }
  ASSERT_TRUE(sessions_->set_session(sessions::Session{8, "local-services-account"}, sessions::SessionStamp{"login-8", 1}));
  auto moved = source->fetch(true);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, ControlErrorClass::superseded);
}

}  // namespace
}  // namespace ridod::cloud_save_auth

// The account's own services of the web API, as the page calls them: the
// WeChat sign-in code and its confirmation, the bindings of a phone
// number, an e-mail address and WeChat, the profile with its edits and
// WeChat sync, the security capabilities with the sessions and sign-in
// history, the sign-out of the other devices and the password change.
//
// Nobody scans a code offline, so the stand-in may play the player's
// phone: with `Options::wechat_confirm_delay` a WeChat code is taken as
// scanned and confirmed once it is that old; without, it waits for ever
// (a test's sign-in dialog is never signed in behind its back). Every
// code sent by text or mail is accepted
// with any digits, as the phone sign-in is. Calls that need the account
// answer 401 without its token, as the maker's service does.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "support/maker_services/maker_services.hpp"
#include "support/maker_services/qr_picture.hpp"

namespace ridod::testing::maker {
namespace {

// The codes handed out, by ticket: when each was made.
struct WechatTickets {
  std::mutex mutex;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> made;
  std::uint64_t next = 1;

  std::string make() {
    std::lock_guard lock(mutex);
    std::string ticket = "wx-ticket-" + std::to_string(next++);
    made.emplace(ticket, std::chrono::steady_clock::now());
    return ticket;
  }
  // Whether the ticket is known and its code counts as confirmed now.
  enum class Seen : std::uint8_t { unknown, waiting, confirmed };
  Seen look(std::string_view ticket, std::optional<std::chrono::seconds> delay) {
    std::lock_guard lock(mutex);
    const auto at = made.find(ticket);
    if (at == made.end()) return Seen::unknown;
    return delay && std::chrono::steady_clock::now() - at->second >= *delay ? Seen::confirmed : Seen::waiting;
  }
  // Whether any code counts as confirmed now.
  bool any_confirmed(std::optional<std::chrono::seconds> delay) {
    std::lock_guard lock(mutex);
    if (!delay) return false;
    for (const auto& [ticket, at] : made) {
      if (std::chrono::steady_clock::now() - at >= *delay) return true;
    }
    return false;
  }
};

std::string unix_seconds_from_now(std::chrono::seconds ahead) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() + ahead).time_since_epoch())
          .count());
}

Reply unauthorized() { return json_reply(401, R"({"code":"UNAUTHORIZED","message":"请先登录"})"); }

}  // namespace

void MakerServices::serve_account_services(std::string_view token, std::string_view authorization,
                                           const std::string& account) {
  const std::string& host = options_.hosts.api;
  const std::string bearer(token);
  const auto add = [&](const std::string& path, std::string client, Handler handler) {
    addresses_.push_back(ServedAddress{Endpoint::web_api, host, path, std::move(client)});
    server_->handle(path, with_page_access(std::move(handler)));
  };
  // An answer that needs the account's token, its body fixed.
  const auto signed_in = [this, bearer](std::string body) -> Handler {
    return [this, bearer, body = std::move(body)](const ServedRequest& request) {
      if (request.header("Authorization") != bearer) return unauthorized();
      Variants v;
      v.body = body;
      return answer(Endpoint::web_api, v, request);
    };
  };
  // The code picture: a QR code a phone would scan, naming the ticket, as
  // an image address.
  const auto picture = [host](std::string_view path, const std::string& ticket) {
    return qr_picture_address(wechat_scan_address(host, path, ticket));
  };

  auto tickets = std::make_shared<WechatTickets>();
  add("/users/signin/wechat/signinQRCode", "front end: WeChat sign-in code",
      [this, tickets, picture](const ServedRequest& request) {
        if (request.method != "POST") return json_reply(405, R"({"code":405})");
        Variants v;
        const std::string ticket = tickets->make();
        v.body = R"({"data":{"QRCode":")" + picture(wechat_signin_scan_path, ticket) + R"(","ticketId":")" + ticket +
                 R"(","expiredAt":)" + unix_seconds_from_now(std::chrono::minutes(5)) + "}}";
        return answer(Endpoint::web_api, v, request);
      });
  add("/users/signin/wechat/signinQRCode/status", "front end: WeChat sign-in code",
      [this, tickets, account, authorization = std::string(authorization)](const ServedRequest& request) {
        const auto seen = tickets->look(query_value(request.target, "ticketId"), options_.wechat_confirm_delay);
        if (seen == WechatTickets::Seen::unknown) {
          return json_reply(404, R"({"code":"TICKET_UNKNOWN","message":"二维码已失效"})");
        }
        Variants v;
        v.body = seen == WechatTickets::Seen::confirmed ? account : std::string(R"({"data":null})");
        Reply r = answer(Endpoint::web_api, v, request);
        if (r.status == 200 && seen == WechatTickets::Seen::confirmed) r.headers.emplace_back("Authorization", authorization);
        return r;
      });

  // Bindings: every code is accepted; WeChat counts as bound once its
  // binding code is confirmed, as the sign-in's is.
  const std::string sent_code = R"({"data":{"codeId":"bind-code-1"}})";
  add("/users/associated/phone/send", "front end: phone binding", signed_in(sent_code));
  add("/users/associated/phone", "front end: phone binding", signed_in(R"({"data":null})"));
  add("/users/associated/mail/send", "front end: e-mail binding", signed_in(sent_code));
  add("/users/associated/mail/association", "front end: e-mail binding", signed_in(R"({"data":null})"));
  auto binding = std::make_shared<WechatTickets>();
  add("/users/associated/wechat", "front end: WeChat binding", [this, bearer, binding, picture](const ServedRequest& request) {
    if (request.header("Authorization") != bearer) return unauthorized();
    Variants v;
    const std::string ticket = binding->make();
    v.body = R"({"data":{"QRCode":")" + picture(wechat_binding_scan_path, ticket) + R"(","ticketId":")" + ticket +
             R"(","expiredAt":)" + unix_seconds_from_now(std::chrono::minutes(5)) + "}}";
    return answer(Endpoint::web_api, v, request);
  });
  add("/users/associated/wechat/status", "front end: WeChat binding", [this, bearer, binding](const ServedRequest& request) {
    if (request.header("Authorization") != bearer) return unauthorized();
    Variants v;
    v.body = binding->look(query_value(request.target, "ticketId"), options_.wechat_confirm_delay) ==
                     WechatTickets::Seen::confirmed
                 ? R"({"data":true})"
                 : R"({"data":false})";
    return answer(Endpoint::web_api, v, request);
  });
  add("/users/datas/wechat_bound", "front end: WeChat binding", [this, bearer, binding](const ServedRequest& request) {
    if (request.header("Authorization") != bearer) return unauthorized();
    Variants v;
    v.body = binding->any_confirmed(options_.wechat_confirm_delay) ? R"({"data":true})" : R"({"data":false})";
    return answer(Endpoint::web_api, v, request);
  });

  // The profile, its edits and the WeChat sync, which ends as agreed to at
  // its first check.
  add("/users/profile", "front end: profile",
      signed_in(R"({"data":{"nickname":"本地测试玩家","avatar":null,"nicknameNextChangeAt":0,"avatarRemainingToday":3,)"
                R"("profileEditingEnabled":true,"wechatProfileSyncEnabled":true,"canWechatSyncNickname":true,)"
                R"("canWechatSyncAvatar":false}})"));
  add("/users/profile/nickname", "front end: profile", signed_in(R"({"data":null})"));
  add("/users/profile/avatar", "front end: profile", signed_in(R"({"data":null})"));
  add("/users/profile/wechat-sync/start", "front end: profile WeChat sync", [this, bearer](const ServedRequest& request) {
    if (request.header("Authorization") != bearer) return unauthorized();
    Variants v;
    v.body = R"({"data":{"challengeId":"sync-1","authorizeEntryUrl":"https://)" + options_.hosts.api +
             R"(/users/profile/wechat-sync/authorize","expiredAt":)" + unix_seconds_from_now(std::chrono::minutes(5)) +
             R"(,"targetFields":["nickname"]}})";
    return answer(Endpoint::web_api, v, request);
  });
  add("/users/profile/wechat-sync/status", "front end: profile WeChat sync",
      signed_in(R"({"data":{"status":"succeeded","reasonCode":null,"fields":["nickname"]}})"));

  // Security: every capability, one session (this one) and one sign-in.
  add("/users/account/security", "front end: account security",
      signed_in(R"({"data":{"capabilities":{"sessions":true,"logoutOthers":true,"loginHistory":true}}})"));
  const std::string now = unix_seconds_from_now(std::chrono::seconds(0));
  add("/users/account/security/sessions", "front end: account security",
      signed_in(R"({"data":{"entries":[{"id":"s-1","current":true,"deviceName":"本机","platform":"desktop",)"
                R"("lastActiveAt":)" + now + R"(}],"nextCursor":null}})"));
  add("/users/account/security/logins", "front end: account security",
      signed_in(R"({"data":{"entries":[{"id":"l-1","method":"password","result":"success","at":)" + now +
                R"(}],"nextCursor":null}})"));
  add("/users/signin/logout-others", "front end: account security", signed_in(R"({"data":{"revokedCount":0}})"));
  // The password change of the account the sign-in answers.
  add("/users/1001", "front end: password change", signed_in(R"({"data":null})"));
}

}  // namespace ridod::testing::maker

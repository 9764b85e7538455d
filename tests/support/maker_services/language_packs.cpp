/*
 * Plays a localization catalogue and the download addresses of the packages it names, for two
 * games. serve() registers the routes once, and their handlers read shared state under one mutex,
 * so a test can publish or switch faults while requests arrive. A package published under a game
 * and region changes three answers together: the pack list, the latest version and the download
 * itself. The control address reaches the same setters over HTTP for runs in another process.
 */
#include "support/maker_services/language_packs.hpp"

#include <fstream>
#include <map>
#include <sstream>

#include "support/maker_services/maker_services.hpp"

namespace ridod::testing::maker {
namespace {

Reply catalogue_reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// The 15 is the length of "serverRegionId=", and strtoul stops at the first non-digit, so
// "?serverRegionId=7&x=1" gives 7. A target without the parameter gives 0, a region control()
// refuses to publish.
std::uint32_t region_of(const std::string& target) {
  const auto at = target.find("serverRegionId=");
  if (at == std::string::npos) return 0;
  return static_cast<std::uint32_t>(std::strtoul(target.c_str() + at + 15, nullptr, 10));
}

}  // namespace

void LanguagePackStandIn::serve(TestHttpsServer& server, std::string_view bearer, std::string_view download_host,
                                std::chrono::milliseconds slow_delay) {
  // These three are set before any route is registered, because the handlers use them. The
  // handlers also capture `this`, so the object has to outlive the server's use of them.
  bearer_ = std::string(bearer);
  download_host_ = std::string(download_host);
  slow_delay_ = slow_delay;
  for (std::string game : {"poe1", "poe2"}) {
    const std::string base = "/games/" + game + "/";
    for (std::string what : {"servers/regions", "localization/languages", "localization/languagePacks",
                             "localization/languagePacks/public", "localization/languagePacks/versions/latest",
                             "localization/platforms", "localization/fonts"}) {
      server.handle(base + what,
                    with_page_access([this, game, what](const ServedRequest& r) { return catalogue(r, game, what); }));
    }
    // Every region's address exists from the start and looks its package up per request, so
    // publishing later needs no new route. control() accepts the same range, 1 to 16; the two
    // bounds belong together.
    for (std::uint32_t region = 1; region <= 16; ++region) {
      server.handle("/poe/language-packs/" + game + "/" + std::to_string(region) + ".zip",
                    [this, game, region](const ServedRequest&) { return package(game, region); });
    }
  }
  server.handle("/__maker/language-pack", [this](const ServedRequest& r) { return control(r); });
}

// Holds no lock itself: the setters it calls take the mutex, which is not recursive. The fault is
// applied before the file is looked at, so a 400 for the file leaves the new fault in force.
Reply LanguagePackStandIn::control(const ServedRequest& request) {
  if (request.method != "POST") return catalogue_reply(400, R"({"ok":false})");
  const std::string fault = query_value(request.target, "fault");
  if (!fault.empty()) {
    static const std::map<std::string, PackFault> words = {
        {"none", PackFault::none},      {"slow", PackFault::slow},   {"cut", PackFault::cut},
        {"404", PackFault::missing},    {"503", PackFault::unavailable}, {"302", PackFault::moved},
        {"oversized", PackFault::oversized}, {"catalogue-302", PackFault::catalogue_moved}};
    const auto word = words.find(fault);
    if (word == words.end()) return catalogue_reply(400, R"({"ok":false})");
    set_package_fault(word->second);
  }
  const std::string file = query_value(request.target, "file");
  if (!file.empty()) {
    const std::string game = query_value(request.target, "game");
    const auto region = static_cast<std::uint32_t>(std::strtoul(query_value(request.target, "region").c_str(), nullptr, 10));
    const std::string version = query_value(request.target, "version");
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // A file that cannot be opened leaves `in` failed and is refused here. An empty file opens
    // well and is published as a package of no bytes.
    if (!in || (game != "poe1" && game != "poe2") || region < 1 || region > 16 || version.empty()) {
      return catalogue_reply(400, R"({"ok":false})");
    }
    publish(game, region, version, bytes.str());
  }
  return catalogue_reply(200, R"({"ok":true})");
}

void LanguagePackStandIn::publish(std::string_view game, std::uint32_t region, std::string version,
                                  std::string package) {
  std::lock_guard lock(mutex_);
  // Publishing again for the same game and region replaces the version and the bytes together,
  // under the lock, so no request sees one without the other.
  published_[{std::string(game), region}] = Published{std::move(version), std::move(package)};
}

void LanguagePackStandIn::set_package_fault(PackFault fault) {
  std::lock_guard lock(mutex_);
  fault_ = fault;
}

void LanguagePackStandIn::set_catalogue_status(std::optional<int> status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void LanguagePackStandIn::set_catalogue_body(std::string what, std::optional<std::string> body) {
  std::lock_guard lock(mutex_);
  if (body) {
    bodies_[std::move(what)] = std::move(*body);
  } else {
    bodies_.erase(what);
  }
}

void LanguagePackStandIn::set_renewed_token(std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  renewed_ = std::move(token);
}

std::vector<std::string> LanguagePackStandIn::catalogue_requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The order of the checks decides which answer wins: token, forced status, program-only faults,
// replaced body, then the built-in lists. The target is noted first, so refused requests are
// recorded too.
Reply LanguagePackStandIn::catalogue(const ServedRequest& request, std::string_view game, std::string_view what) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request.target);
  // The page reads the public lists without a token; the packs and every
  // call of the program need the account's.
  const bool public_list = what != "localization/languagePacks" && request.header("Origin") == std::optional<std::string>("ridod://localhost") &&
                           !request.header("Authorization");
  // A missing header compares unequal to the bearer value, so it gets 401 just as a wrong token
  // does.
  if (!public_list && request.header("Authorization") != bearer_) {
    return catalogue_reply(401, R"({"error":"unauthorized"})");
  }
  if (status_) return catalogue_reply(*status_, "{}");
  if (fault_ == PackFault::catalogue_moved && !request.header("Origin")) {
    auto r = catalogue_reply(302, "{}");
    r.headers.emplace_back("Location", "https://" + download_host_ + request.target);
    return r;
  }
  // The JSON text is 13 bytes long, so the padding brings the body to exactly 65,537; trailing
  // spaces keep it valid JSON.
  if (fault_ == PackFault::oversized && !request.header("Origin")) {
    // Valid JSON, one byte past what the program reads of an answer.
    return catalogue_reply(200, R"({"data":null})" + std::string(65'537 - 13, ' '));
  }
  // Replacements are keyed by the list's name alone, so one serves both games. The renewed token
  // goes out only with a replaced body: a test of renewal sets both.
  if (auto body = bodies_.find(std::string(what)); body != bodies_.end()) {
    auto r = catalogue_reply(200, body->second);
    if (renewed_) r.headers.emplace_back("Authorization", *renewed_);
    return r;
  }
  const std::uint32_t region = region_of(request.target);
  if (what == "servers/regions" && game == "poe1") {
    // The first game's page regions: the official client and Steam.
    return catalogue_reply(
        200, R"({"data":[{"id":2,"name":"国际服官服","key":"official"},{"id":5,"name":"国际服Steam","key":"steam"}]})");
  }
  // The second game's ids (7, 8) differ from the first's (2, 5), so a region id taken from the
  // wrong game shows up in a test.
  if (what == "servers/regions") {
    return catalogue_reply(
        200, R"({"data":[{"id":7,"name":"Steam","code":"steam","key":"steam"},{"id":8,"name":"WeGame","code":"wegame","key":"steam"}]})");
  }
  if (what == "localization/platforms") return catalogue_reply(200, R"({"data":[{"id":1,"name":"Steam"}]})");
  if (what == "localization/fonts") return catalogue_reply(200, R"({"data":[{"id":1,"name":"默认"}]})");
  if (what == "localization/languages") {
    return catalogue_reply(200, R"({"data":[{"id":1,"name":"繁體中文"},{"id":2,"name":"简体中文"}]})");
  }
  const auto found = published_.find({std::string(game), region});
  // The public list is the same list, for a page that is not signed in.
  if (what == "localization/languagePacks" || what == "localization/languagePacks/public") {
    // The array is left open here and closed at the return, so the published pack can be appended.
    // The traditional pack is listed even when nothing is published.
    std::string packs = R"({"data":[{"id":1,"platformId":1,"fontId":1,"serverRegionId":)" + std::to_string(region) +
                        R"(,"languageId":1,"downloadURL":"https://)" +
                        download_host_ + R"(/poe/language-packs/traditional.zip"})";
    if (found != published_.end()) {
      // languageId 2 is the simplified Chinese entry of the languages list above; the address is
      // the one serve() registered for this game and region.
      packs += R"(,{"id":2,"platformId":1,"fontId":1,"serverRegionId":)" + std::to_string(region) +
               R"(,"languageId":2,"downloadURL":"https://)" +
               download_host_ + "/poe/language-packs/" + std::string(game) + "/" + std::to_string(region) +
               R"(.zip?sig=stand-in"})";
    }
    return catalogue_reply(200, packs + "]}");
  }
  // Nothing published is still a 200, with null data, unlike the download, which answers 404.
  if (found == published_.end()) return catalogue_reply(200, R"({"data":null})");
  return catalogue_reply(200, R"({"data":{"version":")" + found->second.version + R"(","serverRegionId":)" +
                                  std::to_string(region) + "}}");
}

Reply LanguagePackStandIn::package(std::string_view game, std::uint32_t region) {
  std::lock_guard lock(mutex_);
  const auto found = published_.find({std::string(game), region});
  Reply r;
  // An unpublished package is 404 under any fault, so the other faults show only after a publish.
  if (found == published_.end() || fault_ == PackFault::missing) {
    r.status = 404;
    return r;
  }
  if (fault_ == PackFault::unavailable) {
    r.status = 503;
    return r;
  }
  if (fault_ == PackFault::moved) {
    r.status = 302;
    r.headers.emplace_back("Location", "https://" + download_host_ + "/poe/language-packs/" + std::string(game) + "/" +
                                           std::to_string(region) + ".zip");
    return r;
  }
  r.headers.emplace_back("Content-Type", "application/zip");
  r.body = found->second.package;
  // Half rounds down: a 5-byte package stalls or is cut after 2 bytes. The two catalogue faults
  // reach this point as well and leave the package whole.
  const std::uint64_t half = r.body.size() / 2;
  if (fault_ == PackFault::slow) r.stall_body = std::make_pair(half, slow_delay_);
  if (fault_ == PackFault::cut) r.cut_after = half;
  return r;
}

}  // namespace ridod::testing::maker

#include "support/maker_services/language_packs.hpp"

namespace ridod::testing::maker {
namespace {

Reply catalogue_reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

std::uint32_t region_of(const std::string& target) {
  const auto at = target.find("serverRegionId=");
  if (at == std::string::npos) return 0;
  return static_cast<std::uint32_t>(std::strtoul(target.c_str() + at + 15, nullptr, 10));
}

}  // namespace

void LanguagePackStandIn::serve(TestHttpsServer& server, std::string_view bearer, std::string_view download_host,
                                std::chrono::milliseconds slow_delay) {
  bearer_ = std::string(bearer);
  download_host_ = std::string(download_host);
  slow_delay_ = slow_delay;
  for (std::string game : {"poe1", "poe2"}) {
    const std::string base = "/games/" + game + "/";
    for (std::string what : {"servers/regions", "localization/languages", "localization/languagePacks",
                             "localization/languagePacks/versions/latest"}) {
      server.handle(base + what, [this, game, what](const ServedRequest& r) { return catalogue(r, game, what); });
    }
    for (std::uint32_t region = 1; region <= 16; ++region) {
      server.handle("/poe/language-packs/" + game + "/" + std::to_string(region) + ".zip",
                    [this, game, region](const ServedRequest&) { return package(game, region); });
    }
  }
}

void LanguagePackStandIn::publish(std::string_view game, std::uint32_t region, std::string version,
                                  std::string package) {
  std::lock_guard lock(mutex_);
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

Reply LanguagePackStandIn::catalogue(const ServedRequest& request, std::string_view game, std::string_view what) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request.target);
  if (request.header("Authorization") != bearer_) return catalogue_reply(401, R"({"error":"unauthorized"})");
  if (status_) return catalogue_reply(*status_, "{}");
  if (auto body = bodies_.find(std::string(what)); body != bodies_.end()) {
    auto r = catalogue_reply(200, body->second);
    if (renewed_) r.headers.emplace_back("Authorization", *renewed_);
    return r;
  }
  const std::uint32_t region = region_of(request.target);
  if (what == "servers/regions") {
    return catalogue_reply(200, R"({"data":[{"id":7,"code":"steam","key":"steam"},{"id":8,"code":"wegame","key":"steam"}]})");
  }
  if (what == "localization/languages") {
    return catalogue_reply(200, R"({"data":[{"id":1,"name":"繁體中文"},{"id":2,"name":"简体中文"}]})");
  }
  const auto found = published_.find({std::string(game), region});
  if (what == "localization/languagePacks") {
    std::string packs = R"({"data":[{"serverRegionId":)" + std::to_string(region) + R"(,"languageId":1,"downloadURL":"https://)" +
                        download_host_ + R"(/poe/language-packs/traditional.zip"})";
    if (found != published_.end()) {
      packs += R"(,{"serverRegionId":)" + std::to_string(region) + R"(,"languageId":2,"downloadURL":"https://)" +
               download_host_ + "/poe/language-packs/" + std::string(game) + "/" + std::to_string(region) +
               R"(.zip?sig=stand-in"})";
    }
    return catalogue_reply(200, packs + "]}");
  }
  if (found == published_.end()) return catalogue_reply(200, R"({"data":null})");
  return catalogue_reply(200, R"({"data":{"version":")" + found->second.version + R"(","serverRegionId":)" +
                                  std::to_string(region) + "}}");
}

Reply LanguagePackStandIn::package(std::string_view game, std::uint32_t region) {
  std::lock_guard lock(mutex_);
  const auto found = published_.find({std::string(game), region});
  Reply r;
  if (found == published_.end()) {
    r.status = 404;
    return r;
  }
  r.headers.emplace_back("Content-Type", "application/zip");
  r.body = found->second.package;
  const std::uint64_t half = r.body.size() / 2;
  if (fault_ == PackFault::slow) r.stall_body = std::make_pair(half, slow_delay_);
  if (fault_ == PackFault::cut) r.cut_after = half;
  return r;
}

}  // namespace ridod::testing::maker

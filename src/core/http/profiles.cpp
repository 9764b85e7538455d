/*
 * Builds each client profile from a shared timeout shape or a default profile, then sets the
 * agent, headers or redirect limits on top. Fields left alone keep the defaults of ClientProfile.
 * The redirect settings take effect in next_redirect, which consults redirect_rule before it
 * compares the count with max_redirects.
 */
#include "core/http/profiles.hpp"

#include <memory>

#include "core/base/program_version.hpp"
#include "core/log/log.hpp"

namespace ridod::http {
namespace {

using std::chrono::seconds;

ClientProfile with_product_agent(ClientProfile p) {
  p.user_agent = std::string(program_user_agent);
  return p;
}

ClientProfile stream_timeouts() {
  ClientProfile p;
  p.connect_timeout = seconds(15);
  p.read_timeout = seconds(60);
  return p;
}

ClientProfile overall(std::chrono::milliseconds limit) {
  ClientProfile p;
  p.total_timeout = limit;
  return p;
}

}  // namespace

ClientProfile download_profile(bool no_redirects) {
  ClientProfile p = stream_timeouts();
  p.max_redirects = no_redirects ? 0 : 10;
  return p;
}

ClientProfile artifact_profile(std::vector<std::string> redirect_hosts) {
  ClientProfile p = stream_timeouts();
  // The rule below counts the chain itself; this only bounds the loop.
  p.max_redirects = 100;
  // Copies of the rule share this one list, which lives as long as any of them.
  auto hosts = std::make_shared<const std::vector<std::string>>(std::move(redirect_hosts));
  p.redirect_rule = [hosts](const RedirectCheck& check) -> std::optional<std::string> {
    const Url& to = check.to;
    // next_redirect passes the followed count plus one as `visited`, so the first redirect arrives
    // as 1 and the fifth as 5; a sixth is refused here, well before the limit of 100.
    bool allowed = check.visited <= 5 && to.scheme == "https" && (!to.port || *to.port == 443) &&
                   !to.host.empty();
    if (allowed) {
      allowed = false;
      // Hosts must match as exact strings: a subdomain of a listed host is refused, and an empty
      // list refuses every redirect.
      for (const auto& h : *hosts) allowed = allowed || h == to.host;
    }
    if (allowed) return std::nullopt;
    log::write_log_line("[blocks] download redirect rejected, host=" + (to.host.empty() ? std::string("(none)") : to.host));
    return std::string("下载源已变更");
  };
  return p;
}

ClientProfile sources_profile() { return with_product_agent(overall(seconds(10))); }

ClientProfile product_profile() {
  ClientProfile p = with_product_agent(overall(seconds(10)));
  p.max_redirects = 10;
  return p;
}

ClientProfile finder_profile() { return with_product_agent(ClientProfile{}); }

ClientProfile voice_profile() { return with_product_agent(stream_timeouts()); }

ClientProfile block_list_profile() {
  ClientProfile p = overall(seconds(15));
  p.default_headers.push_back({"Cache-Control", "no-cache"});
  return p;
}

ClientProfile bulletin_profile() { return overall(seconds(8)); }
ClientProfile hub_profile() { return overall(seconds(8)); }

}  // namespace ridod::http

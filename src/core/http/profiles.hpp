// The client profiles of the program: one per kind of client, with the
// time-outs, redirect rules and headers that kind of client uses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.hpp"

namespace ridod::http {

// The download engine's own client: connect 15 s, read 60 s, no overall
// limit, no user agent, no header of its own; no redirect, or up to 10.
ClientProfile download_profile(bool no_redirects);

// A block artifact's client: connect 15 s, read 60 s; a redirect is
// followed only while at most 5 addresses were visited before it, to an
// "https" address with no port or port 443 whose host is on `redirect_hosts`.
// A refusal is logged with the host and fails with "下载源已变更".
ClientProfile artifact_profile(std::vector<std::string> redirect_hosts);

// Signed sources: product user agent, 10 s overall, no redirects.
ClientProfile sources_profile();
// General product fetches (the tools catalogue's alternate location):
// product user agent, 10 s overall, redirects.
ClientProfile product_profile();
// Finder rules: product user agent, no time-out of its own, no redirects.
ClientProfile finder_profile();
// Voice manifest: product user agent, connect 15 s, read 60 s, no redirects.
ClientProfile voice_profile();
// Block list refresh: 15 s per request, Cache-Control "no-cache", no
// redirects, no user agent.
ClientProfile block_list_profile();
// Bulletins and hubs: 8 s per request, no redirects, no user agent.
ClientProfile bulletin_profile();
ClientProfile hub_profile();

}  // namespace ridod::http

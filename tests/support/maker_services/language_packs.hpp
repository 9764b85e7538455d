// The API service's localization catalogue of both Path of Exile games and
// the language packages it names, as the stand-in plays them:
// "/games/<poe1|poe2>/servers/regions", ".../localization/languages",
// ".../localization/languagePacks?serverRegionId=N" and
// ".../localization/languagePacks/versions/latest?serverRegionId=N" on the
// API host (the signed-in account's bearer token required, else 401; the
// program's page may read all but the packs without one), and
// each published package at "/poe/language-packs/<game>/<region>.zip" on
// the download host.
//
// A test publishes a package for a game and region with its version; the
// catalogue then lists one simplified-Chinese pack for that region (and a
// traditional one it must pass over). Faults act on the package: `slow`
// stalls the body after half of it for the stand-in's slow delay, `cut`
// closes the connection there, `missing`, `unavailable` and `moved`
// answer the package with 404, 503 and 302 (to the same address, a loop),
// and of the catalogue's answers to the program (requests without an
// Origin) `oversized` pads them past 65,536 bytes and `catalogue_moved`
// answers 302 to the stand-in's own host; `status` answers the
// catalogue's requests with that status.
//
// A program run publishes through the control address
// "/__maker/language-pack?game=G&region=N&version=V&file=PATH" (POST; the
// package's bytes read from PATH on this machine) and switches the package
// fault with "&fault=none|slow|cut|404|503|302|oversized|catalogue-302" on
// the same address. The catalogue also
// answers ".../localization/platforms" and ".../localization/fonts", and its
// packs carry the ids the page reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support_https/https_server.hpp"

namespace ridod::testing::maker {

enum class PackFault : std::uint8_t { none, slow, cut, missing, unavailable, moved, oversized, catalogue_moved };

class LanguagePackStandIn {
public:
  // Registers the addresses; `bearer` is the whole Authorization value
  // the catalogue requires, `download_host` the host the packages lie on.
  void serve(TestHttpsServer& server, std::string_view bearer, std::string_view download_host,
             std::chrono::milliseconds slow_delay);

  void publish(std::string_view game, std::uint32_t region, std::string version, std::string package);
  void set_package_fault(PackFault fault);
  // Every catalogue request answers this status (none: normal answers).
  void set_catalogue_status(std::optional<int> status);
  // Replaces the body of one catalogue request ("servers/regions",
  // "localization/languages", "localization/languagePacks" or
  // "localization/languagePacks/versions/latest"); none restores it.
  void set_catalogue_body(std::string what, std::optional<std::string> body);
  // Answers with this "Authorization" header (a renewed token).
  void set_renewed_token(std::optional<std::string> token);
  // The request paths the catalogue received, in order.
  std::vector<std::string> catalogue_requests() const;

private:
  Reply catalogue(const ServedRequest& request, std::string_view game, std::string_view what);
  Reply package(std::string_view game, std::uint32_t region);
  Reply control(const ServedRequest& request);

  struct Published {
    std::string version;
    std::string package;
  };
  mutable std::mutex mutex_;
  std::string bearer_;
  std::string download_host_;
  std::chrono::milliseconds slow_delay_{0};
  std::map<std::pair<std::string, std::uint32_t>, Published> published_;
  PackFault fault_ = PackFault::none;
  std::optional<int> status_;
  std::vector<std::string> requests_;
  std::map<std::string, std::string> bodies_;
  std::optional<std::string> renewed_;
};

}  // namespace ridod::testing::maker

// Which simplified-Chinese package is current for a server region, asked
// of the maker's API service's localization catalogue on behalf of the
// signed-in user.
//
// What this unit promises:
// - At most four GET requests, one after another (the second game first
//   asks for its regions, and goes on only for a region whose platform
//   word is exactly "steam"), each with "Authorization" (a bearer token
//   read afresh from the sign-in the download began under), "X-Ajax" and
//   "X-RIDOD-Client", over HTTP/1.1, no redirect followed, 15 s to connect
//   and 30 s for the whole request.
// - A body is held in memory up to 65,536 bytes; one byte more stops the
//   read at once.
// - A renewed token in a 2xx answer goes to the sign-in sessions before
//   anything else is done with the answer.
// - Exactly one pack of the region, of a language whose name holds "简" or
//   "簡", is chosen; its address must be an https address ending in ".zip"
//   without user, password or fragment; the version must be 1 to 128
//   bytes without control characters. Every failure is one text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "commands/poe_language/language_services.hpp"
#include "commands/sessions/sessions.hpp"

namespace ridod::poe_language {

struct CataloguePackage {
  std::string url;
  std::string version;
};

struct CatalogueRequest {
  Game game = Game::poe1;
  std::uint32_t server_region = 0;
  std::shared_ptr<sessions::Sessions> sessions;
  std::uint64_t session_stamp = 0;
  // "https://host" of the API service.
  std::string origin;
};

asio::awaitable<Result<CataloguePackage, std::string>> fetch_language_package_metadata(CatalogueRequest request);

}  // namespace ridod::poe_language

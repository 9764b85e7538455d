// Game art: the header picture of a game (`game_art`) and its hero picture
// (`game_hero_local`), both answered as a JPEG data URL or null.
//
// The header comes from the local Steam library cache, then the program's
// art cache (reused for 30 days), then Steam's image service and store
// data service, stored in the art cache. The hero comes from the library
// cache only. Images are never decoded here. A network answer is read up
// to its cap plus one byte and refused early when its Content-Length
// announces more, so an endless or oversized body costs no more than the
// cap.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/base/result.hpp"
#include "discovery/finders.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::game_finder {

inline constexpr std::uint64_t network_art_cap = 2097152;
inline constexpr std::uint64_t local_header_art_cap = 2097152;
inline constexpr std::uint64_t local_hero_art_cap = 6291456;
inline constexpr std::chrono::seconds art_cache_lifetime{2592000};
inline constexpr std::string_view hero_failed_prefix = "读取本机信息失败: ";

// Where the network art comes from.
struct ArtServices {
  std::string image_host = "cdn.akamai.steamstatic.com";
  std::string store_host = "store.steampowered.com";
  // "header_image" addresses must be on this domain or below it.
  std::string image_domain = "steamstatic.com";
  std::chrono::milliseconds request_limit{5000};
};

std::vector<std::string> steam_app_ids_for_game(const discovery::FinderRuleMap& rules, std::string_view game_key);
std::string encode_jpeg_data_url(std::string_view bytes);
std::optional<std::string> parse_appdetails_header_image(std::string_view body, std::string_view app_id,
                                                         std::string_view image_domain);
// The store answer's body as UTF-8 text: a byte-order mark decides, else
// the charset its Content-Type names (UTF-8 when it names none, or one
// this program cannot convert); malformed sequences are replaced.
std::string decode_store_body(std::string_view body, const std::string* content_type);
bool art_cache_is_fresh(const std::filesystem::path& file, std::chrono::system_clock::time_point now);
// The image at an address: 2xx, an "image/" Content-Type and 1 to 2 MiB of
// body; otherwise the failure's text.
asio::awaitable<Result<std::string, std::string>> fetch_art_image(std::string url, std::chrono::milliseconds limit);

// The answers of the two commands (a data URL, null, or a rejection text).
asio::awaitable<shell::CommandAnswer> game_art(async::Runtime& runtime, discovery::FinderService& service,
                                               const ArtServices& services, std::string game_key);
asio::awaitable<shell::CommandAnswer> game_hero_local(async::Runtime& runtime, discovery::FinderService& service,
                                                      std::string game_key);

// The bodies of the two commands, which the program registers: each reads
// `gameKey` and answers its call from a task on the runtime; a task that
// fails rejects with its text (after "读取本机信息失败: " for the hero).
void answer_game_art(shell::CommandCall call, async::Runtime& runtime, discovery::FinderService& service,
                     std::shared_ptr<const ArtServices> services);
void answer_game_hero_local(shell::CommandCall call, async::Runtime& runtime, discovery::FinderService& service);

}  // namespace ridod::game_finder

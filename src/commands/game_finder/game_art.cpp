/*
 * Answers two commands with Steam artwork as data URLs. The game key is turned into Steam app ids
 * through the rules in force. Hero art comes only from local Steam files; header art tries the
 * local files, then a cached file in the roaming data folder, then the network, whose result is
 * written to that cache and read back from it. Finding no picture is answered with null, not with
 * an error. start_art runs either coroutine and turns an escaped exception into a rejection.
 */
#include "commands/game_finder/game_art.hpp"

#include <cctype>

#include <asio/co_spawn.hpp>

#include "commands/game_finder/answer_text.hpp"
#include "core/async/runtime.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/fs/durable_write.hpp"
#include "core/http/client.hpp"
#include "core/json/text_reader.hpp"
#include "discovery/file_texts.hpp"
#include "discovery/shell_link.hpp"
#include "discovery/steam_library.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::game_finder {
namespace art_detail {

// The whole file when it holds `min` to `max` bytes (a larger file is not
// read past max + 1 bytes).
std::optional<std::string> read_sized(const std::filesystem::path& path, std::uint64_t min, std::uint64_t max) {
  auto bytes = discovery::read_file_bytes_capped(path, max);
  if (!bytes || bytes->size() < min) return std::nullopt;
  return bytes;
}

// Serves only the error text of a failed image fetch; a status outside the list, such as 418,
// gives "HTTP 418 <unknown status code>".
std::string reason_phrase(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

// A missing header arrives as null and is refused. The prefix is compared with case, so
// "image/png; q=1" passes and "Image/png" does not; a byte outside tab and printable ASCII refuses
// the whole value.
bool is_image_type(const std::string* type) {
  if (type == nullptr || !type->starts_with("image/")) return false;
  for (char c : *type) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

// The limit covers one request. Up to three requests are made for one app id (direct image, store
// query, image named by the store), so a slow network can take three times the limit per id.
http::ClientProfile art_profile(std::chrono::milliseconds limit) {
  http::ClientProfile profile;
  profile.total_timeout = limit;
  return profile;
}

using LocalArt = std::optional<std::filesystem::path>;

// The first id with a file wins, so the order of ids is a preference. The machine is read once for
// all ids. A kind other than "hero" selects the header art.
LocalArt find_local_art(const std::vector<std::string>& ids, std::string_view kind) {
  const auto machine = discovery::read_discovery_machine();
  for (const auto& id : ids) {
    auto found = kind == "hero" ? discovery::find_steam_hero_art(*machine, id)
                                : discovery::find_steam_header_art(*machine, id);
    if (found) return found;
  }
  return std::nullopt;
}

}  // namespace art_detail


// Keeps the order of the rules, which matters to game_art: ids are tried in that order and the
// first one names the cache file. An unknown game or one without Steam rules gives an empty list;
// duplicates stay.
std::vector<std::string> steam_app_ids_for_game(const discovery::FinderRuleMap& rules, std::string_view game_key) {
  std::vector<std::string> ids;
  auto it = rules.find(std::string(game_key));
  if (it == rules.end()) return ids;
  for (const auto& rule : it->second) {
    if (rule.kind == "steam" && rule.app_id) ids.push_back(*rule.app_id);
  }
  return ids;
}

std::string encode_jpeg_data_url(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "data:image/jpeg;base64,";
  // Each started group of three bytes becomes four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The step through unsigned char keeps bytes from 0x80 up from being sign-extended where char is
  // signed, which would spoil the neighbouring bits of the group.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes from the top: "Man" is 0x4D616E, the
    // indexes are 19, 22, 5 and 46, and the output is "TWFu".
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  // Leftover bytes are shifted to the top of the group and the missing characters become "=": "M"
  // gives "TQ==" and "Ma" gives "TWE=".
  if (rest == 1) {
    const std::uint32_t v = byte(i) << 16;
    out += {alphabet[(v >> 18) & 0x3F], alphabet[(v >> 12) & 0x3F], '=', '='};
  } else if (rest == 2) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += {alphabet[(v >> 18) & 0x3F], alphabet[(v >> 12) & 0x3F], alphabet[(v >> 6) & 0x3F], '='};
  }
  return out;
}

namespace {

// The charset parameter of a Content-Type, lowercased and unquoted; empty
// when it names none.
std::string charset_of(std::string_view content_type) {
  // Lowercasing first lets the parameter name and its value match in whatever case they were sent:
  // text/html; Charset="GBK" gives gbk.
  std::string lowered;
  for (char c : content_type) lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (std::size_t at = lowered.find(';'); at != std::string::npos; at = lowered.find(';', at + 1)) {
    std::string_view parameter = std::string_view(lowered).substr(at + 1);
    parameter = parameter.substr(0, parameter.find(';'));
    while (!parameter.empty() && (parameter.front() == ' ' || parameter.front() == '\t')) parameter.remove_prefix(1);
    if (!parameter.starts_with("charset=")) continue;
    std::string_view value = parameter.substr(8);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

// The marks are those of UTF-8, UTF-16 little-endian and UTF-16 big-endian.
bool starts_with_byte_order_mark(std::string_view body) {
  return body.starts_with("\xEF\xBB\xBF") || body.starts_with("\xFF\xFE") || body.starts_with("\xFE\xFF");
}

}  // namespace

std::string decode_store_body(std::string_view body, const std::string* content_type) {
  const std::string charset = content_type ? charset_of(*content_type) : std::string();
  // A byte order mark outranks the charset in the header, and a body without a named charset is
  // handled like UTF-8. Only another named charset reaches decode_ansi.
  if (starts_with_byte_order_mark(body) || charset.empty() || charset == "utf-8" || charset == "utf8")
    return discovery::decode_text_file_bytes(body);
  return discovery::decode_ansi(body, charset);
}

std::optional<std::string> parse_appdetails_header_image(std::string_view body, std::string_view app_id,
                                                         std::string_view image_domain) {
  json::TextReader reader(body);
  auto value = reader.value();
  // Requiring the end of the input refuses a body with more text after the JSON value.
  if (!value || !reader.end() || !value->is_object()) return std::nullopt;
  // The value keeps its members in ascending key order.
  for (const auto& [key, member] : value->as_object()) {
    if (!member.is_object()) continue;
    const json::Value* success = member.as_object().find("success");
    const json::Value* data = member.as_object().find("data");
    if (success == nullptr || !success->is_bool() || !success->as_bool() || data == nullptr || !data->is_object()) {
      continue;
    }
    // An entry counts when its key is the app id, or when its data carries that id as an unsigned
    // number. With app id "20", an entry under key "10" whose steam_appid is 20 is accepted.
    bool ours = key == app_id;
    if (!ours) {
      const json::Value* id = data->as_object().find("steam_appid");
      ours = id != nullptr && id->kind() == json::Kind::unsigned_int && std::to_string(id->as_unsigned()) == app_id;
    }
    if (!ours) continue;
    const json::Value* image = data->as_object().find("header_image");
    if (image == nullptr || !image->is_string()) continue;
    const std::string& url = image->as_string();
    // An entry with an unusable address is passed over instead of ending the search, so a later
    // matching entry can still supply one.
    if (url.size() <= 7 || !url.starts_with("https://")) continue;
    const std::string_view rest = std::string_view(url).substr(8);
    const std::string host = discovery::lower_ascii(rest.substr(0, rest.find_first_of("/?#")));
    if (host.empty()) continue;
    const std::string domain = discovery::lower_ascii(image_domain);
    // The added dot ties the match to a label boundary: for the domain "img.test", "cdn.img.test"
    // passes and "myimg.test" does not.
    if (host == domain || (host.size() > domain.size() && host.ends_with("." + domain))) return url;
  }
  return std::nullopt;
}

// A missing file is not fresh, and neither is one dated in the future, whose negative age would
// otherwise pass the test until the clock caught up. An age equal to the lifetime is already
// stale.
bool art_cache_is_fresh(const std::filesystem::path& file, std::chrono::system_clock::time_point now) {
  auto status = platform::metadata_follow(file);
  if (!status || status->modified > now) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - status->modified) < art_cache_lifetime;
}

// Checks run from cheap to costly: status, content type, announced length, and only then the body,
// so a wrong answer is refused before its body is read.
asio::awaitable<Result<std::string, std::string>> fetch_art_image(std::string url, std::chrono::milliseconds limit) {
  auto client = http::Client::create(art_detail::art_profile(limit));
  if (!client) co_return fail(client.error().message);
  http::Request request;
  request.url = std::move(url);
  // One byte over the cap tells an oversized body without reading it all.
  request.body_cap = network_art_cap + 1;
  auto response = co_await client->send(std::move(request));
  if (!response) co_return fail(response.error().message);
  const int status = response->status();
  if (status < 200 || status > 299) {
    co_return fail("HTTP " + std::to_string(status) + " " + art_detail::reason_phrase(status));
  }
  if (!art_detail::is_image_type(response->header("Content-Type"))) co_return fail(std::string("不是图片"));
  if (const std::string* length = response->header("Content-Length")) {
    auto announced = http::parse_content_length(*length);
    // A missing or unreadable length is no failure by itself; the size of the received body
    // decides then.
    if (announced && (*announced == 0 || *announced > network_art_cap)) co_return fail(std::string("图片大小不对"));
  }
  auto body = co_await response->read_all();
  if (!body) {
    co_return fail(body.error().kind == http::ErrorKind::body_too_large ? std::string("图片大小不对")
                                                                         : body.error().message);
  }
  // Repeats the limit on the bytes really received. The request allows one byte more than the cap,
  // and a body of exactly that size is refused here.
  if (body->empty() || body->size() > network_art_cap) co_return fail(std::string("图片大小不对"));
  co_return std::move(*body);
}

asio::awaitable<shell::CommandAnswer> game_hero_local(async::Runtime& runtime, discovery::FinderService& service,
                                                      std::string game_key) {
  // The ids are copied out before the first suspension, so new rules filled in by a refresh
  // meanwhile do not disturb this search.
  const auto ids = steam_app_ids_for_game(*service.rules_in_force().rules, game_key);
  art_detail::LocalArt found;
  try {
    found = co_await async::run_blocking(runtime, [&ids] { return art_detail::find_local_art(ids, "hero"); });
  } catch (const std::exception& e) {
    // Caught here, the error becomes an ordinary answer and does not reach the handler in
    // start_art, which would otherwise add the same prefix.
    co_return fail(text_value(std::string(hero_failed_prefix) + e.what()));
  }
  if (!found) co_return json::Value();
  auto bytes = art_detail::read_sized(*found, 1, local_hero_art_cap);
  if (!bytes) co_return json::Value();
  co_return json::Value(encode_jpeg_data_url(*bytes));
}

// The services are borrowed by reference, so the caller must keep them alive until this coroutine
// ends; answer_game_art does so with its shared pointer.
asio::awaitable<shell::CommandAnswer> game_art(async::Runtime& runtime, discovery::FinderService& service,
                                               const ArtServices& services, std::string game_key) {
  const auto ids = steam_app_ids_for_game(*service.rules_in_force().rules, game_key);
  // Besides answering early, this guarantees that ids.front() below exists.
  if (ids.empty()) co_return json::Value();
  try {
    auto local = co_await async::run_blocking(runtime, [&ids] { return art_detail::find_local_art(ids, "header"); });
    if (local) {
      // A local file that is empty, unreadable or over the cap does not end the search; control
      // falls through to the cache.
      if (auto bytes = art_detail::read_sized(*local, 1, local_header_art_cap)) {
        co_return json::Value(encode_jpeg_data_url(*bytes));
      }
    }
  } catch (const std::exception&) {
    // A failed local search passes on to the cache and the network.
  }
  auto roaming = fs::resolve_roaming_data_dir();
  if (!roaming) co_return fail(text_value("获取应用数据目录失败: " + roaming.error().display()));
  const auto folder = *roaming / "cache" / "art";
  if (auto made = platform::make_directories(folder); !made) {
    co_return fail(text_value("创建数据目录失败: " + made.error().display()));
  }
  // One file serves the whole game under its first id, whichever id supplied the picture: with ids
  // 10 and 20, a picture found for 20 is stored as 10-header.jpg.
  const auto cache_file = folder / (ids.front() + "-header.jpg");
  if (!art_cache_is_fresh(cache_file, platform::wall_now())) {
    std::optional<std::string> image;
    // Each id is tried at the direct address and then through the store's details. A failure at
    // either stage moves on to the next id and is not reported.
    for (const auto& id : ids) {
      auto direct = co_await fetch_art_image("https://" + services.image_host + "/steam/apps/" + id + "/header.jpg",
                                             services.request_limit);
      if (direct) {
        image = std::move(*direct);
        break;
      }
      auto client = http::Client::create(art_detail::art_profile(services.request_limit));
      if (!client) continue;
      http::Request request;
      request.url = "https://" + services.store_host + "/api/appdetails?appids=" + id + "&filters=basic";
      request.body_cap = network_art_cap;
      auto response = co_await client->send(std::move(request));
      if (!response) continue;
      auto body = co_await response->read_all();
      if (!body) continue;
      // The decoder needs the header as well as the body, because the charset is named only there.
      // The parser then yields an address only for this id and the allowed image domain.
      auto address = parse_appdetails_header_image(decode_store_body(*body, response->header("Content-Type")), id,
                                                   services.image_domain);
      if (!address) continue;
      auto fetched = co_await fetch_art_image(*address, services.request_limit);
      if (fetched) {
        image = std::move(*fetched);
        break;
      }
    }
    // A failed write is ignored, since the read below decides the answer. When no image was
    // fetched, the old file is left untouched.
    if (image) (void)fs::write_file_via_temp(cache_file, *image);
  }
  // Reading the file instead of the fetched bytes lets a stale picture still be answered when the
  // network gave nothing. In practice only the lower bound of one byte matters here.
  auto cached = art_detail::read_sized(cache_file, 1, std::uint64_t{1} << 40);
  if (!cached) co_return json::Value();
  co_return json::Value(encode_jpeg_data_url(*cached));
}

namespace art_detail {

// An exception from the task is not caught here; it leaves through co_await and reaches the
// completion handler of start_art, so the resolver is used on one of the two paths.
asio::awaitable<void> answer_art(shell::Resolver resolver, asio::awaitable<shell::CommandAnswer> task) {
  shell::CommandAnswer answer = co_await std::move(task);
  resolver.answer(answer);
}

// The handler runs after this function has returned, so it owns a copy of the resolver and turns
// the prefix view into a string of its own.
void start_art(async::Runtime& runtime, const shell::Resolver& resolver, asio::awaitable<shell::CommandAnswer> task,
               std::string_view failure_prefix) {
  asio::co_spawn(runtime.executor(), answer_art(resolver, std::move(task)),
                 [resolver, prefix = std::string(failure_prefix)](std::exception_ptr error) {
                   // Without an exception answer_art has already answered, so there is nothing
                   // left to do.
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     resolver.reject(text_value(prefix + e.what()));
                   } catch (...) {
                     // Something thrown that is not a std::exception has no text to show, so a
                     // fixed one stands in and the page still gets an answer.
                     resolver.reject(text_value(prefix + "task failed"));
                   }
                 });
}

}  // namespace art_detail

// The coroutine lambda captures nothing and takes its values as parameters. Its closure is a
// temporary that is gone once this statement ends, so captures would dangle, while parameters are
// kept in the coroutine frame. The runtime and the service are still references and must outlive
// the task.
void answer_game_art(shell::CommandCall call, async::Runtime& runtime, discovery::FinderService& service,
                     std::shared_ptr<const ArtServices> services) {
  auto game_key = shell::command_argument<std::string>(call, "gameKey");
  if (!game_key) return call.resolver.reject(game_key.error());
  // The coroutine holds the services for as long as it runs.
  art_detail::start_art(runtime, call.resolver,
                        [](async::Runtime& r, discovery::FinderService& s, std::shared_ptr<const ArtServices> a,
                           std::string key) -> asio::awaitable<shell::CommandAnswer> {
                          co_return co_await game_art(r, s, *a, std::move(key));
                        }(runtime, service, std::move(services), std::move(*game_key)),
                        "");
}

void answer_game_hero_local(shell::CommandCall call, async::Runtime& runtime, discovery::FinderService& service) {
  auto game_key = shell::command_argument<std::string>(call, "gameKey");
  if (!game_key) return call.resolver.reject(game_key.error());
  // The key is moved into the coroutine's own frame, so it outlives this call. The prefix passed
  // on covers exceptions thrown outside the local search, which handles its own.
  art_detail::start_art(runtime, call.resolver, game_hero_local(runtime, service, std::move(*game_key)),
                        hero_failed_prefix);
}

}  // namespace ridod::game_finder

/*
 * Answers bulletin requests from a signed local cache or the map site, and keeps the list of ids
 * the player has seen. A read checks its source, takes the lock, loads both records and verifies
 * the cached envelope again before its age counts for anything; only then does it choose between
 * the cache and a conditional request. A failed fetch or a refused document goes to one fallback,
 * which may still serve the verified cache. Marking ids as seen takes the same lock, so its read,
 * change and write can't interleave with another command. The cache holds the envelope as
 * received, so its signature can be checked on each use.
 */
#include "commands/bulletin/bulletin.hpp"

#include <chrono>
#include <limits>

#include "commands/signed_sources/signed_sources.hpp"
#include "core/async/rw_lock.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/fs/durable_write.hpp"
#include "core/http/client.hpp"
#include "core/http/profiles.hpp"
#include "core/http/url.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "platform/fs.hpp"

#ifndef RIDOD_MAP_SITE_HOST
#error "RIDOD_MAP_SITE_HOST is set by the build"
#endif

namespace ridod::bulletin {

// Unknown keys are refused here, so a cache file with an extra key reads as no cache at all. A
// file without an etag still loads, and the next request is then sent without If-None-Match.
const json::RecordForm<Cache>& json_record(json::Tag<Cache>) {
  static const auto declared = json::RecordForm<Cache>("Cache", json::Casing::camel, json::UnknownKeys::refuse)
                                   .field("fetched_at", &Cache::fetched_at)
                                   .field("etag", &Cache::etag, {.defaulted = true})
                                   .field("envelope", &Cache::envelope);
  return declared;
}

const json::RecordForm<BulletinItem>& json_record(json::Tag<BulletinItem>) {
  static const auto declared = json::RecordForm<BulletinItem>("BulletinItem")
                                   .field("id", &BulletinItem::id)
                                   .field("date", &BulletinItem::date)
                                   .field("source", &BulletinItem::source)
                                   .field("title", &BulletinItem::title)
                                   .field("summary", &BulletinItem::summary)
                                   .field("tag", &BulletinItem::tag, {.skip_if_none = true});
  return declared;
}

// Unlike the cache record, this one skips unknown keys: an extra key must not cost the player the
// whole list of seen ids.
const json::RecordForm<Seen>& json_record(json::Tag<Seen>) {
  static const auto declared =
      json::RecordForm<Seen>("Seen", json::Casing::camel, json::UnknownKeys::skip).field("ids", &Seen::ids);
  return declared;
}

namespace {

namespace stdfs = std::filesystem;

// One lock for the whole process, made on first use and shared by reading and marking.
std::shared_ptr<async::AsyncRwLock>& bulletin_lock() {
  static auto lock = async::AsyncRwLock::make();
  return lock;
}

void log_word(std::string_view word) { log::write_log_line("bulletin: " + std::string(word)); }

// A missing, oversized, unreadable or malformed file gives none without telling which. Callers go
// on as if there were no cache, or nothing seen yet.
template <class T>
std::optional<T> read_record(const stdfs::path& path, std::uint64_t cap) {
  auto bytes = signed_sources::read_local_file_capped(path, cap);
  if (!bytes) return std::nullopt;
  auto record = json::from_text<T>(*bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Replaces the target by renaming a finished temporary file over it, so a failed write leaves the
// earlier record in place. The temporary name is fixed (signed.json is written as signed.tmp), so
// two writers of one path would share it; the commands avoid that by writing under the bulletin
// lock.
template <class T>
bool write_record(const stdfs::path& path, const T& record) {
  auto text = json::to_json_text(record, json::Style::compact);
  if (!text) return false;
  if (!platform::make_directories(path.parent_path())) return false;
  stdfs::path temp = path;
  temp.replace_extension("tmp");
  // Written and flushed to disk before it replaces the target.
  if (!fs::write_file_synced(temp, *text)) {
    std::error_code ignored;
    stdfs::remove(temp, ignored);
    return false;
  }
  std::error_code ec;
  stdfs::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    stdfs::remove(temp, ignored);
    return false;
  }
  return true;
}

// The tag is later sent back as a request header value, so line breaks, other control characters
// except tab, and non-ASCII bytes are refused. A refused tag is merely not stored; the document
// that came with it is still used.
bool etag_keepable(std::string_view tag) {
  return tag.size() <= 1024 && std::all_of(tag.begin(), tag.end(), [](char c) {
           const auto b = static_cast<unsigned char>(c);
           return b == '\t' || (b >= 0x20 && b <= 0x7E);
         });
}

struct CacheState {
  std::optional<Cache> cache;
  std::optional<VerifiedBulletins> verified;  // the cached document, when it still verifies
};

// A fetch time in the future counts as outside the window, which also keeps the unsigned
// subtraction from wrapping. At the edges: an age of exactly 21600 is no longer fresh (strict),
// while an age of exactly 604800 still serves offline (not strict). True also promises that both
// the cache and its verified form are present.
bool age_within(const CacheState& state, std::uint64_t now, std::uint64_t window, bool strictly_below) {
  if (!state.cache || !state.verified || state.cache->fetched_at > now) return false;
  const std::uint64_t age = now - state.cache->fetched_at;
  return strictly_below ? age < window : age <= window;
}

// Stamps the kept envelope with the current time, which starts its fresh and offline windows
// again, and leaves envelope and etag as they were. `verified` must be the checked form of `kept`.
// A failed write is logged and costs only the renewal, not the answer.
BulletinAnswer renew_bulletin_cache(const stdfs::path& dir, std::uint64_t now, const Cache& kept,
                                 const VerifiedBulletins& verified, const std::vector<std::string>& seen,
                                 std::string_view word) {
  if (!write_cache_file(dir / "signed.json", Cache{now, kept.etag, kept.envelope})) log_word("cacheWrite");
  log_word(word);
  return tag_bulletin_items(verified.entries, seen);
}

// Logs the cause first, then the outcome. The cache's fetch time is not touched, so repeated
// failures do not stretch the offline window: it ends 604800 seconds after the last successful
// fetch or renewal.
BulletinAnswer fall_back(const CacheState& state, std::uint64_t now, const std::vector<std::string>& seen,
                      std::string_view word) {
  log_word(word);
  if (age_within(state, now, offline_window, false)) {
    log_word("offlineCache");
    return tag_bulletin_items(state.verified->entries, seen);
  }
  log_word("unavailable");
  return std::nullopt;
}

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned time.
std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

std::string bulletin_source_address() {
  return "https://" + std::string(RIDOD_MAP_SITE_HOST) + "/data/pc-status/pc-status.json";
}

// The comparison pins the caller's text to the one address. The parse then checks the address
// itself, so a build host setting that carried a port, a user name or a query would be refused
// too.
bool accept_bulletin_source(std::string_view source, std::string_view address) {
  if (source != bulletin_source_name || address != bulletin_source_address()) return false;
  auto url = http::parse_url(address);
  return url && url->scheme == "https" && url->host == RIDOD_MAP_SITE_HOST && !url->port && url->username.empty() &&
         url->password.empty() && !url->query && !url->fragment;
}

// The name is compared before it becomes a path component, so a caller cannot steer the folder
// elsewhere.
std::optional<stdfs::path> bulletin_cache_dir(std::string_view source) {
  if (source != bulletin_source_name) return std::nullopt;
  auto roaming = fs::resolve_roaming_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "cache" / "bulletins" / std::string(source);
}

std::optional<Cache> read_cache_file(const stdfs::path& path) { return read_record<Cache>(path, cache_file_cap); }
std::optional<Seen> read_seen_file(const stdfs::path& path) { return read_record<Seen>(path, seen_file_cap); }
bool write_cache_file(const stdfs::path& path, const Cache& cache) { return write_record(path, cache); }
bool write_seen_file(const stdfs::path& path, const Seen& seen) { return write_record(path, seen); }

// Keeps the order of the entries. The kinds "dmca" and "official" stay "important" even once seen;
// a "stage" entry is "new" until its id is in `seen` and has no tag afterwards.
BulletinAnswer tag_bulletin_items(const std::vector<BulletinItemView>& entries,
                                  const std::vector<std::string>& seen) {
  if (entries.empty()) return std::nullopt;
  std::vector<BulletinItem> items;
  items.reserve(entries.size());
  for (const auto& entry : entries) {
    std::optional<std::string> tag;
    if (entry.kind == "dmca" || entry.kind == "official") {
      tag = "important";
    } else if (std::find(seen.begin(), seen.end(), entry.id) == seen.end()) {
      tag = "new";
    }
    items.push_back(BulletinItem{entry.id, entry.date, entry.source, entry.title, entry.summary, std::move(tag)});
  }
  return items;
}

asio::awaitable<BulletinAnswer> bulletin_read_in(std::string source, std::string url,
                                              std::optional<stdfs::path> cache_dir, std::uint64_t now) {
  if (!accept_bulletin_source(source, url)) {
    log_word("sourceRejected");
    co_return std::nullopt;
  }
  // The guard lives until the coroutine ends, so the lock is held across the network request. A
  // second read waits for the first and can then find the cache it wrote.
  auto locking = bulletin_lock()->lock_exclusive(std::nullopt);
  auto guard = co_await std::move(locking);
  if (!guard || !cache_dir) co_return std::nullopt;
  const stdfs::path dir = *cache_dir;
  const auto keys = bulletin_public_keys();

  const auto seen_record = read_seen_file(dir / "seen.json");
  const std::vector<std::string> seen = seen_record ? seen_record->ids : std::vector<std::string>{};
  CacheState state;
  state.cache = read_cache_file(dir / "signed.json");
  // An envelope that no longer verifies, for instance after a change of keys, leaves `verified`
  // empty. The cache then counts neither as fresh nor for offline use, and takes no part in the
  // roll-back check.
  if (state.cache) {
    auto verified = verify_bulletin_envelope(state.cache->envelope, keys);
    if (verified) state.verified = std::move(*verified);
  }

  if (age_within(state, now, fresh_window, true)) {
    log_word("fresh");
    co_return tag_bulletin_items(state.verified->entries, seen);
  }

  // The tag is sent only when the cached document verifies. Otherwise a 304 would confirm a
  // document that cannot be shown.
  std::optional<std::string> if_none_match;
  if (state.cache && state.verified && state.cache->etag) if_none_match = state.cache->etag;

  auto client = http::Client::create(http::bulletin_profile());
  if (!client) co_return fall_back(state, now, seen, "client");

  http::Request request;
  request.url = bulletin_source_address();
  request.headers.push_back({"Accept", "application/json"});
  if (if_none_match) request.headers.push_back({"If-None-Match", *if_none_match});
  auto sending = client->send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return fall_back(state, now, seen, "network");

  const int status = sent->status();
  if (status == 304) {
    // Without a verified cache the fallback can only end in no answer, since its age test needs
    // both parts.
    if (!state.cache || !state.verified) co_return fall_back(state, now, seen, "cacheMissing");
    co_return renew_bulletin_cache(dir, now, *state.cache, *state.verified, seen, "notModified");
  }
  if (status != 200) co_return fall_back(state, now, seen, "http");

  std::optional<std::string> new_tag;
  if (const std::string* tag = sent->header("ETag"); tag && etag_keepable(*tag)) new_tag = *tag;
  auto reading = signed_sources::read_capped_body(*sent, bulletin_text_cap);
  auto body = co_await std::move(reading);
  if (!body) {
    co_return fall_back(state, now, seen,
                        body.error() == signed_sources::SignedSourceErrorKind::size ? "tooLarge" : "network");
  }

  // Verification comes before the write, so a body that fails it never replaces the cached
  // envelope.
  auto fresh = verify_bulletin_envelope(*body, keys);
  if (!fresh) co_return fall_back(state, now, seen, fresh.error());

  // Roll-back check: a fetched document older than the cached one is dropped and the cached one
  // renewed. The cached time counts only up to one day ahead of the clock, as a time far in the
  // future would otherwise block every later document. With now at 1000000 the horizon is 1086400:
  // a cached 1000000 beats a fetched 900000, but a cached 1086401 is ignored and the fetched
  // document wins. Equal times let the fetched one through.
  if (state.cache && state.verified) {
    // Both steps clamp to the largest signed value, since converting or adding past it would give
    // a wrong horizon.
    const std::int64_t signed_now = now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                        ? std::numeric_limits<std::int64_t>::max()
                                        : static_cast<std::int64_t>(now);
    const std::int64_t horizon = signed_now > std::numeric_limits<std::int64_t>::max() - future_tolerance
                                     ? std::numeric_limits<std::int64_t>::max()
                                     : signed_now + future_tolerance;
    const bool cached_time_believable = !(horizon < state.verified->checked_at);
    if (cached_time_believable && fresh->checked_at < state.verified->checked_at) {
      co_return renew_bulletin_cache(dir, now, *state.cache, *state.verified, seen, "rollback");
    }
  }
  // The new tag is stored even when it is none: the old tag belongs to the old envelope and must
  // not be paired with this one.
  if (!write_cache_file(dir / "signed.json", Cache{now, new_tag, *body})) log_word("cacheWrite");
  log_word("network");
  co_return tag_bulletin_items(fresh->entries, seen);
}

asio::awaitable<void> bulletin_seen_in(std::string /*source*/, std::vector<std::string> ids,
                                       std::optional<stdfs::path> cache_dir, std::uint64_t now) {
  if (!cache_dir) co_return;
  auto locking = bulletin_lock()->lock_exclusive(std::nullopt);
  auto guard = co_await std::move(locking);
  if (!guard) co_return;
  const stdfs::path dir = *cache_dir;
  const auto keys = bulletin_public_keys();

  const auto cache = read_cache_file(dir / "signed.json");
  // Ids are marked only against a cache that could still be shown. The test for a future fetch
  // time comes first, so the subtraction cannot wrap.
  if (!cache || cache->fetched_at > now || now - cache->fetched_at > offline_window) co_return;
  const auto verified = verify_bulletin_envelope(cache->envelope, keys);
  if (!verified) co_return;
  auto seen = read_seen_file(dir / "seen.json").value_or(Seen{});
  // Only the first ten ids of a call are looked at; of 25 passed, the last 15 are ignored.
  const std::size_t considered = std::min(ids.size(), ids_per_call);
  for (std::size_t i = 0; i < considered; ++i) {
    const auto& id = ids[i];
    // An id must belong to a bulletin in the verified cache, so a caller cannot fill the record
    // with invented ids.
    const bool current = std::any_of(verified->entries.begin(), verified->entries.end(),
                                     [&](const BulletinItemView& entry) { return entry.id == id; });
    if (current && std::find(seen.ids.begin(), seen.ids.end(), id) == seen.ids.end()) seen.ids.push_back(id);
  }
  // New ids go to the end, so the front holds the oldest. With 2050 ids the first two are dropped
  // and 2048 stay.
  if (seen.ids.size() > seen_ids_kept) {
    seen.ids.erase(seen.ids.begin(), seen.ids.begin() + static_cast<std::ptrdiff_t>(seen.ids.size() - seen_ids_kept));
  }
  if (!write_seen_file(dir / "seen.json", seen)) log_word("seenWrite");
}

asio::awaitable<BulletinAnswer> bulletin_read(std::string source, std::string url) {
  // The folder is resolved after the source check, inside the lock, in the
  // command body; resolving it early changes nothing but the order.
  auto dir = accept_bulletin_source(source, url) ? bulletin_cache_dir(source) : std::nullopt;
  auto reading = bulletin_read_in(std::move(source), std::move(url), std::move(dir), now_seconds());
  co_return co_await std::move(reading);
}

// There is no address to check here: an unknown source yields no folder, and the body then returns
// before taking the lock. The folder is worked out first because `source` is moved into the call.
asio::awaitable<void> bulletin_seen(std::string source, std::vector<std::string> ids) {
  auto dir = bulletin_cache_dir(source);
  auto marking = bulletin_seen_in(std::move(source), std::move(ids), std::move(dir), now_seconds());
  co_await std::move(marking);
}

}  // namespace ridod::bulletin

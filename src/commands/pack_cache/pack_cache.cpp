/*
 * Fetches a package through an on-disk cache whose entries are a .bin package and a .json record
 * sharing one key, with a .part file while a download runs. A fetch takes the key's lock, looks
 * the entry up, checks it against the server's length and any declared SHA-256, and copies a
 * usable hit to the destination. Otherwise it downloads to .part, hashes that, commits it, prunes
 * older packages and copies the result out. When the cache folder cannot be had, the package is
 * streamed straight to the destination. Cache files of a key are written only under that key's
 * lock.
 */
#include "commands/pack_cache/pack_cache.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/async/named_locks.hpp"
#include "core/async/rw_lock.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/http/profiles.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "platform/fs.hpp"

namespace ridod::pack_cache {
namespace stdfs = std::filesystem;

namespace pack_detail {

constexpr std::uint64_t fnv_offset = 14695981039346656037ULL;
constexpr std::uint64_t fnv_prime = 1099511628211ULL;
constexpr std::size_t piece = 1048576;

// One FNV-1a run: xor the byte first, then multiply, wrapping at 64 bits. The running hash goes in
// and comes out, so a file hashed piece by piece gives the same value as one hashed whole. The
// loop variable must be unsigned, since a negative char would sign-extend into the upper bits.
std::uint64_t fnv_step(std::uint64_t hash, std::string_view bytes) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= fnv_prime;
  }
  return hash;
}

// Zero-padded to a fixed 16 digits; the 17th byte of the buffer holds the terminator.
std::string hex16(std::uint64_t value) {
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(value));
  return std::string(out, 16);
}

bool is_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Makes a version usable in a file name: at most 40 characters, with anything outside letters,
// digits, dot, dash and underscore replaced by an underscore. It counts UTF-8 characters rather
// than bytes, so "1.2 测试" becomes "1.2___": one underscore for the space and one for each
// three-byte character.
std::string version_tag(std::string_view version) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < version.size() && chars < 40;) {
    const unsigned char c = static_cast<unsigned char>(version[i]);
    // The lead byte gives the sequence length. A stray continuation byte counts as a single
    // character, and a sequence cut off at the end merely moves i past the size, which ends the
    // loop.
    std::size_t length = 1;
    if (c >= 0xF0) {
      length = 4;
    } else if (c >= 0xE0) {
      length = 3;
    } else if (c >= 0xC0) {
      length = 2;
    }
    const bool allowed = length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_');
    out.push_back(allowed ? static_cast<char>(c) : '_');
    i += length;
    ++chars;
  }
  return out;
}

struct FileHashes {
  std::string fnv;
  std::string sha256;
  std::uint64_t size = 0;
};

// Computes both hashes and the size in one pass, so a large package is read once and never held in
// memory whole. A read error part way discards the partial result; an empty file is valid and has
// size 0.
Result<FileHashes, std::string> hash_file(const stdfs::path& path) {
  auto file = platform::File::open(path, platform::OpenOptions{platform::OpenMode::read, true, false});
  if (!file) return fail("读取缓存失败: " + file.error().display());
  std::vector<std::byte> buffer(piece);
  std::uint64_t fnv = fnv_offset;
  crypto::Sha256 sha;
  FileHashes out;
  for (;;) {
    auto read = file->read(buffer);
    if (!read) return fail("读取缓存失败: " + read.error().display());
    if (*read == 0) break;
    const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), *read);
    fnv = fnv_step(fnv, bytes);
    sha.update(bytes);
    out.size += *read;
  }
  out.fnv = hex16(fnv);
  out.sha256 = sha.finish_hex();
  return out;
}

// Only the expected digest is folded to lower case, so the actual one must already be lower case:
// actual "ab" matches expected "AB", but actual "AB" matches nothing.
bool digest_matches(const std::string& actual, const std::string& expected) {
  if (actual.size() != expected.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    char e = expected[i];
    if (e >= 'A' && e <= 'Z') e = static_cast<char>(e - 'A' + 'a');
    if (actual[i] != e) return false;
  }
  return true;
}

stdfs::path file_of(const stdfs::path& folder, std::string_view key, std::string_view suffix) {
  return folder / (std::string(key) + std::string(suffix));
}

// One lock per key for the whole process.
async::NamedLockTable& pack_locks() {
  // Static, so that all fetches in the process meet at the same table; a table per call would
  // exclude nobody.
  static async::NamedLockTable table;
  return table;
}

void emit(const PackFetch& fetch, json::Value payload) {
  // The sink is optional, and calling an empty std::function would throw.
  if (fetch.emit) fetch.emit(progress_event_name(fetch.game_key), std::move(payload));
}

// Formats bytes in units of 1048576 with one decimal: 1572864 gives "1.5".
std::string mib(std::uint64_t bytes) {
  char out[32];
  std::snprintf(out, sizeof out, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return out;
}

// True when the server's length shows the cached copy is stale.
asio::awaitable<bool> server_reports_other_length(const PackFetch& fetch, std::uint64_t size) {
  http::ClientProfile profile;
  profile.total_timeout = fetch.head_timeout;
  auto client = http::Client::create(std::move(profile));
  // Here and below, anything short of a clear answer returns false. An unreachable server or a
  // refused HEAD therefore keeps the cached copy in use instead of forcing a download.
  if (!client) co_return false;
  http::Request request;
  request.method = "HEAD";
  request.url = fetch.url;
  auto answer = co_await client->send(std::move(request));
  if (!answer || answer->status() < 200 || answer->status() > 299) co_return false;
  const std::string* length = answer->header("Content-Length");
  if (length == nullptr) co_return false;
  const auto value = http::parse_content_length(*length);
  // A length of 0 or one that does not parse proves nothing about the copy; only a different
  // positive length marks it stale.
  if (!value || *value == 0 || *value == size) co_return false;
  co_return true;
}

}  // namespace pack_detail

std::string write_pack_meta(const PackMeta& meta) {
  json::Writer w;
  w.begin_object();
  w.key("url");
  w.string(meta.url);
  w.key("version");
  if (meta.version) {
    w.string(*meta.version);
  } else {
    w.null();
  }
  w.key("size");
  w.unsigned_int(meta.size);
  w.key("checksum");
  w.string(meta.checksum);
  w.end_object();
  return w.text();
}

// Accepts two shapes: an object with named members, or an array of exactly four values in the
// order url, version, size, checksum. Anything else, or a member of the wrong type, yields none,
// which the lookup treats as a miss.
std::optional<PackMeta> read_pack_meta(std::string_view text) {
  auto value = json::from_text<json::Value>(text);
  if (!value) return std::nullopt;
  const json::Value* url = nullptr;
  const json::Value* version = nullptr;
  const json::Value* size = nullptr;
  const json::Value* checksum = nullptr;
  if (value->is_array()) {
    const auto& a = value->as_array();
    if (a.size() != 4) return std::nullopt;
    url = &a[0];
    version = &a[1];
    size = &a[2];
    checksum = &a[3];
  } else if (value->is_object()) {
    const auto& o = value->as_object();
    url = o.find("url");
    version = o.find("version");
    size = o.find("size");
    checksum = o.find("checksum");
  } else {
    return std::nullopt;
  }
  if (url == nullptr || !url->is_string() || size == nullptr || checksum == nullptr || !checksum->is_string()) {
    return std::nullopt;
  }
  auto count = json::from_value<std::uint64_t>(*size);
  if (!count) return std::nullopt;
  PackMeta meta{url->as_string(), std::nullopt, *count, checksum->as_string()};
  // In the object form the version may be missing as well as null; both read back as no version.
  // Any other non-string value rejects the whole record.
  if (version != nullptr && !version->is_null()) {
    if (!version->is_string()) return std::nullopt;
    meta.version = version->as_string();
  }
  return meta;
}

std::string address_without_query(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

// Drops a leading pair of path segments made of 32 and then 8 hex digits, so addresses that differ
// only in that pair or in the query share a cache key. For example, a path of those two segments
// followed by a/b.zip keeps its scheme and host and becomes a/b.zip. Text without a scheme or
// without a path comes back with only the query and fragment cut.
std::string normalize_pack_address(std::string_view url) {
  const std::string cut = address_without_query(url);
  const std::size_t scheme = cut.find("://");
  if (scheme == std::string::npos) return cut;
  const std::size_t slash = cut.find('/', scheme + 3);
  if (slash == std::string::npos) return cut;
  std::vector<std::string_view> segments;
  std::string_view rest = std::string_view(cut).substr(slash + 1);
  for (;;) {
    const std::size_t next = rest.find('/');
    // The segments are views into cut, which must stay unchanged while they are used. A trailing
    // slash yields an empty last segment, so the rebuilt address keeps it.
    segments.push_back(rest.substr(0, next));
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  // At least three segments are needed, so that something remains once the first two are dropped.
  if (segments.size() < 3 || !pack_detail::is_hex(segments[0], 32) || !pack_detail::is_hex(segments[1], 8)) {
    return cut;
  }
  std::string out = cut.substr(0, slash) + "/";
  for (std::size_t i = 2; i < segments.size(); ++i) {
    if (i > 2) out += "/";
    out += segments[i];
  }
  return out;
}

std::string fnv1a64_hex(std::string_view bytes) {
  return pack_detail::hex16(pack_detail::fnv_step(pack_detail::fnv_offset, bytes));
}

// The result holds only hex digits, a dash and the restricted tag characters, which is what lets
// it serve directly as a file name stem. A fetch without a version gets the tag "any". Changing
// this format or the normalization orphans the entries already on disk.
std::string pack_cache_key(std::string_view url, std::optional<std::string_view> version) {
  return fnv1a64_hex(normalize_pack_address(url)) + "-" + pack_detail::version_tag(version.value_or("any"));
}

Result<std::string, std::string> pack_file_checksum(const stdfs::path& path) {
  auto hashes = RIDOD_TRY(pack_detail::hash_file(path));
  return hashes.fnv;
}

// Failures are ignored, since either file may already be absent. The key's .part file is not
// touched.
void remove_cached_pack(const stdfs::path& folder, std::string_view key) {
  (void)platform::remove_file(pack_detail::file_of(folder, key, ".bin"));
  (void)platform::remove_file(pack_detail::file_of(folder, key, ".json"));
}

// A missing or unreadable record is a plain miss and leaves the files alone. With a readable
// record, the package must be a regular file of the recorded size and checksum, or both files are
// removed. A hit therefore costs a full read of the package.
std::optional<CachedPack> lookup_cached_pack(const stdfs::path& folder, std::string_view key) {
  auto text = platform::read_file(pack_detail::file_of(folder, key, ".json"));
  if (!text) return std::nullopt;
  auto meta = read_pack_meta(*text);
  if (!meta) return std::nullopt;
  const stdfs::path package = pack_detail::file_of(folder, key, ".bin");
  auto status = platform::metadata_no_follow(package);
  // The size comparison comes first because it is cheap: a truncated package is rejected without
  // being hashed. The empty failure merely stands for "no checksum" and its text is never shown.
  auto checksum = status && status->is_regular() && status->size == meta->size
                      ? pack_file_checksum(package)
                      : Result<std::string, std::string>(fail(std::string()));
  if (!checksum || *checksum != meta->checksum) {
    remove_cached_pack(folder, key);
    return std::nullopt;
  }
  return CachedPack{package, std::move(*meta)};
}

// Turns the finished .part file into the entry, so that file must be complete and closed
// beforehand. On failure before or at the rename the .part file is still there, and the caller
// relies on that to deliver the package anyway.
Result<stdfs::path, std::string> commit_cached_pack(const stdfs::path& folder, std::string_view key,
                                                    const PackMeta& meta) {
  // The record is written before the package is renamed into place. If the rename then fails, a
  // record without its matching package is left, which the next lookup detects and clears.
  const stdfs::path record = pack_detail::file_of(folder, key, ".json");
  auto file = platform::File::open(record, platform::OpenOptions{platform::OpenMode::write_truncate, true, false});
  if (!file) return fail("写入缓存失败: " + file.error().display());
  if (auto written = file->write_all(write_pack_meta(meta)); !written) {
    return fail("写入缓存失败: " + written.error().display());
  }
  if (auto closed = file->close(); !closed) return fail("写入缓存失败: " + closed.error().display());
  const stdfs::path package = pack_detail::file_of(folder, key, ".bin");
  if (auto moved = platform::rename_replace(pack_detail::file_of(folder, key, ".part"), package); !moved) {
    return fail("写入缓存失败: " + moved.error().display());
  }
  return package;
}

// Deletes packages in sorted order until the sum is within the limit. With a limit of 10 and sizes
// 4, 5 and 6 from oldest to newest, the total 15 drops to 11, then to 6, and the newest stays. An
// unreadable folder means nothing is pruned.
void prune_pack_cache(const stdfs::path& folder, std::uint64_t limit, std::string_view spare) {
  auto entries = platform::list_directory(folder);
  if (!entries) return;
  struct Package {
    std::string key;
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point modified;
  };
  std::vector<Package> packages;
  std::uint64_t total = 0;
  for (const auto& entry : *entries) {
    // Only .bin files count towards the total; records and .part files are left out. The four
    // characters cut off below are that suffix, which leaves the key.
    if (!entry.name.ends_with(".bin")) continue;
    auto status = platform::metadata_no_follow(folder / entry.name);
    if (!status) continue;
    packages.push_back(Package{entry.name.substr(0, entry.name.size() - 4), status->size, status->modified});
    total += status->size;
  }
  std::sort(packages.begin(), packages.end(), [](const Package& a, const Package& b) {
    if (a.modified != b.modified) return a.modified < b.modified;
    if (a.size != b.size) return a.size < b.size;
    return a.key < b.key;
  });
  for (const auto& package : packages) {
    if (total <= limit) break;
    // The spared package still counts in the total, so if it alone exceeds the limit, every other
    // listed package is removed and the loop ends above the limit.
    if (package.key == spare) continue;
    remove_cached_pack(folder, package.key);
    total -= package.size;
  }
}

// Creates missing parent folders and overwrites an existing destination. A bare file name has no
// parent path, so folder creation is skipped for it.
Result<void, std::string> copy_pack_to_destination(const stdfs::path& source, const stdfs::path& destination) {
  if (destination.has_parent_path()) {
    if (auto made = platform::make_directories(destination.parent_path()); !made) {
      return fail("创建目录失败: " + made.error().display());
    }
  }
  auto in = platform::File::open(source, platform::OpenOptions{platform::OpenMode::read, false, false});
  if (!in) return fail("创建文件失败: " + in.error().display());
  auto out = platform::File::open(destination, platform::OpenOptions{platform::OpenMode::write_truncate, false, false});
  if (!out) return fail("创建文件失败: " + out.error().display());
  std::vector<std::byte> buffer(pack_detail::piece);
  for (;;) {
    auto read = in->read(buffer);
    if (!read) return fail("创建文件失败: " + read.error().display());
    if (*read == 0) break;
    if (auto written = out->write_all(std::span<const std::byte>(buffer.data(), *read)); !written) {
      return fail("创建文件失败: " + written.error().display());
    }
  }
  // Sync and close are checked explicitly because a write error may surface only there; success
  // must not be reported before both have passed.
  if (auto synced = out->sync(); !synced) return fail("创建文件失败: " + synced.error().display());
  if (auto closed = out->close(); !closed) return fail("创建文件失败: " + closed.error().display());
  return ok;
}

std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

// Downloads from the first byte each time. The target is opened only after a 2xx status, so a
// refused request leaves an existing file as it was. The returned count is what was actually
// received, not what the server announced.
asio::awaitable<Result<std::uint64_t, std::string>> stream_package_to_file(const PackFetch& fetch,
                                                                          const stdfs::path& file) {
  auto client = http::Client::create(http::download_profile(false));
  if (!client) co_return fail("下载请求失败: " + client.error().message);
  http::Request request;
  request.url = fetch.url;
  auto answer = co_await client->send(request);
  // Only a failed send is repeated, once, after the resend delay. An HTTP error status is an
  // answer and ends the fetch, as does a failure while reading the body.
  if (!answer) {
    co_await async::sleep_for(fetch.resend_delay);
    answer = co_await client->send(request);
    if (!answer) co_return fail("下载请求失败: " + answer.error().message);
  }
  http::Response response = std::move(*answer);
  const int status = response.status();
  if (status < 200 || status > 299) {
    co_return fail("下载失败，HTTP状态码: " + std::to_string(status) + " " + std::string(http_reason_phrase(status)));
  }
  // Zero means the length is unknown, whether the header is absent or does not parse. Progress
  // then stays at 0 percent and the message shows only the amount received, which also avoids
  // dividing by zero.
  std::uint64_t total = 0;
  if (const std::string* length = response.header("Content-Length")) {
    total = http::parse_content_length(*length).value_or(0);
  }
  if (file.has_parent_path()) {
    if (auto made = platform::make_directories(file.parent_path()); !made) {
      co_return fail("创建目录失败: " + made.error().display());
    }
  }
  auto out = platform::File::open(file, platform::OpenOptions{platform::OpenMode::write_truncate, true, false});
  if (!out) co_return fail("创建文件失败: " + out.error().display());
  std::uint64_t done = 0;
  for (;;) {
    auto next = co_await response.next_piece();
    if (!next) co_return fail("下载数据失败: " + next.error().message);
    // An empty optional marks the end of the body, as opposed to the error handled above.
    if (!*next) break;
    if (auto written = out->write_all(**next); !written) co_return fail("写入文件失败: " + written.error().display());
    done += (*next)->size();
    VoiceStageProgress record;
    record.stage = "downloading";
    // With 524288 of 2097152 bytes received this is 25.0, and the message reads 0.5MB / 2.0MB.
    record.percentage = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
    record.bytes_downloaded = done;
    record.total_bytes = total;
    record.message = total == 0 ? "下载中... " + pack_detail::mib(done) + "MB"
                                : "下载中... " + pack_detail::mib(done) + "MB / " + pack_detail::mib(total) + "MB";
    pack_detail::emit(fetch, stage_progress_value(record));
  }
  if (auto synced = out->sync(); !synced) co_return fail("写入文件失败: " + synced.error().display());
  if (auto closed = out->close(); !closed) co_return fail("写入文件失败: " + closed.error().display());
  co_return done;
}

namespace pack_detail {

// The fresh file must carry the declared digest; a mismatch removes it.
Result<void, std::string> check_fresh_digest(const PackFetch& fetch, const stdfs::path& file) {
  // Without a declared digest there is nothing to compare, so the file is accepted as received.
  if (!fetch.sha256) return ok;
  auto hashes = hash_file(file);
  // A file that cannot be hashed is treated like a mismatch, since its content could not be
  // confirmed.
  if (!hashes || !digest_matches(hashes->sha256, *fetch.sha256)) {
    (void)platform::remove_file(file);
    return fail(std::string(text_digest_mismatch));
  }
  return ok;
}

// Used when no cache folder is available. The package goes directly into the destination, so the
// digest is checked there and a mismatch deletes the destination file.
asio::awaitable<Result<void, std::string>> fetch_without_cache(const PackFetch& fetch) {
  auto streamed = co_await stream_package_to_file(fetch, fetch.destination);
  if (!streamed) co_return fail(std::move(streamed).error());
  co_return check_fresh_digest(fetch, fetch.destination);
}

}  // namespace pack_detail

// Takes the fetch by value so that it lives in this coroutine's frame; the helpers hold references
// to it across their suspensions. Trouble with the cache folder falls back to a direct download,
// while failing to get the lock ends the fetch with an error.
asio::awaitable<Result<void, std::string>> fetch_localization_pack(PackFetch fetch) {
  stdfs::path folder;
  if (fetch.cache_folder) {
    folder = *fetch.cache_folder;
  } else {
    auto roaming = fs::resolve_roaming_data_dir();
    if (!roaming) co_return co_await pack_detail::fetch_without_cache(fetch);
    folder = *roaming / "cache" / "packs";
  }
  if (!platform::make_directories(folder)) co_return co_await pack_detail::fetch_without_cache(fetch);

  const std::string key =
      pack_cache_key(fetch.url, fetch.version ? std::optional<std::string_view>(*fetch.version) : std::nullopt);
  // One fetch of a key at a time: the download file is the key's.
  auto lock = async::named_operation_lock(pack_detail::pack_locks(), "pack", key);
  if (!lock) co_return fail(std::string("写入缓存失败: busy"));
  // The guard is held until the coroutine ends, covering lookup, download, commit and the copy
  // out. A second fetch of the same key waits here and then normally finds the entry the first one
  // stored.
  auto guard = co_await (*lock)->lock_exclusive(std::nullopt);
  if (!guard) co_return fail(std::string("写入缓存失败: busy"));

  if (auto cached = lookup_cached_pack(folder, key)) {
    bool usable = !(co_await pack_detail::server_reports_other_length(fetch, cached->meta.size));
    // The declared SHA-256 is checked even though the lookup has verified the checksum: that one
    // only shows the file is unchanged since it was stored, not that it is the package the caller
    // wants now.
    if (usable && fetch.sha256) {
      auto hashes = pack_detail::hash_file(cached->package);
      usable = hashes && pack_detail::digest_matches(hashes->sha256, *fetch.sha256);
    }
    if (usable) {
      log::write_log_line("[Cache] 命中 " + key + " (" + std::to_string(cached->meta.size) + " 字节)，不下载");
      // A failed copy ends the fetch with its error; the entry stays and no download is attempted.
      RIDOD_CO_TRY(copy_pack_to_destination(cached->package, fetch.destination));
      // Nothing was streamed, so this single event at 100 percent, flagged as cached, stands in
      // for the progress of a download.
      LocalizationStageProgress record;
      record.progress.stage = "downloading";
      record.progress.percentage = 100.0;
      record.progress.message = "使用已下载的包";
      record.progress.bytes_downloaded = cached->meta.size;
      record.progress.total_bytes = cached->meta.size;
      record.cached = true;
      pack_detail::emit(fetch, stage_progress_value(record));
      co_return ok;
    }
    remove_cached_pack(folder, key);
  }

  log::write_log_line("[Cache] 未命中 " + key + "，开始下载");
  const stdfs::path part = pack_detail::file_of(folder, key, ".part");
  auto received = co_await stream_package_to_file(fetch, part);
  // A broken download may leave its .part file behind; the next download for the key truncates it.
  if (!received) co_return fail(std::move(received).error());
  // One pass yields both the SHA-256 to compare and the FNV checksum for the record. If hashing
  // fails and no digest was declared, the package is still delivered below but not cached.
  auto hashes = pack_detail::hash_file(part);
  if (fetch.sha256 && (!hashes || !pack_detail::digest_matches(hashes->sha256, *fetch.sha256))) {
    (void)platform::remove_file(part);
    co_return fail(std::string(text_digest_mismatch));
  }
  if (hashes) {
    const PackMeta meta{address_without_query(fetch.url), fetch.version, *received, hashes->fnv};
    if (auto package = commit_cached_pack(folder, key, meta)) {
      // The new key is spared because its package is copied out on the next line and must still
      // exist, even when it alone exceeds the limit.
      prune_pack_cache(folder, pack_cache_limit, key);
      co_return copy_pack_to_destination(*package, fetch.destination);
    }
  }
  // Reached when hashing or the commit failed. The download itself succeeded, so it is delivered
  // from the .part file, which is then removed whether or not the copy worked.
  auto copied = copy_pack_to_destination(part, fetch.destination);
  (void)platform::remove_file(part);
  co_return copied;
}

}  // namespace ridod::pack_cache

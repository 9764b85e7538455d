/*
 * Decides whether an installed game is a supported build by joining two facts: the build id in the
 * Steam manifest near the install, and the digest of the game executable. The cheap manifest step
 * comes first, and the executable is hashed only when its build id is listed. Digests go through a
 * cache on disk keyed by the executable's path and guarded by a size and time stamp, so an
 * unchanged file is not read in full again. Problems on the way end in an unverified answer
 * instead of an error.
 */
#include "commands/game_runtime/api/build_gate.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <system_error>

#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/codec.hpp"
#include "core/json/value.hpp"
#include "core/text/unicode.hpp"
#include "discovery/file_texts.hpp"
#include "platform/file_times.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::runtime_api {
namespace {

namespace stdfs = std::filesystem;

}  // namespace

// Takes digits from the low end and puts each in front: 120 gives "0", "20", "120". The test comes
// after the first round, so zero yields "0" and not an empty text.
std::string decimal_text(Uint128 value) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return out;
}

namespace {

// One cache record: a digest and the stamp its file had before hashing began. The digest means
// nothing for a file with another stamp.
struct CachedHash {
  Stamp stamp;
  std::string sha256;
};

// The digest is placed between the quotes without escaping, so it must hold plain hexadecimal
// digits; the one caller passes the output of hash_file. The key names must stay those
// read_cached_hash looks for.
std::string write_cached_hash(const CachedHash& entry) {
  return R"({"stamp":{"size":)" + std::to_string(entry.stamp.size) + R"(,"modified_ns":)" +
         decimal_text(entry.stamp.modified_ns) + R"(},"sha256":")" + entry.sha256 + "\"}";
}

// The record's members in field order, from its object form (other keys
// skipped) or its array form of exactly that many elements; none when a
// member is missing.
template <std::size_t N>
std::optional<std::array<const json::Value*, N>> members_of(const json::Value& value,
                                                            const std::array<std::string_view, N>& keys) {
  std::array<const json::Value*, N> out{};
  if (value.is_array()) {
    // The array form has no keys, so its exact length is the only sign that position 0 is the
    // first key and position 1 the second.
    if (value.as_array().size() != N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) out[i] = &value.as_array()[i];
    return out;
  }
  if (!value.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = value.as_object().find(keys[i]);
    if (out[i] == nullptr) return std::nullopt;
  }
  return out;
}

// A cache file read back. A number the reader cannot hold as an unsigned
// count (the form of another build, or a stamp beyond 64 bits) leaves the
// entry untrusted: it only costs one more digest.
std::optional<CachedHash> read_cached_hash(std::string_view text) {
  auto parsed = json::from_text<json::Value>(text);
  if (!parsed) return std::nullopt;
  // The pointers in `top` and `stamp` lead into `parsed`, which must therefore outlive them; the
  // result copies the values out.
  const auto top = members_of<2>(*parsed, {"stamp", "sha256"});
  if (!top) return std::nullopt;
  const auto stamp = members_of<2>(*(*top)[0], {"size", "modified_ns"});
  if (!stamp || !(*top)[1]->is_string()) return std::nullopt;
  const auto* size = (*stamp)[0];
  const auto* modified = (*stamp)[1];
  if (size->kind() != json::Kind::unsigned_int || modified->kind() != json::Kind::unsigned_int) {
    return std::nullopt;
  }
  return CachedHash{Stamp{size->as_unsigned(), modified->as_unsigned()}, (*top)[1]->as_string()};
}

std::mutex& digest_mutex() {
  static std::mutex m;
  return m;
}

// Empty text is refused on purpose, since all_of alone would accept it. Signs, spaces and points
// fail too, so an accepted text can go into a file name as it is.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool lower_hex64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string_view trim(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r' || t.front() == '\n')) {
    t.remove_prefix(1);
  }
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n')) {
    t.remove_suffix(1);
  }
  return t;
}

// Feeds the file to the hash in pieces of at most 1 MiB, so memory use does not grow with the
// executable. A file of 2.5 MiB gives two full pieces and one of half a MiB.
std::optional<std::string> hash_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  crypto::Sha256 sha;
  std::string buffer(1048576, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last, short read sets the stream's end and fail flags but still delivers bytes. They are
    // counted and hashed before the loop tests the stream again; otherwise the tail would be lost.
    const auto got = in.gcount();
    if (got > 0) sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  // End of file also ends the loop, so only the bad flag tells a real read error from a normal
  // finish. A digest of part of a file must not get out.
  if (in.bad()) return std::nullopt;
  return sha.finish_hex();
}

// A cache entry that cannot be written only costs the next check a full
// digest, so the failure is not reported. The counter keeps this
// process's writes apart, the process id those of other processes.
void store_cache_entry(const stdfs::path& file, const CachedHash& entry) {
  static std::atomic<std::uint64_t> counter{0};
  const auto temporary = exe_cache_temp_file(file, platform::current_process_id(), counter.fetch_add(1));
  if (!platform::make_directories(file.parent_path())) return;
  if (fs::write_file_synced(temporary, write_cached_hash(entry))) {
    (void)fs::move_file_replace_checked(temporary, file);
  }
  (void)platform::remove_file(temporary);
}

// Returns the cached digest when its stamp still fits, else hashes the file and stores the result.
// The lock is held throughout, so a second caller for the same executable waits and can then use
// the entry the first one wrote.
std::optional<std::string> executable_digest(const stdfs::path& root, std::string_view exe,
                                             const stdfs::path& cache_folder) {
  std::lock_guard lock(digest_mutex());
  std::error_code ec;
  // The profile's program path stays inside the root: an absolute or
  // climbing path would have another file stand for the game.
  const auto inside = fs::join_checked_relative_path(root, exe);
  if (!inside) return std::nullopt;
  // Resolving links gives one name to different spellings of the same file, and so one cache
  // entry. It also matters for the stamp, which is taken without following links and refuses
  // anything but a regular file.
  const auto canonical = stdfs::canonical(*inside, ec);
  if (ec) return std::nullopt;
  const auto cache_file = exe_cache_file(cache_folder, canonical);
  const auto before = stamp_regular_file(canonical);
  if (!before) return std::nullopt;
  if (auto bytes = fs::read_regular_file_capped(cache_file, exe_cache_entry_cap)) {
    if (auto cached = read_cached_hash(*bytes); cached && cached->stamp == *before && lower_hex64(cached->sha256)) {
      return cached->sha256;
    }
  }
  auto digest = hash_file(canonical);
  if (!digest) return std::nullopt;
  // Stamping again after the hash catches a file replaced or written meanwhile, for instance by a
  // game update. Storing the digest under either stamp would tie it to content it may not
  // describe.
  const auto after = stamp_regular_file(canonical);
  if (!after || !(*after == *before)) return std::nullopt;
  store_cache_entry(cache_file, CachedHash{*before, *digest});
  return digest;
}

}  // namespace

std::optional<std::string> read_steam_build_id(std::string_view manifest_text) {
  const auto values = discovery::find_app_manifest_value(manifest_text, "buildid");
  // No value and several values are treated alike: with two build ids there is no telling which
  // one holds.
  if (values.size() != 1) return std::nullopt;
  const auto trimmed = trim(values.front());
  if (!all_digits(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::optional<Stamp> stamp_regular_file(const stdfs::path& path) {
  const auto status = platform::metadata_no_follow(path);
  if (!status || !status->is_regular()) return std::nullopt;
  // Seconds and nanoseconds as the file system keeps them: a count of
  // nanoseconds in 64 signed bits ends in 2262.
  const auto written = platform::modified_time_no_follow(path);
  // A time before the epoch is refused because the cast to an unsigned type below would turn it
  // into a huge count.
  if (!written || written->seconds < 0) return std::nullopt;
  // The cast comes before the multiplication so that the product is formed in 128 bits. 20 seconds
  // and 5 nanoseconds give 20000000005.
  const Uint128 nanos = static_cast<Uint128>(written->seconds) * 1'000'000'000u + written->nanos;
  return Stamp{status->size, nanos};
}

// Slashes and letter case are evened out before hashing, so "C:/Games/A.exe" and "c:\games\a.exe"
// lead to the same cache file. Changing this text form orphans the entries already written.
stdfs::path exe_cache_file(const stdfs::path& cache_folder, const stdfs::path& canonical) {
  std::string text = canonical.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return cache_folder / (crypto::sha256_hex(text::to_lower(text)) + ".json");
}

stdfs::path exe_cache_temp_file(const stdfs::path& cache_file, std::uint32_t pid, std::uint64_t counter) {
  auto temporary = cache_file;
  // replace_extension adds the dot itself: "ab.json" with pid 40 and counter 3 becomes
  // "ab.tmp-40-3", in the same folder, where a rename can replace the target.
  temporary.replace_extension("tmp-" + std::to_string(pid) + "-" + std::to_string(counter));
  return temporary;
}

// Gives one of three answers: no id when the manifest cannot be found or read, an id without
// verification when the build or digest does not fit, and a verified id.
GameBuildCheck verify_runtime_game_build(const stdfs::path& root, std::string_view steam_app_id, std::string_view exe,
                                         const std::vector<content_rules::RuntimeBuild>& builds,
                                         const std::vector<std::string>& build_ids, const stdfs::path& cache_folder) {
  GameBuildCheck no_id;
  if (!all_digits(steam_app_id)) return no_id;
  const auto common = root.parent_path();
  // The path is climbed two levels, from "steamapps/common/Game" to "steamapps". A parent that is
  // empty or equal to its child means the top was reached, so there is no place for a manifest.
  if (common.empty() || common == root) return no_id;
  const auto steamapps = common.parent_path();
  if (steamapps.empty() || steamapps == common) return no_id;
  const auto manifest = steamapps / ("appmanifest_" + std::string(steam_app_id) + ".acf");
  auto bytes = fs::read_regular_file_capped(manifest, app_manifest_cap);
  if (!bytes) return no_id;
  auto build_id = read_steam_build_id(discovery::decode_text_file_bytes(*bytes));
  if (!build_id) return no_id;

  GameBuildCheck with_id{false, build_id};
  const bool listed = std::find(build_ids.begin(), build_ids.end(), *build_id) != build_ids.end();
  const bool paired = std::any_of(builds.begin(), builds.end(),
                                  [&](const content_rules::RuntimeBuild& b) { return b.steam_build_id == *build_id; });
  // Both lookups are cheap and need no executable, so an unknown build is turned away before any
  // hashing.
  if (!listed || !paired) return with_id;
  const auto digest = executable_digest(root, exe, cache_folder);
  if (!digest) return with_id;
  for (const auto& build : builds) {
    // One build id may be listed with several digests; any pair that fits both is enough. The
    // comparison is exact, so a listed digest in upper case does not match.
    if (build.steam_build_id == *build_id && build.exe_sha256.size() == 64 && build.exe_sha256 == *digest) {
      return GameBuildCheck{true, build_id};
    }
  }
  return with_id;
}

GameBuildCheck collect_runtime_gate_names(std::string_view game_key, const stdfs::path& root,
                                          const content_rules::RuntimeProfile& profile,
                                          const std::optional<stdfs::path>& cache_folder) {
  std::vector<std::string> ids;
  // The ids are taken from the same list as the builds, so on this route the "listed" and "paired"
  // tests agree.
  for (const auto& build : profile.builds) ids.push_back(build.steam_build_id);
  if (profile.game != game_key || !cache_folder) return {};
  return verify_runtime_game_build(root, profile.steam_app_id, profile.exe, profile.builds, ids, *cache_folder);
}

}  // namespace ridod::runtime_api

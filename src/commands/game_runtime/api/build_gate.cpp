#include "commands/game_runtime/api/build_gate.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <system_error>

#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/codec.hpp"
#include "core/json/record.hpp"
#include "core/text/unicode.hpp"
#include "discovery/file_texts.hpp"

namespace ridod::runtime_api {
namespace {

namespace stdfs = std::filesystem;

}  // namespace

const json::RecordForm<Stamp>& json_record(json::Tag<Stamp>) {
  static const auto declared = json::RecordForm<Stamp>("Stamp", json::Casing::snake, json::UnknownKeys::skip)
                                   .field("size", &Stamp::size)
                                   .field("modified_ns", &Stamp::modified_ns);
  return declared;
}

namespace {

struct CachedHash {
  Stamp stamp;
  std::string sha256;
};

const json::RecordForm<CachedHash>& json_record(json::Tag<CachedHash>) {
  static const auto declared =
      json::RecordForm<CachedHash>("CachedHash", json::Casing::snake, json::UnknownKeys::skip)
          .field("stamp", &CachedHash::stamp)
          .field("sha256", &CachedHash::sha256);
  return declared;
}

std::mutex& digest_mutex() {
  static std::mutex m;
  return m;
}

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

std::optional<std::string> hash_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  crypto::Sha256 sha;
  std::string buffer(1048576, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    if (got > 0) sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  if (in.bad()) return std::nullopt;
  return sha.finish_hex();
}

// A cache entry that cannot be written only costs the next check a full
// digest, so the failure is not reported; the callers hold the digest lock,
// so one temporary name per process is enough.
void store_cache_entry(const stdfs::path& file, const CachedHash& entry) {
  auto text = json::to_json_text(entry);
  if (!text) return;
  (void)fs::write_file_via_temp(file, *text);
}

std::optional<std::string> executable_digest(const stdfs::path& root, std::string_view exe,
                                             const stdfs::path& cache_folder) {
  std::lock_guard lock(digest_mutex());
  std::error_code ec;
  // The profile's program path stays inside the root: an absolute or
  // climbing path would have another file stand for the game.
  const auto inside = fs::join_checked_relative_path(root, exe);
  if (!inside) return std::nullopt;
  const auto canonical = stdfs::canonical(*inside, ec);
  if (ec) return std::nullopt;
  const auto cache_file = exe_cache_file(cache_folder, canonical);
  const auto before = stamp_regular_file(canonical);
  if (!before) return std::nullopt;
  if (auto bytes = fs::read_regular_file_capped(cache_file, exe_cache_entry_cap)) {
    if (auto cached = json::from_text<CachedHash>(*bytes); cached && cached->stamp == *before &&
                                                           lower_hex64(cached->sha256)) {
      return cached->sha256;
    }
  }
  auto digest = hash_file(canonical);
  if (!digest) return std::nullopt;
  const auto after = stamp_regular_file(canonical);
  if (!after || !(*after == *before)) return std::nullopt;
  store_cache_entry(cache_file, CachedHash{*before, *digest});
  return digest;
}

}  // namespace

std::optional<std::string> read_steam_build_id(std::string_view manifest_text) {
  const auto values = discovery::find_app_manifest_value(manifest_text, "buildid");
  if (values.size() != 1) return std::nullopt;
  const auto trimmed = trim(values.front());
  if (!all_digits(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::optional<Stamp> stamp_regular_file(const stdfs::path& path) {
  std::error_code ec;
  const auto status = stdfs::symlink_status(path, ec);
  if (ec || !stdfs::is_regular_file(status)) return std::nullopt;
  const auto size = stdfs::file_size(path, ec);
  if (ec) return std::nullopt;
  const auto written = stdfs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(written).time_since_epoch());
  if (since_epoch.count() < 0) return std::nullopt;
  return Stamp{size, static_cast<std::uint64_t>(since_epoch.count())};
}

stdfs::path exe_cache_file(const stdfs::path& cache_folder, const stdfs::path& canonical) {
  std::string text = canonical.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return cache_folder / (crypto::sha256_hex(text::to_lower(text)) + ".json");
}

GameBuildCheck verify_runtime_game_build(const stdfs::path& root, std::string_view steam_app_id, std::string_view exe,
                                         const std::vector<content_rules::RuntimeBuild>& builds,
                                         const std::vector<std::string>& build_ids, const stdfs::path& cache_folder) {
  GameBuildCheck no_id;
  if (!all_digits(steam_app_id)) return no_id;
  const auto common = root.parent_path();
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
  if (!listed || !paired) return with_id;
  const auto digest = executable_digest(root, exe, cache_folder);
  if (!digest) return with_id;
  for (const auto& build : builds) {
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
  for (const auto& build : profile.builds) ids.push_back(build.steam_build_id);
  if (profile.game != game_key || !cache_folder) return {};
  return verify_runtime_game_build(root, profile.steam_app_id, profile.exe, profile.builds, ids, *cache_folder);
}

}  // namespace ridod::runtime_api

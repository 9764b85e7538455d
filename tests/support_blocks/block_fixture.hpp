// Signed block lists and block releases made by the tests: real key
// pairs, real page archives written with the program's ZIP writer, and
// documents signed the way the maker's download service signs them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/block_manifest/block_list.hpp"
#include "commands/block_manifest/release_store.hpp"
#include "support_signing/test_signing.hpp"

namespace ridod::testing {

inline constexpr std::string_view kTestDownloadHost = "dl.example.test";

std::string key_id_text(const TestSigningKey& key);
std::string fingerprint_of(const TestSigningKey& key);

// One release's files and its record in the list.
struct ReleaseFiles {
  std::string page_zip;
  std::string page_sig;
  std::string game_json;
  std::string game_sig;
  block_manifest::Release release;
};

struct ReleaseOptions {
  std::string game_key = "gta6";
  std::uint64_t page_number = 3;
  std::uint64_t game_number = 4;
  std::string version = "1.0.0";
  std::vector<std::string> page_groups{"ui", "download"};
  std::vector<std::string> release_groups{"ui"};
  std::string min_api_version = "1.2.0";
  std::string min_program_version = "2.10.0";
  std::string index_html = "<html>hello</html>";
  // The game description inside game.json; empty gives a small valid one
  // for `game_key` that registers the tool "cleaner".
  std::string definition;
};

// A release signed by `key`: page.zip and game.json with their signature
// files, and the Release record that names them on the test host.
ReleaseFiles make_release(const TestSigningKey& key, const ReleaseOptions& options = {});
// Writes the four files into a folder.
void write_release_files(const std::filesystem::path& folder, const ReleaseFiles& files);

struct KeyEntry {
  const TestSigningKey* key = nullptr;
  std::string game_key = "gta6";
  std::string status = "active";
  std::vector<std::string> types{"game-description", "page-package", "mod-library"};
};

struct BlockEntry {
  std::string game_key = "gta6";
  bool enabled = true;
  std::optional<block_manifest::Release> primary;
  std::optional<block_manifest::Release> fallback;
  std::optional<std::string> rollout_cohort;
  std::optional<block_manifest::Release> rollout_primary;
};

struct ListOptions {
  std::uint64_t seq = 1;
  std::chrono::system_clock::time_point issued_at;
  std::chrono::system_clock::time_point expires_at;
  std::vector<KeyEntry> keys;
  std::vector<BlockEntry> blocks;
};

// The list text; a signature of it names "block-list.json".
std::string make_list_text(const ListOptions& options);
std::string sign_list(const TestSigningKey& list_key, const std::string& text,
                      const std::string& file_name = "block-list.json");

// A state whose key is `list_key`, reading its accepted.json under
// `data_dir`, fetching from the test host.
std::shared_ptr<block_manifest::BlockListState> make_state(const TestSigningKey& list_key,
                                                           const std::filesystem::path& data_dir,
                                                           block_manifest::BlockListHooks hooks = {});

block_manifest::Instant to_instant(std::chrono::system_clock::time_point t);

// Where the test host serves the block list.
inline constexpr std::string_view kListPath = "/blocks/v1/block-list.json";

// The path part of an address on the test host ("https://host:port/path").
inline std::string path_of(const std::string& url) { return url.substr(url.find('/', 8)); }

// Polls `done` every 5 ms until it holds (true) or `limit` has passed (false).
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ridod::testing

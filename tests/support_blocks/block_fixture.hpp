// What the block tests share besides the documents: a block list state
// keyed to a test key, release files laid into a folder, and a poll. The
// signed block lists and releases themselves are built by the maker
// services' library (support/maker_services/documents.hpp), the same
// builders the stand-in publishes with.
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
#include "support/maker_services/documents.hpp"
#include "support_signing/test_signing.hpp"

namespace ridod::testing {

// Writes the release's files into a folder: the page and the game description
// with their signatures, and its mod library with its own when it has one.
void write_release_files(const std::filesystem::path& folder, const ReleaseFiles& files);

// A state whose key is `list_key`, reading its accepted.json under
// `data_dir`, fetching from the test host.
std::shared_ptr<block_manifest::BlockListState> make_state(const TestSigningKey& list_key,
                                                           const std::filesystem::path& data_dir,
                                                           block_manifest::BlockListHooks hooks = {});

// Where the test host serves the block list.
inline constexpr std::string_view list_path = "/blocks/v1/block-list.json";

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

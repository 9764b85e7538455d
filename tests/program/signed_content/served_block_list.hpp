// A signed block list served the way the program reaches it: a local HTTPS
// server under the build's block download host, the list signed with the
// maker key whose public half this build holds as its block list key
// (RIDOD_MAKER_KEY_FILE), and the GTA6 releases it names served beside it.
// Tests built without that key skip (`block_list_signing_key` is none).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "program/signed_content/signed_commands.hpp"
#include "program/support/hosted_program.hpp"
#include "program/support/signed_page.hpp"
#include "support/maker_services/documents.hpp"
#include "support/temp_dir.hpp"
#include "support_https/https_server.hpp"
#include "support_signing/test_signing.hpp"

namespace ridod::program::testing {

inline constexpr std::string_view served_list_path = "/blocks/v1/block-list.json";

inline ridod::testing::Handler reply_with(std::string body) {
  return [body = std::move(body)](const ridod::testing::ServedRequest&) {
    ridod::testing::Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = body;
    return reply;
  };
}

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A release for GTA6 on the program's download host.
inline ridod::testing::ReleaseFiles gta6_release(const ridod::testing::TestSigningKey& release_key,
                                                 ridod::testing::ReleaseOptions release = {}) {
  release.host = program::built_in_block_download_host();
  return ridod::testing::make_release(release_key, release);
}

// The list of `seq` naming `release` for GTA6.
inline std::string list_text(const ridod::testing::TestSigningKey& release_key, std::uint64_t seq,
                             const block_manifest::Release& release) {
  ridod::testing::ListOptions options;
  options.seq = seq;
  options.issued_at = std::chrono::system_clock::now() - std::chrono::hours(1);
  options.expires_at = std::chrono::system_clock::now() + std::chrono::hours(24);
  options.keys = {ridod::testing::KeyEntry{&release_key}};
  ridod::testing::BlockEntry block;
  block.primary = release;
  options.blocks = {block};
  return ridod::testing::make_list_text(options);
}

// The path of an address on the server.
inline std::string served_path(const std::string& url) { return url.substr(url.find('/', 8)); }

// The list and its signature at the list's path.
inline void serve_list(ridod::testing::TestHttpsServer& server, const ridod::testing::TestSigningKey& list_key,
                       const std::string& text) {
  server.handle(std::string(served_list_path), reply_with(text));
  server.handle(std::string(served_list_path) + ".minisig", reply_with(ridod::testing::sign_list(list_key, text)));
}

// The release's page and game description with their signatures.
inline void serve_release(ridod::testing::TestHttpsServer& server, const ridod::testing::ReleaseFiles& release) {
  server.handle(served_path(release.release.page.url), reply_with(release.page_zip));
  server.handle(served_path(release.release.page.url) + ".minisig", reply_with(release.page_sig));
  server.handle(served_path(release.release.game.url), reply_with(release.game_json));
  server.handle(served_path(release.release.game.url) + ".minisig", reply_with(release.game_sig));
}

// How many times the server was asked for the list.
inline std::size_t list_fetches(const ridod::testing::TestHttpsServer& server) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) n += r.path == served_list_path ? 1 : 0;
  return n;
}

// How many times the main window was told that the block list changed.
inline std::size_t list_updates(HostedProgram& run) {
  std::size_t n = 0;
  for (const auto& event : run.fixture().shell().events()) n += event == "main:block-list-updated null" ? 1 : 0;
  return n;
}

}  // namespace ridod::program::testing

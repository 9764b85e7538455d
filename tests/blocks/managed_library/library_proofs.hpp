// Library proofs as a real block list backs them, for the library tests: a
// temporary home whose block list state has accepted lists signed by a
// test list key, and proofs of mod libraries signed by test release keys
// the way a release carries its library.json and signature.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/block_manifest/block_list.hpp"
#include "commands/block_manifest/library_proof.hpp"
#include "core/json/json.hpp"
#include "support/temp_dir.hpp"
#include "support_blocks/block_fixture.hpp"

namespace ridod::managed::testing {

namespace bm = block_manifest;
using namespace std::chrono_literals;

// The "items" array text of a library document.
inline std::string library_items_text(const std::vector<json::Value>& items) {
  auto text = json::to_json_text(json::Value(json::Array(items.begin(), items.end())));
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string("[]");
}

struct ProofHome {
  ridod::testing::TempDir dir;
  ridod::testing::TestSigningKey list_key = ridod::testing::TestSigningKey::generate();
  std::shared_ptr<bm::BlockListState> state = ridod::testing::make_state(list_key, dir.path());
  bm::SharedBlockList accepted;
  std::uint64_t list_seq = 0;

  bm::Instant now() const { return ridod::testing::to_instant(std::chrono::system_clock::now()); }

  // A proof of the library `items` for `game_key`, signed by `key` at `seq`.
  static bm::LibraryProof proof_of(const ridod::testing::TestSigningKey& key, const std::string& game_key,
                                   const std::vector<json::Value>& items, std::uint64_t seq = 2) {
    ridod::testing::ReleaseOptions options;
    options.game_key = game_key;
    options.library_items = library_items_text(items);
    options.library_seq = seq;
    const auto files = ridod::testing::make_release(key, options);
    return bm::LibraryProof{bm::ChannelField{bm::ReleaseChannel::production}, ridod::testing::key_id_text(key), seq,
                            files.library_json, files.library_sig};
  }

  // Accepts the next block list: each key signs the libraries of its
  // game, each game with a block of its own.
  void accept_list(const std::vector<std::pair<const ridod::testing::TestSigningKey*, std::string>>& signers) {
    ridod::testing::ListOptions options;
    options.seq = ++list_seq;
    options.issued_at = std::chrono::system_clock::now() - 1h;
    options.expires_at = std::chrono::system_clock::now() + 24h;
    for (const auto& [key, game] : signers) {
      options.keys.push_back(ridod::testing::KeyEntry{key, game});
      ridod::testing::ReleaseOptions release;
      release.game_key = game;
      ridod::testing::BlockEntry block;
      block.game_key = game;
      block.primary = ridod::testing::make_release(*key, release).release;
      options.blocks.push_back(block);
    }
    const auto text = ridod::testing::make_list_text(options);
    bool unchanged = false;
    auto taken = bm::accept_block_list(*state, text, ridod::testing::sign_list(list_key, text), accepted, now(),
                                       unchanged);
    ASSERT_TRUE(taken.has_value()) << static_cast<int>(taken.error());
    accepted = *taken;
  }
  void accept_list(const ridod::testing::TestSigningKey& key, const std::string& game) { accept_list({{&key, game}}); }
};

}  // namespace ridod::managed::testing

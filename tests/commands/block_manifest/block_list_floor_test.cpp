// The signed block list's rollback floor, through the refresh the program
// runs against a real HTTPS server: once a list is accepted, a list with an
// older sequence number (one older or many) is refused, as is the same
// number with other bytes, and the accepted list stays as it was stored;
// only a newer number replaces it.
#include <gtest/gtest.h>

#include "commands/block_manifest/block_list.hpp"
#include "support/temp_dir.hpp"
#include "support_blocks/block_fixture.hpp"
#include "support_https/https_server.hpp"

namespace ridod::block_manifest {
// Named apart: the unity build joins this file with the list's other
// tests, whose helpers bear the same names.
namespace floor_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

testing::Handler reply(std::string body) {
  return [body = std::move(body)](const testing::ServedRequest&) {
    testing::Reply r;
    r.body = body;
    return r;
  };
}

// The download host with the list it serves now, signed by the list key.
struct ServedList {
  testing::TestSigningKey list_key = testing::TestSigningKey::generate();
  testing::TestSigningKey release_key = testing::TestSigningKey::generate();
  Release release = testing::make_release(release_key).release;
  testing::TestHttpsServer server;
  http::ScopedNetworkOverrides overrides{server.overrides()};

  std::string text_of(std::uint64_t seq) const {
    testing::ListOptions o;
    o.seq = seq;
    o.issued_at = Clock::now() - 1h;
    o.expires_at = Clock::now() + 24h;
    o.keys = {testing::KeyEntry{&release_key, "gta6"}};
    testing::BlockEntry block;
    block.primary = release;
    o.blocks = {block};
    return testing::make_list_text(o);
  }
  void serve(const std::string& text) {
    server.handle(std::string(testing::list_path), reply(text));
    server.handle(std::string(testing::list_path) + ".minisig", reply(testing::sign_list(list_key, text)));
  }
};

TEST(BlockListFloor, TheRefreshTakesOnlyANewerSequenceNumber) {
  constexpr std::uint64_t accepted = 7;
  struct Row {
    const char* what;
    std::uint64_t seq;
    bool other_bytes;
    std::uint64_t after;
  };
  const Row rows[] = {
      {"equal, the same bytes", accepted, false, accepted},
      {"equal, other bytes", accepted, true, accepted},
      {"one below", accepted - 1, false, accepted},
      {"far below", 1, false, accepted},
      {"one above", accepted + 1, false, accepted + 1},
  };
  for (const Row& row : rows) {
    testing::TempDir dir;
    ServedList served;
    auto state = testing::make_state(served.list_key, dir.path());
    served.serve(served.text_of(accepted));
    state->refresh();
    ASSERT_TRUE(state->snapshot().current) << row.what;
    ASSERT_EQ(state->snapshot().current->seq(), accepted) << row.what;
    const std::string stored = testing::read_bytes(state->settings().accepted_path);

    // Other bytes of one number: the same document with a blank after it.
    served.serve(served.text_of(row.seq) + (row.other_bytes ? " " : ""));
    state->refresh();
    ASSERT_TRUE(state->snapshot().current) << row.what;
    EXPECT_EQ(state->snapshot().current->seq(), row.after) << row.what;
    const bool kept = row.after == accepted;
    EXPECT_EQ(testing::read_bytes(state->settings().accepted_path) == stored, kept) << row.what;

    // The next start reads the list the refresh left.
    auto next_start = testing::make_state(served.list_key, dir.path());
    next_start->ensure_loaded();
    ASSERT_TRUE(next_start->snapshot().current) << row.what;
    EXPECT_EQ(next_start->snapshot().current->seq(), row.after) << row.what;
  }
}

}  // namespace
}  // namespace floor_test
}  // namespace ridod::block_manifest

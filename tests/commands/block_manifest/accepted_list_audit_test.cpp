// Disabled games across accepted block lists: a game switched off stays
// off, with the sequence number of the list that switched it off, until a
// later list enables its block again; a list that no longer mentions the
// game does not switch it back on, in memory or in the stored copy.
#include <gtest/gtest.h>

#include "commands/block_manifest/block_list.hpp"
#include "support/temp_dir.hpp"
#include "support_blocks/block_fixture.hpp"

namespace ridod::block_manifest {
namespace {

using namespace std::chrono_literals;
using testing::TestSigningKey;
using Clock = std::chrono::system_clock;
using Disabled = std::map<std::string, std::uint64_t>;

TEST(AcceptedBlockListAudit, ADisabledGameAbsentFromTheNextListStaysDisabled) {
  testing::TempDir dir;
  const TestSigningKey list_key = TestSigningKey::generate();
  const TestSigningKey release_key = TestSigningKey::generate();
  const TestSigningKey pbz_key = TestSigningKey::generate();
  auto state = testing::make_state(list_key, dir.path());
  state->ensure_loaded();
  const auto release = testing::make_release(release_key).release;

  // Which blocks each list carries: gta6 always enabled; pbz off in 7,
  // not mentioned in 8, on again in 9.
  enum class Pbz { disabled, absent, enabled };
  auto list = [&](std::uint64_t seq, Pbz pbz) {
    testing::ListOptions o;
    o.seq = seq;
    o.issued_at = Clock::now() - 1h;
    o.expires_at = Clock::now() + 24h;
    o.keys = {testing::KeyEntry{&release_key, "gta6"}, testing::KeyEntry{&pbz_key, "pbz"}};
    testing::BlockEntry gta6;
    gta6.primary = release;
    o.blocks = {gta6};
    if (pbz != Pbz::absent) {
      testing::BlockEntry b;
      b.game_key = "pbz";
      b.enabled = pbz == Pbz::enabled;
      if (b.enabled) b.primary = testing::make_release(pbz_key, {.game_key = "pbz"}).release;
      o.blocks.push_back(b);
    }
    return testing::make_list_text(o);
  };

  struct Step {
    std::uint64_t seq;
    Pbz pbz;
    Disabled disabled;
  };
  const Step steps[] = {
      {7, Pbz::disabled, {{"pbz", 7}}},
      {8, Pbz::absent, {{"pbz", 7}}},
      {9, Pbz::enabled, {}},
  };
  SharedBlockList current;
  for (const auto& step : steps) {
    const auto text = list(step.seq, step.pbz);
    bool unchanged = false;
    auto accepted = accept_block_list(*state, text, testing::sign_list(list_key, text), current,
                                      testing::to_instant(Clock::now()), unchanged);
    ASSERT_TRUE(accepted.has_value()) << step.seq;
    ASSERT_FALSE(unchanged) << step.seq;
    current = *accepted;
    EXPECT_EQ(current->record().disabled, step.disabled) << step.seq;
    EXPECT_EQ(is_game_key_disabled(current->record(), "pbz"), !step.disabled.empty()) << step.seq;
    EXPECT_FALSE(is_game_key_disabled(current->record(), "gta6")) << step.seq;

    // The stored copy says the same after a restart.
    auto stored = load_accepted_block_list(*state);
    ASSERT_TRUE(stored.has_value()) << step.seq;
    ASSERT_TRUE(*stored) << step.seq;
    EXPECT_EQ((*stored)->record().disabled, step.disabled) << step.seq;
  }
}

}  // namespace
}  // namespace ridod::block_manifest

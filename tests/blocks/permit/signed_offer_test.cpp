// The offer of a signed page: tool ids and the configuration and log task
// groups come from the game description as checked when the release was
// loaded, never from the signed value as written.
#include <gtest/gtest.h>

#include <algorithm>

#include "blocks/permit/permit.hpp"
#include "commands/block_manifest/block_list.hpp"
#include "commands/block_manifest/release_store.hpp"
#include "core/json/json.hpp"
#include "support/temp_dir.hpp"
#include "support_blocks/block_fixture.hpp"

namespace ridod::blocks {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
namespace bm = block_manifest;

std::string description_fixture(std::string_view name) {
  return testing::read_bytes(std::filesystem::path(RIDOD_DESCRIPTION_FIXTURES) / (std::string(name) + ".json"));
}

bool has(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

struct SignedWorld {
  testing::TempDir dir;
  testing::TestSigningKey list_key = testing::TestSigningKey::generate();
  testing::TestSigningKey release_key = testing::TestSigningKey::generate();
  std::shared_ptr<bm::BlockListState> state = testing::make_state(list_key, dir.path());
  BlockApp app;

  SignedWorld() {
    app.preview = make_preview("com.ridod.tidewell", dir.path(), testing::to_instant(Clock::now()), false);
    app.block_list = state;
    app.hosts.configuration = true;
    app.hosts.logs = true;
  }

  // Accepts a list assigning the release, writes the files and loads them.
  bm::PageResult<std::unique_ptr<bm::LoadedBlockRelease>> load(const testing::ReleaseFiles& files) {
    testing::ListOptions o;
    o.issued_at = Clock::now() - 1h;
    o.expires_at = Clock::now() + 24h;
    o.keys = {testing::KeyEntry{&release_key, "gta6"}};
    testing::BlockEntry b;
    b.primary = files.release;
    o.blocks = {b};
    const auto text = testing::make_list_text(o);
    state->ensure_loaded();
    EXPECT_TRUE(state->apply_refresh(bm::BlockListState::FetchSuccess{text, testing::sign_list(list_key, text), {}},
                                     testing::to_instant(Clock::now())));
    auto assignment = bm::current_block_release_for_game(*state, "gta6", std::nullopt);
    EXPECT_TRUE(assignment.has_value());
    auto plan = bm::plan_block_release_artifacts(bm::ReleaseChannel::production, "gta6", files.release,
                                                 testing::test_download_host);
    EXPECT_TRUE(plan.has_value());
    const auto folder = dir / "release";
    testing::write_release_files(folder, files);
    return bm::load_block_release_dir(folder, "gta6", files.release, *assignment, *plan);
  }

  BlockPermitOffer offer(std::shared_ptr<const bm::LoadedBlockRelease> loaded) {
    BlockMount mount;
    mount.game_key = "gta6";
    mount.generation = 1;
    mount.signed_release = std::move(loaded);
    const Instant now = testing::to_instant(Clock::now());
    const auto permit = current_signed_block_permit(app, *mount.signed_release, std::nullopt);
    EXPECT_TRUE(std::holds_alternative<BlockPermit>(permit));
    mount.release_id = block_release_id(std::get<BlockPermit>(permit), {}, permit_interface_version(permit, &mount));
    return grant_block_permit(mount, app, verify_block_permit_current(mount, app, now));
  }
};

TEST(SignedPermitOffer, ToolsAndTaskGroupsComeFromTheCheckedDescription) {
  SignedWorld w;
  testing::ReleaseOptions options;
  // A full GTA6 description: one tool, log sources, no configurations.
  options.definition = description_fixture("gta6");
  auto loaded = w.load(testing::make_release(w.release_key, options));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().word();
  bm::LoadedBlockRelease* release = loaded->get();
  std::shared_ptr<const bm::LoadedBlockRelease> shared(std::move(*loaded));

  auto offer = w.offer(shared);
  ASSERT_EQ(offer.kind, OfferKind::allowed);
  EXPECT_EQ(offer.tool_ids, (std::vector<std::string>{"vantle-runner"}));
  EXPECT_TRUE(has(offer.enabled_task_groups, "logsread") && has(offer.enabled_task_groups, "logs"));
  EXPECT_FALSE(has(offer.enabled_task_groups, "configread"));

  // The signed value as written claims other tools, configurations and log
  // sources while the checked record has none: the offer follows the
  // checked record alone.
  auto raw = json::from_text<json::Value>(
      R"({"tools":[{"toolId":"raw-only"}],"versions":[{"configurations":[{"build":"x"}],"logSources":[{"id":"y"}]}]})");
  ASSERT_TRUE(raw.has_value());
  release->game.definition = *raw;
  release->game.description.tools.clear();
  for (auto& version : release->game.description.versions) version.logSources.clear();
  auto checked_only = w.offer(shared);
  ASSERT_EQ(checked_only.kind, OfferKind::allowed);
  EXPECT_TRUE(checked_only.tool_ids.empty());
  EXPECT_FALSE(has(checked_only.enabled_task_groups, "logsread"));
  EXPECT_FALSE(has(checked_only.enabled_task_groups, "configread"));
}

TEST(SignedPermitOffer, ARefusedDescriptionNeverReachesAMount) {
  // Each description lists tools and log sources in its members but breaks
  // the game description rules; the release does not load, so no mount and
  // no offer can be built from it.
  std::string other_game = description_fixture("gta6");
  other_game.replace(other_game.find("\"gta6\""), 6, "\"pbz\"");
  const std::string cases[] = {
      R"({"tools": [{"toolId": "raw-only"}], "versions": [{"logSources": [{"id": "x"}]}]})",
      other_game,
  };
  for (const auto& definition : cases) {
    SignedWorld w;
    testing::ReleaseOptions options;
    options.definition = definition;
    auto loaded = w.load(testing::make_release(w.release_key, options));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), bm::page_failure(bm::BlockPageFailureKind::integrity, "game.json"));
  }
}

}  // namespace
}  // namespace ridod::blocks

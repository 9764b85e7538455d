// Two writes of the previous release cut between their steps, opened by
// this release's owners at the moment the program next touches them.
//
// An automatic upload whose success was written to the progress file and
// whose entry was still queued when the run ended: the next upload step
// must take the entry off the queue, with its staging folder, and must not
// upload the snapshot a second time nor forget that it went up.
//
// The tools' facts file ("tools/<id>/facts.json"), which both of its
// writers replace through a temporary file beside it: cut after the
// temporary was written, or after it replaced the file. The file reads
// back as the facts before the write or after it, byte for byte; the next
// write of the same facts ends with the new facts and takes the dead
// writer's temporary away.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/cloud_saves/host/upload_outcomes.hpp"
#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "blocks/cloud_saves/host/upload_step.hpp"
#include "commands/ext_tools/facts_file.hpp"
#include "core/json/json.hpp"
#include "core/json/record_file.hpp"
#include "platform/process.hpp"
#include "program/upgrade/record_kinds.hpp"
#include "support/temp_dir.hpp"
#include "support/upgrade_corpus.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::upgrade_corpus_dir;
using namespace upgrade_home;

// The account folder of a planted cloud state, and its one game folder.
struct CloudGame {
  std::uint64_t account = 0;
  stdfs::path game_dir;
};
CloudGame only_cloud_game(const stdfs::path& cloud) {
  std::vector<CloudGame> games;
  for (const auto& account : stdfs::directory_iterator(cloud)) {
    games.push_back({std::stoull(account.path().filename().string()), account.path() / "gta6"});
  }
  EXPECT_EQ(games.size(), 1u);
  return games.empty() ? CloudGame{} : games.front();
}

// The next automatic upload step over what the cut left, with the worker's
// neighbours as they stand when the snapshot is still on the machine and
// its profile current: the upload, if it were asked, answers as a
// published upload does, and is counted.
TEST(UpgradeFactsUpload, AnUploadCutAfterItsSuccessWasWrittenIsRecordedOnce) {
  const auto folders = corpus_opened_by(Opening::upload_outcome_take_up);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    ridod::testing::TempDir data;
    ridod::testing::plant_corpus_tree(upgrade_corpus_dir() / folder, data.path());
    const auto [account, game_dir] = only_cloud_game(data.path() / "cloud-saves");
    ASSERT_FALSE(game_dir.empty());
    auto queue = blocks::cloud_host::read_upload_queue(game_dir);
    ASSERT_TRUE(queue) << queue.error();
    ASSERT_EQ(queue->size(), 1u) << "the entry the cut left queued";
    const auto entry = queue->front();
    auto progress = blocks::cloud_host::read_cloud_progress(game_dir);
    ASSERT_TRUE(progress) << progress.error();
    ASSERT_EQ(progress->last_published_tree, std::optional<std::string>(entry.digest));
    ASSERT_TRUE(stdfs::exists(game_dir / entry.snapshot_id)) << "the staging folder the cut left";
    const auto progress_bytes = ridod::testing::read_bytes(game_dir / "progress.json");

    std::vector<std::string> uploaded;
    blocks::cloud_host::UploadStepNeighbours n;
    n.still_wanted = [] { return true; };
    n.entry_usable = [](const payload::Queued&) { return true; };
    n.profile_current = [](const payload::Queued&) { return true; };
    n.upload = [&](const payload::Queued& e, std::string_view) -> blocks::cloud_host::UploadRunResult {
      uploaded.push_back(e.snapshot_id);
      return blocks::cloud_host::PublishedUpload{"backup-again", "2026-01-03T04:05:06Z"};
    };
    EXPECT_EQ(blocks::cloud_host::run_upload_queue_step(game_dir, account, n), std::optional(std::chrono::seconds(0)));
    EXPECT_TRUE(uploaded.empty()) << "the snapshot went up a second time";
    auto after = blocks::cloud_host::read_upload_queue(game_dir);
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(after->empty()) << "the published entry stayed queued";
    EXPECT_FALSE(stdfs::exists(game_dir / entry.snapshot_id)) << "the staging folder stayed";
    EXPECT_EQ(ridod::testing::read_bytes(game_dir / "progress.json"), progress_bytes)
        << "the recorded upload was changed or lost";
    EXPECT_FALSE(blocks::cloud_host::run_upload_queue_step(game_dir, account, n)) << "something left to do";
    EXPECT_TRUE(uploaded.empty());
  }
}

// The facts of the scenarios' Path of Exile 2 install, as the cut writes
// were asked for them.
constexpr std::string_view facts_game_dir = "/tmp/ridod-upgrade-corpus/poe2-facts-cut/game";
constexpr std::string_view facts_written_at = "2026-01-03T04:05:06Z";

ext_tools::FactSources facts_sources() {
  ext_tools::FactSources sources;
  sources.localization = [](std::string_view, std::string_view) -> std::optional<ext_tools::LocalizationFacts> {
    const ext_tools::Fact zh{"zh-TW", "client", "2026-01-02T03:04:05Z", ext_tools::FactState::ok};
    return ext_tools::LocalizationFacts{zh, zh, ext_tools::Fact{}, std::nullopt};
  };
  return sources;
}

// The write each scenario's cut one was, by the scenario's prefix.
struct FactsWrite {
  std::string_view prefix;
  std::function<Result<void, std::string>(const stdfs::path& target)> write;
};
const std::vector<FactsWrite>& facts_writes() {
  static const std::vector<FactsWrite> writes = {
      {"tools/facts-cut-",
       [](const stdfs::path& target) {
         const ext_tools::FactsInput input{
             "poe2", {ext_tools::InstallInput{std::string(facts_game_dir), "steam", true, {"kr", "page", true},
                                              {"steam", "page", true}}}};
         return ext_tools::write_tool_facts(target, input, ext_tools::GameModFact{"active", std::nullopt},
                                            facts_written_at, facts_sources());
       }},
      {"tools/facts-game-mod-cut-",
       [](const stdfs::path& target) {
         return ext_tools::update_facts_game_mod(target, "poe2", facts_game_dir,
                                                 ext_tools::GameModFact{"pending", std::nullopt}, facts_written_at);
       }},
  };
  return writes;
}

// The writer temporaries beside `target` whose writer is no longer running
// (a running one's is left to it).
std::vector<std::string> dead_writers_temporaries(const stdfs::path& target) {
  std::vector<std::string> out;
  const std::string prefix = "." + target.filename().string() + ".tmp-";
  for (const auto& entry : stdfs::directory_iterator(target.parent_path())) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const auto pid = std::stoul(name.substr(prefix.size()));
    auto start = platform::process_start(static_cast<std::uint32_t>(pid));
    if (!start && start.error().is_not_found()) out.push_back(name);
  }
  return out;
}

TEST(UpgradeFactsUpload, AFactsFileWhoseWriteWasCutReadsOldOrNewAndTheNextWriteEndsNew) {
  const auto folders = corpus_opened_by(Opening::tools_facts_write);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto write = std::find_if(facts_writes().begin(), facts_writes().end(), [&](const FactsWrite& w) {
      return folder.starts_with(w.prefix) && folder.substr(w.prefix.size()).starts_with("via-temp-");
    });
    ASSERT_NE(write, facts_writes().end()) << "no write for the scenario";
    const auto scenario = upgrade_corpus_dir() / folder;
    const auto old_bytes = ridod::testing::read_bytes(scenario / "facts-old.json");
    const auto new_bytes = ridod::testing::read_bytes(scenario / "facts-new.json");
    ridod::testing::TempDir home;
    const auto data = home.path() / "data";
    ridod::testing::plant_corpus_tree(scenario / "data", data);
    const auto target = ext_tools::facts_file_path(data, "helper");

    // What a reader of the file finds: the facts before or after, whole.
    auto bytes = json::read_record_bytes(target, 1'048'576);
    ASSERT_TRUE(bytes && *bytes);
    EXPECT_TRUE(**bytes == old_bytes || **bytes == new_bytes) << "neither the old facts nor the new";
    auto facts = json::from_text<ext_tools::FactsFile>(**bytes);
    ASSERT_TRUE(facts) << facts.error().display();
    EXPECT_EQ(facts->game, "poe2");
    ASSERT_EQ(facts->installs.size(), 1u) << "the install the tool reads";
    EXPECT_TRUE(facts->installs[0].current);

    auto written = write->write(target);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(ridod::testing::read_bytes(target), new_bytes) << "the next write did not end with the new facts";
    EXPECT_TRUE(dead_writers_temporaries(target).empty()) << "the cut writer's temporary stayed";
  }
}

}  // namespace
}  // namespace ridod::program

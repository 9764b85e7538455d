// The files the maker's tools read, cut off at each named step of their
// writes in a child process, as a power cut would: the facts file,
// "session.json", the last-launch record, and the start-up's promotion of
// an acceptance staged by an agreement update. Each leaves the old or the
// new whole file (never a torn one, never the temporary in the target's
// place), and the next write, or the next start, settles it to the new
// answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <vector>
#include <string>

#include "commands/consent/consent.hpp"
#include "commands/consent/consent_store.hpp"
#include "commands/ext_tools/ext_tools_commands.hpp"
#include "commands/ext_tools/facts_file.hpp"
#include "commands/ext_tools/tool_launch.hpp"
#include "commands/sessions/session_file.hpp"
#include "core/fs/durable_write.hpp"
#include "core/log/diagnostics_files.hpp"
#include "core/text/path_text.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::ext_tools {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;

// Runs `body` in a child cut off at `point`; true when the cut happened.
bool cut_at(std::string_view point, const std::function<int()>& body) {
  const auto child = ridod::testing::run_in_child(body, {{"RIDOD_CRASH_AT", std::string(point)}});
  return child.exited && child.code == platform::crash_exit_code;
}

// The temporaries a cut write left beside its target: any entry that
// is neither the target nor another named file of the folder.
std::vector<std::string> tool_files_left_over(const stdfs::path& folder, const std::set<std::string>& kept) {
  std::vector<std::string> left;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (!kept.contains(name)) left.push_back(name);
  }
  return left;
}

FactsInput report(std::string region) {
  return FactsInput{"gta6",
                    {InstallInput{"C:\\Games\\GTA6", "finder", true, FieldInput{std::move(region), "page", true},
                                  FieldInput{}}}};
}

TEST(ToolFilesCrash, AFactsWriteCutOffLeavesTheOldOrTheNewFileAndTheNextWriteMergesOverIt) {
  for (const auto point : fs::via_temp_crash_points) {
    SCOPED_TRACE(std::string(point));
    TempDir home;
    const auto target = facts_file_path(home.path(), "helper");
    const FactSources sources;
    ASSERT_TRUE(write_tool_facts(target, report("eu"), std::nullopt, "2026-12-01T10:00:00Z", sources));
    const std::string old_text = read_bytes(target);

    ASSERT_TRUE(cut_at(point, [&] {
      return write_tool_facts(target, report("na"), std::nullopt, "2026-12-02T10:00:00Z", sources) ? 0 : 1;
    }));
    auto left = json::from_text<FactsFile>(read_bytes(target));
    ASSERT_TRUE(left) << left.error().display();
    ASSERT_EQ(left->installs.size(), 1u);
    const bool replaced = point == fs::crash_via_temp_after_replace;
    if (!replaced) {
      EXPECT_EQ(read_bytes(target), old_text);
    }
    EXPECT_EQ(left->installs[0].region.value, replaced ? "na" : "eu");
    const std::set<std::string> facts_kept{target.filename().string()};
    EXPECT_EQ(tool_files_left_over(target.parent_path(), facts_kept).size(), replaced ? 0u : 1u);

    // The next write reads what was left as its previous file: an
    // unverified region keeps it, the new one is stored over it.
    ASSERT_TRUE(write_tool_facts(target, FactsInput{"gta6", {InstallInput{"c:/games/gta6/", "finder", true,
                                                                          FieldInput{"ap", "page", false},
                                                                          FieldInput{}}}},
                                 std::nullopt, "2026-12-03T10:00:00Z", sources));
    auto kept = json::from_text<FactsFile>(read_bytes(target));
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->installs.size(), 1u);
    EXPECT_EQ(kept->installs[0].region.value, replaced ? "na" : "eu");
    EXPECT_EQ(kept->installs[0].install_id, text::hash_normalized_root_path("C:\\Games\\GTA6"));
    // ... and the cut writer's temporary is gone with it.
    EXPECT_EQ(tool_files_left_over(target.parent_path(), facts_kept), std::vector<std::string>{});
    ASSERT_TRUE(write_tool_facts(target, report("na"), std::nullopt, "2026-12-04T10:00:00Z", sources));
    EXPECT_EQ(json::from_text<FactsFile>(read_bytes(target))->installs[0].region.value, "na");
  }
}

TEST(ToolFilesCrash, ASessionWriteCutOffLeavesTheOldOrTheNewEpochAndTheNextWriteCountsOnFromIt) {
  using sessions::SignedInState;
  using sessions::WriteWhen;
  for (const auto point : fs::via_temp_crash_points) {
    SCOPED_TRACE(std::string(point));
    TempDir home;
    const auto folder = home.path() / "local";
    ASSERT_EQ(sessions::write_session_file(folder, SignedInState::signed_in, std::string("player-1"), WriteWhen::always)
                  .value_or(0),
              1u);
    ASSERT_TRUE(cut_at(point, [&] {
      return sessions::write_session_file(folder, SignedInState::signed_out, std::string("player-1"),
                                          WriteWhen::always)
                 ? 0
                 : 1;
    }));
    const auto path = folder / sessions::session_file_name;
    auto left = sessions::read_session_record(read_bytes(path));
    ASSERT_TRUE(left) << left.error();
    const bool replaced = point == fs::crash_via_temp_after_replace;
    EXPECT_EQ(*left, (sessions::AuthSessionState{replaced ? 2u : 1u, replaced ? "signedOut" : "signedIn",
                                                 replaced ? std::nullopt : std::optional<std::string>("player-1")}));

    const std::set<std::string> session_kept{path.filename().string()};
    EXPECT_EQ(tool_files_left_over(folder, session_kept).size(), replaced ? 0u : 1u);

    // The next write: unchanged after the cut write went through, one
    // above the file that was left otherwise. It removes the cut writer's
    // temporary.
    auto epoch = sessions::write_session_file(folder, SignedInState::signed_out, std::nullopt,
                                              WriteWhen::only_if_changed);
    ASSERT_TRUE(epoch);
    EXPECT_EQ(*epoch, 2u);
    EXPECT_EQ(*sessions::read_session_record(read_bytes(path)),
              (sessions::AuthSessionState{2u, "signedOut", std::nullopt}));
    EXPECT_EQ(tool_files_left_over(folder, session_kept), std::vector<std::string>{});
  }
}

TEST(ToolFilesCrash, ALastLaunchWriteCutOffKeepsEarlierRecordsForTheNextStart) {
  const json::Value started = json::from_text<json::Value>(R"({"kind":"started"})").value();
  for (const auto point : {log::crash_diagnostics_after_temp_synced, log::crash_diagnostics_after_replace}) {
    SCOPED_TRACE(std::string(point));
    TempDir home;
    const auto roaming = home.path() / "roaming";
    {
      LastLaunches earlier_run;
      earlier_run.record(roaming, "helper", started, "2026-12-01T10:00:00+00:00");
    }
    const std::string old_text = read_bytes(last_launch_path(roaming));
    ASSERT_TRUE(cut_at(point, [&] {
      LastLaunches run;
      run.record(roaming, "map", rejected_launch_value("没装好"), "2026-12-02T10:00:00+00:00");
      return 0;
    }));
    auto left = json::from_text<json::Value>(read_bytes(last_launch_path(roaming)));
    ASSERT_TRUE(left && left->is_object());
    const bool replaced = point == log::crash_diagnostics_after_replace;
    if (!replaced) {
      EXPECT_EQ(read_bytes(last_launch_path(roaming)), old_text);
    }
    EXPECT_TRUE(left->as_object().find("helper") != nullptr);
    EXPECT_EQ(left->as_object().find("map") != nullptr, replaced);
    const std::set<std::string> launch_kept{last_launch_path(roaming).filename().string()};
    EXPECT_EQ(tool_files_left_over(last_launch_path(roaming).parent_path(), launch_kept).size(), replaced ? 0u : 1u);

    // The next start reads what was left before adding its own record.
    LastLaunches next_run;
    next_run.record(roaming, "map", started, "2026-12-03T10:00:00+00:00");
    const auto records = LastLaunches{}.records(roaming);
    ASSERT_EQ(records.size(), 2u);
    ASSERT_TRUE(records.contains("helper"));
    const auto* at = records.at("map").as_object().find("at");
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(*at, json::Value("2026-12-03T10:00:00+00:00"));
    EXPECT_EQ(tool_files_left_over(last_launch_path(roaming).parent_path(), launch_kept), std::vector<std::string>{});
  }
}

TEST(ToolFilesCrash, APromotionCutOffAtEachStepIsFinishedByTheNextStart) {
  const std::string current = consent::agreement_version(consent::current_agreement());
  const std::string older = "privacy-2026-12-03+terms-2026-11-30";
  const std::string_view points[] = {consent::crash_consent_after_state, consent::crash_consent_after_receipt,
                                     crash_consent_promoted_before_pending_removed};
  for (const auto point : points) {
    SCOPED_TRACE(std::string(point));
    TempDir home;
    const auto folder = home.path() / "local";
    stdfs::create_directories(folder);
    {
      // An earlier run: the older agreement accepted, then an update of
      // the agreement staged the acceptance of the current one.
      consent::ClientState state;
      ASSERT_TRUE(consent::store_consent(
          folder, state, consent::Acceptance{older, "2026-12-10T10:00:00.000000000+00:00", consent::ConsentStage::login}));
      ExtToolsState tools;
      ASSERT_TRUE(consent_startup(tools, folder, std::nullopt, "2026-12-11T10:00:00.000000000+00:00"));
      ASSERT_TRUE(consent_stage_update(tools, folder, current, "2026-12-12T10:00:00.000000000+00:00"));
      ASSERT_TRUE(consent::read_staged_acceptance(folder));
    }

    ASSERT_TRUE(cut_at(point, [&] {
      ExtToolsState tools;
      return consent_startup(tools, folder, std::nullopt, "2026-12-13T10:00:00.000000000+00:00") ? 0 : 1;
    }));
    // Whole files, and a staged acceptance still there to finish with.
    auto state = consent::read_client_state(folder, consent::Quarantine::no);
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE(consent::read_consent_record(folder));
    EXPECT_TRUE(consent::read_staged_acceptance(folder));

    ExtToolsState next_start;
    auto answer = consent_startup(next_start, folder, std::nullopt, "2026-12-14T10:00:00.000000000+00:00");
    ASSERT_TRUE(answer) << json::to_text(answer.error());
    auto settled = consent::read_client_state(folder, consent::Quarantine::no);
    ASSERT_TRUE(settled && settled->accepted);
    EXPECT_EQ(settled->accepted->version, current);
    EXPECT_TRUE(consent::has_accepted_agreement(folder));
    EXPECT_FALSE(consent::read_staged_acceptance(folder));
    EXPECT_FALSE(stdfs::exists(folder / consent::consent_pending_file));
  }
}

}  // namespace
}  // namespace ridod::ext_tools

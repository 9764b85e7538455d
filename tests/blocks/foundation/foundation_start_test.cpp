// The foundation start: its order, what the preview identity leaves out,
// and the log lines of hosts that cannot start or of an early stop (read
// from the log sink, which a test program has installed by the time any of
// its cases logs, whichever case ran first).
#include <gtest/gtest.h>

#include "blocks/foundation/foundation_start.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks {
namespace {

using ridod::testing::fresh_log;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// Runs start_block_foundation with hooks that write their names into a list, so a case can compare
// the sequence of calls with the fields left in FoundationState and the text in the log. The hooks
// work on the Recorder that made them, while the folder comes from a TempDir. A case takes a fresh
// log just before the start and reads its tail afterwards. From there the cases vary the identity,
// the manifest answer, the data folder or the files lying in it.
struct Recorder {
  std::vector<std::string> calls;
  // The lambdas hold a pointer to this Recorder, so it must stay in place and outlive the returned
  // hooks. The folder and manifest_ok are copied and need no such care.
  FoundationHooks hooks(const std::filesystem::path& folder, bool manifest_ok = true) {
    FoundationHooks h;
    h.resolve_data_folder = [folder]() -> Result<std::filesystem::path, std::string> { return folder; };
    h.open_cloud_save_host = [this](const auto&) { calls.push_back("cloud"); };
    h.open_local_save_service = [this](const auto&) { calls.push_back("saves"); };
    h.start_cloud_backup_engine = [this] { calls.push_back("backup"); };
    h.start_background_jobs = [this](const auto&) { calls.push_back("jobs"); };
    // The call is noted before the answer is given, so a refused manifest still shows up as the
    // last entry of the list.
    h.check_block_manifest = [this, manifest_ok] {
      calls.push_back("manifest");
      return manifest_ok;
    };
    h.has_main_window = [this] {
      calls.push_back("window");
      return true;
    };
    h.open_managed_host = [this](const auto&, FoundationState&, bool) -> Result<void, TaskError> {
      calls.push_back("managed");
      return ok;
    };
    h.set_up_main_block_webview = [this]() -> Result<void, std::string> {
      calls.push_back("webview");
      return ok;
    };
    return h;
  }
};

TEST(FoundationStart, MainModeStartsEverythingInOrder) {
  TempDir dir;
  Recorder recorder;
  auto hooks = recorder.hooks(dir.path());
  FoundationState state;
  auto& log = fresh_log();
  // Taken before the start, so the measured permit lifetime cannot come out shorter than the real
  // one.
  const auto before = std::chrono::system_clock::now();
  start_block_foundation(production_identifier, hooks, state);
  const auto logged = log.tail();
  // Comparing the whole list catches a missing, an extra and a reordered call alike.
  EXPECT_EQ(recorder.calls,
            (std::vector<std::string>{"cloud", "saves", "backup", "jobs", "manifest", "window", "managed", "webview"}));
  EXPECT_EQ(logged.find("[blocks]"), std::string::npos);
  ASSERT_TRUE(state.named_locks && state.config_operations && state.preview && state.cache_store &&
              state.config_host && state.logs_host);
  EXPECT_TRUE(state.managed_host);
  ASSERT_TRUE(state.preview->download_host);
  EXPECT_EQ(*state.game_launch_options_folder, dir / "game-launch-options");
  EXPECT_EQ(state.preview->permit_path, dir / "tavix-preview-permit");
  // The expiry lies 604800 seconds, or seven days, after the start. The upper bound leaves ten
  // seconds for a slow run.
  const auto lifetime = state.preview->permit_expiry - before;
  EXPECT_GE(lifetime, std::chrono::seconds(604800));
  EXPECT_LT(lifetime, std::chrono::seconds(604810));
}

TEST(FoundationStart, PreviewIdentityLeavesTheHostsOut) {
  TempDir dir;
  Recorder recorder;
  auto hooks = recorder.hooks(dir.path());
  FoundationState state;
  auto& log = fresh_log();
  start_block_foundation(preview_identifier, hooks, state);
  const auto logged = log.tail();
  // Compared with main mode, saves, backup, jobs, manifest and managed are gone, and the remaining
  // three keep their order.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"cloud", "window", "webview"}));
  EXPECT_EQ(logged.find("[blocks]"), std::string::npos);
  ASSERT_TRUE(state.preview);
  EXPECT_FALSE(state.preview->main_mode);
  EXPECT_FALSE(state.cache_store || state.config_host || state.logs_host || state.managed_host);
}

TEST(FoundationStart, EarlyStopsSayWhy) {
  TempDir dir;
  Recorder recorder;
  auto hooks = recorder.hooks(dir.path(), false);
  FoundationState state;
  // A pointer, because the second half of the case moves on to another fresh log.
  auto* log = &fresh_log();
  start_block_foundation("com.other.identity", hooks, state);
  auto logged = log->tail();
  // This identity follows the main mode order up to the manifest. The refusal there ends the start
  // before the window is asked for and before the preview state is made.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"cloud", "saves", "backup", "jobs", "manifest"}));
  EXPECT_NE(logged.find("[blocks] block foundation stopped: block manifest not accepted"), std::string::npos);
  EXPECT_FALSE(state.preview);

  // Without a data folder the start ends so early that not even the named locks exist. A new state
  // is used so that nothing from the first start can hide this.
  hooks.resolve_data_folder = []() -> Result<std::filesystem::path, std::string> { return fail(std::string("no home")); };
  FoundationState none;
  log = &fresh_log();
  start_block_foundation(production_identifier, hooks, none);
  logged = log->tail();
  EXPECT_NE(logged.find("local data folder unavailable: no home"), std::string::npos);
  EXPECT_FALSE(none.named_locks);
}

TEST(FoundationStart, FailedHostsAreNamedAndTheOthersGoOn) {
  TempDir dir;
  write_bytes(dir / "config-tasks.json", "broken");
  // Writing a file below this name turns the name itself into a folder, so no journal file can be
  // opened there and the download host stays empty.
  write_bytes(dir / "download-tasks.json/blocker", "a folder where the journal belongs");
  Recorder recorder;
  auto hooks = recorder.hooks(dir.path());
  FoundationState state;
  state.logs_host = std::make_shared<LogsHostState>();  // already registered
  auto& log = fresh_log();
  start_block_foundation(production_identifier, hooks, state);
  const auto logged = log.tail();
  EXPECT_NE(logged.find("[blocks] configuration host unavailable: Unavailable"), std::string::npos);
  EXPECT_NE(logged.find("[blocks] logs host unavailable: Busy"), std::string::npos);
  // The managed host ends up empty as well, but no log line speaks of it.
  EXPECT_EQ(logged.find("signed managed host"), std::string::npos);
  EXPECT_TRUE(state.cache_store);
  ASSERT_TRUE(state.preview);
  EXPECT_FALSE(state.preview->download_host);
  EXPECT_FALSE(state.managed_host);
}

}  // namespace
}  // namespace ridod::blocks

// Block-page downloads as the program composes them over a temporary
// home: the cache commands on the home's cache folder, the staging store
// the foundation opens with the foundation's own lock table, and the
// download host that makes the watch channel answer for a page once the
// foundation has started.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "blocks/download/staging.hpp"
#include "blocks/foundation/foundation_start.hpp"
#include "core/async/named_locks.hpp"
#include "core/json/json.hpp"
#include "program/downloads/compose.hpp"
#include "program/downloads/download_commands.hpp"
#include "program/signed_content/compose.hpp"
#include "program/support/program_fixture.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::write_bytes;

const std::string unavailable = R"({"code":"unavailable","message":"下载任务暂不可用"})";

std::string watch_args() {
  return R"({"generation":4,"seq":9,"pageSha256":")" + std::string(64, 'a') + R"(","channel":"__CHANNEL__:77"})";
}

// The main view's relay of a page's watch, from a frame of `origin`.
std::string watch_answer(shell::Dispatcher& dispatcher, std::string origin) {
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  shell::Resolver resolver([promise](bool ok, json::Value v) {
    promise->set_value((ok ? "ok " : "refused ") + json::to_canonical_text(v));
  });
  EXPECT_TRUE(dispatcher.dispatch_command(shell::CommandCall{"block_preview_watch_downloads",
                                                             json::from_text<json::Value>(watch_args()).value(),
                                                             shell::CallerInfo{"main", std::move(origin)}, resolver}));
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "no answer";
  return future.get();
}

class DownloadsComposition : public ::testing::Test {
protected:
  testing::ProgramFixture fx;
};

TEST_F(DownloadsComposition, TheCacheCommandsCountAndClearTheHomesCacheFolder) {
  ASSERT_TRUE(register_downloads_feature(fx.context()));
  const stdfs::path cache = fx.roaming_folder() / "cache";
  write_bytes(cache / "packs" / "a.bin", std::string(10, 'a'));
  write_bytes(cache / "packs" / "deeper" / "c.bin", std::string(5, 'c'));
  write_bytes(cache / "art" / "b.png", std::string(4, 'b'));

  const auto usage = fx.call("cache_usage", "{}");
  ASSERT_TRUE(usage.ok) << json::to_canonical_text(usage.value);
  EXPECT_EQ(json::to_canonical_text(usage.value), R"({"art":4,"packs":15})");
  const auto cleared = fx.call("clear_cache", "{}");
  ASSERT_TRUE(cleared.ok) << json::to_canonical_text(cleared.value);
  EXPECT_EQ(json::to_canonical_text(cleared.value), R"({"freed":19,"skipped":0})");
  EXPECT_FALSE(stdfs::exists(cache / "packs" / "a.bin"));
  EXPECT_FALSE(stdfs::exists(cache / "art" / "b.png"));
  EXPECT_EQ(json::to_canonical_text(fx.call("cache_usage", "{}").value), R"({"art":0,"packs":0})");
}

TEST_F(DownloadsComposition, AfterTheFoundationStartTheDownloadHostServesTheWatchChannel) {
  auto& ctx = fx.context();
  open_signed(ctx);
  ASSERT_TRUE(register_signed_feature(ctx));
  ASSERT_TRUE(register_downloads_feature(ctx));

  // Before the foundation opened the store, the block-page commands have
  // no host to go to, whoever calls.
  auto& dispatcher = ctx.dispatcher();
  EXPECT_EQ(watch_answer(dispatcher, "ridod://localhost"), "refused " + unavailable);
  EXPECT_EQ(watch_answer(dispatcher, "https://dl.example.test"), "refused " + unavailable);

  blocks::FoundationHooks hooks;
  add_signed_foundation_hooks(ctx, hooks, {});
  add_downloads_foundation_hooks(ctx, hooks);
  ASSERT_TRUE(hooks.download_settings);
  // The shell of the test has no window; the foundation only starts for
  // a program that has its main window.
  hooks.has_main_window = [] { return true; };
  blocks::start_block_foundation(ctx.app().identifier, hooks, *ctx.states().foundation);
  const auto& foundation = *ctx.states().foundation;
  ASSERT_TRUE(foundation.preview && foundation.preview->download_host);

  // The staging settings work on the foundation's lock table: a pair held
  // in one is busy in the other.
  const auto& settings = foundation.preview->download_host->settings;
  ASSERT_TRUE(settings.locks && foundation.named_locks);
  {
    auto held = async::try_lock_named_exclusive(*foundation.named_locks, "download", "gta6");
    ASSERT_TRUE(held);
    auto again = async::try_lock_named_exclusive(*settings.locks, "download", "gta6");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), async::LockError::busy);
  }
  EXPECT_TRUE(async::try_lock_named_exclusive(*settings.locks, "download", "gta6"));
  // And they put incoming files into the staging store of the data folder.
  ASSERT_TRUE(settings.resolve_incoming);
  const auto incoming = settings.resolve_incoming(blocks::ArtifactKey{"gta6", "sample", "1.0.0", std::string(64, 'a')});
  ASSERT_TRUE(incoming);
  const stdfs::path staging = fx.data_folder() / std::string(blocks::staging_folder_name);
  EXPECT_EQ(incoming->artifact.string().rfind(staging.string() + "/", 0), 0u) << incoming->artifact;

  compose_downloads(ctx);
  // The host is there and its page gate answers: a frame that is not the
  // program's own is not permitted; the program's own page is still
  // refused as unavailable, since no signed page is mounted.
  const std::string foreign = watch_answer(dispatcher, "https://dl.example.test");
  EXPECT_EQ(foreign.rfind(R"(refused {"code":"not_permitted")", 0), 0u) << foreign;
  EXPECT_EQ(watch_answer(dispatcher, "ridod://localhost"), "refused " + unavailable);
  stop_signed(ctx);
}

}  // namespace
}  // namespace ridod::program

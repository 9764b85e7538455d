// The block list's window seams as the program fills them: the main
// window gaining focus starts one refresh that fetches the served list
// (losing it fetches nothing), and stopping the signed content ends the
// refresh loop at once, its running fetch cut off with nothing of it
// applied, while the server still holds the answer back.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/http/network_settings.hpp"
#include "program/signed_content/compose.hpp"
#include "program/support/hosted_program.hpp"
#include "program/signed_content/served_block_list.hpp"

namespace ridod::program {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::list_fetches;
using testing::list_updates;

TEST(ProgramBlockListWindow, TheMainWindowGainingFocusFetchesTheListAndLosingItDoesNot) {
  const auto list_key = testing::block_list_signing_key();
  if (!list_key) GTEST_SKIP() << "this build has no maker key file for its block list key (RIDOD_MAKER_KEY_FILE)";
  const auto release_key = ridod::testing::TestSigningKey::generate();
  ridod::testing::TestHttpsServer server({program::built_in_block_download_host()});
  http::ScopedNetworkOverrides network(server.overrides());
  const auto release = testing::gta6_release(release_key);
  testing::serve_list(server, *list_key, testing::list_text(release_key, 1, release.release));

  testing::HostedProgram run;
  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  const auto app = run.ctx().states().signed_states->block_app();
  ASSERT_TRUE(app && app->block_list);
  // The loop's first refresh accepts the first list.
  ASSERT_TRUE(eventually([&] { return list_updates(run) == 1; })) << list_updates(run);
  ASSERT_TRUE(eventually([&] { return app->block_list->snapshot().current != nullptr; }));
  testing::serve_list(server, *list_key, testing::list_text(release_key, 2, release.release));
  const std::size_t before = list_fetches(server);

  // Focus lost: no refresh is started, the server is not asked.
  on_signed_window_event(run.ctx(), false);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(list_fetches(server), before);
  EXPECT_EQ(app->block_list->snapshot().current->seq(), 1u);

  // Focus gained: one refresh fetches the new list, which reaches the
  // main window. A focus that arrives while the loop's own refresh still
  // runs only waits for it, so focus is gained again until one fetched.
  ASSERT_TRUE(eventually([&] {
    if (list_fetches(server) > before) return true;
    on_signed_window_event(run.ctx(), true);
    return eventually([&] { return list_fetches(server) > before; }, 500ms);
  }));
  EXPECT_TRUE(eventually([&] { return list_updates(run) == 2; })) << list_updates(run);
  ASSERT_TRUE(app->block_list->snapshot().current);
  EXPECT_EQ(app->block_list->snapshot().current->seq(), 2u);
}

TEST(ProgramBlockListWindow, StoppingEndsTheLoopAndItsRunningFetchWithNothingApplied) {
  const auto list_key = testing::block_list_signing_key();
  if (!list_key) GTEST_SKIP() << "this build has no maker key file for its block list key (RIDOD_MAKER_KEY_FILE)";
  const auto release_key = ridod::testing::TestSigningKey::generate();
  ridod::testing::TestHttpsServer server({program::built_in_block_download_host()});
  http::ScopedNetworkOverrides network(server.overrides());
  const auto release = testing::gta6_release(release_key);
  const std::string text = testing::list_text(release_key, 1, release.release);
  // The server holds the list back far longer than the test runs.
  server.handle(std::string(testing::served_list_path), [text](const ridod::testing::ServedRequest&) {
    ridod::testing::Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = text;
    reply.stall_head = 60s;
    return reply;
  });
  server.handle(std::string(testing::served_list_path) + ".minisig",
                testing::reply_with(ridod::testing::sign_list(*list_key, text)));

  testing::HostedProgram run;
  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  const auto app = run.ctx().states().signed_states->block_app();
  ASSERT_TRUE(app && app->block_list);
  // The loop's first refresh is fetching.
  ASSERT_TRUE(eventually([&] { return list_fetches(server) >= 1; }));

  const auto started = std::chrono::steady_clock::now();
  auto stopping = std::async(std::launch::async, [&] { stop_signed(run.ctx()); });
  ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready) << "the stop waited for the held answer";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // Nothing of the cut fetch was applied, and no later tick fetches.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app->block_list->snapshot().current, nullptr);
  EXPECT_EQ(list_updates(run), 0u);
  EXPECT_EQ(list_fetches(server), 1u);
  // A second stop (the shell stops the program twice) is harmless.
  stop_signed(run.ctx());
}

}  // namespace
}  // namespace ridod::program

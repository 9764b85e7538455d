// The block list's refresh as the whole program's setup composes it: a
// refresh that brings a new signed list tells the main window with
// "block-list-updated", one that brings the list it already has does not.
// The list is served by a local HTTPS server under the program's block
// download host and signed with the maker key whose public half this build
// has as its block list key.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <asio/post.hpp>

#include "core/async/runtime.hpp"
#include "core/http/network_settings.hpp"
#include "program/composition/program.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "program/support/hosted_program.hpp"
#include "program/support/program_fixture.hpp"
#include "shell/core/lifecycle.hpp"
#include "shell/core/setup_steps.hpp"
#include "support/maker_services/documents.hpp"
#include "support/temp_dir.hpp"
#include "support_https/https_server.hpp"
#include "support_signing/test_signing.hpp"

namespace ridod::program {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The maker key this build's block list key is the public half of; none
// when the build was configured without one.
std::optional<ridod::testing::TestSigningKey> block_list_signing_key() {
  const std::filesystem::path file = RIDOD_MAKER_KEY_FILE;
  if (file.empty() || !std::filesystem::is_regular_file(file)) return std::nullopt;
  auto key = ridod::testing::TestSigningKey::generate();
  if (!ridod::testing::TestSigningKey::from_secret_text(ridod::testing::read_bytes(file), key)) return std::nullopt;
  if (key.public_key_base64() != shell::built_in_block_list_key()) return std::nullopt;
  return key;
}

// How many times the main window was told that the block list changed.
std::size_t list_updates(testing::HostedProgram& run) {
  std::size_t n = 0;
  for (const auto& event : run.fixture().shell().events()) n += event == "main:block-list-updated null" ? 1 : 0;
  return n;
}

// A list of `seq` with one release for GTA6 on the program's download host.
std::string list_text(const ridod::testing::TestSigningKey& release_key, std::uint64_t seq) {
  ridod::testing::ReleaseOptions release;
  release.host = shell::built_in_block_download_host();
  ridod::testing::ListOptions options;
  options.seq = seq;
  options.issued_at = Clock::now() - 1h;
  options.expires_at = Clock::now() + 24h;
  options.keys = {ridod::testing::KeyEntry{&release_key}};
  ridod::testing::BlockEntry block;
  block.primary = ridod::testing::make_release(release_key, release).release;
  options.blocks = {block};
  return ridod::testing::make_list_text(options);
}

ridod::testing::Handler reply_with(std::string body) {
  return [body = std::move(body)](const ridod::testing::ServedRequest&) {
    ridod::testing::Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = body;
    return reply;
  };
}

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ProgramBlockListEvent, ARefreshThatBringsANewListTellsTheMainWindow) {
  const auto list_key = block_list_signing_key();
  if (!list_key) GTEST_SKIP() << "this build has no maker key file for its block list key (RIDOD_MAKER_KEY_FILE)";
  const auto release_key = ridod::testing::TestSigningKey::generate();
  ridod::testing::TestHttpsServer server({shell::built_in_block_download_host()});
  http::ScopedNetworkOverrides network(server.overrides());
  const std::string list_path = "/blocks/v1/block-list.json";
  const auto serve = [&](std::uint64_t seq) {
    const std::string text = list_text(release_key, seq);
    server.handle(list_path, reply_with(text));
    server.handle(list_path + ".minisig", reply_with(ridod::testing::sign_list(*list_key, text)));
  };
  const auto fetches = [&] {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == list_path ? 1 : 0;
    return n;
  };
  serve(1);

  testing::HostedProgram run;
  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  const auto app = run.ctx().states().signed_states->block_app();
  ASSERT_TRUE(app && app->block_list) << "the block app with the build's block list key";

  // The loop's first refresh accepts the first list the program sees.
  ASSERT_TRUE(eventually([&] { return list_updates(run) == 1; })) << list_updates(run);
  ASSERT_TRUE(app->block_list->snapshot().current);
  EXPECT_EQ(app->block_list->snapshot().current->seq(), 1u);

  // The main window gains focus: a refresh; one that arrives while another
  // still runs only waits for it, so focus is gained again until one
  // fetches.
  const auto focus_until_fetched = [&](std::size_t n) {
    return eventually([&] {
      if (fetches() >= n) return true;
      run.program().on_main_window_event(true);
      return eventually([&] { return fetches() >= n; }, 500ms);
    });
  };

  // The same list again changes nothing: no event.
  ASSERT_TRUE(focus_until_fetched(fetches() + 1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(list_updates(run), 1u);

  // A new list reaches the main window.
  serve(2);
  ASSERT_TRUE(focus_until_fetched(fetches() + 1));
  EXPECT_TRUE(eventually([&] { return list_updates(run) == 2; })) << list_updates(run);
  ASSERT_TRUE(app->block_list->snapshot().current);
  EXPECT_EQ(app->block_list->snapshot().current->seq(), 2u);
}

}  // namespace
}  // namespace ridod::program

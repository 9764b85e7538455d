// Block release installation over HTTPS where the release or the list in
// force is out of the ordinary: release versions with build metadata, and
// a new list that arrives while an installation downloads, with the same
// signing keys or with a key id that now names another public key.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>
#include <future>

#include "commands/block_manifest/release_install.hpp"
#include "content_rules/minisign.hpp"
#include "core/async/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support_blocks/block_fixture.hpp"
#include "support_blocks/run_on_runtime.hpp"
#include "support_https/https_server.hpp"

namespace ridod::block_manifest {
namespace {

using namespace std::chrono_literals;
using testing::path_of;
using testing::run;
using testing::TestSigningKey;
using Clock = std::chrono::system_clock;
namespace stdfs = std::filesystem;

// The public key line of `other` carrying the key id of `named`: a list
// that registers it under that id names another key with the same id.
std::string other_key_under_id_of(const TestSigningKey& named, const TestSigningKey& other) {
  auto bytes = content_rules::decode_base64_strict(other.public_key_base64());
  EXPECT_TRUE(bytes && bytes->size() == 42);
  if (!bytes || bytes->size() != 42) return {};
  std::copy(named.key_id().begin(), named.key_id().end(), bytes->begin() + 2);
  return testing::base64_encode(std::string(bytes->begin(), bytes->end()));
}

struct ReleaseWorld {
  testing::TempDir dir;
  TestSigningKey list_key = TestSigningKey::generate();
  TestSigningKey release_key = TestSigningKey::generate();
  std::shared_ptr<BlockListState> state = testing::make_state(list_key, dir.path());
  SignInState sessions;
  async::Runtime runtime{async::Runtime::Options{2, 4}};
  testing::TestHttpsServer server;
  http::ScopedNetworkOverrides overrides{server.overrides()};
  testing::ReleaseFiles files;
  stdfs::path root = block_releases_dir(dir.path());
  stdfs::path game_folder = block_release_dir_for(root, ReleaseChannel::production, "gta6");

  explicit ReleaseWorld(testing::ReleaseOptions release = {}) : files(testing::make_release(release_key, release)) {
    state->ensure_loaded();
    EXPECT_TRUE(apply(list_text(1)));
  }

  std::string list_text(std::uint64_t seq) const {
    testing::ListOptions o;
    o.seq = seq;
    o.issued_at = Clock::now() - 1h;
    o.expires_at = Clock::now() + 24h;
    o.keys = {testing::KeyEntry{&release_key}};
    testing::BlockEntry b;
    b.primary = files.release;
    o.blocks = {b};
    return testing::make_list_text(o);
  }
  bool apply(const std::string& text) {
    return state->apply_refresh(BlockListState::FetchSuccess{text, testing::sign_list(list_key, text), {}},
                                testing::to_instant(Clock::now()));
  }
  std::uint64_t seq_in_force() const {
    const auto snapshot = state->snapshot();
    return snapshot.current ? snapshot.current->record().seq : 0;
  }

  void serve(const std::string& url, const std::string& body, std::function<void()> before = {}) {
    auto content = std::make_shared<const std::string>(body);
    server.handle(path_of(url), [content, before](const testing::ServedRequest& request) {
      if (before) before();
      return testing::ServedFile{content}.serve(request);
    });
  }
  void serve_release(std::function<void()> on_page = {}) {
    serve(files.release.page.url, files.page_zip, std::move(on_page));
    serve(files.release.page.url + ".minisig", files.page_sig);
    serve(files.release.game.url, files.game_json);
    serve(files.release.game.url + ".minisig", files.game_sig);
  }

  PageResult<std::unique_ptr<LoadedBlockRelease>> install_full() {
    InstallContext context{runtime, *state, sessions, block_release_install_lock(), root};
    return run(runtime, install_block_release(context, "gta6", InstallMode::full, sessions.read(), std::nullopt));
  }
  stdfs::path release_folder() const { return game_folder / block_release_digest(files.release); }
};

// A release's version is a semantic version and may carry build metadata;
// the download of its files must not depend on how that text is spelled.
TEST(BlockReleaseAudit, ReleasesWithBuildMetadataInstall) {
  for (const std::string version : {"1.0.0+b7", "1.2.3-beta.1+exp.sha.5114f85", "1.0.0"}) {
    testing::ReleaseOptions options;
    options.version = version;
    ReleaseWorld w(options);
    w.serve_release();
    auto loaded = w.install_full();
    ASSERT_TRUE(loaded.has_value()) << version << ": " << loaded.error().word();
    EXPECT_EQ((*loaded)->release.page.version, version);
    EXPECT_EQ(testing::read_bytes(w.release_folder() / "page.zip"), w.files.page_zip) << version;
    EXPECT_EQ(testing::read_bytes(w.release_folder() / "game.json"), w.files.game_json) << version;
  }
}

// A new list arrives while the page package downloads. Work begun under
// the old list goes on only when the new one names the same public key
// for every planned artifact; when the key id now names another key, the
// installation ends as revoked and nothing is promoted.
TEST(BlockReleaseAudit, ANewListDuringTheInstallationMustKeepTheSigningKeys) {
  struct Case {
    const char* what;
    bool change_key;
    bool installs;
  };
  const Case cases[] = {
      {"same keys in the new list", false, true},
      {"the key id names another key", true, false},
  };
  for (const auto& c : cases) {
    ReleaseWorld w;
    const TestSigningKey other = TestSigningKey::generate();
    std::string next = w.list_text(2);
    if (c.change_key) {
      const std::string old_line = w.release_key.public_key_base64();
      const auto at = next.find(old_line);
      ASSERT_NE(at, std::string::npos) << c.what;
      next.replace(at, old_line.size(), other_key_under_id_of(w.release_key, other));
      const std::string old_print = testing::fingerprint_of(w.release_key);
      const auto print_at = next.find(old_print);
      ASSERT_NE(print_at, std::string::npos) << c.what;
      next.replace(print_at, old_print.size(), testing::fingerprint_of(other));
    }
    std::atomic<bool> applied{false};
    w.serve_release([&] {
      if (!applied.exchange(true)) {
        EXPECT_TRUE(w.apply(next)) << c.what;
      }
    });
    auto result = w.install_full();
    ASSERT_TRUE(applied.load()) << c.what;
    EXPECT_EQ(w.seq_in_force(), 2u) << c.what;
    if (c.installs) {
      ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error().word();
      EXPECT_EQ((*result)->release, w.files.release) << c.what;
      EXPECT_TRUE(stdfs::exists(w.release_folder() / "game.json")) << c.what;
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error().kind, BlockPageFailureKind::revoked) << c.what << ": " << result.error().word();
      EXPECT_FALSE(stdfs::exists(w.release_folder())) << c.what;
      for (const auto& entry : stdfs::directory_iterator(w.game_folder)) {
        EXPECT_NE(entry.path().filename().string().rfind("incoming-", 0), 0u) << entry.path();
      }
    }
  }
}

}  // namespace
}  // namespace ridod::block_manifest

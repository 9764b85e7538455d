// Admission of signed-block-host calls: each rule refuses in its place in
// the fixed order, and a call that meets them all is admitted. Mounts are
// real: a signed release verified from its folder under an accepted block
// list, or the preview build's synthetic permit read from its file.
#include <gtest/gtest.h>

#include "blocks/signed_host/admission.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"
#include "blocks/signed_host/signed_host_fixture.hpp"
#include "support_blocks/block_fixture.hpp"

namespace ridod::blocks {
namespace {

using namespace std::chrono_literals;
using testing::TestSigningKey;
using Clock = std::chrono::system_clock;
namespace bm = block_manifest;

// A signed page of "gta6" mounted at generation 5 under list `seq`.
struct SignedWorld {
  testing::TempDir dir;
  TestSigningKey list_key = TestSigningKey::generate();
  TestSigningKey release_key = TestSigningKey::generate();
  BlockApp app;
  testing::ReleaseFiles files;
  testing::ListOptions list;

  explicit SignedWorld(std::vector<std::string> groups = {"ui", "download", "saveread"}) {
    testing::ReleaseOptions o;
    o.page_groups = groups;
    o.release_groups = groups;
    files = testing::make_release(release_key, o);
    app.preview = make_preview("com.ridod.tidewell", dir.path(), testing::block_now(), true);
    app.block_list = testing::make_state(list_key, dir.path());
    app.sessions = std::make_shared<SignInState>();
    app.hosts.local_saves = true;
    list.seq = 1;
    list.issued_at = Clock::now() - 1h;
    list.expires_at = Clock::now() + 24h;
    list.keys = {testing::KeyEntry{&release_key}};
    testing::BlockEntry block;
    block.primary = files.release;
    list.blocks = {block};
    accept(list);
    mount(5);
  }

  void accept(const testing::ListOptions& o) {
    const auto text = testing::make_list_text(o);
    app.block_list->ensure_loaded();
    app.block_list->apply_refresh(bm::BlockListState::FetchSuccess{text, testing::sign_list(list_key, text), {}},
                                  testing::block_now());
  }

  void mount(std::uint32_t generation) {
    const auto folder = dir / "release";
    testing::write_release_files(folder, files);
    auto assignment = bm::current_block_release_for_game(*app.block_list, "gta6", std::nullopt);
    ASSERT_TRUE(assignment.has_value());
    auto plan = bm::plan_block_release_artifacts(bm::ReleaseChannel::production, "gta6", files.release,
                                                 testing::test_download_host);
    ASSERT_TRUE(plan.has_value());
    auto loaded = bm::load_block_release_dir(folder, "gta6", files.release, *assignment, *plan);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().word();
    BlockMount m;
    m.game_key = "gta6";
    m.generation = generation;
    m.signed_release = std::shared_ptr<const bm::LoadedBlockRelease>(std::move(*loaded));
    BlockPermit permit{files.release, std::nullopt, 1, {}, false};
    m.release_id = block_release_id(permit, {}, m.signed_release->page.manifest.min_api_version);
    *app.preview->mount.lock_ignoring_poison() = std::move(m);
  }

  Result<AdmittedBlockHostCall, TaskError> call(PermissionGroup group, std::optional<std::string> install_id,
                                                std::uint32_t generation = 5, const CallerView& caller = testing::main_caller,
                                                std::optional<std::string> digest = std::nullopt,
                                                Instant at = testing::block_now()) {
    const bool save = group == PermissionGroup::save_read || group == PermissionGroup::save;
    const auto kind = save ? BlockHostKind::local_saves : BlockHostKind::download;
    return admit_block_host_call(app, kind, caller, generation, digest.value_or(files.release.page.sha256),
                                 std::move(install_id), group, at);
  }
};

TEST(BlockHostAdmission, EachRuleRefusesInItsPlaceAndAllTogetherAdmit) {
  SignedWorld w;
  w.app.sessions->set({true, 42, 7});

  ASSERT_TRUE(w.call(PermissionGroup::download, std::nullopt).has_value());
  const auto admitted = w.call(PermissionGroup::save_read, "install-1");
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(admitted->call.game_key, "gta6");
  EXPECT_EQ(admitted->permit.seq, 1u);

  // The caller comes first: whatever else is wrong, not_permitted.
  EXPECT_EQ(w.call(PermissionGroup::download, "x", 4, CallerView{"other", std::string(app_origin)}).error(),
            TaskError::not_permitted);
  EXPECT_EQ(w.call(PermissionGroup::download, std::nullopt, 5, CallerView{"main", "https://evil.example"}).error(),
            TaskError::not_permitted);
  EXPECT_EQ(w.call(PermissionGroup::download, std::nullopt, 5, CallerView{"main", std::nullopt}).error(),
            TaskError::not_permitted);
  // Then the shape of the call.
  EXPECT_EQ(w.call(PermissionGroup::save_read, std::nullopt, 4).error(), TaskError::invalid_params);
  EXPECT_EQ(w.call(PermissionGroup::download, "install-1", 4).error(), TaskError::invalid_params);
  // Wrong generation, then wrong digest.
  EXPECT_EQ(w.call(PermissionGroup::download, std::nullopt, 4).error(), TaskError::unavailable);
  EXPECT_EQ(w.call(PermissionGroup::download, std::nullopt, 5, testing::main_caller, std::string(64, 'f')).error(),
            TaskError::unavailable);
  // An empty digest names no page: refused like another one, and so is a
  // digest cut short or padded.
  const std::string digest = w.files.release.page.sha256;
  for (const std::string& other : {std::string(), digest.substr(0, 63), digest + "0", " " + digest}) {
    for (const auto& [group, install] : {std::pair{PermissionGroup::download, std::optional<std::string>()},
                                          std::pair{PermissionGroup::save_read, std::optional<std::string>("install-1")}}) {
      const auto answer = w.call(group, install, 5, testing::main_caller, other);
      ASSERT_FALSE(answer.has_value()) << "admitted \"" << other << '"';
      EXPECT_EQ(answer.error(), TaskError::unavailable) << '"' << other << '"';
    }
  }
  // A group whose word the permit lacks.
  EXPECT_EQ(w.call(PermissionGroup::save, "install-1").error(), TaskError::not_permitted);
  // Not signed in: a download needs an account, a local-save read does not.
  w.app.sessions->set({});
  EXPECT_EQ(w.call(PermissionGroup::download, std::nullopt).error(), TaskError::not_logged_in);
  EXPECT_TRUE(w.call(PermissionGroup::save_read, "install-1").has_value());
}

TEST(BlockHostAdmission, MissingGrantIsNotPermitted) {
  SignedWorld w({"ui", "download"});
  w.app.sessions->set({true, 42, 7});
  EXPECT_EQ(w.call(PermissionGroup::save_read, "install-1").error(), TaskError::not_permitted);
  EXPECT_EQ(w.call(PermissionGroup::download_read, std::nullopt).error(), TaskError::not_permitted);
}

TEST(BlockHostAdmission, ExpiredOrChangedPermitIsUnavailable) {
  SignedWorld w;
  w.app.sessions->set({true, 42, 7});
  // The list in force has passed its expiry by the corrected clock.
  {
    platform::ManualClock late(Clock::now() + 25h);
    platform::ScopedClock scoped(late);
    EXPECT_EQ(w.call(PermissionGroup::download, std::nullopt).error(), TaskError::unavailable);
  }
  EXPECT_TRUE(w.call(PermissionGroup::download, std::nullopt).has_value());
  // A new list gives the game other permission groups: the mounted page's
  // release no longer matches and its calls are refused.
  auto changed = w.list;
  changed.seq = 2;
  auto release = w.files.release;
  release.permission_groups = {"ui"};
  changed.blocks[0].primary = release;
  w.accept(changed);
  EXPECT_EQ(w.call(PermissionGroup::download, std::nullopt).error(), TaskError::unavailable);
}

TEST(BlockHostAdmission, NoPageMountedAndPoisonedLock) {
  SignedWorld w;
  w.app.sessions->set({true, 42, 7});
  w.app.preview->mount.lock_ignoring_poison()->reset();
  EXPECT_EQ(w.call(PermissionGroup::download, std::nullopt).error(), TaskError::unavailable);
  try {
    auto guard = w.app.preview->mount.lock();
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(w.call(PermissionGroup::download, std::nullopt).error(), TaskError::failed);
}

TEST(BlockHostAdmission, ConfigurationNeedsAnInstallIdFirst) {
  SignedWorld w;
  EXPECT_EQ(admit_configuration_call(w.app, CallerView{"x", std::nullopt}, 5, "", std::nullopt,
                                     PermissionGroup::config, testing::block_now())
                .error(),
            TaskError::invalid_params);
  EXPECT_EQ(admit_configuration_call(w.app, testing::main_caller, 5, "", std::string(129, 'a'), PermissionGroup::config, testing::block_now())
                .error(),
            TaskError::invalid_params);
  // Without a configuration host the gate has nothing to hand the call to.
  EXPECT_EQ(admit_configuration_call(w.app, testing::main_caller, 5, w.files.release.page.sha256, "install-1",
                                     PermissionGroup::config, testing::block_now())
                .error(),
            TaskError::unavailable);
}

}  // namespace
}  // namespace ridod::blocks

// What the signed-host tests share: the main view as the caller, the
// current time as the block list reads it, and a real signed page of
// "gta6" mounted under an accepted block list.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocks/permit/preview.hpp"
#include "blocks/signed_host/admission.hpp"
#include "support/temp_dir.hpp"
#include "support_blocks/block_fixture.hpp"

namespace ridod::testing {

// The caller that the gate admits. Replacing it with a view labelled "other" that has no origin
// gives not_permitted.
inline const blocks::CallerView main_caller{"main", std::string(blocks::app_origin)};

// Reads the system clock, the same clock from which SignedWorld sets the issue and expiry times of
// its list.
inline block_manifest::Instant block_now() { return to_instant(std::chrono::system_clock::now()); }

}  // namespace ridod::testing

namespace ridod::blocks {

// A signed page of "gta6" mounted at generation 5 under list `seq`.
struct SignedWorld {
  // Declared first and so destroyed last, after the app whose preview and block list were given
  // its path.
  testing::TempDir dir;
  // Signs the block list, while release_key signs the release. The two are tied together by the
  // list itself, which names release_key among its keys.
  testing::TestSigningKey list_key = testing::TestSigningKey::generate();
  testing::TestSigningKey release_key = testing::TestSigningKey::generate();
  BlockApp app;
  testing::ReleaseFiles files;
  // Kept after construction so that tests can copy it, change the sequence or the groups, and
  // accept the result as a newer list.
  testing::ListOptions list;

  // The order matters: the files are made first because the list entry quotes their release, and
  // the list is accepted before the mount because mount looks up the assignment in it.
  explicit SignedWorld(std::vector<std::string> groups = {"ui", "download", "saveread"},
                       std::string min_api_version = "1.2.0") {
    testing::ReleaseOptions o;
    o.page_groups = groups;
    o.release_groups = groups;
    o.min_api_version = std::move(min_api_version);
    files = testing::make_release(release_key, o);
    app.preview = make_preview("com.ridod.tidewell", dir.path(), testing::block_now(), true);
    app.block_list = testing::make_state(list_key, dir.path());
    app.sessions = std::make_shared<SignInState>();
    app.hosts.local_saves = true;
    list.seq = 1;
    // The list is valid from an hour ago until 24 hours ahead, so block_now falls well inside the
    // period.
    list.issued_at = std::chrono::system_clock::now() - std::chrono::hours(1);
    list.expires_at = std::chrono::system_clock::now() + std::chrono::hours(24);
    // Points at this world's own key, so a copy of the list can be used only while the world
    // lives.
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
    // The signature is made over the very text handed in, so the text is built once and used for
    // both.
    app.block_list->apply_refresh(block_manifest::BlockListState::FetchSuccess{text, testing::sign_list(list_key, text), {}},
                                  testing::block_now());
  }

  // Returns void because the ASSERT macros need it. A failed assertion leaves only this function,
  // and the preview then keeps the mount it had before.
  void mount(std::uint32_t generation) {
    const auto folder = dir / "release";
    // Written from the same `files` on each call, so mounting again changes the generation but not
    // the page digest.
    testing::write_release_files(folder, files);
    auto assignment = block_manifest::current_block_release_for_game(*app.block_list, "gta6", std::nullopt);
    ASSERT_TRUE(assignment.has_value());
    auto plan = block_manifest::plan_block_release_artifacts(block_manifest::ReleaseChannel::production, "gta6", files.release,
                                                 testing::test_download_host);
    ASSERT_TRUE(plan.has_value());
    auto loaded = block_manifest::load_block_release_dir(folder, "gta6", files.release, *assignment, *plan);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().word();
    BlockMount m;
    m.game_key = "gta6";
    m.generation = generation;
    m.signed_release = std::shared_ptr<const block_manifest::LoadedBlockRelease>(std::move(*loaded));
    BlockPermit permit{files.release, std::nullopt, 1, {}, false};
    // Reads the manifest through m.signed_release, because `loaded` has already been moved from.
    m.release_id = block_release_id(permit, {}, m.signed_release->page.manifest.min_api_version);
    *app.preview->mount.lock_ignoring_poison() = std::move(m);
  }

  Result<AdmittedBlockHostCall, TaskError> call(PermissionGroup group, std::optional<std::string> install_id,
                                                std::uint32_t generation = 5, const CallerView& caller = testing::main_caller,
                                                std::optional<std::string> digest = std::nullopt,
                                                Instant at = testing::block_now()) {
    // Both save groups go to the local saves kind and any other group to download, so this helper
    // does not suit cache or configuration calls.
    const bool save = group == PermissionGroup::save_read || group == PermissionGroup::save;
    const auto kind = save ? BlockHostKind::local_saves : BlockHostKind::download;
    return admit_block_host_call(app, kind, caller, generation, digest.value_or(files.release.page.sha256),
                                 std::move(install_id), group, at);
  }
};

// The package mounted for "gta6", with or without a configuration build in
// one of its versions.
inline void mount_gta6_package(SignedWorld& w, bool with_configuration_build, std::string game_key = "gta6") {
  // The game_key argument reaches only the description inside the package; the map entry and the
  // release's own key remain "gta6". Another value thus gives a package whose description
  // disagrees with the game it is mounted for.
  auto release = std::make_shared<block_manifest::LoadedBlockRelease>();
  release->game_key = "gta6";
  release->game.description.gameKey = std::move(game_key);
  content_rules::GameVersion version;
  version.versionId = "pc";
  if (with_configuration_build) {
    content_rules::ConfigFile controls;
    controls.configId = "controls";
    version.configurations.builds.push_back(content_rules::ConfigBuild{"vantle", std::string(64, 'a'), {controls}});
  }
  release->game.description.versions = {version};
  (*w.app.preview->mounted_packages.lock_ignoring_poison())["gta6"] = std::move(release);
}

// The app as the hosts' gates hold it, owned by the test's world.
inline std::shared_ptr<const BlockApp> unowned(const BlockApp& app) {
  // The deleter does nothing, so the pointer keeps nothing alive: gates and admissions built from
  // it must not be used after the world is gone.
  return std::shared_ptr<const BlockApp>(&app, [](const BlockApp*) {});
}

}  // namespace ridod::blocks

// The cache block's calls with the program's neighbours: a GTA6 page
// mounted in a real block app, its game folder of real files found by the
// game library's finders, the managed engine's records in the data folder
// naming the runtime's folder, and real processes for the running checks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blocks/cache/cache_host.hpp"
#include "blocks/cache/cache_scope.hpp"
#include "blocks/foundation/task_kinds.hpp"
#include "blocks/game/installations.hpp"
#include "blocks/permit/preview.hpp"
#include "commands/block_manifest/release_store.hpp"
#include "core/crypto/sha256.hpp"
#include "platform/process_list.hpp"
#include "program/signed_content/logs_install_lookups.hpp"
#include "support/managed_install_records.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

using blocks::game::FoundInstall;
using payload::TaskError;
using ridod::testing::write_bytes;

class CacheInstallLookups : public ::testing::Test {
protected:
  // Declared first because data is initialised from it, and because members are destroyed in
  // reverse order, so the directory outlives the host and the store opened inside it.
  ridod::testing::TempDir dir;
  std::filesystem::path data = dir.path() / "data";
  std::shared_ptr<blocks::BlockApp> app = std::make_shared<blocks::BlockApp>();
  std::shared_ptr<std::vector<FoundInstall>> found = std::make_shared<std::vector<FoundInstall>>();
  std::shared_ptr<blocks::PagePermit> permit = std::make_shared<blocks::PagePermit>();
  ridod::testing::PlantedManagedInstall planted;
  blocks::CacheBlockHost host;

  void SetUp() override {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    app->preview = blocks::make_preview(blocks::preview_app_identifier, dir.path() / "local", now, false);
    mount();
    std::filesystem::create_directories(dir.path() / "games" / "GTA6");
    // This name is also the folder marker and the process name in mount(), so the three have to
    // change together.
    write_bytes(dir.path() / "games" / "GTA6" / "game_scarlett_master.exe", "MZ");
    // canonical() fails on a missing path, so the folder is created first. The install id below is
    // computed from this resolved path, and found must carry the same string for the id to match.
    planted.game_root = std::filesystem::canonical(dir.path() / "games" / "GTA6");
    planted.slot_directory = planted.game_root.parent_path() / "GTA6-RIDOD";
    // Taken over the same text that is written to vantle.exe below, so the planted record agrees
    // with the file on disk.
    planted.runtime_sha256 = crypto::sha256_hex("vantle runtime");
    planted.install_id = blocks::game::installation_identifier("gta6", "pc", planted.game_root.string());
    write_bytes(planted.slot_directory / "Vantle" / "bin" / "vantle.exe", "vantle runtime");
    write_bytes(planted.slot_directory / "Vantle" / "cache" / "pipelines" / "a.bin", std::string(100, 'p'));
    ridod::testing::plant_managed_install(data, planted);
    found->push_back(FoundInstall{"pc", planted.game_root.string(), std::nullopt});

    PageInstallSources sources;
    sources.block_app = [app = app]() -> std::shared_ptr<const blocks::BlockApp> { return app; };
    sources.find_installs = [found = found](const content_rules::GameDescription&) { return *found; };
    sources.data_folder = data;
    sources.local_app_data = dir.path() / "appdata";
    host.neighbours = cache_neighbours_from(std::move(sources));
    auto store = blocks::open_cache_cleanup_store(data);
    ASSERT_TRUE(store);
    host.store = *store;
    host.named_locks = std::make_shared<async::NamedLockTable>();
    // Takes the place of the program's gate and refuses nothing itself: the caller gets the cache
    // permission group under account 1, with the install and generation the page named.
    host.admit = [this](const blocks::CachePageCall& page) -> Result<blocks::CacheAdmission, TaskError> {
      payload::Binding binding;
      binding.scope = payload::Scope{1, "gta6", page.install_id, std::nullopt};
      binding.generation = page.generation;
      return blocks::CacheAdmission{
          blocks::BlockCaller{binding, blocks::AdmissionCheck(permit), payload::PermissionGroup::cache}, nullptr};
    };
  }

  // Needs app->preview, which SetUp creates first. The page gets generation 1, the same number
  // read() sends.
  void mount() {
    content_rules::GameVersion version;
    version.versionId = "pc";
    version.folder.anyOf = {
        {content_rules::Marker{"game_scarlett_master.exe", content_rules::MarkerKind::file, std::nullopt}}};
    version.processNames = {"game_scarlett_master.exe"};
    auto release = std::make_shared<block_manifest::LoadedBlockRelease>();
    release->game_key = "gta6";
    release->release.game.sha256 = std::string(64, 'c');
    release->game.description.gameKey = "gta6";
    release->game.description.versions = {version};
    auto locked = app->preview->mount.lock();
    ASSERT_TRUE(locked);
    blocks::BlockMount page;
    page.game_key = "gta6";
    page.generation = 1;
    page.signed_release = std::move(release);
    **locked = std::move(page);
  }

  // The id is sent twice, as the page's install and as the request's argument, so the two agree in
  // these tests.
  Result<json::Value, TaskError> read(const std::string& install_id) {
    return blocks::dispatch_cache_block_call(
        host, blocks::CachePageCall{{"main", "ridod://localhost"}, 1, "", install_id},
        json::Value(json::Object{{"name", "cache.read"}, {"args", json::Object{{"installId", install_id}}}}));
  }
};

TEST_F(CacheInstallLookups, AReadFindsThePagesInstallAndItsRuntimeFolder) {
  auto answer = read(planted.install_id);
  ASSERT_TRUE(answer) << payload::task_error_word(answer.error());
  const auto& usage = answer->as_object();
  ASSERT_NE(usage.find("shaders"), nullptr) << json::to_text(*answer);
  // Nothing runs from the game folder here. The next test reads the same install with a process
  // running and gets false.
  EXPECT_EQ(*usage.find("canClear"), json::Value(true)) << json::to_text(*answer);
}

TEST_F(CacheInstallLookups, AGameRunningFromTheInstallMeansTheCacheIsInUse) {
  // A real program started from the game's folder.
  const auto exe = planted.game_root / "game_scarlett_master.exe";
  // SetUp already wrote a two-byte file under this name, so the copy would fail without
  // overwrite_existing.
  std::filesystem::copy_file("/bin/sleep", exe, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  // The argument makes sleep run for 30 seconds, so the process is still alive during the read.
  auto child = platform::start_child({exe, {"30"}, planted.game_root, {}});
  ASSERT_TRUE(child.has_value());
  auto answer = read(planted.install_id);
  // The child is stopped before the answer is checked, because a failing ASSERT leaves the test at
  // once and the process would run on for the rest of its 30 seconds.
  ASSERT_TRUE(child->terminate().has_value());
  ASSERT_TRUE(answer) << payload::task_error_word(answer.error());
  EXPECT_EQ(*answer->as_object().find("canClear"), json::Value(false)) << json::to_text(*answer);
}

TEST_F(CacheInstallLookups, AnInstallTheLibraryOrTheEngineDoesNotKnowIsRefused) {
  // No install of the page's game has this identifier.
  auto unknown = read(std::string(64, 'a'));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), TaskError::not_installed);
  // The library knows the install, the engine's records do not.
  std::filesystem::remove_all(data / "managed-slot-bindings");
  // This is the id the first test reads successfully, and the finder still reports its folder. The
  // error is therefore unavailable, not not_installed: the game is there but its record is gone.
  auto unrecorded = read(planted.install_id);
  ASSERT_FALSE(unrecorded);
  EXPECT_EQ(unrecorded.error(), TaskError::unavailable);
}

}  // namespace
}  // namespace ridod::program

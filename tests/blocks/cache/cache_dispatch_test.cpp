/*
 * Tests the cache block from the page call down to its helpers: the order of refusals, what a read
 * measures, what a clear removes, how the install's folders are resolved and when the cache counts
 * as in use. Page calls go through Install::call into dispatch_cache_block_call; the helpers are
 * called directly. The tables give each case a fresh Install over real temporary folders, and
 * `arrange`, where a table has one, breaks one thing before the call is made.
 */
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blocks/cache/cache_host.hpp"
#include "cache_install.hpp"
#include "core/json/json.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;
using cache_testing::call_of;
using cache_testing::Install;

constexpr std::string_view read_call = R"({"name":"cache.read","args":{"installId":"inst-1"}})";

// Several cases carry more than one fault, and the error shows which check comes first. With no
// store, the call's name and the page install are wrong too, yet the answer is `unavailable`, so
// the store is looked at before the call is.
TEST(CacheBlockCall, RefusesInItsOrder) {
  struct Case {
    std::string name;
    std::function<void(Install&)> arrange;
    std::string call;
    std::string page_install;
    TaskError expected;
    // Whether the call got as far as host.admit. Faults of form and a foreign install id must be
    // refused before that.
    bool admission_asked;
  };
  const std::string bad_name = R"({"name":"cache.nope","args":{"installId":"x"}})";
  const std::string other_install = R"({"name":"cache.read","args":{"installId":"inst-2"}})";
  // The 129-byte case also names inst-2, which is not the page's install. `invalid_params` instead
  // of `not_permitted` shows that the length is checked before the two ids are compared. The next
  // case revokes the permit as well, and the mismatch still answers first.
  const std::vector<Case> cases = {
      {"no store", [](Install& i) { i.host.store.reset(); }, bad_name, "", TaskError::unavailable, false},
      {"no lock table", [](Install& i) { i.host.named_locks.reset(); }, bad_name, "", TaskError::unavailable, false},
      {"unknown name", {}, bad_name, "", TaskError::invalid_params, false},
      {"missing argument", {}, R"({"name":"cache.clear","args":{"installId":"inst-1","target":"shaders"}})", "inst-1",
       TaskError::invalid_params, false},
      {"unknown target", {},
       R"({"name":"cache.clear","args":{"installId":"inst-1","target":"textures","requestId":"r"}})", "inst-1",
       TaskError::invalid_params, false},
      {"empty page install", {}, other_install, "", TaskError::invalid_params, false},
      {"page install of 129 bytes", {}, other_install, std::string(129, 'i'), TaskError::invalid_params, false},
      {"call for another install", [](Install& i) { i.permit->revoke_permit(); }, other_install, "inst-1",
       TaskError::not_permitted, false},
      {"admission refused",
       [](Install& i) {
         // Replaces the admission that counts, so it has to count for itself.
         i.host.admit = [&i](const CachePageCall&) -> Result<CacheAdmission, TaskError> {
           ++i.admissions;
           return fail(TaskError::not_logged_in);
         };
       },
       std::string(read_call), "inst-1", TaskError::not_logged_in, true},
      {"admission lapsed during the read", [](Install& i) { i.during_body = [&i] { i.permit->revoke_permit(); }; },
       std::string(read_call), "inst-1", TaskError::unavailable, true},
      {"another game's page",
       [](Install& i) {
         // Copied before the member is overwritten; calling i.host.admit from inside the new
         // function would call itself without end. The copy still counts.
         const auto admit = i.host.admit;
         i.host.admit = [admit](const CachePageCall& page) -> Result<CacheAdmission, TaskError> {
           auto admitted = admit(page);
           if (admitted) admitted->caller.binding.scope.game = "pbz";
           return admitted;
         };
       },
       std::string(read_call), "inst-1", TaskError::not_permitted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install install;
    if (c.arrange) c.arrange(install);
    auto answer = install.call(c.call, c.page_install);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.expected);
    EXPECT_EQ(install.admissions.load() > 0, c.admission_asked);
  }
  // A page install of 128 bytes is an install id.
  Install install;
  // With the 129-byte case this fixes the limit from both sides. The id stands in the call too,
  // since the two must match.
  const std::string long_id(128, 'i');
  EXPECT_TRUE(install.call(R"({"name":"cache.read","args":{"installId":")" + long_id + R"("}})", long_id));
}

// The files under shaders and pipelines/blobs count together as `shaders`: 3 + 2 = 5 bytes in 2
// files. The loose file pipelines/blobs.bin adds no bytes and shows only as skipped 1. dstorage is
// reported apart, with 4 bytes.
TEST(CacheBlockCall, ReadMeasuresBothCachesAndRemovesNothing) {
  Install install;
  write_bytes(install.runtime / "cache/shaders/a.bin", "abc");
  write_bytes(install.runtime / "cache/pipelines/blobs/b.bin", "bb");
  write_bytes(install.runtime / "cache/pipelines/blobs.bin", "x");
  write_bytes(install.runtime / "cache/dstorage/c.bin", "cccc");
  auto answer = install.call(read_call);
  ASSERT_TRUE(answer) << static_cast<int>(answer.error());
  EXPECT_EQ(json::to_text(*answer),
            R"({"canClear":true,"directStorage":{"bytes":4,"files":1,"limited":false,"skipped":0},)"
            R"("otherPipelineDirectory":false,"shaders":{"bytes":5,"files":2,"limited":false,"skipped":1}})");
  EXPECT_TRUE(stdfs::exists(install.runtime / "cache/shaders/a.bin"));
  EXPECT_TRUE(stdfs::exists(install.runtime / "cache/dstorage/c.bin"));

  // A running game does not refuse a read; the call still answers, and canClear turns false.
  install.in_use = true;
  auto busy = install.call(read_call);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->as_object().find("canClear")->as_bool(), false);

  // Beside another reader it reads; beside a clean-up it is busy.
  {
    auto shared = async::try_lock_named_shared(*install.host.named_locks, "gta6", "inst-1");
    ASSERT_TRUE(shared);
    EXPECT_TRUE(install.call(read_call));
  }
  // The shared lock ended with the block above, otherwise this try would fail. The exclusive one
  // lives to the end of the test, so the read below meets it.
  auto exclusive = async::try_lock_named_exclusive(*install.host.named_locks, "gta6", "inst-1");
  ASSERT_TRUE(exclusive);
  auto refused = install.call(read_call);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TaskError::busy);
}

// `direct_storage` in the call stands for the folder cache/dstorage. The clean-up is finished when
// the call returns, and the folder itself is gone, not just the file in it.
TEST(CacheBlockCall, ClearRunsTheCleanUpAndEndsWithItsView) {
  Install install;
  write_bytes(install.runtime / "cache/dstorage/c.bin", "cccc");
  auto answer =
      install.call(R"({"name":"cache.clear","args":{"installId":"inst-1","target":"direct_storage","requestId":"r-1"}})");
  ASSERT_TRUE(answer) << static_cast<int>(answer.error());
  EXPECT_EQ(answer->as_object().find("status")->as_string(), "succeeded");
  EXPECT_FALSE(stdfs::exists(install.runtime / "cache/dstorage"));
}

// Only a setting that leads to an existing folder other than the runtime's own cache/pipelines
// gives true. Relative values start at the runtime folder: `cache/pipelines` lands on the default
// and gives false, `elsewhere` gives true, and `nowhere` is never created and gives false.
TEST(CacheBlockCall, OtherPipelineDirectoryFollowsTheRuntimeSettings) {
  struct Case {
    std::string name;
    // Empty means that no settings file is written, unlike a file that lacks the setting.
    std::optional<std::string> settings;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"no settings file", std::nullopt, false},
      {"no setting", "[graphics]\nupscaler = fsr\n", false},
      {"default", "[graphics]\npipeline_cache_dir = default\n", false},
      {"the default folder named relatively", "pipeline_cache_dir = cache/pipelines\n", false},
      {"another existing folder", "pipeline_cache_dir = elsewhere\n", true},
      {"a missing folder", "pipeline_cache_dir = nowhere\n", false},
      {"the last line wins", "pipeline_cache_dir = elsewhere\npipeline_cache_dir = default\n", false},
      {"blank", "pipeline_cache_dir =  \n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install install;
    stdfs::create_directories(install.runtime / "cache/pipelines");
    stdfs::create_directories(install.runtime / "elsewhere");
    if (c.settings) write_bytes(install.runtime / "data/7952987A/settings.ini", *c.settings);
    EXPECT_EQ(names_other_pipeline_directory(stdfs::canonical(install.runtime)), c.expected);
  }
  // An absolute folder outside the runtime.
  Install install;
  stdfs::create_directories(install.temp / "outside");
  write_bytes(install.runtime / "data/7952987A/settings.ini",
              "pipeline_cache_dir = \"" + (install.temp / "outside").string() + "\"\n");
  EXPECT_TRUE(names_other_pipeline_directory(stdfs::canonical(install.runtime)));
}

// Breaks one step at a time. `not_installed` is for an install or slot folder that a lookup
// reports as absent; folders that are named but missing, linked or nested in each other give
// `unavailable`.
TEST(CacheResolution, FindsTheRuntimeFolderOrSaysWhyNot) {
  struct Case {
    std::string name;
    std::function<void(Install&, Scope&)> arrange;
    std::optional<TaskError> expected;
  };
  const std::vector<Case> cases = {
      {"resolves", {}, std::nullopt},
      {"another game", [](Install&, Scope& s) { s.game = "pbz"; }, TaskError::not_permitted},
      {"install lookup fails",
       [](Install& i, Scope&) {
         i.host.neighbours.find_page_install = [](const Scope&) -> Result<PageInstall, TaskError> {
           return fail(TaskError::not_installed);
         };
       },
       TaskError::not_installed},
      {"engine not ready",
       [](Install& i, Scope&) {
         i.host.neighbours.find_managed_slot = [](std::string_view) -> Result<ManagedSlotLookup, TaskError> {
           // The fields are, in order, engine ready, install known to it and slot folder; the
           // cases below turn them on one by one.
           return ManagedSlotLookup{false, false, std::nullopt};
         };
       },
       TaskError::unavailable},
      {"engine lacks the install",
       [](Install& i, Scope&) {
         i.host.neighbours.find_managed_slot = [](std::string_view) -> Result<ManagedSlotLookup, TaskError> {
           return ManagedSlotLookup{true, false, std::nullopt};
         };
       },
       TaskError::unavailable},
      {"no slot folder",
       [](Install& i, Scope&) {
         i.host.neighbours.find_managed_slot = [](std::string_view) -> Result<ManagedSlotLookup, TaskError> {
           return ManagedSlotLookup{true, true, std::nullopt};
         };
       },
       TaskError::not_installed},
      {"slot folder missing", [](Install& i, Scope&) { stdfs::remove_all(i.runtime); }, TaskError::unavailable},
      {"game root missing", [](Install& i, Scope&) { stdfs::remove_all(i.game); }, TaskError::unavailable},
      {"cache of the slot is a link",
       [](Install& i, Scope&) { stdfs::create_directory_symlink(i.temp.path(), i.runtime / "cache"); },
       TaskError::unavailable},
      {"slot inside the game root",
       [](Install& i, Scope&) {
         // The two roots may not overlap in either direction, or cleaning the slot could touch the
         // game's own files. `inner` is captured by value because the lookup runs after this
         // function has returned.
         const auto inner = i.game / "runtime";
         stdfs::create_directories(inner);
         i.host.neighbours.find_managed_slot = [inner](std::string_view) -> Result<ManagedSlotLookup, TaskError> {
           return ManagedSlotLookup{true, true, inner};
         };
       },
       TaskError::unavailable},
      {"game root inside the slot",
       [](Install& i, Scope&) {
         // Changing i.game is enough, since Install's page lookup reads the member when it is
         // called.
         const auto inner = i.runtime / "game";
         stdfs::create_directories(inner);
         i.game = inner;
       },
       TaskError::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install install;
    Scope page{1, "gta6", std::string("inst-1"), std::nullopt};
    if (c.arrange) c.arrange(install, page);
    auto resolved = resolve_gta6_data_progress_cache(install.host.neighbours, page);
    if (c.expected) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error(), *c.expected);
    } else {
      ASSERT_TRUE(resolved);
      // Canonical on both sides, because the temporary directory may itself be reached through a
      // link.
      EXPECT_EQ(resolved->runtime_folder, stdfs::canonical(install.runtime));
      EXPECT_EQ(resolved->game_root, stdfs::canonical(install.game));
      EXPECT_EQ(resolved->install_key, "inst-1");
    }
  }
}

// Doubt counts as busy: a running part, a check that fails and a check that is not wired all give
// the same answer. The caller sees `busy` even where the neighbour said `failed`.
TEST(CacheInUse, AnyRunningPartOrAFailingCheckIsBusy) {
  struct Case {
    std::string name;
    std::function<void(CacheNeighbours&)> arrange;
    bool busy;
  };
  const std::vector<Case> cases = {
      {"nothing runs", {}, false},
      {"runtime runs",
       [](CacheNeighbours& n) {
         n.is_game_runtime_running = [](const stdfs::path&) -> Result<bool, TaskError> { return true; };
       },
       true},
      {"runtime check fails",
       [](CacheNeighbours& n) {
         n.is_game_runtime_running = [](const stdfs::path&) -> Result<bool, TaskError> {
           return fail(TaskError::failed);
         };
       },
       true},
      {"game runs",
       [](CacheNeighbours& n) {
         n.check_game_not_running = [](std::string_view, const stdfs::path&) -> Result<void, TaskError> {
           return fail(TaskError::busy);
         };
       },
       true},
      {"a listed process runs",
       [](CacheNeighbours& n) {
         n.list_running_processes_by_name =
             [](const std::vector<std::string>&) -> Result<std::vector<std::uint32_t>, TaskError> {
           return std::vector<std::uint32_t>{12};
         };
       },
       true},
      {"process list fails",
       [](CacheNeighbours& n) {
         n.list_running_processes_by_name =
             [](const std::vector<std::string>&) -> Result<std::vector<std::uint32_t>, TaskError> {
           return fail(TaskError::failed);
         };
       },
       true},
      {"no process check wired", [](CacheNeighbours& n) { n.list_running_processes_by_name = nullptr; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install install;
    if (c.arrange) c.arrange(install.host.neighbours);
    auto resolved = resolve_gta6_data_progress_cache(install.host.neighbours, Scope{1, "gta6", "inst-1", std::nullopt});
    ASSERT_TRUE(resolved);
    auto answer = ensure_gta6_cache_not_in_use(install.host.neighbours, *resolved);
    EXPECT_EQ(!answer, c.busy);
    if (!answer) {
      EXPECT_EQ(answer.error(), TaskError::busy);
    }
  }
}

TEST(CacheBlockGate, TheSignedHostGateRefusesAPageOutsideTheMainView) {
  auto app = std::make_shared<BlockApp>();
  const auto admit = admit_through_block_host_gate(app, [] { return Instant{}; });
  // Each caller is wrong in one respect: the first is the main view with a foreign origin, the
  // second has the program's origin but another view name. Both parts have to match.
  for (const auto& caller : {CallerView{"main", "https://evil.example"}, CallerView{"other", "ridod://localhost"}}) {
    auto answer = admit(CachePageCall{caller, 1, std::string(64, '0'), "inst-1"});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), TaskError::not_permitted);
  }
  // Registered as the cache block's admission, the refusal ends the call.
  Install install;
  // Takes the place of Install's admission, which lets this same call through in the read test, so
  // the refusal comes from the gate. The block passes its error on unchanged.
  install.host.admit = admit;
  auto refused = install.call(read_call);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TaskError::not_permitted);
}

}  // namespace
}  // namespace ridod::blocks

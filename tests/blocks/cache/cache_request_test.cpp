/*
 * Runs cache clean-up requests over real folders and a real journal, mostly by calling
 * run_cache_clear_request directly. A request has its key, install folders and in-use state
 * checked, is accepted as a row with status `clearing`, walks the cache under the install's
 * exclusive lock and stores its final view. CacheWorld numbers the in-use checks, and its
 * `on_check` hook uses the numbers to change the world at a chosen moment on that path. Refusals
 * before the accept are errors and leave no row; a walk that stops early ends as `partial` with a
 * reason.
 */
#include "blocks/cache/cache_host.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "platform/fault_injection.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

constexpr std::string_view install_id = "inst-1";

// One GTA6 install with its managed runtime folder, the neighbours that
// know it, the cache clean-up store and the lock table of one program run.
struct CacheWorld {
  // Declared first because the paths below are built from it; it is also destroyed last, after the
  // host.
  TempDir temp;
  stdfs::path data = temp / "data";
  stdfs::path runtime = temp / "slot";
  stdfs::path game = temp / "game";
  // The admissions check this same permit, so revoking it also reaches a request that is already
  // running.
  std::shared_ptr<PagePermit> permit = std::make_shared<PagePermit>();
  std::atomic<bool> game_running{false};
  // Called at every in-use check (before the accept, then at each re-check).
  std::function<void(int)> on_check;
  // Counts over the life of the world, not per request, so a hook waiting for number 2 does not
  // fire again for a later request.
  std::atomic<int> checks{0};
  CacheBlockHost host;
  stdfs::path runtime_bin;

  CacheWorld() {
    stdfs::create_directories(data);
    stdfs::create_directories(runtime / "bin");
    stdfs::create_directories(game);
    runtime_bin = stdfs::canonical(runtime) / "bin";
    host.store = open_store();
    host.named_locks = std::make_shared<async::NamedLockTable>();
    host.neighbours.find_page_install = [this](const Scope& page) -> Result<PageInstall, TaskError> {
      if (page.install != std::optional<std::string>(install_id)) return fail(TaskError::not_installed);
      return PageInstall{std::string(install_id), game, {"GTA6.exe"}};
    };
    host.neighbours.find_managed_slot = [this](std::string_view) -> Result<ManagedSlotLookup, TaskError> {
      return ManagedSlotLookup{true, true, runtime};
    };
    host.neighbours.is_game_runtime_running = [this](const stdfs::path& bin) -> Result<bool, TaskError> {
      // The check is asked about the canonical path. An install that moves to another slot has to
      // be noticed before this point, or the comparison fails.
      EXPECT_EQ(bin, runtime_bin);
      const int n = ++checks;
      // This check never reports a running game itself. It gives the hook its turn, and a
      // `game_running` set there is seen by the process list later in the same round.
      if (on_check) on_check(n);
      return false;
    };
    host.neighbours.check_game_not_running = [](std::string_view game_key,
                                                const stdfs::path&) -> Result<void, TaskError> {
      EXPECT_EQ(game_key, "gta6");
      return ok;
    };
    host.neighbours.list_running_processes_by_name =
        [this](const std::vector<std::string>& names) -> Result<std::vector<std::uint32_t>, TaskError> {
      // The names are those given in the PageInstall above.
      EXPECT_EQ(names, std::vector<std::string>{"GTA6.exe"});
      if (game_running) return std::vector<std::uint32_t>{4242};
      return std::vector<std::uint32_t>{};
    };
    host.admit = [this](const CachePageCall&) -> Result<CacheAdmission, TaskError> { return admission(); };
  }

  std::shared_ptr<CacheStore> open_store() {
    auto store = open_cache_cleanup_store(data);
    EXPECT_TRUE(store);
    return store ? *store : nullptr;
  }

  CacheAdmission admission(std::string game_key = "gta6") const {
    Binding binding;
    binding.scope = Scope{7, std::move(game_key), std::string(install_id), std::nullopt};
    binding.login = 7;
    binding.generation = 3;
    binding.release_id = std::string(64, 'a');
    return CacheAdmission{BlockCaller{binding, AdmissionCheck(permit), PermissionGroup::cache}, nullptr};
  }

  // Goes past host.admit and the checks of the page call: the admission is made here and handed
  // in.
  Result<json::Value, TaskError> clear(std::string request_id, CacheScope target = CacheScope::shaders) {
    return run_cache_clear_request(host, CacheClearRequest{{std::string(install_id), target, std::move(request_id)},
                                                           admission()});
  }

  stdfs::path journal() const { return data / "cache-cleanups.json"; }
  void cache_file(const std::string& relative, std::string_view bytes) {
    write_bytes(runtime / "cache" / relative, bytes);
  }
};

// A missing key reads as null, so a comparison with json::Value() cannot tell the two apart. The
// reference points into `value`, which must outlive it.
const json::Value& member(const json::Value& value, std::string_view key) {
  static const json::Value none;
  const auto* found = value.as_object().find(key);
  return found ? *found : none;
}

// The `shaders` target covers cache/shaders and the blob folder under cache/pipelines: 3 + 5 + 2 =
// 10 bytes in 3 files. The shaders folder goes as a whole, while pipelines itself stays. Revision
// 1 is the final update after the accept at revision 0.
TEST(CacheClearRequest, RunsToItsFinalViewAndAnswersTheSameViewWhenRepeated) {
  CacheWorld world;
  world.cache_file("shaders/a.bin", "abc");
  world.cache_file("shaders/sub/b.bin", "bcdef");
  world.cache_file("pipelines/blobs0/c.bin", "cc");

  auto first = world.clear("req-1");
  ASSERT_TRUE(first) << static_cast<int>(first.error());
  EXPECT_EQ(member(*first, "status"), json::Value("succeeded"));
  EXPECT_EQ(member(*first, "revision"), json::Value(1));
  EXPECT_EQ(member(*first, "reason"), json::Value());
  EXPECT_EQ(json::to_text(member(*first, "removed")), R"({"bytes":10,"files":3,"limited":false,"skipped":0})");
  EXPECT_FALSE(stdfs::exists(world.runtime / "cache/shaders"));
  EXPECT_TRUE(stdfs::exists(world.runtime / "cache/pipelines"));

  // The journal holds the finished row in its declared key order.
  const auto journal = testing::read_bytes(world.journal());
  EXPECT_NE(journal.find(R"("status":"succeeded","removed":{"files":3,"bytes":10,"skipped":0,"limited":false},"reason":null)"),
            std::string::npos)
      << journal;

  // The same request again removes nothing and answers the stored view.
  world.cache_file("shaders/new.bin", "new");
  auto again = world.clear("req-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(stdfs::exists(world.runtime / "cache/shaders/new.bin"));

  // The same key for the other cache is another request.
  auto other_target = world.clear("req-1", CacheScope::direct_storage);
  ASSERT_FALSE(other_target);
  EXPECT_EQ(other_target.error(), TaskError::invalid_params);
}

// Opening the store creates no journal file, so its absence after the call shows that nothing was
// accepted.
TEST(CacheClearRequest, RefusalsBeforeTheAcceptWriteNoRow) {
  struct Case {
    std::string name;
    std::string request_id;
    std::function<void(CacheWorld&)> arrange;
    TaskError expected;
  };
  const std::vector<Case> cases = {
      {"empty key", "", {}, TaskError::invalid_params},
      {"65 characters", std::string(65, 'k'), {}, TaskError::invalid_params},
      {"full stop", "req.1", {}, TaskError::invalid_params},
      {"game running", "req-1", [](CacheWorld& w) { w.game_running = true; }, TaskError::busy},
      {"page no longer admitted", "req-1", [](CacheWorld& w) { w.permit->revoke_permit(); }, TaskError::unavailable},
      {"no lock table", "req-1", [](CacheWorld& w) { w.host.named_locks.reset(); }, TaskError::unavailable},
      {"no runtime slot",
       "req-1",
       [](CacheWorld& w) {
         w.host.neighbours.find_managed_slot = [](std::string_view) -> Result<ManagedSlotLookup, TaskError> {
           return ManagedSlotLookup{true, true, std::nullopt};
         };
       },
       TaskError::not_installed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CacheWorld world;
    world.cache_file("shaders/a.bin", "abc");
    if (c.arrange) c.arrange(world);
    auto answer = world.clear(c.request_id);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.expected);
    EXPECT_FALSE(stdfs::exists(world.journal()));
    EXPECT_TRUE(stdfs::exists(world.runtime / "cache/shaders/a.bin"));
  }
  // A key of 64 characters is a key.
  CacheWorld world;
  EXPECT_TRUE(world.clear(std::string(64, 'K')));
}

// Once a request is accepted, trouble in the walk is no longer an error: the call succeeds, and
// its view says `partial` and why.
TEST(CacheClearRequest, TheWalksAnswerBecomesTheReason) {
  struct Case {
    std::string name;
    std::function<void(CacheWorld&)> arrange;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"game started during the walk",
       [](CacheWorld& w) {
         for (int i = 0; i < 200; ++i) w.cache_file("shaders/f" + std::to_string(i), "1");
         // Checks: 1 before the accept, 2 before the walk, 3 at "shaders", 4 at the 128th entry.
         w.on_check = [&w](int n) { w.game_running = n >= 4; };
       },
       "game_running"},
      {"page lost its admission",
       [](CacheWorld& w) {
         for (int i = 0; i < 200; ++i) w.cache_file("shaders/f" + std::to_string(i), "1");
         w.on_check = [&w](int n) {
           if (n == 3) w.permit->revoke_permit();
         };
       },
       "scope_changed"},
      {"install moved to another slot",
       [](CacheWorld& w) {
         for (int i = 0; i < 200; ++i) w.cache_file("shaders/f" + std::to_string(i), "1");
         stdfs::create_directories(w.temp / "slot2");
         // Check 3 falls inside the walk. From then on the lookup names slot2, and a request
         // accepted for the first slot must stop.
         w.on_check = [&w](int n) {
           if (n != 3) return;
           const auto moved = w.temp / "slot2";
           w.host.neighbours.find_managed_slot = [moved](std::string_view) -> Result<ManagedSlotLookup, TaskError> {
             return ManagedSlotLookup{true, true, moved};
           };
         };
       },
       "scope_changed"},
      {"a folder beyond the depth limit",
       [](CacheWorld& w) {
         // Makes 49 nested folders, `shaders` and 48 below it, with the leaf beyond the depth at
         // which the walk gives up.
         std::string deep = "shaders";
         for (int i = 0; i < 48; ++i) deep += "/d";
         w.cache_file(deep + "/leaf.bin", "leaf");
       },
       "scan_limit"},
      {"a link left in place", [](CacheWorld& w) {
         // The link leads back to the temporary root, above the journal and the game folder, and
         // stays where it is. One entry left behind is enough to make the result partial.
         w.cache_file("shaders/a.bin", "a");
         stdfs::create_directory_symlink(w.temp.path(), w.runtime / "cache/shaders/link");
       },
       "entries_kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CacheWorld world;
    c.arrange(world);
    auto answer = world.clear("req-1");
    ASSERT_TRUE(answer) << static_cast<int>(answer.error());
    EXPECT_EQ(member(*answer, "status"), json::Value("partial"));
    EXPECT_EQ(member(*answer, "reason"), json::Value(c.reason));
  }
  // The game starting after 127 removed files keeps the count of what went.
  CacheWorld world;
  // One byte per file keeps both totals equal. The check at the 128th entry stops the walk, so 127
  // files are gone and 73 remain.
  for (int i = 0; i < 200; ++i) world.cache_file("shaders/f" + std::to_string(i), "1");
  world.on_check = [&world](int n) { world.game_running = n >= 4; };
  auto answer = world.clear("req-2");
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::to_text(member(*answer, "removed")), R"({"bytes":127,"files":127,"limited":false,"skipped":0})");

  // No cache folder at all: nothing to do, and that is success.
  CacheWorld empty;
  auto nothing = empty.clear("req-3");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(member(*nothing, "status"), json::Value("succeeded"));
  EXPECT_EQ(json::to_text(member(*nothing, "removed")), R"({"bytes":0,"files":0,"limited":false,"skipped":0})");

  // The runtime folder gone after the in-use check.
  CacheWorld vanished;
  vanished.cache_file("shaders/a.bin", "a");
  // Check 1 comes after the resolution has found the folder but before the accept. The request is
  // therefore still accepted, and the loss shows only in the walk.
  vanished.on_check = [&vanished](int n) {
    if (n == 1) stdfs::remove_all(vanished.runtime);
  };
  vanished.host.neighbours.find_managed_slot = [&vanished](std::string_view) -> Result<ManagedSlotLookup, TaskError> {
    return ManagedSlotLookup{true, true, vanished.runtime};
  };
  auto gone = vanished.clear("req-4");
  ASSERT_TRUE(gone) << static_cast<int>(gone.error());
  // The walk finds no runtime folder before it asks the re-check.
  EXPECT_EQ(member(*gone, "reason"), json::Value("read_or_write_failed"));
}

TEST(CacheClearRequest, TheInstallLockKeepsASecondCleanUpOut) {
  CacheWorld world;
  for (int i = 0; i < 10; ++i) world.cache_file("shaders/f" + std::to_string(i), "1");
  std::optional<Result<json::Value, TaskError>> second;
  std::optional<Result<json::Value, TaskError>> read_beside;
  bool asked = false;
  // At number 2 the first request holds the exclusive lock. Both nested calls run on the thread
  // that holds it, so they have to answer `busy` at once; waiting for the lock would never end.
  world.on_check = [&](int n) {
    if (n != 2 || asked) return;
    asked = true;
    // Inside the first clean-up's walk: another key for the same install.
    second = world.clear("req-2");
    read_beside = dispatch_cache_block_call(world.host, CachePageCall{{}, 3, "", std::string(install_id)},
                                            *json::from_text<json::Value>(R"({"name":"cache.read","args":{"installId":"inst-1"}})"));
  };
  auto first = world.clear("req-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(member(*first, "status"), json::Value("succeeded"));
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error(), TaskError::busy);
  ASSERT_TRUE(read_beside);
  ASSERT_FALSE(*read_beside);
  EXPECT_EQ(read_beside->error(), TaskError::busy);
  // Once the first has finished the lock is free again.
  EXPECT_TRUE(world.clear("req-3"));
}

// The first request is held in its page lookup, before the accept, while a second thread sends the
// same key. The waiter is released by the outcome of that preparation, not by the end of the
// clean-up.
TEST(CacheClearRequest, ARepeatWhileTheFirstIsPreparedWaitsForIt) {
  for (const bool first_refused : {false, true}) {
    SCOPED_TRACE(first_refused);
    CacheWorld world;
    world.cache_file("shaders/a.bin", "abc");
    std::thread joiner;
    std::optional<Result<json::Value, TaskError>> joined;
    const auto find = world.host.neighbours.find_page_install;
    world.host.neighbours.find_page_install = [&](const Scope& page) {
      if (!joiner.joinable()) {
        joiner = std::thread([&] { joined = world.clear("req-1"); });
        // Gives the joiner time to arrive and wait while nothing is accepted yet. The game is
        // marked as running only afterwards, in time for the in-use check that follows the lookup.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (first_refused) world.game_running = true;
      }
      return find(page);
    };
    auto first = world.clear("req-1");
    // `joined` is written by the other thread and may be read only after this.
    joiner.join();
    ASSERT_TRUE(joined);
    if (first_refused) {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error(), TaskError::busy);
      ASSERT_FALSE(*joined);
      // The waiter does not inherit the first one's `busy`: no row was accepted that it could
      // answer from.
      EXPECT_EQ(joined->error(), TaskError::unavailable);
    } else {
      ASSERT_TRUE(first);
      ASSERT_TRUE(*joined);
      // The waiter answers what it saw accepted: the same task, clearing.
      EXPECT_EQ(member(**joined, "operationId"), member(*first, "operationId"));
      EXPECT_EQ(member(**joined, "status"), json::Value("clearing"));
      EXPECT_EQ(member(**joined, "revision"), json::Value(0));
    }
  }
}

TEST(CacheClearRequest, AFinalUpdateThatCannotBeWrittenIsClosedAsInterruptedAtTheNextOpening) {
  CacheWorld world;
  world.cache_file("shaders/a.bin", "abc");
  platform::ScopedFaults faults;
  // The journal is replaced by a rename, so a failing rename leaves the accepted row on disk.
  // Check 1 would be too early, since the accept itself still has to be written then.
  world.on_check = [&](int n) {
    // After the accept: the journal can no longer be replaced.
    if (n == 2) platform::arm_fault(platform::FsOp::rename, world.journal(), 112, 10);
  };
  auto answer = world.clear("req-1");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), TaskError::failed);
  // Lifted here so that the calls below meet a journal that can be replaced again.
  platform::clear_faults();

  // The row stays "clearing" until the store is opened again.
  auto repeated = world.clear("req-1");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(member(*repeated, "status"), json::Value("clearing"));

  // Opening the store settles a row left at `clearing`. The host keeps using the old store until
  // it is handed the new one, so only the third call sees the change.
  auto reopened = world.open_store();
  ASSERT_TRUE(reopened);
  world.host.store = reopened;
  auto settled = world.clear("req-1");
  ASSERT_TRUE(settled);
  EXPECT_EQ(member(*settled, "status"), json::Value("partial"));
  EXPECT_EQ(member(*settled, "reason"), json::Value("interrupted"));
  // Higher than the 1 of a normal finish. The operation id is unchanged, so this is the same row
  // closed, not a new request.
  EXPECT_EQ(member(*settled, "revision"), json::Value(258));
  EXPECT_EQ(member(*settled, "operationId"), member(*repeated, "operationId"));
  // The walk's count never reached the journal, so the closed row reports zeros.
  EXPECT_EQ(json::to_text(member(*settled, "removed")), R"({"bytes":0,"files":0,"limited":false,"skipped":0})");
}

}  // namespace
}  // namespace ridod::blocks

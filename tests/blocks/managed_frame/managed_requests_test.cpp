// The managed block's requests beyond previews and confirmations, on real
// files: the task rows, the storage view of a GTA6 slot, the folders a page
// opens, the runtime components and their repairs, and the choice of a
// GTA6 slot.
#include <gtest/gtest.h>


#include "gta6_fixture.hpp"
#include "managed_request.hpp"
#include "../managed/managed_fixture.hpp"
#include "blocks/managed/frame/managed_service.hpp"
#include "blocks/managed/frame/storage_view.hpp"
#include "blocks/managed/frame/vantle_mods.hpp"
#include "blocks/managed/frame/vantle_paths.hpp"
#include "platform/process_list.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "games/slots/gta6_slot_claim.hpp"
#include "page_binding.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"

namespace ridod::managed {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::write_bytes;
using testing::FixtureInstall;
using frame_testing::error_code;
using frame_testing::Gta6Fixture;
using frame_testing::gta6_install;
using frame_testing::install_args;
using frame_testing::Page;
using frame_testing::ToggleFixture;

// Gives every file its own size, so a byte put in the wrong part shows in the sums. The caches
// make 300 + 200 = 500, the saves 50, and the runtime takes the rest: 1000 for the program plus 7
// and 9 for the two files in the saves folder that are no saves, 1016 in all.
TEST(ManagedStorage, CountsEachPartOnceAndAHardLinkedSaveOnce) {
  Gta6Fixture game;
  auto service = game.open();
  ASSERT_TRUE(service);
  // The slot has to be claimed before the storage request: the service finds the files through the
  // installation's slot, and without one the parts read as empty whatever lies on the disk.
  const auto slot = game.claim_adjacent();
  const auto vantle = slot / "Vantle";
  write_bytes(vantle / "bin" / "vantle.exe", std::string(1000, 'x'));
  write_bytes(vantle / "cache" / "shaders" / "a.bin", std::string(300, 's'));
  write_bytes(vantle / "cache" / "pipelines" / "b.bin", std::string(200, 'p'));
  write_bytes(vantle / "data" / "7952987A" / "saves" / "slot1.sav", std::string(50, 'v'));
  // Settings and program files are no saves.
  write_bytes(vantle / "data" / "7952987A" / "saves" / "settings.ini", std::string(7, 'i'));
  // The extension is in capitals on purpose. Were the match on program files to mind the case,
  // these 9 bytes would count as a save: localSaves would read 59 and the runtime 1007.
  write_bytes(vantle / "data" / "7952987A" / "saves" / "Helper.DLL", std::string(9, 'd'));
  std::filesystem::create_directories(vantle / "data" / "7952987A" / "storage");
  // A second name for the same file, in another folder of the player's data. A walk that adds up
  // names would give 100 bytes of saves, or let the 50 turn up again in the runtime as 1066. The
  // expected 50 and 1016 hold only if a file is known by its identity on disk.
  std::filesystem::create_hard_link(vantle / "data" / "7952987A" / "saves" / "slot1.sav",
                                    vantle / "data" / "7952987A" / "storage" / "same.sav");

  Page page("gta6", std::string(gta6_install));
  auto answer = dispatch_managed_block_call(*service, page.admit(), managed_request("managed.storage", install_args(gta6_install)));
  ASSERT_TRUE(answer) << json::to_text(answer.error());
  const auto& view = answer->as_object();
  // Reads one part as a pair of size and state. A null size becomes -1, so that a part without a
  // size can't be mistaken for one that was read and found empty, which is 0.
  const auto part = [&](const char* key) {
    const auto& value = view.find(key)->as_object();
    return std::make_pair(value.find("bytes")->is_null() ? -1 : static_cast<std::int64_t>(value.find("bytes")->as_unsigned()),
                          value.find("state")->as_string());
  };
  EXPECT_EQ(part("graphicsCache"), std::make_pair(std::int64_t{500}, std::string("complete")));
  EXPECT_EQ(part("localSaves"), std::make_pair(std::int64_t{50}, std::string("complete")));
  // The runtime holds what no other part counted: the program and the two
  // files the saves leave out.
  EXPECT_EQ(part("runtime"), std::make_pair(std::int64_t{1016}, std::string("complete")));
  // The two kinds of "nothing" side by side: the backups have no size to give, so null and
  // unknown, while no earlier slot to take over is a finished reading of 0 bytes.
  EXPECT_EQ(part("localBackups"), std::make_pair(std::int64_t{-1}, std::string("unknown")));
  EXPECT_EQ(part("previousRuntime"), std::make_pair(std::int64_t{0}, std::string("complete")));
  const auto& volume = view.find("targetVolume")->as_object();
  // The label is text shown to the player, Chinese for "target disk", and not the name of a real
  // volume, so the test can compare it on any machine.
  EXPECT_EQ(volume.find("label")->as_string(), "目标磁盘");
  EXPECT_TRUE(volume.find("freeBytes")->is_number());
}

// While a managed transaction of the installation is unfinished the
// runtime's files lie between two states: the runtime part has no size,
// the other parts are still counted.
TEST(ManagedStorage, TheRuntimeIsUnknownWhileATransactionIsUnfinished) {
  Gta6Fixture game;
  auto service = game.open();
  ASSERT_TRUE(service);
  const auto vantle = game.claim_adjacent() / "Vantle";
  write_bytes(vantle / "bin" / "vantle.exe", std::string(1000, 'x'));
  write_bytes(vantle / "cache" / "shaders" / "a.bin", std::string(300, 's'));
  Page page("gta6", std::string(gta6_install));
  // Sends a new storage request at each call and returns one part as JSON text. The same key can
  // thus be asked before and after the journal appears, and one comparison covers both size and
  // state.
  const auto part = [&](const char* key) {
    auto answer =
        dispatch_managed_block_call(*service, page.admit(), managed_request("managed.storage", install_args(gta6_install)));
    // A lambda that returns a value can't use ASSERT_TRUE, which returns nothing. The failure is
    // recorded here and the empty string returned below then fails the caller's comparison,
    // instead of reading a missing answer.
    EXPECT_TRUE(answer) << json::to_text(answer.error());
    if (!answer) return std::string();
    return json::to_text(*answer->as_object().find(key));
  };
  EXPECT_EQ(part("runtime"), R"({"bytes":1000,"state":"complete"})");
  // The folder of the installation's records is built by hand: data/managed-installs, the game,
  // then the SHA-256 of the installation id in hex. It must follow the service's own layout, or
  // the journal written below lands where nothing looks and the runtime stays "complete".
  const auto install_dir =
      game.home.path() / "data" / "managed-installs" / "gta6" / crypto::sha256_hex(std::string(gta6_install));
  write_bytes(install_dir / "active.json", "{}");
  EXPECT_EQ(part("runtime"), R"({"bytes":null,"state":"unknown"})");
  EXPECT_EQ(part("graphicsCache"), R"({"bytes":300,"state":"complete"})");
}

// The local backups part counts the folders the local saves list, in
// order, each file once across them and the other parts; a listing that
// fails leaves only that part unknown, with a slot or without one.
TEST(ManagedStorage, CountsTheLocalBackupFoldersTheLocalSavesList) {
  // One row per mix of known or unknown installation and listing that works or fails. In `bytes`,
  // -1 stands for a null size.
  struct Case {
    const char* what;
    std::string_view install;
    bool listed;
    std::int64_t bytes;
    const char* state;
  };
  // Where the listing works the sum is 40 + 30 = 70. The hard link to the first save would make it
  // 110 if files were counted by name. The installation's being unknown to the library changes
  // nothing about the backups, as rows one and three show.
  const Case cases[] = {
      {"listed, with a slot", gta6_install, true, 70, "complete"},
      {"not listed, with a slot", gta6_install, false, -1, "unknown"},
      {"listed, installation unknown to the library", "fedcba9876543210", true, 70, "complete"},
      {"not listed, installation unknown to the library", "fedcba9876543210", false, -1, "unknown"},
  };
  for (const auto& c : cases) {
    Gta6Fixture game;
    const auto backups = game.home.path() / "local-saves" / "snapshots" / "key";
    const auto profile = game.home.path() / "local-saves" / "snapshots" / "profile";
    write_bytes(backups / "snap-1" / "saves" / "slot1.sav", std::string(40, 'b'));
    write_bytes(profile / "snap-2" / "saves" / "slot2.sav", std::string(30, 'c'));
    // The same file twice is one backup.
    std::filesystem::create_hard_link(backups / "snap-1" / "saves" / "slot1.sav", profile / "snap-2" / "again.sav");
    std::vector<std::string> asked;
    auto hooks = game.hooks();
    // `asked` and the two folders are captured by reference and declared before the service, so
    // they outlive the hook stored in it. `listed` is copied.
    hooks.local_backup_folders = [&, listed = c.listed](const std::string& install)
        -> Result<std::vector<std::filesystem::path>, TaskError> {
      asked.push_back(install);
      if (!listed) return fail(TaskError::not_installed);
      // The third folder is never created. The part is still expected to be complete, so a listed
      // folder that doesn't exist counts as empty and not as something that couldn't be read.
      return std::vector<std::filesystem::path>{backups, profile, game.home.path() / "local-saves" / "missing"};
    };
    auto service = open_managed_service(game.home.path() / "data", std::move(hooks));
    ASSERT_TRUE(service) << c.what;
    // Just the known installation gets a slot and a save in it. Those 50 bytes belong to
    // localSaves and must not leak into the 70 of the backups; for the unknown installation
    // localSaves has no slot to read and is expected to be unknown.
    if (c.install == gta6_install) {
      const auto slot = game.claim_adjacent();
      write_bytes(slot / "Vantle" / "data" / "7952987A" / "saves" / "slot1.sav", std::string(50, 'v'));
    }
    Page page("gta6", std::string(c.install));
    auto answer = dispatch_managed_block_call(**service, page.admit(),
                                              managed_request("managed.storage", install_args(c.install)));
    ASSERT_TRUE(answer) << c.what << ": " << json::to_text(answer.error());
    const auto& part = answer->as_object().find("localBackups")->as_object();
    const auto* bytes = part.find("bytes");
    EXPECT_EQ(bytes->is_null() ? -1 : static_cast<std::int64_t>(bytes->as_unsigned()), c.bytes) << c.what;
    EXPECT_EQ(part.find("state")->as_string(), c.state) << c.what;
    // Comparing the whole list checks two things at once: the hook is asked a single time per
    // request, and with the installation the page named, even when the library doesn't know it.
    EXPECT_EQ(asked, std::vector<std::string>{std::string(c.install)}) << c.what;
    const auto& saves = answer->as_object().find("localSaves")->as_object();
    // The failing listing must not spread: the state expected for the saves depends on the
    // installation alone, not on `c.listed`.
    EXPECT_EQ(saves.find("state")->as_string(), c.install == gta6_install ? "complete" : "unknown") << c.what;
  }
}

// A backup that is a link is not followed: the part is partial.
TEST(ManagedStorage, ABackupFolderReachedThroughALinkIsPartial) {
  Gta6Fixture game;
  const auto real = game.home.path() / "elsewhere";
  write_bytes(real / "big.sav", std::string(500, 'x'));
  const auto backups = game.home.path() / "local-saves" / "snapshots" / "key";
  write_bytes(backups / "snap-1" / "a.sav", std::string(10, 'a'));
  std::filesystem::create_directory_symlink(real, backups / "snap-2");
  // Calls the measuring function directly, without a service. The set of identities is passed in
  // from outside so that several measurements can share it and not count a file twice.
  FileIdentities identities;
  // Just the 10 bytes of a.sav are counted. The 500 behind the link are left out, and `partial` is
  // what tells the page that the number is less than what the folder seems to hold.
  EXPECT_EQ(measure_backup_folders(std::vector<std::filesystem::path>{backups}, identities),
            (StoragePart{10, StorageState::partial}));
  // No list at all and an empty list differ: the first means the listing failed, so nothing is
  // known; the second means that there are no backups, which is a complete 0.
  EXPECT_EQ(measure_backup_folders(std::nullopt, identities), (StoragePart{std::nullopt, StorageState::unknown}));
  EXPECT_EQ(measure_backup_folders(std::vector<std::filesystem::path>{}, identities),
            (StoragePart{0, StorageState::complete}));
}

// Three ways to have nothing to show, which the page must be able to tell apart: a refusal with an
// error code, an installation without a slot (read and empty), and one the library can't find (an
// answer whose parts are unknown).
TEST(ManagedStorage, RefusesOtherGamesABusyInstallationAndAnswersUnknownWithoutOne) {
  Gta6Fixture game;
  auto service = game.open();
  ASSERT_TRUE(service);
  // The installation id is the right one and just the page's game differs, so the refusal below
  // can come from nothing but the game.
  Page pbz("pbz", std::string(gta6_install));
  auto refused = dispatch_managed_block_call(*service, pbz.admit(), managed_request("managed.storage", install_args(gta6_install)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), "not_permitted");

  Page page("gta6", std::string(gta6_install));
  {
    // Holds the installation as a writer would. The braces matter: the lock is released at their
    // end, and the request that follows would otherwise be busy as well.
    auto writer = service->locks->try_lock("gta6", std::string(gta6_install), TargetLockMode::exclusive);
    ASSERT_TRUE(writer);
    auto busy = dispatch_managed_block_call(*service, page.admit(), managed_request("managed.storage", install_args(gta6_install)));
    ASSERT_FALSE(busy);
    EXPECT_EQ(error_code(busy.error()), "busy");
  }
  // No slot yet: the slot's parts are empty and complete.
  auto fresh = dispatch_managed_block_call(*service, page.admit(), managed_request("managed.storage", install_args(gta6_install)));
  ASSERT_TRUE(fresh) << json::to_text(fresh.error());
  EXPECT_EQ(fresh->as_object().find("graphicsCache")->as_object().find("state")->as_string(), "complete");
  // Without a slot the answer still carries the targetVolume object, with its free space null. A
  // page may rely on the key but not on a number.
  EXPECT_TRUE(fresh->as_object().find("targetVolume")->as_object().find("freeBytes")->is_null());

  // An installation the library does not know: every part unknown.
  Page other("gta6", "fedcba9876543210");
  // The page is bound to the same unknown id it asks about, so the request is permitted and gets
  // as far as looking for the installation. Asking from the other page would end in not_permitted
  // instead.
  auto unknown = dispatch_managed_block_call(*service, other.admit(),
                                             managed_request("managed.storage", install_args("fedcba9876543210")));
  ASSERT_TRUE(unknown) << json::to_text(unknown.error());
  // All five parts are checked, the saves and backups included, since a 0 here would tell the
  // player that an installation nobody could read is empty.
  for (const char* key : {"runtime", "previousRuntime", "graphicsCache", "localSaves", "localBackups"}) {
    EXPECT_TRUE(unknown->as_object().find(key)->as_object().find("bytes")->is_null()) << key;
    EXPECT_EQ(unknown->as_object().find(key)->as_object().find("state")->as_string(), "unknown") << key;
  }
}

// Fifty nested folders go past the depth the walk allows. The 4 bytes near the top stay in the
// sum, the 2 bytes at the bottom are not reached, and the part says `partial` instead of failing
// or passing 4 off as the whole.
TEST(ManagedStorage, AFolderDeeperThanTheLimitMakesThePartPartialWithWhatWasCounted) {
  ridod::testing::TempDir home;
  write_bytes(home.path() / "cache" / "a.bin", "1234");
  auto deep = home.path() / "cache";
  for (int level = 0; level < 50; ++level) deep /= "d";
  write_bytes(deep / "far.bin", "12");
  FileIdentities identities;
  FolderTally tally;
  // The tally keeps a pointer to the caller's set, so the set has to be assigned before measuring
  // and live as long as the tally. It is declared first for that reason.
  tally.identities = &identities;
  measure_folder_tree(tally, home.path() / "cache", TallyMode::plain);
  EXPECT_EQ(tally.part(), (StoragePart{4, StorageState::partial}));
  // A folder that is missing below an existing root is read and empty.
  FolderTally missing;
  missing.identities = &identities;
  measure_folder_tree(missing, home.path() / "nothing-here", TallyMode::plain);
  EXPECT_EQ(missing.part(), (StoragePart{0, StorageState::complete}));
}

// The folder behind the link holds 4096 bytes, so following it would give 4100. Expected are the 4
// bytes that really lie in the part, and `partial` because an entry was passed over.
TEST(ManagedStorage, ALinkInsideAPartIsNotFollowed) {
  ridod::testing::TempDir home;
  write_bytes(home.path() / "outside" / "big.bin", std::string(4096, 'b'));
  write_bytes(home.path() / "cache" / "a.bin", "1234");
  std::filesystem::create_directory_symlink(home.path() / "outside", home.path() / "cache" / "link");
  FileIdentities identities;
  FolderTally tally;
  tally.identities = &identities;
  measure_folder_tree(tally, home.path() / "cache", TallyMode::plain);
  EXPECT_EQ(tally.part(), (StoragePart{4, StorageState::partial}));
}

// Follows an installation without a slot through the whole choice: the preview is blocked and
// offers a place, a wrong choice is refused, the right one claims the folder, and the same preview
// is then ready. `args` is reused unchanged, so the claim is what makes the difference.
TEST(ManagedSlotChoice, APreviewWithoutASlotOffersOneAndTheChoiceClaimsIt) {
  Gta6Fixture game;
  auto service = game.open();
  ASSERT_TRUE(service);
  Page page("gta6", std::string(gta6_install));
  json::Object args = install_args(gta6_install);
  args.insert_or_assign("intent", json::Value("install"));
  args.insert_or_assign("itemIds", json::Value(json::Array{json::Value("runtime")}));
  auto previewed = dispatch_managed_block_call(*service, page.admit(), managed_request("managed.preview", args));
  ASSERT_TRUE(previewed) << json::to_text(previewed.error());
  const auto& view = previewed->as_object();
  EXPECT_EQ(view.find("state")->as_string(), "blocked");
  // A blocked preview is still a successful answer and still carries a planId. That id is what the
  // choice below names, so the page needs no second request to get one.
  EXPECT_EQ(view.find("blockers")->as_array().at(0).as_object().find("kind")->as_string(), "slot_required");
  EXPECT_EQ(view.find("previousSlot"), nullptr);  // nothing to adopt
  const auto plan_id = view.find("planId")->as_string();
  const auto context = game.slot_context();
  ASSERT_TRUE(context);
  // The expected folder comes from the slot context and isn't spelled out, so the test compares
  // the offer with the same candidate the claim will use.
  const auto slot = context->adjacent.slot_folder();
  EXPECT_EQ(view.find("slot")->as_object().find("new")->as_object().find("folder")->as_string(), slot.string());
  EXPECT_FALSE(std::filesystem::exists(slot));  // a preview writes nothing

  // Reusing needs a slot to reuse.
  json::Object reuse;
  // There is no earlier slot here, so `reuse` can't be met. The refusal must not use up the plan:
  // the next choice names the same planId and succeeds.
  reuse.insert_or_assign("planId", json::Value(plan_id));
  reuse.insert_or_assign("reuse", json::Value(true));
  auto refused = dispatch_managed_block_call(*service, page.admit(), managed_request("host.choose-managed-slot", reuse));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), "invalid_params");

  json::Object choose;
  choose.insert_or_assign("planId", json::Value(plan_id));
  choose.insert_or_assign("reuse", json::Value(false));
  auto chosen = dispatch_managed_block_call(*service, page.admit(), managed_request("host.choose-managed-slot", choose));
  ASSERT_TRUE(chosen) << json::to_text(chosen.error());
  EXPECT_TRUE(chosen->is_null());
  // A claim leaves two records that have to agree: the marker in the slot folder, naming the
  // installation that owns it, and the installation's binding, naming the folder. Both are read
  // back, as one without the other would leave the slot half claimed.
  auto marker = games::read_gta6_slot_marker(slot);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->install_id, gta6_install);
  auto bound = games::load_slot_binding(*context);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->slot_folder(), slot);

  // The plan is spent; the next preview plans into the slot.
  auto again = dispatch_managed_block_call(*service, page.admit(), managed_request("host.choose-managed-slot", choose));
  ASSERT_FALSE(again);
  // The repeated choice finds no plan. A page that sends its choice twice therefore gets an error
  // and can't claim a second time.
  EXPECT_EQ(error_code(again.error()), "unavailable");
  auto planned = dispatch_managed_block_call(*service, page.admit(), managed_request("managed.preview", args));
  ASSERT_TRUE(planned) << json::to_text(planned.error());
  EXPECT_EQ(planned->as_object().find("state")->as_string(), "ready");
}

// A GTA6 install that brings a runtime component (the planner notes what
// it meets in the slot) starts the local saves' refresh once it has
// written; a plain mod install does not.
TEST(ManagedSlotChoice, ARuntimeInstallRefreshesTheLocalSavesOnceAndAModInstallNever) {
  // `refreshes` is the number of refreshes expected after the write. Both cases share the rest of
  // the road, so the mod install shows that the refresh isn't a side effect of writing as such.
  struct Case {
    const char* name;
    bool runtime_component;
    std::size_t refreshes;
  };
  for (const auto& c : {Case{"runtime", true, 1}, Case{"mod", false, 0}}) {
    SCOPED_TRACE(c.name);
    Gta6Fixture game;
    const auto slot = game.claim_adjacent();
    // A second fixture that serves just to write the item's archive. The installation under test
    // is `game`; the archive must still exist when the task is driven, so `archives` lives to the
    // end of the loop's body.
    FixtureInstall archives{FixtureInstall::Game::gta6};
    auto item = archives.write_item(c.name, "1.0", {{"mods/one.asi", c.name}});
    // Marks the entries as belonging to the mods of a GTA6 slot. The file given as "mods/one.asi"
    // is later expected at Vantle/mods/one.asi in the slot, not below the game's own folder.
    for (auto& entry : item.entries) entry.gta6_mod = true;
    PlannedOperation plan{{item}, FixtureInstall::select({item}), {}};
    // Apart from names and contents this note is the single difference between the two plans, and
    // so what the refresh has to depend on.
    if (c.runtime_component) plan.compatibility_note = CompatibilityNote{std::string(note_unverified), 1};
    std::size_t refreshes = 0;
    auto hooks = game.hooks();
    hooks.plan = [plan](const ManagedInstallContext&, const transfer::Request&, const PlanCaller&)
        -> Result<PlannedOperation, TaskError> { return plan; };
    hooks.refresh_local_saves = [&refreshes] { ++refreshes; };
    auto service = open_managed_service(game.home.path() / "data", hooks);
    ASSERT_TRUE(service);
    Page page("gta6", std::string(gta6_install));
    json::Object args = install_args(gta6_install);
    args.insert_or_assign("intent", json::Value("install"));
    args.insert_or_assign("itemIds", json::Value(json::Array{json::Value(c.name)}));
    auto previewed = dispatch_managed_block_call(**service, page.admit(), managed_request("managed.preview", args));
    ASSERT_TRUE(previewed) << json::to_text(previewed.error());
    ASSERT_EQ(previewed->as_object().find("state")->as_string(), "ready") << json::to_text(*previewed);
    json::Object apply;
    apply.insert_or_assign("planId", *previewed->as_object().find("planId"));
    apply.insert_or_assign("requestId", json::Value("r-1"));
    auto applied = dispatch_managed_block_call(**service, page.admit(), managed_request("managed.apply", apply));
    ASSERT_TRUE(applied) << json::to_text(applied.error());
    // The confirmation just queues the operation; the files are written when the tasks are driven
    // on the next line. A refresh at this point would read the saves before the slot has changed.
    EXPECT_EQ(refreshes, 0u) << "nothing is refreshed before the write";
    EXPECT_FALSE(drive_managed_tasks(**service));
    auto rows = (*service)->store->list_rows();
    ASSERT_TRUE(rows && rows->size() == 1u);
    EXPECT_EQ(rows->front().snapshot.state.status, payload::ManagedTaskStatus::succeeded);
    EXPECT_EQ(read_bytes(slot / "Vantle" / "mods" / "one.asi"), c.name);
    EXPECT_EQ(refreshes, c.refreshes);
    // The main window is told of the game in both cases, once, so this notice must not be tied to
    // the refresh.
    EXPECT_EQ(game.used, std::vector<std::string>{"gta6"});
  }
}

// A plug-in is not placed where the runtime would load the same mod a
// second time from the game's own LocalAppData, the folder the service's
// hook names (the Wine prefix's, for the user Wine runs as), whatever this
// process's own environment says.
TEST(ManagedSlotChoice, APlugInIsNotPlacedBesideTheSameModInTheGamesOwnLocalAppData) {
  // `players` is where the player's own copy lies and `ready` whether the preview may go ahead.
  struct Case {
    const char* name;
    std::string players;  // below the game's LocalAppData, empty: none
    bool ready;
  };
  // The middle row clashes with the item's mods/foo.asi. The last row has a file in the very same
  // folder under another name, so it is the same mod that blocks, not the mere presence of mods.
  const std::vector<Case> cases = {
      {"nothing there", "", true},
      {"the same mod", "vantle/mods/foo.asi", false},
      {"another mod", "vantle/mods/bar.asi", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gta6Fixture game;
    (void)game.claim_adjacent();
    // A prefix folder apart from the fixture's own `local_app_data`. The clash can be found only
    // by way of the hook set below.
    const auto local = game.home.path() / "prefix" / "drive_c" / "users" / "player" / "AppData" / "Local";
    // Created in the first case as well, so "nothing there" means a LocalAppData that exists and
    // holds no mods.
    std::filesystem::create_directories(local);
    if (!c.players.empty()) write_bytes(local / c.players, "the player's");
    FixtureInstall archives{FixtureInstall::Game::gta6};
    auto item = archives.write_item("foo", "1.0", {{"mods/foo.asi", "asi"}});
    for (auto& entry : item.entries) entry.gta6_mod = true;
    PlannedOperation plan{{item}, FixtureInstall::select({item}), {}};
    auto hooks = game.hooks();
    hooks.plan = [plan](const ManagedInstallContext&, const transfer::Request&, const PlanCaller&)
        -> Result<PlannedOperation, TaskError> { return plan; };
    hooks.local_app_data = [local]() -> std::optional<std::filesystem::path> { return local; };
    auto service = open_managed_service(game.home.path() / "data", hooks);
    ASSERT_TRUE(service);
    Page page("gta6", std::string(gta6_install));
    json::Object args = install_args(gta6_install);
    args.insert_or_assign("intent", json::Value("install"));
    args.insert_or_assign("itemIds", json::Value(json::Array{json::Value("foo")}));
    auto previewed = dispatch_managed_block_call(**service, page.admit(), managed_request("managed.preview", args));
    // A refusal may come as an error or as a preview that isn't ready. The test accepts either,
    // since what matters is that the plug-in can't be confirmed.
    const bool ready = previewed && previewed->as_object().find("state")->as_string() == "ready";
    EXPECT_EQ(ready, c.ready) << (previewed ? json::to_text(*previewed) : json::to_text(previewed.error()));
  }
}

// The new slot offered leaves room for the longest path the request's plan
// places: a path too long for any new slot leaves nothing to offer.
TEST(ManagedSlotChoice, TheNewSlotLeavesRoomForTheLongestPathThePlanPlaces) {
  // `longest` is the length of the longest path the plan places, none if the planner gives no such
  // length.
  struct Case {
    std::optional<std::uint64_t> longest;
    bool offered;
  };
  // 40 leaves room in a new slot, 250 leaves none at either place, and a plan that gives no length
  // must not be read as one too long.
  for (const auto& c : std::vector<Case>{{std::nullopt, true}, {40, true}, {250, false}}) {
    SCOPED_TRACE(c.longest ? std::to_string(*c.longest) : "none");
    Gta6Fixture game;
    auto hooks = game.hooks();
    std::vector<transfer::Request> planned;
    // The planner returns no items, just the length, so the offer can depend on nothing else in
    // the plan. It also keeps the request, to show what it was asked.
    hooks.plan = [&](const ManagedInstallContext&, const transfer::Request& request,
                     const PlanCaller&) -> Result<PlannedOperation, TaskError> {
      planned.push_back(request);
      PlannedOperation plan;
      plan.longest_placement = c.longest;
      return plan;
    };
    auto service = open_managed_service(game.home.path() / "data", std::move(hooks));
    ASSERT_TRUE(service);
    Page page("gta6", std::string(gta6_install));
    json::Object args = install_args(gta6_install);
    args.insert_or_assign("intent", json::Value("install"));
    args.insert_or_assign("itemIds", json::Value(json::Array{json::Value("runtime")}));
    auto previewed = dispatch_managed_block_call(**service, page.admit(), managed_request("managed.preview", args));
    // The planner has to be asked even though there is no slot to plan into, because the length
    // comes from it. It is asked once, also when the preview then fails.
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0].item_ids, (transfer::ItemIdSet{"runtime"}));
    if (!c.offered) {
      ASSERT_FALSE(previewed);
      EXPECT_EQ(error_code(previewed.error()), "unavailable");
      // Nothing was offered, so the checks of the offered folder below have nothing to read.
      continue;
    }
    ASSERT_TRUE(previewed) << json::to_text(previewed.error());
    const auto context = game.slot_context();
    ASSERT_TRUE(context);
    EXPECT_EQ(previewed->as_object().find("slot")->as_object().find("new")->as_object().find("folder")->as_string(),
              context->adjacent.slot_folder().string());
  }
}

// Goes through an adoption: a slot whose game folder is gone is offered beside a new one, its size
// is shown, and choosing it moves the ownership to this installation while the player's files stay
// in place.
TEST(ManagedSlotChoice, TheSlotAnotherInstallationLeftIsOfferedAndAdoptedOnReuse) {
  Gta6Fixture game;
  auto service = game.open();
  ASSERT_TRUE(service);
  // An earlier installation of a game folder since removed, bound to its
  // slot at the fallback place.
  const std::string earlier = "0123456789abcdef";
  const auto gone_root = game.home.path() / "games" / "GTA6-old";
  std::filesystem::create_directories(gone_root);
  auto earlier_context =
      games::build_slot_context(game.app_data, game.local_app_data, gone_root, earlier, games::SlotBuild::test);
  ASSERT_TRUE(earlier_context);
  // Claimed as the earlier installation would have done it, with its own context, so that marker
  // and binding bear its id. The game folder is removed after the claim, which is what leaves the
  // slot without a living installation.
  ASSERT_TRUE(games::claim_gta6_slot_folder(*earlier_context, earlier_context->fallback));
  write_bytes(earlier_context->fallback.slot_folder() / "Vantle" / "data" / "7952987A" / "saves" / "a.sav", "save");
  std::filesystem::remove_all(gone_root);

  Page page("gta6", std::string(gta6_install));
  json::Object args = install_args(gta6_install);
  args.insert_or_assign("intent", json::Value("install"));
  args.insert_or_assign("itemIds", json::Value(json::Array{json::Value("runtime")}));
  auto previewed = dispatch_managed_block_call(*service, page.admit(), managed_request("managed.preview", args));
  ASSERT_TRUE(previewed) << json::to_text(previewed.error());
  const auto& view = previewed->as_object();
  ASSERT_NE(view.find("previousSlot"), nullptr);
  // One plan serves both choices: the offer of the old slot repeats the view's own planId, and
  // `reuse` alone tells them apart when the page answers.
  EXPECT_EQ(view.find("previousSlot")->as_object().find("planId")->as_string(), view.find("planId")->as_string());
  EXPECT_EQ(view.find("slot")->as_object().find("previous")->as_object().find("folder")->as_string(),
            earlier_context->fallback.slot_folder().string());

  // The storage view counts the runtime the adoption would take over.
  auto storage = dispatch_managed_block_call(*service, page.admit(), managed_request("managed.storage", install_args(gta6_install)));
  ASSERT_TRUE(storage);
  // The 4 bytes are the text "save", the one file below the left slot's Vantle folder. The size
  // doesn't include what the claim itself wrote for the slot.
  EXPECT_EQ(storage->as_object().find("previousRuntime")->as_object().find("bytes")->as_unsigned(), 4u);
  {
    // While the earlier installation is being written its slot has no
    // size to give; the view still answers.
    auto writer = service->locks->try_lock("gta6", earlier, TargetLockMode::exclusive);
    // The lock is on the earlier installation, not on the page's own. Holding the page's own would
    // turn the whole request into busy, while this one may cost no more than a single part.
    ASSERT_TRUE(writer);
    auto held = dispatch_managed_block_call(*service, page.admit(),
                                            managed_request("managed.storage", install_args(gta6_install)));
    ASSERT_TRUE(held) << json::to_text(held.error());
    EXPECT_EQ(json::to_text(*held->as_object().find("previousRuntime")), R"({"bytes":null,"state":"unknown"})");
  }

  json::Object choose;
  choose.insert_or_assign("planId", view.find("planId")->as_string());
  choose.insert_or_assign("reuse", json::Value(true));
  auto chosen = dispatch_managed_block_call(*service, page.admit(), managed_request("host.choose-managed-slot", choose));
  ASSERT_TRUE(chosen) << json::to_text(chosen.error());
  const auto context = game.slot_context();
  auto bound = games::load_slot_binding(*context);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->slot_folder(), earlier_context->fallback.slot_folder());
  // The binding remembers whose slot it was, so an adopted slot can be told from one claimed
  // afresh.
  EXPECT_EQ(bound->previous_owner, earlier);
  // The marker has to change hands too. If it still named the earlier installation, folder and
  // binding would disagree on the owner.
  EXPECT_EQ(games::read_gta6_slot_marker(bound->slot_folder())->install_id, gta6_install);
  // The player's saves came along untouched.
  EXPECT_EQ(read_bytes(bound->slot_folder() / "Vantle" / "data" / "7952987A" / "saves" / "a.sav"), "save");
}

// Of the slots other installations left, the page is offered the one the
// player last played in (its saves changed last), never one without a save;
// what an adoption would take over is measured for the binding written last.
TEST(ManagedSlotChoice, TheSlotOfferedIsTheOneWhoseSavesChangedLast) {
  Gta6Fixture game;
  auto service = game.open();
  ASSERT_TRUE(service);
  // Taken once, so all the ages below are measured from the same moment and their order can't
  // shift while the test runs.
  const auto now = std::filesystem::file_time_type::clock::now();
  // Leaves the adjacent slot of a removed game folder with one save and
  // the given ages of that save and of the binding.
  const auto leave = [&](const std::string& install, const std::string& folder, const std::string& save,
                         std::chrono::minutes save_age, std::chrono::minutes binding_age) {
    const auto gone_root = game.home.path() / "games" / folder;
    std::filesystem::create_directories(gone_root);
    auto context =
        games::build_slot_context(game.app_data, game.local_app_data, gone_root, install, games::SlotBuild::test);
    EXPECT_TRUE(context);
    // The claim writes the binding, so its time can be set only after this. The same goes for the
    // save, whose time is set after its bytes are written.
    EXPECT_TRUE(games::claim_gta6_slot_folder(*context, context->adjacent));
    const auto saved = context->adjacent.slot_folder() / "Vantle" / "data" / "7952987A" / "saves" / "a.sav";
    write_bytes(saved, save);
    std::filesystem::last_write_time(saved, now - save_age);
    std::filesystem::last_write_time(games::slot_bindings_path(game.app_data, install), now - binding_age);
    std::filesystem::remove_all(gone_root);
    return std::make_pair(context->adjacent.slot_folder(), saved);
  };
  // The ages are crossed on purpose. This slot was played 60 minutes ago and bound 120 minutes
  // ago; the next was played 180 and bound 10 minutes ago. Ordering by saves picks this one,
  // ordering by bindings the other, so a mix-up of the two rules can't pass.
  const auto played = leave("aaaaaaaaaaaa0001", "GTA6-played", "save", std::chrono::minutes(60), std::chrono::minutes(120));
  const auto bound_later =
      leave("bbbbbbbbbbbb0002", "GTA6-bound-later", "longer save", std::chrono::minutes(180), std::chrono::minutes(10));

  Page page("gta6", std::string(gta6_install));
  json::Object args = install_args(gta6_install);
  args.insert_or_assign("intent", json::Value("install"));
  args.insert_or_assign("itemIds", json::Value(json::Array{json::Value("runtime")}));
  const auto offered_folder = [&]() -> std::optional<std::string> {
    auto answer = dispatch_managed_block_call(*service, page.admit(), managed_request("managed.preview", args));
    EXPECT_TRUE(answer) << json::to_text(answer.error());
    if (!answer) return std::nullopt;
    const auto* previous = answer->as_object().find("slot")->as_object().find("previous");
    // No offer shows in two ways that have to agree: `slot.previous` is there but null, and the
    // key `previousSlot` is missing altogether.
    if (previous->is_null()) {
      EXPECT_EQ(answer->as_object().find("previousSlot"), nullptr);
      return std::nullopt;
    }
    EXPECT_NE(answer->as_object().find("previousSlot"), nullptr);
    return previous->as_object().find("folder")->as_string();
  };
  EXPECT_EQ(offered_folder(), played.first.string());
  auto storage = dispatch_managed_block_call(*service, page.admit(), managed_request("managed.storage", install_args(gta6_install)));
  ASSERT_TRUE(storage);
  // 11 is the length of "longer save", the file in the slot bound last; the offered slot's "save"
  // would give 4. The storage view and the offer may thus speak of different slots.
  EXPECT_EQ(storage->as_object().find("previousRuntime")->as_object().find("bytes")->as_unsigned(), 11u);

  // Played since in the other slot: that one is offered now.
  std::filesystem::last_write_time(bound_later.second, now - std::chrono::minutes(5));
  // Its save is now 5 minutes old against 60, so the order turns. The offer is worked out again at
  // each preview and not kept from the first.
  EXPECT_EQ(offered_folder(), bound_later.first.string());
  // A slot without any save is no offer; with none left there is none.
  std::filesystem::remove(bound_later.second);
  // The binding and the slot folder are still there, just the save is gone, and that is enough for
  // the other slot to be offered again.
  EXPECT_EQ(offered_folder(), played.first.string());
  std::filesystem::remove(played.second);
  EXPECT_EQ(offered_folder(), std::nullopt);
}

// Taking the slot another installation left holds that installation too
// and looks at the offer again: while it is held the choice is busy, and an
// offer no longer the one shown (its saves played since) is refused without
// spending the plan, which holds again once the offer is back as shown.
TEST(ManagedSlotChoice, TakingTheLeftSlotHoldsItsInstallationAndFindsTheSameOfferAgain) {
  // The plan is tried three times with the same choice: while the earlier installation is held,
  // after its save has changed, and once the save is as shown. The first two must leave the plan
  // usable, or the third would fail as spent.
  Gta6Fixture game;
  auto service = game.open();
  ASSERT_TRUE(service);
  const std::string earlier = "0123456789abcdef";
  const auto gone_root = game.home.path() / "games" / "GTA6-old";
  std::filesystem::create_directories(gone_root);
  auto earlier_context =
      games::build_slot_context(game.app_data, game.local_app_data, gone_root, earlier, games::SlotBuild::test);
  ASSERT_TRUE(earlier_context);
  ASSERT_TRUE(games::claim_gta6_slot_folder(*earlier_context, earlier_context->fallback));
  const auto save = earlier_context->fallback.slot_folder() / "Vantle" / "data" / "7952987A" / "saves" / "a.sav";
  write_bytes(save, "save");
  // Remembered so that the exact time can be put back later. The offer is compared with what the
  // preview saw, and setting some other time close to it might not count as the same.
  const auto shown_time = std::filesystem::last_write_time(save);
  std::filesystem::remove_all(gone_root);

  Page page("gta6", std::string(gta6_install));
  json::Object args = install_args(gta6_install);
  args.insert_or_assign("intent", json::Value("install"));
  args.insert_or_assign("itemIds", json::Value(json::Array{json::Value("runtime")}));
  auto previewed = dispatch_managed_block_call(*service, page.admit(), managed_request("managed.preview", args));
  ASSERT_TRUE(previewed) << json::to_text(previewed.error());
  ASSERT_NE(previewed->as_object().find("previousSlot"), nullptr);
  json::Object choose;
  choose.insert_or_assign("planId", json::Value(previewed->as_object().find("planId")->as_string()));
  choose.insert_or_assign("reuse", json::Value(true));
  // Sends the very same request at each call, so the differing answers come from the state of the
  // disk and the locks alone.
  const auto take = [&] {
    return dispatch_managed_block_call(*service, page.admit(), managed_request("host.choose-managed-slot", choose));
  };
  const auto context = game.slot_context();
  ASSERT_TRUE(context);

  {
    // Adoption changes the other installation's slot, so it needs that one's lock as well as its
    // own. Without it, a write still running there could work on a slot that is changing hands.
    auto held = service->locks->try_lock("gta6", earlier, TargetLockMode::exclusive);
    ASSERT_TRUE(held);
    auto busy = take();
    ASSERT_FALSE(busy);
    EXPECT_EQ(error_code(busy.error()), "busy");
  }
  std::filesystem::last_write_time(save, shown_time + std::chrono::minutes(1));
  auto moved = take();
  ASSERT_FALSE(moved);
  EXPECT_EQ(error_code(moved.error()), "unavailable");
  // The refusal comes before anything is written: the installation still has no binding.
  EXPECT_FALSE(games::load_slot_binding(*context));

  // With the time back at its old value the offer equals the one shown, and the plan, not spent by
  // the refusals, can be used.
  std::filesystem::last_write_time(save, shown_time);
  auto taken = take();
  ASSERT_TRUE(taken) << json::to_text(taken.error());
  auto bound = games::load_slot_binding(*context);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->slot_folder(), earlier_context->fallback.slot_folder());
  EXPECT_EQ(bound->previous_owner, earlier);
}

// Picking a new slot while an old one is on offer also answers the question about the old one. The
// answer is kept on disk, so the offer doesn't come back, and the old slot itself is not touched.
TEST(ManagedSlotChoice, ANewSlotChosenOverTheLeftOneDeclinesItForGood) {
  Gta6Fixture game;
  auto service = game.open();
  ASSERT_TRUE(service);
  const std::string earlier = "0123456789abcdef";
  const auto gone_root = game.home.path() / "games" / "GTA6-old";
  std::filesystem::create_directories(gone_root);
  auto earlier_context =
      games::build_slot_context(game.app_data, game.local_app_data, gone_root, earlier, games::SlotBuild::test);
  ASSERT_TRUE(earlier_context);
  ASSERT_TRUE(games::claim_gta6_slot_folder(*earlier_context, earlier_context->fallback));
  const auto left_save = earlier_context->fallback.slot_folder() / "Vantle" / "data" / "7952987A" / "saves" / "a.sav";
  write_bytes(left_save, "save");
  std::filesystem::remove_all(gone_root);

  Page page("gta6", std::string(gta6_install));
  json::Object args = install_args(gta6_install);
  args.insert_or_assign("intent", json::Value("install"));
  args.insert_or_assign("itemIds", json::Value(json::Array{json::Value("runtime")}));
  auto preview = [&] {
    auto answer = dispatch_managed_block_call(*service, page.admit(), managed_request("managed.preview", args));
    EXPECT_TRUE(answer) << json::to_text(answer.error());
    return answer ? *answer : json::Value();
  };
  const auto offered = preview();
  ASSERT_NE(offered.as_object().find("previousSlot"), nullptr);
  const auto context = game.slot_context();
  ASSERT_TRUE(context);
  // The file that records the refusal. It is named after this installation, so another
  // installation may still be offered the slot.
  const auto marker = games::slot_declined_marker_path(game.app_data, gta6_install);
  EXPECT_FALSE(std::filesystem::exists(marker));  // offering writes nothing

  json::Object choose;
  choose.insert_or_assign("planId", offered.as_object().find("planId")->as_string());
  // The same value as for a plain new slot. It declines something here just because the plan had
  // an offer in it.
  choose.insert_or_assign("reuse", json::Value(false));
  auto chosen = dispatch_managed_block_call(*service, page.admit(), managed_request("host.choose-managed-slot", choose));
  ASSERT_TRUE(chosen) << json::to_text(chosen.error());
  EXPECT_EQ(read_bytes(marker), "declined");
  // The marker lies beside the bindings and outside the slot folder. Removing the binding and the
  // new slot further down therefore leaves it in place.
  EXPECT_EQ(marker.parent_path(), games::slot_bindings_path(game.app_data, gta6_install).parent_path());
  EXPECT_TRUE(games::slot_adoption_declined(*context));
  // The left runtime's preference is put back once; the new slot is bound.
  ASSERT_EQ(game.forgotten_runtimes.size(), 1u);
  EXPECT_EQ(game.forgotten_runtimes[0], earlier_context->fallback.slot_folder() / "Vantle");
  auto bound = games::load_slot_binding(*context);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->slot_folder(), context->adjacent.slot_folder());
  EXPECT_EQ(games::read_gta6_slot_marker(bound->slot_folder())->install_id, gta6_install);
  // The other installation's slot and its saves stay as they were.
  EXPECT_EQ(read_bytes(left_save), "save");
  EXPECT_EQ(games::read_gta6_slot_marker(earlier_context->fallback.slot_folder())->install_id, earlier);

  // Even with the new binding gone, the left slot is never offered again.
  std::filesystem::remove(games::slot_bindings_path(game.app_data, gta6_install));
  // The new slot has to go along with its binding. If either were left, the missing offer could be
  // explained by the slot the installation already has, and not by the marker.
  std::filesystem::remove_all(context->adjacent.slot_folder());
  auto adoption = games::find_adoptable_slot(*context);
  // A result that succeeded but holds no slot: "nothing to adopt" is a normal answer here, and an
  // error would mean that the search itself failed.
  ASSERT_TRUE(adoption);
  EXPECT_FALSE(*adoption);
  const auto again = preview();
  EXPECT_EQ(again.as_object().find("previousSlot"), nullptr);
  EXPECT_TRUE(again.as_object().find("slot")->as_object().find("previous")->is_null());
  // Still one entry: the preference was put back when the choice was made, and a later preview
  // must not do it again.
  EXPECT_EQ(game.forgotten_runtimes.size(), 1u);
}

// Calls the choosing functions directly. They are asked about three situations (no slot folder,
// both without saves, saves in one) and then about the length of a path at its limits.
TEST(ManagedSlotChoice, ExistingSlotsAndThePathBudgetDecideTheNewSlot) {
  Gta6Fixture game;
  auto context = game.slot_context();
  ASSERT_TRUE(context);
  // Neither exists: the adjacent place.
  auto first = games::choose_slot_for_install(*context);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->location, games::SlotLocation::adjacent);
  // Both exist with equal (no) save times: adjacent; only the fallback has
  // saves: fallback.
  for (const auto& candidate : {context->adjacent, context->fallback}) {
    ASSERT_TRUE(games::claim_gta6_slot_folder(*context, candidate));
    // Makes the slot look used but holds no save, so neither candidate has a save time yet and the
    // tie goes to the adjacent place.
    std::filesystem::create_directories(candidate.slot_folder() / "Vantle");
    // Each claim leaves a binding, which would answer the question of the slot by itself. With it
    // removed, just the folders and their saves are left to decide.
    std::filesystem::remove(games::slot_bindings_path(game.app_data, gta6_install));
  }
  EXPECT_EQ(games::choose_slot_for_install(*context)->location, games::SlotLocation::adjacent);
  // One save is enough to outweigh the preference for the adjacent place, which still exists and
  // is just as usable.
  write_bytes(context->fallback.slot_folder() / std::string(games::slot_saves_folder) / "one.sav", "1");
  EXPECT_EQ(games::choose_slot_for_install(*context)->location, games::SlotLocation::fallback);

  // 80 UTF-16 units for dir, name and "/Vantle" fit; 81 do not.
  struct Case {
    // `units` is the length of the slot path up to "/Vantle", `extra` the length of what is placed
    // below it.
    std::size_t units;
    std::uint64_t extra;
    bool fits;
  };
  // Two limits are at work. With nothing placed below, 80 passes and 81 doesn't. With 200 more, 80
  // fails although it passed before, while 49 still fits: 49 + 200 = 249 is allowed, 80 + 200 =
  // 280 is not.
  for (const auto& c : std::vector<Case>{{80, 0, true}, {81, 0, false}, {80, 200, false}, {49, 200, true}}) {
    games::SlotCandidate candidate;
    // The 10 units taken off are the fixed characters: 1 for the leading slash, 2 for "/b" and 7
    // for "/Vantle". For 80 this leaves 70 letters, and 1 + 70 + 2 + 7 is 80 again.
    candidate.dir = "/" + std::string(c.units - 10, 'a');  // "/a…" + "/b" + "/Vantle"
    candidate.name = "b";
    EXPECT_EQ(games::slot_fits_path_budget(candidate, c.extra), c.fits) << c.units << " " << c.extra;
  }
}

// Walks the repair request through its answers: refused for a bad size, done, busy, and the two
// faces of a missing login. The fixture's records of repairs and notices show which requests got
// as far as doing something.
TEST(ManagedRepair, ChecksItsArgumentsAnswersNeedloginAndTellsTheMainWindow) {
  Gta6Fixture game;
  auto service = game.open();
  ASSERT_TRUE(service);
  Page page("gta6", std::string(gta6_install));
  // `mib` is put into the request just when given, as the repair of vcruntime takes no size.
  // Leaving out the key is not the same as sending null or 0.
  const auto repair = [&](std::string_view kind, std::optional<std::uint32_t> mib) {
    json::Object args = install_args(gta6_install);
    args.insert_or_assign("kind", json::Value(std::string(kind)));
    if (mib) args.insert_or_assign("mib", json::Value(static_cast<std::uint64_t>(*mib)));
    return dispatch_managed_block_call(*service, page.admit(), managed_request("managed.repair", args));
  };
  auto wrong_size = repair("shaderheap", 4096);
  ASSERT_FALSE(wrong_size);
  EXPECT_EQ(error_code(wrong_size.error()), "invalid_params");

  auto heap = repair("shaderheap", 2048);
  ASSERT_TRUE(heap) << json::to_text(heap.error());
  EXPECT_EQ(heap->as_object().find("result")->as_string(), "done");
  EXPECT_TRUE(game.used.empty());  // only the runtime repair tells the main window

  auto runtime = repair("vcruntime", std::nullopt);
  ASSERT_TRUE(runtime);
  // The whole list in order: 2048 and the runtime, and nothing for 4096. The wrong size was thus
  // refused before any repair began.
  EXPECT_EQ(game.repairs, (std::vector<RepairKind>{RepairKind::shader_heap_2048, RepairKind::vc_runtime}));
  EXPECT_EQ(game.used, std::vector<std::string>{"gta6"});

  {
    // A shared hold is enough to turn the repair away, so it doesn't run beside a mere reader of
    // the installation either.
    auto held = service->locks->try_lock("gta6", std::string(gta6_install), TargetLockMode::shared);
    auto busy = repair("vcruntime", std::nullopt);
    ASSERT_FALSE(busy);
    EXPECT_EQ(error_code(busy.error()), "busy");
  }

  // Two switches that have to be told apart. The page's refusal alone gives an error with the code
  // not_logged_in; together with `signed_out` the request succeeds and says "needlogin", which the
  // page can act on.
  page.refusal = TaskError::not_logged_in;
  game.signed_out = true;
  auto needlogin = repair("vcruntime", std::nullopt);
  ASSERT_TRUE(needlogin);
  EXPECT_EQ(needlogin->as_object().find("result")->as_string(), "needlogin");
  // The page still refuses, and just the signed-out state is taken back, so the same request now
  // ends in an error.
  game.signed_out = false;
  auto refused = repair("vcruntime", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), "not_logged_in");
}

// The components of a GTA6 installation only, for the page's own
// installation, one read of an installation at a time; the answer is the
// environment record with every key, "installed" null when nothing is.
TEST(ManagedComponentsRequest, AnswersTheEnvironmentOfThePagesOwnGta6InstallationOneReadAtATime) {
  Gta6Fixture game;
  auto service = game.open();
  ASSERT_TRUE(service);
  const auto components = [&](const Page& page, std::string_view install) {
    return dispatch_managed_block_call(*service, page.admit(), managed_request("managed.components", install_args(install)));
  };
  // `page_install` is the installation the page is bound to and `asked` the one in the request.
  // They differ just in the second case.
  struct Refusal {
    const char* label;
    std::string game;
    std::string page_install;
    std::string asked;
    const char* code;
  };
  const std::string mine(gta6_install);
  // The third case is bound to the id it asks about, so it passes the check that stops the second
  // and fails later, when no installation is found. Hence not_installed and not not_permitted.
  for (const auto& refusal : {Refusal{"another game", "pbz", mine, mine, "not_permitted"},
                              Refusal{"another installation", "gta6", mine, "fedcba9876543210", "not_permitted"},
                              Refusal{"an installation nothing finds", "gta6", "fedcba9876543210", "fedcba9876543210",
                                      "not_installed"}}) {
    Page page(refusal.game, refusal.page_install);
    auto refused = components(page, refusal.asked);
    ASSERT_FALSE(refused) << refusal.label;
    EXPECT_EQ(error_code(refused.error()), refusal.code) << refusal.label;
  }
  // None of the three refusals read the machine's components; the checks come before the costly
  // and telling part.
  EXPECT_TRUE(game.component_reads.empty());

  Page page("gta6", mine);
  {
    // The lock is a shared one, and still the request is busy: two reads of the same installation
    // don't run side by side.
    auto reader = service->locks->try_lock("gta6", mine, TargetLockMode::shared);
    ASSERT_TRUE(reader);
    auto busy = components(page, mine);
    ASSERT_FALSE(busy);
    EXPECT_EQ(error_code(busy.error()), "busy");
  }
  game.environment.vc_runtime = payload::ComponentState::missing;
  game.environment.shader_heap.state = "not_needed";
  auto answered = components(page, mine);
  ASSERT_TRUE(answered) << json::to_text(answered.error());
  // Compares the full text, so a key that is missing or added fails the test as surely as a wrong
  // value. `mib` and `installed` must be there as null.
  EXPECT_EQ(json::to_text(*answered),
            R"({"d3d12Core":"unknown","installed":null,"shaderHeap":{"mib":null,"state":"not_needed"},)"
            R"("vcRuntime":"missing"})");
  // One read in all: the busy request before it never reached the machine.
  EXPECT_EQ(game.component_reads, std::vector<std::string>{mine});

  // A page that went away meanwhile hears nothing of the machine.
  page.mounted = false;
  auto gone = components(page, mine);
  ASSERT_FALSE(gone);
  EXPECT_EQ(error_code(gone.error()), "unavailable");
}

// Asks for a folder that doesn't exist yet, for one that does, for the game's own folder, and for
// a link. What counts is the list of folders really handed to the opener, compared at the end.
TEST(ManagedOpen, OpensOnlyRealFoldersOfTheInstallation) {
  Gta6Fixture game;
  auto service = game.open();
  ASSERT_TRUE(service);
  const auto slot = game.claim_adjacent();
  Page page("gta6", std::string(gta6_install));
  const auto open = [&](std::string_view target) {
    json::Object args = install_args(gta6_install);
    args.insert_or_assign("target", json::Value(std::string(target)));
    return dispatch_managed_block_call(*service, page.admit(), managed_request("managed.open", args));
  };
  // The slot is claimed but its mods folder isn't there. The request fails and doesn't create the
  // folder, which the test makes itself before asking again.
  auto missing = open("mods");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_code(missing.error()), "unavailable");
  std::filesystem::create_directories(slot / "Vantle" / "mods");
  auto mods = open("mods");
  ASSERT_TRUE(mods) << json::to_text(mods.error());
  EXPECT_TRUE(mods->is_object());
  auto folder = open("folder");
  ASSERT_TRUE(folder);
  // A link where the logs belong is never opened.
  std::filesystem::create_directory_symlink(game.home.path(), slot / "Vantle" / "logs");
  auto linked = open("logs");
  ASSERT_FALSE(linked);
  // Two entries for four requests. "folder" stands for the game's root and not the slot, and
  // neither the missing folder nor the link got as far as being opened.
  EXPECT_EQ(game.opened, (std::vector<std::filesystem::path>{slot / "Vantle" / "mods", game.root}));
}

// Queues two operations without driving the tasks, then reads them back as a whole and one by one.
// A page bound to one installation can't read the rows of another.
TEST(ManagedState, AnswersThePagesRowsAndOneOperation) {
  FixtureInstall install;
  auto item = install.write_item("alpha", "1.0", {{"a.pak", "alpha"}});
  ManagedServiceHooks hooks;
  hooks.find_install_root = [root = install.root()](const Scope&) -> Result<std::filesystem::path, TaskError> {
    return root;
  };
  hooks.plan = [item](const ManagedInstallContext&, const transfer::Request&, const PlanCaller&) -> Result<PlannedOperation, TaskError> {
    return PlannedOperation{{item}, FixtureInstall::select({item}), {}};
  };
  auto service = open_managed_service(install.home() / "data", hooks);
  ASSERT_TRUE(service);
  Page page("pbz", "install-1");
  json::Object args = install_args("install-1");
  args.insert_or_assign("intent", json::Value("install"));
  args.insert_or_assign("itemIds", json::Value(json::Array{json::Value("alpha")}));
  std::vector<std::string> operations;
  // Each round needs its own preview, since a confirmation uses up its plan, and its own request
  // id, since a repeated id would answer with the first operation again.
  for (const char* request_id : {"r-1", "r-2"}) {
    auto previewed = dispatch_managed_block_call(**service, page.admit(), managed_request("managed.preview", args));
    ASSERT_TRUE(previewed) << json::to_text(previewed.error());
    json::Object apply;
    apply.insert_or_assign("planId", *previewed->as_object().find("planId"));
    apply.insert_or_assign("requestId", json::Value(request_id));
    auto applied = dispatch_managed_block_call(**service, page.admit(), managed_request("managed.apply", apply));
    ASSERT_TRUE(applied) << json::to_text(applied.error());
    operations.push_back(applied->as_object().find("operationId")->as_string());
  }
  auto all = dispatch_managed_block_call(**service, page.admit(), managed_request("managed.state", install_args("install-1")));
  ASSERT_TRUE(all) << json::to_text(all.error());
  EXPECT_EQ(all->as_object().find("tasks")->as_array().size(), 2u);
  json::Object one = install_args("install-1");
  // The second operation is asked for, so an answer that just returned the first row would be
  // noticed.
  one.insert_or_assign("operationId", json::Value(operations[1]));
  auto single = dispatch_managed_block_call(**service, page.admit(), managed_request("managed.state", one));
  ASSERT_TRUE(single);
  const auto& tasks = single->as_object().find("tasks")->as_array();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].as_object().find("operationId")->as_string(), operations[1]);
  // The page is still the one bound to "install-1". The refusal rests on that binding, whether or
  // not "install-2" has rows.
  auto other = dispatch_managed_block_call(**service, page.admit(), managed_request("managed.state", install_args("install-2")));
  ASSERT_FALSE(other);
  EXPECT_EQ(error_code(other.error()), "not_permitted");
}

// ---- Toggles of vantle plug-in files -------------------------------------------------------

TEST(ManagedToggle, ListsThePlugInFilesOfTheVantleFolders) {
  ToggleFixture f;
  const auto list = f.list();
  ASSERT_TRUE(list.is_object());
  struct Row {
    const char* file;
    const char* display;
    const char* state;
    bool toggleable;
    const char* root;
  };
  // The suffix is recognised in any case and cut from the shown name, whose own letters stay as
  // they are. a.asi and A.ASI are two rows, as they lie in different folders. b.dll can't be
  // toggled: with a second name for the file, renaming this one wouldn't settle whether it is in
  // use.
  const std::vector<Row> rows = {
      {"Effects.ASI.DISABLED", "Effects.ASI", "disabled", true, "vantle-mods"},
      {"a.asi", "a.asi", "enabled", true, "vantle-mods"},
      {"b.dll", "b.dll", "unknown", false, "vantle-mods"},  // a second link
      {"A.ASI", "A.ASI", "enabled", true, "vantle-bin-mods"},
  };
  const auto& items = list.as_object().find("items")->as_array();
  // The count is checked first, so a file listed that shouldn't be is caught too; the loop below
  // would notice just the missing ones.
  ASSERT_EQ(items.size(), rows.size()) << json::to_text(list);
  for (const auto& expected : rows) {
    SCOPED_TRACE(expected.file);
    const auto* row = ToggleFixture::item(list, expected.file);
    ASSERT_NE(row, nullptr) << json::to_text(list);
    EXPECT_EQ(row->find("displayName")->as_string(), expected.display);
    EXPECT_EQ(row->find("state")->as_string(), expected.state);
    EXPECT_EQ(row->find("toggleable")->as_bool(), expected.toggleable);
    EXPECT_EQ(row->find("location")->as_object().find("root")->as_string(), expected.root);
    EXPECT_EQ(row->find("source")->as_string(), "user");
  }
  // The rows come sorted by their ids, whichever folder they lie in.
  for (std::size_t i = 1; i < items.size(); ++i) {
    // Strictly less, so this also shows that no two rows share an id.
    EXPECT_LT(items[i - 1].as_object().find("id")->as_string(), items[i].as_object().find("id")->as_string());
  }
  // The revision is stable, and one file renamed moves it.
  EXPECT_EQ(f.list().as_object().find("revision")->as_string(), list.as_object().find("revision")->as_string());
  // A file of the second folder is renamed, which shows that the revision covers both folders and
  // the state of the files, and not just the first folder.
  std::filesystem::rename(f.vantle / "bin" / "mods" / "A.ASI", f.vantle / "bin" / "mods" / "A.ASI.disabled");
  EXPECT_NE(f.list().as_object().find("revision")->as_string(), list.as_object().find("revision")->as_string());
}

// The whole road of a toggle: preview, inspection, confirmation, the row, a repeated confirmation,
// and enabling again. Unlike an installation, the file is renamed by the time the confirmation
// answers; no tasks are driven here.
TEST(ManagedToggle, DisablingAPlugInWithAFallbackCopyRenamesItAndFinishesTheRow) {
  ToggleFixture f;
  const auto list = f.list();
  const auto revision = list.as_object().find("revision")->as_string();
  const auto id = ToggleFixture::item(list, "a.asi")->find("id")->as_string();
  // A.ASI in bin/mods is the same plug-in as a.asi in mods, as names are compared without regard
  // to case. With a.asi disabled the runtime may still load this one, hence the warning below.
  const auto copy = ToggleFixture::item(list, "A.ASI")->find("id")->as_string();
  auto previewed = f.preview("disable", id, revision);
  ASSERT_TRUE(previewed) << json::to_text(previewed.error());
  const auto& view = previewed->as_object();
  // Ready in spite of the warning: a fallback copy is something the player is told, not something
  // that blocks the change.
  EXPECT_EQ(view.find("state")->as_string(), "ready");
  const auto& summary = view.find("summary")->as_object();
  EXPECT_EQ(summary.find("fallbackCopy")->as_object().find("id")->as_string(), copy);
  const auto& change = summary.find("modChanges")->as_array().at(0).as_object();
  EXPECT_EQ(change.find("from")->as_string(), "enabled");
  EXPECT_EQ(change.find("to")->as_string(), "disabled");
  const auto& warning = view.find("warnings")->as_array().at(0).as_object();
  EXPECT_EQ(warning.find("kind")->as_string(), "fallback_copy");
  EXPECT_EQ(warning.find("itemIds")->as_array(), (json::Array{json::Value(id), json::Value(copy)}));
  EXPECT_TRUE(std::filesystem::exists(f.vantle / "mods" / "a.asi"));  // a preview writes nothing

  // The inspection before the confirmation shows the same plan.
  json::Object inspect;
  inspect.insert_or_assign("planId", *view.find("planId"));
  inspect.insert_or_assign("requestId", json::Value("request-1"));
  auto inspected = dispatch_managed_block_call(*f.service, f.page.admit(), managed_request("host.inspect-managed", inspect));
  ASSERT_TRUE(inspected) << json::to_text(inspected.error());
  EXPECT_EQ(inspected->as_object().find("kind")->as_string(), "confirm");
  EXPECT_EQ(inspected->as_object().find("intent")->as_string(), "disable");
  // The inspection returns the very view of the preview and doesn't spend the plan, which the
  // confirmation below still needs.
  EXPECT_EQ(*inspected->as_object().find("view"), *previewed);

  auto applied = f.apply(*previewed, "request-1");
  ASSERT_TRUE(applied) << json::to_text(applied.error());
  EXPECT_FALSE(std::filesystem::exists(f.vantle / "mods" / "a.asi"));
  // The contents are compared as well as the name, to show that the file was renamed and not
  // written anew with something else.
  EXPECT_EQ(read_bytes(f.vantle / "mods" / "a.asi.disabled"), "plug-in a");
  EXPECT_EQ(f.used, std::vector<std::string>{"gta6"});
  json::Object read = install_args(gta6_install);
  read.insert_or_assign("operationId", *applied->as_object().find("operationId"));
  auto rows = dispatch_managed_block_call(*f.service, f.page.admit(), managed_request("managed.state", read));
  ASSERT_TRUE(rows);
  const auto& task = rows->as_object().find("tasks")->as_array().at(0);
  const auto* status = task.as_object().find("status");
  ASSERT_NE(status, nullptr) << json::to_text(task);
  EXPECT_EQ(status->as_string(), "succeeded");
  // The same request id answers the same operation; the plan is spent.
  auto again = f.apply(*previewed, "request-1");
  ASSERT_TRUE(again);
  // A page that lost the answer may send the same request again. It gets the operation already
  // made, although the plan is spent and the file no longer has its old name; a new request id has
  // no such claim.
  EXPECT_EQ(*again, *applied);
  auto spent = f.apply(*previewed, "request-2");
  ASSERT_FALSE(spent);
  // Enabling it again takes the name back.
  const auto after = f.list();
  // The row is looked up again under the new name, and the revision is read again too, since the
  // rename has changed it. The values from the first list would be refused as out of date.
  const auto disabled = ToggleFixture::item(after, "a.asi.disabled")->find("id")->as_string();
  auto enable = f.preview("enable", disabled, after.as_object().find("revision")->as_string());
  ASSERT_TRUE(enable) << json::to_text(enable.error());
  ASSERT_TRUE(f.apply(*enable, "request-3"));
  EXPECT_EQ(read_bytes(f.vantle / "mods" / "a.asi"), "plug-in a");
}

// Runs refusals against one unchanged folder, so all cases can share one list and one revision.
// The code tells a malformed request from one that doesn't fit the files, and the reason says what
// the page can do about it.
TEST(ManagedToggle, RefusesWhatTheListNoLongerShowsOrCannotBeToggled) {
  ToggleFixture f;
  // Both names of the same plug-in exist. Disabling c.asi would have to take the name of the old
  // file, which would be lost.
  write_bytes(f.vantle / "bin" / "mods" / "c.asi", "c");
  write_bytes(f.vantle / "bin" / "mods" / "c.asi.disabled", "old c");
  const auto list = f.list();
  const auto revision = list.as_object().find("revision")->as_string();
  const auto id_of = [&](std::string_view file) { return ToggleFixture::item(list, file)->find("id")->as_string(); };
  struct Case {
    std::string name;
    std::string intent;
    std::string id;
    std::string revision;
    std::string code;
    std::string reason;
  };
  std::string upper = revision;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // The first three are wrong in form: an intent that is no toggle, 63 digits in place of 64, and
  // 64 characters with a "g" that is no hex digit. They give invalid_params without a reason. The
  // rest are well formed but don't match the list, so they give unavailable: a reload of the list
  // helps with plan_changed, but not with target_exists.
  const std::vector<Case> cases = {
      {"install intent", "install", id_of("a.asi"), revision, "invalid_params", ""},
      {"short revision", "disable", id_of("a.asi"), revision.substr(1), "invalid_params", ""},
      {"not hex", "disable", id_of("a.asi"), "g" + revision.substr(1), "invalid_params", ""},
      {"stale revision", "disable", id_of("a.asi"), std::string(64, 'a'), "unavailable", "plan_changed"},
      {"upper-case revision is another revision", "disable", id_of("a.asi"), upper, "unavailable", "plan_changed"},
      {"already disabled", "disable", id_of("Effects.ASI.DISABLED"), revision, "unavailable", "plan_changed"},
      {"already enabled", "enable", id_of("a.asi"), revision, "unavailable", "plan_changed"},
      {"not toggleable", "disable", id_of("b.dll"), revision, "unavailable", "plan_changed"},
      {"not listed", "disable", std::string(64, '0'), revision, "unavailable", "plan_changed"},
      {"target exists", "disable", id_of("c.asi"), revision, "unavailable", "target_exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = f.preview(c.intent, c.id, c.revision);
    ASSERT_FALSE(answer);
    EXPECT_EQ(error_code(answer.error()), c.code);
    // Malformed requests carry no reason at all. The missing key is read as an empty string, so
    // one comparison serves all cases.
    const auto* reason = answer.error().as_object().find("reason");
    EXPECT_EQ(reason != nullptr ? reason->as_string() : std::string(), c.reason);
  }
  EXPECT_TRUE(std::filesystem::exists(f.vantle / "bin" / "mods" / "c.asi"));
}

// The name alone must not decide what gets renamed. Between preview and confirmation another file
// takes the name a.asi, and the confirmation has to notice and leave it alone.
TEST(ManagedToggle, AFileReplacedBetweenPlanAndApplyIsNotRenamed) {
  ToggleFixture f;
  const auto list = f.list();
  auto previewed = f.preview("disable", ToggleFixture::item(list, "a.asi")->find("id")->as_string(),
                             list.as_object().find("revision")->as_string());
  ASSERT_TRUE(previewed) << json::to_text(previewed.error());
  // Same name, another file.
  write_bytes(f.vantle / "mods" / "a.asi.new", "someone else's a");
  // Renaming over the old file replaces it, so the name now leads to a different file on disk.
  // Writing into a.asi directly would have kept the same file and changed just its contents.
  std::filesystem::rename(f.vantle / "mods" / "a.asi.new", f.vantle / "mods" / "a.asi");
  auto applied = f.apply(*previewed, "request-1");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().as_object().find("reason")->as_string(), "plan_changed");
  EXPECT_EQ(read_bytes(f.vantle / "mods" / "a.asi"), "someone else's a");
  EXPECT_FALSE(std::filesystem::exists(f.vantle / "mods" / "a.asi.disabled"));
}

// Three things that stop a toggle: the game running, a process list that can't be read, and
// another toggle under way. The first is tried with a real process, the last by starting a toggle
// from within a toggle.
TEST(ManagedToggle, TheRunningGameAFailingProcessListAndASecondToggleStopIt) {
  ToggleFixture f;
  const auto list = f.list();
  const auto revision = list.as_object().find("revision")->as_string();
  const auto id = ToggleFixture::item(list, "a.asi")->find("id")->as_string();
  // A real process of the game below its folder.
  const auto stub = f.root / "gta6.exe";
  // A copy of sleep stands in for the game: what is looked at is that the program's image lies
  // below the game's folder. The 30 seconds outlast the preview, and the process is ended further
  // down without waiting for them.
  std::filesystem::copy_file("/bin/sleep", stub);
  platform::ChildCommand command{stub, {"30"}, f.root, {}};
  auto child = platform::start_child(command);
  ASSERT_TRUE(child);
  // Replaces the fixture's list of programs with the real one. An empty optional means that the
  // list couldn't be read, which is not the same as an empty list.
  f.running = []() -> std::optional<std::vector<std::filesystem::path>> {
    auto processes = platform::snapshot_running_processes();
    if (!processes) return std::nullopt;
    std::vector<std::filesystem::path> out;
    for (const auto& process : *processes) {
      // Processes whose image can't be told are passed over; they don't make the whole list fail.
      if (process.image) out.push_back(*process.image);
    }
    return out;
  };
  auto running = f.preview("disable", id, revision);
  ASSERT_FALSE(running);
  EXPECT_EQ(error_code(running.error()), "busy");
  EXPECT_EQ(running.error().as_object().find("reason")->as_string(), "game_running");
  // The message is shown to the player as it stands: Chinese for "change it after leaving the
  // game".
  EXPECT_EQ(running.error().as_object().find("message")->as_string(), "退出游戏后再改");
  ASSERT_TRUE(child->terminate());
  // Waits until the process is really gone, so it can't still be running below the folder in the
  // steps that follow or when the fixture is cleaned up.
  ASSERT_TRUE(child->wait_for_exit(std::chrono::seconds(5)));

  // When the programs can't be listed, the game might be running. The toggle is refused with the
  // same reason as if it were, instead of taking the missing list for an empty one.
  f.running = []() -> std::optional<std::vector<std::filesystem::path>> { return std::nullopt; };
  auto unlisted = f.preview("disable", id, revision);
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().as_object().find("reason")->as_string(), "game_running");

  // While one toggle runs, another answers busy at once.
  std::optional<Result<void, ToggleCode>> second;
  VantleModContext context{std::string(gta6_install), f.root, f.vantle, std::nullopt, {}};
  // The folder toggle is planned against its own scan's revision (the
  // page's list revision also covers the managed items).
  const auto scanned = scan_vantle_mod_folders(context);
  ASSERT_TRUE(scanned);
  const auto files_revision = scanned->revision;
  // The first toggle asks for the running programs while it is under way, and this callback uses
  // that moment to start the second. The overlap is thus certain, without threads or timing.
  // `second` is set just after the inner call returns, so that call must answer busy before it
  // asks for the programs itself, or it would end up here again without end.
  context.running_programs = [&]() -> std::optional<std::vector<std::filesystem::path>> {
    if (!second) {
      second = apply_vantle_folder_toggle(context, files_revision, id, ToggleDirection::disable, "a.asi.disabled");
    }
    return std::vector<std::filesystem::path>{};
  };
  // The outer toggle isn't harmed by the inner one: it goes on and renames the file.
  auto first = apply_vantle_folder_toggle(context, files_revision, id, ToggleDirection::disable, "a.asi.disabled");
  EXPECT_TRUE(first);
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error(), ToggleCode::busy);
  EXPECT_TRUE(std::filesystem::exists(f.vantle / "mods" / "a.asi.disabled"));
}


// Cuts the program at four points around the rename and starts it again. Whether the file ends up
// enabled or disabled is left open; what must hold is that it exists under a single name with its
// old contents, and that the row isn't left halfway.
TEST(ManagedToggle, ACutAtEachPointOfAToggleLeavesTheFileUnderOneNameAndTheRowSettled) {
  for (const auto point : {crash_toggle_recorded, crash_toggle_before_rename, crash_toggle_after_rename,
                           crash_toggle_before_outcome}) {
    SCOPED_TRACE(std::string(point));
    ToggleFixture f;
    // The child plans and confirms with its own service and is cut.
    f.service.reset();
    // The child's return values tell what went wrong if it isn't cut: 2 for a refused preview, 3
    // for a refused confirmation, 0 for a toggle that ran to its end without meeting the crash
    // point.
    const auto exit = ridod::testing::run_in_child(
        [&] {
          f.service = f.open();
          const auto list = f.list();
          auto previewed = f.preview("disable", ToggleFixture::item(list, "a.asi")->find("id")->as_string(),
                                     list.as_object().find("revision")->as_string());
          if (!previewed) return 2;
          return f.apply(*previewed, "request-1") ? 0 : 3;
        },
        {{"RIDOD_CRASH_AT", std::string(point)}});
    ASSERT_TRUE(exit.exited);
    // Makes sure that the cut really happened. Without it, a crash point that is never reached
    // would let the rest pass on an ordinary toggle.
    ASSERT_EQ(exit.code, platform::crash_exit_code);

    // The next start settles the row; the file is under exactly one name.
    f.service = f.open();
    ASSERT_TRUE(f.service);
    (void)drive_managed_tasks(*f.service);
    const bool enabled = std::filesystem::exists(f.vantle / "mods" / "a.asi");
    const bool disabled = std::filesystem::exists(f.vantle / "mods" / "a.asi.disabled");
    // With two booleans, unequal means exactly one: it rules out both a lost file and one present
    // under both names.
    EXPECT_NE(enabled, disabled);
    EXPECT_EQ(read_bytes(f.vantle / "mods" / (enabled ? "a.asi" : "a.asi.disabled")), "plug-in a");
    auto rows = f.service->store->list_rows();
    ASSERT_TRUE(rows);
    // After a restart no row may be left writing, queued or waiting for recovery, whichever way
    // the operation ended.
    for (const auto& row : *rows) {
      const auto status = row.snapshot.state.status;
      EXPECT_TRUE(status != payload::ManagedTaskStatus::writing && status != payload::ManagedTaskStatus::queued &&
                  status != payload::ManagedTaskStatus::recovery_pending)
          << json::to_text(*payload::snapshot_to_value(row.snapshot));
    }
    // The list reads again and the toggle can be planned anew.
    EXPECT_TRUE(f.list().is_object());
  }
}

// One of the two folders is replaced by a link, while Vantle/mods stays as it was. The request
// fails as a whole and doesn't list the good folder alone, since a list with a part silently
// missing would look complete.
TEST(ManagedToggle, ALinkedFolderOnTheWayFailsTheScan) {
  ToggleFixture f;
  std::filesystem::remove_all(f.vantle / "bin" / "mods");
  std::filesystem::create_directories(f.home.path() / "elsewhere");
  write_bytes(f.home.path() / "elsewhere" / "z.asi", "z");
  std::filesystem::create_directory_symlink(f.home.path() / "elsewhere", f.vantle / "bin" / "mods");
  auto answer = dispatch_managed_block_call(*f.service, f.page.admit(), managed_request("managed.mods", install_args(gta6_install)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(error_code(answer.error()), "unavailable");
}

// Checks how a placed path is sorted into one of the mod folders. The result names the folder's
// kind and the first name below it, so everything in a pack's folder counts as the one mod "pack".
TEST(VantleModPath, ComparesTheRootAndNamesTheFolderKind) {
  struct Case {
    std::optional<std::string> root;
    std::string path;
    std::optional<VantleModPath> expected;
  };
  // Root and folder names match in any case, but as whole names: "modsx" and "Vantlemods" are
  // neither, and a path that ends at the folder names no mod. Without a root, the prefix before
  // "/mods" is still compared: both last rows have one of 29 characters, and just the first is
  // accepted.
  const std::vector<Case> cases = {
      {"Vantle", "Vantle/mods/a.asi", VantleModPath{VantleModKind::mods, "a.asi"}},
      {"Vantle", "vantle/MODS/pack/a.dll", VantleModPath{VantleModKind::mods, "pack"}},
      {"Vantle", "Vantle/bin/mods/b.asi", VantleModPath{VantleModKind::bin_mods, "b.asi"}},
      {"Vantle", "Vantle/bin/plugins/c.dll", std::nullopt},
      {"Vantle", "Vantle/mods/", std::nullopt},
      {"Vantle", "Vantle/modsx/a.asi", std::nullopt},
      // Same length as the root but another folder: no vantle mod.
      {"Vantle", "Outsid/mods/a.asi", std::nullopt},
      {"Vantle", "Vantlemods/a.asi", std::nullopt},
      {std::nullopt, "VevidovORO/Content/Paks/~mods/mods/x.pak", VantleModPath{VantleModKind::mods, "x.pak"}},
      {std::nullopt, "ABCDEFGHIJKLMNOPQRSTUVWXYZABC/mods/x.pak", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_vantle_mod_path(c.root, c.path), c.expected) << c.path;
  }
}

}  // namespace
}  // namespace ridod::managed

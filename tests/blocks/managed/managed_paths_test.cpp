#include "blocks/managed/engine/managed_paths.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "blocks/managed/engine/target_locks.hpp"
#include "core/base/failure.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fault_injection.hpp"
#include "support/temp_dir.hpp"

namespace ridod::managed {
namespace {

TEST(ManagedPaths, TheGamePathRuleRefusesWindowsAliasesAndShortNames) {
  for (std::string_view refused : {"con.txt", "Aux", "lpt3.log", "COM\xC2\xB9.dat", "a./b", "a /b", "x/PROGRA~1/y",
                                   "dir/file?.pak", "a{b}.pak", "a\\b", "", "/abs", "a//b", "../a", "CONIN$.x"}) {
    EXPECT_FALSE(is_safe_game_path(refused)) << refused;
  }
  for (std::string_view accepted : {"COM0", "LPT10.txt", "CONSOLE.txt", "a~/b", "a~1b/c", "con2.txt", "~mods/a.pak"}) {
    EXPECT_TRUE(is_safe_game_path(accepted)) << accepted;
  }
}

TEST(ManagedPaths, PathsCompareByFullUpperCase) {
  EXPECT_EQ(path_key("Mods/straße.pak"), "MODS/STRASSE.PAK");
  EXPECT_TRUE(same_game_path("Vantle/Mods/a.asi", "VANTLE/mods/A.ASI"));
  EXPECT_FALSE(same_game_path("Vantle/Mods", "Vantle/Mods/a"));
}

TEST(ManagedPaths, OnlyPathsBelowTheModsFolderResolve) {
  ridod::testing::TempDir temp;
  Layout layout{temp.path().string(), PbzResources{}, {}};
  EXPECT_TRUE(strip_mods_root(layout, "VevidovORO/Content/Paks/~mods/a.pak"));
  for (std::string_view outside : {"VevidovORO/Content/Paks/~mods", "VevidovORO/Content/Paks/base.pak",
                                   "VevidovORO/Content/Paks/~mods/../x.pak", "other/a.pak"}) {
    auto resolved = strip_mods_root(layout, outside);
    ASSERT_FALSE(resolved) << outside;
    EXPECT_TRUE(resolved.error().is_conflict(ManagedConflictKind::protected_path)) << outside;
  }
}

TEST(ManagedPaths, AMissingNameResolvesToTheOneEntryEqualWithoutCase) {
  ridod::testing::TempDir temp;
  ridod::testing::write_bytes(temp / "Game/VevidovORO/Content/Paks/~MODS/A.pak", "x");
  Layout layout{(temp / "Game").string(), PbzResources{}, {}};
  auto resolved = strip_mods_root(layout, "VevidovORO/Content/Paks/~mods/a.pak");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, temp / "Game/VevidovORO/Content/Paks/~MODS/A.pak");
  // Two entries that differ only in case: which one Wine reads is unknown.
  ridod::testing::write_bytes(temp / "Game/VevidovORO/Content/Paks/~MODS/a.PAK", "y");
  auto ambiguous = strip_mods_root(layout, "VevidovORO/Content/Paks/~mods/a.pak");
  ASSERT_FALSE(ambiguous);
  EXPECT_TRUE(ambiguous.error().is_conflict(ManagedConflictKind::external_change));
  // A name that exists exactly is taken as it is.
  EXPECT_EQ(*strip_mods_root(layout, "VevidovORO/Content/Paks/~MODS/A.pak"),
            temp / "Game/VevidovORO/Content/Paks/~MODS/A.pak");
}

// Inside a scope a folder is listed once for all its missing names; a
// change that the engine did not make (a file the player made meanwhile)
// has the folder listed again, so the twin it made is found.
std::string resolved_text(const Layout& layout, std::string_view relative) {
  auto resolved = strip_mods_root(layout, relative);
  return resolved ? resolved->string() : describe(resolved.error());
}

// A mods folder holding "Kept.pak", listed once in this thread's scope by
// a first lookup of a missing name, with faults that a test may arm.
struct ListedModsFolder {
  ridod::testing::TempDir temp;
  std::filesystem::path mods = temp / "Game/VevidovORO/Content/Paks/~mods";
  Layout layout{(temp / "Game").string(), PbzResources{}, {}};
  platform::ScopedFaults faults;
  std::optional<FolderListingScope> scope;

  ListedModsFolder() {
    ridod::testing::write_bytes(mods / "Kept.pak", "x");
    scope.emplace();
    EXPECT_EQ(resolved_text(layout, "VevidovORO/Content/Paks/~mods/new.pak"), (mods / "new.pak").string());
  }
};

TEST(ManagedPaths, AScopeListsAFolderAgainOnlyAfterSomethingElseChangedIt) {
  const ListedModsFolder listed;
  const auto& mods = listed.mods;
  const auto& layout = listed.layout;
  // The engine's own temporary file, told to the scope: the listing holds.
  {
    const OwnFolderChange change(mods);
    ridod::testing::write_bytes(mods / ".ridod-own.tmp", "t");
  }
  platform::arm_fault(platform::FsOp::list_dir, mods, 5);
  ASSERT_EQ(resolved_text(layout, "VevidovORO/Content/Paks/~mods/other.pak"), (mods / "other.pak").string());
  EXPECT_EQ(resolved_text(layout, "VevidovORO/Content/Paks/~mods/kept.pak"), (mods / "Kept.pak").string());
  // The player's twin of a missing name: the folder changed under the
  // listing, so it is read again (here first meeting the armed fault).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ridod::testing::write_bytes(mods / "NEW.PAK", "y");
  auto faulted = strip_mods_root(layout, "VevidovORO/Content/Paks/~mods/new.pak");
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error(), ManagedInstallError::io_code(5));
  EXPECT_EQ(resolved_text(layout, "VevidovORO/Content/Paks/~mods/new.pak"), (mods / "NEW.PAK").string());
  // A second twin makes the name ambiguous, in the scope as outside it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ridod::testing::write_bytes(mods / "New.pak", "z");
  auto ambiguous = strip_mods_root(layout, "VevidovORO/Content/Paks/~mods/new.pak");
  ASSERT_FALSE(ambiguous);
  EXPECT_TRUE(ambiguous.error().is_conflict(ManagedConflictKind::external_change));
}

// A batch spread over threads: a helper that opens its scope with the
// starting thread's listings reads no folder that thread listed, and its
// own changes keep the shared listing; a helper with a scope of its own
// lists the folder again (here meeting the armed fault).
TEST(ManagedPaths, AHelperThreadSharesTheListingsOfTheScopeThatStartedIt) {
  EXPECT_EQ(folder_listings_of_this_thread(), nullptr);
  const ListedModsFolder listed;
  const auto& mods = listed.mods;
  const auto& layout = listed.layout;
  ASSERT_NE(folder_listings_of_this_thread(), nullptr);
  platform::arm_fault(platform::FsOp::list_dir, mods, 5);
  std::string shared_kept;
  const auto listings = folder_listings_of_this_thread();
  std::thread([&] {
    const FolderListingScope shared(listings);
    shared_kept = resolved_text(layout, "VevidovORO/Content/Paks/~mods/kept.pak");
    const OwnFolderChange change(mods);
    ridod::testing::write_bytes(mods / ".ridod-helper.tmp", "t");
  }).join();
  EXPECT_EQ(shared_kept, (mods / "Kept.pak").string());
  // The helper's scope ended without taking the listings with it, and its
  // own temporary file left them standing.
  EXPECT_EQ(resolved_text(layout, "VevidovORO/Content/Paks/~mods/other.pak"), (mods / "other.pak").string());
  std::optional<ManagedInstallError> own_scope_error;
  std::thread([&] {
    const FolderListingScope own;
    auto found = strip_mods_root(layout, "VevidovORO/Content/Paks/~mods/kept.pak");
    if (!found) own_scope_error = found.error();
  }).join();
  EXPECT_EQ(own_scope_error, ManagedInstallError::io_code(5));
}

// Helpers change one folder side by side: a lookup made while another
// helper's own change is under way waits for it to end and then finds the
// listing current, where taking that change for somebody else's listed
// the folder again for nearly every file of a batch. The lookup here
// starts after the change was made and before it ends, so it would meet
// the armed fault if it listed the folder.
TEST(ManagedPaths, ALookupDuringAnotherHelpersOwnChangeWaitsForItInsteadOfListingAgain) {
  const ListedModsFolder listed;
  const auto& mods = listed.mods;
  const auto& layout = listed.layout;
  platform::arm_fault(platform::FsOp::list_dir, mods, 5);
  const auto listings = folder_listings_of_this_thread();
  std::promise<void> changed;
  std::promise<void> looking;
  std::thread helper([&] {
    const FolderListingScope shared(listings);
    const OwnFolderChange change(mods);
    // A time of its own, whatever the clock's step.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ridod::testing::write_bytes(mods / ".ridod-helper.tmp", "t");
    changed.set_value();
    // The change ends well after the lookup began (a lookup that waits
    // for it is only let go here).
    looking.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  changed.get_future().wait();
  looking.set_value();
  const auto found = resolved_text(layout, "VevidovORO/Content/Paks/~mods/kept.pak");
  helper.join();
  EXPECT_EQ(found, (mods / "Kept.pak").string());
  // The case next to it: somebody else's change while no own change runs
  // still has the folder listed again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ridod::testing::write_bytes(mods / "Other.pak", "y");
  auto faulted = strip_mods_root(layout, "VevidovORO/Content/Paks/~mods/other.pak");
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error(), ManagedInstallError::io_code(5));
}

// A link is refused wherever the lookup meets it: on the path as named
// (above the game root or below it) the path is one the engine may not
// use; met through a name found without letter case, it is refused as a
// link. A scope changes neither answer.
TEST(ManagedPaths, ALinkOnTheWayIsRefusedHoweverItsNameIsFound) {
  ridod::testing::TempDir temp;
  const auto paks = temp / "Game/VevidovORO/Content/Paks";
  std::filesystem::create_directories(paks / "~mods/Sub");
  std::filesystem::create_directories(temp / "elsewhere");
  ridod::testing::write_bytes(temp / "elsewhere/a.pak", "x");
  std::filesystem::create_directory_symlink(temp / "elsewhere", paks / "~mods/Linked");
  std::filesystem::create_symlink(temp / "elsewhere/a.pak", paks / "~mods/File.pak");
  std::filesystem::create_symlink(temp / "elsewhere/a.pak", paks / "~mods/Sub/Inner.pak");
  std::filesystem::create_directory_symlink(temp / "Game", temp / "GameLink");
  const Layout layout{(temp / "Game").string(), PbzResources{}, {}};
  const Layout linked_root{(temp / "GameLink").string(), PbzResources{}, {}};
  struct Case {
    const Layout* layout;
    std::string path;
    bool as_named;  // protected_path; otherwise refused as a link (Io)
  };
  for (const auto& c : {Case{&linked_root, "VevidovORO/Content/Paks/~mods/a.pak", true},
                        Case{&layout, "VevidovORO/Content/Paks/~mods/Linked/a.pak", true},
                        Case{&layout, "VevidovORO/Content/Paks/~mods/File.pak", true},
                        Case{&layout, "VevidovORO/Content/Paks/~mods/linked/a.pak", false},
                        Case{&layout, "VevidovORO/Content/Paks/~mods/FILE.PAK", false},
                        Case{&layout, "VevidovORO/Content/Paks/~mods/sub/Inner.pak", false}}) {
    for (const bool scoped : {false, true}) {
      std::optional<FolderListingScope> scope;
      if (scoped) scope.emplace();
      auto resolved = strip_mods_root(*c.layout, c.path);
      ASSERT_FALSE(resolved) << c.path << " " << scoped;
      EXPECT_EQ(resolved.error().is_conflict(ManagedConflictKind::protected_path), c.as_named) << c.path;
      if (!c.as_named) {
        EXPECT_EQ(resolved.error().kind, ManagedInstallError::Kind::io) << c.path;
      }
    }
  }
}

// Where the root and every folder of a path stand under their own names
// with no link on the way, the lookup reaches the path's folder in one
// resolution and looks only at the last name; elsewhere it walks. Either
// way a path finds what the walk of each name finds, in a scope and
// outside it, and a folder that appears meanwhile is found.
TEST(ManagedPaths, APathFindsWhatEachOfItsNamesFindsHoweverItsFolderIsReached) {
  ridod::testing::TempDir temp;
  const auto mods = temp / "Game/VevidovORO/Content/Paks/~mods";
  ridod::testing::write_bytes(mods / "Sub/Exact.pak", "x");
  ridod::testing::write_bytes(mods / "Sub/CASED.PAK", "x");
  ridod::testing::write_bytes(mods / "Sub/twin.pak", "x");
  ridod::testing::write_bytes(mods / "Sub/TWIN.PAK", "x");
  ridod::testing::write_bytes(mods / "Plain", "x");
  ridod::testing::write_bytes(temp / "elsewhere/a.pak", "x");
  std::filesystem::create_symlink(temp / "elsewhere/a.pak", mods / "Sub/Linked.pak");
  const Layout layout{(temp / "Game").string(), PbzResources{}, {}};
  const std::string below = "VevidovORO/Content/Paks/~mods/";
  const std::string link = describe(from_status(classify_failure_text(fs::link_refused_text)));
  const std::string outside = describe(ManagedInstallError::conflict_of(ManagedConflictKind::protected_path));
  const std::string ambiguous = describe(ManagedInstallError::conflict_of(ManagedConflictKind::external_change));
  const struct {
    const char* what;
    std::string path;
    std::string found;
  } cases[] = {
      {"every name as named", below + "Sub/Exact.pak", (mods / "Sub/Exact.pak").string()},
      {"the last name in another case", below + "Sub/cased.pak", (mods / "Sub/CASED.PAK").string()},
      {"the last name missing", below + "Sub/new.pak", (mods / "Sub/new.pak").string()},
      {"a folder in another case", below + "sub/Exact.pak", (mods / "Sub/Exact.pak").string()},
      {"a folder and the last name in another case", below + "SUB/CASED.pak", (mods / "Sub/CASED.PAK").string()},
      {"a folder missing", below + "New/a.pak", (mods / "New/a.pak").string()},
      {"two names equal without case", below + "Sub/Twin.pak", ambiguous},
      {"the last name a link", below + "Sub/Linked.pak", outside},
      {"the last name a link in another case", below + "Sub/LINKED.pak", link},
      {"a file where a folder is named: nothing below it", below + "Plain/a.pak", (mods / "Plain/a.pak").string()},
  };
  for (const bool scoped : {false, true}) {
    std::optional<FolderListingScope> scope;
    if (scoped) scope.emplace();
    for (const auto& c : cases) {
      EXPECT_EQ(resolved_text(layout, c.path), c.found) << c.what << (scoped ? ", in a scope" : "");
    }
  }
  // A folder that appears while a scope lives: first missing, then found
  // under its own case, then as named once that name exists too.
  const FolderListingScope scope;
  ASSERT_EQ(resolved_text(layout, below + "Later/a.pak"), (mods / "Later/a.pak").string());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ridod::testing::write_bytes(mods / "LATER/A.PAK", "y");
  EXPECT_EQ(resolved_text(layout, below + "Later/a.pak"), (mods / "LATER/A.PAK").string());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ridod::testing::write_bytes(mods / "Later/a.pak", "z");
  EXPECT_EQ(resolved_text(layout, below + "Later/a.pak"), (mods / "Later/a.pak").string());
}

// What a scope keeps never outlives the folders it was read from: a folder
// made again is read again, a folder moved away and put back behind a link
// (the very folder it found, now reached through the link) is refused as a
// link on the way, and folders gone leave the path missing below them.
TEST(ManagedPaths, AScopeKeepsNothingOnceThePathLeadsThroughOtherFolders) {
  ridod::testing::TempDir temp;
  const auto paks = temp / "Game/VevidovORO/Content/Paks";
  const auto sub = paks / "~mods/Sub";
  std::filesystem::create_directories(sub);
  std::filesystem::create_directories(temp / "elsewhere");
  const Layout layout{(temp / "Game").string(), PbzResources{}, {}};
  const std::string path = "VevidovORO/Content/Paks/~mods/Sub/a.pak";
  const FolderListingScope scope;
  ASSERT_EQ(resolved_text(layout, path), (sub / "a.pak").string());
  ASSERT_EQ(resolved_text(layout, path), (sub / "a.pak").string());

  // The folder made again: another folder at the same path, walked again.
  std::filesystem::remove_all(sub);
  std::filesystem::create_directories(sub);
  ridod::testing::write_bytes(sub / "A.PAK", "x");
  EXPECT_EQ(resolved_text(layout, path), (sub / "A.PAK").string());

  // A link put in place of a folder above it.
  std::filesystem::rename(paks / "~mods", temp / "moved-mods");
  std::filesystem::create_directory_symlink(temp / "moved-mods", paks / "~mods");
  auto through_link = strip_mods_root(layout, path);
  ASSERT_FALSE(through_link);
  EXPECT_TRUE(through_link.error().is_conflict(ManagedConflictKind::protected_path));

  // The folders gone: the path is missing below the first one absent.
  std::filesystem::remove(paks / "~mods");
  EXPECT_EQ(resolved_text(layout, path), (sub / "a.pak").string());
}

// Which changes the engine refuses to write: a plug-in file outside the
// places the install plans may put one, any other file on a protected path,
// except the slot's options file while a change creates it.
TEST(ManagedPaths, ProtectedPathsAndVantleModLocations) {
  const Layout layout{"/g", Gta6Adapter{"vantle", "Vantle", "gta6", std::nullopt, "7952987A"}, {"Vantle/bin/vantle.exe"}};
  const Layout with_data{"/g", Gta6Adapter{"vantle", "Vantle", "gta6", "Docs", "7952987A"}, {}};
  const Layout keeps_options{"/g", Gta6Adapter{"vantle", "Vantle", "gta6", std::nullopt, "7952987A"},
                             {"Vantle/options.ini"}};
  const Layout keeps_mod{"/g", Gta6Adapter{"vantle", "Vantle", "gta6", std::nullopt, "7952987A"}, {"Vantle/mods/keep"}};
  const Layout pbz{"/g", PbzResources{}, {"VevidovORO/Content/Paks/~mods/keep"}};
  enum class Mark { none, plugin, creates_options, options_over_a_file };
  struct Case {
    const Layout* layout;
    std::string path;
    Mark mark;
    bool refused;
  };
  const std::vector<Case> cases = {
      // The layout's own list, without letter case.
      {&layout, "Vantle/bin/vantle.exe", Mark::none, true},
      {&layout, "vantle/BIN/VANTLE.EXE", Mark::none, true},
      {&layout, "Vantle/bin/other.dll", Mark::none, false},
      // Plug-in files: the mod folders and the loader files only.
      {&layout, "Vantle/mods/a.asi", Mark::plugin, false},
      {&layout, "Vantle/bin/plugins/p.dll", Mark::plugin, false},
      {&layout, "Vantle/bin/x.asi", Mark::plugin, true},
      {&layout, "Vantle/bin/xinput1_4.dll", Mark::plugin, false},
      {&layout, "Vantle/bin/plimsoll_core.dll", Mark::plugin, false},
      {&layout, "Vantle/bin/profiles/1.0.2.1.json", Mark::plugin, false},
      {&layout, "Vantle/bin/mods/a.asi.disabled", Mark::plugin, true},
      {&layout, "Vantle/mods/SomeMod.disabled/a.asi", Mark::plugin, true},
      {&keeps_mod, "Vantle/mods/keep/a.dll", Mark::plugin, true},
      {&keeps_mod, "Vantle/mods/other/a.dll", Mark::plugin, false},
      // Other files: the loader files, what the runtime keeps, the settings
      // files and the reserved folders are protected.
      {&layout, "Vantle/bin/XINPUT1_4.DLL", Mark::none, true},
      {&layout, "Vantle/bin/plimsoll.ini", Mark::none, true},
      {&layout, "Vantle/xinput1_4.dll", Mark::none, false},
      {&layout, "Vantle/data/cache.bin", Mark::none, true},
      {&layout, "Vantle/game-dir.txt", Mark::none, true},
      {&layout, "Vantle/logs", Mark::none, true},
      {&layout, "Vantle/mods/a.asi", Mark::none, true},
      {&layout, "Vantle/bin/mods/a.asi", Mark::none, true},
      {&layout, "Vantle/settings.ini", Mark::none, true},
      {&layout, "Vantle/sub/Options.ini", Mark::none, true},
      {&layout, "Vantle/x/MFG/y.dll", Mark::none, true},
      {&layout, "Vantle/x/cache/y.dll", Mark::none, true},
      // The update-only rules do not refuse a write.
      {&layout, "Vantle/bin/D3D12/x.dll", Mark::none, false},
      {&layout, "Vantle/bin/vcruntime140_1.dll", Mark::none, false},
      // Outside the slot only the list and the title's saves and storage
      // count (the swap refuses such a path anyway, outside the mods root).
      {&layout, "Other/a", Mark::none, false},
      {&layout, "Other/settings.ini", Mark::creates_options, false},
      {&with_data, "Docs/7952987A/saves/s1", Mark::none, true},
      {&with_data, "docs/7952987a/STORAGE", Mark::none, true},
      {&with_data, "Docs/7952987A/other", Mark::none, false},
      // The slot's options file may be created, and nothing else may.
      {&layout, "Vantle/options.ini", Mark::creates_options, false},
      {&layout, "Vantle/OPTIONS.INI", Mark::creates_options, false},
      {&layout, "Vantle/options.ini", Mark::options_over_a_file, true},
      {&layout, "Vantle/options.ini", Mark::none, true},
      {&layout, "Vantle/menu_style.ini", Mark::creates_options, true},
      {&layout, "Vantle/sub/options.ini", Mark::creates_options, true},
      {&keeps_options, "Vantle/options.ini", Mark::creates_options, true},
      // A pbz game protects only its list.
      {&pbz, "VevidovORO/Content/Paks/~mods/options.ini", Mark::none, false},
      {&pbz, "VevidovORO/Content/Paks/~mods/mods/a.pak", Mark::none, false},
      {&pbz, "VevidovORO/Content/Paks/~mods/KEEP/a.pak", Mark::none, true},
  };
  for (const auto& c : cases) {
    Change change;
    change.path = c.path;
    change.after = FileStamp{1, std::string(64, 'a')};
    if (c.mark == Mark::plugin) change.gta6_mod = true;
    change.initialize_options = c.mark == Mark::creates_options || c.mark == Mark::options_over_a_file;
    if (c.mark == Mark::options_over_a_file) change.before = FileStamp{2, std::string(64, 'b')};
    EXPECT_EQ(includes_entry(*c.layout, change), c.refused) << c.path << " mark " << static_cast<int>(c.mark);
  }
  // What the rule lets through outside the mods root is never written.
  for (std::string_view outside : {"Other/a", "Other/settings.ini"}) {
    auto resolved = strip_mods_root(layout, outside);
    ASSERT_FALSE(resolved) << outside;
    EXPECT_TRUE(resolved.error().is_conflict(ManagedConflictKind::protected_path)) << outside;
  }
}

TEST(ManagedPaths, TemporaryNamesAreDeterministicOrUnique) {
  const auto a = make_hashed_temp_path("/g/m/a.pak", "op", "m/a.pak");
  EXPECT_EQ(a, make_hashed_temp_path("/g/m/a.pak", "op", "m/a.pak"));
  EXPECT_NE(a, make_hashed_temp_path("/g/m/a.pak", "op2", "m/a.pak"));
  EXPECT_TRUE(a.filename().string().starts_with(".ridod-"));
  EXPECT_TRUE(a.filename().string().ends_with(".tmp"));
  EXPECT_NE(make_unique_temp_token("x"), make_unique_temp_token("x"));
}

TEST(TargetLocks, WritersExcludeEveryoneReadersShare) {
  TargetLocks locks;
  {
    auto first = locks.try_lock("gta6", "i", TargetLockMode::shared);
    auto second = locks.try_lock("gta6", "i", TargetLockMode::shared);
    EXPECT_TRUE(first && second);
    EXPECT_FALSE(locks.try_lock("gta6", "i", TargetLockMode::exclusive));
    EXPECT_TRUE(locks.try_lock("gta6", "other", TargetLockMode::exclusive));
    EXPECT_TRUE(locks.try_lock("pbz", "i", TargetLockMode::exclusive));
  }
  auto writer = locks.try_lock("gta6", "i", TargetLockMode::exclusive);
  ASSERT_TRUE(writer);
  EXPECT_FALSE(locks.try_lock("gta6", "i", TargetLockMode::shared));
  writer.reset();
  EXPECT_TRUE(locks.try_lock("gta6", "i", TargetLockMode::shared));
}

// A lock lives only while a guard holds it: the table keeps none for the
// installations no one works on, and a pair used again gets a new lock
// that still excludes as the old one did.
TEST(TargetLocks, ALockLivesOnlyWhileAGuardHoldsIt) {
  TargetLocks locks;
  EXPECT_EQ(locks.count_living_locks(), 0u);
  {
    auto reader = locks.try_lock("gta6", "i", TargetLockMode::shared);
    auto other = locks.try_lock("pbz", "j", TargetLockMode::exclusive);
    ASSERT_TRUE(reader && other);
    EXPECT_EQ(locks.count_living_locks(), 2u);
  }
  EXPECT_EQ(locks.count_living_locks(), 0u);
  for (int i = 0; i < 100; ++i) (void)locks.try_lock("gta6", "install-" + std::to_string(i), TargetLockMode::exclusive);
  EXPECT_EQ(locks.count_living_locks(), 0u);
  auto writer = locks.try_lock("gta6", "i", TargetLockMode::exclusive);
  ASSERT_TRUE(writer);
  EXPECT_EQ(locks.count_living_locks(), 1u);
  EXPECT_FALSE(locks.try_lock("gta6", "i", TargetLockMode::shared));
}

}  // namespace
}  // namespace ridod::managed

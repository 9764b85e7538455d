#include "blocks/managed/engine/managed_paths.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "blocks/managed/engine/target_locks.hpp"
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

TEST(ManagedPaths, AScopeListsAFolderAgainOnlyAfterSomethingElseChangedIt) {
  ridod::testing::TempDir temp;
  const auto mods = temp / "Game/VevidovORO/Content/Paks/~mods";
  ridod::testing::write_bytes(mods / "Kept.pak", "x");
  Layout layout{(temp / "Game").string(), PbzResources{}, {}};
  platform::ScopedFaults faults;
  const FolderListingScope scope;
  ASSERT_EQ(resolved_text(layout, "VevidovORO/Content/Paks/~mods/new.pak"), (mods / "new.pak").string());
  // The engine's own temporary file, told to the scope: the listing holds.
  ridod::testing::write_bytes(mods / ".ridod-own.tmp", "t");
  note_own_folder_change(mods);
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

TEST(ManagedPaths, ProtectedPathsAndVantleModLocations) {
  Layout layout{"/g", Gta6Adapter{"vantle", "Vantle", "gta6", std::nullopt, "7952987A"}, {"Vantle/bin/vantle.exe"}};
  struct Case {
    std::string path;
    bool gta6_mod;
    bool initialize_options;
    bool guarded;
  };
  const std::vector<Case> cases = {
      {"Vantle/bin/vantle.exe", false, false, true},  {"vantle/BIN/VANTLE.EXE", false, false, true},
      {"Vantle/bin/other.dll", false, false, false},  {"Vantle/mods/a.asi", true, false, false},
      {"Vantle/bin/plugins/p.dll", true, false, false}, {"Vantle/bin/x.asi", true, false, true},
      {"Other/a", false, false, true},                {"Other/options.ini", false, true, false},
      {"Other/settings.ini", false, true, true},
      // The core package's loader files lie in "bin" and are plug-in files.
      {"Vantle/bin/xinput1_4.dll", true, false, false}, {"Vantle/bin/plimsoll_core.dll", true, false, false},
      {"Vantle/bin/profiles/1.0.2.1.json", true, false, false}, {"Vantle/bin/mods/a.asi.disabled", true, false, true},
  };
  for (const auto& c : cases) {
    Change change;
    change.path = c.path;
    if (c.gta6_mod) change.gta6_mod = true;
    change.initialize_options = c.initialize_options;
    EXPECT_EQ(includes_entry(layout, change), c.guarded) << c.path;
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

}  // namespace
}  // namespace ridod::managed

// The save profiles of a GTA6 installation on real folders: where their
// state lives, the default scope, the save root following the active
// profile (and refusing a damaged state or a profile reached through a
// link), and the page's view of the profiles.
#include "blocks/saves/local/gta6_profiles.hpp"

#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::saves_local {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

TEST(Gta6ProfilePlace, TheStateFolderAndDefaultScopeComeFromTheKey) {
  TempDir dir;
  // Four 16-character parts make the 64 lower-case hex digits a store key must have; the folder
  // name below is the first 24 of them.
  const std::string key = std::string("0123456789abcdef") + "0123456789abcdef" + "0123456789abcdef" + "0123456789abcdef";
  auto place = derive_gta6_profile_place(dir.path(), key);
  ASSERT_TRUE(place);
  EXPECT_EQ(place->state_folder, dir.path() / "sp" / "0123456789abcdef01234567");
  // SHA-256 of "default", NUL and the key, worked out apart with Python's
  // hashlib.
  EXPECT_EQ(place->default_scope, "c1caed837b52a548ec8d2f379b8a8d9d");
  // A key sharing the first 24 characters shares the folder, not the scope.
  auto twin = derive_gta6_profile_place(dir.path(), std::string("0123456789abcdef01234567") + std::string(40, 'f'));
  // The twin repeats the first 24 characters and ends in forty f, again 64. Because the scope is
  // hashed from the whole key, the two installations share a state folder yet differ in their
  // default scope.
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->state_folder, place->state_folder);
  EXPECT_EQ(twin->default_scope, "e2bca765832a4c507e7b80998a93ab35");

  // One key each for 63 characters, 65 characters, an upper-case digit and a letter beyond f. The
  // place is refused outright; no key is shortened, padded or lowered to make it fit.
  for (const std::string& bad : std::vector<std::string>{key.substr(1), key + "0", "A" + key.substr(1), std::string(63, 'a') + "g"})
    EXPECT_FALSE(derive_gta6_profile_place(dir.path(), bad)) << bad;

  // Only a scope of 32 lower-case hex digits that is not the default one names a folder under "p".
  // The default profile has none there because its saves stay in the runtime folder, and the last
  // case has the right length of 32, so it is refused for its characters and not for its size.
  struct Case {
    std::string scope;
    bool folder;
  } cases[] = {{std::string(32, 'a'), true},        {place->default_scope, false}, {std::string(31, 'a'), false},
               {std::string(31, 'a') + "A", false}, {"../" + std::string(29, 'a'), false}};
  for (const auto& c : cases) {
    auto folder = gta6_profile_folder(*place, c.scope);
    EXPECT_EQ(folder.has_value(), c.folder) << c.scope;
    if (folder) {
      EXPECT_EQ(*folder, place->state_folder / "p" / c.scope);
    }
  }
}

// An installation with its app folder and runtime folder side by side in one temporary folder.
// Members are initialised in the order they are declared, so dir must stay before local and
// runtime, and both of these before place, which is derived from them.
struct ProfileHome {
  TempDir dir;
  stdfs::path local = dir / "local";
  stdfs::path runtime = dir / "slot" / "Vantle";
  // The key is taken from the runtime folder's path, so it differs from run to run; tests compare
  // against this place and not against literal names. The dereference needs a key that
  // derive_gta6_profile_place accepts.
  Gta6ProfilePlace place = *derive_gta6_profile_place(local, gta6_store_key(runtime));
  std::string second = std::string(32, 'b');

  // Only the saves member is made. No storage folder exists in this home, and the roots below are
  // still given.
  ProfileHome() { stdfs::create_directories(runtime / "data" / "7952987A" / "saves"); }
  // A ledger with a local profile, `active` active, stored as a job stores it.
  void store(const std::string& active) {
    // The ledger is built anew on each call: the default profile first, then the local one. An
    // assertion failing in here leaves store() only, and the calling test runs on.
    saves::ProfilesLedger next = saves::default_profiles_ledger(place.default_scope);
    next.profiles.push_back({second, "第二个", payload::ProfileKind::local});
    next.active = active;
    saves::SaveProfileState state(place.state_folder, place.default_scope);
    auto current = state.load();
    ASSERT_TRUE(current);
    std::optional<saves::ProfilesLedger> expected;
    // Revision 0 means that nothing has been stored yet, so the first call passes no expected
    // ledger. A later call passes the one just loaded and carries its revision over, which lets
    // one home be stored twice, as the root test does.
    if (current->revision != 0) {
      expected = *current;
      next.revision = current->revision;
    }
    stdfs::create_directories(place.state_folder);
    auto written = saves::write_save_profiles_ledger(state, expected, next, std::string(32, 'c'));
    ASSERT_TRUE(written) << written.error().detail;
    ASSERT_EQ(*written, saves::ProfilesWrite::written);
  }
};

TEST(Gta6ProfileSaveRoot, TheRootFollowsTheActiveProfile) {
  ProfileHome home;
  // No state yet: the runtime folder's saves, with the profile state named.
  auto root = gta6_profile_save_root(home.local, "0a1b2c3d4e5f", home.runtime);
  ASSERT_TRUE(root);
  // The root worked out from the runtime folder alone, without regard to profiles, is the
  // yardstick for both the first and the last step of this test.
  auto plain = gta6_save_root(home.local, "0a1b2c3d4e5f", home.runtime);
  EXPECT_EQ(root->data_folder, plain.data_folder);
  EXPECT_EQ(root->snapshots_folder, plain.snapshots_folder);
  // The state folder and default scope are named although nothing is on disk there yet.
  EXPECT_EQ(root->profile_state_folder, home.place.state_folder);
  EXPECT_EQ(root->default_profile_scope, home.place.default_scope);

  // The second profile active: its own folder, store and journal.
  const stdfs::path folder = home.place.state_folder / "p" / home.second;
  // The data folder has to exist before the root is asked for: a profile without one is refused,
  // as the next test shows.
  stdfs::create_directories(folder / "data" / "7952987A" / "saves");
  home.store(home.second);
  root = gta6_profile_save_root(home.local, "0a1b2c3d4e5f", home.runtime);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->data_folder, folder / "data" / "7952987A");
  EXPECT_EQ(root->set.targets.at(0).folder, folder / "data" / "7952987A" / "saves");
  // The snapshot store is keyed by the profile's own folder instead of the runtime folder, so
  // snapshots of two profiles never share a store.
  EXPECT_EQ(root->snapshots_folder, home.local / "local-saves" / "snapshots" / gta6_store_key(folder));
  EXPECT_NE(root->journal_path, plain.journal_path);

  // Back to the default profile: the runtime folder's saves again.
  home.store(home.place.default_scope);
  root = gta6_profile_save_root(home.local, "0a1b2c3d4e5f", home.runtime);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->data_folder, plain.data_folder);
}

TEST(Gta6ProfileSaveRoot, ADamagedStateOrAnUnsafeProfileFolderGivesNoRoot) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas can capture nothing and get the home and the second
    // profile's folder as arguments.
    void (*damage)(ProfileHome& home, const stdfs::path& folder);
  } cases[] = {
      {"the profile has no data folder", [](ProfileHome&, const stdfs::path& folder) { stdfs::remove_all(folder / "data"); }},
      {"its data folder is a link",
       [](ProfileHome& home, const stdfs::path& folder) {
         // The link leads to the runtime folder's real data, saves included. Following it would
         // find everything in place, so the refusal can only come from the link itself.
         stdfs::remove_all(folder / "data");
         stdfs::create_directory_symlink(home.runtime / "data", folder / "data");
       }},
      {"its folder is a link",
       [](ProfileHome& home, const stdfs::path& folder) {
         // Here the link sits one level higher, and data/7952987A/saves still exists behind it.
         stdfs::remove_all(folder);
         stdfs::create_directory_symlink(home.runtime, folder);
       }},
      {"the state is torn",
       [](ProfileHome& home, const stdfs::path&) { write_bytes(home.place.state_folder / "active.json", "{\"active\":"); }},
      {"the state was never written by a job",
       [](ProfileHome& home, const stdfs::path&) {
         // The text is a well-formed ledger that reads without error; it is refused for what it
         // says, unlike the torn one above.
         auto text = saves::write_save_profiles_ledger_text(saves::default_profiles_ledger(home.place.default_scope));
         write_bytes(home.place.state_folder / "active.json", text);  // revision 0, no operation
       }},
  };
  for (const auto& c : cases) {
    // Each case gets a new home, in a state that would give a root: folder made, second profile
    // active. The damage is then the only difference.
    ProfileHome home;
    const stdfs::path folder = home.place.state_folder / "p" / home.second;
    stdfs::create_directories(folder / "data" / "7952987A" / "saves");
    home.store(home.second);
    c.damage(home, folder);
    std::error_code error;
    // The size is taken after the damage, so it is the damaged file that must still be there, at
    // the same length, once the root has been refused.
    const auto before = stdfs::file_size(home.place.state_folder / "active.json", error);
    auto root = gta6_profile_save_root(home.local, "0a1b2c3d4e5f", home.runtime);
    ASSERT_FALSE(root) << c.what;
    EXPECT_EQ(root.error(), TaskError::unavailable) << c.what;
    // Nothing is repaired or replaced.
    EXPECT_EQ(stdfs::file_size(home.place.state_folder / "active.json", error), before) << c.what;
  }
}

TEST(Gta6ProfilesView, TheViewTellsTheActiveProfileAndItsExperience) {
  const std::string base(32, 'd');
  const std::string local(32, 'e');
  const std::string library(32, 'f');
  saves::ProfilesLedger ledger = saves::default_profiles_ledger(base);
  // Object keys come out in alphabetical order and the revision as a string, so the whole text can
  // be compared. With the default ledger the cloud is open and no experience is running.
  EXPECT_EQ(json::to_text(write_gta6_profiles_view(ledger, {})),
            R"({"cloudEligible":true,"experience":null,"library":[],"profiles":[{"kind":"default","label":"默认个人档","scope":")" +
                base + R"("}],"revision":"0","scope":")" + base + R"("})");
  ledger.profiles.push_back({local, "自己的", payload::ProfileKind::local});
  ledger.profiles.push_back({library, "任务存档", payload::ProfileKind::library});
  ledger.revision = 7;
  // The cloud is open only while the default profile is active. An experience is reported only
  // while a library profile is active, and it can be left only if return_to names a profile to go
  // back to.
  struct Case {
    std::string active;
    std::optional<std::string> return_to;
    std::string cloud;
    std::string experience;
  } cases[] = {
      {base, std::nullopt, "true", "null"},
      {local, std::nullopt, "false", "null"},
      {library, local, "false", R"({"canExit":true,"kind":"library"})"},
      {library, std::nullopt, "false", R"({"canExit":false,"kind":"library"})"},
  };
  for (const auto& c : cases) {
    // One ledger serves all the cases, so both fields are set each time; a return_to left from the
    // case before would turn canExit true.
    ledger.active = c.active;
    ledger.return_to = c.return_to;
    json::Array entries;
    // The entries are moved into the view, so they are built again for each case. They should come
    // out unchanged under "library".
    entries.push_back(json::Value(json::Object{{"artifactId", json::Value("a")}}));
    const auto text = json::to_text(write_gta6_profiles_view(ledger, std::move(entries)));
    EXPECT_EQ(text, R"({"cloudEligible":)" + c.cloud + R"(,"experience":)" + c.experience +
                        R"(,"library":[{"artifactId":"a"}],"profiles":[{"kind":"default","label":"默认个人档","scope":")" +
                        base + R"("},{"kind":"local","label":"自己的","scope":")" + local +
                        R"("},{"kind":"library","label":"任务存档","scope":")" + library + R"("}],"revision":"7","scope":")" +
                        c.active + R"("})")
        << c.active;
  }
}

}  // namespace
}  // namespace ridod::blocks::saves_local

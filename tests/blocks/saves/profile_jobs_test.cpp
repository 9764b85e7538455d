// GTA6 profile jobs on real folders: switching, creating and leaving a
// library profile, each committed by one write of "active.json" with the
// next revision and the job's operation id; a state that changed since
// the plan, a failing currency check or a missing profile folder writes
// nothing, and no staging or half-made profile folder is left; so does a
// sign-in that changed the save profile's identity since the plan.
#include "profile_jobs_fixture.hpp"

#include <set>

#include "blocks/saves/local/profile_identity.hpp"

namespace ridod::blocks::saves_local {
namespace {

namespace stdfs = std::filesystem;
using E = saves::SaveErrorKind;

// A created profile takes its operation id as its scope, so this id also names the new profile's
// folder. The fixture uses ids of b, c and d, so finding this one in the state shows that the
// tested job wrote it.
const std::string operation(32, 'e');

// Passes at each call, so a refusal in a test that uses it has to come from the job, the state or
// the identity check.
saves::CurrencyCheck always_current() {
  return []() -> saves::SaveResult<void> { return ok; };
}

TEST(ProfileJob, EachKindWritesTheNextStateWithItsOperation) {
  struct Case {
    const char* what;
    bool library_active;
    ProfileJob job;
    // A function rather than a value, because the scopes are known only once the case's own
    // ProfileJobHome exists; the default scope is derived from its temporary folder.
    std::string (*expected_active)(const ProfileJobHome&);
    // The ledger starts with the default and the local profile, 2 in all, and creating makes 3.
    // With the library profile it starts with 3, and leaving takes that one out again: 2.
    std::size_t profiles;
  } cases[] = {
      {"switch to the local profile", false, {ProfileJobKind::profile_switch, std::string(32, 'b'), "", operation},
       [](const ProfileJobHome& h) { return h.local_scope; }, 2},
      {"create a profile", false, {ProfileJobKind::profile_create, "", "新档", operation},
       [](const ProfileJobHome& h) { return h.place.default_scope; }, 3},
      {"leave the library profile", true, {ProfileJobKind::exit_experience, "", "", operation},
       [](const ProfileJobHome& h) { return h.place.default_scope; }, 2},
  };
  for (const auto& c : cases) {
    ProfileJobHome home;
    const auto recorded = home.store(c.library_active);
    auto done = run_profile_job(c.job, home.place, recorded, always_current());
    ASSERT_TRUE(done) << c.what << ": " << done.error().detail;
    // Read back from the folder, so the checks below see what was stored and not what the job
    // reports.
    const auto now = home.read();
    EXPECT_EQ(now.revision, recorded.revision + 1) << c.what;
    EXPECT_EQ(now.operation, operation) << c.what;
    EXPECT_EQ(now.active, c.expected_active(home)) << c.what;
    EXPECT_EQ(now.profiles.size(), c.profiles) << c.what;
    // Only the leaving case starts with a return_to, the default scope; the job must go back there
    // and clear it in the same write.
    EXPECT_FALSE(now.return_to) << c.what;
    EXPECT_EQ(home.folders_named("profile-"), 0u) << c.what;
  }
}

TEST(ProfileJob, ACreatedProfileIsAnEmptyLocalProfileInItsOwnFolder) {
  ProfileJobHome home;
  const auto recorded = home.store(false);
  // The scope stays empty for a create: the job has no target, and the new profile is named by the
  // operation id.
  ASSERT_TRUE(run_profile_job({ProfileJobKind::profile_create, "", "新档", operation}, home.place, recorded,
                              always_current()));
  const auto now = home.read();
  ASSERT_EQ(now.profiles.size(), 3u);
  // The new profile is appended, so the default and the local one keep their positions.
  EXPECT_EQ(now.profiles.back(), (saves::SaveProfile{operation, "新档", payload::ProfileKind::local}));
  EXPECT_TRUE(stdfs::is_directory(home.folder_of(operation) / "data"));
  EXPECT_TRUE(stdfs::is_empty(home.folder_of(operation) / "data"));
  // file_size throws for a missing file, so this asks for an existing controls.ini as well as an
  // empty one.
  EXPECT_EQ(stdfs::file_size(home.folder_of(operation) / "controls.ini"), 0u);
  // Switching to it makes it the save root.
  ASSERT_TRUE(run_profile_job({ProfileJobKind::profile_switch, operation, "", std::string(32, 'f')}, home.place, now,
                              always_current()));
  // Takes the local and runtime folders, not the ledger in hand, so the root has to follow the
  // active profile stored by the switch.
  auto root = gta6_profile_save_root(home.local, "0a1b2c3d4e5f", home.runtime);
  ASSERT_TRUE(root);
  // The create left "data" empty, so the root names a "7952987A" folder that the create did not
  // make.
  EXPECT_EQ(root->data_folder, home.folder_of(operation) / "data" / "7952987A");
}

TEST(ProfileJob, ARefusedJobWritesNothingAndLeavesNoFolder) {
  struct Case {
    const char* what;
    bool library_active;
    ProfileJob job;
    // Runs after the plan's ledger was taken and before the job; null when nothing changes in
    // between.
    void (*before)(ProfileJobHome& home);  // what changed since the plan
    bool stale_check;                      // the currency check fails
    E kind;
  } cases[] = {
      {"the state changed since the plan", false, {ProfileJobKind::profile_create, "", "新档", operation},
       [](ProfileJobHome& home) {
         // Makes a real, successful write on top of the current ledger, moving the active profile
         // from the default to the local one. The ledger the job was planned with is then out of
         // date, although each profile it lists still exists.
         auto current = home.read();
         saves::SaveProfileState state(home.place.state_folder, home.place.default_scope);
         auto next = current;
         next.active = home.local_scope;
         ASSERT_TRUE(saves::write_save_profiles_ledger(state, current, next, std::string(32, '1')));
       },
       false, E::unavailable},
      {"the page went away", false, {ProfileJobKind::profile_create, "", "新档", operation}, nullptr, true,
       E::scope_changed},
      {"the target's folder is gone", false, {ProfileJobKind::profile_switch, std::string(32, 'b'), "", operation},
       [](ProfileJobHome& home) { stdfs::remove_all(home.folder_of(home.local_scope)); }, false, E::unavailable},
      {"the target is the library profile", true,
       {ProfileJobKind::profile_switch, std::string(32, 'd'), "", operation}, nullptr, false, E::unavailable},
      {"leaving while no library profile is active", false, {ProfileJobKind::exit_experience, "", "", operation},
       nullptr, false, E::integrity},
      {"a trainer sandbox", false, {ProfileJobKind::trainer_sandbox, "", "", operation}, nullptr, false,
       E::unavailable},
      {"a label with an outer blank", false, {ProfileJobKind::profile_create, "", " 新档", operation}, nullptr, false,
       E::integrity},
      {"an operation id in capitals", false, {ProfileJobKind::profile_create, "", "新档", std::string(32, 'E')},
       nullptr, false, E::integrity},
  };
  for (const auto& c : cases) {
    ProfileJobHome home;
    const auto recorded = home.store(c.library_active);
    if (c.before) c.before(home);
    // Taken after the case's change, so the comparison below covers the job's own doing only. In
    // the first case it already differs from the recorded ledger.
    const auto before = home.read();
    int calls = 0;
    // A stale page is seen at the last check, after the folder was moved in.
    saves::CurrencyCheck check = [&]() -> saves::SaveResult<void> {
      ++calls;
      // Calls 1 and 2 pass, and the third and any later one fail. Refusing earlier would end the
      // job before there is a moved folder to take back.
      if (c.stale_check && calls >= 3) return fail(saves::SaveError::of(E::scope_changed, "page gone"));
      return ok;
    };
    // Gets the ledger of the plan, not the one read just before; otherwise the first case would
    // have no change to notice.
    auto done = run_profile_job(c.job, home.place, recorded, check);
    ASSERT_FALSE(done) << c.what;
    // The kind keeps a case from passing on a refusal of another sort, such as a stale page
    // reported as a bad request.
    EXPECT_EQ(done.error().kind, c.kind) << c.what << ": " << done.error().detail;
    EXPECT_EQ(home.read(), before) << c.what;
    // For the stale page the folder had already stood under its final name, so its absence here
    // shows that the job removed it.
    EXPECT_FALSE(stdfs::exists(home.folder_of(operation))) << c.what;
    EXPECT_EQ(home.folders_named("profile-"), 0u) << c.what;
  }
}

TEST(ProfileJob, AFolderThatIsNoLongerTheOneMadeIsNotRemoved) {
  // Another folder put in the new profile's place after the move is not
  // the job's to remove: the guard checks the identity first.
  ProfileJobHome home;
  const auto recorded = home.store(false);
  int calls = 0;
  saves::CurrencyCheck check = [&]() -> saves::SaveResult<void> {
    // Exactly the third call, so the swap is done once even if the job asks again.
    if (++calls == 3) {
      // The made folder is moved away and not deleted: while it still exists, the folder created
      // in its place cannot be given the same file identity. The rename throws if the job has not
      // moved its folder in by now.
      stdfs::rename(home.folder_of(operation), home.dir / "moved-away");
      stdfs::create_directories(home.folder_of(operation) / "someone-else");
      // The refusal is what sends the job into its cleanup, where it meets the other folder.
      return fail(saves::SaveError::of(E::scope_changed, "page gone"));
    }
    return ok;
  };
  ASSERT_FALSE(run_profile_job({ProfileJobKind::profile_create, "", "新档", operation}, home.place, recorded, check));
  EXPECT_TRUE(stdfs::exists(home.folder_of(operation) / "someone-else"));
}

}  // namespace
}  // namespace ridod::blocks::saves_local

namespace ridod::blocks::saves_local {
namespace {

TEST(SaveProfileIdentity, EveryPartOfTheIdentityGivesItsOwnToken) {
  saves::ProfilesLedger ledger = saves::default_profiles_ledger(std::string(32, 'a'));
  // Account 7 under login 3; the cases below change one of the two numbers at a time.
  const std::optional<SignedInAccount> signed_in = SignedInAccount{7, 3};
  const std::string base = save_profile_identity_token("install-1", signed_in, ledger);
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base, save_profile_identity_token("install-1", signed_in, ledger)) << "the same inputs, the same token";
  struct Case {
    const char* what;
    std::string install;
    std::optional<SignedInAccount> account;
    // Edits a copy of the ledger; null where the case changes the installation or the sign-in
    // instead.
    void (*change)(saves::ProfilesLedger&);
  } cases[] = {
      {"another installation", "install-2", signed_in, nullptr},
      {"signed out", "install-1", std::nullopt, nullptr},
      {"another account", "install-1", SignedInAccount{8, 3}, nullptr},
      {"another login of the account", "install-1", SignedInAccount{7, 4}, nullptr},
      {"another active profile", "install-1", signed_in,
       [](saves::ProfilesLedger& l) { l.active = std::string(32, 'b'); }},
      {"another revision", "install-1", signed_in, [](saves::ProfilesLedger& l) { l.revision += 1; }},
  };
  // Starts with the base token, so an insert fails when a token equals the base or that of an
  // earlier case. The six cases and the base must give seven different tokens.
  std::set<std::string> seen{base};
  for (const auto& c : cases) {
    // A fresh copy for each case, so that the new active profile does not carry over into the
    // revision case.
    auto changed = ledger;
    if (c.change) c.change(changed);
    EXPECT_TRUE(seen.insert(save_profile_identity_token(c.install, c.account, changed)).second) << c.what;
  }
}

TEST(ProfileJob, ASignInChangedSincePlanningWritesNothing) {
  // The plan's identity is recorded under one login; the job asks again
  // under the profile-state lock with the sign-in as it is then.
  for (const bool relogged : {false, true}) {
    // The first pass, without a new login, is the control: it shows that the identity check lets
    // an unchanged sign-in through.
    ProfileJobHome home;
    const auto recorded = home.store(false);
    SignedInAccount account{7, 3};
    const std::string planned = save_profile_identity_token("0a1b2c3d4e5f", account, recorded);
    // The account stays 7 and only the login goes from 3 to 4, so comparing account numbers alone
    // would miss it.
    if (relogged) account.login = 4;
    // Holds the account by reference and so sees login 4, while the planned token was made with
    // login 3. The ledger comes from the job, so a changed state would alter the token too.
    const ProfileIdentityCheck matches = [&](const saves::ProfilesLedger& now) {
      return save_profile_identity_token("0a1b2c3d4e5f", account, now) == planned;
    };
    auto done = run_profile_job({ProfileJobKind::profile_create, "", "新档", operation}, home.place, recorded,
                                always_current(), matches);
    if (!relogged) {
      ASSERT_TRUE(done) << done.error().detail;
      EXPECT_EQ(home.read().revision, recorded.revision + 1);
      continue;
    }
    ASSERT_FALSE(done);
    // The same kind as for a state changed since the plan, not the scope_changed of a page that
    // went away.
    EXPECT_EQ(done.error().kind, E::unavailable);
    EXPECT_EQ(home.read(), recorded) << "nothing written";
    EXPECT_FALSE(stdfs::exists(home.folder_of(operation))) << "the folder it moved in is removed again";
    EXPECT_EQ(home.folders_named("profile-"), 0u);
  }
}

}  // namespace
}  // namespace ridod::blocks::saves_local

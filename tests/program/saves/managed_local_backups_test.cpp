// The folders of the program's local save backups of a GTA6 installation
// that the managed storage view counts, over real slot records, a real
// profile state and the program's local saves service in a temporary home:
// the page launch's scope of the installation (its own slot, else the slot
// recorded for its game folder), else the save root the local saves
// resolve; and the same lookup as the program's managed service is given.
#include "program/saves/managed_local_backups.hpp"

#include <gtest/gtest.h>

#include "blocks/managed/frame/managed_service.hpp"
#include "blocks/managed/frame/storage_view.hpp"
#include "blocks/saves/local/gta6_profiles.hpp"
#include "core/async/runtime.hpp"
#include "games/slots/gta6_slots.hpp"
#include "program/saves/local_save_commands.hpp"
#include "program/managed/managed_start.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

namespace local = blocks::saves_local;
namespace stdfs = std::filesystem;
using payload::TaskError;

// Twelve characters of 'e' serve as the installation id in both tests. It is also the one id
// finder() answers for.
const std::string backup_install(12, 'e');

// Starts with the runtime and game folders on disk but no slot binding, so a test must call bind()
// or record_other_version() to get a slot. The path members are built from dir and must stay
// declared after it.
struct BackupHome {
  testing::TempDir dir;
  testing::TempDir local_app_data;
  // Must stay below local_app_data, whose path it reads while the members are being initialised.
  testing::ScopedEnv data_home{"XDG_DATA_HOME", local_app_data.path().c_str()};
  stdfs::path local_data = dir / "local";
  stdfs::path game = dir / "games" / "Page Game";
  stdfs::path slot = dir / "games" / "Page Game-RIDOD";
  stdfs::path runtime = slot / "Vantle";
  std::shared_ptr<local::LocalSaveService> service;

  BackupHome() {
    stdfs::create_directories(runtime / "data" / "7952987A" / "saves");
    stdfs::create_directories(local_data);
    stdfs::create_directories(game);
    service = open_program_local_saves(local_data, std::make_shared<async::NamedLockTable>());
  }
  // Records the slot under whichever id is passed, so the same slot can belong to the tested
  // installation or to another version's.
  void bind(const std::string& install_id) const {
    testing::write_bytes(games::slot_bindings_path(local_data, install_id),
                         R"({"location":"adjacent","gameRoot":")" + game.string() + R"(","slotDirectory":")" +
                             slot.string() + R"("})");
  }
  // The slot of the game's other version, recorded for the same folder.
  void record_other_version() const {
    // The id is derived from the game, the version and the folder. finder() reports the same
    // folder with "pc" among its versions, which lets a lookup arrive at this same id without
    // being told it.
    const std::string pc_id = games::installation_identifier("gta6", "pc", game.string());
    bind(pc_id);
    // The marker inside the slot carries the same id as the binding and says it is not a test
    // slot; both records are needed for the slot to be accepted.
    testing::write_bytes(slot / ".ridod-gta6-slot.json", R"({"schema":1,"install_id":")" + pc_id + R"(","test":false})");
  }
  // The directory name is derived from the folder whose saves are kept, so the runtime folder and
  // a profile's folder give different snapshot directories. The path is computed and nothing is
  // created.
  stdfs::path snapshots_of(const stdfs::path& folder) const {
    return local_data / "local-saves" / "snapshots" / local::gta6_store_key(folder);
  }
  // A local profile made active; answers its folder.
  stdfs::path activate_local_profile() const {
    // The place is keyed by the runtime folder rather than by an installation id, so whichever
    // installation reaches this slot shares its profiles.
    const auto place = *local::derive_gta6_profile_place(local_data, local::gta6_store_key(runtime));
    const std::string scope(32, 'b');
    // The folder has to exist before the profile is used: a scope whose active profile has no
    // folder is refused.
    stdfs::create_directories(place.state_folder / "p" / scope / "data");
    // Starting from the default ledger keeps the default profile listed beside the new one.
    auto next = saves::default_profiles_ledger(place.default_scope);
    next.profiles.push_back({scope, "第二个", payload::ProfileKind::local});
    next.active = scope;
    saves::SaveProfileState state(place.state_folder, place.default_scope);
    // EXPECT is used because gtest's ASSERT macros need a function returning void, and this one
    // returns a path.
    EXPECT_TRUE(saves::write_save_profiles_ledger(state, std::nullopt, next, std::string(32, 'c')));
    return place.state_folder / "p" / scope;
  }
  // The returned function holds a pointer to this home, so the home must outlive any lookup built
  // from it.
  FindInstalledGameFolder finder() const {
    return [this](const std::string& id) -> std::optional<InstalledGameFolder> {
      if (id != backup_install) return std::nullopt;
      return InstalledGameFolder{game, {"pc", "next"}};
    };
  }
};

TEST(ManagedLocalBackups, TheFoldersComeFromTheLaunchScopeElseFromTheLocalSavesRoot) {
  struct Case {
    const char* what;
    // Plants the home; answers the folder expected (none: an error).
    std::function<std::optional<stdfs::path>(BackupHome&)> plant;
    // When false, the lookup is handed a null service, so a folder found in such a case came from
    // the slot alone.
    bool saves_running;
    // Cases that leave this out expect unavailable; it is read only when plant returns no folder.
    TaskError code = TaskError::unavailable;
  };
  // The runtime path is captured by copy because the resolver runs after plant has returned and
  // its local path is gone. The home is captured by reference, which holds since the service is
  // used within that home's loop pass.
  const auto resolving = [](BackupHome& h, const stdfs::path& runtime) {
    h.service->neighbours.resolve_root = [&h, runtime](const payload::Scope& scope) -> Result<local::SaveRoot, TaskError> {
      return local::gta6_profile_save_root(h.local_data, scope.install.value_or(""), runtime);
    };
  };
  const Case cases[] = {
      {"the installation's own slot",
       [](BackupHome& h) -> std::optional<stdfs::path> {
         h.bind(backup_install);
         return h.snapshots_of(h.runtime);
       },
       false},
      {"the slot recorded for its game folder",
       [](BackupHome& h) -> std::optional<stdfs::path> {
         h.record_other_version();
         return h.snapshots_of(h.runtime);
       },
       false},
      {"the active profile of its own slot",
       [](BackupHome& h) -> std::optional<stdfs::path> {
         h.bind(backup_install);
         // The expected directory is keyed by the profile's folder, so an answer keyed by the
         // runtime folder would fail here.
         return h.snapshots_of(h.activate_local_profile());
       },
       false},
      {"a save data folder that cannot be verified",
       [](BackupHome& h) -> std::optional<stdfs::path> {
         h.bind(backup_install);
         // The binding stays while the data folder goes. The service is running in this case, so
         // the expected unavailable cannot be blamed on a null service.
         stdfs::remove_all(h.runtime / "data");
         return std::nullopt;
       },
       true},
      {"a damaged profile state",
       [](BackupHome& h) -> std::optional<stdfs::path> {
         h.bind(backup_install);
         const auto place = *local::derive_gta6_profile_place(h.local_data, local::gta6_store_key(h.runtime));
         // The damaged file lies in the state folder derived from the same runtime, where the
         // scope lookup reads the active profile.
         testing::write_bytes(place.state_folder / "active.json", "{not json");
         return std::nullopt;
       },
       true},
      {"no slot and the local saves not running",
       [](BackupHome&) -> std::optional<stdfs::path> { return std::nullopt; }, false},
      {"no slot and no save root for it",
       [](BackupHome& h) -> std::optional<stdfs::path> {
         h.service->neighbours.resolve_root = [](const payload::Scope&) -> Result<local::SaveRoot, TaskError> {
           // A code other than the default shows that the resolver's own error reaches the caller
           // unchanged.
           return fail(TaskError::not_installed);
         };
         return std::nullopt;
       },
       true, TaskError::not_installed},
      {"no slot and the save root the local saves resolve",
       [resolving](BackupHome& h) -> std::optional<stdfs::path> {
         // This differs from the home's runtime folder, so its store key matches only if the
         // resolved root was really used.
         const auto elsewhere = h.dir / "runtimes" / "Vantle";
         stdfs::create_directories(elsewhere);
         resolving(h, elsewhere);
         return h.snapshots_of(elsewhere);
       },
       true},
  };
  for (const auto& c : cases) {
    // A fresh home for each case keeps bindings, profiles and replaced resolvers from leaking into
    // the next one.
    BackupHome home;
    const auto expected = c.plant(home);
    const auto lookup = local_backup_folders_of(home.local_data,
                                                page_launch_save_scope_source(home.local_data, home.finder()),
                                                [&]() { return c.saves_running ? home.service : nullptr; });
    const auto answer = lookup(backup_install);
    if (!expected) {
      ASSERT_FALSE(answer) << c.what;
      EXPECT_EQ(answer.error(), c.code) << c.what;
      continue;
    }
    ASSERT_TRUE(answer) << c.what << ": " << payload::task_error_word(answer.error());
    // Exactly one folder is expected, and it is named even though no case has written a snapshot
    // into it.
    EXPECT_EQ(*answer, std::vector<stdfs::path>{*expected}) << c.what;
  }
}

// The program's managed service is given the same lookup: its storage
// view counts what the local saves keep for the installation's slot.
TEST(ManagedLocalBackups, TheProgramsManagedServiceListsTheInstallationsBackupFolders) {
  BackupHome home;
  home.bind(backup_install);
  async::Runtime runtime(async::Runtime::Options{1, 2});
  auto states = std::make_shared<SignedCommandStates>();
  SignedBlockStart start;
  start.app_identifier = "com.ridod.tidewell";
  start.local_data_dir = home.local_data;
  start.download_host = "download.ridod.example";
  start.now = std::chrono::system_clock::now();
  ASSERT_TRUE(start_signed_block_app(*states, start, nullptr));
  // No service is set yet. The lookup holds this shared object, so a service set later is seen
  // without starting the managed service again.
  auto saves = std::make_shared<LocalSaveStates>();
  ManagedStartParts parts;
  parts.local_backup_folders =
      program_local_backup_folders(states, saves, home.local_data, home.local_app_data.path());
  ASSERT_TRUE(start_managed_service(states, home.local_data, runtime, std::move(parts)));
  const auto service = states->managed_service();
  ASSERT_TRUE(service && service->hooks.local_backup_folders);

  const auto snapshots = home.snapshots_of(home.runtime);
  // One file of 64 bytes, two levels below the snapshots directory, gives the total of 64 measured
  // below, so the measuring has to descend into subfolders.
  testing::write_bytes(snapshots / "snap-1" / "saves" / "slot1.sav", std::string(64, 's'));
  auto listed = service->hooks.local_backup_folders(backup_install);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<stdfs::path>{snapshots});
  managed::FileIdentities identities;
  EXPECT_EQ(managed::measure_backup_folders(*listed, identities),
            (managed::StoragePart{64, managed::StorageState::complete}));

  // Without its slot the local saves are asked, and they are not running.
  stdfs::remove(games::slot_bindings_path(home.local_data, backup_install));
  // The same hook now answers differently, which shows that the binding is read on each call and
  // not remembered from the first.
  listed = service->hooks.local_backup_folders(backup_install);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), TaskError::unavailable);
  // With a service present the error changes from unavailable to the resolver's not_installed,
  // which tells "not running" apart from "running but without a root".
  saves->set_service(home.service);
  home.service->neighbours.resolve_root = [](const payload::Scope&) -> Result<local::SaveRoot, TaskError> {
    return fail(TaskError::not_installed);
  };
  listed = service->hooks.local_backup_folders(backup_install);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), TaskError::not_installed);
}

}  // namespace
}  // namespace ridod::program

// The local saves commands as the shell dispatches them: the wiring
// table's owner, the answer before the service exists, a manual snapshot
// through `block_preview_save` on real folders with the stand-in save
// tool, the page's watch channel receiving its task rows, and the unwatch
// refused to any caller but the main view.
#include "local_save_commands_fixture.hpp"

namespace ridod::program {
namespace {

using stdfs_iterator = std::filesystem::directory_iterator;

TEST_F(LocalSaveCommandsTest, TheRegisteredBodiesAgreeWithTheWiringTable) {
  ASSERT_TRUE(register_not_built_commands(dispatcher_));
  // The local saves are one group of the saves feature: the cloud host's
  // and the cloud-save settings' commands are the only ones left without a
  // body here.
  const std::array owners{shell::CommandOwner::saves};
  EXPECT_TRUE(ridod::testing::group_wiring_holds(
      dispatcher_, owners, {"block_preview_save", "block_preview_save_watch", "block_preview_save_unwatch"}));
  for (const char* name : {"block_preview_save", "block_preview_save_watch", "block_preview_save_unwatch"})
    EXPECT_EQ(command_owner(name), shell::CommandOwner::saves) << name;
}

TEST_F(LocalSaveCommandsTest, ASnapshotIsTakenAndWatchedThroughTheCommands) {
  const auto early = call("block_preview_save", "{" + page_args + R"(,"request":{"name":"save.read","args":{"installId":"inst1"}}})");
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(json::to_text(early.value), R"({"code":"unavailable","message":"本机存档操作未完成"})");

  start_service();
  const auto missing = call("block_preview_save", "{" + page_args + "}");
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.value.is_string()) << "the shell's own argument text";
  const auto bad = call("block_preview_save", "{" + page_args + R"(,"request":{"name":"save.nothing","args":{}}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(json::to_text(bad.value), R"({"code":"invalid_params","message":"本机存档操作未完成"})");

  // The root is unprotected (a frozen copy of a failed backup) until the
  // snapshot is made.
  const std::string key = local::gta6_store_key(dir_ / "runtime");
  testing::write_bytes(dir_ / "local" / "local-saves" / "pending-backups" / ("frozen-" + key + std::string(32, 'a') + ".marker"), "");
  const auto watch = call("block_preview_save_watch", "{" + page_args + R"(,"channel":"__CHANNEL__:41"})");
  ASSERT_TRUE(watch.ok) << json::to_text(watch.value);
  ASSERT_TRUE(watch.value.is_string());
  const std::string subscription = watch.value.as_string();

  const auto snapshot = call("block_preview_save", "{" + page_args +
                                                       R"(,"request":{"name":"save.snapshot","args":{"installId":"inst1","requestId":"q1"}}})");
  ASSERT_TRUE(snapshot.ok) << json::to_text(snapshot.value);
  const std::string operation = snapshot.value.as_object().find("operationId")->as_string();
  // The job runs on the blocking pool; the page reads its row.
  std::string status;
  for (int i = 0; i < 600 && status != "succeeded" && status != "failed"; ++i) {
    const auto state = call("block_preview_save", "{" + page_args +
                                                      R"(,"request":{"name":"save.state","args":{"installId":"inst1","operationId":")" +
                                                      operation + R"("}}})");
    ASSERT_TRUE(state.ok) << json::to_text(state.value);
    const auto& tasks = state.value.as_object().find("tasks")->as_array();
    if (!tasks.empty()) status = tasks.front().as_object().find("status")->as_string();
    if (status == "writing") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, "succeeded");
  const auto read = call("block_preview_save", "{" + page_args + R"(,"request":["save.list",{"installId":"inst1"}]})");
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.value.as_object().find("snapshots")->as_array().size(), 1u);

  // The watch channel carried the row, "writing" and then "succeeded".
  std::vector<std::string> scripts;
  for (int i = 0; i < 50; ++i) {
    scripts = scripts_for(41);
    bool done = false;
    for (const auto& script : scripts) done = done || script.find("succeeded") != std::string::npos;
    if (done) break;
    std::this_thread::sleep_for(100ms);
  }
  for (int i = 0; i < 50; ++i) {
    scripts = scripts_for(41);
    bool cleared = false;
    for (const auto& script : scripts) cleared = cleared || script.find(R"({"automaticBackup":null,"kind":"automatic-backup"})") != std::string::npos;
    if (cleared) break;
    std::this_thread::sleep_for(100ms);
  }
  std::vector<std::string> backup_messages;
  for (const auto& script : scripts) {
    if (script.find("automatic-backup") != std::string::npos) backup_messages.push_back(script);
  }
  ASSERT_EQ(backup_messages.size(), 2u);
  EXPECT_NE(backup_messages[0].find(R"({"automaticBackup":{"reason":"other","status":"unprotected"},"kind":"automatic-backup"})"),
            std::string::npos);
  EXPECT_NE(backup_messages[1].find(R"({"automaticBackup":null,"kind":"automatic-backup"})"), std::string::npos);
  bool saw_done = false;
  for (const auto& script : scripts) saw_done = saw_done || (script.find(operation) != std::string::npos &&
                                                             script.find("succeeded") != std::string::npos);
  EXPECT_TRUE(saw_done) << scripts.size();
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(used_, std::vector<std::string>{"gta6"});
  }

  const auto foreign = call("block_preview_save_unwatch", R"({"subscriptionId":")" + subscription + R"("})",
                            CallerInfo{"block", "ridod://localhost"});
  EXPECT_FALSE(foreign.ok);
  EXPECT_EQ(json::to_text(foreign.value), R"({"code":"not_permitted","message":"本机存档操作未完成"})");
  const auto unwatched = call("block_preview_save_unwatch", R"({"subscriptionId":")" + subscription + R"("})");
  EXPECT_TRUE(unwatched.ok);
  EXPECT_TRUE(unwatched.value.is_null());
  const auto again = call("block_preview_save_unwatch", R"({"subscriptionId":")" + subscription + R"("})");
  EXPECT_TRUE(again.ok);
}

// A manual snapshot clears its root's markers under the automatic
// backups' pending-record lock, so it never cuts into a worker's move of
// a record to or from a marker: while the lock is held the snapshot waits
// with the marker in place, and once it is free the marker goes.
TEST_F(LocalSaveCommandsTest, AManualSnapshotClearsTheMarkersUnderThePendingRecordLock) {
  start_service();
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  ProgramAutoBackups::serve_saves_page(backups, *states_->service());
  const std::string key = local::gta6_store_key(dir_ / "runtime");
  const auto marker =
      dir_ / "local" / "local-saves" / "pending-backups" / ("frozen-" + key + std::string(32, 'b') + ".marker");
  testing::write_bytes(marker, "");
  const auto status_of = [&](const std::string& operation) {
    const auto state = call("block_preview_save", "{" + page_args +
                                                      R"(,"request":{"name":"save.state","args":{"installId":"inst1","operationId":")" +
                                                      operation + R"("}}})");
    if (!state.ok) return std::string("unread");
    const auto& tasks = state.value.as_object().find("tasks")->as_array();
    return tasks.empty() ? std::string("none") : tasks.front().as_object().find("status")->as_string();
  };

  auto held = blocks::auto_backup::hold_pending_records();
  auto answer = std::async(std::launch::async, [this] {
    return call("block_preview_save", "{" + page_args +
                                          R"(,"request":{"name":"save.snapshot","args":{"installId":"inst1","requestId":"q1"}}})");
  });
  // The snapshot itself is written; only the clearing waits for the lock.
  const auto store = dir_ / "local" / "local-saves" / "snapshots" / key;
  const auto written = [&] {
    if (!std::filesystem::is_directory(store)) return false;
    for (const auto& entry : std::filesystem::directory_iterator(store))
      if (saves::read_snapshot_record(entry.path())) return true;
    return false;
  };
  for (int i = 0; i < 300 && !written(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(written());
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout) << "the snapshot ended without the lock";
  EXPECT_TRUE(std::filesystem::exists(marker)) << "cleared while the pending-record lock was held";
  held.unlock();

  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  const auto snapshot = answer.get();
  ASSERT_TRUE(snapshot.ok) << json::to_text(snapshot.value);
  const std::string operation = snapshot.value.as_object().find("operationId")->as_string();
  std::string status;
  for (int i = 0; i < 300 && (status = status_of(operation)) == "writing"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status, "succeeded");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A GTA6 watch does not look at the saves while a write of the install
// holds its "gta6" lock (a restore may be swapping the folders): it waits,
// holding no thread, and answers once the lock is free.
TEST_F(LocalSaveCommandsTest, AGta6WatchWaitsWhileAWriteHoldsTheInstallsLock) {
  start_service();
  auto service = states_->service();
  ASSERT_TRUE(service && service->named_locks);
  auto held = async::try_lock_named_exclusive(*service->named_locks, saves::gta6_scope_lock, "inst1");
  ASSERT_TRUE(held);
  auto answer = std::async(std::launch::async, [this] {
    return call("block_preview_save_watch", "{" + page_args + R"(,"channel":"__CHANNEL__:45"})");
  });
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout) << "answered while the install's lock was held";
  EXPECT_EQ(service->watches->size(), 0u);
  { auto released = std::move(*held); }
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  const auto watched = answer.get();
  EXPECT_TRUE(watched.ok) << json::to_text(watched.value);
  EXPECT_EQ(service->watches->size(), 1u);
}

}  // namespace
}  // namespace ridod::program

namespace ridod::program {
namespace {

// The preview block app with `release` mounted as the first page of the
// game `game_key`.
void mount_saves_preview_page(blocks::BlockApp& app, const std::filesystem::path& local_folder,
                              std::string game_key, std::shared_ptr<const block_manifest::LoadedBlockRelease> release) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  app.preview = blocks::make_preview(blocks::preview_app_identifier, local_folder, now, false);
  auto locked = app.preview->mount.lock();
  ASSERT_TRUE(locked);
  blocks::BlockMount page;
  page.game_key = std::move(game_key);
  page.generation = 1;
  page.signed_release = std::move(release);
  **locked = std::move(page);
}

std::shared_ptr<const block_manifest::LoadedBlockRelease> pbz_release() {
  content_rules::GameVersion version;
  version.versionId = "v1";
  version.folder.anyOf = {{content_rules::Marker{"PBZ.exe", content_rules::MarkerKind::file, std::nullopt}}};
  auto release = std::make_shared<block_manifest::LoadedBlockRelease>();
  release->game_key = "pbz";
  release->release.game.sha256 = std::string(64, 'd');
  release->game.description.gameKey = "pbz";
  release->game.description.versions = {version};
  return release;
}

// The program's filling of the service for a VevidovORO page: the install
// the game library finds for the mounted page, Steam's login users on the
// machine handed in, and the main window's folder dialog; only the page
// admission stands in for the signed host's gate.
TEST_F(LocalSaveCommandsTest, AVevidovOROPageChoosesItsPlayerThroughTheProgramsFilling) {
  const auto game = std::filesystem::path(dir_ / "games" / "VevidovORO");
  testing::write_bytes(game / "PBZ.exe", "MZ");
  const auto steam_saves = game / "VevidovORO" / "Saved" / "SaveGames" / "Steam";
  testing::write_bytes(steam_saves / saves::steam_id64_from_account_id(5) / "a.sav", "five");
  testing::write_bytes(steam_saves / saves::steam_id64_from_account_id(6) / "b.sav", "six");
  const auto canonical_game = std::filesystem::canonical(game);
  const std::string install_id = blocks::game::installation_identifier("pbz", "v1", canonical_game.string());

  auto app = std::make_shared<blocks::BlockApp>();
  ASSERT_NO_FATAL_FAILURE(mount_saves_preview_page(*app, dir_ / "local", "pbz", pbz_release()));
  auto machine = std::make_shared<discovery::DiscoveryMachine>();
  auto service = open_program_local_saves(dir_ / "local", std::make_shared<async::NamedLockTable>());
  ASSERT_TRUE(service);
  std::vector<local::FolderPickRequest> asked;
  LocalSaveStart start;
  start.local_data_dir = dir_ / "local";
  start.app = app;
  start.find_installs = [canonical_game](const content_rules::GameDescription&) {
    return std::vector<blocks::game::FoundInstall>{{"v1", canonical_game.string(), std::nullopt}};
  };
  start.steam_machine = [machine] { return machine; };
  start.pick_folder = [&asked, steam_saves](const local::FolderPickRequest& request) -> std::optional<std::filesystem::path> {
    asked.push_back(request);
    return steam_saves / saves::steam_id64_from_account_id(6);
  };
  start_program_local_saves(*states_, service, runtime_, std::move(start));
  auto filled = states_->service();
  ASSERT_TRUE(filled);
  filled->admit = [permit = permit_](const local::SavePageCall& page,
                                     payload::PermissionGroup group) -> Result<local::SaveAdmission, payload::TaskError> {
    blocks::Binding binding;
    binding.scope.game = "pbz";
    binding.scope.install = page.install_id;
    return local::SaveAdmission{blocks::BlockCaller{binding, blocks::AdmissionCheck(permit), group},
                                [permit] { return permit->mounted(); }};
  };

  const std::string args = R"("generation":1,"seq":1,"pageSha256":")" + std::string(64, 'd') + R"(","installId":")" +
                           install_id + "\"";
  const std::string read_request =
      "{" + args + R"(,"request":{"name":"save.read","args":{"installId":")" + install_id + R"("}}})";
  const auto unknown = call("block_preview_save", read_request);
  ASSERT_TRUE(unknown.ok) << json::to_text(unknown.value);
  EXPECT_EQ(unknown.value.as_object().find("presence")->as_string(), "unknown");
  EXPECT_EQ(unknown.value.as_object().find("ownerChoices")->as_array().size(), 2u);
  // Whose saves to watch is not known yet: the page picks the player first.
  const auto early_watch = call("block_preview_save_watch", "{" + args + R"(,"channel":"__CHANNEL__:43"})");
  EXPECT_FALSE(early_watch.ok);
  EXPECT_EQ(json::to_text(early_watch.value), R"({"code":"unavailable","message":"本机存档操作未完成"})");

  const auto picked = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.pickplayer","args":{"installId":")" +
                                                     install_id + R"("}}})");
  ASSERT_TRUE(picked.ok) << json::to_text(picked.value);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].start, canonical_game / "VevidovORO" / "Saved" / "SaveGames" / "Steam");
  const auto known = call("block_preview_save", read_request);
  ASSERT_TRUE(known.ok) << json::to_text(known.value);
  EXPECT_EQ(known.value.as_object().find("presence")->as_string(), "ready");
  const auto watch = call("block_preview_save_watch", "{" + args + R"(,"channel":"__CHANNEL__:44"})");
  EXPECT_TRUE(watch.ok) << json::to_text(watch.value);
  EXPECT_EQ(filled->watches->size(), 1u);
  // Another player's saves are the install's now: the watch of player 6's
  // ends by itself (the page watches again for the new owner).
  testing::write_bytes(saves::pbz_owner_choice_path(dir_ / "local", canonical_game),
                       saves::hash_pbz_install_id(5, canonical_game));
  for (int i = 0; i < 100 && filled->watches->size() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(filled->watches->size(), 0u);
  testing::write_bytes(saves::pbz_owner_choice_path(dir_ / "local", canonical_game),
                       saves::hash_pbz_install_id(6, canonical_game));
  // No Steam on the machine: the cloud facts are unknown.
  EXPECT_EQ(json::to_text(*known.value.as_object().find("cloud")), R"({"differentFiles":null,"state":"unknown"})");
  // Another install of the page is not found now.
  const auto other = call("block_preview_save",
                          R"({"generation":1,"seq":1,"pageSha256":")" + std::string(64, 'd') + R"(","installId":")" +
                              std::string(64, 'e') + R"(","request":{"name":"save.read","args":{"installId":")" +
                              std::string(64, 'e') + R"("}}})");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(json::to_text(other.value), R"({"code":"not_installed","message":"本机存档操作未完成"})");
}

// A GTA6 release whose two versions share one folder rule: an update of
// the game gives the same folder a new installation identifier.
std::shared_ptr<const block_manifest::LoadedBlockRelease> gta6_two_version_release() {
  auto release = std::make_shared<block_manifest::LoadedBlockRelease>();
  release->game_key = "gta6";
  release->release.game.sha256 = std::string(64, 'd');
  release->game.description.gameKey = "gta6";
  for (const char* id : {"pc", "next"}) {
    content_rules::GameVersion version;
    version.versionId = id;
    version.folder.anyOf = {{content_rules::Marker{"GTA6.exe", content_rules::MarkerKind::file, std::nullopt}}};
    release->game.description.versions.push_back(version);
  }
  return release;
}

// The program's filling for a GTA6 installation without a slot of its own
// (the game updated to "next") whose folder has the slot of its earlier
// version ("pc") recorded: the saves page's root, the game facts, the
// runtime the backups check, the page launch's save scope and the launch
// backup's record all name that recorded slot; before it is recorded the
// installation has no saves and no runtime.
TEST_F(LocalSaveCommandsTest, AGta6InstallationWithoutItsOwnSlotUsesTheSlotRecordedForItsGameFolder) {
  std::filesystem::create_directories(dir_ / "xdg");
  testing::ScopedEnv data_home("XDG_DATA_HOME", (dir_ / "xdg").c_str());
  testing::write_bytes(dir_ / "games" / "gta6" / "GTA6.exe", "MZ");
  const auto game = std::filesystem::canonical(dir_ / "games" / "gta6");
  const auto slot = game.parent_path() / "gta6-RIDOD";
  const auto runtime = slot / "Vantle";
  testing::write_bytes(runtime / "data" / "7952987A" / "saves" / "slot.sav", "slot");
  const std::string pc_id = blocks::game::installation_identifier("gta6", "pc", game.string());
  const std::string next_id = blocks::game::installation_identifier("gta6", "next", game.string());

  auto app = std::make_shared<blocks::BlockApp>();
  ASSERT_NO_FATAL_FAILURE(mount_saves_preview_page(*app, dir_ / "local", "gta6", gta6_two_version_release()));
  const blocks::game::InstallFinder finder = [game](const content_rules::GameDescription&) {
    return std::vector<blocks::game::FoundInstall>{{"next", game.string(), std::nullopt}};
  };
  auto service = open_program_local_saves(dir_ / "local", std::make_shared<async::NamedLockTable>());
  ASSERT_TRUE(service);
  LocalSaveStart start;
  start.local_data_dir = dir_ / "local";
  start.app = app;
  start.find_installs = finder;
  start_program_local_saves(*states_, service, runtime_, std::move(start));
  auto filled = states_->service();
  ASSERT_TRUE(filled && filled->neighbours.resolve_root && filled->neighbours.bound_runtime_root);
  payload::Scope scope;
  scope.game = "gta6";
  scope.install = next_id;
  PageInstallSources installs;
  installs.block_app = [app] { return app; };
  installs.find_installs = finder;
  installs.data_folder = dir_ / "local";
  const auto launch_scope = page_launch_save_scope_source(dir_ / "local", installed_game_folder_finder(installs));

  auto before = filled->neighbours.resolve_root(scope);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), payload::TaskError::not_installed);
  EXPECT_FALSE(filled->neighbours.bound_runtime_root(next_id));
  auto no_scope = launch_scope(next_id, 0, std::nullopt);
  ASSERT_TRUE(no_scope);
  EXPECT_FALSE(*no_scope);

  // The managed runtime of the "pc" installation of this folder.
  testing::write_bytes(games::slot_bindings_path(dir_ / "local", pc_id),
                       R"({"location":"adjacent","gameRoot":")" + game.string() + R"(","slotDirectory":")" +
                           slot.string() + R"("})");
  testing::write_bytes(slot / ".ridod-gta6-slot.json", R"({"schema":1,"install_id":")" + pc_id + R"(","test":false})");

  auto root = filled->neighbours.resolve_root(scope);
  ASSERT_TRUE(root) << static_cast<int>(root.error());
  EXPECT_EQ(root->data_folder, runtime / "data" / "7952987A");
  EXPECT_EQ(root->snapshots_folder.filename().string(), local::gta6_store_key(runtime));
  EXPECT_EQ(filled->neighbours.bound_runtime_root(next_id), std::optional<std::filesystem::path>(runtime));
  auto facts = filled->neighbours.game_facts(scope, *root);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->runtime_root, runtime);
  EXPECT_EQ(facts->game_folder, game);
  auto checked = launch_scope(next_id, 0, std::nullopt);
  ASSERT_TRUE(checked && *checked);
  EXPECT_EQ((*checked)->store_key, root->snapshots_folder.filename().string());
  EXPECT_EQ((*checked)->save_folder, root->data_folder);

  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  auto hook = ProgramAutoBackups::launch_hook(backups);
  auto backup = hook("gta6", blocks::game::VerifiedInstallation{"next", next_id, game.string()}, gta6_saves_declared());
  ASSERT_TRUE(backup && *backup) << (backup ? "" : backup.error().message);
  std::vector<std::filesystem::path> records;
  for (stdfs_iterator it(dir_ / "local" / "local-saves" / "pending-backups"), end; it != end; ++it)
    records.push_back(it->path());
  ASSERT_EQ(records.size(), 1u);
  const auto record = saves::load_pending_backup(dir_ / "local" / "local-saves" / "pending-backups", records[0]);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->installation, runtime);
  (*backup)->failed();
}

// A VevidovORO backup a stopped program left, taken up through the
// program's filling: it waits while no installation record is kept and
// while Steam names nobody or another player; the page's read keeps the
// record, the player chosen on the page is the backup's, and only then is
// it taken. Another player's record stays.
TEST_F(LocalSaveCommandsTest, ALeftVevidovOROBackupWaitsForItsInstallationRecordAndItsPlayer) {
  const auto game = std::filesystem::path(dir_ / "games" / "VevidovORO");
  testing::write_bytes(game / "PBZ.exe", "MZ");
  const auto steam_saves = game / "VevidovORO" / "Saved" / "SaveGames" / "Steam";
  testing::write_bytes(steam_saves / saves::steam_id64_from_account_id(5) / "a.sav", "five");
  testing::write_bytes(steam_saves / saves::steam_id64_from_account_id(6) / "b.sav", "six");
  const auto canonical_game = std::filesystem::canonical(game);
  const std::string install_id = blocks::game::installation_identifier("pbz", "v1", canonical_game.string());
  const auto local_folder = dir_ / "local";

  auto app = std::make_shared<blocks::BlockApp>();
  ASSERT_NO_FATAL_FAILURE(mount_saves_preview_page(*app, local_folder, "pbz", pbz_release()));
  auto machine = std::make_shared<discovery::DiscoveryMachine>();
  auto service = open_program_local_saves(local_folder, std::make_shared<async::NamedLockTable>());
  ASSERT_TRUE(service);
  LocalSaveStart start;
  start.local_data_dir = local_folder;
  start.app = app;
  start.find_installs = [canonical_game](const content_rules::GameDescription&) {
    return std::vector<blocks::game::FoundInstall>{{"v1", canonical_game.string(), std::nullopt}};
  };
  start.steam_machine = [machine] { return machine; };
  start.pick_folder = [steam_saves](const local::FolderPickRequest&) -> std::optional<std::filesystem::path> {
    return steam_saves / saves::steam_id64_from_account_id(6);
  };
  start_program_local_saves(*states_, service, runtime_, std::move(start));
  auto filled = states_->service();
  ASSERT_TRUE(filled);
  filled->admit = [permit = permit_](const local::SavePageCall& page,
                                     payload::PermissionGroup group) -> Result<local::SaveAdmission, payload::TaskError> {
    blocks::Binding binding;
    binding.scope.game = "pbz";
    binding.scope.install = page.install_id;
    return local::SaveAdmission{blocks::BlockCaller{binding, blocks::AdmissionCheck(permit), group},
                                [permit] { return permit->mounted(); }};
  };
  filled->neighbours.open_tool = []() -> saves::SaveResult<saves::SaveToolHandle> {
    auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
    if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable));
    return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
  };

  const auto left = [&](std::uint32_t player) {
    auto pending = blocks::auto_backup::build_pbz_pending_backup(install_id, canonical_game, player, 0, std::nullopt,
                                                                 std::chrono::system_clock::now());
    EXPECT_TRUE(pending);
    EXPECT_TRUE(blocks::auto_backup::record_pending_backup(local_folder, *pending));
    return *pending;
  };
  const auto snapshot_of = [&](const saves::PendingBackup& pending) {
    return local_folder / "local-saves" / "pbz" / "snapshots" / pending.store_key / pending.key;
  };
  const auto take_up = [&] {
    auto backups = std::make_shared<ProgramAutoBackups>(states_);
    backups->set_game_check([](const saves::PendingBackup&) { return false; });
    return backups->take_up_left_records();
  };
  const auto six = left(6);
  const auto record_file = saves::pbz_installation_record_path(local_folder, canonical_game);

  // Nobody known and no installation record: it waits.
  EXPECT_EQ(take_up(), 0u);
  EXPECT_FALSE(saves::read_snapshot_record(snapshot_of(six)));

  // The page chooses player 6; its read keeps the installation record.
  const std::string args = R"("generation":1,"seq":1,"pageSha256":")" + std::string(64, 'd') + R"(","installId":")" +
                           install_id + "\"";
  const auto picked = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.pickplayer","args":{"installId":")" +
                                                     install_id + R"("}}})");
  ASSERT_TRUE(picked.ok) << json::to_text(picked.value);
  const auto kept = saves::load_pbz_installation(record_file);
  ASSERT_TRUE(kept) << "the installation record";
  EXPECT_EQ(kept->id, install_id);
  EXPECT_EQ(kept->root, canonical_game);
  EXPECT_EQ(kept->processes, std::vector<std::string>{"PBZ.exe"});
  std::error_code error;
  const auto written_at = std::filesystem::last_write_time(record_file, error);
  const auto read = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.read","args":{"installId":")" +
                                                   install_id + R"("}}})");
  ASSERT_TRUE(read.ok) << json::to_text(read.value);
  EXPECT_EQ(std::filesystem::last_write_time(record_file, error), written_at) << "an unchanged record is not rewritten";

  // Player 6's record is taken; a record of player 5 waits for player 5.
  const auto five = left(5);
  EXPECT_EQ(take_up(), 1u);
  const auto receipt = saves::read_snapshot_record(snapshot_of(six));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->tree.at("steamSave")->files.count("b.sav"), 1u);
  EXPECT_FALSE(saves::read_snapshot_record(snapshot_of(five)));
  EXPECT_TRUE(saves::load_pending_backup(blocks::auto_backup::pending_backups_folder(local_folder),
                                         blocks::auto_backup::pending_backups_folder(local_folder) /
                                         saves::live_pending_backup_name(five)));
  // Player 6's page hears of that automatic snapshot: its row is filed under
  // the player's owner scope, the one the page's calls are bound to.
  const auto state = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.state","args":{"installId":")" +
                                                    install_id + R"("}}})");
  ASSERT_TRUE(state.ok) << json::to_text(state.value);
  std::vector<std::string> made;
  for (const auto& task : state.value.as_object().find("tasks")->as_array()) {
    const auto* result = task.as_object().find("result");
    const auto* id = result && result->is_object() ? result->as_object().find("snapshotId") : nullptr;
    if (id && id->is_string()) made.push_back(id->as_string());
  }
  EXPECT_EQ(made, std::vector<std::string>{six.key}) << json::to_text(state.value);

  // A damaged installation record is no record: player 6's next backup waits.
  testing::write_bytes(record_file, "{");
  const auto later = left(6);
  EXPECT_EQ(take_up(), 0u);
  EXPECT_FALSE(saves::read_snapshot_record(snapshot_of(later)));
}

TEST_F(LocalSaveCommandsTest, ASlotIsRenamedThroughTheCommandsBehindTheDialog) {
  start_service();
  const std::filesystem::path slot =
      dir_ / "runtime" / "data" / "7952987A" / "saves" / "profile" / "ab" / saves::encode_slot_folder_name("slot one");
  testing::write_bytes(slot / "v1" / "0", "blob zero");
  testing::write_bytes(slot / "v1" / "manifest", saves::entry("slot one") + saves::entry("old name") + saves::entry("b0"));
  std::vector<std::string> titles;
  states_->service()->neighbours.confirm = [&](const local::ConfirmRequest& request) {
    std::lock_guard lock(mutex_);
    titles.push_back(request.title);
    return true;
  };
  const auto listed = call("block_preview_save", "{" + page_args + R"(,"request":{"name":"save.slots","args":{"installId":"inst1"}}})");
  ASSERT_TRUE(listed.ok) << json::to_text(listed.value);
  const std::string slot_id =
      listed.value.as_object().find("slots")->as_array().at(0).as_object().find("slotId")->as_string();
  const auto plan = call("block_preview_save", "{" + page_args +
                                                   R"(,"request":{"name":"save.preview","args":{"installId":"inst1","source":{"kind":"rename","slotId":")" +
                                                   slot_id + R"(","displayName":"新名字"}}}})");
  ASSERT_TRUE(plan.ok) << json::to_text(plan.value);
  ASSERT_EQ(plan.value.as_object().find("state")->as_string(), "ready") << json::to_text(plan.value);
  const auto started = call("block_preview_save", "{" + page_args + R"(,"request":{"name":"save.restore","args":{"planId":")" +
                                                      plan.value.as_object().find("planId")->as_string() +
                                                      R"(","requestId":"n1"}}})");
  ASSERT_TRUE(started.ok) << json::to_text(started.value);
  const std::string operation = started.value.as_object().find("operationId")->as_string();
  std::string status;
  for (int i = 0; i < 600 && status != "succeeded" && status != "failed"; ++i) {
    const auto state = call("block_preview_save", "{" + page_args +
                                                      R"(,"request":{"name":"save.state","args":{"installId":"inst1","operationId":")" +
                                                      operation + R"("}}})");
    ASSERT_TRUE(state.ok) << json::to_text(state.value);
    const auto& tasks = state.value.as_object().find("tasks")->as_array();
    if (!tasks.empty()) status = tasks.front().as_object().find("status")->as_string();
    if (status != "succeeded" && status != "failed") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, "succeeded");
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(titles, std::vector<std::string>{"更改 GTA6 存档名称"});
  }
  auto scanned = saves::read_gta6_slot_folder(slot);
  ASSERT_TRUE(scanned && *scanned);
  EXPECT_EQ((*scanned)->label, "新名字");
  EXPECT_EQ((*scanned)->generation, 2u);
}

}  // namespace
}  // namespace ridod::program

namespace ridod::program {
namespace {

// A GTA6 library archive as Python's zipfile writes it.
bool write_library_archive(const std::filesystem::path& out, const std::vector<std::pair<std::string, std::string>>& files) {
  std::filesystem::create_directories(out.parent_path());
  json::Array list;
  for (const auto& [name, content] : files) list.push_back(json::Value(json::Array{json::Value(name), json::Value(content)}));
  const std::filesystem::path listing = out.string() + ".json";
  const std::filesystem::path script = out.string() + ".py";
  testing::write_bytes(listing, json::to_text(json::Value(std::move(list))));
  testing::write_bytes(script, "import json, sys, zipfile\n"
                               "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                               "    for name, content in json.load(open(sys.argv[1])):\n"
                               "        z.writestr(name, content)\n");
  const std::string command = "python3 '" + script.string() + "' '" + listing.string() + "' '" + out.string() + "'";
  const bool made = std::system(command.c_str()) == 0;
  std::filesystem::remove(listing);
  std::filesystem::remove(script);
  return made;
}

// The library's slot as the generation writer leaves one.
std::vector<std::pair<std::string, std::string>> library_slot_files() {
  std::vector<std::pair<std::string, std::string>> files;
  for (auto& [name, bytes] : saves::gta6_slot_files("lib", "curated", {"curated blob"}))
    files.emplace_back("7952987A/saves/profile/" + name, bytes);
  return files;
}

// A job ends its row before it lets go of the install's locks: a call
// right after it may still answer busy, so the page asks again.
bool answered_busy(const Answer& answer) {
  return !answer.ok && answer.value.is_object() && answer.value.as_object().find("code") &&
         answer.value.as_object().find("code")->as_string() == "busy";
}

class SaveLibraryCommandsTest : public LocalSaveCommandsTest {
protected:
  Answer request(const std::string& name, const std::string& args) {
    Answer answer;
    for (int i = 0; i < 100; ++i) {
      answer = call("block_preview_save", "{" + page_args + R"(,"request":{"name":")" + name + R"(","args":{)" + args + "}}}");
      if (!answered_busy(answer)) break;
      std::this_thread::sleep_for(50ms);
    }
    return answer;
  }
  Answer preview(const std::string& source) { return request("save.preview", R"("installId":"inst1","source":)" + source); }
  // Runs a ready plan to its end; answers the task's status or the refusal.
  std::string run(const Answer& plan, const std::string& request_id) {
    EXPECT_TRUE(plan.ok) << json::to_text(plan.value);
    if (!plan.ok) return json::to_text(plan.value);
    if (plan.value.as_object().find("state")->as_string() != "ready") return json::to_text(plan.value);
    const auto started = request("save.restore", R"("planId":")" + plan.value.as_object().find("planId")->as_string() +
                                                     R"(","requestId":")" + request_id + "\"");
    if (!started.ok) return json::to_text(started.value);
    const std::string operation = started.value.as_object().find("operationId")->as_string();
    for (int i = 0; i < 600; ++i) {
      const auto state = request("save.state", R"("installId":"inst1","operationId":")" + operation + "\"");
      if (!state.ok) return json::to_text(state.value);
      const auto& tasks = state.value.as_object().find("tasks")->as_array();
      const std::string status = tasks.empty() ? "" : tasks.front().as_object().find("status")->as_string();
      if (status == "succeeded" || status == "failed") return status;
      std::this_thread::sleep_for(50ms);
    }
    return "no end";
  }
  std::vector<std::string> preview_folders() const {
    std::vector<std::string> found;
    for (const auto& entry : stdfs_iterator(dir_ / "local"))
      if (entry.path().filename().string().starts_with("save-library-preview-")) found.push_back(entry.path().string());
    return found;
  }
  std::string refusal(std::string_view code) const {
    return R"({"code":")" + std::string(code) + R"(","message":"本机存档操作未完成"})";
  }
};

TEST_F(SaveLibraryCommandsTest, ACuratedSaveIsEnteredAsAProfileBehindAProtectionSnapshotAndLeftAgain) {
  start_service();
  auto service = states_->service();
  service->neighbours.resolve_root = [this](const payload::Scope& scope) {
    return local::gta6_profile_save_root(dir_ / "local", scope.install.value_or(""), dir_ / "runtime");
  };
  bool accept = false;
  service->neighbours.confirm = [&accept](const local::ConfirmRequest&) { return accept; };
  const auto archive = dir_ / "downloads" / "curated.zip";
  auto library_files = library_slot_files();
  library_files.emplace_back("7952987A/saves/profile/notes.dat", "curated notes");
  library_files.emplace_back("7952987A/storage/profile.bin", "curated storage");
  ASSERT_TRUE(write_library_archive(archive, library_files));
  const auto damaged = dir_ / "downloads" / "damaged.zip";
  testing::write_bytes(damaged, "PK\x05\x06 damaged");
  service->neighbours.save_library = [](const payload::Scope&) -> Result<std::vector<local::SaveLibraryItem>, payload::TaskError> {
    std::vector<local::SaveLibraryItem> items(4);
    items[0] = {"n1", "curated", "精选存档", std::string("序章"), json::Value(std::uint64_t{40}),
                local::SaveLibraryArchive{"curated", "1", std::string(64, 'c'), 100}};
    items[1] = {"n2", "missing", "未下载", std::nullopt, std::nullopt,
                local::SaveLibraryArchive{"missing", "1", std::string(64, 'd'), 100}};
    items[2] = {"n3", "damaged", "损坏", std::nullopt, std::nullopt,
                local::SaveLibraryArchive{"damaged", "1", std::string(64, 'e'), 100}};
    items[3] = {"n4", "huge", "过大", std::nullopt, std::nullopt,
                local::SaveLibraryArchive{"huge", "1", std::string(64, 'f'), 536870913}};
    return items;
  };
  service->neighbours.open_library_archive = [archive, damaged](const local::SaveAdmission&,
                                                                const local::SaveLibraryArchive& wanted)
      -> Result<std::optional<platform::File>, payload::TaskError> {
    if (wanted.artifact_id == "missing") return std::optional<platform::File>{};
    auto file = platform::File::open(wanted.artifact_id == "curated" ? archive : damaged, {});
    if (!file) return fail(payload::TaskError::failed);
    return std::optional<platform::File>(std::move(*file));
  };
  const auto place = local::derive_gta6_profile_place(dir_ / "local", local::gta6_store_key(dir_ / "runtime"));
  ASSERT_TRUE(place);

  // The save library is listed with the profiles.
  auto listed = request("save.profiles", R"("installId":"inst1")");
  ASSERT_TRUE(listed.ok) << json::to_text(listed.value);
  EXPECT_EQ(json::to_text(listed.value.as_object().find("library")->as_array().at(0)),
            R"({"artifactId":"curated","missionTitle":"序章","nodeId":"n1","progressPercent":40,"title":"精选存档"})");

  struct Refused {
    const char* artifact;
    const char* code;
  };
  for (const auto& r : {Refused{"unknown", "unavailable"}, Refused{"missing", "unavailable"},
                        Refused{"damaged", "failed"}, Refused{"huge", "failed"}}) {
    const auto answer = preview(R"({"kind":"library","artifactId":")" + std::string(r.artifact) + "\"}");
    EXPECT_FALSE(answer.ok) << r.artifact;
    EXPECT_EQ(json::to_text(answer.value), refusal(r.code)) << r.artifact;
  }
  EXPECT_TRUE(preview_folders().empty()) << "a failed preview leaves no work folder";

  // Declined: the plan's work folder goes, nothing changes.
  EXPECT_EQ(run(preview(R"({"kind":"library","artifactId":"curated"})"), "l1"), refusal("cancelled"));
  EXPECT_TRUE(preview_folders().empty());
  EXPECT_FALSE(std::filesystem::exists(place->state_folder / "active.json"));

  accept = true;
  const auto ready = preview(R"({"kind":"library","artifactId":"curated"})");
  ASSERT_TRUE(ready.ok) << json::to_text(ready.value);
  EXPECT_EQ(preview_folders().size(), 1u) << "the plan keeps its unpacked save";
  EXPECT_EQ(run(ready, "l2"), "succeeded");
  EXPECT_TRUE(preview_folders().empty()) << "the job's end removes the plan's work folder";
  listed = request("save.profiles", R"("installId":"inst1")");
  ASSERT_TRUE(listed.ok) << json::to_text(listed.value);
  const auto& view = listed.value.as_object();
  const auto& profiles = view.find("profiles")->as_array();
  ASSERT_EQ(profiles.size(), 2u);
  const std::string library_scope = profiles[1].as_object().find("scope")->as_string();
  EXPECT_EQ(json::to_text(profiles[1]), R"({"kind":"library","label":"精选存档","scope":")" + library_scope + R"("})");
  EXPECT_EQ(view.find("scope")->as_string(), library_scope);
  EXPECT_EQ(json::to_text(*view.find("experience")), R"({"canExit":true,"kind":"library"})");
  const auto library_data = place->state_folder / "p" / library_scope / "data" / "7952987A";
  EXPECT_EQ(testing::read_bytes(library_data / "storage" / "profile.bin"), "curated storage");
  EXPECT_EQ(testing::read_bytes(library_data / "saves" / "profile" / "notes.dat"), "curated notes");
  EXPECT_TRUE(std::filesystem::is_directory(library_data / "saves" / "profile" / saves::encode_slot_folder_name("lib")));
  // The saves in use before are untouched and were kept as a snapshot.
  EXPECT_EQ(testing::read_bytes(dir_ / "runtime" / "data" / "7952987A" / "storage" / "profile.bin"), "profile");
  const auto default_snapshots = local::gta6_save_root(dir_ / "local", "inst1", dir_ / "runtime").snapshots_folder;
  std::size_t receipts = 0;
  for (const auto& entry : stdfs_iterator(default_snapshots))
    receipts += std::filesystem::exists(entry.path() / "snapshot.json") ? 1 : 0;
  EXPECT_EQ(receipts, 1u);

  // Inside the experience only leaving it is offered.
  const auto again = preview(R"({"kind":"library","artifactId":"curated"})");
  EXPECT_EQ(json::to_text(again.value), refusal("not_permitted"));
  EXPECT_EQ(run(preview(R"({"kind":"exit_experience"})"), "x1"), "succeeded");
  listed = request("save.profiles", R"("installId":"inst1")");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value.as_object().find("scope")->as_string(), place->default_scope);
  EXPECT_EQ(listed.value.as_object().find("profiles")->as_array().size(), 1u);
  EXPECT_TRUE(listed.value.as_object().find("experience")->is_null());
}

TEST_F(SaveLibraryCommandsTest, ThePreviewFoldersOfAStoppedRunAreSweptWhenTheServiceOpens) {
  testing::write_bytes(dir_ / "local" / ("save-library-preview-" + std::string(32, 'a')) / "data" / "x", "left");
  testing::write_bytes(dir_ / "local" / "save-library-kept" / "x", "not a preview");
  auto service = open_program_local_saves(dir_ / "local", std::make_shared<async::NamedLockTable>());
  ASSERT_TRUE(service);
  EXPECT_TRUE(preview_folders().empty());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "local" / "save-library-kept" / "x"));
}

TEST(Gta6SaveLibraryItems, TheVersionsEntriesWithTheFirstZipResourceOfTheirId) {
  content_rules::GameDescription description;
  content_rules::GameVersion v1;
  v1.versionId = "v1";
  v1.saveLibrary = {{"n1", "a", "甲", std::nullopt, std::nullopt}, {"n2", "b", "乙", std::nullopt, std::nullopt}};
  content_rules::GameVersion v2;
  v2.versionId = "v2";
  v2.saveLibrary = {{"n3", "c", "丙", std::nullopt, std::nullopt}};
  description.versions = {v1, v2};
  auto artifact = [](std::string id, content_rules::ArtifactPurpose purpose, std::string format, std::string version) {
    content_rules::DownloadArtifact a;
    a.artifactId = std::move(id);
    a.purpose = purpose;
    a.format = std::move(format);
    a.version = std::move(version);
    a.sha256 = std::string(64, '1');
    a.size = 10;
    return a;
  };
  description.artifacts = {artifact("a", content_rules::ArtifactPurpose::resource, "7z", "1"),
                           artifact("a", content_rules::ArtifactPurpose::mod, "zip", "2"),
                           artifact("a", content_rules::ArtifactPurpose::resource, "zip", "3"),
                           artifact("a", content_rules::ArtifactPurpose::resource, "zip", "4")};
  const auto items = gta6_save_library_items(description, "v1");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].node_id, "n1");
  ASSERT_TRUE(items[0].archive);
  EXPECT_EQ(items[0].archive->version, "3");
  EXPECT_FALSE(items[1].archive) << "no zip resource of its id";
  EXPECT_TRUE(gta6_save_library_items(description, "v9").empty());
}

TEST_F(LocalSaveCommandsTest, AnotherLaunchersSavesAreImportedThroughTheProgramsFillingOfThePrefix) {
  // A Wine prefix whose user keeps a vantle data folder; the environment
  // names nothing, so the prefix's own folders are searched.
  const auto prefix = dir_ / "prefix";
  std::filesystem::create_directories(prefix / "dosdevices");
  std::filesystem::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
  const auto other = prefix / "drive_c" / "users" / "player" / "AppData" / "Local" / "vantle" / "data" / "7952987A";
  const std::string imported_slot = saves::encode_slot_folder_name("imported slot");
  testing::write_bytes(other / "saves" / "p" / "ab" / imported_slot / "v1" / "0", "blob zero");
  testing::write_bytes(other / "saves" / "p" / "ab" / imported_slot / "v1" / "manifest",
                       saves::entry("imported slot") + saves::entry("导入的存档") + saves::entry("b0"));
  testing::write_bytes(other / "saves" / "p" / "notes.dat", "imported notes");
  testing::write_bytes(other / "storage" / "profile.bin", "imported storage");
  auto machine = std::make_shared<discovery::DiscoveryMachine>();
  machine->home = dir_ / "home";
  machine->wine_prefix = prefix;
  machine->wine_user = "player";
  machine->environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };

  start_service();
  auto service = states_->service();
  const auto stand_in_tool = service->neighbours.open_tool;
  LocalSaveStart start;
  start.local_data_dir = dir_ / "local";
  start.app = std::make_shared<blocks::BlockApp>();
  start.steam_machine = [machine] { return machine; };
  std::optional<std::filesystem::path> picked;
  std::vector<std::string> pick_titles;
  start.pick_folder = [&](const local::FolderPickRequest& request) {
    pick_titles.push_back(request.title);
    return picked;
  };
  start_program_local_saves(*states_, service, runtime_, std::move(start));
  // The page, its installation and the tool stay the test's.
  service->admit = [permit = permit_](const local::SavePageCall& page,
                                      payload::PermissionGroup group) -> Result<local::SaveAdmission, payload::TaskError> {
    blocks::Binding binding;
    binding.scope.game = "gta6";
    binding.scope.install = page.install_id;
    return local::SaveAdmission{blocks::BlockCaller{binding, blocks::AdmissionCheck(permit), group},
                                [permit] { return permit->mounted(); }};
  };
  service->neighbours.resolve_root = [this](const payload::Scope& scope) -> Result<local::SaveRoot, payload::TaskError> {
    return local::gta6_save_root(dir_ / "local", scope.install.value_or(""), dir_ / "runtime");
  };
  // The same stand-in installation for the game-running check.
  service->neighbours.game_facts = [this](const payload::Scope&,
                                          const local::SaveRoot&) -> Result<local::SaveGameFacts, payload::TaskError> {
    local::SaveGameFacts facts;
    facts.runtime_root = dir_ / "runtime";
    return facts;
  };
  service->neighbours.open_tool = stand_in_tool;
  service->neighbours.confirm = [](const local::ConfirmRequest&) { return true; };

  const auto request = [&](const std::string& name, const std::string& args) {
    Answer answer;
    for (int i = 0; i < 100; ++i) {
      answer = call("block_preview_save", "{" + page_args + R"(,"request":{"name":")" + name + R"(","args":{)" + args + "}}}");
      if (!answered_busy(answer)) break;
      std::this_thread::sleep_for(50ms);
    }
    return answer;
  };
  const auto listed = request("save.importsources", R"("installId":"inst1")");
  ASSERT_TRUE(listed.ok) << json::to_text(listed.value);
  const auto& sources = listed.value.as_object().find("sources")->as_array();
  ASSERT_EQ(sources.size(), 1u) << json::to_text(listed.value);
  const auto& source = sources[0].as_object();
  EXPECT_EQ(source.find("kind")->as_string(), "vantle");
  EXPECT_EQ(source.find("label")->as_string(), "Vantle 1");
  EXPECT_EQ(source.find("pair")->as_string(), "ready");
  const std::string source_id = source.find("sourceId")->as_string();
  // The source's slots are listed to the page like its own.
  const auto slots = request("save.slots", R"("installId":"inst1","sourceId":")" + source_id + "\"");
  ASSERT_TRUE(slots.ok) << json::to_text(slots.value);
  EXPECT_EQ(slots.value.as_object().find("slots")->as_array().size(), 1u) << json::to_text(slots.value);

  const auto plan = request("save.preview", R"("installId":"inst1","source":{"kind":"import","sourceId":")" + source_id + "\"}");
  ASSERT_TRUE(plan.ok) << json::to_text(plan.value);
  ASSERT_EQ(plan.value.as_object().find("state")->as_string(), "ready") << json::to_text(plan.value);
  const std::string changes = json::to_text(*plan.value.as_object().find("changes"));
  EXPECT_NE(changes.find(R"({"action":"replace","path":"storage/profile.bin"})"), std::string::npos) << changes;
  EXPECT_NE(changes.find(R"({"action":"remove","path":"saves/slot.sav"})"), std::string::npos) << changes;
  const auto started = request("save.restore", R"("planId":")" + plan.value.as_object().find("planId")->as_string() +
                                                   R"(","requestId":"i1")");
  ASSERT_TRUE(started.ok) << json::to_text(started.value);
  const std::string operation = started.value.as_object().find("operationId")->as_string();
  std::string status;
  for (int i = 0; i < 600 && status != "succeeded" && status != "failed"; ++i) {
    const auto state = request("save.state", R"("installId":"inst1","operationId":")" + operation + "\"");
    ASSERT_TRUE(state.ok) << json::to_text(state.value);
    const auto& tasks = state.value.as_object().find("tasks")->as_array();
    if (!tasks.empty()) status = tasks.front().as_object().find("status")->as_string();
    if (status != "succeeded" && status != "failed") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, "succeeded");
  const auto live = dir_ / "runtime" / "data" / "7952987A";
  EXPECT_EQ(testing::read_bytes(live / "storage" / "profile.bin"), "imported storage");
  EXPECT_EQ(testing::read_bytes(live / "saves" / "p" / "notes.dat"), "imported notes");
  EXPECT_EQ(testing::read_bytes(live / "saves" / "p" / "ab" / imported_slot / "v1" / "0"), "blob zero");
  EXPECT_FALSE(std::filesystem::exists(live / "saves" / "slot.sav"));
  EXPECT_EQ(testing::read_bytes(other / "storage" / "profile.bin"), "imported storage") << "the source is only read";

  // A second listing of the page replaces its ids.
  ASSERT_TRUE(request("save.importsources", R"("installId":"inst1")").ok);
  const auto stale = request("save.preview", R"("installId":"inst1","source":{"kind":"import","sourceId":")" + source_id + "\"}");
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(json::to_text(stale.value), R"({"code":"unavailable","message":"本机存档操作未完成"})");

  // Without a listed source the player picks a folder in the dialog.
  const std::string pick = R"("installId":"inst1","source":{"kind":"import"})";
  const auto declined = request("save.preview", pick);
  EXPECT_EQ(json::to_text(declined.value), R"({"code":"cancelled","message":"本机存档操作未完成"})");
  std::filesystem::create_directories(dir_ / "empty");
  picked = dir_ / "empty";
  const auto nothing = request("save.preview", pick);
  ASSERT_TRUE(nothing.ok) << json::to_text(nothing.value);
  EXPECT_EQ(nothing.value.as_object().find("state")->as_string(), "blocked");
  EXPECT_EQ(nothing.value.as_object().find("reason")->as_string(), "not_created");
  testing::write_bytes(other / "storage" / "profile.bin", "changed storage");
  picked = other.parent_path();  // holds "7952987A"
  const auto chosen = request("save.preview", pick);
  ASSERT_TRUE(chosen.ok) << json::to_text(chosen.value);
  EXPECT_EQ(chosen.value.as_object().find("state")->as_string(), "ready") << json::to_text(chosen.value);
  EXPECT_EQ(json::to_text(*chosen.value.as_object().find("changes")),
            R"([{"action":"replace","path":"storage/profile.bin"}])");
  // One dialog per preview (a preview asked again after a busy answer
  // opens it again).
  EXPECT_GE(pick_titles.size(), 3u);
  for (const auto& title : pick_titles) EXPECT_EQ(title, "选择已有的 GTA6 存档目录");
}

// The launch guard with the program's record steps, on real records: the
// launch's record stands in its live place when the game starts; an
// earlier record whose run was not backed up is moved to its unprotected
// marker, an unreadable one is set aside as "corrupt-", and a start that
// fails puts the earlier record back; a detach or a write that fails
// starts nothing and leaves the earlier record where it was.
TEST_F(LocalSaveCommandsTest, TheLaunchGuardPlacesTheLaunchRecordThroughTheProgramsSteps) {
  enum class Earlier : std::uint8_t { none, unbacked, unreadable };
  enum class Fault : std::uint8_t { none, start, detach, write };
  struct Row {
    const char* name;
    Earlier earlier;
    Fault fault;
  };
  const Row rows[] = {
      {"no earlier record", Earlier::none, Fault::none},
      {"an earlier record its run did not back up", Earlier::unbacked, Fault::none},
      {"an unreadable earlier record", Earlier::unreadable, Fault::none},
      {"a start that fails", Earlier::unbacked, Fault::start},
      {"an earlier record that cannot be moved aside", Earlier::unbacked, Fault::detach},
      {"a launch record that cannot be written", Earlier::unbacked, Fault::write},
  };
  start_service();
  const std::string install = "0a1b2c3d4e5f";
  const auto folder = dir_ / "local" / "local-saves" / "pending-backups";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    ASSERT_TRUE(platform::make_directories(folder));
    auto backups = std::make_shared<ProgramAutoBackups>(states_);
    backups->set_game_check([](const saves::PendingBackup&) { return false; });
    auto earlier = blocks::auto_backup::build_gta6_pending_backup(install, dir_ / "runtime", std::chrono::system_clock::now());
    auto record = blocks::auto_backup::build_gta6_pending_backup(install, dir_ / "runtime", std::chrono::system_clock::now());
    ASSERT_TRUE(earlier && record);
    const auto live = folder / saves::live_pending_backup_name(*record);
    if (row.earlier == Earlier::unbacked) {
      ASSERT_TRUE(blocks::auto_backup::record_pending_backup(dir_ / "local", *earlier));
    }
    if (row.earlier == Earlier::unreadable) testing::write_bytes(live, "{not json");
    // A key the record's place refuses: the write after the detach fails.
    if (row.fault == Fault::write) record->key = std::string(32, 'A');
    auto steps = backups->launch_record_steps(*record, std::nullopt);

    launch::GameWorkingState state;
    launch::GameOperationHost host;
    host.game_key = "gta6";
    host.run_in_background = [](std::function<void()>) {};
    const launch::ApprovedTarget approved{"v1", install, (dir_ / "game").string()};
    launch::GuardSteps guard;
    guard.confirm_target = [&](launch::GameWorkingState&) -> Result<launch::ApprovedTarget, launch::GameBlockError> {
      return approved;
    };
    std::optional<std::string> live_at_start;
    guard.start_launch = [&](launch::Vanilla) -> Result<launch::ProcessKey, launch::GameBlockError> {
      if (auto at = saves::load_pending_backup(folder, live)) live_at_start = at->key;
      if (row.fault == Fault::start) return fail(launch::game_error(payload::ErrorCode::failed, "could not start"));
      return launch::ProcessKey{};
    };
    platform::ScopedFaults faults;
    if (row.fault == Fault::detach) platform::arm_fault(platform::FsOp::rename, live, 28, 1);
    auto answer = launch::guard_pending_game_action(state, host, approved, launch::Vanilla::yes, steps, guard, {});
    platform::clear_faults();

    std::vector<std::string> names;
    for (stdfs_iterator it(folder, error), end; !error && it != end; it.increment(error))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    const auto now = saves::load_pending_backup(folder, live);
    switch (row.fault) {
      case Fault::none: {
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(live_at_start, record->key) << "the record stands before the game starts";
        ASSERT_TRUE(now);
        EXPECT_EQ(now->key, record->key);
        std::vector<std::string> expected{live.filename().string()};
        if (row.earlier == Earlier::unbacked) expected.push_back("unprotected-other-" + earlier->key + ".json");
        if (row.earlier == Earlier::unreadable) expected.push_back("corrupt-" + live.filename().string());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
        if (row.earlier == Earlier::unbacked) {
          const auto marker = saves::load_pending_backup(folder,
                                                         folder / ("unprotected-other-" + earlier->key + ".json"));
          ASSERT_TRUE(marker) << "the detached record stays readable for the saves page";
          EXPECT_EQ(marker->key, earlier->key);
        }
        break;
      }
      case Fault::start:
      case Fault::detach:
      case Fault::write:
        ASSERT_FALSE(answer);
        if (row.fault == Fault::start) {
          EXPECT_EQ(live_at_start, record->key);
        } else {
          EXPECT_FALSE(live_at_start) << "nothing starts without its record";
          EXPECT_EQ(answer.error().message, "could not record the pending save backup; the game was not started");
        }
        ASSERT_TRUE(now) << "the earlier record is back in its place";
        EXPECT_EQ(now->key, earlier->key);
        EXPECT_EQ(names, std::vector<std::string>{live.filename().string()}) << "no marker or new record is left";
        break;
    }
  }
}

}  // namespace
}  // namespace ridod::program

namespace ridod::program {
namespace {

// The program's filling of the service asks whether the game runs before a
// write: while a stub VevidovORO runs from the install folder as the game
// version's executable, a snapshot through the command ends
// "game_running"; once it ended the same page's snapshot is taken.
TEST_F(LocalSaveCommandsTest, AVevidovOROSnapshotWaitsUntilTheGameTheLibraryFindsHasEnded) {
  const auto game = std::filesystem::path(dir_ / "games" / "VevidovORO");
  testing::write_bytes(game / "PBZ.exe", "MZ");
  const auto steam_saves = game / "VevidovORO" / "Saved" / "SaveGames" / "Steam";
  testing::write_bytes(steam_saves / saves::steam_id64_from_account_id(5) / "a.sav", "five");
  const auto canonical_game = std::filesystem::canonical(game);
  const std::string install_id = blocks::game::installation_identifier("pbz", "v1", canonical_game.string());

  auto app = std::make_shared<blocks::BlockApp>();
  auto release = std::const_pointer_cast<block_manifest::LoadedBlockRelease>(pbz_release());
  release->game.description.versions[0].processNames = {"PBZ-Win64-Shipping.exe"};
  ASSERT_NO_FATAL_FAILURE(mount_saves_preview_page(*app, dir_ / "local", "pbz", release));
  auto machine = std::make_shared<discovery::DiscoveryMachine>();
  auto service = open_program_local_saves(dir_ / "local", std::make_shared<async::NamedLockTable>());
  ASSERT_TRUE(service);
  LocalSaveStart start;
  start.local_data_dir = dir_ / "local";
  start.app = app;
  start.find_installs = [canonical_game](const content_rules::GameDescription&) {
    return std::vector<blocks::game::FoundInstall>{{"v1", canonical_game.string(), std::nullopt}};
  };
  start.steam_machine = [machine] { return machine; };
  start.pick_folder = [steam_saves](const local::FolderPickRequest&) -> std::optional<std::filesystem::path> {
    return steam_saves / saves::steam_id64_from_account_id(5);
  };
  start_program_local_saves(*states_, service, runtime_, std::move(start));
  auto filled = states_->service();
  ASSERT_TRUE(filled);
  filled->admit = [permit = permit_](const local::SavePageCall& page,
                                     payload::PermissionGroup group) -> Result<local::SaveAdmission, payload::TaskError> {
    blocks::Binding binding;
    binding.scope.game = "pbz";
    binding.scope.install = page.install_id;
    return local::SaveAdmission{blocks::BlockCaller{binding, blocks::AdmissionCheck(permit), group},
                                [permit] { return permit->mounted(); }};
  };
  filled->neighbours.open_tool = []() -> saves::SaveResult<saves::SaveToolHandle> {
    auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
    if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable));
    return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
  };

  const std::string args = R"("generation":1,"seq":1,"pageSha256":")" + std::string(64, 'd') + R"(","installId":")" +
                           install_id + "\"";
  const auto picked = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.pickplayer","args":{"installId":")" +
                                                     install_id + R"("}}})");
  ASSERT_TRUE(picked.ok) << json::to_text(picked.value);
  const auto snapshot = [&](const std::string& request_id) {
    return call("block_preview_save", "{" + args + R"(,"request":{"name":"save.snapshot","args":{"installId":")" +
                                          install_id + R"(","requestId":")" + request_id + R"("}}})");
  };
  // The task row of the job once it ended.
  const auto settled = [&](const Answer& started) -> std::string {
    if (!started.ok) return json::to_text(started.value);
    const std::string op = started.value.as_object().find("operationId")->as_string();
    for (int tries = 0; tries < 300; ++tries) {
      const auto state = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.state","args":{"installId":")" +
                                                        install_id + R"(","operationId":")" + op + R"("}}})");
      if (!state.ok) return json::to_text(state.value);
      const auto& row = state.value.as_object().find("tasks")->as_array().at(0).as_object();
      const std::string status = row.find("status")->as_string();
      if (status != "writing" && status != "queued")
      {
        const auto* error = row.find("error");
        return error && !error->is_null() ? status + " " + json::to_text(*error) : status;
      }
      std::this_thread::sleep_for(50ms);
    }
    return "unsettled";
  };
  {
    testing::RunningStubGame running(LAUNCH_STUB_GAME, canonical_game / "VevidovORO" / "Binaries" / "Win64" /
                                                           "PBZ-Win64-Shipping.exe");
    EXPECT_EQ(settled(snapshot("r1")), R"(failed {"code":"game_running"})");
  }
  EXPECT_EQ(settled(snapshot("r2")), "succeeded");
}

}  // namespace
}  // namespace ridod::program

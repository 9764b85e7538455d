// The VevidovORO launch backups and the GTA6 page's profiles through the
// program's hook and commands, on the commands' fixture: the save files
// lock of a launch, an unfinished restore put to the player, the start-up
// pass over the installations' player saves, the program's filling of
// the session and of the cloud watcher's wake, and a profile created and
// switched to behind the dialog.
#include "local_save_commands_fixture.hpp"

namespace ridod::program {
namespace {

using stdfs_iterator = std::filesystem::directory_iterator;


// A VevidovORO page launch through the program's backup hook, on real
// folders: the save files lock, the unfinished restore put to the player,
// the wait for a running restore announced to the page, and the store
// launch that the attach task follows to one snapshot of the player's
// saves; the game check is the program's own (the process snapshot).
class PbzLaunchBackupTest : public LocalSaveCommandsTest {
protected:
  // The record kept in start_pbz_service, the save root and the game stub all start from this one
  // path, so a test that used another folder would be asking about an installation nobody
  // recorded.
  std::filesystem::path game() const { return dir_ / "games" / "VevidovORO"; }
  std::filesystem::path pending_folder() const { return dir_ / "local" / "local-saves" / "pending-backups"; }
  // The id is the one in the kept installation record and in the restore lock's name, so a launch
  // through this value meets the locks and journals the tests prepare.
  blocks::game::VerifiedInstallation installation() const { return {"v1", install_id_, game().string()}; }

  // Fatal assertions need a void function, and a failing one returns from this helper and not from
  // the test that called it.
  void start_pbz_service() {
    // Account 5 has to be the same here, in resolve_root and in set_steam_account. With different
    // numbers the launch would look for the saves in another player's folder than the one filled
    // here.
    testing::write_bytes(saves::pbz_player_folder(game(), 5) / "SaveGame0.sav", "five");
    // The installation record an earlier read of the saves page kept (the
    // program's root lookup writes it; this one stands in for it).
    saves::PbzInstallation kept;
    kept.root = game();
    kept.id = install_id_;
    payload::SaveMember member;
    // The snapshot's tree is keyed by this id: the store launch test finds the saved file under
    // "steamSave".
    member.member_id = "steamSave";
    member.relative_path = std::string(saves::pbz_save_member_path);
    kept.declaration.members = {std::move(member)};
    kept.processes = saves::canonical_process_list({});
    // The record is kept before the service opens, so find_pbz_installation_record can answer for
    // game() from the first launch on.
    ASSERT_TRUE(saves::refresh_pbz_installation_record(dir_ / "local", kept));
    auto service = open_program_local_saves(dir_ / "local", std::make_shared<async::NamedLockTable>());
    ASSERT_TRUE(service);
    // The root is computed on each call from dir_, so the callback must not run once the fixture
    // is gone. A scope without an installation becomes the empty id.
    service->neighbours.resolve_root = [this](const payload::Scope& scope) -> Result<local::SaveRoot, payload::TaskError> {
      return local::pbz_save_root(dir_ / "local", scope.install.value_or(""), game(), 5);
    };
    service->neighbours.open_tool = []() -> saves::SaveResult<saves::SaveToolHandle> {
      auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
      if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable));
      return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
    };
    // Title, message and button are joined with "|" so that a test can compare a whole question as
    // one string. The answer is whatever accept_ holds at that moment.
    service->neighbours.confirm = [this](const local::ConfirmRequest& request) {
      std::lock_guard lock(mutex_);
      asked_.push_back(request.title + "|" + request.message + "|" + request.confirm_label);
      return accept_;
    };
    // The service pointer is moved away here; from now on the tests reach the service and its lock
    // table through states_.
    states_->set_service(std::move(service));
    backups_ = std::make_shared<ProgramAutoBackups>(states_);
    backups_->set_timing(50ms, 300ms);
    backups_->set_steam_account([](const std::filesystem::path&) { return 5u; });
    // The 30 s outlast the 20 s that the store launch test allows for the hand-over. The main page
    // test sets a shorter window of its own.
    backups_->set_launch_window(30s, 50ms);
    // Each event is kept as name=json, for example "pbz-restore-launch-wait=true", in the order of
    // arrival, which is what the waiting test compares.
    backups_->set_event_sink([this](std::string_view event, json::Value payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::string(event) + "=" + json::to_text(payload));
    });
  }
  // A folder that does not exist yet gives an empty list, the same as a folder without records, so
  // "no record" needs no separate check for the folder. Directory order is not fixed, so callers
  // rely on the count or on a single entry.
  std::vector<std::string> live_records() const {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code forms end the loop on a failure where the plain ones would throw out of the
    // test.
    for (std::filesystem::directory_iterator it(pending_folder(), error), end; !error && it != end; it.increment(error))
      names.push_back(it->path().filename().string());
    return names;
  }

  std::string install_id_ = "0a1b2c3d4e5f6a7b";
  std::shared_ptr<ProgramAutoBackups> backups_;
  // Questions are declined unless a test sets this, so an unexpected dialog stops a launch and
  // shows up as a failure.
  bool accept_ = false;
  std::vector<std::string> asked_;
  std::vector<std::string> events_;
};

// The test itself holds the save files lock for the whole call, so the hook cannot get it however
// long it tries, and it must give up with busy before it leaves any record.
TEST_F(PbzLaunchBackupTest, SaveFilesBusyForLongerThanThreeSecondsStopTheLaunchWithoutARecord) {
  start_pbz_service();
  // The lock comes from the service's own table, the one the hook uses; a lock from another table
  // would not stand in its way. The guard has to live until the hook has returned.
  auto files = saves::try_lock_pbz_save_files(states_->service()->named_locks.get(), game());
  ASSERT_TRUE(files);
  auto hook = ProgramAutoBackups::launch_hook(backups_);
  const auto begun = std::chrono::steady_clock::now();
  auto refused = hook("pbz", installation(), {});
  ASSERT_FALSE(refused);
  // This is a lower bound alone, so a slow machine cannot fail it, while a hook that gives up at
  // once does.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 3s);
  EXPECT_EQ(refused.error().code, payload::ErrorCode::busy);
  EXPECT_EQ(refused.error().message, "the save files are in use; the game was not started");
  EXPECT_TRUE(live_records().empty());
}

// The launch's record names the account signed in when it was made, as a
// GTA6 launch's does; nobody signed in is account 0.
TEST_F(PbzLaunchBackupTest, ALaunchRecordsTheSignedInAccountInItsScope) {
  start_pbz_service();
  auto hook = ProgramAutoBackups::launch_hook(backups_);
  // The second round can expect exactly one record because the first round's failed() has already
  // removed its own.
  for (const std::uint64_t account : {std::uint64_t{42}, std::uint64_t{0}}) {
    backups_->set_signed_in_account([account] { return account; });
    auto launched = hook("pbz", installation(), {});
    // Two things can go wrong: the call may fail, or it may succeed with an empty pointer. Both
    // are checked, and the error message is read just in the case where there is an error.
    ASSERT_TRUE(launched && *launched) << (launched ? "" : launched.error().message);
    const auto records = live_records();
    ASSERT_EQ(records.size(), 1u) << account;
    const auto record = saves::load_pending_backup(pending_folder(), pending_folder() / records[0]);
    ASSERT_TRUE(record) << account;
    EXPECT_EQ(record->scope.account, account);
    EXPECT_FALSE(record->cloud_account) << "a VevidovORO record is handed to no cloud account";
    (*launched)->failed();
    EXPECT_TRUE(live_records().empty()) << "the failed start takes its record back";
  }
}

// The launch is tried twice on the same journal, first declined and then accepted. The accepted
// one is followed through a real process to its snapshot.
TEST_F(PbzLaunchBackupTest, AnUnfinishedRestoreIsPutToThePlayerAndTheStoreLaunchEndsInOneSnapshot) {
  start_pbz_service();
  // These are the arguments resolve_root uses, so the journal written below lies where the launch
  // looks for it.
  const auto root = local::pbz_save_root(dir_ / "local", install_id_, game(), 5);
  // A journal of a restore recovery cannot finish (its folders are not
  // this player's).
  saves::Journal journal;
  journal.operation_id = std::string(32, 'c');
  journal.targets = {(dir_ / "elsewhere").string()};
  // The journal's folder does not exist in a fresh test directory and has to be made before the
  // journal is written.
  std::filesystem::create_directories(root.journal_path.parent_path());
  ASSERT_TRUE(saves::write_save_journal(root.journal_path, journal));
  auto hook = ProgramAutoBackups::launch_hook(backups_);

  // Declining comes first because accepting moves the journal aside, after which there would be
  // nothing left to ask about.
  accept_ = false;
  auto cancelled = hook("pbz", installation(), {});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "玩家取消启动");
  EXPECT_TRUE(std::filesystem::exists(root.journal_path)) << "the journal stays";
  EXPECT_TRUE(live_records().empty());

  accept_ = true;
  auto launched = hook("pbz", installation(), {});
  ASSERT_TRUE(launched && *launched) << (launched ? "" : launched.error().message);
  {
    // The inner block gives mutex_ back before the run goes on; confirm and the event sink take
    // the same mutex and would block if it were held until the end of the test.
    std::lock_guard lock(mutex_);
    ASSERT_EQ(asked_.size(), 2u);
    EXPECT_EQ(asked_[1], "存档还原未完成|没能完成存档还原。选择「照样启动」会保留原件和保护快照。|照样启动");
  }
  // The journal leaves its usual path, so later launches are not stopped by it, but its file stays
  // beside it under a name made from the operation id.
  EXPECT_FALSE(std::filesystem::exists(root.journal_path));
  EXPECT_TRUE(std::filesystem::exists(root.journal_path.parent_path() / ("restore-abandoned-" + journal.operation_id + ".json")));
  const auto records = live_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], "pbz-" + saves::hash_pbz_install_id(5, game()) + ".json");
  // The key is read while the record still exists. The record is gone once the snapshot is made,
  // and the key is what names the snapshot's folder further down.
  const auto key = saves::load_pending_backup(pending_folder(), pending_folder() / records[0])->key;

  // Steam starts the game: no handle; the attach task finds it.
  (*launched)->started(std::nullopt);
  EXPECT_EQ(backups_->attaching(), 1u);
  std::filesystem::create_directories(game());
  // The copied shell gives the process an image inside the game folder under the game's file name,
  // which is what the process snapshot has to recognise. Running /bin/sh from its own place would
  // not be found.
  std::filesystem::copy_file("/bin/sh", game() / "PBZ.exe");
  platform::ChildCommand stub;
  stub.program = game() / "PBZ.exe";
  // In the script $0 is the player's save folder and $1 is the game.end file. It sleeps half a
  // second, overwrites SaveGame0.sav with "played", then stays alive until game.end appears, so
  // the test decides when the game ends.
  stub.arguments = {std::string("-c"),
                    std::string("sleep 0.5; printf played > \"$0/SaveGame0.sav\"; while [ ! -e \"$1\" ]; do sleep 0.05; done"),
                    saves::pbz_player_folder(game(), 5).string(), (dir_ / "game.end").string()};
  stub.working_folder = game();
  auto child = platform::start_child(stub);
  ASSERT_TRUE(child);
  // One worker waiting means that the attach task found the process and handed the record on. The
  // deadline keeps a failed search from hanging the test.
  const auto handed = std::chrono::steady_clock::now() + 20s;
  while (backups_->waiting_workers() == 0 && std::chrono::steady_clock::now() < handed) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(backups_->waiting_workers(), 1u) << "the attach did not hand the record on";
  // The script writes its save before it first looks for game.end, so the write does not depend on
  // this pause. It keeps the game running for a while with the worker already waiting on it.
  std::this_thread::sleep_for(1s);
  testing::write_bytes(dir_ / "game.end", "");
  // An error from the wait counts as "not exited", the same as a timeout.
  ASSERT_TRUE(child->wait_for_exit(10s).value_or(false));
  const auto settled = std::chrono::steady_clock::now() + 60s;
  while (backups_->waiting_workers() > 0 && std::chrono::steady_clock::now() < settled) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(backups_->waiting_workers(), 0u);
  auto receipt = saves::read_snapshot_record(root.snapshots_folder / key);
  ASSERT_TRUE(receipt) << "the run's snapshot";
  // "played" has 6 bytes and the original "five" has 4, so the size shows that the snapshot was
  // taken after the game's write and not at the launch.
  EXPECT_EQ(receipt->tree.at("steamSave")->files.at("SaveGame0.sav").bytes, std::string("played").size());
  EXPECT_TRUE(live_records().empty());
}

// The main page's own VevidovORO launch of a folder with an installation
// record: the same question before anything opens, the run's record in
// place when the store is asked to start the game, a failed open taking
// the record back, and Steam's start followed by the attach task.
TEST_F(PbzLaunchBackupTest, TheMainPagesLaunchSettlesTheRestoreAndBacksUpAroundTheOpen) {
  start_pbz_service();
  // No game process is started in this test, so the attach task has nothing to find and a long
  // window would gain nothing.
  backups_->set_launch_window(300ms, 50ms);
  // A folder without a kept record gives no answer, so the caller has nothing to launch with.
  EXPECT_FALSE(backups_->find_pbz_installation_record(dir_ / "games" / "Elsewhere"));
  const auto record = backups_->find_pbz_installation_record(game());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->id, install_id_);
  const auto root = local::pbz_save_root(dir_ / "local", install_id_, game(), 5);
  saves::Journal journal;
  journal.operation_id = std::string(32, 'e');
  journal.targets = {(dir_ / "elsewhere").string()};
  std::filesystem::create_directories(root.journal_path.parent_path());
  ASSERT_TRUE(saves::write_save_journal(root.journal_path, journal));

  std::vector<std::size_t> records_at_open;
  std::optional<std::string> open_failure;
  // The callback counts the records at the moment of each open. If the record were written after
  // the store was asked, the count would be 0 and not 1.
  const std::function<Result<void, std::string>()> open = [&]() -> Result<void, std::string> {
    records_at_open.push_back(live_records().size());
    if (open_failure) return fail(*open_failure);
    return ok;
  };
  accept_ = false;
  auto cancelled = backups_->launch_pbz_with_save_restore(*record, open);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "玩家取消启动");
  EXPECT_TRUE(records_at_open.empty()) << "nothing opened";
  EXPECT_TRUE(std::filesystem::exists(root.journal_path));

  accept_ = true;
  // The text given here has to come back word for word as the launch's error, so the page can show
  // why the store did not open.
  open_failure = "启动游戏失败，错误码 2";
  auto refused = backups_->launch_pbz_with_save_restore(*record, open);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "启动游戏失败，错误码 2");
  // The player's choice outlives the failed open: the journal is not put back, which is why the
  // next launch asks nothing.
  EXPECT_FALSE(std::filesystem::exists(root.journal_path)) << "set aside by the player's choice";
  EXPECT_TRUE(live_records().empty()) << "the failed open takes its record back";
  {
    std::lock_guard lock(mutex_);
    // Two equal entries: the declined and the accepted launch put the same question, since
    // declining left the journal as it was.
    EXPECT_EQ(asked_, (std::vector<std::string>(
                          2, "存档还原未完成|没能完成存档还原。选择「照样启动」会保留原件和保护快照。|照样启动")));
  }

  open_failure.reset();
  ASSERT_TRUE(backups_->launch_pbz_with_save_restore(*record, open));
  // The declined launch never reached the callback, so there are two entries and not three. The
  // second is 1 and not 2 because the failed open had taken its own record back.
  EXPECT_EQ(records_at_open, (std::vector<std::size_t>{1, 1})) << "the record comes before each open";
  EXPECT_EQ(live_records(), std::vector<std::string>{"pbz-" + saves::hash_pbz_install_id(5, game()) + ".json"});
  EXPECT_EQ(backups_->attaching(), 1u) << "Steam's start is looked for";
  std::lock_guard lock(mutex_);
  EXPECT_EQ(asked_.size(), 2u) << "nothing left to ask";
}

// A GTA6 restore of the launch's saves that recovery cannot finish: the
// dialog names the folder keeping the originals; "取消" keeps it and the
// game does not start, "照样启动" sets it aside and records the backup.
TEST_F(LocalSaveCommandsTest, AnUnfinishedGta6RestoreIsPutToThePlayerBeforeTheLaunch) {
  start_service();
  std::vector<local::ConfirmRequest> asked;
  bool accept = false;
  // This replaces the fixture's confirm and keeps the whole request. It refers to locals of this
  // test, so nothing may ask through it after the test has ended.
  states_->service()->neighbours.confirm = [&](const local::ConfirmRequest& request) {
    asked.push_back(request);
    return accept;
  };
  const std::string install = "0a1b2c3d4e5f";
  const auto root = local::gta6_save_root(dir_ / "local", install, dir_ / "runtime");
  saves::Journal journal;
  journal.operation_id = std::string(32, 'b');
  // Both targets lie under one "elsewhere" folder, and the dialog below names that parent once,
  // not the two targets separately.
  journal.targets = {(dir_ / "elsewhere" / "saves").string(), (dir_ / "elsewhere" / "storage").string()};
  std::filesystem::create_directories(root.journal_path.parent_path());
  ASSERT_TRUE(saves::write_save_journal(root.journal_path, journal));
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  auto hook = ProgramAutoBackups::launch_hook(backups);
  const blocks::game::VerifiedInstallation installation{"v1", install, (dir_ / "game").string()};
  const auto folder = dir_ / "local" / "local-saves" / "pending-backups";

  auto cancelled = hook("gta6", installation, gta6_saves_declared());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "玩家取消启动");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "GTA6 存档还原未完成");
  EXPECT_EQ(asked[0].confirm_label, "照样启动");
  EXPECT_EQ(asked[0].message, "Lanternhall没能收尾。选择「照样启动」会放下这次还原。保护快照和以下目录中的原件仍可在本机存档查看。\n\n" +
                                  (dir_ / "elsewhere").string());
  EXPECT_TRUE(std::filesystem::exists(root.journal_path));
  // A missing folder and an empty one both count as no record, so the check does not depend on
  // whether the declined launch created the folder.
  EXPECT_FALSE(std::filesystem::exists(folder) && !std::filesystem::is_empty(folder));

  accept = true;
  auto launched = hook("gta6", installation, gta6_saves_declared());
  ASSERT_TRUE(launched && *launched) << (launched ? "" : launched.error().message);
  EXPECT_FALSE(std::filesystem::exists(root.journal_path));
  EXPECT_TRUE(std::filesystem::exists(root.journal_path.parent_path() / ("restore-abandoned-" + journal.operation_id + ".json")));
  EXPECT_FALSE(std::filesystem::is_empty(folder)) << "the run's record";
  (*launched)->failed();
  // The next launch asks nothing.
  auto again = hook("gta6", installation, gta6_saves_declared());
  ASSERT_TRUE(again && *again);
  // The count stays at 2, one declined and one accepted question, because the accepted one set the
  // journal aside for good.
  EXPECT_EQ(asked.size(), 2u);
  (*again)->failed();
}

// The start-up pass over the VevidovORO installation records, through the
// program's start-up call: the player's saves become one "automatic"
// snapshot from a record that is never written; an installation whose
// save files are busy, or whose unfinished restore stays, gets no
// worker; unchanged saves make no second snapshot.
TEST_F(PbzLaunchBackupTest, TheStartUpPassBacksUpEachInstallationsPlayerSaves) {
  start_pbz_service();
  payload::SaveMember member;
  member.member_id = "steamSave";
  member.relative_path = std::string(saves::pbz_save_member_path);
  saves::PbzInstallation record{game(), install_id_, {}, saves::canonical_process_list({})};
  record.declaration.members = {member};
  const auto installations = dir_ / "local" / "local-saves" / "pbz" / "installations";
  auto text = saves::write_pbz_installation_text(record);
  ASSERT_TRUE(text);
  // The file name is derived from the game folder, and start_pbz_service already kept a record for
  // that same folder. The pass is expected to take up one installation below, not two.
  testing::write_bytes(installations / saves::pbz_installation_name(game()), *text);
  const auto root = local::pbz_save_root(dir_ / "local", install_id_, game(), 5);
  // Entries without a readable receipt are left out, and a missing snapshots folder gives an empty
  // list. Directory order is not fixed, so with two snapshots the test compares the count.
  auto listed = [&] {
    std::vector<std::string> reasons;
    std::error_code error;
    for (std::filesystem::directory_iterator it(root.snapshots_folder, error), end; !error && it != end;
         it.increment(error)) {
      if (auto receipt = saves::read_snapshot_record(it->path())) reasons.emplace_back(saves::reason_word(receipt->reason));
    }
    return reasons;
  };
  // Snapshots are made by workers, so each check of the list has to come after this wait. The
  // assertion inside returns from the lambda and not from the test.
  auto settle_all = [&] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (backups_->waiting_workers() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(backups_->waiting_workers(), 0u);
  };
  {
    // The block frees the save files again before the journal is tried. Were the lock still held,
    // the next 0 could come from busy files and say nothing about the unfinished restore.
    auto files = saves::try_lock_pbz_save_files(states_->service()->named_locks.get(), game());
    ASSERT_TRUE(files);
    EXPECT_EQ(backups_->take_up_pbz_installations(), 0u) << "busy save files";
  }
  saves::Journal journal;
  journal.operation_id = std::string(32, 'd');
  journal.targets = {(dir_ / "elsewhere").string()};
  std::filesystem::create_directories(root.journal_path.parent_path());
  ASSERT_TRUE(saves::write_save_journal(root.journal_path, journal));
  EXPECT_EQ(backups_->take_up_pbz_installations(), 0u) << "an unfinished restore";
  EXPECT_TRUE(std::filesystem::exists(root.journal_path));
  // The pass left the journal in place and would refuse the installation again, so the test
  // removes it before the run that has to succeed.
  std::filesystem::remove(root.journal_path);

  // The returned 0 counts left records and not installations: the pass that follows inside the
  // same call still makes the snapshot that is checked next.
  EXPECT_EQ(backups_->take_up_left_records(), 0u);  // no record was left; the pass runs after
  settle_all();
  EXPECT_EQ(listed(), std::vector<std::string>{"automatic"});
  EXPECT_TRUE(live_records().empty()) << "the pass writes no record";
  // The 1 says that a worker was started, not that a snapshot was made. The worker finds the saves
  // unchanged and the list stays at one entry.
  EXPECT_EQ(backups_->take_up_pbz_installations(), 1u);
  // Without this wait the count could be read before the worker had finished, and the check for
  // "no second snapshot" would pass for the wrong reason.
  settle_all();
  EXPECT_EQ(listed().size(), 1u) << "unchanged saves";
  testing::write_bytes(saves::pbz_player_folder(game(), 5) / "SaveGame0.sav", "changed while the program was away");
  EXPECT_EQ(backups_->take_up_pbz_installations(), 1u);
  settle_all();
  EXPECT_EQ(listed().size(), 2u);
}

// The test plays the running restore by holding the installation's exclusive lock, and a second
// thread lets it go while the hook is waiting.
TEST_F(PbzLaunchBackupTest, ALaunchWaitsForARunningRestoreAndTellsThePage) {
  start_pbz_service();
  auto restore = async::try_lock_named_exclusive(*states_->service()->named_locks, saves::pbz_install_lock, install_id_);
  ASSERT_TRUE(restore);
  // The guard moves into the thread's own pointer, and resetting that pointer after 700 ms is what
  // frees the lock. The lambda is mutable because it changes its capture.
  std::thread ends([guard = std::make_shared<async::NamedExclusiveGuard>(std::move(*restore))]() mutable {
    std::this_thread::sleep_for(700ms);
    guard.reset();
  });
  auto hook = ProgramAutoBackups::launch_hook(backups_);
  const auto begun = std::chrono::steady_clock::now();
  auto launched = hook("pbz", installation(), {});
  // The join comes before the assertions: a fatal one would leave the test with a joinable thread,
  // and destroying that ends the whole program.
  ends.join();
  ASSERT_TRUE(launched && *launched) << (launched ? "" : launched.error().message);
  // The thread may begin its 700 ms before begun is read, so the hook can wait a little less than
  // that; 600 ms leaves room for the difference.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 600ms);
  {
    std::lock_guard lock(mutex_);
    // The page gets one start and one end for the whole wait, not an event for each attempt at the
    // lock.
    EXPECT_EQ(events_, (std::vector<std::string>{"pbz-restore-launch-wait=true", "pbz-restore-launch-wait=false"}));
  }
  EXPECT_EQ(live_records().size(), 1u);
  // The lock the launch waited for stays with it: a restore asked for now
  // is busy until the launch (here its backup) lets go.
  ASSERT_TRUE((*launched)->install_lock);
  auto during = async::try_lock_named_exclusive(*states_->service()->named_locks, saves::pbz_install_lock, install_id_);
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error(), async::LockError::busy);
  (*launched)->failed();
  EXPECT_TRUE(live_records().empty()) << "a launch that did not start takes its record back";
  // Dropping the launch object gives up the installation lock it carried, and the next line can
  // take the same lock at once.
  launched->reset();
  EXPECT_TRUE(async::try_lock_named_exclusive(*states_->service()->named_locks, saves::pbz_install_lock, install_id_));
}

// The program's own wiring of the automatic backups' currency check: the
// slot binding file in the local data folder. A left record whose
// installation's binding names another slot stays pending (its retry
// kept); once the binding names the record's slot again it settles.
// The program's filling tells the cloud-save availability watcher (its
// process-wide wake signal) when a profile job changed the profiles.
TEST_F(LocalSaveCommandsTest, TheProgramsFillingWakesTheCloudWatcherAfterAProfileChange) {
  auto service = open_program_local_saves(dir_ / "local", std::make_shared<async::NamedLockTable>());
  ASSERT_TRUE(service);
  LocalSaveStart start;
  start.local_data_dir = dir_ / "local";
  start.app = std::make_shared<blocks::BlockApp>();
  start_program_local_saves(*states_, service, runtime_, std::move(start));
  auto filled = states_->service();
  ASSERT_TRUE(filled);
  ASSERT_TRUE(filled->neighbours.save_profiles_changed);
  (void)cloud_settings::CloudWakeSignal::instance().take();
  // The signal is one for the whole process, so the take above first empties any wake left by an
  // earlier test. Otherwise the next check could pass without this call.
  filled->neighbours.save_profiles_changed();
  EXPECT_TRUE(cloud_settings::CloudWakeSignal::instance().take());
  EXPECT_FALSE(cloud_settings::CloudWakeSignal::instance().take()) << "one wake per change";
}

// The program's filling takes a profile job's sign-in from the app's
// sign-in state, with the preview host's identity of the run.
TEST_F(LocalSaveCommandsTest, TheProgramsFillingTakesTheSessionFromTheSignInAndThePreviewHost) {
  auto service = open_program_local_saves(dir_ / "local", std::make_shared<async::NamedLockTable>());
  ASSERT_TRUE(service);
  auto app = std::make_shared<blocks::BlockApp>();
  app->sessions = std::make_shared<blocks::SignInState>();
  LocalSaveStart start;
  start.local_data_dir = dir_ / "local";
  // The test keeps its own pointer to the app, since start is moved away below. A sign-in set on
  // app->sessions later is therefore seen by the filled service.
  start.app = app;
  start.preview_identity = "0123456789abcdef0123456789abcdef";
  start_program_local_saves(*states_, service, runtime_, std::move(start));
  auto filled = states_->service();
  ASSERT_TRUE(filled);
  ASSERT_TRUE(filled->neighbours.session_context);
  // Without a signed-in account there is no session at all, even though the preview identity is
  // already known.
  EXPECT_FALSE(filled->neighbours.session_context()) << "signed out";
  app->sessions->set({true, 7, 3});
  // The context is worked out at each call, not stored when the service was filled: {true, 7, 3}
  // set one line earlier already comes back as account {7, 3} with the run's preview identity.
  EXPECT_EQ(filled->neighbours.session_context(),
            (local::SaveSessionContext{local::SignedInAccount{7, 3}, "0123456789abcdef0123456789abcdef"}));
  app->sessions->set({false, 0, 4});
  EXPECT_FALSE(filled->neighbours.session_context()) << "signed out again";
}

// One left record goes through three start-up passes while the binding file changes. It may settle
// only when the binding names the slot the record was made from.
TEST_F(LocalSaveCommandsTest, ALeftBackupWaitsWhileItsInstallationsBindingNamesAnotherSlot) {
  const std::string install = "0a1b2c3d4e5f";
  const auto local_folder = dir_ / "local";
  const auto slot = dir_ / "GTA6-RIDOD";
  const auto runtime_root = slot / "Vantle";
  testing::write_bytes(runtime_root / "data" / "7952987A" / "saves" / "slot.sav", "slot");
  testing::write_bytes(runtime_root / "data" / "7952987A" / "storage" / "profile.bin", "profile");
  auto service = open_program_local_saves(local_folder, std::make_shared<async::NamedLockTable>());
  ASSERT_TRUE(service);
  LocalSaveStart start;
  start.local_data_dir = local_folder;
  start.app = std::make_shared<blocks::BlockApp>();
  start_program_local_saves(*states_, service, runtime_, std::move(start));
  auto filled = states_->service();
  ASSERT_TRUE(filled);
  ASSERT_TRUE(filled->neighbours.bound_runtime_root);
  filled->neighbours.open_tool = []() -> saves::SaveResult<saves::SaveToolHandle> {
    auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
    if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable));
    return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
  };
  const auto binding_file = local_folder / "managed-slot-bindings" / (install + ".json");
  // The paths go into the JSON without escaping, so the test directory must not contain a quote or
  // a backslash.
  const auto bind_to = [&](const std::filesystem::path& slot_folder) {
    testing::write_bytes(binding_file, R"({"location":"adjacent","gameRoot":")" + (dir_ / "GTA6").string() +
                                           R"(","slotDirectory":")" + slot_folder.string() + R"("})");
  };
  // The record is built from the runtime root in GTA6-RIDOD, and that is the root the binding has
  // to lead to before the backup may run.
  auto pending = blocks::auto_backup::build_gta6_pending_backup(install, runtime_root, std::chrono::system_clock::now());
  ASSERT_TRUE(pending);
  ASSERT_TRUE(blocks::auto_backup::record_pending_backup(local_folder, *pending));
  const auto record = blocks::auto_backup::pending_backups_folder(local_folder) / saves::live_pending_backup_name(*pending);
  // The snapshot's place is worked out from the record in memory, because the file on disk is gone
  // once the backup has settled.
  const auto snapshot = local_folder / "local-saves" / "snapshots" / pending->store_key / pending->key;

  // The order matters. Nothing deletes the binding file between steps, so the step without one has
  // to be first, and the record's own slot has to be last because settling removes the record the
  // other steps need.
  struct Step {
    const char* what;
    std::optional<std::filesystem::path> bound_slot;  // none: no binding file
    std::size_t settled;
  } steps[] = {
      {"no binding", std::nullopt, 0},
      {"another slot", dir_ / "GTA6-RIDOD-2", 0},
      {"the record's slot", slot, 1},
  };
  for (const auto& step : steps) {
    if (step.bound_slot) bind_to(*step.bound_slot);
    // The runtime root is the "Vantle" folder inside the bound slot, so GTA6-RIDOD-2 gives
    // GTA6-RIDOD-2/Vantle, and no binding file gives no root.
    EXPECT_EQ(filled->neighbours.bound_runtime_root(install),
              step.bound_slot ? std::optional<std::filesystem::path>(*step.bound_slot / "Vantle") : std::nullopt)
        << step.what;
    // Each step gets a fresh object, as after a restart of the program, so what carries over from
    // step to step is the record on disk.
    auto backups = std::make_shared<ProgramAutoBackups>(states_);
    // The answer "not running" keeps the result independent of the processes on the machine that
    // runs the test.
    backups->set_game_check([](const saves::PendingBackup&) { return false; });
    EXPECT_EQ(backups->take_up_left_records(), step.settled) << step.what;
    const auto left = saves::load_pending_backup(blocks::auto_backup::pending_backups_folder(local_folder), record);
    // The snapshot must exist exactly when the record settled. A pending record with a snapshot,
    // or a settled one without, fails here.
    EXPECT_EQ(saves::read_snapshot_record(snapshot).has_value(), step.settled == 1) << step.what;
    if (step.settled == 0) {
      ASSERT_TRUE(left) << step.what;
      // A postponed backup is written back with its retry, so the next start-up can see that it
      // was tried and try again.
      ASSERT_TRUE(left->retry) << step.what;
      EXPECT_EQ(left->retry->reason, saves::BackupRetryReason::other) << step.what;
    } else {
      EXPECT_FALSE(left);
    }
  }
}


// "save.profiles" through the registered command, with the save root as
// the program resolves it (following the active profile): the default
// state before any job, then the stored state with a second profile
// active; a damaged state answers unavailable and stays as it is.
TEST_F(LocalSaveCommandsTest, TheProfilesOfTheInstallationAreListedThroughTheCommand) {
  start_service();
  const auto local_folder = dir_ / "local";
  // This root follows the active profile, unlike a plain runtime root, and it is read again at
  // each call, so a change of the stored state shows without a restart.
  states_->service()->neighbours.resolve_root = [this](const payload::Scope& scope) {
    return local::gta6_profile_save_root(dir_ / "local", scope.install.value_or(""), dir_ / "runtime");
  };
  // The place comes from the store key of the same runtime folder that resolve_root uses, so the
  // files written below are the ones the command reads.
  const auto place = local::derive_gta6_profile_place(local_folder, local::gta6_store_key(dir_ / "runtime"));
  ASSERT_TRUE(place);
  const std::string request = "{" + page_args + R"(,"request":{"name":"save.profiles","args":{"installId":"inst1"}}})";
  const auto first = call("block_preview_save", request);
  ASSERT_TRUE(first.ok) << json::to_text(first.value);
  // Nothing is stored yet: the answer is built from the default state, with revision "0" and the
  // default profile as the active scope.
  EXPECT_EQ(json::to_text(first.value),
            R"({"cloudEligible":true,"experience":null,"library":[],"profiles":[{"kind":"default","label":"默认个人档","scope":")" +
                place->default_scope + R"("}],"revision":"0","scope":")" + place->default_scope + R"("})");

  const std::string second(32, 'b');
  // The second profile gets its data folder before the state names it as active, so the state does
  // not point at a folder that is missing.
  std::filesystem::create_directories(place->state_folder / "p" / second / "data" / "7952987A");
  saves::SaveProfileState state(place->state_folder, place->default_scope);
  auto next = saves::default_profiles_ledger(place->default_scope);
  next.profiles.push_back({second, "第二个", payload::ProfileKind::local});
  next.active = second;
  ASSERT_TRUE(saves::write_save_profiles_ledger(state, std::nullopt, next, std::string(32, 'c')));
  const auto listed = call("block_preview_save", request);
  ASSERT_TRUE(listed.ok) << json::to_text(listed.value);
  EXPECT_EQ(listed.value.as_object().find("scope")->as_string(), second);
  // One write takes the revision from "0" to "1".
  EXPECT_EQ(listed.value.as_object().find("revision")->as_string(), "1");
  EXPECT_FALSE(listed.value.as_object().find("cloudEligible")->as_bool());
  EXPECT_EQ(listed.value.as_object().find("profiles")->as_array().size(), 2u);

  // The text breaks off after the key, so it cannot be parsed as JSON.
  testing::write_bytes(place->state_folder / "active.json", "{\"active\":");
  const auto damaged = call("block_preview_save", request);
  EXPECT_FALSE(damaged.ok);
  EXPECT_EQ(json::to_text(damaged.value), R"({"code":"unavailable","message":"本机存档操作未完成"})");
  // The damaged bytes must survive the call. Falling back to the default state and writing it
  // would lose the list with the second profile.
  EXPECT_EQ(testing::read_bytes(place->state_folder / "active.json"), "{\"active\":");
}

// Profile jobs through "save.preview", the dialog and "save.restore": a
// declined dialog changes nothing; a new profile is created, then made
// active, and the save root follows it; actions the state does not allow
// are refused at the preview.
TEST_F(LocalSaveCommandsTest, AProfileIsCreatedAndSwitchedToThroughThePreviewAndTheDialog) {
  start_service();
  const auto local_folder = dir_ / "local";
  auto service = states_->service();
  service->neighbours.resolve_root = [this](const payload::Scope& scope) {
    return local::gta6_profile_save_root(dir_ / "local", scope.install.value_or(""), dir_ / "runtime");
  };
  std::vector<std::string> titles;
  bool accept = false;
  service->neighbours.confirm = [&](const local::ConfirmRequest& request) {
    std::lock_guard lock(mutex_);
    titles.push_back(request.title);
    return accept;
  };
  // Each job that changed the profiles tells the program once.
  std::atomic<int> changes{0};
  // The counter is atomic because a job may report its change from another thread than the one
  // that polls for its end.
  service->neighbours.save_profiles_changed = [&changes] { ++changes; };
  const auto place = local::derive_gta6_profile_place(local_folder, local::gta6_store_key(dir_ / "runtime"));
  ASSERT_TRUE(place);
  // The args text is the inside of the object without its braces: "installId":"inst1" with the
  // name save.profiles gives {"name":"save.profiles","args":{"installId":"inst1"}}.
  const auto request = [&](const std::string& name, const std::string& args) {
    return call("block_preview_save", "{" + page_args + R"(,"request":{"name":")" + name + R"(","args":{)" + args + "}}}");
  };
  const auto preview = [&](const std::string& source) {
    return request("save.preview", R"("installId":"inst1","source":)" + source);
  };
  // Runs a ready plan to its end; answers the task's status.
  const auto run = [&](const Answer& plan, const std::string& request_id) -> std::string {
    // The result tells where a job stopped: an empty text for a refused plan, the error's JSON for
    // a refused start or state call, the task's status at its end, and "no end" after the time
    // limit.
    EXPECT_TRUE(plan.ok) << json::to_text(plan.value);
    if (!plan.ok) return "";
    // A profile job lists no file changes in its plan.
    EXPECT_EQ(json::to_text(*plan.value.as_object().find("changes")), "[]");
    const auto started = request("save.restore", R"("planId":")" + plan.value.as_object().find("planId")->as_string() +
                                                     R"(","requestId":")" + request_id + "\"");
    if (!started.ok) return json::to_text(started.value);
    const std::string operation = started.value.as_object().find("operationId")->as_string();
    // At most 600 rounds of 50 ms, about 30 seconds without the calls themselves.
    for (int i = 0; i < 600; ++i) {
      const auto state = request("save.state", R"("installId":"inst1","operationId":")" + operation + "\"");
      if (!state.ok) return json::to_text(state.value);
      const auto& tasks = state.value.as_object().find("tasks")->as_array();
      // An empty task list gives an empty status, which is not an end, so the loop asks again.
      const std::string status = tasks.empty() ? "" : tasks.front().as_object().find("status")->as_string();
      if (status == "succeeded" || status == "failed") return status;
      std::this_thread::sleep_for(50ms);
    }
    return "no end";
  };
  const auto profiles = [&] { return request("save.profiles", R"("installId":"inst1")"); };

  // The declined dialog comes back as an error answer with the code cancelled, not as a task with
  // the status "failed".
  EXPECT_EQ(run(preview(R"({"kind":"profile_create","displayName":"新档"})"), "c1"),
            R"({"code":"cancelled","message":"本机存档操作未完成"})");
  // Declining leaves no state file behind, so the installation is still in its default state.
  EXPECT_FALSE(std::filesystem::exists(place->state_folder / "active.json"));
  EXPECT_EQ(changes.load(), 0) << "a declined job changes nothing";

  accept = true;
  EXPECT_EQ(run(preview(R"({"kind":"profile_create","displayName":"新档"})"), "c2"), "succeeded");
  EXPECT_EQ(changes.load(), 1);
  auto listed = profiles();
  ASSERT_TRUE(listed.ok) << json::to_text(listed.value);
  // Creating a profile does not switch to it: the active scope is still the default one, while the
  // revision has moved to "1".
  EXPECT_EQ(listed.value.as_object().find("scope")->as_string(), place->default_scope);
  EXPECT_EQ(listed.value.as_object().find("revision")->as_string(), "1");
  // This reference points into listed, which is assigned again after the switch. The new profile's
  // id is therefore copied into a string first, and entries must not be used after that.
  const auto& entries = listed.value.as_object().find("profiles")->as_array();
  ASSERT_EQ(entries.size(), 2u);
  const std::string created = entries[1].as_object().find("scope")->as_string();
  EXPECT_EQ(json::to_text(entries[1]), R"({"kind":"local","label":"新档","scope":")" + created + R"("})");

  EXPECT_EQ(run(preview(R"({"kind":"profile_switch","scope":")" + created + R"("})"), "s1"), "succeeded");
  listed = profiles();
  ASSERT_TRUE(listed.ok) << json::to_text(listed.value);
  EXPECT_EQ(listed.value.as_object().find("scope")->as_string(), created);
  EXPECT_EQ(listed.value.as_object().find("revision")->as_string(), "2");
  EXPECT_EQ(changes.load(), 2);
  payload::Scope scope;
  scope.game = "gta6";
  scope.install = "inst1";
  auto root = service->neighbours.resolve_root(scope);
  ASSERT_TRUE(root);
  // The switch is seen by the next call of resolve_root without opening the service again: the
  // data folder now lies under the new profile's id.
  EXPECT_EQ(root->data_folder, place->state_folder / "p" / created / "data" / "7952987A");

  // The cases run while the created profile is active. Switching to it again and switching to an
  // id of 32 nines that no profile has both give unavailable, while the leading space in the name
  // makes the parameters themselves invalid.
  struct Refused {
    std::string source;
    std::string code;
  } refused[] = {
      {R"({"kind":"profile_switch","scope":")" + created + R"("})", "unavailable"},  // already active
      {R"({"kind":"profile_switch","scope":")" + std::string(32, '9') + R"("})", "unavailable"},
      {R"({"kind":"exit_experience"})", "unavailable"},
      {R"({"kind":"trainer_sandbox"})", "not_permitted"},
      {R"({"kind":"profile_create","displayName":" 新档"})", "invalid_params"},
  };
  for (const auto& r : refused) {
    // Each refusal comes from save.preview, so there is no plan that could be started and no
    // dialog is shown.
    const auto answer = preview(r.source);
    EXPECT_FALSE(answer.ok) << r.source;
    EXPECT_EQ(json::to_text(answer.value), R"({"code":")" + r.code + R"(","message":"本机存档操作未完成"})") << r.source;
  }
  EXPECT_EQ(changes.load(), 2) << "refused previews change nothing";
  std::lock_guard lock(mutex_);
  // Three titles for three dialogs: the declined creation, the accepted one and the switch. The
  // refused previews added none.
  EXPECT_EQ(titles, (std::vector<std::string>{"新建 GTA6 档案", "新建 GTA6 档案", "切换 GTA6 档案"}));
}
}  // namespace
}  // namespace ridod::program

// The check before a GTA6 launch with the stand-in's catalogue over real
// HTTPS, a real save folder and the real "progress.json": the budgets with
// and without a local save, the one registered check, the retry dialog
// after a 503 and none after a 404, the dismissed backup, the crash notes
// and their buttons, and the decisions each answer writes.
#include "blocks/cloud_saves/host/launch_check.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "blocks/cloud_saves/control/token_source.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/fs/durable_write.hpp"
#include "core/http/network_settings.hpp"
#include "core/json/json.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::cloud_host {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::Reply;

const std::string newest_id = std::string(31, 'b') + "2";
const std::string older_id = std::string(31, 'a') + "1";

// The lambdas record under mutex_ because they may be called from different threads. Tests read
// the recorded lists without it, which is sound only once run() has returned.
class LaunchCheckTest : public ::testing::Test {
public:
  LaunchCheckTest() {
    EXPECT_TRUE(sessions_->set_session(sessions::Session{7, "local-services-account"},
                                       sessions::SessionStamp{"login-7", 1}));
    // The folder has to exist before the first check, because the directory iterator in
    // newest_local_save_time throws on a missing path.
    stdfs::create_directories(saves_);
    n_.still_wanted = [this] { return wanted_.load(); };
    n_.still_applies = [] { return true; };
    n_.local_gates_clear = [] { return true; };
    // Gives the latest write time of the regular files, or nothing for a folder without files,
    // which is how the check learns that there is no local save. Directories are skipped because
    // their times also change when entries come and go.
    n_.newest_local_save_time = [this]() -> LocalSaveTime {
      std::optional<std::chrono::system_clock::time_point> newest;
      for (const auto& entry : stdfs::recursive_directory_iterator(saves_)) {
        if (!entry.is_regular_file()) continue;
        // File times use a clock of their own, so they are converted to system time and cast to
        // its duration before they can be compared and returned.
        const auto time = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(entry.last_write_time()));
        if (!newest || time > *newest) newest = time;
      }
      return newest;
    };
    // Must return at once: the check measures its waiting time itself, and the result arrives
    // later through the sender.
    n_.start_listing = [this](std::shared_ptr<LaunchListingSender> sender) {
      if (listing_silent_) {
        std::lock_guard lock(mutex_);
        // Keeping the sender leaves the listing open without an answer, which is what a silent
        // service looks like to the check.
        held_.push_back(std::move(sender));
        return;
      }
      std::thread([this, sender] {
        auto source = std::make_shared<cloud_control::CredentialTokenSource>(sessions_, 7,
                                                                            sessions_->identity().generation);
        auto client = cloud_control::CloudControlClient::create(
            "gta6", cloud_control::CredentialTokenSource::as_source(source), [] { return true; });
        // A client that cannot be created is reported as a failed listing; without this send the
        // check would wait out its whole budget.
        if (!client) return sender->send(fail(client.error()));
        sender->send(list_launch_candidates(*client, "gta6"));
      }).detach();
    };
    n_.emit = [this](const std::string& id, bool active) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(id, active);
      // The hook runs while mutex_ is held and before the check goes on, so it must neither take
      // that mutex nor wait for the check to progress. The skip test therefore hands its work to a
      // thread.
      if (active && on_event_) on_event_(id);
      return true;
    };
    // Answers are used up in order, one per dialog. Once none are left the dialog counts as closed
    // without a choice, so a test may leave the list empty on purpose.
    n_.ask = [this](const LaunchDialog& dialog) -> std::optional<std::string> {
      std::lock_guard lock(mutex_);
      dialogs_.push_back(dialog);
      if (answers_.empty()) return std::nullopt;
      auto answer = answers_.front();
      answers_.erase(answers_.begin());
      return answer;
    };
    n_.precheck = [] { return true; };
    n_.restore = [this](const cloud_control::CatalogItem& item) -> Result<std::string, std::string> {
      std::lock_guard lock(mutex_);
      // Recorded before the failure is decided, so failed attempts appear in the list as well.
      restored_.push_back(item.backup_id);
      // The number of attempts that fail before one succeeds: with 1, the first restore fails and
      // a retry works.
      if (restore_failures_ > 0) {
        --restore_failures_;
        return fail(std::string("the archive could not be restored"));
      }
      // The tree name carries the first four characters of the id, so older_id gives tree-of-aaaa
      // and newest_id tree-of-bbbb, and a test can tell which one was restored.
      return std::string("tree-of-") + item.backup_id.substr(0, 4);
    };
    n_.read_progress = [this] { return read_cloud_progress(game_dir_); };
    n_.record_decision = [this](const LaunchDecision& decision) { (void)write_launch_decision(game_dir_, decision); };
  }
  ~LaunchCheckTest() override {
    std::lock_guard lock(mutex_);
    held_.clear();
  }
  void add(const std::string& id, const std::string& note, const std::string& created) {
    testing::maker::CloudSavesStandIn::Snapshot s;
    s.backup_id = id;
    s.game_key = "gta6";
    s.size_bytes = 10;
    s.sha256 = std::string(64, 'c');
    s.note = note;
    s.created_at = created;
    maker_.cloud_saves().add_snapshot(s);
  }
  void local_save() { testing::write_bytes(saves_ / "SGTA50000", "slot"); }
  void queue(int status) {
    Reply reply;
    reply.status = status;
    reply.body = R"({"error":{"code":"X","message":"m"}})";
    maker_.cloud_saves().queue_control_reply(reply);
  }
  // Measures the whole check with the steady clock, which clock changes do not disturb. Scripted
  // answers take no time, so the result is mostly the time spent waiting for the listing.
  std::chrono::milliseconds run() {
    const auto began = std::chrono::steady_clock::now();
    run_cloud_launch_check(registry_, n_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  }
  Progress progress() const { return read_cloud_progress(game_dir_).value(); }

  testing::TempDir dir_;
  testing::maker::MakerServices maker_;
  // Declared after maker_ because it is built from it; members are destroyed in reverse, so the
  // overrides also end before the services they point to.
  http::ScopedNetworkOverrides overrides_{maker_.overrides()};
  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  // Initialised from dir_, as is the path below, so dir_ has to stay declared before both.
  stdfs::path saves_ = dir_.path() / "saves";
  stdfs::path game_dir_ = dir_.path() / "cloud-saves" / "7" / "gta6";
  LaunchCheckRegistry registry_;
  LaunchCheckNeighbours n_;
  std::atomic<bool> wanted_{true};
  bool listing_silent_ = false;
  std::mutex mutex_;
  std::vector<std::shared_ptr<LaunchListingSender>> held_;
  std::vector<std::pair<std::string, bool>> events_;
  std::function<void(const std::string&)> on_event_;
  std::vector<LaunchDialog> dialogs_;
  std::vector<std::string> answers_;
  std::vector<std::string> restored_;
  int restore_failures_ = 0;
};

TEST_F(LaunchCheckTest, WithALocalSaveASilentServiceIsWaitedForThreeSecondsWithoutDialogOrEvent) {
  local_save();
  listing_silent_ = true;
  const auto took = run();
  // The lower bound leaves 100 ms for timer inaccuracy, the upper one 1.5 seconds for a slow
  // machine.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4500ms);
  EXPECT_TRUE(dialogs_.empty());
  EXPECT_TRUE(events_.empty());
}

TEST_F(LaunchCheckTest, WithoutALocalSaveASilentServiceIsWaitedForTenSecondsThenTheRetryDialogAsks) {
  listing_silent_ = true;
  // This is the button that starts without the cloud. Choosing retry would begin another attempt
  // and a second wait of ten seconds.
  answers_ = {"直接启动"};
  const auto took = run();
  EXPECT_GE(took, 9900ms);
  EXPECT_LT(took, 12000ms);
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0].title, "无法连接云端存档");
  EXPECT_EQ(dialogs_[0].message, "没连上云端存档，现在开始会是新存档。");
  EXPECT_EQ(dialogs_[0].buttons, (std::vector<std::string>{"重试", "直接启动"}));
  // One attempt gives one pair of events with the same id, active first and then inactive.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_TRUE(is_lower_hex_32(events_[0].first));
  EXPECT_EQ(events_[0], std::make_pair(events_[0].first, true));
  EXPECT_EQ(events_[1], std::make_pair(events_[0].first, false));
}

TEST_F(LaunchCheckTest, A503AsksToRetryAndTheRetryIsANewAttemptWithANewId) {
  queue(503);
  answers_ = {"重试"};
  run();
  ASSERT_EQ(dialogs_.size(), 1u) << "the second listing answers an empty catalogue: no choice";
  EXPECT_EQ(dialogs_[0].title, "无法连接云端存档");
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[1], std::make_pair(events_[0].first, false));
  EXPECT_EQ(events_[2].second, true);
  // With a fresh id, a late skip that names the first attempt cannot match the second one.
  EXPECT_NE(events_[2].first, events_[0].first);
  EXPECT_EQ(events_[3], std::make_pair(events_[2].first, false));
  EXPECT_FALSE(stdfs::exists(game_dir_ / "progress.json")) << "an empty listing changes nothing";
}

TEST_F(LaunchCheckTest, A404StartsSilentlyAndAnOccupiedRegistryStartsAtOnce) {
  queue(404);
  run();
  EXPECT_TRUE(dialogs_.empty());
  // A 404 shows no dialog, yet the attempt is still announced and ended like any other.
  EXPECT_EQ(events_.size(), 2u);

  events_.clear();
  ASSERT_TRUE(registry_.begin_alone(std::string(32, '9')));
  // With a usable backup and no local save a choice would normally be offered, so the missing
  // dialog can only come from the occupied registry.
  add(newest_id, "ridod:automatic-save:normal", "2026-03-01T10:00:00Z");
  EXPECT_LT(run(), 500ms);
  EXPECT_TRUE(dialogs_.empty());
  EXPECT_TRUE(events_.empty());
}

TEST_F(LaunchCheckTest, TheMainWindowMaySkipTheRegisteredCheckButNotInUpperCaseOrFromAnotherFrame) {
  listing_silent_ = true;
  on_event_ = [this](const std::string& id) {
    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::thread([this, id, upper] {
      skip_cloud_check(registry_, CallerView{"main", std::string(app_origin)}, upper);
      skip_cloud_check(registry_, CallerView{"block", std::string(app_origin)}, id);
      // The two skips above must have no effect. Had either one worked, the check would end almost
      // at once instead of after this pause of 1.5 seconds.
      std::this_thread::sleep_for(1500ms);
      skip_cloud_check(registry_, CallerView{"main", std::string(app_origin)}, id);
    }).detach();
  };
  const auto took = run();
  EXPECT_GE(took, 1400ms) << "the refused skips changed nothing";
  // Well below the ten seconds a silent service is otherwise waited for, so it was the third skip
  // that ended the check.
  EXPECT_LT(took, 4000ms);
  // A skipped check starts the game without asking, whereas one that times out without a local
  // save shows the retry dialog.
  EXPECT_TRUE(dialogs_.empty());
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_FALSE(registry_.skip(events_[0].first)) << "the entry ended with the check";
}

TEST_F(LaunchCheckTest, TheDismissedBackupIsOfferedOnlyWithoutALocalSave) {
  add(newest_id, "ridod:automatic-save:normal", "2026-03-01T10:00:00Z");
  // The first id is the newest backup at the time of the decision, the second the one chosen. With
  // none chosen, the first is stored as dismissed.
  ASSERT_TRUE(write_launch_decision(game_dir_, LaunchDecision{newest_id, std::nullopt, {}, false, false}));
  local_save();
  run();
  EXPECT_TRUE(dialogs_.empty());

  // The dismissal is still on file; only the local save is gone, and with it the reason to keep
  // quiet about the backup.
  stdfs::remove(saves_ / "SGTA50000");
  run();
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0].title, "选择 GTA6 存档");
  EXPECT_EQ(dialogs_[0].message, "本机\u3000还没有存档\n最新云端存档\u3000" + format_cloud_time("2026-03-01T10:00:00Z") +
                                     "\n\n还原云端存档前会先备份本机存档。");
  EXPECT_EQ(dialogs_[0].buttons, (std::vector<std::string>{"使用最新云端存档", "用本机存档启动"}));
}

TEST_F(LaunchCheckTest, ACrashSaveWithAnOlderNormalSaveOffersThreeButtonsAndThePreviousChoiceIsRecorded) {
  // This older automatic save was not made after a crash, which is what makes it eligible as the
  // previous choice.
  add(older_id, "ridod:automatic-save:v1", "2026-03-01T09:00:00Z");
  add(newest_id, "ridod:automatic-save:after-crash", "2026-03-01T10:00:00Z");
  answers_ = {"使用上一份云端存档"};
  run();
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0].buttons,
            (std::vector<std::string>{"使用最新云端存档", "使用上一份云端存档", "用本机存档启动"}));
  EXPECT_TRUE(dialogs_[0].message.ends_with("\n最新云端存档是在闪退后保存的，打不开就选上一份。\n上一份云端存档\u3000" +
                                            format_cloud_time("2026-03-01T09:00:00Z")));
  EXPECT_EQ(restored_, std::vector<std::string>{older_id});
  const auto state = progress();
  EXPECT_EQ(state.last_cloud_id, older_id);
  // Choosing the previous backup also dismisses the newest one, so it is not offered again while a
  // local save exists.
  EXPECT_EQ(state.dismissed_cloud_id, newest_id);
  EXPECT_EQ(state.last_published_tree, "tree-of-" + older_id.substr(0, 4));
  // Describes the backup that was restored, the older normal one, and not the newest one saved
  // after a crash.
  EXPECT_EQ(state.last_published_normal, true);
}

TEST_F(LaunchCheckTest, DecisionsOfEachAnswer) {
  struct Case {
    const char* what;
    std::string note;
    std::vector<std::string> answers;
    int restore_failures;
    std::optional<std::string> last;
    std::optional<std::string> dismissed;
    std::size_t dialogs;
  };
  // The answers ok and yes count as choosing the newest backup. In the fourth case ok starts a
  // restore that fails once, the second dialog gets a retry, and the backup ends up as the last
  // one used; in the fifth, giving up there dismisses it instead.
  const std::vector<Case> cases = {
      {"newest chosen", "ridod:automatic-save:normal", {"使用最新云端存档"}, 0, newest_id, std::nullopt, 1},
      {"local chosen", "ridod:automatic-save:normal", {"用本机存档启动"}, 0, std::nullopt, newest_id, 1},
      {"dialog closed", "ridod:automatic-save:normal", {}, 0, std::nullopt, newest_id, 1},
      {"a failed restore retried", "ridod:automatic-save:normal", {"ok", "重试"}, 1, newest_id, std::nullopt, 2},
      {"a failed restore given up", "ridod:automatic-save:normal", {"yes", "用本机存档启动"}, 1, std::nullopt,
       newest_id, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Removes the decision of the case before, which would otherwise influence whether a choice is
    // offered.
    stdfs::remove_all(game_dir_);
    // Each case's backup is newer than the ones before.
    const std::string id = std::string(30, 'a') + std::to_string(10 + n);
    // The catalogue keeps the earlier backups, so the id and the minute grow together: n = 0 gives
    // an id ending in 10 created at 10:10, n = 4 one ending in 14 at 10:14. The two digits keep
    // the id at 32 characters.
    add(id, c.note, "2026-04-01T10:" + std::to_string(10 + n) + ":00Z");
    ++n;
    // The ids in the table only mark whether one is expected; the actual id of this case is put in
    // here.
    const auto expect_id = [&id](const std::optional<std::string>& named) {
      return named ? std::optional<std::string>(id) : std::nullopt;
    };
    dialogs_.clear();
    answers_ = c.answers;
    restore_failures_ = c.restore_failures;
    run();
    EXPECT_EQ(dialogs_.size(), c.dialogs) << c.what;
    if (c.restore_failures > 0 && dialogs_.size() > 1) {
      EXPECT_EQ(dialogs_[1].title, "无法使用云端存档") << c.what;
      EXPECT_EQ(dialogs_[1].buttons, (std::vector<std::string>{"重试", "用本机存档启动"})) << c.what;
    }
    const auto state = progress();
    EXPECT_EQ(state.last_cloud_id, expect_id(c.last)) << c.what;
    EXPECT_EQ(state.dismissed_cloud_id, expect_id(c.dismissed)) << c.what;
  }
}

TEST_F(LaunchCheckTest, NoChoiceIsOfferedWithoutARestore) {
  add(newest_id, "ridod:automatic-save:normal", "2026-03-01T10:00:00Z");
  // Without a restore function the listing still runs, as the two events show, but no choice
  // follows. Nothing is stored either, so the backup is not taken for dismissed.
  n_.restore = nullptr;
  run();
  EXPECT_TRUE(dialogs_.empty());
  EXPECT_EQ(events_.size(), 2u);
  EXPECT_FALSE(stdfs::exists(game_dir_ / "progress.json"));
}

TEST_F(LaunchCheckTest, ACrashSaveAloneOffersTwoButtonsWithTheShortNoteAndNoMeansLocal) {
  // A manual save is not offered as the previous backup, so despite two entries in the catalogue
  // the dialog has no third button.
  add(older_id, "ridod:manual-save:v1", "2026-03-01T09:00:00Z");
  add(newest_id, "ridod:automatic-save:after-crash", "2026-03-01T10:00:00Z");
  local_save();
  // The answer no has the same effect as the button for the local save: nothing is restored and
  // the newest backup is dismissed.
  answers_ = {"no"};
  run();
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_TRUE(dialogs_[0].message.starts_with("本机\u3000" + format_local_save_time(*n_.newest_local_save_time().value())));
  EXPECT_TRUE(dialogs_[0].message.ends_with("还原云端存档前会先备份本机存档。\n最新云端存档是在闪退后保存的。"));
  EXPECT_EQ(dialogs_[0].buttons, (std::vector<std::string>{"使用最新云端存档", "用本机存档启动"}));
  EXPECT_TRUE(restored_.empty());
  EXPECT_EQ(progress().dismissed_cloud_id, newest_id);
}

// A child killed at each step of writing a decision: "progress.json" holds
// the old decision or the new one, never part of one, and the next launch
// reads it.
TEST(LaunchDecisionCrash, KilledWhileRecordingLeavesTheOldDecisionOrTheNew) {
  // The points come from the durable write's own list, so a point added there is covered here
  // without a change.
  for (const auto point : fs::durable_write_crash_points) {
    testing::TempDir dir;
    ASSERT_TRUE(write_launch_decision(dir.path(), LaunchDecision{older_id, std::nullopt, {}, false, false}));
    const auto old_text = testing::read_bytes(dir / "progress.json");
    const auto child = testing::run_in_child(
        [&] {
          return write_launch_decision(dir.path(), LaunchDecision{newest_id, newest_id, "tree", true, false}) ? 0 : 1;
        },
        {{"RIDOD_CRASH_AT", std::string(point)}});
    // Any other exit code means the write finished or failed without reaching the crash point, and
    // the checks below would prove nothing.
    EXPECT_TRUE(child.exited && child.code == platform::crash_exit_code) << point;
    auto state = read_cloud_progress(dir.path());
    ASSERT_TRUE(state) << point;
    // Only after the replacement may the new decision be visible. At the other points the file
    // must still match the old one byte for byte.
    if (point == fs::crash_durable_after_replace) {
      EXPECT_EQ(state->last_cloud_id, newest_id) << point;
      EXPECT_EQ(state->dismissed_cloud_id, std::nullopt) << point;
      EXPECT_EQ(state->last_published_tree, "tree") << point;
    } else {
      EXPECT_EQ(testing::read_bytes(dir / "progress.json"), old_text) << point;
      EXPECT_EQ(state->dismissed_cloud_id, older_id) << point;
    }
    // Under the old decision older_id is the dismissed one, so newest_id is still offered; under
    // the new one newest_id was already chosen, so it is not.
    EXPECT_TRUE(should_offer_cloud_choice(true, newest_id, state) == (point != fs::crash_durable_after_replace))
        << point;
  }
}

TEST(LaunchCandidates, OnlyUsableBackupsCountNewestFirstWithTheLargerIdOnATie) {
  // Builds a backup that passes the selection, so that each rejected entry below differs from a
  // usable one in a single respect besides its date.
  auto item = [](std::string id, std::string created, std::string note = "ridod:automatic-save:v1") {
    cloud_control::CatalogItem i;
    i.backup_id = std::move(id);
    i.game_key = "gta6";
    i.archive_kind = payload::ArchiveKind::ludusavi_full_zip;
    i.created_at = std::move(created);
    i.note = std::move(note);
    i.state = cloud_control::CloudBackupState::ready;
    return i;
  };
  // The rejected entries with a valid time are dated 2027, later than the usable ones, so any that
  // slipped through would be picked as the newest.
  auto other_game = item(std::string(32, 'f'), "2027-01-01T00:00:00Z");
  other_game.game_key = "aion2";
  auto trashed = item(std::string(32, 'e'), "2027-01-01T00:00:00Z");
  trashed.state = cloud_control::CloudBackupState::delete_pending;
  auto upper = item(std::string(32, 'D'), "2027-01-01T00:00:00Z");
  auto unknown_kind = item(std::string(32, 'c'), "2027-01-01T00:00:00Z");
  unknown_kind.archive_kind = payload::ArchiveKind::unsupported;
  auto no_time = item(std::string(32, 'b'), "yesterday");
  const auto tie_small = item(std::string(31, '1') + "1", "2026-05-05T05:05:05Z");
  // 07:05:05 at +02:00 is 05:05:05 UTC, the same moment as the entry above. Comparing the texts
  // would miss the tie; comparing the moments leaves it to the id, where the final 2 beats the 1.
  const auto tie_large = item(std::string(31, '1') + "2", "2026-05-05T07:05:05+02:00", "ridod:automatic-save:after-crash");
  // The smaller id is passed first, so the input order cannot be what puts the larger one in
  // front.
  auto found = select_launch_candidates({other_game, trashed, upper, unknown_kind, no_time, tie_small, tie_large}, "gta6");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->newest.backup_id, tie_large.backup_id);
  ASSERT_TRUE(found->previous);
  EXPECT_EQ(found->previous->backup_id, tie_small.backup_id);
  EXPECT_FALSE(select_launch_candidates({other_game, trashed}, "gta6"));
  EXPECT_EQ(format_cloud_time("not a time"), "时间未知");
}

}  // namespace
}  // namespace ridod::blocks::cloud_host

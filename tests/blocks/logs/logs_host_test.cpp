// The logs block host: requests as a page sends them, real run records and
// log files in a temporary folder, the real named lock table and log-export
// store, and an admission the test can withdraw.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "blocks/foundation/task_support.hpp"
#include "blocks/logs/logs_host.hpp"
#include "blocks/logs/performance.hpp"
#include "blocks/logs/run_registry.hpp"
#include "logs_support.hpp"

namespace ridod::blocks::logs {
namespace {

using namespace test;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// Sends JSON requests through dispatch_logs_block_call as a page would and checks the answers,
// while run records and logs lie in a temporary folder. page() supplies the page's own install id
// and an admission callback; the lookups describe the installed game, and a run record is shown if
// it agrees with them. game_key, admitted and install_changes are read at call time, so a test
// changes them between or during requests. Later tests also call the sample parser, the context
// lookup and the run registry directly; the registry is shared by the process, so a test's holds
// must end with it.
class LogsHost : public ::testing::Test {
protected:
  ridod::testing::ScopedEnv profile_{"USERPROFILE", nullptr};
  ridod::testing::ScopedEnv appdata_{"APPDATA", nullptr};
  ridod::testing::ScopedEnv local_{"LOCALAPPDATA", nullptr};
  TempDir dir;
  blocks::test::Page page_permit;
  std::shared_ptr<content_rules::GameDescription> description = std::make_shared<content_rules::GameDescription>();
  LogsBlockHost host;
  // The game the admission reports, both in the scope and beside it.
  std::string game_key = "gta6";
  // Shared and atomic because the admission's own check keeps a copy of the pointer and reads it
  // later.
  std::shared_ptr<std::atomic<bool>> admitted = std::make_shared<std::atomic<bool>>(true);
  std::vector<std::filesystem::path> opened;
  // Bumped when the install is replaced (its description digest changes).
  std::shared_ptr<std::atomic<int>> install_changes = std::make_shared<std::atomic<int>>(0);

  void SetUp() override {
    content_rules::GameVersion version;
    version.versionId = "v1";
    // The first source names a folder that does not exist, so opening the logs has to move on to
    // the second.
    version.logSources = {source("missing", LogRoot::gameRoot, "nowhere", {"*.log"}),
                          source("game", LogRoot::gameRoot, "logs", {"*.log"})};
    description->gameKey = "gta6";
    description->versions = {version};
    auto store = open_log_export_store(dir / "data");
    ASSERT_TRUE(store);
    host.services.store = *store;
    host.services.named_locks = std::make_shared<async::NamedLockTable>();
    host.services.lookups.find_install = [this](const Scope& scope) -> Result<InstalledGame, TaskError> {
      // Read once, so that one lookup cannot mix two states while another thread raises the
      // number. At 0 the digest is "digest", which the tests' records carry; at 1 it is "digest-1"
      // and those records no longer fit.
      const int changes = install_changes->load();
      return InstalledGame{"gta6/" + *scope.install, dir / "game", "v1", description,
                           changes == 0 ? std::string("digest") : "digest-" + std::to_string(changes)};
    };
    host.services.lookups.find_managed_entry =
        [this](const Scope&) -> Result<std::optional<ManagedInstallEntry>, TaskError> {
      return std::optional<ManagedInstallEntry>(ManagedInstallEntry{dir / "runtime"});
    };
    host.services.lookups.data_folder = dir / "data";
    host.services.lookups.local_app_data = dir / "local";
    host.services.save_dialog = [this](const SaveDialogRequest&) {
      return std::optional(SaveDialogChoice{SaveDialogChoice::Kind::path, (dir / "out" / "game-diagnostics.zip").string()});
    };
    // Records the folder instead of showing it, so a test can see which one was picked and how
    // often.
    host.open_folder = [this](const std::filesystem::path& folder) -> Result<void, TaskError> {
      opened.push_back(folder);
      return ok;
    };
    std::filesystem::create_directories(dir / "out");
    write_bytes(dir / "game" / "logs" / "a.log", "hello\n<password>hunter2</password>\n");
  }

  // The page's install id is separate from the one in the request text, which lets a test send a
  // request for an install the page does not belong to.
  LogsPageCall page(std::string install_id = "i1") {
    LogsPageCall call;
    call.generation = 1;
    call.page_sha256 = "sha";
    call.install_id = std::move(install_id);
    call.admit = [this](PermissionGroup group) -> Result<LogsAdmission, TaskError> {
      // Refuses at admission. The lambda returned below reads the same flag again, so permission
      // can also be withdrawn while a request is being worked on.
      if (!*admitted) return fail(TaskError::unavailable);
      Scope scope = page_scope();
      scope.game = game_key;
      // A copy of the shared pointer, so the returned check does not depend on the fixture.
      auto flag = admitted;
      return LogsAdmission{page_permit.caller(group, scope), game_key, [flag] { return flag->load(); }};
    };
    return call;
  }

  // The text must be well-formed JSON; what tests vary is the shape and the values of the request.
  // A different install_id changes the page, not the request.
  Result<json::Value, TaskError> send(std::string_view request, std::string install_id = "i1") {
    auto value = json::from_text<json::Value>(request);
    EXPECT_TRUE(value) << request;
    return dispatch_logs_block_call(host, page(std::move(install_id)), *value);
  }
};

TEST_F(LogsHost, ReadAnswersTheRedactedLogsOfTheLatestRun) {
  RunRecord run = install_run_record(op_a, dir / "runtime", "digest");
  run.exit_code = 0;
  write_run_record(dir / "data", page_scope(), run, true);
  const auto answer = send(R"({"name":"logs.read","args":{"installId":"i1"}})");
  ASSERT_TRUE(answer) << static_cast<int>(answer.error());
  const std::string text = json::to_text(*answer);
  // The request named no launch, so finding op_a shows that the latest run was looked up from its
  // record.
  EXPECT_NE(text.find("\"launchOperationId\":\"" + std::string(op_a) + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("hello"), std::string::npos) << text;
  // Together with "hello" above, this shows that the file was read and that only the content of
  // its password element is gone.
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  // The array forms read the same.
  EXPECT_TRUE(send(R"(["logs.read",["i1",null]])"));
  EXPECT_TRUE(send(R"({"name":"logs.read","args":{"installId":"i1","launchOperationId":")" + std::string(op_a) +
                   R"("}})"));
}

// A record below the install's evidence folder that another runtime slot,
// another game description or a save profile made is not this install's
// run: neither its diagnosis nor its performance is shown.
TEST_F(LogsHost, RunsOfAnotherSlotDescriptionOrProfileAreNotTheInstalls) {
  // Each change touches one field of a record that otherwise matches, so the field named is what
  // makes the run foreign.
  const struct {
    const char* what;
    std::function<void(RunRecord&)> change;
  } cases[] = {
      {"another runtime slot", [&](RunRecord& r) { r.slot_key = hash_slot_root(dir / "runtime-moved"); }},
      {"another game description", [](RunRecord& r) { r.game_sha256 = "digest-of-an-older-release"; }},
      {"a save profile", [](RunRecord& r) { r.profile = ProfileToken{"scope", "1", "store"}; }},
  };
  const std::string named = R"({"name":"logs.read","args":{"installId":"i1","launchOperationId":")" +
                            std::string(op_a) + R"("}})";
  const std::string performance = R"({"name":"logs.performance","args":{"installId":"i1","launchOperationId":")" +
                                  std::string(op_a) + R"("}})";
  RunRecord own = install_run_record(op_a, dir / "runtime", "digest");
  own.exit_code = 3;
  write_run_record(dir / "data", page_scope(), own, true);
  const auto found = send(named);
  ASSERT_TRUE(found);
  // Shows first that the unchanged record is found. Without this, the missing ids in the loop
  // would prove nothing.
  ASSERT_NE(json::to_text(*found).find("\"launchOperationId\":\"" + std::string(op_a) + "\""), std::string::npos)
      << json::to_text(*found);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy of the matching record, so the changes do not add up from case to case.
    RunRecord other = own;
    c.change(other);
    write_run_record(dir / "data", page_scope(), other, true);
    // Asked both as the latest run and by its id: naming a foreign run does not make it visible.
    for (const auto& request : {std::string(R"({"name":"logs.read","args":{"installId":"i1"}})"), named}) {
      const auto answer = send(request);
      ASSERT_TRUE(answer) << static_cast<int>(answer.error());
      // A foreign run is not an error: the answer succeeds and just does not mention it.
      EXPECT_EQ(json::to_text(*answer).find(std::string(op_a)), std::string::npos) << json::to_text(*answer);
    }
    const auto samples = send(performance);
    ASSERT_TRUE(samples) << static_cast<int>(samples.error());
    EXPECT_TRUE(samples->is_null()) << json::to_text(*samples);
  }
}

// The install's save scope as its page launch checks it: a profile's
// three texts, whether another profile than the default one is active, and
// the profile state's revision.
launch::PageLaunchSaveScope save_scope_of(std::string scope, std::uint64_t revision, bool other_profile) {
  launch::PageLaunchSaveScope saves;
  saves.install_id = "i1";
  saves.scope = std::move(scope);
  // The same revision is held as text here and as a number in the identity below, and the two have
  // to agree.
  saves.revision = std::to_string(revision);
  // A fixed store key; a ProfileToken matches only if it carries the same 64 characters.
  saves.store_key = std::string(64, 'c');
  saves.required = other_profile;
  saves.identity.store_key = saves.store_key;
  saves.identity.durable_revision = revision;
  return saves;
}

TEST(RunProfile, ARunIsTheInstallsOnlyUnderTheProfileItWasMadeIn) {
  const std::string default_scope(32, 'd');
  const std::string other_scope(32, 'e');
  // Scope, revision and store key as texts. It matches save_scope_of(default_scope, 0, false),
  // whose revision 0 becomes "0".
  const ProfileToken made_on_default{default_scope, "0", std::string(64, 'c')};
  // A recorded profile must agree with the current one in all three texts. A record without one
  // matches if no saves are kept, or on the default profile at revision 0: revision 2 with the
  // same scope is already refused.
  const struct {
    const char* what;
    std::optional<ProfileToken> recorded;
    std::optional<launch::PageLaunchSaveScope> now;
    bool matches;
  } cases[] = {
      {"no profile, no saves kept", std::nullopt, std::nullopt, true},
      {"no profile, the untouched default", std::nullopt, save_scope_of(default_scope, 0, false), true},
      {"no profile, another profile active", std::nullopt, save_scope_of(other_scope, 1, true), false},
      {"no profile, the profile state changed since", std::nullopt, save_scope_of(default_scope, 2, false), false},
      {"a profile, no saves kept now", made_on_default, std::nullopt, false},
      {"the same profile", made_on_default, save_scope_of(default_scope, 0, false), true},
      {"another profile", made_on_default, save_scope_of(other_scope, 0, true), false},
      {"another revision", made_on_default, save_scope_of(default_scope, 1, false), false},
      {"another store", ProfileToken{default_scope, "0", std::string(64, 'f')}, save_scope_of(default_scope, 0, false),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(run_profile_matches(c.recorded, c.now), c.matches) << c.what;
}

// A run made under the install's active save profile is its run while
// that profile stays active; once another profile is active (or the lookup
// fails) the page is shown neither its diagnosis nor its performance. A
// record the previous release wrote names no profile and stays the
// install's on the untouched default profile only.
TEST_F(LogsHost, ARunIsShownOnlyWhileTheInstallIsOnItsProfile) {
  const std::string profile_scope(32, 'a');
  // Held by pointer and returned afresh by the lookup, so assigning to *saves switches the active
  // profile for the next request.
  auto saves = std::make_shared<Result<std::optional<launch::PageLaunchSaveScope>, TaskError>>(
      std::optional(save_scope_of(profile_scope, 3, true)));
  host.services.lookups.find_save_scope = [saves](const Scope& scope) {
    EXPECT_EQ(scope.install, "i1");
    return *saves;
  };
  const std::string latest = R"({"name":"logs.read","args":{"installId":"i1"}})";
  const std::string performance = R"({"name":"logs.performance","args":{"installId":"i1","launchOperationId":")" +
                                  std::string(op_a) + R"("}})";
  // Tells whether the latest-run answer names op_a. A failed request fails the test and counts as
  // not shown.
  const auto shows_run = [&] {
    const auto answer = send(latest);
    EXPECT_TRUE(answer) << static_cast<int>(answer.error());
    return answer && json::to_text(*answer).find(std::string(op_a)) != std::string::npos;
  };
  RunRecord own = install_run_record(op_a, dir / "runtime", "digest");
  own.exit_code = 0;
  // Agrees with the scope set above: the same 32 characters, revision 3 as "3" and the shared
  // store key.
  own.profile = ProfileToken{profile_scope, "3", std::string(64, 'c')};
  write_run_record(dir / "data", page_scope(), own, true);
  EXPECT_TRUE(shows_run());

  *saves = std::optional(save_scope_of(std::string(32, 'b'), 4, true));
  // The record is unchanged; the switch to another scope and revision alone hides the run.
  EXPECT_FALSE(shows_run());
  const auto samples = send(performance);
  ASSERT_TRUE(samples) << static_cast<int>(samples.error());
  EXPECT_TRUE(samples->is_null()) << json::to_text(*samples);

  *saves = fail(TaskError::busy);
  // A failed lookup is passed on as its own error, not taken to mean that there is no profile.
  EXPECT_EQ(send(latest).error(), TaskError::busy);

  // As the previous release's writer left it: compact, no "profile" key.
  const auto evidence = run_evidence_dir(dir / "data", 7, "gta6", "i1");
  // Written under the same file name, so it replaces the record with the profile. Slot and digest
  // still match, which leaves the missing profile as the one difference.
  ridod::testing::write_bytes(
      evidence / (std::string(op_a) + ".json"),
      R"({"operation":")" + std::string(op_a) + R"(","game_sha256":"digest","slot_key":")" +
          hash_slot_root(dir / "runtime") +
          R"(","started_at":"2023-11-14T22:13:20Z","observed_at":"2023-11-14T22:18:20Z","process_id":4242,)"
          R"("exit_code":0,"host_log":null,"host_range":null,"append":{}})");
  *saves = std::optional(save_scope_of(std::string(32, 'd'), 0, false));
  // Revision 0 with no other profile active is the untouched default, so a record without a
  // profile still belongs to the install.
  EXPECT_TRUE(shows_run());
  *saves = std::optional<launch::PageLaunchSaveScope>();
  // With no save scope at all there is no profile to disagree with.
  EXPECT_TRUE(shows_run());
  *saves = std::optional(save_scope_of(std::string(32, 'b'), 4, true));
  EXPECT_FALSE(shows_run());
}

TEST_F(LogsHost, RequestsThatDoNotReadAreInvalid) {
  // Unknown keys, a name in the wrong case, missing arguments, array forms of the wrong length and
  // launch ids that are not 32 hexadecimal digits. A null launch id is allowed for a read but not
  // for performance, which needs a named run.
  const char* bad[] = {
      R"({"name":"logs.read","args":{"installId":"i1","other":1}})",
      R"({"name":"Logs.read","args":{"installId":"i1"}})",
      R"({"name":"logs.read"})",
      R"({"name":"logs.read","args":{"installId":"i1"},"x":1})",
      R"(["logs.read",["i1",null,1]])",
      R"(["logs.export",["i1","r1"]])",
      R"({"name":"logs.performance","args":{"installId":"i1","launchOperationId":null}})",
      R"({"name":"logs.read","args":{"installId":"i1","launchOperationId":"0123456789abcdef0123456789abcde"}})",
      R"({"name":"logs.read","args":{"installId":"i1","launchOperationId":"0123456789abcdef0123456789abcdeg"}})",
      R"({"name":"logs.performance","args":{"installId":"i1","launchOperationId":""}})",
  };
  for (const char* request : bad) {
    const auto answer = send(request);
    // The answer is turned into text only if the assertion fails, when there is an answer to show.
    ASSERT_FALSE(answer) << request << " answered " << json::to_text(*answer);
    EXPECT_EQ(answer.error(), TaskError::invalid_params) << request;
  }
  // The page carries the same empty id, so the refusal comes from the id itself and not from a
  // mismatch, which would be not_permitted.
  EXPECT_EQ(send(R"({"name":"logs.read","args":{"installId":""}})", "").error(), TaskError::invalid_params);
  // Again the page and the request agree, so the length of 129 is what is refused.
  const std::string long_id(129, 'i');
  EXPECT_EQ(send(R"({"name":"logs.read","args":{"installId":")" + long_id + R"("}})", long_id).error(),
            TaskError::invalid_params);
}

TEST_F(LogsHost, OtherInstallsGamesAndPagesAreRefused) {
  // The page belongs to i1 and asks for i2.
  EXPECT_EQ(send(R"({"name":"logs.read","args":{"installId":"i2"}})").error(), TaskError::not_permitted);
  const auto other_perf = send(R"({"name":"logs.performance","args":{"installId":"i2","launchOperationId":"x"}})");
  ASSERT_TRUE(other_perf);
  // For another install, performance answers null where a read is refused with an error.
  EXPECT_TRUE(other_perf->is_null());

  // Takes effect at the next send, since the admission reads game_key when it is called. For this
  // game both calls are refused.
  game_key = "poe2";
  EXPECT_EQ(send(R"({"name":"logs.read","args":{"installId":"i1"}})").error(), TaskError::not_permitted);
  EXPECT_EQ(send(R"({"name":"logs.performance","args":{"installId":"i1","launchOperationId":"x"}})").error(),
            TaskError::not_permitted);
  game_key = "pbz";
  // Here the performance call is accepted but has nothing to show, so the answer is null and not
  // an error.
  EXPECT_TRUE(send(R"({"name":"logs.performance","args":{"installId":"i1","launchOperationId":"x"}})")->is_null());
  // Put back, so that the last refusal can come only from the withdrawn admission.
  game_key = "gta6";

  *admitted = false;
  EXPECT_EQ(send(R"({"name":"logs.read","args":{"installId":"i1"}})").error(), TaskError::unavailable);
}

TEST_F(LogsHost, AHeldInstallIsBusy) {
  // Takes the same game and install pair that the read needs. The guard has to stay alive until
  // the read was answered.
  auto held = async::try_lock_named_exclusive(*host.services.named_locks, "gta6", "i1");
  ASSERT_TRUE(held);
  EXPECT_EQ(send(R"({"name":"logs.read","args":{"installId":"i1"}})").error(), TaskError::busy);
}

TEST_F(LogsHost, OpenFindsTheFirstExistingFolder) {
  // Names no source, so the sources are tried in order: "missing" has no folder, and "logs" is the
  // first that exists.
  const auto answer = send(R"({"name":"logs.open","args":{"installId":"i1"}})");
  ASSERT_TRUE(answer) << static_cast<int>(answer.error());
  EXPECT_TRUE(answer->is_object());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].filename(), "logs");
  // A source asked for by name is not replaced by another one. A known source without a folder and
  // an unknown source answer alike.
  EXPECT_EQ(send(R"({"name":"logs.open","args":{"installId":"i1","sourceId":"missing"}})").error(),
            TaskError::unavailable);
  EXPECT_EQ(send(R"({"name":"logs.open","args":{"installId":"i1","sourceId":"none"}})").error(),
            TaskError::unavailable);
}

TEST_F(LogsHost, ExportAnswersThePackageSize) {
  const auto answer = send(R"({"name":"logs.export","args":{"installId":"i1","requestId":"r1"}})");
  ASSERT_TRUE(answer) << static_cast<int>(answer.error());
  const auto size = std::filesystem::file_size(dir / "out" / "game-diagnostics.zip");
  // Compared as exact text, so key order and spacing count here. The 2 stands for the log and the
  // summary.
  EXPECT_EQ(json::to_text(*answer), R"({"fileCount":2,"size":)" + std::to_string(size) + "}");
}

}  // namespace
}  // namespace ridod::blocks::logs

namespace ridod::blocks::logs {
namespace {

// Builds one line in the form the sample parser accepts, newline included. The defaults pass its
// checks; a test overrides one value to have a line dropped.
std::string perf_line(const std::string& at, const std::string& ms = "16.7", const std::string& busy = "40") {
  return at + " INFO vantle_gpu::host: 60.0 fps, " + ms + " ms/frame, the card about " + busy + "% busy\n";
}

TEST(PerformanceSamples, LineRules) {
  RunRecord run = run_record(op_a);  // window 1700000000 .. 1700000300
  const std::string t0 = "2023-11-14T22:13:20Z";  // 1700000000
  std::string text = perf_line(t0);
  text += perf_line("2023-11-14T22:13:20Z");              // not later: skipped
  text += perf_line("2023-11-14T22:13:21.5Z", "0");       // zero ms/frame: skipped
  text += perf_line("2023-11-14T22:13:22Z", "16", "101");  // over 100%: skipped
  text += "\x1b[32m" + perf_line("2023-11-14T22:13:23Z");  // colour codes removed
  text += perf_line("2023-11-14T22:18:21Z");               // after the window
  text += "2023-11-14T22:13:24Z something else\n";
  const auto samples = parse_performance_samples(text, run);
  ASSERT_TRUE(samples);
  // Of the seven lines two remain, joined by one newline and without a last one. Both times have
  // 20 characters, so the length of the first line also serves to cut the second.
  EXPECT_EQ(*samples, perf_line(t0).substr(0, perf_line(t0).size() - 1) + "\n" +
                          perf_line("2023-11-14T22:13:23Z").substr(0, perf_line(t0).size() - 1));
  // Text without a usable line gives no value rather than an empty string.
  EXPECT_FALSE(parse_performance_samples("no samples\n", run));

  // 6 first and the latest 120 are kept.
  std::string many;
  // One line per second from 22:13:20 to 22:16:39, so all 200 lie inside the run's window and only
  // the limit on the count can drop some.
  for (int i = 0; i < 200; ++i) {
    char at[32];
    // Seconds carry into minutes: i = 40 gives 60 seconds, written as 22:14:00.
    std::snprintf(at, sizeof at, "2023-11-14T22:%02d:%02dZ", 13 + (20 + i) / 60, (20 + i) % 60);
    many += perf_line(at);
  }
  ASSERT_LE(many.size(), 32768u);
  const auto kept = parse_performance_samples(many, run);
  ASSERT_TRUE(kept);
  // 6 + 120 = 126 lines are kept, and 126 joined lines have 125 newlines between them.
  EXPECT_EQ(std::count(kept->begin(), kept->end(), '\n'), 125);
}

TEST_F(LogsHost, PerformanceOfACleanRun) {
  RunRecord run = install_run_record(op_a, dir / "runtime", "digest");
  run.exit_code = 0;
  run.process_id = 42;
  // perf_line ends in a newline, but the samples in the answer below do not.
  run.performance_samples = perf_line("2023-11-14T22:13:25.5Z");
  write_run_record(dir / "data", page_scope(), run, true);
  const auto answer =
      send(R"({"name":"logs.performance","args":{"installId":"i1","launchOperationId":")" + std::string(op_a) + R"("}})");
  ASSERT_TRUE(answer) << static_cast<int>(answer.error());
  // The run's times are written with milliseconds, while the time inside the sample stays as it
  // was logged.
  EXPECT_EQ(json::to_text(*answer),
            R"({"endedAt":"2023-11-14T22:18:20.000Z","exit":"normal","launchOperationId":")" + std::string(op_a) +
                R"(","samples":"2023-11-14T22:13:25.5Z INFO vantle_gpu::host: 60.0 fps, 16.7 ms/frame, the card about 40% busy","startedAt":"2023-11-14T22:13:20.000Z"})");
  // The same record with a nonzero exit code has no performance answer, though its samples are
  // still there.
  run.exit_code = 3;
  write_run_record(dir / "data", page_scope(), run, true);
  EXPECT_TRUE(send(R"({"name":"logs.performance","args":{"installId":"i1","launchOperationId":")" +
                   std::string(op_a) + R"("}})")
                  ->is_null());
}

TEST_F(LogsHost, PerformanceWaitsForTheNamedRunToFinish) {
  // The run is live: its record on disk still has no exit code.
  RunRecord run = install_run_record(op_a, dir / "runtime", "digest");
  run.process_id = 42;
  // Observed no later than started, and without an exit code: a record of a run that has just
  // begun.
  run.observed_at = run.started_at;
  write_run_record(dir / "data", page_scope(), run, true);
  const std::string request =
      R"({"name":"logs.performance","args":{"installId":"i1","launchOperationId":")" + std::string(op_a) + R"("}})";
  // The folder under which the run is registered below. It has to be the one the host derives for
  // this install, or the host would not find a live run to wait for.
  const auto evidence = run_evidence_dir(dir / "data", 7, "gta6", "i1");

  struct Case {
    const char* what;
    bool install_replaced;
    bool answered;
  };
  const Case cases[] = {{"the run ends during the wait", false, true},
                        {"the install is replaced while the run ends", true, false}};
  for (const auto& c : cases) {
    install_changes->store(0);
    // The case before left a finished record behind, which would be answered without showing that
    // the host waited for this run.
    write_run_record(dir / "data", page_scope(), run, true);
    // Registered before the request is sent, so the host finds the run live. The pointer lets the
    // other thread drop the hold.
    auto hold = std::make_unique<RunHold>(register_run(evidence, std::string(64, 'b'), std::string(op_a)));
    // Uses run and hold by reference, so both must stay in place until the join below.
    std::thread finisher([&, replaced = c.install_replaced] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      RunRecord finished = run;
      finished.exit_code = 0;
      finished.observed_at = payload::UtcTime{1700000300, 0};
      finished.performance_samples = perf_line("2023-11-14T22:13:25.5Z");
      // The finished record goes to disk, and the install change takes effect, before the hold is
      // dropped. Dropping it ends the wait, and a host woken too early would read the record
      // without an exit code.
      write_run_record(dir / "data", page_scope(), finished, true);
      if (replaced) install_changes->store(1);
      hold.reset();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto answer = send(request);
    const auto waited = std::chrono::steady_clock::now() - started;
    // Joined before the assertions, since an early return would destroy a thread that is still
    // joinable.
    finisher.join();
    ASSERT_TRUE(answer) << c.what;
    // If the digest changed during the wait, the install is no longer the one the request began
    // with, and the answer is null even though the run finished normally.
    EXPECT_EQ(!answer->is_null(), c.answered) << c.what << ": " << json::to_text(*answer);
    // The finisher sleeps 300 ms, but the clock starts after that thread does, so 250 ms leaves
    // room for the head start.
    EXPECT_GE(waited, std::chrono::milliseconds(250)) << c.what;
    EXPECT_LT(waited, std::chrono::milliseconds(3000)) << c.what;
  }

  // A run that keeps running is waited for no longer than the limit, and
  // its unfinished record gives no answer.
  install_changes->store(0);
  write_run_record(dir / "data", page_scope(), run, true);
  host.run_finish_wait = std::chrono::milliseconds(200);
  // Held until the test ends, so the wait can end only by reaching its limit of 200 ms.
  RunHold running = register_run(evidence, std::string(64, 'b'), std::string(op_a));
  const auto started = std::chrono::steady_clock::now();
  const auto answer = send(request);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
}

TEST_F(LogsHost, AnInstallContextNeedsEveryFolderAndItsVersion) {
  struct Case {
    const char* what;
    // Works on a copy of the working lookups, so a case starts with everything known and spoils
    // one thing.
    std::function<void(LogInstallLookups&)> change;
    std::optional<TaskError> expected;
  };
  const Case cases[] = {
      {"all known", [](LogInstallLookups&) {}, std::nullopt},
      {"no local application-data folder", [](LogInstallLookups& l) { l.local_app_data.clear(); }, TaskError::unavailable},
      {"no install lookup", [](LogInstallLookups& l) { l.find_install = nullptr; }, TaskError::unavailable},
      {"installed version not described",
       [this](LogInstallLookups& l) {
         // The description lists "v1" alone, so "v9" is found as installed but has no log sources
         // to go by.
         l.find_install = [this](const Scope&) -> Result<InstalledGame, TaskError> {
           return InstalledGame{"gta6/i1", dir / "game", "v9", description, "digest"};
         };
       },
       TaskError::unavailable},
      {"managed lookup fails",
       [](LogInstallLookups& l) {
         // An error from a lookup is passed on unchanged: this case expects busy, not a general
         // unavailable.
         l.find_managed_entry = [](const Scope&) -> Result<std::optional<ManagedInstallEntry>, TaskError> {
           return fail(TaskError::busy);
         };
       },
       TaskError::busy},
      {"save scope lookup fails",
       [](LogInstallLookups& l) {
         l.find_save_scope = [](const Scope&) -> Result<std::optional<launch::PageLaunchSaveScope>, TaskError> {
           return fail(TaskError::unavailable);
         };
       },
       TaskError::unavailable},
  };
  for (const auto& c : cases) {
    // A copy, so the host's own lookups stay intact and no change reaches the next case.
    LogInstallLookups lookups = host.services.lookups;
    c.change(lookups);
    const auto context = resolve_log_install_context(lookups, page_scope());
    if (c.expected) {
      ASSERT_FALSE(context) << c.what;
      EXPECT_EQ(context.error(), *c.expected) << c.what;
    } else {
      ASSERT_TRUE(context) << c.what;
      EXPECT_EQ(context->local_app_data, dir / "local") << c.what;
      EXPECT_EQ(context->runtime_root, dir / "runtime") << c.what;
    }
  }
  // With no local application-data folder a read answers unavailable.
  host.services.lookups.local_app_data.clear();
  // The same gap seen from the page: the read fails as a whole instead of answering with the
  // folders that are known.
  EXPECT_EQ(send(R"({"name":"logs.read","args":{"installId":"i1"}})").error(), TaskError::unavailable);
}

// A context resolved again after the work is the same install only with
// the same save scope: another active profile, a changed profile state or
// a scope gone or come makes the answer stale.
TEST(LogInstallContextEquality, TheSaveScopeCounts) {
  TempDir dir;
  // The contexts come from the same folder, so the save scope is the one thing in which they can
  // differ.
  const auto with_scope = [&](std::optional<launch::PageLaunchSaveScope> saves) {
    auto context = context_in(dir.path());
    context.save_scope = std::move(saves);
    return context;
  };
  const auto held = with_scope(save_scope_of(std::string(32, 'a'), 1, true));
  EXPECT_TRUE(same_log_install_context(held, held));
  EXPECT_TRUE(same_log_install_context(with_scope(std::nullopt), with_scope(std::nullopt)));
  // Checked in both directions, for a scope that went away and one that appeared.
  EXPECT_FALSE(same_log_install_context(held, with_scope(std::nullopt)));
  EXPECT_FALSE(same_log_install_context(with_scope(std::nullopt), held));
  // Another profile at the same revision; the next line has the same profile at another revision.
  // Either difference is enough.
  EXPECT_FALSE(same_log_install_context(held, with_scope(save_scope_of(std::string(32, 'b'), 1, true))));
  EXPECT_FALSE(same_log_install_context(held, with_scope(save_scope_of(std::string(32, 'a'), 2, true))));
}

TEST(RunRegistry, WaitsSupersedesAndPrunes) {
  // The folder need not exist: the registry uses the path as a key.
  const std::filesystem::path folder = "/data/launch-evidence/abc";
  const std::string op(32, 'a');
  // No live run: the wait returns at once.
  auto started = std::chrono::steady_clock::now();
  wait_for_run_to_finish(folder, op, std::chrono::milliseconds(2000));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));

  // Dropping a RunHold ends its run, so these have to live as long as their runs are meant to be
  // live.
  RunHold first = register_run(folder, "slot-1", op);
  RunHold other_slot = register_run(folder, "slot-2", std::string(32, 'b'));
  // Goes by slot key and not by folder: both runs share the folder, and only the one in slot-1 is
  // marked.
  supersede_slot_runs("slot-1");
  EXPECT_TRUE(first.handle()->superseded());
  EXPECT_FALSE(other_slot.handle()->superseded());
  // A run registered after the supersede is not marked.
  RunHold second = register_run(folder, "slot-1", std::string(32, 'c'));
  EXPECT_FALSE(second.handle()->superseded());

  // Another folder or another id is not waited for; the run itself is,
  // until its hold is dropped on another thread.
  started = std::chrono::steady_clock::now();
  wait_for_run_to_finish("/data/launch-evidence/other", op, std::chrono::milliseconds(2000));
  // The id differs from op only in case, and ids are compared exactly, so there is nothing to wait
  // for.
  wait_for_run_to_finish(folder, std::string(32, 'A'), std::chrono::milliseconds(2000));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  // Taken before the hold is moved into the thread, so the run's state can still be read after it
  // ended.
  const auto handle = first.handle();
  // The lambda is mutable because it moves from its own capture. The hold passes into a local
  // variable that is destroyed after the sleep, which ends the run at about 200 ms.
  std::thread ender([held = std::move(first)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RunHold dropped = std::move(held);
  });
  started = std::chrono::steady_clock::now();
  // The doubled slash still names the same folder, because paths are compared by their parts and
  // not by their text.
  wait_for_run_to_finish("/data//launch-evidence/abc", op, std::chrono::milliseconds(2500));
  const auto waited = std::chrono::steady_clock::now() - started;
  ender.join();
  EXPECT_TRUE(handle->done());
  // The thread starts its sleep of 200 ms before the clock is read, hence the lower bound of 150
  // ms.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
  // A run that does not end is waited for until the limit.
  started = std::chrono::steady_clock::now();
  wait_for_run_to_finish(folder, std::string(32, 'c'), std::chrono::milliseconds(200));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  // Reaching the limit ends the wait but not the run: its hold is still in scope.
  EXPECT_FALSE(second.handle()->done());
}

}  // namespace
}  // namespace ridod::blocks::logs


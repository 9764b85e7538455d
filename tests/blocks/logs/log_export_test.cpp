// The export request through the log-export store: a real journal, real
// log files and run records in a temporary folder, a save dialog that
// answers as a user would, and the package read back with the ZIP reader.
#include <gtest/gtest.h>

#include <thread>

#include "blocks/foundation/task_support.hpp"
#include "blocks/logs/log_export.hpp"
#include "core/zip/reader.hpp"
#include "logs_support.hpp"

namespace ridod::blocks::logs {
namespace {

using namespace test;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// Runs whole export requests against a real store and reads the written package back. request()
// resolves the install context through the same lookups that run_log_export_request uses later, so
// a test can change a lookup, the permit or the dialog between the two and see how the export
// reacts. The fixture's fields are read when the lambdas run, not when SetUp installs them. A
// successful export leaves two traces, a ZIP below "out" and a row in the journal below "data",
// and the refusal tests check that one or both are absent.
std::vector<std::string> entry_names(const std::filesystem::path& zip_path) {
  const std::string bytes = read_bytes(zip_path);
  std::vector<std::byte> data(bytes.size());
  std::memcpy(data.data(), bytes.data(), bytes.size());
  auto archive = zip::ZipArchive::open_bytes(data);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value. A
  // package that does not open gives an empty list, so the caller's comparison fails too.
  EXPECT_TRUE(archive);
  std::vector<std::string> names;
  if (archive) {
    for (const auto& entry : archive->entries()) names.push_back(entry.name);
  }
  return names;
}

class LogExport : public ::testing::Test {
protected:
  // The three profile variables are unset while a test runs, so the machine's own profile folders
  // cannot add labels to the redacted logs.
  ridod::testing::ScopedEnv profile_{"USERPROFILE", nullptr};
  ridod::testing::ScopedEnv appdata_{"APPDATA", nullptr};
  ridod::testing::ScopedEnv local_{"LOCALAPPDATA", nullptr};
  TempDir dir;
  blocks::test::Page page;
  std::shared_ptr<content_rules::GameDescription> description = std::make_shared<content_rules::GameDescription>();
  LogExportServices services;
  // What the dialog answers next; no value stands for a user who cancels. It is read at each
  // dialog call, so a test may change it between two requests.
  std::optional<SaveDialogChoice> choice;
  int dialog_calls = 0;
  SaveDialogRequest shown;
  // The digest find_install reports. A run record must carry the same text to count as a run of
  // this install.
  std::string digest = "digest";

  // Also called by hand inside a test. It renews the store, the lock table, the lookups and the
  // dialog, but leaves dialog_calls alone, so that count runs on across such calls.
  void SetUp() override {
    content_rules::GameVersion version;
    version.versionId = "v1";
    // The second source finds no file in these tests, so a package holds one log at most, from the
    // first source.
    version.logSources = {source("game", LogRoot::gameRoot, "logs", {"*.log"}),
                          source("host", LogRoot::launchLog, "", {"gta6-launch-*.log"})};
    description->gameKey = "gta6";
    description->versions = {version};
    auto store = open_log_export_store(dir / "data");
    ASSERT_TRUE(store);
    services.store = *store;
    services.named_locks = std::make_shared<async::NamedLockTable>();
    // Dereferences scope.install unchecked, so the caller's scope must name an install. The digest
    // is read at call time.
    services.lookups.find_install = [this](const Scope& scope) -> Result<InstalledGame, TaskError> {
      return InstalledGame{"gta6/" + *scope.install, dir / "game", "v1", description, digest};
    };
    services.lookups.find_managed_entry =
        [this](const Scope&) -> Result<std::optional<ManagedInstallEntry>, TaskError> {
      return std::optional<ManagedInstallEntry>(ManagedInstallEntry{dir / "runtime"});
    };
    services.lookups.data_folder = dir / "data";
    services.lookups.local_app_data = dir / "local";
    services.save_dialog = [this](const SaveDialogRequest& request) {
      ++dialog_calls;
      shown = request;
      return choice;
    };
    // Tests check that this folder is empty to show that no package was written, so nothing else
    // may be placed in it here.
    std::filesystem::create_directories(dir / "out");
    choice = SaveDialogChoice{SaveDialogChoice::Kind::path, (dir / "out" / "game-diagnostics.zip").string()};
    write_bytes(dir / "game" / "logs" / "a.log", "hello\n<password>p</password>\n");
  }

  // Called twice with the defaults it builds the same request "r1", which the store treats as a
  // repeat. Pass another request_id for an independent export.
  LogExportRequest request(std::optional<std::string> id = std::nullopt, std::string request_id = "r1") {
    LogExportRequest r;
    r.install_id = "i1";
    r.request_id = std::move(request_id);
    r.launch_operation_id = std::move(id);
    r.caller = page.caller(PermissionGroup::logs);
    // The context is captured now and compared with a new lookup during the run. Call this before
    // breaking a lookup, or the expectation below fails here instead of in the export.
    auto context = resolve_log_install_context(services.lookups, r.caller.binding.scope);
    EXPECT_TRUE(context);
    if (context) r.captured_context = *context;
    return r;
  }

  // A journal that cannot be listed counts as 0 rows, but the expectation still fails the test, so
  // 0 cannot hide a read error.
  std::size_t rows() {
    auto listed = services.store->list_rows();
    EXPECT_TRUE(listed);
    return listed ? listed->size() : 0;
  }
};

TEST_F(LogExport, AFreshExportWritesThePackageAndFilesOneFinishedRow) {
  auto answer = run_log_export_request(services, request());
  ASSERT_TRUE(answer) << static_cast<int>(answer.error());
  const auto target = dir / "out" / "game-diagnostics.zip";
  // The count covers the log and the summary but not the manifest: three entries in the package,
  // file_count 2.
  EXPECT_EQ(answer->file_count, 2u);
  EXPECT_EQ(answer->size, std::filesystem::file_size(target));
  EXPECT_EQ(entry_names(target), (std::vector<std::string>{"manifest.json", "logs/game-1.log", "summary.json"}));
  EXPECT_EQ(shown.title, "保存脱敏游戏日志");
  EXPECT_EQ(shown.proposed_name, "game-diagnostics.zip");
  EXPECT_EQ(shown.filter_name, "ZIP");
  EXPECT_EQ(shown.filter_extension, "zip");

  auto listed = services.store->list_rows();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The row must hold the same count and size as the answer, since a repeated request is answered
  // from it.
  EXPECT_EQ((*listed)[0].snapshot.state,
            (payload::TaskFileSummary{"succeeded", answer->file_count, answer->size}));
  EXPECT_EQ((*listed)[0].snapshot.revision, 0u);
  // Compared as parsed values, so spacing in the written text does not matter.
  EXPECT_EQ(write_log_export_answer(*answer), json::from_text<json::Value>(
                                                  "{\"fileCount\":2,\"size\":" + std::to_string(answer->size) + "}")
                                                  .value());
  // The journal survives a restart.
  auto reopened = open_log_export_store(dir / "data");
  // The first store is still open; the second one knows just the folder, so the row it lists was
  // read from disk.
  ASSERT_TRUE(reopened);
  auto again = (*reopened)->list_rows();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1u);
}

TEST_F(LogExport, ARepeatedRequestAnswersTheStoredResultWithoutADialog) {
  auto first = run_log_export_request(services, request());
  ASSERT_TRUE(first);
  // With the package gone, a second export would show itself by creating the file again.
  std::filesystem::remove(dir / "out" / "game-diagnostics.zip");
  auto second = run_log_export_request(services, request());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(dialog_calls, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "out" / "game-diagnostics.zip"));

  // The same task key with another launch does not join.
  auto other = run_log_export_request(services, request(std::string(op_a)));
  // Request "r1" is already filed without a launch id. Asking for it with op_a is refused rather
  // than answered with the other launch's package.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), TaskError::invalid_params);
  EXPECT_EQ(rows(), 1u);
}

TEST_F(LogExport, MalformedLaunchIdsAreRefusedBeforeAnythingHappens) {
  // One digit short, one too many, and the right length of 32 with a last character that is not
  // hexadecimal.
  for (const std::string& id : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g"}) {
    // The lengths 31, 33 and 32 give three different request ids, so no case can be taken for a
    // repeat of another.
    auto answer = run_log_export_request(services, request(id, "r-" + std::to_string(id.size())));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), TaskError::invalid_params);
  }
  EXPECT_EQ(rows(), 0u);
  EXPECT_EQ(dialog_calls, 0);
}

TEST_F(LogExport, CancellingTheDialogWritesNothing) {
  choice.reset();
  auto answer = run_log_export_request(services, request());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), TaskError::cancelled);
  EXPECT_EQ(rows(), 0u);
  // A cancelled export does not even create the journal file.
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "log-exports.json"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));
  // The released request can run again.
  choice = SaveDialogChoice{SaveDialogChoice::Kind::path, (dir / "out" / "x.zip").string()};
  // Uses "r1" again: a claim left behind by the cancelled attempt would keep this one from
  // running.
  EXPECT_TRUE(run_log_export_request(services, request()));
}

TEST_F(LogExport, TheChosenTargetMustBeAnAbsoluteZipPathWithoutLinks) {
  // A directory whose name passes the extension check, so its refusal has to come from what it is.
  std::filesystem::create_directories(dir / "out" / "folder.zip");
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "linked");
  const auto path = [](const std::filesystem::path& p) { return SaveDialogChoice{SaveDialogChoice::Kind::path, p.string()}; };
  struct Case {
    SaveDialogChoice choice;
    // No value means that the export is expected to succeed.
    std::optional<TaskError> code;
  };
  // The extension counts without regard to case and has to be the last one, so "a.zip.txt" fails.
  // A path through a linked folder is answered not_permitted, unlike the other refusals.
  const std::vector<Case> cases = {
      {path(dir / "out" / "CAPS.ZIP"), std::nullopt},
      {path(dir / "out" / "mixed.Zip"), std::nullopt},
      {path(dir / "out" / "a.zip.txt"), TaskError::invalid_params},
      {path(dir / "out" / "noext"), TaskError::invalid_params},
      {path(dir / "out" / "a.zipx"), TaskError::invalid_params},
      {path(dir / "out" / "folder.zip"), TaskError::invalid_params},
      {path("relative/out.zip"), TaskError::invalid_params},
      {SaveDialogChoice{SaveDialogChoice::Kind::address, "https://example.test/a.zip"}, TaskError::invalid_params},
      {path(dir / "linked" / "a.zip"), TaskError::not_permitted},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice.text);
    choice = c.choice;
    // A new id per case, because after the first success a reused id would be answered from the
    // journal and the new target ignored.
    auto answer = run_log_export_request(services, request(std::nullopt, "t" + std::to_string(n++)));
    if (!c.code) {
      ASSERT_TRUE(answer);
      EXPECT_TRUE(std::filesystem::is_regular_file(c.choice.text));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.code);
    }
  }
  // The two accepted spellings, CAPS.ZIP and mixed.Zip, filed a row; the seven refused targets
  // filed none.
  EXPECT_EQ(rows(), 2u);
  // The linked folder leads here, so a file would mean that the link was followed before the
  // refusal.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "real"));
}

TEST_F(LogExport, NothingToExportIsUnavailableWithoutADialog) {
  // Removes the one log there is. Without a launch to describe, a summary alone is not exported
  // and the user is not asked for a target.
  std::filesystem::remove(dir / "game" / "logs" / "a.log");
  auto answer = run_log_export_request(services, request());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), TaskError::unavailable);
  EXPECT_EQ(dialog_calls, 0);
  EXPECT_EQ(rows(), 0u);
}

TEST_F(LogExport, ARunWithAnExitCodeButNoLogsExportsTheSummaryAlone) {
  std::filesystem::remove(dir / "game" / "logs" / "a.log");
  // The runtime folder and the digest match what the lookups report, which ties the record to this
  // install.
  auto run = install_run_record(op_a, dir / "runtime", digest);
  run.exit_code = -2005270523;
  write_run_record(dir / "data", page_scope(), run, true);
  auto answer = run_log_export_request(services, request(std::string(op_a)));
  ASSERT_TRUE(answer);
  // The exit code alone is enough for a package: one counted file, the summary, beside the
  // uncounted manifest.
  EXPECT_EQ(answer->file_count, 1u);
  const auto target = dir / "out" / "game-diagnostics.zip";
  EXPECT_EQ(entry_names(target), (std::vector<std::string>{"manifest.json", "summary.json"}));

  // A named launch that has no record: no folder search, nothing to export.
  auto missing = run_log_export_request(services, request(std::string(op_b), "r2"));
  // "r2" matters here: with "r1" the answer would be invalid_params, for reusing an id with
  // another launch.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), TaskError::unavailable);
}

TEST_F(LogExport, RefusalsBeforeCollectingReleaseTheRequest) {
  struct Case {
    std::string name;
    // Runs after the request is built and may change the request as well as the services.
    std::function<void(LogExportRequest&)> arrange;
    TaskError code;
  };
  // Declared outside the cases so that the lock outlives the arrange call that takes it.
  std::optional<async::NamedExclusiveGuard> held;
  const std::vector<Case> cases = {
      {"install held exclusively",
       [&](LogExportRequest&) {
         auto guard = async::try_lock_named_exclusive(*services.named_locks, "gta6", "i1");
         ASSERT_TRUE(guard);
         held.emplace(std::move(*guard));
       },
       TaskError::busy},
      {"no lock table", [&](LogExportRequest&) { services.named_locks.reset(); }, TaskError::unavailable},
      {"install context changed", [&](LogExportRequest& r) { r.captured_context.description_digest = "old"; },
       TaskError::unavailable},
      {"install lookup fails",
       [&](LogExportRequest&) {
         // Replaced after request() resolved its context, so the failure arises in the export's
         // own lookup.
         services.lookups.find_install = [](const Scope&) -> Result<InstalledGame, TaskError> {
           return fail(TaskError::not_installed);
         };
       },
       TaskError::not_installed},
      {"managed lookup fails",
       [&](LogExportRequest&) {
         services.lookups.find_managed_entry = [](const Scope&) -> Result<std::optional<ManagedInstallEntry>, TaskError> {
           return fail(TaskError::busy);
         };
       },
       TaskError::busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case's changes. The order is fixed: SetUp, then request() with working
    // lookups, then arrange.
    SetUp();
    auto r = request();
    c.arrange(r);
    auto answer = run_log_export_request(services, r);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.code);
    // Dropped before the next SetUp brings in a new lock table, so no guard is carried into the
    // next case.
    held.reset();
  }
  EXPECT_EQ(dialog_calls, 0);
  // Each SetUp reopens the same data folder, so a row filed by any of the five cases would be
  // listed here.
  EXPECT_EQ(rows(), 0u);

  // A page that lost its permit is not served.
  SetUp();
  auto r = request();
  // Revoked after the request was built, so the caller was valid once and the export has to check
  // it again.
  page.permit->revoke_permit();
  auto answer = run_log_export_request(services, r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), TaskError::unavailable);
}

TEST_F(LogExport, APageReplacedWhileTheDialogWasOpenGetsNoFile) {
  services.save_dialog = [this](const SaveDialogRequest&) {
    // The dialog still returns a good target, so the refusal can come only from checking the page
    // again after the dialog closes.
    page.permit->unmount();
    return choice;
  };
  auto answer = run_log_export_request(services, request());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), TaskError::unavailable);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));
  EXPECT_EQ(rows(), 0u);
}

TEST_F(LogExport, TheInstallIsNotHeldWhileTheDialogWaitsForTheUser) {
  bool exclusive_possible = false;
  services.save_dialog = [&](const SaveDialogRequest&) {
    // The guard is a temporary and is released at the end of this statement, so the export can go
    // on once the dialog returns.
    exclusive_possible = async::try_lock_named_exclusive(*services.named_locks, "gta6", "i1").has_value();
    return choice;
  };
  ASSERT_TRUE(run_log_export_request(services, request()));
  EXPECT_TRUE(exclusive_possible);
}

TEST_F(LogExport, ARepeatWhileTheFirstIsInFlightGetsTheSameAnswer) {
  // The outer optional tells whether the second thread delivered anything; the Result inside is
  // its answer.
  std::optional<Result<LogExportAnswer, TaskError>> joined;
  std::thread second;
  services.save_dialog = [&](const SaveDialogRequest&) {
    ++dialog_calls;
    // Sends the same "r1" while the first request is still inside its dialog. The thread is
    // started here because this is the one point where the first is known to be in flight.
    second = std::thread([&] { joined.emplace(run_log_export_request(services, request())); });
    // Give the repeat time to register as a joiner; either way it must
    // answer the first request's result.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return choice;
  };
  auto first = run_log_export_request(services, request());
  // Joined before any ASSERT: an early return with a joinable thread would end the process, and
  // joined may be read only once the thread is finished.
  second.join();
  ASSERT_TRUE(first);
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined);
  EXPECT_EQ(**joined, *first);
  EXPECT_EQ(dialog_calls, 1);
  EXPECT_EQ(rows(), 1u);
}

}  // namespace
}  // namespace ridod::blocks::logs

// Collecting a game's logs for a launch: which texts are read for each
// kind of source, the cap on what is kept, the statuses, the evidence items
// and the classification of the run's exit code.
#include <gtest/gtest.h>

#include <chrono>

#include "blocks/logs/log_collection.hpp"
#include "logs_support.hpp"
#include "platform/system.hpp"

namespace ridod::blocks::logs {
namespace {

using namespace test;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// Sets the write time explicitly, because files written in quick succession could otherwise carry
// the same time and leave the newest-first order open.
void set_age(const std::filesystem::path& path, int minutes_ago) {
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() -
                                             std::chrono::minutes(minutes_ago));
}

// Lines that the redaction leaves as they are, `bytes` long in total.
std::string plain_lines(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "log line ok\n";
  // The last line may be cut: 700 * 1024 = 716800 bytes are 59733 lines of 12 bytes and the 4
  // bytes "log ".
  text.resize(bytes);
  return text;
}

// Gives a pointer into `logs`, valid only as long as that object lives, or null for an unknown id.
// The tests dereference it directly, so they must ask for an id that is among the configured
// sources.
const LogSourceStatusView* status_of(const CollectedGameLogs& logs, std::string_view id) {
  for (const auto& s : logs.view.sources) {
    if (s.source_id == id) return &s;
  }
  return nullptr;
}

// Member order matters: the three environment variables are overridden before the context is
// built, and `dir` must exist before `context` because its initializer uses the folder's path.
class LogCollection : public ::testing::Test {
protected:
  ridod::testing::ScopedEnv profile_{"USERPROFILE", nullptr};
  ridod::testing::ScopedEnv appdata_{"APPDATA", nullptr};
  ridod::testing::ScopedEnv local_{"LOCALAPPDATA", nullptr};
  TempDir dir;
  LogInstallContext context = context_in(dir.path());

  // A host log of the run holding `text`, recorded whole.
  RunRecord with_host_log(RunRecord record, std::string_view text) {
    // The file must be written before range_of looks at it, since the recorded range belongs to
    // the file found at that path.
    const auto path = *context.runtime_root / "data" / "logs" / host_log_name;
    write_bytes(path, text);
    record.host_log = host_log_name;
    record.host_range = range_of(path, 0, text.size());
    return record;
  }
};

// The cap counts all kept texts together. a.log takes 716800 of 1048576 bytes; b.log would bring
// the sum to 1433600 and is dropped whole, not cut; c.log brings it to 819200 and fits. The limit
// of 2000000 bytes for one file plays no part here.
TEST_F(LogCollection, KeptTextsStayWithinOneMebibyteAndLaterSmallerOnesStillFit) {
  context.log_sources = {source("game", LogRoot::gameRoot, "logs/", {"*.log"}, 3, 2000000)};
  write_bytes(context.game_root / "logs" / "a.log", plain_lines(700 * 1024));
  write_bytes(context.game_root / "logs" / "b.log", plain_lines(700 * 1024));
  write_bytes(context.game_root / "logs" / "c.log", plain_lines(100 * 1024));
  // Newest first fixes the order a, b, c, so the file that does not fit comes before the one that
  // does.
  set_age(context.game_root / "logs" / "a.log", 1);
  set_age(context.game_root / "logs" / "b.log", 2);
  set_age(context.game_root / "logs" / "c.log", 3);

  auto logs = collect_game_logs_redacted(context, std::nullopt, true);
  ASSERT_EQ(logs.files.size(), 2u);
  EXPECT_EQ(logs.files[0].name, "logs/game-1.log");
  EXPECT_EQ(logs.files[0].text.size(), 700u * 1024);
  // Names number the kept texts, not the tries, so c.log becomes game-2 although it was the third
  // file read.
  EXPECT_EQ(logs.files[1].name, "logs/game-2.log");
  EXPECT_EQ(logs.files[1].text.size(), 100u * 1024);
  EXPECT_EQ(logs.view.evidence.size(), 2u);
  EXPECT_EQ(status_of(logs, "game")->status, "present");
  // Logs were found but no run was given, so there is no exit code to classify; "no_logs" is kept
  // for the case where nothing was found.
  EXPECT_EQ(logs.view.status, "unknown");
  EXPECT_FALSE(logs.view.launch_operation_id);
  EXPECT_FALSE(logs.view.exit_code);
}

TEST_F(LogCollection, FolderSearchReadsTheNewestFilesWithinItsLimits) {
  // Two tries; the newest matching file lies in a sub-folder that depth 0
  // does not enter, and a name that does not match is not read.
  context.log_sources = {source("game", LogRoot::gameRoot, "logs", {"*.log"}, 2, 16)};
  write_bytes(context.game_root / "logs" / "sub" / "deep.log", "deep\n");
  write_bytes(context.game_root / "logs" / "old.log", "old\n");
  // 23 bytes, of which the last 16 are "ine\nsecond line\n"; the broken first line is dropped,
  // which leaves the 12 bytes of the second.
  write_bytes(context.game_root / "logs" / "new.log", "first line\nsecond line\n");
  write_bytes(context.game_root / "logs" / "notes.txt", "not a log\n");
  // Made the newest on purpose: if the search entered the sub-folder, this file would use up one
  // of the two tries and old.log would not be read.
  set_age(context.game_root / "logs" / "sub" / "deep.log", 0);
  set_age(context.game_root / "logs" / "new.log", 1);
  set_age(context.game_root / "logs" / "old.log", 2);

  auto logs = collect_game_logs_redacted(context, std::nullopt, true);
  ASSERT_EQ(logs.files.size(), 2u);
  // 16 bytes from the end of "new.log", then from its first line start.
  EXPECT_EQ(logs.files[0].text, "second line\n");
  EXPECT_TRUE(logs.view.evidence[0].truncated);
  EXPECT_FALSE(logs.view.evidence[0].current_run);
  EXPECT_EQ(logs.files[1].text, "old\n");
}

// "missing" means that the search found no file to read, which includes a source with zero tries
// whose folder does hold a match. "unknown" means that no statement is possible: the file was read
// but nothing was kept, or the source depends on a run and none was given.
TEST_F(LogCollection, SourceStatusesTellPresentMissingAndUnknown) {
  context.log_sources = {
      source("present", LogRoot::gameRoot, "logs", {"*.log"}),
      source("no-folder", LogRoot::gameRoot, "absent", {"*.log"}),
      source("no-files", LogRoot::gameRoot, "empty", {"*.log"}),
      source("nothing-kept", LogRoot::gameRoot, "blank", {"*.log"}),
      source("no-tries", LogRoot::gameRoot, "logs", {"*.log"}, 0),
      source("host", LogRoot::launchLog, "", {"gta6-launch-*.log"}),
      source("crashes", LogRoot::dataRoot, "7952987A", {"crashes.log"}, 1, 65536, 0, ReadMode::append),
  };
  write_bytes(context.game_root / "logs" / "a.log", "hello\n");
  std::filesystem::create_directories(context.game_root / "empty");
  // An empty file exists and matches, yet yields no text, so its source is "unknown" and not
  // "missing".
  write_bytes(context.game_root / "blank" / "a.log", "");

  auto logs = collect_game_logs_redacted(context, std::nullopt, true);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"present", "present"}, {"no-folder", "missing"}, {"no-files", "missing"}, {"nothing-kept", "unknown"},
      {"no-tries", "missing"}, {"host", "unknown"},     {"crashes", "unknown"},
  };
  // Asserted before the loop, which indexes both lists with the same position and relies on the
  // view keeping the order of the configured sources.
  ASSERT_EQ(logs.view.sources.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(logs.view.sources[i].source_id, expected[i].first);
    EXPECT_EQ(logs.view.sources[i].status, expected[i].second) << expected[i].first;
  }

  // Without folder search, folder sources are unknown; with nothing kept
  // and no exit code the summary says so.
  auto none = collect_game_logs_redacted(context, std::nullopt, false);
  EXPECT_EQ(status_of(none, "present")->status, "unknown");
  EXPECT_TRUE(none.files.empty());
  EXPECT_EQ(none.view.status, "no_logs");
}

// Output after the relaunch is not counted as this run's. The cut falls at the start of the line
// that holds the marker, so its "[00:01] " prefix goes too.
TEST_F(LogCollection, HostLogIsCutBeforeTheRelaunchLine) {
  context.log_sources = {source("host", LogRoot::launchLog, "", {"gta6-launch-*.log"})};
  auto run = with_host_log(run_record(op_a), "start\nloading ok\n[00:01] relaunch: started\nafter relaunch\n");

  auto logs = collect_game_logs_redacted(context, run, true);
  ASSERT_EQ(logs.files.size(), 1u);
  EXPECT_EQ(logs.files[0].name, "logs/host-1.log");
  EXPECT_EQ(logs.files[0].text, "start\nloading ok\n");
  EXPECT_TRUE(logs.view.evidence[0].current_run);
  EXPECT_EQ(logs.view.evidence[0].observed_at, run.observed_at);
  EXPECT_EQ(logs.view.launch_operation_id, std::string(op_a));
  EXPECT_EQ(logs.view.observed_at, run.observed_at);

  // A marker in the first line leaves nothing, and a text without a marker comes back unchanged.
  EXPECT_EQ(cut_before_relaunch("relaunch: started\nx"), "");
  EXPECT_EQ(cut_before_relaunch("a\nb"), "a\nb");
}

// A matching name is not enough: the file must be the one that was recorded. The replacement has
// 18 bytes and so still covers the recorded range 0 to 6, which means that a check of the length
// alone would accept it.
TEST_F(LogCollection, HostLogThatWasReplacedSinceTheRunIsNotRead) {
  context.log_sources = {source("host", LogRoot::launchLog, "", {"gta6-launch-*.log"})};
  auto run = with_host_log(run_record(op_a), "start\n");
  // Replaced by another file under the same name.
  const auto path = *context.runtime_root / "data" / "logs" / host_log_name;
  // Written elsewhere and renamed over the log, because writing to the log's own path could keep
  // the same file and change only its content.
  write_bytes(dir / "other.log", "forged line\nstart\n");
  std::filesystem::rename(dir / "other.log", path);
  auto logs = collect_game_logs_redacted(context, run, true);
  EXPECT_TRUE(logs.files.empty());
  EXPECT_EQ(status_of(logs, "host")->status, "unknown");

  // A log that is gone is "missing", while one that was replaced is "unknown".
  std::filesystem::remove(path);
  EXPECT_EQ(status_of(collect_game_logs_redacted(context, run, true), "host")->status, "missing");
}

// A block runs from its "unix time" header to the next one and is kept only if the header has a
// readable time within the run and the run's process number. The end counts as inside: 1700000300
// is kept, 1700000301 is not. First-chance lines are dropped even from kept blocks. What is kept
// stays byte for byte, such as "+42" with its trailing spaces and a last line without a line feed.
TEST(CrashBlocks, OnlyTheRunsProcessWithinItsTimeIsKept) {
  const std::string text =
      "unix time 1700000100, process 42\n"
      " boom\n"
      " first-chance exception at 0x1\n"
      " stack\n"
      "unix time 1700000150, process 7\n"
      " other process\n"
      "unix time 1700000301, process 42\n"
      " one second too late\n"
      "unix time 1699999999, process 42\n"
      " one second too early\n"
      "unix time 1700000200, process +42   \n"
      " second\n"
      "unix time 1700000250\n"
      " header without process\n"
      "unix time 17x, process 42\n"
      " header with a bad time\n"
      "unix time 1700000300, process 42";
  EXPECT_EQ(keep_run_crash_blocks(text, 42, 1700000000, 1700000300),
            "unix time 1700000100, process 42\n"
            " boom\n"
            " stack\n"
            "unix time 1700000200, process +42   \n"
            " second\n"
            "unix time 1700000300, process 42");
  // Lines before the first header belong to no process and are dropped.
  EXPECT_EQ(keep_run_crash_blocks("before any header\n", 42, 0, 10), "");
}

TEST_F(LogCollection, CrashLogKeepsWhatTheRunAppendedForItsProcess) {
  context.log_sources = {source("crashes", LogRoot::dataRoot, "7952987A/", {"crashes.log"}, 1, 65536, 0,
                                ReadMode::append)};
  // Carries the same process number as the run, since systems reuse such numbers; the number alone
  // would not tell this old block from a new one.
  const std::string earlier = "unix time 1600000000, process 42\n old run\n";
  const std::string appended =
      "unix time 1700000100, process 42\n"
      " access violation\n"
      " first-chance exception 0xC0000005\n"
      "unix time 1700000150, process 9\n"
      " someone else\n";
  const auto path = *context.runtime_root / "data" / "7952987A" / "crashes.log";
  write_bytes(path, earlier + appended);
  auto run = run_record(op_a);
  run.process_id = 42;
  // The key must be the id of the source. The range starts where the earlier text ends, so only
  // what was added after it counts as the run's.
  run.append["crashes"] = range_of(path, earlier.size(), earlier.size() + appended.size());

  auto logs = collect_game_logs_redacted(context, run, true);
  ASSERT_EQ(logs.files.size(), 1u);
  EXPECT_EQ(logs.files[0].name, "logs/crashes-1.log");
  // Two filters have worked on the appended part: the first-chance line is gone from the run's own
  // block, and the block of process 9 is gone as a whole.
  EXPECT_EQ(logs.files[0].text, "unix time 1700000100, process 42\n access violation\n");
  EXPECT_TRUE(logs.view.evidence[0].current_run);
  // The excerpt drops the final line feed, so it is shorter than the text.
  EXPECT_TRUE(logs.view.evidence[0].truncated);

  // Without the run's process id nothing can be kept.
  run.process_id.reset();
  auto unknown = collect_game_logs_redacted(context, run, true);
  EXPECT_TRUE(unknown.files.empty());
  EXPECT_EQ(status_of(unknown, "crashes")->status, "unknown");
}

// The excerpt is taken after the redaction, so the token is already replaced in it. It also turns
// CRLF into LF, while the package file keeps the line ends as they were.
TEST_F(LogCollection, EvidenceShowsTheLastFiveLinesOfTheRedactedText) {
  context.log_sources = {source("game", LogRoot::gameRoot, "", {"*.log"}, 2)};
  write_bytes(context.game_root / "seven.log", "one\r\ntwo\r\nthree\r\nfour\r\n<token>t</token>\r\nsix\r\nseven");
  std::string wide;
  while (wide.size() < 900) wide += "ab ";
  write_bytes(context.game_root / "wide.log", wide);
  set_age(context.game_root / "seven.log", 1);
  set_age(context.game_root / "wide.log", 2);

  auto logs = collect_game_logs_redacted(context, std::nullopt, true);
  ASSERT_EQ(logs.view.evidence.size(), 2u);
  // Seven lines, the last without a line end: "one" and "two" fall out and five remain, which is
  // why the evidence counts as truncated.
  EXPECT_EQ(logs.view.evidence[0].text, "three\nfour\n<token><redacted></token>\nsix\nseven");
  EXPECT_TRUE(logs.view.evidence[0].truncated);
  // The package file holds the whole redacted text.
  EXPECT_EQ(logs.files[0].text, "one\r\ntwo\r\nthree\r\nfour\r\n<token><redacted></token>\r\nsix\r\nseven");
  // A single line of 900 characters gets past the limit of five lines, so a second limit of 800
  // characters applies; it keeps the beginning of the excerpt.
  EXPECT_EQ(logs.view.evidence[1].text, wide.substr(0, 800));
  EXPECT_TRUE(logs.view.evidence[1].truncated);
}

// For a code that stays unclassified both optionals are empty, and the test then expects no action
// either.
struct ExitCase {
  std::string name;
  std::int32_t exit_code;
  std::vector<ExitRule> rules;
  std::string status;
  std::optional<std::string> diagnosis_id;
  std::optional<std::string> diagnosis;
};

// A rule that matches by its code alone. The code has 64 bits, so a rule can state a 32-bit exit
// code in signed or in unsigned form.
ExitRule plain_rule(std::int64_t code, std::string id) {
  ExitRule rule;
  rule.code = code;
  rule.diagnosisId = id;
  rule.zh = "诊断 " + id;
  rule.action = "处理 " + id;
  return rule;
}

// A rule that also needs evidence: the fragment must occur in the log text of the source with this
// id.
ExitRule log_rule(std::int64_t code, std::string id, std::string source_id, std::string fragment,
                  std::optional<std::string> stage = std::nullopt) {
  ExitRule rule = plain_rule(code, std::move(id));
  rule.matchLog = content_rules::MatchLog{std::move(source_id), std::move(fragment), std::move(stage)};
  return rule;
}

// Evidence from the log goes before plain rules, and a plain rule decides only if it is the single
// one for the code. Codes are compared as 32-bit values: -2005270523 + 4294967296 = 2289696773, so
// both forms name the same code and two such rules leave the result open. For this graphics code
// the id and the text are fixed ones, not those of the rule.
TEST_F(LogCollection, ExitCodesAreClassifiedByTheGamesRules) {
  context.log_sources = {source("host", LogRoot::launchLog, "", {"gta6-launch-*.log"})};
  // "device hung" stands on an ordinary line and can serve as evidence. "shader cache" occurs only
  // on a first-chance line, which is ignored, so a rule that asks for it must not match.
  const auto host_text = "init\nD3D device hung\nfirst-chance exception near shader cache\n";
  ExitRule offsets = plain_rule(1, "by-offsets");
  offsets.firstFrameOffsets = {"0x10"};
  const std::vector<ExitCase> cases = {
      {"graphics code, one plain rule in unsigned form", -2005270523, {plain_rule(2289696773LL, "gpu")},
       "classified", "graphics_failure", "游戏的图形部分停止了工作。"},
      {"graphics code, two plain rules", -2005270523, {plain_rule(-2005270523, "a"), plain_rule(2289696773LL, "b")},
       "unknown", std::nullopt, std::nullopt},
      {"one plain rule", 5, {plain_rule(4, "four"), plain_rule(5, "five")}, "classified", "five", "诊断 five"},
      {"evidence rule wins over the plain one", 1,
       {plain_rule(1, "plain"), log_rule(1, "hung", "host", "device hung")}, "classified", "hung", "诊断 hung"},
      {"fragment only on a first-chance line: the only plain rule", 1,
       {log_rule(1, "cache", "host", "shader cache"), plain_rule(1, "plain")}, "classified", "plain", "诊断 plain"},
      {"evidence with a stage never matches", 1, {log_rule(1, "staged", "host", "device hung", "boot")}, "unknown",
       std::nullopt, std::nullopt},
      {"evidence by offsets never matches", 1, {offsets}, "unknown", std::nullopt, std::nullopt},
      {"fragment is case-sensitive", 1, {log_rule(1, "hung", "host", "Device Hung")}, "unknown", std::nullopt,
       std::nullopt},
      {"no rule for the code", 3, {plain_rule(1, "one")}, "unknown", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context.exit_rules = c.rules;
    // The log is written again and its range recorded again in each round, so no case depends on
    // the one before.
    auto run = with_host_log(run_record(op_a), host_text);
    run.exit_code = c.exit_code;
    auto logs = collect_game_logs_redacted(context, run, true);
    EXPECT_EQ(logs.view.status, c.status);
    EXPECT_EQ(logs.view.diagnosis_id, c.diagnosis_id);
    EXPECT_EQ(logs.view.diagnosis, c.diagnosis);
    // The action comes and goes with the diagnosis; neither is shown alone.
    EXPECT_EQ(logs.view.action.has_value(), c.diagnosis.has_value());
    EXPECT_EQ(logs.view.exit_code, c.exit_code);
  }
  // The same code in signed form this time. The action is the fixed one for graphics failures and
  // not the rule's own "处理 gpu".
  context.exit_rules = {plain_rule(-2005270523, "gpu")};
  auto run = with_host_log(run_record(op_a), host_text);
  run.exit_code = -2005270523;
  EXPECT_EQ(collect_game_logs_redacted(context, run, true).view.action,
            std::string("查看这次日志中的图形错误，核对当前使用的显卡和驱动。"));
}

// With no text to search, rules that need a fragment or offsets can never match, but they do not
// stand in the way of a plain rule for the same code. Two plain rules for one code still give no
// answer, because nothing could choose between them.
TEST(LogExitDiagnosis, WithoutLogsOnlyASinglePlainRuleClassifiesTheCode) {
  ExitRule offsets = plain_rule(1, "by-offsets");
  offsets.firstFrameOffsets = {"0x10"};
  struct Case {
    std::string name;
    std::int32_t exit_code;
    std::vector<ExitRule> rules;
    std::optional<std::string> diagnosis_id;
  };
  const std::vector<Case> cases = {
      {"no rules", 5, {}, std::nullopt},
      {"one plain rule", 5, {plain_rule(4, "four"), plain_rule(5, "five")}, "five"},
      {"two plain rules for the code", 5, {plain_rule(5, "a"), plain_rule(5, "b")}, std::nullopt},
      {"graphics code in unsigned form", -2005270523, {plain_rule(2289696773LL, "gpu")}, "graphics_failure"},
      {"unsigned rule for a negative code", -1, {plain_rule(4294967295LL, "minus-one")}, "minus-one"},
      {"an evidence rule needs its log", 1, {log_rule(1, "hung", "host", "device hung")}, std::nullopt},
      {"the plain rule beside an evidence rule", 1, {log_rule(1, "hung", "host", "device hung"), plain_rule(1, "plain")},
       "plain"},
      {"offsets need the crash log", 1, {offsets}, std::nullopt},
      {"another code", 3, {plain_rule(1, "one")}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnose_exit_code_without_logs(c.exit_code, c.rules), c.diagnosis_id) << c.name;
  }
}

// An exit code is worth reporting by itself, so the status is "unknown" and not "no_logs".
TEST_F(LogCollection, RunWithAnExitCodeButNoLogsIsStillReported) {
  context.log_sources = {source("host", LogRoot::launchLog, "", {"gta6-launch-*.log"})};
  auto run = run_record(op_a);
  // Zero is a code like any other: it must come through as 0 and not be taken for an absent one.
  run.exit_code = 0;
  auto logs = collect_game_logs_redacted(context, run, true);
  EXPECT_TRUE(logs.files.empty());
  EXPECT_EQ(logs.view.status, "unknown");
  EXPECT_EQ(logs.view.exit_code, 0);
}

}  // namespace
}  // namespace ridod::blocks::logs

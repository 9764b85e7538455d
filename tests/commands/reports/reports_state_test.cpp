#include "commands/reports/reports_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>
#include <algorithm>
#include <map>
#include <set>
#include <cstdio>

#include "commands/reports/capture.hpp"
#include "commands/reports/model/finish.hpp"
#include "core/log/diagnostics_files.hpp"
#include "core/log/log_sink.hpp"
#include "support/temp_dir.hpp"

namespace ridod::reports {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::read_bytes;
using ridod::testing::ScopedEnv;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// The user's own folder as paths in messages name it.
constexpr std::string_view planted_home = "/home/alice-secretname";

struct StateFixture : ::testing::Test {
  TempDir dir;
  stdfs::path home = dir / "home";
  ScopedEnv home_env{"HOME", home.c_str()};
  ScopedEnv profile_env{"USERPROFILE", nullptr};

  ReportsOptions options() const {
    ReportsOptions o;
    o.roaming_folder = home / ".config" / "com.ridod.tidewell";
    o.local_folder = home / ".local" / "share" / "com.ridod.tidewell";
    o.app_identifier = "com.ridod.tidewell";
    o.version = "2.10.4";
    o.commit = std::string(40, 'f');
    o.api_base = "https://api.ridod.invalid";
    o.feature_available = [] { return true; };
    o.agreement_accepted = [] { return true; };
    o.upload_loop = UploadLoop::off;
    return o;
  }
  std::unique_ptr<ReportsState> start() {
    auto state = create_reports_state(options());
    EXPECT_TRUE(state) << (state ? "" : state.error());
    return state ? std::move(*state) : nullptr;
  }
  stdfs::path roaming() const { return options().roaming_folder; }
  std::vector<std::string> queued_texts() const {
    std::vector<std::string> out;
    const stdfs::path folder = roaming() / "reports" / "queue";
    if (!stdfs::exists(folder)) return out;
    for (const auto& entry : stdfs::directory_iterator(folder)) out.push_back(read_bytes(entry.path()));
    return out;
  }
  std::string all_report_bytes() const {
    std::string all;
    for (const auto& text : queued_texts()) all += text;
    const stdfs::path state = roaming() / "reports" / "state.json";
    if (stdfs::exists(state)) all += read_bytes(state);
    return all;
  }
};

TEST_F(StateFixture, SettingsFileDecidesTheStart) {
  EXPECT_TRUE(read_report_settings(roaming()).value());
  write_bytes(roaming() / "reports" / "settings.json", R"({"enabled":"yes"})");
  EXPECT_EQ(read_report_settings(roaming()).error(), report_settings_invalid_text);
  auto state = start();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->enabled.load());
  EXPECT_FALSE(state->reporting_on());
  write_bytes(roaming() / "reports" / "settings.json", R"({"enabled":false,"other":1})");
  EXPECT_FALSE(read_report_settings(roaming()).value());
  EXPECT_EQ(report_channel("com.ridod.tidewell"), "stable");
  EXPECT_EQ(report_channel("x.rc"), "rc");
  EXPECT_EQ(report_channel("rc"), "test");
}

TEST_F(StateFixture, CapturedReportCarriesNoSecret) {
  auto state = start();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->reporting_on());
  log::remember_unique_name_ci(*state->sink, "starting");  // keeps the sink's names in use
  (void)log::append_daily_log(*state->sink, unix_now_seconds(),
                              "opening " + std::string(planted_home) + "/Games/save.dat token=abcdefsecrettoken", true);
  Capture capture;
  capture.kind = Kind::js_error;
  capture.message = "cannot read " + std::string(planted_home) + "/Documents/file.txt with Bearer eyJzZWNyZXRzZWNyZXQ";
  capture.where = "Error: x\n    at load (" + std::string(planted_home) + "/app/main.js:10:5)";
  capture.code = "E1";
  capture.game_dir = "/games/StudioNameHidden/GTA6";
  capture.game = CaptureGame{"gta6", std::nullopt};
  ASSERT_TRUE(report_capture(state.get(), capture));
  Capture second = capture;
  second.message = "at /games/StudioNameHidden/GTA6/bin/game.exe password=hunter2secret";
  second.code = "E2";
  ASSERT_TRUE(report_capture(state.get(), second));

  const auto texts = queued_texts();
  ASSERT_EQ(texts.size(), 2u);
  const std::string all = all_report_bytes();
  for (const char* secret : {"alice-secretname", "abcdefsecrettoken", "eyJzZWNyZXRzZWNyZXQ", "StudioNameHidden",
                             "hunter2secret"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
  }
  EXPECT_NE(all.find("\"kind\":\"jsError\""), std::string::npos);
}

// Only a plausible absolute folder joins the names the logs hide: a text
// with a control character, a C1 one (U+0085) included, or a relative one
// is passed over, and the report is filed all the same.
TEST_F(StateFixture, AGameFolderJoinsTheHiddenNamesOnlyWhenItIsAPlausiblePath) {
  auto state = start();
  ASSERT_TRUE(state);
  struct Case {
    std::string dir;
    bool remembered;
  };
  const std::vector<Case> cases{
      {"/games/StudioA/GTA6", true},
      {"/games/Studio\xC2\x85" "B/GTA6", false},
      {"/games/Studio\xC2\x9F" "C/GTA6", false},
      {"/games/Studio\x1F" "D/GTA6", false},
      {"/games/Studio\"E\"/GTA6", false},
      {"games/StudioF/GTA6", false},
      {"/games/Studio\xC2\xA0G/GTA6", true},  // U+00A0 is no control character
  };
  for (const Case& c : cases) {
    Capture capture;
    capture.kind = Kind::js_error;
    capture.message = "failed";
    capture.game_dir = c.dir;
    ASSERT_TRUE(report_capture(state.get(), capture)) << c.dir;
    const auto names = state->sink->remembered_names();
    EXPECT_EQ(std::find(names.begin(), names.end(), c.dir) != names.end(), c.remembered) << c.dir;
  }
}

// A failed operation of the program logs its kind, operation, code and
// message, then, once the report is admitted, the same without the
// message; a missing operation or code reads "unknown". The game folder
// named is hidden in both.
TEST_F(StateFixture, AFailedOperationLogsItsLineWithTheMessageThenWithout) {
  auto state = start();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->reporting_on());
  queue_error_report_into(*state, FailedOperation{"runtime.restore", "nativeError",
                                                  "cannot open /games/LogStudio/GTA6/data", "gta6",
                                                  "/games/LogStudio/GTA6"});
  queue_error_report_into(*state, FailedOperation{"", std::nullopt, "no code", std::nullopt, std::nullopt});
  const std::string tail = state->sink->tail();
  const auto with = tail.find("error kind=OpFailed op=runtime.restore code=nativeError cannot open <game>/data");
  ASSERT_NE(with, std::string::npos) << tail;
  const auto without = tail.find("error kind=OpFailed op=runtime.restore code=nativeError\n", with);
  EXPECT_NE(without, std::string::npos) << tail;
  EXPECT_EQ(tail.find("LogStudio"), std::string::npos) << tail;
  EXPECT_NE(tail.find("error kind=OpFailed op= code=unknown no code"), std::string::npos) << tail;
}

TEST_F(StateFixture, FailedOperationsAreFiledAsOpFailedReports) {
  auto state = start();
  ASSERT_TRUE(state);
  const auto here = SourcePosition::current();
  queue_error_report_into(*state, FailedOperation{"tools.catalog.fetch", "signatureOrSchema", "清单获取失败", "gta6",
                                                  "/games/HiddenStudioName/GTA6"},
                          here);
  const auto texts = queued_texts();
  ASSERT_EQ(texts.size(), 1u);
  auto disk = read_report_queue_item(state->queue, state->queue.book.queued.begin()->first);
  ASSERT_TRUE(disk) << disk.error();
  const Report& r = disk->report;
  EXPECT_EQ(r.kind, Kind::op_failed);
  EXPECT_EQ(r.op, "tools.catalog.fetch");
  EXPECT_EQ(r.code, "signatureOrSchema");
  EXPECT_EQ(r.message, "清单获取失败");
  ASSERT_TRUE(r.game);
  EXPECT_EQ(r.game->key, "gta6");
  EXPECT_EQ(r.where, "reports_state_test.cpp:" + std::to_string(here.line));
  // The game folder is remembered: a later report naming it hides it.
  queue_error_report_into(*state, FailedOperation{"runtime.restore", "nativeError",
                                                  "cannot open /games/HiddenStudioName/GTA6/data", "gta6", std::nullopt});
  EXPECT_EQ(all_report_bytes().find("HiddenStudioName"), std::string::npos) << all_report_bytes();
  EXPECT_EQ(queued_texts().size(), 2u);

  // A program file's position keeps its path from "src/" on.
  const Capture from_source = failed_operation_capture(FailedOperation{"x", std::nullopt, "m", std::nullopt, std::nullopt},
                                                       SourcePosition::current());
  EXPECT_EQ(from_source.where->find('/'), std::string::npos);
  EXPECT_FALSE(from_source.game);

  // Too large a message is dropped without failing the caller; with
  // reporting off nothing is filed.
  queue_error_report_into(*state, FailedOperation{"x", std::nullopt, std::string(65537, 'm'), std::nullopt, std::nullopt});
  EXPECT_EQ(queued_texts().size(), 2u);
  ASSERT_TRUE(reports_settings_set(state.get(), false));
  queue_error_report_into(*state, FailedOperation{"x", std::nullopt, "m", std::nullopt, std::nullopt});
  EXPECT_TRUE(queued_texts().empty());
}

TEST_F(StateFixture, TheInstallLedgersGameFoldersAreHiddenFromTheStart) {
  write_bytes(options().local_folder / "install_ledger.json",
              R"({"entries":[{"game":"poe2-runtime","root":"/games/LedgerStudioOne/PoE2","path":"a"}],)"
              R"("created_dirs":[{"game":"gta6","root":"/games/LedgerStudioTwo/GTA6","path":"b"}],)"
              R"("empty_dirs":[{"game":"gta6","root":7}],"other":[{"root":"/games/NotAList"}]})");
  auto state = start();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->reporting_on());
  // No report named these folders before: the ledger alone hides them.
  int n = 0;
  for (const char* folder : {"/games/LedgerStudioOne/PoE2/bin/x.dll", "/games/ledgerstudiotwo/gta6/mods"}) {
    Capture capture;
    capture.kind = Kind::js_error;
    capture.code = "L" + std::to_string(++n);
    capture.message = std::string("cannot open ") + folder;
    ASSERT_TRUE(report_capture(state.get(), capture));
  }
  const std::string all = all_report_bytes();
  EXPECT_EQ(queued_texts().size(), 2u);
  for (const char* secret : {"LedgerStudioOne", "ledgerstudiotwo"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
  }
  EXPECT_NE(all.find("<game>/bin/x.dll"), std::string::npos) << all;
  // A ledger that does not read hides nothing and stops nothing.
  write_bytes(options().local_folder / "install_ledger.json", "{not json");
  auto again = create_reports_state(options());
  ASSERT_TRUE(again) << again.error();
}

// The ledger of the roaming folder, written after reporting started (a
// language pack installed later in the run): its game folder is hidden in
// the next report all the same.
TEST_F(StateFixture, AGameFolderTheLedgerRecordsLaterIsHiddenToo) {
  auto state = start();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->reporting_on());
  write_bytes(options().roaming_folder / "install_ledger.json",
              R"({"entries":[{"game":"poe1","root":"/games/LaterStudio/PoE","path":"a"}]})");
  Capture capture;
  capture.kind = Kind::js_error;
  capture.message = "cannot open /games/LaterStudio/PoE/Bundles2/_.index.bin";
  ASSERT_TRUE(report_capture(state.get(), capture));
  const std::string all = all_report_bytes();
  EXPECT_EQ(queued_texts().size(), 1u);
  EXPECT_EQ(all.find("LaterStudio"), std::string::npos) << all;
  EXPECT_NE(all.find("<game>/Bundles2/_.index.bin"), std::string::npos) << all;
}

TEST_F(StateFixture, AHomeOfAnyFolderNameLeavesNoUserNameInAReport) {
  // The home lies where the built-in home row does not look.
  const stdfs::path odd_home = dir / "users" / "carol-hiddenname";
  ScopedEnv odd_home_env{"HOME", odd_home.c_str()};
  ScopedEnv user_env{"USER", "carol-hiddenname"};
  auto state = start();
  ASSERT_TRUE(state);
  Capture capture;
  capture.kind = Kind::js_error;
  capture.message = "cannot read " + odd_home.string() + "/Documents/a.txt and /mnt/carol-hiddenname/b";
  ASSERT_TRUE(report_capture(state.get(), capture));
  const std::string all = all_report_bytes();
  ASSERT_EQ(queued_texts().size(), 1u);
  EXPECT_EQ(all.find("carol-hiddenname"), std::string::npos) << all;
  EXPECT_NE(all.find("%HOME%/Documents/a.txt"), std::string::npos) << all;
}

TEST_F(StateFixture, FeatureSwitchIsAnnouncedWithTheResultingAvailability) {
  auto state = start();
  ASSERT_TRUE(state);
  Capture c;
  c.kind = Kind::op_failed;
  c.message = "before the switch";
  ASSERT_TRUE(report_capture(state.get(), c));
  ASSERT_EQ(queued_texts().size(), 1u);
  std::vector<bool> announced;
  const FeatureAnnouncer announce = [&announced](bool active) { announced.push_back(active); };

  struct Step {
    bool on;
    bool active_after;
    std::size_t queued_after;
  };
  // The same value changes nothing and is announced as it stands; a change
  // throws away what was collected and starts a new window.
  const Step steps[] = {{true, true, 1}, {false, false, 0}, {false, false, 0}, {true, true, 0}};
  for (const auto& step : steps) {
    const std::uint64_t since = state->since.load();
    const bool was = state->active.load();
    EXPECT_EQ(apply_reports_feature_switch(state.get(), step.on, announce), step.active_after);
    EXPECT_EQ(state->active.load(), step.active_after);
    EXPECT_EQ(queued_texts().size(), step.queued_after);
    if (was == step.on) {
      EXPECT_EQ(state->since.load(), since);
    } else {
      EXPECT_GE(state->since.load(), since);
    }
    const std::string collection = read_bytes(roaming() / "reports" / "collection.json");
    EXPECT_NE(collection.find(step.active_after ? "\"active\":true" : "\"active\":false"), std::string::npos)
        << collection;
  }
  EXPECT_EQ(announced, (std::vector<bool>{true, false, false, true}));
  // Without reporting set up the switch is announced as unavailable.
  EXPECT_FALSE(apply_reports_feature_switch(nullptr, true, announce));
  EXPECT_EQ(announced.back(), false);
}

TEST_F(StateFixture, CaptureGatesAndKinds) {
  auto state = start();
  ASSERT_TRUE(state);
  for (Kind kind : {Kind::panic, Kind::unclean_exit, Kind::tool_exited_early, Kind::tool_spawn_failed,
                    Kind::tool_report}) {
    Capture c;
    c.kind = kind;
    c.message = "m";
    EXPECT_EQ(report_capture(state.get(), c).error(), capture_kind_invalid_text);
  }
  Capture c;
  c.kind = Kind::op_failed;
  c.message = "m";
  EXPECT_EQ(report_capture(nullptr, c).error(), reports_not_initialised_text);
  c.message = std::string(65537, 'x');
  EXPECT_EQ(report_capture(state.get(), c).error(), report_fields_invalid_text);
  c.message = std::string(65536, 'x');
  EXPECT_TRUE(report_capture(state.get(), c));
  // A generation that moved since the call began queues nothing.
  c.message = "late";
  c.code = "LATE";
  EXPECT_TRUE(capture_error_report(*state, c, state->generation.load() + 1));
  EXPECT_EQ(queued_texts().size(), 1u);
  state->closing = true;
  EXPECT_EQ(report_capture(state.get(), c).error(), reports_paused_text);
}

TEST_F(StateFixture, SwitchingOffClearsEverythingAndQueuesNothing) {
  auto state = start();
  ASSERT_TRUE(state);
  write_bytes(roaming() / "reports" / "settings.json", R"({"enabled":true})");
  Capture c;
  c.kind = Kind::op_failed;
  c.message = "m";
  ASSERT_TRUE(report_capture(state.get(), c));
  ASSERT_TRUE(stdfs::exists(log::install_id_path(roaming())));
  ASSERT_EQ(queued_texts().size(), 1u);
  const auto settings = reports_settings_set(state.get(), false);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_FALSE(settings->enabled);
  EXPECT_TRUE(queued_texts().empty());
  EXPECT_FALSE(stdfs::exists(log::install_id_path(roaming())));
  EXPECT_FALSE(stdfs::exists(running_marker_path(roaming())));
  EXPECT_TRUE(report_capture(state.get(), c));
  EXPECT_TRUE(queued_texts().empty());
  EXPECT_EQ(read_bytes(roaming() / "reports" / "settings.json"), R"({"enabled":false})");
  EXPECT_FALSE(reports_settings_get(state.get()).value().enabled);
  EXPECT_EQ(set_reports_feature_enabled(state.get(), true), true);
}

// A capture filed before the player switched reporting off and on again,
// still waiting for a pool thread when the switch is done, belongs to the
// window the switch closed: it is logged but not queued into the new one.
TEST_F(StateFixture, ACaptureWaitingThroughASwitchStaysOutOfTheNewWindow) {
  auto state = start();
  ASSERT_TRUE(state);
  Capture c;
  c.kind = Kind::js_error;
  c.message = "filed before the switch";
  auto pending = begin_report_capture(state.get(), c);
  ASSERT_TRUE(pending) << pending.error();
  ASSERT_TRUE(reports_settings_set(state.get(), false));
  ASSERT_TRUE(reports_settings_set(state.get(), true));
  EXPECT_TRUE(finish_report_capture(*pending));
  EXPECT_TRUE(queued_texts().empty()) << ::testing::PrintToString(queued_texts());
  // One filed after the switch is queued.
  c.message = "filed after the switch";
  auto after = begin_report_capture(state.get(), c);
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(finish_report_capture(*after));
  ASSERT_EQ(queued_texts().size(), 1u);
  EXPECT_NE(queued_texts()[0].find("filed after the switch"), std::string::npos);
  // The refusals come before anything is handed over.
  c.kind = Kind::panic;
  EXPECT_EQ(begin_report_capture(state.get(), c).error(), capture_kind_invalid_text);
  c.kind = Kind::js_error;
  EXPECT_EQ(begin_report_capture(nullptr, c).error(), reports_not_initialised_text);
}

TEST_F(StateFixture, UncleanExitIsReportedOnceWhenReportingWasOn) {
  {
    auto first = start();
    ASSERT_TRUE(first);
    ASSERT_TRUE(stdfs::exists(running_marker_path(roaming())));
    (void)log::append_daily_log(*first->sink, unix_now_seconds(), "line before the crash", true);
  }
  // The first run never removed its marker: it did not end cleanly.
  auto second = start();
  ASSERT_TRUE(second);
  const auto texts = queued_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("\"kind\":\"uncleanExit\""), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("line before the crash"), std::string::npos) << texts[0];
  ASSERT_TRUE(remove_running_marker(*second));

  // Reporting off in the crashed run: the line is logged, nothing queued.
  write_bytes(running_marker_path(roaming()), R"({"pid":1,"reporting":false})");
  auto third = start();
  ASSERT_TRUE(third);
  EXPECT_EQ(queued_texts().size(), 1u);
}

}  // namespace
}  // namespace ridod::reports

namespace ridod::reports {
namespace {

std::string tool_report_text(const std::string& app, const std::string& code, const std::string& game = "gta6") {
  return R"({"schema":1,"app":")" + app + R"(","version":"1.2","commit":"ABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCD",)"
         R"("channel":"stable","os":{"version":"10","arch":"x64"},"kind":"toolReport","code":)" + code +
         R"(,"message":"tool failed at /home/dave-hidden/x","game":{"key":")" + game +
         R"("},"at":"2026-01-05T16:09:10+08:00"})";
}

// Log tails come from the program's own log and from outside it (a tool's
// report, the note a crashed run left): whatever their source, the finished
// report carries none of the secrets planted in them.
TEST_F(StateFixture, EverySourceOfALogTailIsRedacted) {
  const std::string secrets[] = {"alice-secretname", "abcdefsecrettoken", "eyJzZWNyZXRzZWNyZXQ", "hunter2secret"};
  const std::string tail = "2026-01-05T08:00:00Z opening /home/alice-secretname/Games/save.dat\n"
                           "2026-01-05T08:00:01Z token=abcdefsecrettoken sent with Bearer eyJzZWNyZXRzZWNyZXQ\n"
                           "2026-01-05T08:00:02Z password=hunter2secret the tail goes on\n";
  enum class Source { own_log, tool_report, crash_note };
  for (const Source source : {Source::own_log, Source::tool_report, Source::crash_note}) {
    SCOPED_TRACE(static_cast<int>(source));
    // Each source in a home of its own.
    const stdfs::path own = home / ("case-" + std::to_string(static_cast<int>(source)));
    ReportsOptions options = this->options();
    options.roaming_folder = own / "roaming";
    options.local_folder = own / "local";
    switch (source) {
      case Source::own_log: {
        // A run that ended without removing its marker, with the lines
        // planted straight in its daily log file.
        auto first = create_reports_state(options);
        ASSERT_TRUE(first);
        (void)log::append_daily_log(*(*first)->sink, unix_now_seconds(), "starting", true);
        break;
      }
      case Source::tool_report:
        options.tools = [] { return std::vector<ToolEntry>{{"vortex", "gta6"}}; };
        break;
      case Source::crash_note: {
        // A run that crashed and left its note.
        auto first = create_reports_state(options);
        ASSERT_TRUE(first);
        options.previous_crash_note = "ridod-crash 1\nat " + std::to_string(unix_now_seconds() - 5) +
                                      "\nmessage fatal signal SIGSEGV\n\n" + tail;
        break;
      }
    }
    if (source == Source::own_log) {
      for (const auto& entry : stdfs::directory_iterator(options.roaming_folder / "logs")) {
        if (entry.path().extension() == ".log") {
          write_bytes(entry.path(), read_bytes(entry.path()) + tail);
        }
      }
    }
    auto state = create_reports_state(options);
    ASSERT_TRUE(state) << state.error();
    if (source == Source::tool_report) {
      std::string escaped;
      for (const char c : tail) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
      write_bytes(options.local_folder / "reports" / "vortex" / "01.json",
                  R"({"schema":1,"app":"vortex","version":"1.2","commit":"ABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCD",)"
                  R"("channel":"stable","os":{"version":"10","arch":"x64"},"kind":"toolReport","code":3,)"
                  R"("message":"tool failed","game":{"key":"gta6"},"at":"2026-01-05T16:09:10+08:00","logTail":")" +
                      escaped + R"("})");
      ASSERT_TRUE(collect_tool_reports(**state));
    }
    std::vector<std::string> texts;
    for (const auto& entry : stdfs::directory_iterator(options.roaming_folder / "reports" / "queue")) {
      texts.push_back(read_bytes(entry.path()));
    }
    ASSERT_EQ(texts.size(), 1u);
    // The tail reached the report, cleaned.
    EXPECT_NE(texts[0].find("the tail goes on"), std::string::npos) << texts[0];
    for (const auto& secret : secrets) EXPECT_EQ(texts[0].find(secret), std::string::npos) << secret << " in " << texts[0];
  }
}

TEST_F(StateFixture, ToolReportsAreCollectedOnceAndCleanedUp) {
  auto state = start();
  ASSERT_TRUE(state);
  state->options.tools = [] { return std::vector<ToolEntry>{{"vortex", "gta6"}, {"lanternhall", "gta6"}}; };
  const stdfs::path folder = state->options.local_folder / "reports" / "vortex";
  for (int i = 1; i <= 60; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%02d.json", i);
    write_bytes(folder / name, tool_report_text("vortex", std::to_string(-i)));
  }
  write_bytes(folder / "bad name.json", tool_report_text("vortex", "1"));
  write_bytes(folder / "keep.txt", "not a report");
  write_bytes(folder / "UPPER.JSON", "left alone");
  write_bytes(folder / "zz-other.json", tool_report_text("other", "1"));
  write_bytes(folder / "zz-game.json", tool_report_text("vortex", "1", "poe2"));
  write_bytes(state->options.local_folder / "reports" / "lanternhall" / "own.json", tool_report_text("lanternhall", "1"));

  ASSERT_TRUE(collect_tool_reports(*state));
  std::vector<std::string> left;
  for (const auto& entry : stdfs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"UPPER.JSON", "keep.txt"}));
  EXPECT_TRUE(stdfs::exists(state->options.local_folder / "reports" / "lanternhall" / "own.json"));

  // 63 report files: the first 13 by name went unread; of the last 50 the
  // blank in a name, another app and another game are deleted unqueued;
  // 14 to 60 are each their own fault (another code).
  const auto texts = queued_texts();
  EXPECT_EQ(texts.size(), 47u);
  const std::string all = all_report_bytes();
  EXPECT_NE(all.find("\"code\":\"-60\""), std::string::npos);
  EXPECT_NE(all.find("\"code\":\"-14\""), std::string::npos);
  EXPECT_EQ(all.find("\"code\":\"-13\""), std::string::npos);
  EXPECT_NE(all.find("\"commit\":\"abcdefabcdefabcdefabcdefabcdefabcdefabcd\""), std::string::npos);
  EXPECT_NE(all.find("\"at\":\"2026-01-05T08:09:10Z\""), std::string::npos);
  EXPECT_EQ(all.find("dave-hidden"), std::string::npos);

  // The same file again is not queued twice: its source is known.
  write_bytes(folder / "60.json", tool_report_text("vortex", "-60"));
  ASSERT_TRUE(collect_tool_reports(*state));
  EXPECT_EQ(queued_texts().size(), 47u);
  EXPECT_FALSE(stdfs::exists(folder / "60.json"));

  // Reporting off: every tool's files go unread, the program's own too.
  ASSERT_TRUE(reports_settings_set(state.get(), false));
  write_bytes(folder / "late.json", tool_report_text("vortex", "7"));
  ASSERT_TRUE(collect_tool_reports(*state));
  EXPECT_FALSE(stdfs::exists(folder / "late.json"));
  EXPECT_FALSE(stdfs::exists(state->options.local_folder / "reports" / "lanternhall" / "own.json"));
  EXPECT_FALSE(stdfs::exists(folder / "keep.txt"));
}

}  // namespace
}  // namespace ridod::reports

namespace ridod::reports {
namespace {

TEST_F(StateFixture, ReconfirmingKeepsTheWindowAndAFeatureChangeStartsAnew) {
  auto state = start();
  ASSERT_TRUE(state);
  Capture c;
  c.kind = Kind::op_failed;
  c.message = "kept";
  ASSERT_TRUE(report_capture(state.get(), c));
  const std::uint64_t since = state->since.load();
  const std::uint64_t generation = state->generation.load();
  // The user confirms the setting that is on: the two files are written
  // again and the marker goes, the collected report and the window stay.
  const auto confirmed = reports_settings_set(state.get(), true);
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_TRUE(confirmed->enabled && confirmed->available);
  EXPECT_EQ(queued_texts().size(), 1u);
  EXPECT_EQ(state->since.load(), since);
  EXPECT_GT(state->generation.load(), generation);
  EXPECT_FALSE(stdfs::exists(running_marker_path(roaming())));
  EXPECT_EQ(read_bytes(roaming() / "reports" / "settings.json"), R"({"enabled":true})");

  // The feature switch: the same value changes nothing.
  EXPECT_TRUE(set_reports_feature_enabled(state.get(), true));
  EXPECT_EQ(queued_texts().size(), 1u);
  // Off: what was collected goes, reporting is off.
  EXPECT_FALSE(set_reports_feature_enabled(state.get(), false));
  EXPECT_TRUE(queued_texts().empty());
  EXPECT_FALSE(state->reporting_on());
  EXPECT_NE(read_bytes(roaming() / "reports" / "collection.json").find("\"active\":false"), std::string::npos);
  EXPECT_FALSE(set_reports_feature_enabled(nullptr, true));
}

// A finished report of the state, told apart by its code.
Report state_report(const ReportsState& state, const std::string& code) {
  Report r = fill_error_report_header(state, Kind::op_failed, "operation failed");
  r.code = code;
  r.install_id = std::string(32, 'c');
  finish_error_report(r, {});
  return r;
}

std::string code_of(const json::Value& report) {
  const json::Value* code = report.is_object() ? report.as_object().find("code") : nullptr;
  return code != nullptr && code->is_string() ? code->as_string() : std::string("<none>");
}

TEST_F(StateFixture, RecentReportsAreTheNewestReadableOnesWhileReportingIsOn) {
  auto state = start();
  ASSERT_TRUE(state);
  constexpr std::int64_t base = 1'767'600'000;
  std::map<std::string, std::string> id_of_code;
  {
    std::lock_guard lock(state->queue_lock);
    for (int i = 0; i < 25; ++i) {
      const std::string code = "C" + std::to_string(i);
      ASSERT_TRUE(write_report_to_queue(state->queue, state_report(*state, code), base + i, std::nullopt));
    }
    for (const auto& [id, item] : state->queue.book.queued) id_of_code["C" + std::to_string(item.at - base)] = id;
  }
  ASSERT_EQ(id_of_code.size(), 25u);
  // Three of the twenty newest stop being readable reports.
  const std::set<std::string> broken = {"C23", "C15", "C9"};
  for (const auto& code : broken) {
    write_bytes(roaming() / "reports" / "queue" / (id_of_code[code] + ".json"), "{\"report\":");
  }
  auto read = read_recent_reports(state.get(), roaming(), 20);
  ASSERT_TRUE(read) << read.error();
  std::vector<std::string> expected;
  for (int i = 24; i >= 5; --i) {
    if (!broken.contains("C" + std::to_string(i))) expected.push_back("C" + std::to_string(i));
  }
  std::vector<std::string> got;
  for (const auto& report : *read) got.push_back(code_of(report));
  EXPECT_EQ(got, expected);
  ASSERT_FALSE(read->empty());
  // Each one is the report's own JSON form, identity included.
  const json::Value* install = read->front().as_object().find("installId");
  ASSERT_NE(install, nullptr);
  EXPECT_EQ(install->as_string(), std::string(32, 'c'));

  // A smaller limit tries fewer; another roaming folder, no state or
  // reporting switched off gives nothing.
  EXPECT_EQ(read_recent_reports(state.get(), roaming(), 3).value().size(), 2u);
  EXPECT_TRUE(read_recent_reports(state.get(), dir / "elsewhere", 20).value().empty());
  EXPECT_TRUE(read_recent_reports(nullptr, roaming(), 20).value().empty());
  ASSERT_TRUE(reports_settings_set(state.get(), false));
  EXPECT_TRUE(read_recent_reports(state.get(), roaming(), 20).value().empty());
}

TEST_F(StateFixture, RecentReportsOfOneSecondComeInIdOrder) {
  auto state = start();
  ASSERT_TRUE(state);
  constexpr std::int64_t at = 1'767'600'000;
  std::vector<std::pair<std::string, std::string>> id_code;
  {
    std::lock_guard lock(state->queue_lock);
    for (const std::string code : {"A", "B", "C", "D"}) {
      ASSERT_TRUE(write_report_to_queue(state->queue, state_report(*state, code), at, std::nullopt));
    }
    ASSERT_TRUE(write_report_to_queue(state->queue, state_report(*state, "older"), at - 1, std::nullopt));
    for (const auto& [id, item] : state->queue.book.queued) {
      auto stored = read_report_queue_item(state->queue, id);
      ASSERT_TRUE(stored);
      if (item.at == at) id_code.emplace_back(id, *stored->report.code);
    }
  }
  std::sort(id_code.begin(), id_code.end());
  std::vector<std::string> expected;
  for (const auto& [id, code] : id_code) expected.push_back(code);
  expected.push_back("older");
  std::vector<std::string> got;
  const auto read = read_recent_reports(state.get(), roaming(), 20);
  ASSERT_TRUE(read);
  for (const auto& report : *read) got.push_back(code_of(report));
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace ridod::reports


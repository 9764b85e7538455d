#include "commands/reports/reports_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/reports/capture.hpp"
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

// The process-wide state of error reporting and its start-up.
//
// Reporting collects and uploads only while the user's setting (`enabled`)
// and the feature switch (`active`) are both on. Each change of either
// flag throws away what was collected (queue, crash report, tool reports,
// cached installation identifier, log tail) and starts a new collection
// window, so nothing gathered under one setting leaves the machine under
// another. Four small files carry the state across runs: the setting
// (reports/settings.json), the window (reports/collection.json), the
// running marker (logs/running.json, whose presence at start means the
// last run did not end cleanly) and a crash report waiting to be queued
// (reports/panic.json).
//
// `create_reports_state` does all of start-up except publishing, so tests
// build as many states as they like; `init_reports` publishes one for the
// process, arms the crash capture and starts the upload loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "commands/reports/model/report.hpp"
#include "commands/reports/report_queue.hpp"
#include "core/base/result.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "core/log/log_sink.hpp"
#include "platform/os_facts.hpp"

namespace ridod::reports {

inline constexpr std::string_view reports_not_initialised_text = "错误报告尚未初始化";
inline constexpr std::string_view report_settings_invalid_text = "错误报告设置无效";
inline constexpr std::string_view report_transport_init_failed_text = "错误报告传输初始化失败";
inline constexpr std::string_view report_cleanup_failed_text = "错误报告没能清理干净，请重试";
inline constexpr std::string_view panic_report_too_large_text = "崩溃报告超过上限";
inline constexpr std::string_view program_app_id = "lanternhall";
inline constexpr std::string_view reports_upload_path = "/client/v1/reports";

// A tool of the maker with the game it serves.
struct ToolEntry {
  std::string id;
  std::string game_key;
};

enum class UploadLoop : bool { off, on };

struct ReportsOptions {
  std::filesystem::path roaming_folder;
  std::filesystem::path local_folder;
  std::string app_identifier;  // decides the channel
  std::string version;
  std::string commit;
  std::string os_version = "unknown";
  std::string os_arch = "x64";
  // "https://host[:port]" of the maker's API service.
  std::string api_base;
  // The external tools' error-report switch; false when unknown.
  std::function<bool()> feature_available;
  // Whether the user accepted the current agreement; uploads wait for it.
  std::function<bool()> agreement_accepted;
  // Whether the machine can reach a network now; unset counts as online.
  // An offline pass takes no batch, so no hourly stamp is spent.
  std::function<platform::NetworkState()> network_state;
  // The tools whose report folders are collected.
  std::function<std::vector<ToolEntry>()> tools;
  // Folders to hide in logs and reports (game install roots).
  std::function<std::vector<std::string>()> names_to_hide;
  // The last run's crash note (see crash_note.hpp), read before the
  // capture for this run was armed; empty when the last run did not crash.
  std::string previous_crash_note;
  UploadLoop upload_loop = UploadLoop::on;
};

struct Settings {
  bool enabled = false;
  bool available = false;
};

struct ReportsState {
  ReportsOptions options;
  std::string channel;
  std::shared_ptr<log::LogSink> sink;
  std::optional<http::Client> client;

  std::atomic<bool> enabled{false};
  std::atomic<bool> active{false};
  std::atomic<bool> closing{false};
  std::atomic<std::uint64_t> since{0};
  std::atomic<std::uint64_t> generation{0};

  std::mutex feature_lock;
  std::mutex reports_lock;
  std::mutex settings_lock;
  std::timed_mutex upload_lock;
  std::mutex queue_lock;
  ReportQueue queue;
  bool queue_usable = true;

  mutable std::shared_mutex install_id_lock;
  std::optional<std::string> install_id;

  // Wakes the upload loop (a setting change) and stops it (shutdown).
  std::mutex wake_lock;
  std::condition_variable wake;
  bool woken = false;
  bool stopping = false;
  std::jthread loop;
  // The upload exchange in flight, abandoned when the generation moves.
  std::mutex inflight_lock;
  std::optional<std::stop_source> inflight;

  ~ReportsState();
  bool reporting_on() const noexcept { return enabled.load() && active.load(); }
  // Publishes a new generation and abandons an upload exchange in flight.
  std::uint64_t bump_generation();
  void wake_uploader();
};

// "stable" for exactly "com.ridod.tidewell", "rc" for an identifier ending
// in ".rc", otherwise "test".
std::string report_channel(std::string_view app_identifier);

// Unix seconds and nanoseconds of the program's (replaceable) wall clock.
std::int64_t unix_now_seconds();
std::uint64_t unix_now_nanos();

// A report of the program with the state's identity, the kind and message,
// the time now and the in-memory log tail.
Report fill_error_report_header(const ReportsState& state, Kind kind, std::string message);

// Missing settings file: enabled. Unreadable: its text. Not a Settings
// record: "错误报告设置无效".
Result<bool, std::string> read_report_settings(const std::filesystem::path& roaming_folder);

// Reads diagnostics/install-id or creates it (32 lower-case hex digits).
Result<std::string, std::string> load_or_create_install_id(const std::filesystem::path& roaming_folder);

Result<std::unique_ptr<ReportsState>, std::string> create_reports_state(ReportsOptions options);

// The published state, or null before start-up (reporting is then absent).
ReportsState* installed_reports_state() noexcept;
// Creates and publishes the process's state, starts its upload loop.
// A second call succeeds at once.
Result<void, std::string> init_reports(ReportsOptions options);

Result<Settings, std::string> reports_settings_get(const ReportsState* state);
Result<Settings, std::string> reports_settings_set(ReportsState* state, bool enabled);
bool set_reports_feature_enabled(ReportsState* state, bool on);
// Where the external tools' error-report switch reaches reporting: the
// tools side calls it once its manifest is known, the tool block host when
// it learns the switch. The resulting `active` flag goes to `announce`,
// which the program emits to the page as "reports-feature-changed".
using FeatureAnnouncer = std::function<void(bool active)>;
bool apply_reports_feature_switch(ReportsState* state, bool on, const FeatureAnnouncer& announce);

Result<void, std::string> write_running_marker(const ReportsState& state);
Result<void, std::string> remove_running_marker(const ReportsState& state);
Result<void, std::string> clean_up_disabled_reports(ReportsState& state);
// One upload pass (at most 2 seconds), then closing, then the marker goes.
void flush_reports_before_exit(ReportsState& state);

// The newest queued reports as JSON values for a feedback package. Empty
// unless `state` exists, was started on this very roaming folder and has
// reporting on: a package never carries reports the user's setting or the
// feature switch put away.
Result<std::vector<json::Value>, std::string> read_recent_reports(ReportsState* state,
                                                                  const std::filesystem::path& roaming_folder,
                                                                  std::size_t limit);

std::filesystem::path running_marker_path(const std::filesystem::path& roaming_folder);

// Adds the game folders the install ledger names to the names the logs and
// reports hide. Read again before each report is finished: a folder the
// ledger records later in the run is hidden as well.
void remember_install_ledger_roots(ReportsState& state);

}  // namespace ridod::reports

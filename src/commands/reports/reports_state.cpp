/*
 * Builds the reporting state at start-up, switches it on and off while the program runs, and takes
 * it down at exit. Start-up reads the files the last run left, decides whether its collection
 * window goes on, files a crash or unclean exit as a report, and then writes this run's window and
 * marker. The setter and the feature switch share one pattern: turn the flag off, move the
 * generation, clean up, record the new window, then turn the flag on if asked. Locks nest in the
 * order settings, feature, reports, then queue or installation identifier, and new code must keep
 * that order to avoid a deadlock.
 */
#include "commands/reports/reports_state.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "commands/reports/capture.hpp"
#include "commands/reports/crash_note.hpp"
#include "commands/reports/model/finish.hpp"
#include "commands/reports/model/panic_record.hpp"
#include "commands/reports/upload.hpp"
#include "core/base/utc_time.hpp"
#include "core/crypto/random_id.hpp"
#include "core/json/json.hpp"
#include "core/log/diagnostics_files.hpp"
#include "core/log/log.hpp"
#include "core/log/log_text.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace ridod::reports {
namespace {

namespace stdfs = std::filesystem;

// Bounds reads of the settings, collection and marker files, which hold a few short fields each.
constexpr std::uint64_t small_file_cap = 1024;
constexpr std::uint64_t install_ledger_cap = 8u * 1024 * 1024;
constexpr std::string_view unclean_exit_message = "上次程序没有正常退出";

// The form of settings.json as read back. The setter writes just `enabled`, so `available` must
// stay optional for that file to parse, and its value is not used here.
struct SettingsFile {
  bool enabled = false;
  bool available = false;
};
const json::RecordForm<SettingsFile>& json_record(json::Tag<SettingsFile>) {
  static const auto declared =
      json::RecordForm<SettingsFile>("Settings", json::Casing::snake, json::UnknownKeys::skip)
          .field("enabled", &SettingsFile::enabled)
          .field("available", &SettingsFile::available, json::defaulted_field);
  return declared;
}

stdfs::path settings_path(const stdfs::path& roaming) { return roaming / "reports" / "settings.json"; }
stdfs::path collection_path(const stdfs::path& roaming) { return roaming / "reports" / "collection.json"; }

std::string bool_text(bool value) { return value ? "true" : "false"; }

// Joining text is enough here because the values are a boolean and digits, which need no JSON
// escaping. With active on and a start of 5000 the file reads {"active":true,"since":5000}, the
// shape previous_window expects.
Result<void, std::string> write_collection_state(const ReportsState& state, bool active, std::uint64_t since) {
  const std::string text = "{\"active\":" + bool_text(active) + ",\"since\":" + std::to_string(since) + "}";
  return log::write_diagnostics_file_atomically(collection_path(state.options.roaming_folder), text);
}

// Replaces any marker already there, including the last run's, so whatever start-up needs from the
// old one has to be read first.
Result<void, std::string> write_marker(const ReportsState& state, bool reporting) {
  const std::string text = "{\"pid\":" + std::to_string(platform::current_process_id()) +
                           ",\"reporting\":" + bool_text(reporting) + "}";
  return log::write_diagnostics_file_atomically(running_marker_path(state.options.roaming_folder), text);
}

// The last run's "reporting" flag from its marker; false when unreadable.
bool marker_reporting(const stdfs::path& marker) {
  auto bytes = log::read_diagnostics_file_capped(marker, small_file_cap);
  if (!bytes) return false;
  json::TextReader reader(*bytes);
  auto value = reader.value();
  if (!value || !value->is_object()) return false;
  const json::Value* flag = value->as_object().find("reporting");
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

// Whether the last collection window goes on: reporting is on, the file
// says it was active, and its start is set and not in the future.
bool previous_window(const stdfs::path& file, std::uint64_t now_ns, std::uint64_t& since) {
  auto bytes = log::read_diagnostics_file_capped(file, small_file_cap);
  if (!bytes) return false;
  json::TextReader reader(*bytes);
  auto value = reader.value();
  if (!value || !value->is_object()) return false;
  const json::Value* active = value->as_object().find("active");
  const json::Value* start = value->as_object().find("since");
  if (active == nullptr || !active->is_bool() || !active->as_bool()) return false;
  // `since` is assigned on success alone, so the caller can preset it to the current time and keep
  // that value when the window does not go on.
  if (start == nullptr || start->kind() != json::Kind::unsigned_int || start->as_unsigned() == 0) return false;
  // A clock that was set back ends the window: a stored start of 2000 with a current time of 1500
  // is refused.
  if (now_ns < start->as_unsigned()) return false;
  since = start->as_unsigned();
  return true;
}

void append_state_line(ReportsState& state, std::string_view line) {
  (void)log::append_daily_log(*state.sink, unix_now_seconds(), line, true);
}

// Turns the last run's crash note into "reports/panic.json" (and the
// last-panic record), so the queue takes it in as it opens. The unclean
// exit of that run is then already explained by the crash report.
bool file_previous_crash(ReportsState& state, bool reporting_now) {
  // Returns true when a crash report was written, which makes start-up skip the separate
  // unclean-exit report. Needs `channel` and `sink` to be set already, because the report header
  // is built from them.
  const auto note = parse_crash_note(state.options.previous_crash_note);
  if (!note) return false;
  // The last-panic record is written for every note that parses, even with reporting off. The
  // checks below decide just whether a report for the queue is made as well.
  write_panic_record(*state.sink, note->at, note->message, std::nullopt);
  const stdfs::path marker = running_marker_path(state.options.roaming_folder);
  // Both runs must have had reporting on. The marker read here still has to be the last run's, so
  // this must happen before start-up writes its own.
  if (!reporting_now || !marker_reporting(marker)) return false;
  auto install_id = load_or_create_install_id(state.options.roaming_folder);
  if (!install_id) return false;
  Report report = fill_error_report_header(state, Kind::panic, note->message);
  // The header was stamped with this run's time and log tail, so both are replaced with those of
  // the crash.
  report.at = format_rfc3339(UtcTime{note->at, 0}, UtcSuffix::z);
  report.log_tail = note->log_tail;
  report.install_id = *install_id;
  auto context = read_redacted_report_context(*state.sink);
  // Without the redaction context nothing is written, so no crash report reaches the disk before
  // finish_error_report has been applied to it.
  if (!context) return false;
  finish_error_report(report, context->redactions);
  auto written = write_panic_report(state.options.roaming_folder, Disk{report, note->at, std::nullopt});
  return written.has_value();
}

// The install roots an install ledger in `folder` names, in order of first
// appearance: the "root" of every record of its lists.
std::vector<std::string> install_ledger_roots(const stdfs::path& folder) {
  std::vector<std::string> roots;
  if (folder.empty()) return roots;
  auto bytes = log::read_diagnostics_file_capped(folder / "install_ledger.json", install_ledger_cap);
  if (!bytes) return roots;
  auto ledger = json::from_text<json::Value>(*bytes);
  if (!ledger || !ledger->is_object()) return roots;
  for (const char* list : {"entries", "created_dirs", "empty_dirs", "deferred_empty_dirs", "poe_localization"}) {
    const json::Value* records = ledger->as_object().find(list);
    if (records == nullptr || !records->is_array()) continue;
    for (const auto& record : records->as_array()) {
      const json::Value* root = record.is_object() ? record.as_object().find("root") : nullptr;
      if (root == nullptr || !root->is_string() || root->as_string().empty()) continue;
      // A linear search drops repeats and keeps the order: roots A, B, A give A, B. Records with a
      // missing, empty or non-text root were skipped above.
      if (std::find(roots.begin(), roots.end(), root->as_string()) == roots.end()) roots.push_back(root->as_string());
    }
  }
  return roots;
}

}  // namespace

void remember_install_ledger_roots(ReportsState& state) {
  if (!state.sink) return;
  // The ledger lives in the roaming folder; an older one may still be in
  // the local folder. Any failure to read one only leaves its roots out.
  for (const auto* folder : {&state.options.roaming_folder, &state.options.local_folder}) {
    for (const auto& root : install_ledger_roots(*folder)) log::remember_unique_name_ci(*state.sink, root);
  }
}

ReportsState::~ReportsState() {
  {
    // The flags change under the lock the waiter uses. Otherwise a loop that had just tested them
    // and was about to sleep could miss the notification.
    std::lock_guard lock(wake_lock);
    stopping = true;
    woken = true;
  }
  wake.notify_all();
  {
    // An exchange in flight is abandoned rather than waited for.
    std::lock_guard lock(inflight_lock);
    if (inflight) inflight->request_stop();
  }
  // The join has to be explicit. Members are destroyed in reverse order of declaration, so
  // `inflight` and its lock would be gone before the destructor of `loop` joined a thread that may
  // still use them.
  if (loop.joinable()) {
    loop.request_stop();
    loop.join();
  }
}

// fetch_add returns the old value, so adding one gives the number this call published: 4 becomes 5
// and 5 is returned, even when several threads call at once. The number moves before the exchange
// is stopped, so work woken by the stop already sees the new generation.
std::uint64_t ReportsState::bump_generation() {
  const std::uint64_t next = generation.fetch_add(1) + 1;
  std::lock_guard lock(inflight_lock);
  if (inflight) inflight->request_stop();
  return next;
}

// Setting `woken` together with the notification lets a loop that is busy at this moment find the
// request when it next tests the flag.
void ReportsState::wake_uploader() {
  {
    std::lock_guard lock(wake_lock);
    woken = true;
  }
  wake.notify_all();
}

std::string report_channel(std::string_view app_identifier) {
  if (app_identifier == "com.ridod.tidewell") return "stable";
  // The comparison is case-sensitive, so "x.RC" gives "test", as does an empty identifier.
  if (app_identifier.size() >= 3 && app_identifier.ends_with(".rc")) return "rc";
  return "test";
}

std::int64_t unix_now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(platform::wall_now().time_since_epoch()).count();
}

std::uint64_t unix_now_nanos() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(platform::wall_now().time_since_epoch()).count();
  // A clock before 1970 gives 0 instead of wrapping to a huge number. previous_window then refuses
  // any stored start, since 0 lies before it.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

stdfs::path running_marker_path(const stdfs::path& roaming_folder) { return roaming_folder / "logs" / "running.json"; }

// Leaves `install_id` unset for the caller to fill, and leaves `log_tail` unset when there is no
// sink or the tail is empty.
Report fill_error_report_header(const ReportsState& state, Kind kind, std::string message) {
  Report r;
  r.schema = 1;
  r.app = std::string(program_app_id);
  r.version = state.options.version;
  r.commit = state.options.commit;
  r.channel = state.channel;
  r.os = Os{state.options.os_version, state.options.os_arch};
  r.kind = kind;
  r.message = std::move(message);
  r.at = format_rfc3339(UtcTime{unix_now_seconds(), 0}, UtcSuffix::z);
  r.occurrences = 1;
  if (state.sink) {
    std::string tail = state.sink->tail();
    if (!tail.empty()) r.log_tail = std::move(tail);
  }
  return r;
}

Result<bool, std::string> read_report_settings(const stdfs::path& roaming_folder) {
  const stdfs::path file = settings_path(roaming_folder);
  if (!platform::metadata_follow(file)) return true;
  auto bytes = log::read_diagnostics_file_capped(file, small_file_cap);
  if (!bytes) return fail(std::move(bytes).error());
  auto read = json::from_text<SettingsFile>(*bytes);
  if (!read) return fail(std::string(report_settings_invalid_text));
  return read->enabled;
}

Result<std::string, std::string> load_or_create_install_id(const stdfs::path& roaming_folder) {
  return log::load_or_create_install_id(roaming_folder);
}

// A failed HTTP client or log sink ends start-up with an error. Trouble with the settings, queue,
// window file or clean-up instead yields a state with reporting off, so the program can still
// start.
Result<std::unique_ptr<ReportsState>, std::string> create_reports_state(ReportsOptions options) {
  auto state = std::make_unique<ReportsState>();
  state->options = std::move(options);
  // Refers to the copy inside the state, because `options` has been moved from by now.
  const stdfs::path& roaming = state->options.roaming_folder;
  state->channel = report_channel(state->options.app_identifier);

  auto client = http::Client::create(report_upload_profile());
  if (!client) return fail(std::string(report_transport_init_failed_text));
  state->client.emplace(std::move(*client));

  bool available = false;
  // An unset callback counts as the feature being off.
  if (state->options.feature_available) available = state->options.feature_available();
  // Settings that cannot be read or parsed count as off here, while a missing file counts as on.
  const bool enabled = read_report_settings(roaming).value_or(false);
  state->enabled = enabled;

  const std::uint64_t now_ns = unix_now_nanos();
  // Preset to now, so a window that does not go on starts at this moment. If either flag is off,
  // the stored window is not even read.
  std::uint64_t since = now_ns;
  const bool continues = available && enabled && previous_window(collection_path(roaming), now_ns, since);
  state->since = since;

  // The sink: the process's own when it serves this folder, else a new one.
  auto installed = log::installed_log_sink_shared();
  if (installed && installed->logs_folder() == roaming / "logs") {
    discard_stale_panic_record(*installed, unix_now_seconds());
    state->sink = std::move(installed);
  } else {
    auto sink = open_log_sink_state(roaming, unix_now_seconds());
    if (!sink) return fail(std::move(sink).error());
    state->sink = std::move(*sink);
  }

  // Has to run before the queue opens, or panic.json would not be there to be taken in.
  const bool crash_filed = continues && file_previous_crash(*state, enabled && available);
  // Passing false keeps the last-panic record but files no report, since the window that crash
  // belonged to is over.
  if (!continues) (void)file_previous_crash(*state, false);

  auto queue = open_report_queue(roaming, continues ? WindowContinues::yes : WindowContinues::no,
                                 unix_now_seconds());
  if (queue) {
    state->queue = std::move(*queue);
  } else {
    // An empty book on the same folder gives the clean-up below something to work on, while
    // `queue_usable` makes start-up leave `active` off.
    state->queue = ReportQueue{roaming / "reports", {}};
    state->queue_usable = false;
  }
  state->active = state->queue_usable && available;

  // Leftovers survive only if the window goes on and the queue opened. If they cannot be cleared,
  // reporting stays off, so reports from an earlier window are not sent under this one.
  if (!(continues && state->active && enabled)) {
    if (!clean_up_disabled_reports(*state)) state->active = false;
  }
  // If the window cannot be recorded, reporting is turned off, because the next start would have
  // no matching file to judge this run's reports by.
  if (!write_collection_state(*state, state->active && enabled, state->since)) state->active = false;
  // Comes after the clean-up, which empties the cached identifier.
  if (state->reporting_on()) {
    if (auto id = load_or_create_install_id(roaming)) {
      std::unique_lock lock(state->install_id_lock);
      state->install_id = *id;
    }
  }
  // The names are registered before the unclean-exit report is built below, so they are already
  // known when it is finished.
  remember_install_ledger_roots(*state);
  if (state->options.names_to_hide) {
    for (const auto& name : state->options.names_to_hide()) log::remember_unique_name_ci(*state->sink, name);
  }

  {
    std::lock_guard feature(state->feature_lock);
    const stdfs::path marker = running_marker_path(roaming);
    bool marker_failed = false;
    if (platform::metadata_follow(marker)) {
      // Taken before the unclean-exit line is appended, so the excerpt shows the log as it stood
      // without that line.
      const std::string excerpt = recent_log_excerpt(*state->sink, unix_now_seconds());
      const bool was_reporting = marker_reporting(marker);
      append_state_line(*state, "uncleanExit: " + std::string(unclean_exit_message));
      // A report needs reporting on in both runs and no crash report already filed for the same
      // exit.
      if (state->reporting_on() && was_reporting && !crash_filed) {
        Report report = fill_error_report_header(*state, Kind::unclean_exit, std::string(unclean_exit_message));
        report.log_tail = excerpt.empty() ? std::nullopt : std::optional(excerpt);
        // When the report is not admitted, the old marker is left in place, so the next start
        // finds it and can try again.
        if (!admit_error_report(*state, std::move(report), std::nullopt)) marker_failed = true;
      }
    }
    if (!marker_failed && !write_marker(*state, state->reporting_on())) marker_failed = true;
    if (marker_failed) {
      append_state_line(*state, "[reports] running marker unavailable");
    } else if (!state->reporting_on() && !clean_up_disabled_reports(*state)) {
      append_state_line(*state, "[reports] disabled report cleanup unavailable");
    }
  }
  return state;
}

namespace {
std::mutex& init_lock() {
  static std::mutex lock;
  return lock;
}
std::unique_ptr<ReportsState>& state_cell() {
  static std::unique_ptr<ReportsState> cell;
  return cell;
}
std::atomic<ReportsState*>& published_state() {
  static std::atomic<ReportsState*> published{nullptr};
  return published;
}
}  // namespace

ReportsState* installed_reports_state() noexcept { return published_state().load(); }

Result<void, std::string> init_reports(ReportsOptions options) {
  std::lock_guard guard(init_lock());
  // Checked under the lock, so two callers at once build one state. A failed creation publishes
  // nothing, and a later call may try again.
  if (installed_reports_state() != nullptr) return ok;
  // Copied out before `options` is moved into the state on the next line.
  const UploadLoop loop = options.upload_loop;
  auto state = RIDOD_TRY(create_reports_state(std::move(options)));
  ReportsState* raw = state.get();
  // Published for the rest of the process: the crash capture and the
  // upload loop hold it, so it is never destroyed while the program runs.
  state_cell() = std::move(state);
  // Stored after the cell owns the object, so readers, which take no lock, see either null or a
  // fully built state.
  published_state().store(raw);
  if (loop == UploadLoop::on) start_report_uploader(*raw);
  return ok;
}

Result<Settings, std::string> reports_settings_get(const ReportsState* state) {
  if (state == nullptr) return fail(std::string(reports_not_initialised_text));
  // `available` carries the live `active` flag, so it is also false when the switch is on but the
  // queue or a clean-up failed at start.
  return Settings{state->enabled.load(), state->active.load()};
}

Result<Settings, std::string> reports_settings_set(ReportsState* state, bool value) {
  if (state == nullptr) return fail(std::string(reports_not_initialised_text));
  std::lock_guard settings(state->settings_lock);
  // Collection stops and the exchange in flight is abandoned before any file changes. Every
  // failure below returns with `enabled` still false in memory, whatever value was asked for.
  const bool old_enabled = state->enabled.exchange(false);
  state->bump_generation();
  auto apply = [&]() -> Result<void, std::string> {
    std::lock_guard feature(state->feature_lock);
    const stdfs::path& roaming = state->options.roaming_folder;
    // Read before the file is overwritten, since the identifier is removed only on a change from
    // on to off.
    const auto old_file = read_report_settings(roaming);
    RIDOD_TRY_VOID(log::write_diagnostics_file_atomically(settings_path(roaming),
                                                          "{\"enabled\":" + bool_text(value) + "}"));
    // Asking for on while both flags are on keeps the queue and the window. Any other case, such
    // as off to on, clears them and starts a new window.
    if (!(value && old_enabled && state->active.load())) {
      auto cleaned = clean_up_disabled_reports(*state);
      Result<void, std::string> removed = ok;
      // Tried even if the clean-up failed, so one error does not keep the other step from running.
      // The errors are returned afterwards, the clean-up's first.
      if (!value && old_file && *old_file) removed = log::remove_install_id(roaming);
      if (!cleaned) return cleaned;
      if (!removed) return removed;
      log::clear_log_tail(*state->sink);
      state->since = unix_now_nanos();
    }
    RIDOD_TRY_VOID(write_collection_state(*state, value && state->active.load(), state->since.load()));
    // Set once the window file is written, so collection does not start under an unrecorded
    // window.
    state->enabled = value;
    // The marker may hold the reporting flag from before the change, which would mislead the next
    // start.
    if (platform::metadata_follow(running_marker_path(roaming))) RIDOD_TRY_VOID(remove_running_marker(*state));
    return ok;
  };
  auto applied = apply();
  // The loop is woken after a failure too, because the flag and generation have changed either
  // way.
  state->wake_uploader();
  if (!applied) return fail(std::move(applied).error());
  return Settings{value, state->active.load()};
}

bool set_reports_feature_enabled(ReportsState* state, bool on) {
  if (state == nullptr) return false;
  std::lock_guard feature(state->feature_lock);
  // Repeating the current value does nothing, so the queue and window survive it.
  if (on == state->active.load()) return on;
  state->active = false;
  state->bump_generation();
  auto steps = [&]() -> Result<void, std::string> {
    // Recorded as inactive before the clean-up begins. If the process dies halfway, the next start
    // refuses the window and clears the rest itself.
    RIDOD_TRY_VOID(write_collection_state(*state, false, state->since.load()));
    RIDOD_TRY_VOID(clean_up_disabled_reports(*state));
    log::clear_log_tail(*state->sink);
    state->since = unix_now_nanos();
    RIDOD_TRY_VOID(write_collection_state(*state, on && state->enabled.load(), state->since.load()));
    // A failure in any step above leaves the flag false, so a caller that asked for on gets false
    // back. A failed marker removal below does not undo the switch.
    state->active = on;
    if (platform::metadata_follow(running_marker_path(state->options.roaming_folder))) {
      RIDOD_TRY_VOID(remove_running_marker(*state));
    }
    state->wake_uploader();
    return ok;
  };
  if (auto done = steps(); !done) log::write_log_line("[reports] feature cleanup failed: " + done.error());
  return state->active.load();
}

// Announces the flag as it ended up, not as requested, and does so even when nothing changed. A
// null state is announced as false.
bool apply_reports_feature_switch(ReportsState* state, bool on, const FeatureAnnouncer& announce) {
  const bool active = set_reports_feature_enabled(state, on);
  if (announce) announce(active);
  return active;
}

Result<void, std::string> write_running_marker(const ReportsState& state) {
  return write_marker(state, state.reporting_on());
}

Result<void, std::string> remove_running_marker(const ReportsState& state) {
  const stdfs::path marker = running_marker_path(state.options.roaming_folder);
  RIDOD_TRY_VOID(log::check_diagnostics_path(marker));
  // A marker that is already gone counts as removed, so calling this twice is harmless.
  if (auto removed = platform::remove_file(marker); !removed && !removed.error().is_not_found()) {
    return fail(removed.error().display());
  }
  return ok;
}

// Runs the remaining steps after one fails, so as much as possible is removed, and reports a
// single error at the end. Callers must not hold the reports, queue or identifier lock.
Result<void, std::string> clean_up_disabled_reports(ReportsState& state) {
  std::lock_guard reports(state.reports_lock);
  bool failed = false;
  {
    std::unique_lock id(state.install_id_lock);
    state.install_id.reset();
  }
  const stdfs::path panic = state.options.roaming_folder / "reports" / "panic.json";
  if (log::check_diagnostics_path(panic)) {
    // Looks at the entry itself without following links, and removes it only if it is a regular
    // file. A missing file is no failure.
    auto status = platform::metadata_no_follow(panic);
    if (status && status->is_regular() && !platform::remove_file(panic)) failed = true;
  }
  {
    std::lock_guard queue(state.queue_lock);
    if (!clear_report_queue(state.queue)) failed = true;
  }
  if (!discard_tool_reports(state.options.local_folder)) failed = true;
  if (failed) return fail(std::string(report_cleanup_failed_text));
  return ok;
}

// The marker goes last, so a process that dies during the final upload is still seen as an unclean
// exit at the next start.
void flush_reports_before_exit(ReportsState& state) {
  upload_error_reports(state, std::chrono::seconds(2));
  state.closing = true;
  (void)remove_running_marker(state);
}

Result<std::vector<json::Value>, std::string> read_recent_reports(ReportsState* state,
                                                                  const stdfs::path& roaming_folder,
                                                                  std::size_t limit) {
  std::vector<json::Value> out;
  // Paths are compared as written, so another spelling of the same folder yields an empty list,
  // not an error.
  if (state == nullptr || state->options.roaming_folder != roaming_folder) return out;
  std::lock_guard reports(state->reports_lock);
  // Tested under the lock the clean-up holds. A switch-off clears its flag before taking that
  // lock, so a reader that waited for it finds reporting off.
  if (!state->reporting_on()) return out;
  std::lock_guard queue(state->queue_lock);
  for (const Report& report : take_newest_queued_reports(state->queue, limit)) out.push_back(report_to_value(report));
  return out;
}

}  // namespace ridod::reports


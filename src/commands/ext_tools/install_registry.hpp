// The install registry: the one place that knows which tool installs run,
// which block-page tool operations are under way and which tool starts are
// in flight, so that nothing touching a tool's files or processes collides
// with anything else, and so that the program's exit can stop what may be
// stopped and wait for what may not.
//
// What it promises:
// - one install per tool at a time; none while the game runtime's work
//   (the reserved id "@game-runtime") is registered, and the game runtime
//   only while no install runs;
// - every registration is a guard that undoes itself on every path;
// - once `closing` is set (the exit began) nothing new registers or
//   starts; a start and the beginning of the exit never overlap (a start
//   holds the `closing` lock for its whole length);
// - a stop request (pause or exit) is one atomic byte, set once and never
//   cleared; stage "install" is the point of no return: a running
//   installer is never stopped, the exit waits for it;
// - an install the exit paused while it downloads leaves a resume marker
//   (tools/<id>/resume-on-open, the package digest as its only content),
//   so the next start can continue it; a user's pause deletes the marker.
//
// Lock order, never reversed: closing, installs, operations, launches; a
// task's stage before its resume record.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "content_rules/tools_manifest.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "core/transfer/control.hpp"

namespace ridod::ext_tools {

inline constexpr std::string_view game_runtime_registry_id = "@game-runtime";

enum class Stage : std::uint8_t { download = 0, verify = 1, install = 2 };
std::string_view stage_word(Stage stage);

enum class InstallMode : std::uint8_t { install, update };
std::string_view install_mode_word(InstallMode mode);

struct ToolInstallSnapshot {
  std::string target_version;
  InstallMode mode = InstallMode::install;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  Stage stage = Stage::download;
  friend bool operator==(const ToolInstallSnapshot&, const ToolInstallSnapshot&) = default;
};

struct ResumeRecord {
  std::string name;
  std::filesystem::path marker_path;
  std::string installer_sha256;
};

// {"id","stage","done","total"}, the "ext-tool-install" event.
json::Value install_progress_value(std::string_view id, Stage stage, std::uint64_t done, std::uint64_t total);

// The failure of a tool install, tagged by "kind".
enum class InstallErrorKind : std::uint8_t {
  unavailable,
  busy,
  paused,
  download,
  disk_full,
  hash_mismatch,
  bad_signature,
  install_failed,
  install_incomplete,
};
struct ToolInstallError {
  InstallErrorKind kind = InstallErrorKind::unavailable;
  std::string raw;                  // download, badSignature, installFailed
  std::optional<std::int32_t> code;  // installFailed (may be none), installIncomplete
  std::string drive;                 // diskFull
  std::uint64_t need = 0;
  std::uint64_t free = 0;
  static ToolInstallError of(InstallErrorKind kind, std::string raw = {}) { return {kind, std::move(raw), {}, {}, 0, 0}; }
  friend bool operator==(const ToolInstallError&, const ToolInstallError&) = default;
};
std::string_view install_error_kind_word(InstallErrorKind kind);
json::Value install_error_value(const ToolInstallError& error);

// What an install ended with: the installed version or the failure.
using InstallOutcome = Result<std::string, ToolInstallError>;

enum class RegistryRefusal : std::uint8_t { busy, paused };

class ToolInstallRegistry;

class ToolInstallTask {
public:
  explicit ToolInstallTask(std::optional<std::shared_future<InstallOutcome>> outcome) : outcome_(std::move(outcome)) {}

  // The stop byte the download and the file check read.
  const transfer::DownloadControl& stop() const { return stop_; }
  bool stop_requested() const { return stop_.load() != 0; }
  Stage stage() const;
  std::optional<ToolInstallSnapshot> snapshot() const;
  void write_snapshot(ToolInstallSnapshot snapshot);
  // Updates done, total and stage of an existing snapshot.
  void update_snapshot(Stage stage, std::uint64_t done, std::uint64_t total);
  const std::optional<std::shared_future<InstallOutcome>>& outcome() const { return outcome_; }

private:
  friend class ToolInstallRegistry;
  transfer::DownloadControl stop_;
  mutable std::mutex stage_mutex_;
  Stage stage_ = Stage::download;
  mutable std::mutex resume_mutex_;
  std::optional<ResumeRecord> resume_;
  mutable std::mutex snapshot_mutex_;
  std::optional<ToolInstallSnapshot> snapshot_;
  std::optional<std::shared_future<InstallOutcome>> outcome_;
};

// Removes the install from the registry when dropped.
class InstallRegistration {
public:
  InstallRegistration() = default;
  InstallRegistration(std::shared_ptr<ToolInstallRegistry> registry, std::string id,
                      std::shared_ptr<ToolInstallTask> task)
      : registry_(std::move(registry)), id_(std::move(id)), task_(std::move(task)) {}
  InstallRegistration(InstallRegistration&& other) noexcept = default;
  InstallRegistration& operator=(InstallRegistration&& other) noexcept;
  InstallRegistration(const InstallRegistration&) = delete;
  InstallRegistration& operator=(const InstallRegistration&) = delete;
  ~InstallRegistration();

  const std::string& id() const { return id_; }
  const std::shared_ptr<ToolInstallTask>& task() const { return task_; }

private:
  void release();
  std::shared_ptr<ToolInstallRegistry> registry_;
  std::string id_;
  std::shared_ptr<ToolInstallTask> task_;
};

// A block-page operation's slot; dropped, it frees the id.
class OperationGuard {
public:
  OperationGuard() = default;
  OperationGuard(std::shared_ptr<ToolInstallRegistry> registry, std::string id,
                 std::optional<std::shared_future<InstallOutcome>> joined)
      : registry_(std::move(registry)), id_(std::move(id)), joined_(std::move(joined)) {}
  OperationGuard(OperationGuard&&) noexcept = default;
  OperationGuard& operator=(OperationGuard&&) noexcept;
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  ~OperationGuard();
  const std::string& id() const { return id_; }
  const std::optional<std::shared_future<InstallOutcome>>& joined() const { return joined_; }

private:
  void release();
  std::shared_ptr<ToolInstallRegistry> registry_;
  std::string id_;
  std::optional<std::shared_future<InstallOutcome>> joined_;
};

// One start of a tool in flight; dropped, the count goes down.
class LaunchGuard {
public:
  LaunchGuard() = default;
  LaunchGuard(std::shared_ptr<ToolInstallRegistry> registry, std::string id)
      : registry_(std::move(registry)), id_(std::move(id)) {}
  LaunchGuard(LaunchGuard&&) noexcept = default;
  LaunchGuard& operator=(LaunchGuard&&) noexcept;
  LaunchGuard(const LaunchGuard&) = delete;
  LaunchGuard& operator=(const LaunchGuard&) = delete;
  ~LaunchGuard();

private:
  void release();
  std::shared_ptr<ToolInstallRegistry> registry_;
  std::string id_;
};

enum class JoinInstall : std::uint8_t { no, yes };

// Writes a resume marker at the exit (the file, its content); a failure is
// the text logged.
using MarkerWriter = std::function<Result<void, std::string>(const std::filesystem::path&, std::string_view)>;

class ToolInstallRegistry : public std::enable_shared_from_this<ToolInstallRegistry> {
public:
  static std::shared_ptr<ToolInstallRegistry> create();

  Result<InstallRegistration, RegistryRefusal> register_install_task(
      const std::string& id, const OperationGuard* own_operation,
      std::optional<std::shared_future<InstallOutcome>> outcome);
  struct BegunInstall {
    InstallRegistration registration;
    std::promise<InstallOutcome> outcome;
  };
  Result<BegunInstall, RegistryRefusal> begin_install_task(const std::string& id);
  Result<OperationGuard, RegistryRefusal> begin_tool_operation(const std::string& id, JoinInstall join);

  bool is_tool_busy(const std::string& id) const;
  // An install of exactly this id is registered.
  bool is_installing(const std::string& id) const;
  bool is_tool_operation_active(const std::string& id) const;
  bool any_install_running() const;
  bool is_game_runtime_installing() const;
  std::optional<ToolInstallSnapshot> install_snapshot(const std::string& id) const;

  // Refused with `paused` once closing or stopped.
  Result<void, RegistryRefusal> set_install_stage(ToolInstallTask& task, Stage stage) const;
  Result<void, RegistryRefusal> set_resume_record(ToolInstallTask& task, ResumeRecord record) const;

  bool pause_install_by_id(const std::string& id);
  // Sorted names of the installs that run their installer, or `busy`.
  Result<std::vector<std::string>, RegistryRefusal> begin_exit_pause_installs(const MarkerWriter& write_marker,
                                                                             const std::function<void(std::string)>& log);
  bool close_registry_if_idle();
  void reopen_registry();
  bool is_closing() const;

  // Runs `start` under the `closing` lock when no collision forbids it.
  // Launch admission counts one start of `id` in flight until the guard
  // is dropped, whether the start succeeded or not.
  template <class Start>
  auto start_tool_launch_process(const std::string& id, Start&& start)
      -> Result<std::pair<decltype(start()), LaunchGuard>, RegistryRefusal> {
    std::lock_guard closing(closing_mutex_);
    if (closing_ || is_tool_busy(id) || is_tool_busy(std::string(game_runtime_registry_id)))
      return fail(RegistryRefusal::busy);
    auto started = start();
    count_launch(id);
    return std::pair{std::move(started), LaunchGuard(shared_from_this(), id)};
  }
  // The uncounted admission of a diagnostics start.
  template <class Start>
  auto start_tool_diagnostics_process(const std::string& id, Start&& start) -> Result<decltype(start()), RegistryRefusal> {
    std::lock_guard closing(closing_mutex_);
    if (closing_ || is_tool_busy(id) || is_tool_busy(std::string(game_runtime_registry_id)))
      return fail(RegistryRefusal::busy);
    return start();
  }
  // A block-page open's start: the caller holds the tool's operation slot.
  template <class Start>
  auto start_tool_process_for_open(const InstallRegistration* ran_first, Start&& start)
      -> Result<decltype(start()), RegistryRefusal> {
    std::lock_guard closing(closing_mutex_);
    if (closing_) return fail(RegistryRefusal::paused);
    if (is_tool_busy(std::string(game_runtime_registry_id))) return fail(RegistryRefusal::busy);
    if (ran_first != nullptr && ran_first->task() && ran_first->task()->stop_requested())
      return fail(RegistryRefusal::paused);
    return start();
  }
  std::uint64_t launches_in_flight(const std::string& id) const;

  // Waits until an install leaves the registry or `timeout` passes; a
  // signal sent while nobody waited is kept for the next wait.
  void wait_installs_changed(std::chrono::milliseconds timeout);

private:
  friend class InstallRegistration;
  friend class OperationGuard;
  friend class LaunchGuard;
  ToolInstallRegistry() = default;
  void count_launch(const std::string& id);
  void remove_install(const std::string& id, const ToolInstallTask* task);
  void remove_operation(const std::string& id);
  void remove_launch(const std::string& id);

  mutable std::mutex closing_mutex_;
  bool closing_ = false;
  mutable std::mutex installs_mutex_;
  std::map<std::string, std::shared_ptr<ToolInstallTask>> installs_;
  mutable std::mutex operations_mutex_;
  std::set<std::string> operations_;
  mutable std::mutex launches_mutex_;
  std::map<std::string, std::uint64_t> launches_;
  std::mutex changed_mutex_;
  std::condition_variable changed_;
  bool changed_permit_ = false;
};

// tools/<id>/resume-on-open under `folder`.
std::filesystem::path resume_marker_path(const std::filesystem::path& folder, std::string_view id);
// Listed, with a package, and a marker (at most 64 bytes) holding the
// package digest ignoring ASCII case.
bool resume_marker_matches(const std::filesystem::path& data_folder, const content_rules::ToolEntry& entry);

// Leading v/V stripped, cut at the first '-' or '+', exactly three
// decimal parts that fit in 64 bits.
struct ToolVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const ToolVersion&) const = default;
};
std::optional<ToolVersion> parse_tool_version(std::string_view text);

// silentArgs (else "/S") without any "/update", then "/UPDATE" when the
// installed version is known and lower than the package's.
std::vector<std::string> installer_arguments(const content_rules::PackageInfo& package,
                                             const std::optional<std::string>& installed_version);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace ridod::ext_tools

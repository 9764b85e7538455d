#include "commands/ext_tools/install_registry.hpp"

#include <algorithm>
#include <charconv>

#include "core/log/diagnostics_files.hpp"

namespace ridod::ext_tools {

std::string_view stage_word(Stage stage) {
  switch (stage) {
    case Stage::download: return "download";
    case Stage::verify: return "verify";
    case Stage::install: return "install";
  }
  return "download";
}

std::string_view install_mode_word(InstallMode mode) { return mode == InstallMode::update ? "update" : "install"; }

json::Value install_progress_value(std::string_view id, Stage stage, std::uint64_t done, std::uint64_t total) {
  json::Object out;
  out.insert_or_assign("id", json::Value(std::string(id)));
  out.insert_or_assign("stage", json::Value(std::string(stage_word(stage))));
  out.insert_or_assign("done", json::Value(done));
  out.insert_or_assign("total", json::Value(total));
  return json::Value(std::move(out));
}

std::string_view install_error_kind_word(InstallErrorKind kind) {
  switch (kind) {
    case InstallErrorKind::unavailable: return "unavailable";
    case InstallErrorKind::busy: return "busy";
    case InstallErrorKind::paused: return "paused";
    case InstallErrorKind::download: return "download";
    case InstallErrorKind::disk_full: return "diskFull";
    case InstallErrorKind::hash_mismatch: return "hashMismatch";
    case InstallErrorKind::bad_signature: return "badSignature";
    case InstallErrorKind::install_failed: return "installFailed";
    case InstallErrorKind::install_incomplete: return "installIncomplete";
  }
  return "unavailable";
}

json::Value install_error_value(const ToolInstallError& error) {
  json::Object out;
  out.insert_or_assign("kind", json::Value(std::string(install_error_kind_word(error.kind))));
  switch (error.kind) {
    case InstallErrorKind::download:
    case InstallErrorKind::bad_signature:
      out.insert_or_assign("raw", json::Value(error.raw));
      break;
    case InstallErrorKind::disk_full:
      out.insert_or_assign("drive", json::Value(error.drive));
      out.insert_or_assign("need", json::Value(error.need));
      out.insert_or_assign("free", json::Value(error.free));
      break;
    case InstallErrorKind::install_failed:
      out.insert_or_assign("code", error.code ? json::Value(static_cast<std::int64_t>(*error.code)) : json::Value());
      out.insert_or_assign("raw", json::Value(error.raw));
      break;
    case InstallErrorKind::install_incomplete:
      out.insert_or_assign("code", json::Value(static_cast<std::int64_t>(error.code.value_or(0))));
      break;
    default:
      break;
  }
  return json::Value(std::move(out));
}

// ---- task

Stage ToolInstallTask::stage() const {
  std::lock_guard lock(stage_mutex_);
  return stage_;
}

std::optional<ToolInstallSnapshot> ToolInstallTask::snapshot() const {
  std::lock_guard lock(snapshot_mutex_);
  return snapshot_;
}

void ToolInstallTask::write_snapshot(ToolInstallSnapshot snapshot) {
  std::lock_guard lock(snapshot_mutex_);
  snapshot_ = std::move(snapshot);
}

void ToolInstallTask::update_snapshot(Stage stage, std::uint64_t done, std::uint64_t total) {
  std::lock_guard lock(snapshot_mutex_);
  if (!snapshot_) return;
  snapshot_->stage = stage;
  snapshot_->done_bytes = done;
  snapshot_->total_bytes = total;
}

// ---- guards

InstallRegistration& InstallRegistration::operator=(InstallRegistration&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    id_ = std::move(other.id_);
    task_ = std::move(other.task_);
  }
  return *this;
}
InstallRegistration::~InstallRegistration() { release(); }
void InstallRegistration::release() {
  if (registry_) registry_->remove_install(id_, task_.get());
  registry_.reset();
}

OperationGuard& OperationGuard::operator=(OperationGuard&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    id_ = std::move(other.id_);
    joined_ = std::move(other.joined_);
  }
  return *this;
}
OperationGuard::~OperationGuard() { release(); }
void OperationGuard::release() {
  if (registry_) registry_->remove_operation(id_);
  registry_.reset();
}

LaunchGuard& LaunchGuard::operator=(LaunchGuard&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    id_ = std::move(other.id_);
  }
  return *this;
}
LaunchGuard::~LaunchGuard() { release(); }
void LaunchGuard::release() {
  if (registry_) registry_->remove_launch(id_);
  registry_.reset();
}

// ---- registry

std::shared_ptr<ToolInstallRegistry> ToolInstallRegistry::create() {
  return std::shared_ptr<ToolInstallRegistry>(new ToolInstallRegistry());
}

Result<InstallRegistration, RegistryRefusal> ToolInstallRegistry::register_install_task(
    const std::string& id, const OperationGuard* own_operation,
    std::optional<std::shared_future<InstallOutcome>> outcome) {
  std::lock_guard closing(closing_mutex_);
  if (closing_) return fail(RegistryRefusal::busy);
  std::lock_guard installs(installs_mutex_);
  if (!installs_.empty() && (installs_.contains(id) || installs_.contains(std::string(game_runtime_registry_id)) ||
                             id == game_runtime_registry_id))
    return fail(RegistryRefusal::busy);
  if (own_operation == nullptr || own_operation->id() != id) {
    std::lock_guard operations(operations_mutex_);
    if (operations_.contains(id)) return fail(RegistryRefusal::busy);
  }
  auto task = std::make_shared<ToolInstallTask>(std::move(outcome));
  installs_.emplace(id, task);
  return InstallRegistration(shared_from_this(), id, std::move(task));
}

Result<ToolInstallRegistry::BegunInstall, RegistryRefusal> ToolInstallRegistry::begin_install_task(
    const std::string& id) {
  std::promise<InstallOutcome> promise;
  auto registration = register_install_task(id, nullptr, promise.get_future().share());
  if (!registration) return fail(registration.error());
  return BegunInstall{std::move(*registration), std::move(promise)};
}

Result<OperationGuard, RegistryRefusal> ToolInstallRegistry::begin_tool_operation(const std::string& id,
                                                                                  JoinInstall join) {
  std::lock_guard closing(closing_mutex_);
  std::lock_guard installs(installs_mutex_);
  std::lock_guard operations(operations_mutex_);
  if (closing_ || operations_.contains(id)) return fail(RegistryRefusal::busy);
  {
    std::lock_guard launches(launches_mutex_);
    if (launches_.contains(id)) return fail(RegistryRefusal::busy);
  }
  std::optional<std::shared_future<InstallOutcome>> joined;
  if (auto it = installs_.find(id); it != installs_.end()) {
    if (join != JoinInstall::yes || !it->second->outcome()) return fail(RegistryRefusal::busy);
    joined = *it->second->outcome();
  }
  operations_.insert(id);
  return OperationGuard(shared_from_this(), id, std::move(joined));
}

bool ToolInstallRegistry::is_tool_busy(const std::string& id) const {
  {
    std::lock_guard installs(installs_mutex_);
    if (installs_.contains(id)) return true;
  }
  std::lock_guard operations(operations_mutex_);
  return operations_.contains(id);
}

bool ToolInstallRegistry::is_installing(const std::string& id) const {
  std::lock_guard installs(installs_mutex_);
  return installs_.contains(id);
}

bool ToolInstallRegistry::is_tool_operation_active(const std::string& id) const {
  std::lock_guard operations(operations_mutex_);
  return operations_.contains(id);
}

bool ToolInstallRegistry::any_install_running() const {
  std::lock_guard installs(installs_mutex_);
  return !installs_.empty();
}

bool ToolInstallRegistry::is_game_runtime_installing() const {
  std::lock_guard installs(installs_mutex_);
  return installs_.contains(std::string(game_runtime_registry_id));
}

std::optional<ToolInstallSnapshot> ToolInstallRegistry::install_snapshot(const std::string& id) const {
  std::shared_ptr<ToolInstallTask> task;
  {
    std::lock_guard installs(installs_mutex_);
    auto it = installs_.find(id);
    if (it == installs_.end()) return std::nullopt;
    task = it->second;
  }
  return task->snapshot();
}

Result<void, RegistryRefusal> ToolInstallRegistry::set_install_stage(ToolInstallTask& task, Stage stage) const {
  std::lock_guard closing(closing_mutex_);
  if (closing_) return fail(RegistryRefusal::paused);
  std::lock_guard lock(task.stage_mutex_);
  if (task.stop_requested()) return fail(RegistryRefusal::paused);
  task.stage_ = stage;
  return ok;
}

Result<void, RegistryRefusal> ToolInstallRegistry::set_resume_record(ToolInstallTask& task,
                                                                     ResumeRecord record) const {
  std::lock_guard closing(closing_mutex_);
  if (closing_ || task.stop_requested()) return fail(RegistryRefusal::paused);
  std::lock_guard lock(task.resume_mutex_);
  task.resume_ = std::move(record);
  return ok;
}

bool ToolInstallRegistry::pause_install_by_id(const std::string& id) {
  std::lock_guard installs(installs_mutex_);
  auto it = installs_.find(id);
  if (it == installs_.end()) return false;
  ToolInstallTask& task = *it->second;
  std::lock_guard stage(task.stage_mutex_);
  if (task.stage_ == Stage::install) return false;
  task.stop_.pause();
  std::lock_guard resume(task.resume_mutex_);
  if (task.resume_) {
    std::error_code ignored;
    std::filesystem::remove(task.resume_->marker_path, ignored);
  }
  return true;
}

Result<std::vector<std::string>, RegistryRefusal> ToolInstallRegistry::begin_exit_pause_installs(
    const MarkerWriter& write_marker, const std::function<void(std::string)>& log) {
  std::lock_guard closing(closing_mutex_);
  std::lock_guard installs(installs_mutex_);
  if (closing_ || installs_.contains(std::string(game_runtime_registry_id))) return fail(RegistryRefusal::busy);
  closing_ = true;
  std::vector<std::string> names;
  for (auto& [id, task] : installs_) {
    std::lock_guard stage(task->stage_mutex_);
    std::lock_guard resume(task->resume_mutex_);
    if (task->stage_ == Stage::install) {
      names.push_back(task->resume_ ? task->resume_->name : id);
      continue;
    }
    if (task->stop_requested()) continue;
    task->stop_.pause();
    if (task->resume_ && write_marker) {
      if (auto written = write_marker(task->resume_->marker_path, task->resume_->installer_sha256); !written && log) {
        log("[ridod-tidewell] could not queue tool resume id=" + id + ": " + written.error());
      }
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool ToolInstallRegistry::close_registry_if_idle() {
  std::lock_guard closing(closing_mutex_);
  std::lock_guard installs(installs_mutex_);
  if (!installs_.empty()) return false;
  closing_ = true;
  return true;
}

void ToolInstallRegistry::reopen_registry() {
  std::lock_guard closing(closing_mutex_);
  closing_ = false;
}

bool ToolInstallRegistry::is_closing() const {
  std::lock_guard closing(closing_mutex_);
  return closing_;
}

std::uint64_t ToolInstallRegistry::launches_in_flight(const std::string& id) const {
  std::lock_guard launches(launches_mutex_);
  auto it = launches_.find(id);
  return it == launches_.end() ? 0 : it->second;
}

void ToolInstallRegistry::wait_installs_changed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(changed_mutex_);
  changed_.wait_for(lock, timeout, [this] { return changed_permit_; });
  changed_permit_ = false;
}

void ToolInstallRegistry::count_launch(const std::string& id) {
  std::lock_guard launches(launches_mutex_);
  ++launches_[id];
}

void ToolInstallRegistry::remove_install(const std::string& id, const ToolInstallTask* task) {
  {
    std::lock_guard installs(installs_mutex_);
    auto it = installs_.find(id);
    if (it != installs_.end() && it->second.get() == task) installs_.erase(it);
  }
  {
    std::lock_guard lock(changed_mutex_);
    changed_permit_ = true;
  }
  changed_.notify_all();
}

void ToolInstallRegistry::remove_operation(const std::string& id) {
  std::lock_guard operations(operations_mutex_);
  operations_.erase(id);
}

void ToolInstallRegistry::remove_launch(const std::string& id) {
  std::lock_guard launches(launches_mutex_);
  auto it = launches_.find(id);
  if (it == launches_.end()) return;
  if (--it->second == 0) launches_.erase(it);
}

// ---- resume marker and installer arguments

std::filesystem::path resume_marker_path(const std::filesystem::path& folder, std::string_view id) {
  return folder / "tools" / std::string(id) / "resume-on-open";
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool resume_marker_matches(const std::filesystem::path& data_folder, const content_rules::ToolEntry& entry) {
  if (!entry.listed || !entry.install.package) return false;
  auto text = log::read_diagnostics_file_capped(resume_marker_path(data_folder, entry.id), 64);
  if (!text) return false;
  return equals_ignoring_ascii_case(*text, entry.install.package->sha256);
}

std::optional<ToolVersion> parse_tool_version(std::string_view text) {
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("-+"));
  std::array<std::uint64_t, 3> parts{};
  std::size_t index = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = text.find('.', at);
    const std::string_view part = text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (index >= 3 || part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[index]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    ++index;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (index != 3) return std::nullopt;
  return ToolVersion{parts[0], parts[1], parts[2]};
}

std::vector<std::string> installer_arguments(const content_rules::PackageInfo& package,
                                             const std::optional<std::string>& installed_version) {
  std::vector<std::string> args = package.silent_args.value_or(std::vector<std::string>{"/S"});
  std::erase_if(args, [](const std::string& a) { return equals_ignoring_ascii_case(a, "/update"); });
  if (installed_version) {
    const auto installed = parse_tool_version(*installed_version);
    const auto offered = parse_tool_version(package.version);
    if (installed && offered && *installed < *offered) args.emplace_back("/UPDATE");
  }
  return args;
}

}  // namespace ridod::ext_tools

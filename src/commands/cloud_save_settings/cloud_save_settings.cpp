#include "commands/cloud_save_settings/cloud_save_settings.hpp"

#include "commands/consent/consent.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/log/diagnostics_files.hpp"
#include "platform/fs.hpp"
#include "content_rules/semver.hpp"

namespace ridod::cloud_settings {
namespace {

std::string unavailable() { return std::string(settings_unavailable_text); }

std::mutex& cloud_settings_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

const json::RecordForm<CloudSaveSettings>& json_record(json::Tag<CloudSaveSettings>) {
  static const auto declared =
      json::RecordForm<CloudSaveSettings>("CloudSaveSettings", json::Casing::camel, json::UnknownKeys::refuse)
          .field("automatic_cloud_backup", &CloudSaveSettings::automatic_cloud_backup, json::defaulted_field);
  return declared;
}

std::string write_cloud_save_settings(const CloudSaveSettings& settings) {
  return settings.automatic_cloud_backup ? R"({"automaticCloudBackup":true})" : R"({"automaticCloudBackup":false})";
}

Result<CloudSaveSettings, std::string> parse_cloud_save_settings(std::string_view text) {
  auto parsed = json::from_text<CloudSaveSettings>(text);
  if (!parsed) return fail(unavailable());
  return *parsed;
}

Result<std::filesystem::path, std::string> cloud_save_settings_path(const std::filesystem::path& data_folder) {
  auto checked = fs::check_app_data_dir(data_folder);
  if (!checked) return fail(unavailable());
  auto joined = fs::join_checked_relative_path(*checked, std::string(settings_file_name));
  if (!joined) return fail(unavailable());
  return std::move(*joined);
}

Result<CloudSaveSettings, std::string> read_cloud_save_settings(const std::filesystem::path& data_folder) {
  auto path = cloud_save_settings_path(data_folder);
  if (!path) return fail(std::move(path).error());
  auto status = platform::metadata_no_follow(*path);
  if (!status) {
    if (status.error().kind() == IoErrorKind::not_found) return CloudSaveSettings{};
    return fail(unavailable());
  }
  if (!status->is_regular()) return fail(unavailable());
  auto bytes = fs::read_regular_file_capped(*path, settings_file_cap);
  if (!bytes) return fail(unavailable());
  return parse_cloud_save_settings(*bytes);
}

bool user_consent_state(const std::filesystem::path& data_folder) {
  const auto& agreement = consent::current_agreement();
  const auto minimum = content_rules::parse_semver("1.5.8");
  const auto privacy = content_rules::parse_semver(agreement.privacy_policy_version.value_or(agreement.privacy));
  if (!minimum || !privacy || content_rules::compare_semver(*privacy, *minimum) < 0) return false;
  return consent::is_agreement_accepted(data_folder, agreement);
}

bool automatic_cloud_backup_enabled(const std::filesystem::path& data_folder) {
  auto settings = read_cloud_save_settings(data_folder);
  return settings && settings->automatic_cloud_backup && user_consent_state(data_folder);
}

CloudWakeSignal& CloudWakeSignal::instance() {
  static CloudWakeSignal signal;
  return signal;
}

void CloudWakeSignal::wake() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool CloudWakeSignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [this] { return pending_ || nudged_; })) return false;
  const bool was = pending_;
  pending_ = false;
  nudged_ = false;
  return was;
}

void CloudWakeSignal::nudge() {
  {
    std::lock_guard lock(mutex_);
    nudged_ = true;
  }
  cv_.notify_all();
}

bool CloudWakeSignal::take() {
  std::lock_guard lock(mutex_);
  const bool was = pending_;
  pending_ = false;
  return was;
}

Result<std::optional<CloudSaveSettings>, std::string> load_cloud_save_settings(
    const std::optional<std::filesystem::path>& data_folder, const AvailabilitySource& available) {
  if (!available || !available()) return std::optional<CloudSaveSettings>();
  if (!data_folder) return fail(unavailable());
  auto settings = read_cloud_save_settings(*data_folder);
  if (!settings) return fail(std::move(settings).error());
  if (!available()) return std::optional<CloudSaveSettings>();
  return std::optional<CloudSaveSettings>(*settings);
}

Result<CloudSaveSettings, std::string> store_cloud_save_settings(const std::optional<std::filesystem::path>& data_folder,
                                                                 const AvailabilitySource& available, bool enabled,
                                                                 CloudWakeSignal& wake) {
  std::lock_guard lock(cloud_settings_lock());
  if (!available || !available()) return fail(unavailable());
  const CloudSaveSettings settings{enabled};
  if (!data_folder) return fail(unavailable());
  auto path = cloud_save_settings_path(*data_folder);
  if (!path) return fail(std::move(path).error());
  auto written = log::write_diagnostics_file_atomically(*path, write_cloud_save_settings(settings));
  if (!written) return fail(std::move(written).error());
  wake.wake();
  return settings;
}

}  // namespace ridod::cloud_settings

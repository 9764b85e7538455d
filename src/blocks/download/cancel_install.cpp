#include "blocks/download/cancel_install.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/crypto/sha256.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/json.hpp"
#include "core/json/record.hpp"
#include "core/text/path_text.hpp"
#include "platform/fs.hpp"

namespace ridod::blocks {

namespace cancel_install_detail {

// The parts of an installation record the check reads; the declaration and
// process names belong to the local saves service and are skipped.
struct InstallationRecord {
  std::string root;
  std::string id;
};

const json::RecordForm<InstallationRecord>& json_record(json::Tag<InstallationRecord>) {
  static const auto declared =
      json::RecordForm<InstallationRecord>("InstallationRecord", json::Casing::camel, json::UnknownKeys::skip)
          .field("root", &InstallationRecord::root)
          .field("id", &InstallationRecord::id);
  return declared;
}

}  // namespace cancel_install_detail

Result<void, TaskError> check_download_cancel_install(const SaveInstallRegistry* registry, std::string_view game_key,
                                                      std::string_view install_id) {
  if (game_key.empty() || install_id.empty()) return fail(TaskError::invalid_params);
  if (registry == nullptr) return fail(TaskError::unavailable);
  const auto answer = RIDOD_TRY(registry->look_up_install(game_key, install_id));
  switch (answer) {
    case SaveInstallAnswer::known: return ok;
    case SaveInstallAnswer::other_game: return fail(TaskError::not_permitted);
    case SaveInstallAnswer::unknown_install:
    case SaveInstallAnswer::no_current_game: return fail(TaskError::not_installed);
  }
  return fail(TaskError::failed);
}

std::string installation_record_name(std::string_view root_text) {
  return crypto::sha256_hex(text::normalize_windows_path_text(root_text)) + ".json";
}

bool is_recorded_installation_file(const std::filesystem::path& record) {
  const std::string name = record.filename().string();
  if (!name.ends_with(".json")) return false;
  auto status = platform::metadata_no_follow(record);
  if (!status || !status->is_regular()) return false;
  auto text = fs::read_regular_file_capped(record, installation_record_cap);
  if (!text) return false;
  auto parsed = json::from_text<cancel_install_detail::InstallationRecord>(*text);
  return parsed && !parsed->root.empty() && !parsed->id.empty() && name == installation_record_name(parsed->root);
}

RecordedSaveInstallations::RecordedSaveInstallations(std::filesystem::path local_data_folder,
                                                     FindBoundInstall find_gta6)
    : local_data_folder_(std::move(local_data_folder)), find_gta6_(std::move(find_gta6)) {}

std::filesystem::path RecordedSaveInstallations::records_folder() const {
  return local_data_folder_ / "local-saves" / "pbz" / "installations";
}

Result<SaveInstallAnswer, TaskError> RecordedSaveInstallations::look_up_install(std::string_view game_key,
                                                                               std::string_view install_id) const {
  if (game_key == bound_install_game) {
    if (!find_gta6_) return SaveInstallAnswer::no_current_game;
    return find_gta6_(install_id) ? SaveInstallAnswer::known : SaveInstallAnswer::unknown_install;
  }
  if (game_key != recorded_install_game) return SaveInstallAnswer::no_current_game;
  const auto folder = records_folder();
  auto status = platform::metadata_no_follow(folder);
  if (!status) {
    if (status.error().is_not_found()) return SaveInstallAnswer::unknown_install;
    return fail(TaskError::failed);
  }
  // A folder reached through a link is not the service's own.
  if (!status->is_directory() || !fs::refuse_link_or_reparse_path(folder)) return fail(TaskError::failed);
  auto entries = platform::list_directory(folder);
  if (!entries) return fail(TaskError::failed);
  for (const auto& entry : *entries) {
    if (entry.type != platform::FileType::regular || !entry.name.ends_with(".json")) continue;
    auto text = fs::read_regular_file_capped(folder / entry.name, installation_record_cap);
    if (!text) continue;
    auto record = json::from_text<cancel_install_detail::InstallationRecord>(*text);
    if (!record || record->root.empty() || record->id != install_id) continue;
    // Only the record the service wrote for that root counts: a copy under
    // another name says nothing about the installation.
    if (entry.name != installation_record_name(record->root)) continue;
    return SaveInstallAnswer::known;
  }
  return SaveInstallAnswer::unknown_install;
}

}  // namespace ridod::blocks

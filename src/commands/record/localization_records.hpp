// The records of localization installs: which variant and version of a
// language pack the front end installed into which game folder, and since
// when, kept per game key in "localization_records.json" in the roaming
// data folder.
//
// Save and delete hold one process-wide lock across read, change and the
// atomic replace, so two saves never lose each other's record; the reads
// take no lock and always see a whole file. A damaged file reads as empty;
// save and delete first set it aside (the front end hears of it through
// "records-rebuilt") and then write only their own result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::records {

struct LocalizationRecord {
  std::int64_t server_region_id = 0;
  std::int64_t platform_id = 0;
  std::int64_t language_id = 0;
  std::int64_t font_id = 0;
  std::string version;
  std::int64_t installed_at = 0;
  std::string install_path;
  std::int64_t release_at = 0;
  std::optional<std::string> method;
  friend bool operator==(const LocalizationRecord&, const LocalizationRecord&) = default;
};
const json::RecordForm<LocalizationRecord>& json_record(json::Tag<LocalizationRecord>);

using LocalizationRecordsByGame = std::map<std::string, std::vector<LocalizationRecord>>;

// The four ids that identify a record within a game.
struct VariantIds {
  std::int64_t server_region_id = 0;
  std::int64_t platform_id = 0;
  std::int64_t language_id = 0;
  std::int64_t font_id = 0;
};

struct SavedVariant {
  VariantIds ids;
  std::string version;
  std::string install_path;
  std::int64_t release_at = 0;
  std::optional<std::string> method;
};

std::filesystem::path localization_records_path(const std::filesystem::path& roaming_folder);

// "/" as "\", trailing "\" removed, full Unicode lower-casing; for
// "lostark" a trailing "\efgame" is cut so the game root remains.
std::string normalize_install_path_for_game(std::string_view game_key, std::string_view path);

// Newest installedAt first; equal times keep their file order.
Result<std::vector<LocalizationRecord>, std::string> list_localization_records(const std::filesystem::path& roaming,
                                                                               const std::string& game_key);
Result<std::optional<LocalizationRecord>, std::string> find_localization_record_by_path(
    const std::filesystem::path& roaming, const std::string& game_key, std::string_view install_path);
Result<std::optional<LocalizationRecord>, std::string> get_localization_record(const std::filesystem::path& roaming,
                                                                               const std::string& game_key,
                                                                               const VariantIds& ids);
// installedAt is `now` (Unix seconds, 0 before 1970).
Result<void, std::string> save_localization_record(const std::filesystem::path& roaming, const std::string& game_key,
                                                   const SavedVariant& saved, std::int64_t now);
Result<void, std::string> delete_localization_record(const std::filesystem::path& roaming,
                                                     const std::string& game_key, const VariantIds& ids);

}  // namespace ridod::records

/*
 * Keeps the installed localizations of every game in one JSON file: each public operation reads
 * the whole map and works on one game's list, and save and delete write the whole map back. All of
 * them read through read_records and differ there only in SetAside. Within a game the four variant
 * ids act as the key, whereas the lookup by folder compares normalized paths and may meet several
 * records. A failed read ends a save or delete before anything is written.
 */
#include "commands/record/localization_records.hpp"

#include <algorithm>
#include <mutex>

#include "core/fs/durable_write.hpp"
#include "core/fs/quarantine.hpp"
#include "core/json/record_file.hpp"
#include "core/log/log.hpp"
#include "core/text/unicode.hpp"

namespace ridod::records {
namespace {

namespace stdfs = std::filesystem;

// The function-local static is initialised on first use, even with several threads arriving at
// once. std::mutex is not recursive, so code holding it must not call save or delete.
std::mutex& localization_records_lock() {
  static std::mutex lock;
  return lock;
}

// Callers pass `yes` only while holding the lock and about to write. A lookup holds no lock, so
// moving the file from there could collide with a save in progress.
enum class SetAside : bool { no, yes };

Result<LocalizationRecordsByGame, std::string> read_records(const stdfs::path& roaming, SetAside set_aside) {
  const json::QuarantineStep step = [](const stdfs::path& path, std::string_view reason) {
    return fs::quarantine_broken_record(path, reason);
  };
  return json::read_capped_json_record<LocalizationRecordsByGame>(localization_records_path(roaming), std::nullopt,
                                                                   set_aside == SetAside::yes, step);
}

// The caller must hold the lock from its read onwards, because the whole map replaces the file.
// The text is built completely before the file is touched, so a serialising failure leaves the old
// records in place.
Result<void, std::string> write_records(const stdfs::path& roaming, const LocalizationRecordsByGame& records) {
  auto text = json::to_json_text(records, json::Style::pretty);
  if (!text) return fail("序列化记录失败: " + text.error().display());
  const stdfs::path path = localization_records_path(roaming);
  if (auto written = fs::write_file_atomically(path, *text); !written) {
    return fail("写入记录文件失败: " + written.error().display());
  }
  log::write_log_line("[Record] 记录已保存到: " + path.string());
  return ok;
}

// Version and path are left out, so a new version of a variant is still the same record. Ids 1, 2,
// 3, 4 and 1, 2, 3, 5 are two records, as the font differs.
bool same_ids(const LocalizationRecord& record, const VariantIds& ids) {
  return record.server_region_id == ids.server_region_id && record.platform_id == ids.platform_id &&
         record.language_id == ids.language_id && record.font_id == ids.font_id;
}

}  // namespace

// Field names are given in snake case and stored in camel case, so installed_at appears as
// "installedAt". An empty method is left out of the file. The form is built once and lives until
// the program ends, which is why a reference can be returned.
const json::RecordForm<LocalizationRecord>& json_record(json::Tag<LocalizationRecord>) {
  static const auto declared =
      json::RecordForm<LocalizationRecord>("LocalizationRecord", json::Casing::camel, json::UnknownKeys::skip)
          .field("server_region_id", &LocalizationRecord::server_region_id)
          .field("platform_id", &LocalizationRecord::platform_id)
          .field("language_id", &LocalizationRecord::language_id)
          .field("font_id", &LocalizationRecord::font_id)
          .field("version", &LocalizationRecord::version)
          .field("installed_at", &LocalizationRecord::installed_at)
          .field("install_path", &LocalizationRecord::install_path)
          .field("release_at", &LocalizationRecord::release_at, json::defaulted_field)
          .field("method", &LocalizationRecord::method, {.skip_if_none = true});
  return declared;
}

stdfs::path localization_records_path(const stdfs::path& roaming_folder) {
  return roaming_folder / "localization_records.json";
}

// The order of steps matters: "D:/Games/LostArk/EFGame/" becomes "D:\Games\LostArk\EFGame" and
// then "d:\games\lostark\efgame". Only now does the ending match, and cutting it leaves
// "d:\games\lostark". With the trailing separator or the capitals still there, the test would miss
// it.
std::string normalize_install_path_for_game(std::string_view game_key, std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  while (!out.empty() && out.back() == '\\') out.pop_back();
  out = text::to_lower(out);
  // The ending is 7 characters long, so the size test guarantees that the subtraction cannot wrap.
  if (game_key == "lostark" && out.size() > 6 && out.ends_with("\\efgame")) out.resize(out.size() - 7);
  return out;
}

// A game without records gives an empty list, not a failure. The sort works on a copy, and its
// strict comparison is what lets equal times keep their order.
Result<std::vector<LocalizationRecord>, std::string> list_localization_records(const stdfs::path& roaming,
                                                                               const std::string& game_key) {
  const auto records = RIDOD_TRY(read_records(roaming, SetAside::no));
  const auto game = records.find(game_key);
  if (game == records.end()) return std::vector<LocalizationRecord>{};
  std::vector<LocalizationRecord> sorted = game->second;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.installed_at > b.installed_at; });
  return sorted;
}

Result<std::optional<LocalizationRecord>, std::string> find_localization_record_by_path(
    const stdfs::path& roaming, const std::string& game_key, std::string_view install_path) {
  const auto records = RIDOD_TRY(read_records(roaming, SetAside::no));
  const auto game = records.find(game_key);
  if (game == records.end()) return std::optional<LocalizationRecord>();
  const std::string wanted = normalize_install_path_for_game(game_key, install_path);
  const LocalizationRecord* best = nullptr;
  // Both sides are normalized because save stores the path as it was given. With `>=` the later
  // entry wins a tie: times 100, 200, 200 select the third record, while the sorted list would
  // show the second one first.
  for (const auto& record : game->second) {
    if (normalize_install_path_for_game(game_key, record.install_path) != wanted) continue;
    if (best == nullptr || record.installed_at >= best->installed_at) best = &record;
  }
  if (best == nullptr) return std::optional<LocalizationRecord>();
  return std::optional<LocalizationRecord>(*best);
}

Result<std::optional<LocalizationRecord>, std::string> get_localization_record(const stdfs::path& roaming,
                                                                               const std::string& game_key,
                                                                               const VariantIds& ids) {
  const auto records = RIDOD_TRY(read_records(roaming, SetAside::no));
  const auto game = records.find(game_key);
  if (game == records.end()) return std::optional<LocalizationRecord>();
  for (const auto& record : game->second) {
    if (same_ids(record, ids)) return std::optional<LocalizationRecord>(record);
  }
  return std::optional<LocalizationRecord>();
}

Result<void, std::string> save_localization_record(const stdfs::path& roaming, const std::string& game_key,
                                                   const SavedVariant& saved, std::int64_t now) {
  std::lock_guard lock(localization_records_lock());
  auto records = RIDOD_TRY(read_records(roaming, SetAside::yes));
  auto& game = records[game_key];
  const std::int64_t installed_at = now < 0 ? 0 : now;
  auto existing = std::find_if(game.begin(), game.end(), [&](const auto& r) { return same_ids(r, saved.ids); });
  // The values are matched to fields by position, so they must follow the declaration order of
  // LocalizationRecord. Several neighbours share a type, and a swap would compile without
  // complaint.
  LocalizationRecord record{saved.ids.server_region_id, saved.ids.platform_id, saved.ids.language_id,
                            saved.ids.font_id,          saved.version,         installed_at,
                            saved.install_path,         saved.release_at,      saved.method};
  // A known variant is overwritten in its old position and in full, so an empty method also clears
  // the earlier one. Position matters because it decides ties between equal times.
  if (existing != game.end()) {
    *existing = std::move(record);
  } else {
    game.push_back(std::move(record));
  }
  return write_records(roaming, records);
}

// Deleting something that is not there succeeds, and the file is written in that case too. The
// game is looked up with find, since indexing the map would add an empty list for an unknown key.
// A game whose last record goes keeps its empty list.
Result<void, std::string> delete_localization_record(const stdfs::path& roaming, const std::string& game_key,
                                                     const VariantIds& ids) {
  std::lock_guard lock(localization_records_lock());
  auto records = RIDOD_TRY(read_records(roaming, SetAside::yes));
  if (auto game = records.find(game_key); game != records.end()) {
    auto found = std::find_if(game->second.begin(), game->second.end(), [&](const auto& r) { return same_ids(r, ids); });
    if (found != game->second.end()) {
      game->second.erase(found);
      log::write_log_line("[Record] 已删除 " + game_key + " 的汉化记录");
    }
  }
  return write_records(roaming, records);
}

}  // namespace ridod::records

/*
 * Turns catalogue items into rows for display and picks out the saves made after a normal exit.
 * The note of an item doubles as a tag: a known tag decides the kind and the text shown, other
 * notes pass through as they are. Row building filters first and then translates the note, while
 * the two search functions test the raw tag and return whole items. All of it works on the
 * caller's span and keeps no state.
 */
#include "blocks/cloud_saves/control/save_tags.hpp"

#include "blocks/cloud_saves/control/client.hpp"
#include "core/base/utc_time.hpp"

namespace ridod::cloud_control {
namespace {

struct Shown {
  BackupKind kind;
  std::optional<std::string> note;
};

// Order matters: the automatic tags are tested before the archive kind, so they win even on a
// legacy item. The manual tag is translated only for non-legacy items; a legacy item carrying it
// keeps its raw note and the legacy kind. An absent note equals no tag and stays absent.
Shown shown_of(const CatalogItem& item) {
  if (is_normal_automatic_save_tag(item.note)) return {BackupKind::normal_exit, std::string("正常退出后保存")};
  if (item.note == unobserved_save_tag) return {BackupKind::automatic, std::string("自动保存")};
  if (item.note == after_crash_save_tag) return {BackupKind::after_crash, std::string("闪退后保存")};
  const bool legacy = item.archive_kind == ArchiveKind::gta6_legacy;
  if (item.note == manual_save_tag && !legacy) return {BackupKind::manual, std::string("手动上传")};
  return {legacy ? BackupKind::legacy : BackupKind::manual, item.note};
}

}  // namespace

bool is_normal_automatic_save_tag(const std::optional<std::string>& note) {
  return note && (*note == normal_save_tag || *note == older_normal_save_tag);
}

const json::EnumTable<BackupKind>& json_enum(json::Tag<BackupKind>) {
  static const auto table = json::EnumTable<BackupKind>::sequential(
      "BackupKind", {"manual", "legacy", "automatic", "afterCrash", "normalExit"});
  return table;
}

const json::RecordForm<CloudCatalogRow>& json_record(json::Tag<CloudCatalogRow>) {
  static const auto declared = json::RecordForm<CloudCatalogRow>("CloudCatalogRow")
                                   .field("cloud_id", &CloudCatalogRow::cloud_id)
                                   .field("archive_kind", &CloudCatalogRow::archive_kind)
                                   .field("created_at", &CloudCatalogRow::created_at)
                                   .field("size_bytes", &CloudCatalogRow::size_bytes)
                                   .field("size", &CloudCatalogRow::size)
                                   .field("note", &CloudCatalogRow::note)
                                   .field("backup_kind", &CloudCatalogRow::backup_kind)
                                   .field("format", &CloudCatalogRow::format)
                                   .field("deleted_at", &CloudCatalogRow::deleted_at)
                                   .field("undo_until", &CloudCatalogRow::undo_until);
  return declared;
}

std::vector<CloudCatalogRow> build_cloud_catalog_rows(std::span<const CatalogItem> items, std::string_view game_key,
                                                      ListView view) {
  std::vector<CloudCatalogRow> rows;
  for (const auto& item : items) {
    if (item.game_key != game_key) continue;
    const auto wanted = view == ListView::active ? CloudBackupState::ready : CloudBackupState::delete_pending;
    // An item in any other state appears in neither view. The id check keeps out rows whose id the
    // client would refuse as invalid_request.
    if (item.state != wanted || !is_control_id(item.backup_id)) continue;
    const bool listable = item.archive_kind == ArchiveKind::ludusavi_full_zip ||
                          (item.archive_kind == ArchiveKind::gta6_legacy && game_key == "gta6");
    if (!listable) continue;
    auto shown = shown_of(item);
    // Values are matched to members by position, and both size members take the same byte count.
    rows.push_back(CloudCatalogRow{item.backup_id, item.archive_kind, item.created_at, item.size_bytes,
                                   item.size_bytes, std::move(shown.note), shown.kind, item.format, item.deleted_at,
                                   item.undo_until});
  }
  return rows;
}

std::optional<CatalogItem> latest_normal_automatic_save(std::span<const CatalogItem> items, std::string_view game_key) {
  const CatalogItem* best = nullptr;
  UtcTime best_time;
  for (const auto& item : items) {
    if (item.game_key != game_key || item.archive_kind != ArchiveKind::ludusavi_full_zip ||
        item.state != CloudBackupState::ready || item.origin != UploadOrigin::auto_ ||
        !is_normal_automatic_save_tag(item.note)) {
      continue;
    }
    // Times are compared as instants, not as text: 10:00+02:00 is earlier than 09:00Z on the same
    // day. An item whose time does not parse cannot win.
    auto created = parse_rfc3339(item.created_at);
    if (!created) continue;
    // Later in time wins, then the greater id; equal in both, the later one.
    if (best == nullptr || *created > best_time || (*created == best_time && item.backup_id >= best->backup_id)) {
      best = &item;
      best_time = *created;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// Advances the caller's span past the item it returns, so repeated calls yield each match in turn.
// When nothing matches, the span is left empty. Only the note is tested, not game, state or
// origin.
std::optional<CatalogItem> find_normal_automatic_save(std::span<const CatalogItem>& walk) {
  while (!walk.empty()) {
    const CatalogItem item = walk.front();
    walk = walk.subspan(1);
    if (is_normal_automatic_save_tag(item.note)) return item;
  }
  return std::nullopt;
}

}  // namespace ridod::cloud_control

// The save tags a cloud backup's note may hold (how the backup came
// about), and the three readings of a catalogue that use them: the rows a
// block page lists, the latest normal automatic save of a game, and the
// normal save that follows in a walk.
//
// What it promises:
// - A tag is the whole note, compared byte for byte; anything else is an
//   ordinary note, shown as stored. The older "ridod:automatic-save:v1"
//   reads as the normal one and is never written.
// - Rows keep the catalogue's order; only items of the requested game and
//   view with a well-formed id and a kind that game may list are kept.
// - The latest normal automatic save is the eligible item with the latest
//   creation instant (offsets counted), then the greater id, then the
//   later position.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/cloud_saves/control/records.hpp"

namespace ridod::cloud_control {

inline constexpr std::string_view normal_save_tag = "ridod:automatic-save:normal";
inline constexpr std::string_view older_normal_save_tag = "ridod:automatic-save:v1";
inline constexpr std::string_view unobserved_save_tag = "ridod:automatic-save:unobserved";
inline constexpr std::string_view after_crash_save_tag = "ridod:automatic-save:after-crash";
inline constexpr std::string_view manual_save_tag = "ridod:manual-save:v1";

bool is_normal_automatic_save_tag(const std::optional<std::string>& note);

enum class ListView : std::uint8_t { active, trash };
enum class BackupKind : std::uint8_t { manual, legacy, automatic, after_crash, normal_exit };
const json::EnumTable<BackupKind>& json_enum(json::Tag<BackupKind>);

struct CloudCatalogRow {
  std::string cloud_id;
  ArchiveKind archive_kind = ArchiveKind::unsupported;
  std::string created_at;
  std::uint64_t size_bytes = 0;
  std::uint64_t size = 0;
  std::optional<std::string> note;
  BackupKind backup_kind = BackupKind::manual;
  std::string format;
  std::optional<std::string> deleted_at;
  std::optional<std::string> undo_until;
  friend bool operator==(const CloudCatalogRow&, const CloudCatalogRow&) = default;
};
const json::RecordForm<CloudCatalogRow>& json_record(json::Tag<CloudCatalogRow>);

std::vector<CloudCatalogRow> build_cloud_catalog_rows(std::span<const CatalogItem> items, std::string_view game_key,
                                                      ListView view);
std::optional<CatalogItem> latest_normal_automatic_save(std::span<const CatalogItem> items, std::string_view game_key);
// The first item of the rest of a walk with a normal tag; the items passed
// over are dropped from the walk.
std::optional<CatalogItem> find_normal_automatic_save(std::span<const CatalogItem>& walk);

}  // namespace ridod::cloud_control

// Identifiers of the enumerations without data that commands, block
// requests, journals and stored records carry, each with its identifiers in
// declared order (the order the unknown-variant text lists them in). Read
// and written through json::EnumTable: a string, or from a value also a
// one-key object whose value is null.
#pragma once

#include "core/json/enumeration.hpp"

namespace ridod::payload {

// The enumerators carry no explicit values, and that matters: the table casts positions 0 to 4 to
// this type, so a number assigned to one of them would break the pairing.
enum class LocalizationPlanProblem { source_changed, target_missing, target_already_exists, required_tables_missing, required_fonts_missing };
// Has to stay in the namespace of the enumeration. Codec calls json_enum unqualified from
// ridod::json, and argument-dependent lookup reaches this overload because the enumeration is a
// template argument of Tag.
const json::EnumTable<LocalizationPlanProblem>& json_enum(json::Tag<LocalizationPlanProblem>);

enum class CloudUploadPhase { initializing, uploading, completing, pending_registration, ready, canceling, canceled };
const json::EnumTable<CloudUploadPhase>& json_enum(json::Tag<CloudUploadPhase>);

// auto_ has an underscore because auto is a keyword; the JSON text is plain "auto". unknown stays
// last: its value 2 lies just past the two listed identifiers and is supplied through catch_all.
enum class UploadOrigin { auto_, manual, unknown };
const json::EnumTable<UploadOrigin>& json_enum(json::Tag<UploadOrigin>);

// A value of unknown can result from reading but cannot be written, so code that stores a state
// again has to deal with it first.
enum class CatalogItemState { ready, delete_pending, unknown };
const json::EnumTable<CatalogItemState>& json_enum(json::Tag<CatalogItemState>);

// Unlike the unknown of UploadOrigin and CatalogItemState, unsupported has a written form. It must
// still come after the listed kinds, or positions 0 and 1 would no longer mean gta6_legacy and
// ludusavi_full_zip.
enum class ArchiveKind { gta6_legacy, ludusavi_full_zip, unsupported };
const json::EnumTable<ArchiveKind>& json_enum(json::Tag<ArchiveKind>);

// delete_ avoids the C++ keyword and is written as "delete".
enum class ManualAutoKind { manual, auto_, restore, profile, rename, delete_ };
const json::EnumTable<ManualAutoKind>& json_enum(json::Tag<ManualAutoKind>);

// JSON carries the identifier and not the number. Reordering this list and its table together
// therefore leaves existing JSON readable and changes only the order in which the unknown-variant
// text lists the identifiers.
enum class SnapshotReason { manual, pre_restore, post_exit, post_exit_after_crash, automatic, post_exit_local_only, cloud };
const json::EnumTable<SnapshotReason>& json_enum(json::Tag<SnapshotReason>);

enum class ManagedRequestIntent { install, restore, enable, disable };
const json::EnumTable<ManagedRequestIntent>& json_enum(json::Tag<ManagedRequestIntent>);

enum class LinkRetryCause { service, rate_limit, manual, session };
const json::EnumTable<LinkRetryCause>& json_enum(json::Tag<LinkRetryCause>);

// other is produced only by the text "other"; it does not absorb unknown sources.
enum class LinkFailureSource { binding, refresh, other };
const json::EnumTable<LinkFailureSource>& json_enum(json::Tag<LinkFailureSource>);

enum class ErrorReportKind { panic, js_error, unclean_exit, op_failed, tool_exited_early, tool_spawn_failed, tool_report };
const json::EnumTable<ErrorReportKind>& json_enum(json::Tag<ErrorReportKind>);

enum class LanternhallLocalizationKind { lanternhall, localization, voice, tool };
const json::EnumTable<LanternhallLocalizationKind>& json_enum(json::Tag<LanternhallLocalizationKind>);

enum class FeedbackDeliveryState { queued, sent, without_diagnostics, discarded, failed };
const json::EnumTable<FeedbackDeliveryState>& json_enum(json::Tag<FeedbackDeliveryState>);

enum class ToolCheckOutcome { ok, not_installed, spawn_failed, timeout, over_limit };
const json::EnumTable<ToolCheckOutcome>& json_enum(json::Tag<ToolCheckOutcome>);

enum class ManagedActivationState { active, pending, unsupported_build, blocked };
const json::EnumTable<ManagedActivationState>& json_enum(json::Tag<ManagedActivationState>);

// An insertion shifts what follows: a reason added after in_use (9) moves disk_full from 10 to 11,
// so its identifier must go between "inUse" and "diskFull" in the table.
enum class RuntimeBlockReason { game_running, consent, preparing, build_not_listed, build_unknown, foreign_runtime, foreign_dwmapi, external_file, access_denied, in_use, disk_full, other };
const json::EnumTable<RuntimeBlockReason>& json_enum(json::Tag<RuntimeBlockReason>);

enum class Purpose { distribution, update, mod, resource };
const json::EnumTable<Purpose>& json_enum(json::Tag<Purpose>);

// direct_storage happens to match its JSON spelling exactly, which is not the rule for the other
// enumerations.
enum class CacheScope { shaders, direct_storage };
const json::EnumTable<CacheScope>& json_enum(json::Tag<CacheScope>);

enum class OpenFolderTarget { folder, logs, mods, backups, vcruntime };
const json::EnumTable<OpenFolderTarget>& json_enum(json::Tag<OpenFolderTarget>);

enum class LocalizationWarning { version_mismatch, legacy_package_unverified_sources, language_slot_skipped };
const json::EnumTable<LocalizationWarning>& json_enum(json::Tag<LocalizationWarning>);

// Underscores here stand for hyphens in JSON, as page_package for "page-package". Nothing derives
// one from the other; renaming an enumerator leaves the JSON unchanged.
enum class BlockArtifactType { game_description, page_package, helper_package, mod_library };
const json::EnumTable<BlockArtifactType>& json_enum(json::Tag<BlockArtifactType>);

enum class SaveRoot { game_root, data_root };
const json::EnumTable<SaveRoot>& json_enum(json::Tag<SaveRoot>);

enum class ListView { active, trash };
const json::EnumTable<ListView>& json_enum(json::Tag<ListView>);

// A value read from JSON is one of these two or the read fails, so code behind a successful read
// needs no third case.
enum class CompatibilityMode { managed, vanilla };
const json::EnumTable<CompatibilityMode>& json_enum(json::Tag<CompatibilityMode>);

enum class SearchDepth { quick, deep };
const json::EnumTable<SearchDepth>& json_enum(json::Tag<SearchDepth>);

enum class MemberAction { keep, replace };
const json::EnumTable<MemberAction>& json_enum(json::Tag<MemberAction>);

enum class PreferencesRequestName { preferences_get, preferences_set, preferences_delete };
const json::EnumTable<PreferencesRequestName>& json_enum(json::Tag<PreferencesRequestName>);

enum class ConfigRequestName { config_read, config_pickdirectory, config_preview, config_apply, config_undo, config_state };
const json::EnumTable<ConfigRequestName>& json_enum(json::Tag<ConfigRequestName>);

// The order mixes game_ and host_ enumerators and is fixed by the table:
// host_select_found_directory is 3 and host_stop_target, the last, is 16.
enum class GameRequestName { game_state, game_selectversion, game_pickdirectory, host_select_found_directory, game_launch, game_launchoptions, game_setlaunchoptions, game_compatibility, game_close, game_stop, host_close_status, host_close_force, host_close_cancel, host_inspect_directory, host_rescan, host_find_directory, host_stop_target };
const json::EnumTable<GameRequestName>& json_enum(json::Tag<GameRequestName>);

enum class LogsRequestName { logs_read, logs_performance, logs_open, logs_export };
const json::EnumTable<LogsRequestName>& json_enum(json::Tag<LogsRequestName>);

enum class ToolRequestName { tool_open, tool_state, tool_install, tool_update };
const json::EnumTable<ToolRequestName>& json_enum(json::Tag<ToolRequestName>);

enum class CacheRequestName { cache_read, cache_clear };
const json::EnumTable<CacheRequestName>& json_enum(json::Tag<CacheRequestName>);

// The underscore after the first word stands for a dot and later ones for hyphens, as in
// host_open_managed_backups for "host.open-managed-backups".
enum class ManagedRequestName { managed_library, managed_preview, managed_mods, managed_state, managed_apply, managed_cancel, managed_components, managed_storage, managed_repair, managed_open, host_inspect_managed, host_dismiss_managed, host_managed_ledger_status, host_prepare_reregister, host_reregister, host_open_managed_backups, host_choose_managed_slot };
const json::EnumTable<ManagedRequestName>& json_enum(json::Tag<ManagedRequestName>);

enum class SavecloudRequestName { savecloud_list, savecloud_state, savecloud_delete, savecloud_undodelete, savecloud_download, savecloud_upload };
const json::EnumTable<SavecloudRequestName>& json_enum(json::Tag<SavecloudRequestName>);

// Thirteen requests, numbered 0 to 12. One appended after save_delete needs its identifier
// appended to the table; otherwise it has no identifier and writing it fails.
enum class SaveRequestName { save_list, save_read, save_profiles, save_retry, save_pickplayer, save_slots, save_thumbnail, save_preview, save_importsources, save_state, save_snapshot, save_restore, save_delete };
const json::EnumTable<SaveRequestName>& json_enum(json::Tag<SaveRequestName>);

enum class DownloadRequestName { download_state, download_start, download_pause, download_resume, download_retry, download_cancel };
const json::EnumTable<DownloadRequestName>& json_enum(json::Tag<DownloadRequestName>);

// A second owner kind can be appended without touching the meaning of steam_user, which keeps
// value 0.
enum class SaveOwnerTag { steam_user };
const json::EnumTable<SaveOwnerTag>& json_enum(json::Tag<SaveOwnerTag>);

// Here the enumerators and their JSON identifiers are spelled alike, yet the pairing still goes by
// position and not by name.
enum class SaveSourceTag { snapshot, rename, import, library, exit_experience, profile_create, profile_switch, trainer_sandbox };
const json::EnumTable<SaveSourceTag>& json_enum(json::Tag<SaveSourceTag>);

enum class RuntimeRequestTag { vcruntime, shaderheap };
const json::EnumTable<RuntimeRequestTag>& json_enum(json::Tag<RuntimeRequestTag>);

}  // namespace ridod::payload

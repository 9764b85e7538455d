/*
 * Holds the fixed lists of command names and answers questions about them: which permission set a
 * name is in, which window that set belongs to, and whether the name runs on the main thread.
 * Lookups are linear searches through constant arrays, so there is no setup step and no changing
 * state. The three permission lists do not overlap and together make up the application's
 * commands. The synchronous list is a separate mark laid across them, and a command's thread does
 * not follow from its set. Compile-time size checks tie the lists to their expected totals.
 */
#include "shell/core/command_table.hpp"

#include <algorithm>
#include <array>

namespace ridod::shell {
namespace {

using namespace std::string_view_literals;

// The sv suffix makes every element a string_view, which lets the array type and length be deduced
// from the list and lets holds accept it. A new name here also needs the total in the header
// raised and a row in the wiring table, or the build stops at a size check.
constexpr std::array main_commands = {
    "localization_notice_rejected"sv, "report_capture"sv, "reports_settings_get"sv, "cloud_save_settings_get"sv,
    "cloud_save_settings_set"sv, "cloud_save_network_recovered"sv, "reports_settings_set"sv,
    "lostark_validate_game_path"sv, "lostark_execute_localization"sv, "lostark_reset_localization"sv,
    "tl_validate_game_path"sv, "tl_execute_localization"sv, "tl_reset_localization"sv, "get_localization_record"sv,
    "take_rebuilt_records"sv, "save_localization_record"sv, "delete_localization_record"sv,
    "find_localization_record_by_path"sv, "list_localization_records"sv, "has_install_backup"sv, "install_drift"sv,
    "find_game_installs"sv, "game_folder_check"sv, "find_legacy_game_folder"sv, "cancel_game_folder_scan"sv,
    "game_header_description"sv, "find_game_leads"sv, "cache_usage"sv, "clear_cache"sv, "aion2_voice_download"sv,
    "aion2_voice_download_pause"sv, "aion2_voice_download_cancel"sv, "aion2_voice_pending"sv, "aion2_voice_space"sv,
    "launch_game_lead"sv, "poe_validate_game_path"sv, "poe_execute_chinese3"sv, "poe_prepare_language_patch"sv,
    "poe_apply_language_patch"sv, "poe_get_localization_status"sv, "poe_download_language_package"sv,
    "poe_cancel_language_download"sv, "poe_rollback_language_patch"sv, "poe2_get_localization_status"sv,
    "poe2_download_language_package"sv, "poe2_cancel_language_download"sv, "poe2_prepare_language_patch"sv,
    "poe2_apply_language_patch"sv, "poe2_reset_localization"sv, "poe_restore_chinese3"sv, "poe_detect_client_type"sv,
    "poe_execute_localization"sv, "poe_reset_localization"sv, "aion2_validate_game_path"sv,
    "aion2_execute_localization"sv, "aion2_reset_localization"sv, "aion2_voice_status"sv, "aion2_voice_install"sv,
    "aion2_voice_restore"sv, "voice_manifest"sv, "launch_game"sv, "game_art"sv, "bulletin_read"sv, "bulletin_seen"sv,
    "hub_load"sv, "hub_asset"sv, "mods_status"sv, "mods_legacy_pbz_count"sv, "mods_dismiss_failure"sv,
    "mods_install"sv, "mods_set_enabled"sv, "mods_remove"sv, "mods_remove_all"sv, "mods_disable_all"sv,
    "mods_update"sv, "mods_override_unverified"sv, "mods_catalog_load"sv, "mods_catalog_image"sv, "game_hero_local"sv,
    "game_local_facts"sv, "measure_install_size"sv, "dir_exists"sv, "file_exists"sv, "game_running"sv,
    "open_install_folder"sv, "autostart_get"sv, "autostart_set"sv, "lifecycle_watch"sv, "network_metered"sv,
    "driver_status"sv, "lifecycle_prepare_update"sv, "lifecycle_cancel_update"sv, "quit_app"sv, "quit_status"sv,
    "show_main_window"sv, "ext_tools_manifest"sv, "feature_flags"sv, "account_link_steam_enabled"sv,
    "auth_set_session"sv, "auth_take_rotation"sv, "auth_token_read"sv, "auth_token_keep"sv,
    "account_link_poe_status"sv, "account_link_poe_connect"sv,
    "account_link_poe_cancel"sv, "account_link_poe_reconnect"sv, "account_link_poe_unlink"sv,
    "account_link_poe_retry"sv, "feedback_prepare"sv, "feedback_send"sv, "feedback_list"sv, "ext_tools_probe"sv,
    "ext_tool_latest"sv, "ext_tool_icon"sv, "ext_tool_install"sv, "ext_tool_remove"sv, "ext_tool_auto_remove_skip"sv,
    "runtime_notice_show"sv, "runtime_status"sv, "runtime_check"sv, "is_exclusive_fullscreen"sv, "runtime_ensure"sv,
    "runtime_restore_all"sv, "ext_tool_install_pause"sv, "ext_consent_sync"sv, "ext_consent_startup"sv,
    "ext_consent_stage_update"sv, "ext_tool_launch"sv, "ext_tools_running"sv, "ext_tool_write_facts"sv,
    "ext_session_write"sv, "take_open_request"sv,
};

// runtime_notice_show is not in this list: it belongs to the main set, while reading, ready and
// close belong to the notice window's own set.
constexpr std::array runtime_notice_commands = {
    "runtime_notice_read"sv, "runtime_notice_ready"sv, "runtime_notice_close"sv,
};

// These go to the same window as the main commands but under a set id of their own, so the two
// grants stay distinct.
constexpr std::array block_host_commands = {
    "block_preview_permit"sv, "block_preview_open_failed"sv, "block_preview_game"sv, "block_preview_hardware"sv,
    "block_preview_savecloud"sv, "block_preview_savecloud_watch"sv, "block_preview_savecloud_unwatch"sv,
    "block_preview_skip_cloud_check"sv, "block_preview_preferences"sv, "block_preview_tool"sv,
    "block_preview_managed"sv, "block_preview_managed_watch"sv, "block_preview_managed_unwatch"sv,
    "block_preview_save"sv, "block_preview_save_watch"sv, "block_preview_save_unwatch"sv,
    "block_preview_download"sv, "block_preview_watch_downloads"sv, "block_host_stamp"sv, "block_host_account"sv,
};

// The sum is 132 + 3 + 20 = 155. Adding one name without raising the total gives 156 and fails to
// compile. Only sizes are compared, so a name must be kept out of the other two lists by hand.
static_assert(main_commands.size() + runtime_notice_commands.size() + block_host_commands.size() ==
              application_command_count);

// Names here come from all three sets, for example quit_app, runtime_notice_read and
// block_host_stamp. Related commands can differ: the three unwatch commands of the block previews
// are listed while their watch counterparts are not, and reports_settings_get is listed while
// reports_settings_set is not.
constexpr std::array synchronous_commands = {
    "quit_app"sv, "lifecycle_cancel_update"sv, "lifecycle_watch"sv, "autostart_set"sv, "autostart_get"sv,
    "show_main_window"sv, "runtime_notice_read"sv, "take_open_request"sv, "ext_tool_install_pause"sv,
    "game_header_description"sv, "cancel_game_folder_scan"sv, "localization_notice_rejected"sv,
    "take_rebuilt_records"sv, "reports_settings_get"sv, "auth_set_session"sv, "auth_take_rotation"sv,
    "cloud_save_network_recovered"sv, "block_preview_skip_cloud_check"sv, "account_link_poe_status"sv,
    "account_link_poe_connect"sv, "account_link_poe_cancel"sv, "account_link_poe_reconnect"sv,
    "account_link_poe_unlink"sv, "account_link_poe_retry"sv, "account_link_steam_enabled"sv, "block_host_account"sv,
    "block_host_stamp"sv, "block_preview_open_failed"sv, "block_preview_managed_unwatch"sv,
    "block_preview_save_unwatch"sv, "block_preview_savecloud_unwatch"sv,
};
// Moving a command on or off the main thread must change this number too, so the move cannot
// happen by a stray edit to the list.
static_assert(synchronous_commands.size() == 31);

// The length is a template parameter, so one search serves lists of different sizes. The match is
// exact and case-sensitive.
template <std::size_t N>
bool holds(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::string_view permission_set_id(PermissionSet set) {
  switch (set) {
    case PermissionSet::main_commands: return "allow-main-commands";
    case PermissionSet::runtime_notice_commands: return "allow-runtime-notice-commands";
    case PermissionSet::signed_block_host_commands: return "allow-signed-block-host-commands";
  }
  // Reached only for a value that is none of the enumerators; the result is then an empty id.
  return {};
}

// Two sets share the window "main", so a window label alone does not identify a set.
std::string_view permission_set_window(PermissionSet set) {
  return set == PermissionSet::runtime_notice_commands ? "runtime-notice" : "main";
}

// The spans point into arrays with static storage, so callers may keep them for the life of the
// program.
std::span<const std::string_view> permission_set_commands(PermissionSet set) {
  switch (set) {
    case PermissionSet::main_commands: return main_commands;
    case PermissionSet::runtime_notice_commands: return runtime_notice_commands;
    case PermissionSet::signed_block_host_commands: return block_host_commands;
  }
  return {};
}

// Since the lists share no name, the search order does not affect the answer. An empty result
// means the name is not an application command.
std::optional<PermissionSet> permission_set_of(std::string_view command) {
  if (holds(main_commands, command)) return PermissionSet::main_commands;
  if (holds(runtime_notice_commands, command)) return PermissionSet::runtime_notice_commands;
  if (holds(block_host_commands, command)) return PermissionSet::signed_block_host_commands;
  return std::nullopt;
}

// An unknown name also gives false, so false does not prove that the command exists;
// permission_set_of tells that.
bool is_synchronous_command(std::string_view command) { return holds(synchronous_commands, command); }

}  // namespace ridod::shell

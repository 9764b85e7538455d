/*
 * One constexpr table drives everything here: owner lookups, placeholder answers, the consistency
 * check and the generated list all read it, and none of them changes it. Control starts with
 * registration: the libraries add their bodies to a Dispatcher, and register_not_built_commands
 * adds an answer for every row marked not_built. Only after both does wiring_mismatches give a
 * useful result, since it compares the table with what the dispatcher holds at that moment. The
 * Markdown function needs no dispatcher and works from the table alone.
 */
#include "shell/command_wiring.hpp"

#include <algorithm>
#include <array>

#include "shell/command_table.hpp"

namespace ridod::shell {
namespace {

using O = CommandOwner;

// The array's size is deduced from the rows, so adding a command means adding a row and nothing
// else here. A name's prefix does not settle its owner: ext_tool_install belongs to ext_tools but
// ext_tool_remove to runtime, and the block_preview_ commands are spread over several owners.
// Choose the owner by the library that registers the body, because wiring_mismatches tests each
// row by its owner. No row carries not_built as the table stands.
constexpr std::array wiring = std::to_array<CommandWiring>({
    {"localization_notice_rejected", O::game_adapters},
    {"report_capture", O::shell_reports},
    {"reports_settings_get", O::shell_reports},
    {"cloud_save_settings_get", O::cloud_settings},
    {"cloud_save_settings_set", O::cloud_settings},
    {"cloud_save_network_recovered", O::cloud_settings},
    {"reports_settings_set", O::shell_reports},
    {"lostark_validate_game_path", O::game_adapters},
    {"lostark_execute_localization", O::game_adapters},
    {"lostark_reset_localization", O::game_adapters},
    {"tl_validate_game_path", O::game_adapters},
    {"tl_execute_localization", O::game_adapters},
    {"tl_reset_localization", O::game_adapters},
    {"get_localization_record", O::shell_reports},
    {"take_rebuilt_records", O::shell_app},
    {"save_localization_record", O::shell_reports},
    {"delete_localization_record", O::shell_reports},
    {"find_localization_record_by_path", O::shell_reports},
    {"list_localization_records", O::shell_reports},
    {"has_install_backup", O::ledger},
    {"install_drift", O::ledger},
    {"find_game_installs", O::game_finder},
    {"game_folder_check", O::game_finder},
    {"find_legacy_game_folder", O::game_finder},
    {"cancel_game_folder_scan", O::game_finder},
    {"game_header_description", O::game_finder},
    {"find_game_leads", O::game_finder},
    {"cache_usage", O::shell_downloads},
    {"clear_cache", O::shell_downloads},
    {"aion2_voice_download", O::aion2_voice},
    {"aion2_voice_download_pause", O::aion2_voice},
    {"aion2_voice_download_cancel", O::aion2_voice},
    {"aion2_voice_pending", O::aion2_voice},
    {"aion2_voice_space", O::aion2_voice},
    {"launch_game_lead", O::launch},
    {"poe_validate_game_path", O::poe_engine},
    {"poe_execute_chinese3", O::poe_engine},
    {"poe_prepare_language_patch", O::poe_language},
    {"poe_apply_language_patch", O::poe_language},
    {"poe_get_localization_status", O::poe_language},
    {"poe_download_language_package", O::poe_language},
    {"poe_cancel_language_download", O::poe_language},
    {"poe_rollback_language_patch", O::poe_language},
    {"poe2_get_localization_status", O::poe_language},
    {"poe2_download_language_package", O::poe_language},
    {"poe2_cancel_language_download", O::poe_language},
    {"poe2_prepare_language_patch", O::poe_language},
    {"poe2_apply_language_patch", O::poe_language},
    {"poe2_reset_localization", O::poe_language},
    {"poe_restore_chinese3", O::poe_engine},
    {"poe_detect_client_type", O::poe_engine},
    {"poe_execute_localization", O::poe_engine},
    {"poe_reset_localization", O::poe_language},
    {"aion2_validate_game_path", O::game_adapters},
    {"aion2_execute_localization", O::game_adapters},
    {"aion2_reset_localization", O::game_adapters},
    {"aion2_voice_status", O::aion2_voice},
    {"aion2_voice_install", O::aion2_voice},
    {"aion2_voice_restore", O::aion2_voice},
    {"voice_manifest", O::shell_signed},
    {"launch_game", O::launch},
    {"game_art", O::game_finder},
    {"bulletin_read", O::shell_signed},
    {"bulletin_seen", O::shell_signed},
    {"hub_load", O::shell_signed},
    {"hub_asset", O::shell_signed},
    {"mods_status", O::mods},
    {"mods_legacy_pbz_count", O::mods},
    {"mods_dismiss_failure", O::mods},
    {"mods_install", O::mods},
    {"mods_set_enabled", O::mods},
    {"mods_remove", O::mods},
    {"mods_remove_all", O::mods},
    {"mods_disable_all", O::mods},
    {"mods_update", O::mods},
    {"mods_override_unverified", O::mods},
    {"mods_catalog_load", O::mods_catalog},
    {"mods_catalog_image", O::mods_catalog},
    {"game_hero_local", O::game_finder},
    {"game_local_facts", O::game_finder},
    {"measure_install_size", O::game_finder},
    {"dir_exists", O::game_finder},
    {"file_exists", O::game_finder},
    {"game_running", O::launch},
    {"open_install_folder", O::launch},
    {"autostart_get", O::shell_app},
    {"autostart_set", O::shell_app},
    {"lifecycle_watch", O::shell_app},
    {"network_metered", O::shell_app},
    {"driver_status", O::shell_app},
    {"lifecycle_prepare_update", O::shell_app},
    {"lifecycle_cancel_update", O::shell_app},
    {"quit_app", O::shell_app},
    {"quit_status", O::shell_app},
    {"show_main_window", O::shell_app},
    {"ext_tools_manifest", O::ext_tools},
    {"feature_flags", O::ext_tools},
    {"account_link_steam_enabled", O::shell_app},
    {"auth_set_session", O::sessions},
    {"auth_take_rotation", O::sessions},
    {"auth_token_read", O::sessions},
    {"auth_token_keep", O::sessions},
    {"account_link_poe_status", O::account_link},
    {"account_link_poe_connect", O::account_link},
    {"account_link_poe_cancel", O::account_link},
    {"account_link_poe_reconnect", O::account_link},
    {"account_link_poe_unlink", O::account_link},
    {"account_link_poe_retry", O::account_link},
    {"feedback_prepare", O::feedback},
    {"feedback_send", O::feedback},
    {"feedback_list", O::feedback},
    {"ext_tools_probe", O::ext_tools},
    {"ext_tool_latest", O::ext_tools},
    {"ext_tool_icon", O::ext_tools},
    {"ext_tool_install", O::ext_tools},
    {"ext_tool_remove", O::runtime},
    {"ext_tool_auto_remove_skip", O::runtime},
    {"runtime_notice_show", O::shell_app},
    {"runtime_status", O::runtime},
    {"runtime_check", O::runtime},
    {"is_exclusive_fullscreen", O::runtime},
    {"runtime_ensure", O::runtime},
    {"runtime_restore_all", O::runtime},
    {"ext_tool_install_pause", O::ext_tools},
    {"ext_consent_sync", O::ext_tools},
    {"ext_consent_startup", O::ext_tools},
    {"ext_consent_stage_update", O::ext_tools},
    {"ext_tool_launch", O::ext_tools},
    {"ext_tools_running", O::ext_tools},
    {"ext_tool_write_facts", O::ext_tools},
    {"ext_session_write", O::ext_tools},
    {"take_open_request", O::shell_app},
    {"runtime_notice_read", O::shell_app},
    {"runtime_notice_ready", O::shell_app},
    {"runtime_notice_close", O::shell_app},
    {"block_preview_permit", O::block_pages},
    {"block_preview_open_failed", O::shell_signed},
    {"block_preview_game", O::block_game},
    {"block_preview_hardware", O::block_pages},
    {"block_preview_savecloud", O::cloud_host},
    {"block_preview_savecloud_watch", O::cloud_host},
    {"block_preview_savecloud_unwatch", O::cloud_host},
    {"block_preview_skip_cloud_check", O::cloud_host},
    {"block_preview_preferences", O::block_preferences},
    {"block_preview_tool", O::block_pages},
    {"block_preview_managed", O::shell_signed},
    {"block_preview_managed_watch", O::block_configuration},
    {"block_preview_managed_unwatch", O::block_configuration},
    {"block_preview_save", O::local_saves},
    {"block_preview_save_watch", O::local_saves},
    {"block_preview_save_unwatch", O::local_saves},
    {"block_preview_download", O::shell_downloads},
    {"block_preview_watch_downloads", O::shell_downloads},
    {"block_host_stamp", O::shell_signed},
    {"block_host_account", O::shell_signed},
});
// Stops the build when a command is added to or dropped from one table but not the other. It
// compares counts only, so a misspelt name or two swapped rows still pass.
static_assert(wiring.size() == application_command_count);

}  // namespace

// The span points at the static array, whose names are string literals, so callers may keep it or
// any name from it for the life of the program.
std::span<const CommandWiring> command_wiring() { return wiring; }

// A linear search that stops at the first match, so if a name stood in two rows the later one
// would have no effect. The not_built result has two meanings, a row marked so or no row at all,
// and a caller that must tell them apart has to look through command_wiring() itself.
CommandOwner command_owner(std::string_view name) {
  auto it = std::find_if(wiring.begin(), wiring.end(), [&](const CommandWiring& w) { return w.name == name; });
  return it == wiring.end() ? CommandOwner::not_built : it->owner;
}

// Several owners share one library: sessions, cloud_settings and the block_preferences,
// block_pages, block_configuration and block_game owners all give ridod_shell_signed, while
// local_saves and cloud_host both give ridod_shell_saves. The result therefore cannot be mapped
// back to a single owner. The switch has no default, which lets a compiler with switch warnings on
// point out an enumerator added without a case.
std::string_view command_owner_library(CommandOwner owner) {
  switch (owner) {
    case CommandOwner::not_built: return "";
    case CommandOwner::shell_app: return "ridod_shell_gtk";
    case CommandOwner::shell_signed: return "ridod_shell_signed";
    case CommandOwner::sessions: return "ridod_shell_signed";
    case CommandOwner::game_finder: return "ridod_game_finder";
    case CommandOwner::launch: return "ridod_launch_commands";
    case CommandOwner::shell_reports: return "ridod_shell_reports";
    case CommandOwner::feedback: return "ridod_shell_feedback";
    case CommandOwner::shell_downloads: return "ridod_shell_downloads";
    case CommandOwner::block_preferences: return "ridod_shell_signed";
    case CommandOwner::block_pages: return "ridod_shell_signed";
    case CommandOwner::block_configuration: return "ridod_shell_signed";
    case CommandOwner::block_game: return "ridod_shell_signed";
    case CommandOwner::ext_tools: return "ridod_ext_tools";
    case CommandOwner::account_link: return "ridod_shell_account_link";
    case CommandOwner::mods_catalog: return "ridod_mods_catalog";
    case CommandOwner::ledger: return "ridod_ledger_commands";
    case CommandOwner::runtime: return "ridod_runtime_api";
    case CommandOwner::game_adapters: return "ridod_game_adapters";
    case CommandOwner::poe_engine: return "ridod_poe_engine";
    case CommandOwner::local_saves: return "ridod_shell_saves";
    case CommandOwner::poe_language: return "ridod_poe_language";
    case CommandOwner::mods: return "ridod_mod_operations";
    case CommandOwner::aion2_voice: return "ridod_aion2_voice";
    case CommandOwner::cloud_settings: return "ridod_shell_signed";
    case CommandOwner::cloud_host: return "ridod_shell_saves";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer; it gets
  // the same empty answer as not_built.
  return "";
}

// The view is copied into a std::string first because the concatenation needs a string operand.
// The generated document quotes this wording, so a change here has to be made there too.
std::string not_built_text(std::string_view name) { return "Command " + std::string(name) + " is not built yet"; }

// Returns true only if every registration succeeded. With no not_built row in the table the loop
// registers nothing and the result is true, so true does not mean that placeholders exist.
bool register_not_built_commands(Dispatcher& dispatcher) {
  bool all = true;
  for (const CommandWiring& w : wiring) {
    // Owned commands are left to their libraries; a placeholder under such a name would make
    // has_command true and hide a missing body from wiring_mismatches.
    if (w.owner != CommandOwner::not_built) continue;
    // The call stands on the right of &=, which does not short-circuit, so one refused
    // registration turns the result false but the remaining rows are still tried. The lambda
    // captures a copy of the view, not of the text; that is enough because the text is a string
    // literal that outlives any handler.
    all &= dispatcher.register_command(w.name, [name = w.name](const CommandCall&) -> CommandAnswer {
      return fail(json::Value(not_built_text(name)));
    });
  }
  return all;
}

// Walks the table, so the names come back in table order and only names that have a row are looked
// up. For example, with ledger among registered_owners and no install_drift in the dispatcher,
// install_drift is listed. It is listed as well when the dispatcher has it but ledger is not among
// the owners.
std::vector<std::string> wiring_mismatches(const Dispatcher& dispatcher,
                                           std::span<const CommandOwner> registered_owners) {
  std::vector<std::string> mismatches;
  for (const CommandWiring& w : wiring) {
    // A not_built row is expected to be present whatever owners are passed, since its placeholder
    // counts as a registration. Calling this before register_not_built_commands would therefore
    // report every such row.
    const bool expected = w.owner == CommandOwner::not_built ||
                          std::find(registered_owners.begin(), registered_owners.end(), w.owner) !=
                              registered_owners.end();
    // The inequality catches both directions at once, expected but absent and present but
    // unexpected. When both sides agree, even on absent, the row is fine, so a library that is
    // left out entirely causes no mismatch.
    if (expected != dispatcher.has_command(w.name)) mismatches.emplace_back(w.name);
  }
  return mismatches;
}

// Builds the whole document in memory from the table, so equal tables give equal text and a test
// can compare it with the saved file. Any edit to the fixed wording below changes the output and
// means generating the document again.
std::string not_built_commands_markdown() {
  std::vector<std::string_view> names;
  for (const CommandWiring& w : wiring) {
    if (w.owner == CommandOwner::not_built) names.push_back(w.name);
  }
  // Sorting by name keeps the document unchanged when rows only move within the table. Only the
  // views in this local vector are reordered, not the table.
  std::sort(names.begin(), names.end());
  std::string text =
      "# Commands not built yet\n"
      "\n"
      "Generated from the command wiring table (src/shell/command_wiring.cpp) by\n"
      "`ridod_command_list docs/commands-not-built.md`; the structure test\n"
      "`shell_structure_test` fails when this file is out of date.\n"
      "\n"
      "These commands are in the command table and its permission sets, but no\n"
      "library gives them a body yet. The dispatcher answers each of them with\n"
      "the error \"Command <name> is not built yet\".\n"
      "\n";
  // The second number counts all rows, built or not. With no not_built row the line begins with "0
  // of" and no list entries follow it.
  text += std::to_string(names.size()) + " of " + std::to_string(wiring.size()) + " commands:\n\n";
  for (std::string_view name : names) {
    text += "- `";
    text += name;
    text += "`";
    // The marker depends on the command table's own classification, so the document can change
    // through that table even when no owner changes here.
    if (is_synchronous_command(name)) text += " (synchronous)";
    text += "\n";
  }
  return text;
}

}  // namespace ridod::shell

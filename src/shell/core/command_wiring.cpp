#include "shell/core/command_wiring.hpp"

#include <algorithm>
#include <array>

#include "shell/core/command_table.hpp"

namespace ridod::shell {
namespace {

using O = CommandOwner;

// The name's prefix does not decide the owner. ext_tool_install belongs to tools but
// ext_tool_remove to runtime, runtime_notice_show belongs to app, and get_localization_record to
// reports. The permission set does not decide it either: the block_preview commands are split
// among signed_content, game, saves and downloads. Take the owner from the feature that really
// registers the body, since a wrong one shows up as a mismatch when the table is checked.
constexpr std::array wiring = std::to_array<CommandWiring>({
    {"localization_notice_rejected", O::localization},
    {"report_capture", O::reports},
    {"reports_settings_get", O::reports},
    {"cloud_save_settings_get", O::saves},
    {"cloud_save_settings_set", O::saves},
    {"cloud_save_network_recovered", O::saves},
    {"reports_settings_set", O::reports},
    {"lostark_validate_game_path", O::localization},
    {"lostark_execute_localization", O::localization},
    {"lostark_reset_localization", O::localization},
    {"tl_validate_game_path", O::localization},
    {"tl_execute_localization", O::localization},
    {"tl_reset_localization", O::localization},
    {"get_localization_record", O::reports},
    {"take_rebuilt_records", O::app},
    {"save_localization_record", O::reports},
    {"delete_localization_record", O::reports},
    {"find_localization_record_by_path", O::reports},
    {"list_localization_records", O::reports},
    {"has_install_backup", O::ledger},
    {"install_drift", O::ledger},
    {"find_game_installs", O::discovery},
    {"game_folder_check", O::discovery},
    {"find_legacy_game_folder", O::discovery},
    {"cancel_game_folder_scan", O::discovery},
    {"game_header_description", O::discovery},
    {"find_game_leads", O::discovery},
    {"cache_usage", O::downloads},
    {"clear_cache", O::downloads},
    {"aion2_voice_download", O::localization},
    {"aion2_voice_download_pause", O::localization},
    {"aion2_voice_download_cancel", O::localization},
    {"aion2_voice_pending", O::localization},
    {"aion2_voice_space", O::localization},
    {"launch_game_lead", O::launch},
    {"poe_validate_game_path", O::localization},
    {"poe_execute_chinese3", O::localization},
    {"poe_prepare_language_patch", O::localization},
    {"poe_apply_language_patch", O::localization},
    {"poe_get_localization_status", O::localization},
    {"poe_download_language_package", O::localization},
    {"poe_cancel_language_download", O::localization},
    {"poe_rollback_language_patch", O::localization},
    {"poe2_get_localization_status", O::localization},
    {"poe2_download_language_package", O::localization},
    {"poe2_cancel_language_download", O::localization},
    {"poe2_prepare_language_patch", O::localization},
    {"poe2_apply_language_patch", O::localization},
    {"poe2_reset_localization", O::localization},
    {"poe_restore_chinese3", O::localization},
    {"poe_detect_client_type", O::localization},
    {"poe_execute_localization", O::localization},
    {"poe_reset_localization", O::localization},
    {"aion2_validate_game_path", O::localization},
    {"aion2_execute_localization", O::localization},
    {"aion2_reset_localization", O::localization},
    {"aion2_voice_status", O::localization},
    {"aion2_voice_install", O::localization},
    {"aion2_voice_restore", O::localization},
    {"voice_manifest", O::signed_content},
    {"launch_game", O::launch},
    {"game_art", O::discovery},
    {"bulletin_read", O::signed_content},
    {"bulletin_seen", O::signed_content},
    {"hub_load", O::signed_content},
    {"hub_asset", O::signed_content},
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
    {"mods_catalog_load", O::mods},
    {"mods_catalog_image", O::mods},
    {"game_hero_local", O::discovery},
    {"game_local_facts", O::discovery},
    {"measure_install_size", O::discovery},
    {"dir_exists", O::discovery},
    {"file_exists", O::discovery},
    {"game_running", O::launch},
    {"open_install_folder", O::launch},
    {"autostart_get", O::app},
    {"autostart_set", O::app},
    {"lifecycle_watch", O::app},
    {"network_metered", O::app},
    {"driver_status", O::app},
    {"lifecycle_prepare_update", O::app},
    {"lifecycle_cancel_update", O::app},
    {"quit_app", O::app},
    {"quit_status", O::app},
    {"show_main_window", O::app},
    {"ext_tools_manifest", O::tools},
    {"feature_flags", O::tools},
    {"account_link_steam_enabled", O::app},
    {"auth_set_session", O::signed_content},
    {"auth_take_rotation", O::signed_content},
    {"auth_token_read", O::signed_content},
    {"auth_token_keep", O::signed_content},
    {"account_link_poe_status", O::account_link},
    {"account_link_poe_connect", O::account_link},
    {"account_link_poe_cancel", O::account_link},
    {"account_link_poe_reconnect", O::account_link},
    {"account_link_poe_unlink", O::account_link},
    {"account_link_poe_retry", O::account_link},
    {"feedback_prepare", O::feedback},
    {"feedback_send", O::feedback},
    {"feedback_list", O::feedback},
    {"ext_tools_probe", O::tools},
    {"ext_tool_latest", O::tools},
    {"ext_tool_icon", O::tools},
    {"ext_tool_install", O::tools},
    {"ext_tool_remove", O::runtime},
    {"ext_tool_auto_remove_skip", O::runtime},
    {"runtime_notice_show", O::app},
    {"runtime_status", O::runtime},
    {"runtime_check", O::runtime},
    {"is_exclusive_fullscreen", O::runtime},
    {"runtime_ensure", O::runtime},
    {"runtime_restore_all", O::runtime},
    {"ext_tool_install_pause", O::tools},
    {"ext_consent_sync", O::tools},
    {"ext_consent_startup", O::tools},
    {"ext_consent_stage_update", O::tools},
    {"ext_tool_launch", O::tools},
    {"ext_tools_running", O::tools},
    {"ext_tool_write_facts", O::tools},
    {"ext_session_write", O::tools},
    {"take_open_request", O::app},
    {"runtime_notice_read", O::app},
    {"runtime_notice_ready", O::app},
    {"runtime_notice_close", O::app},
    {"block_preview_permit", O::signed_content},
    {"block_preview_open_failed", O::signed_content},
    {"block_preview_game", O::game},
    {"block_preview_hardware", O::signed_content},
    {"block_preview_savecloud", O::saves},
    {"block_preview_savecloud_watch", O::saves},
    {"block_preview_savecloud_unwatch", O::saves},
    {"block_preview_skip_cloud_check", O::saves},
    {"block_preview_preferences", O::signed_content},
    {"block_preview_tool", O::signed_content},
    {"block_preview_managed", O::signed_content},
    {"block_preview_managed_watch", O::signed_content},
    {"block_preview_managed_unwatch", O::signed_content},
    {"block_preview_save", O::saves},
    {"block_preview_save_watch", O::saves},
    {"block_preview_save_unwatch", O::saves},
    {"block_preview_download", O::downloads},
    {"block_preview_watch_downloads", O::downloads},
    {"block_host_stamp", O::signed_content},
    {"block_host_account", O::signed_content},
});
// A command added to the command table but forgotten here stops the build, as the shared total
// then exceeds the number of rows. The check counts rows and does not compare names, so a misspelt
// name still compiles.
static_assert(wiring.size() == application_command_count);

}  // namespace

// The span views a constant with static storage and stays valid for the whole run.
std::span<const CommandWiring> command_wiring() { return wiring; }

// The result not_built has two meanings: the row is marked so, or there is no such row. A caller
// that must tell them apart can ask permission_set_of whether the name is a command at all.
CommandOwner command_owner(std::string_view name) {
  auto it = std::find_if(wiring.begin(), wiring.end(), [&](const CommandWiring& w) { return w.name == name; });
  return it == wiring.end() ? CommandOwner::not_built : it->owner;
}

// Each result is "ridod_program_" followed by what command_owner_name gives, so signed_content
// yields "ridod_program_signed_content". A renamed or added owner has to be changed in both
// switches to keep that pairing.
std::string_view command_owner_library(CommandOwner owner) {
  switch (owner) {
    case CommandOwner::not_built: return "";
    case CommandOwner::app: return "ridod_program_app";
    case CommandOwner::signed_content: return "ridod_program_signed_content";
    case CommandOwner::discovery: return "ridod_program_discovery";
    case CommandOwner::launch: return "ridod_program_launch";
    case CommandOwner::reports: return "ridod_program_reports";
    case CommandOwner::feedback: return "ridod_program_feedback";
    case CommandOwner::downloads: return "ridod_program_downloads";
    case CommandOwner::game: return "ridod_program_game";
    case CommandOwner::tools: return "ridod_program_tools";
    case CommandOwner::account_link: return "ridod_program_account_link";
    case CommandOwner::mods: return "ridod_program_mods";
    case CommandOwner::ledger: return "ridod_program_ledger";
    case CommandOwner::runtime: return "ridod_program_runtime";
    case CommandOwner::localization: return "ridod_program_localization";
    case CommandOwner::saves: return "ridod_program_saves";
  }
  // Only a value outside the enum gets here, and it is treated like not_built.
  return "";
}

// The texts equal the enumerators' spelling, except that not_built gives an empty text. They are
// literals, so the returned view never dangles.
std::string_view command_owner_name(CommandOwner owner) {
  switch (owner) {
    case CommandOwner::not_built: return "";
    case CommandOwner::app: return "app";
    case CommandOwner::signed_content: return "signed_content";
    case CommandOwner::discovery: return "discovery";
    case CommandOwner::launch: return "launch";
    case CommandOwner::reports: return "reports";
    case CommandOwner::feedback: return "feedback";
    case CommandOwner::downloads: return "downloads";
    case CommandOwner::game: return "game";
    case CommandOwner::tools: return "tools";
    case CommandOwner::account_link: return "account_link";
    case CommandOwner::mods: return "mods";
    case CommandOwner::ledger: return "ledger";
    case CommandOwner::runtime: return "runtime";
    case CommandOwner::localization: return "localization";
    case CommandOwner::saves: return "saves";
  }
  return "";
}

std::span<const CommandOwner> every_command_owner() {
  using O = CommandOwner;
  // Static storage is required here: the function returns a span over this array, which would
  // dangle if the array were an ordinary local.
  static constexpr std::array owners{O::app,       O::signed_content, O::discovery, O::launch,       O::reports,
                                     O::feedback,  O::downloads,      O::game,      O::tools,        O::account_link,
                                     O::mods,      O::ledger,         O::runtime,   O::localization, O::saves};
  // Counting from not_built at 0, saves has the value 15, which equals the number of owners after
  // not_built. An owner inserted before saves raises that value to 16 and the build fails until
  // the list gains it too. This works only while saves is the last enumerator; an owner placed
  // after it needs this check moved to the new last one.
  static_assert(owners.size() == static_cast<std::size_t>(O::saves), "an owner is missing from the list");
  return owners;
}

// The generated markdown quotes this wording as its own literal, so a change here has to be made
// there as well.
std::string not_built_text(std::string_view name) { return "Command " + std::string(name) + " is not built yet"; }

// Gives commands marked not_built an answer that is always an error, so that has_command holds for
// them too. With the table as it stands no row carries that mark, so nothing is registered and the
// result is true.
bool register_not_built_commands(Dispatcher& dispatcher) {
  bool all = true;
  for (const CommandWiring& w : wiring) {
    if (w.owner != CommandOwner::not_built) continue;
    // The compound assignment evaluates its right side even when all is already false, so one
    // refused registration does not stop the later ones. The lambda captures the name as a view,
    // which stays valid because it points at a string literal.
    all &= dispatcher.register_command(w.name, [name = w.name](const CommandCall&) -> CommandAnswer {
      return fail(json::Value(not_built_text(name)));
    });
  }
  return all;
}

// Checks both directions in one pass and returns names in table order. Call it after
// register_not_built_commands, or each row marked not_built would be reported as missing.
std::vector<std::string> wiring_mismatches(const Dispatcher& dispatcher,
                                           std::span<const CommandOwner> registered_owners) {
  std::vector<std::string> mismatches;
  for (const CommandWiring& w : wiring) {
    // A command should be present if its owner was registered or if it is marked not_built. With
    // only app in registered_owners, quit_app must be found and launch_game must not be. This lets
    // a program or test that registers just some features use the same check.
    const bool expected = w.owner == CommandOwner::not_built ||
                          std::find(registered_owners.begin(), registered_owners.end(), w.owner) !=
                              registered_owners.end();
    // Unequal means either a promised body is absent or a body exists whose owner was not declared
    // as registered. The name alone is returned, so the caller has to look at the dispatcher to
    // see which case it is.
    if (expected != dispatcher.has_command(w.name)) mismatches.emplace_back(w.name);
  }
  return mismatches;
}

// Builds the text from the tables alone, with no time or environment in it, so the same tables
// give the same bytes and the file can be compared with a fresh run.
std::string not_built_commands_markdown() {
  std::vector<std::string_view> names;
  for (const CommandWiring& w : wiring) {
    if (w.owner == CommandOwner::not_built) names.push_back(w.name);
  }
  // Sorting by name keeps the output unchanged when rows of the wiring table are merely reordered.
  std::sort(names.begin(), names.end());
  std::string text =
      "# Commands not built yet\n"
      "\n"
      "Generated from the command wiring table (src/shell/core/command_wiring.cpp) by\n"
      "`ridod_command_list docs/commands-not-built.md`; the structure test\n"
      "`shell_structure_test` fails when this file is out of date.\n"
      "\n"
      "These commands are in the command table and its permission sets, but no\n"
      "library gives them a body yet. The dispatcher answers each of them with\n"
      "the error \"Command <name> is not built yet\".\n"
      "\n";
  // With no row marked not_built this line reads "0 of 155 commands:" and no list items follow it.
  text += std::to_string(names.size()) + " of " + std::to_string(wiring.size()) + " commands:\n\n";
  for (std::string_view name : names) {
    // The pieces are appended one by one because name is a string_view, which std::string accepts
    // through += but, before C++26, not through +.
    text += "- `";
    text += name;
    text += "`";
    // The mark comes from the command table, so moving a not-built command on or off the main
    // thread also changes this text and the file must be generated again.
    if (is_synchronous_command(name)) text += " (synchronous)";
    text += "\n";
  }
  return text;
}

}  // namespace ridod::shell

/*
 * Admits or refuses a command call by its origin and then by the label of the calling web view,
 * and words the refusal. Names with the shell prefix are judged by the two tables here, and the
 * rest by the permission set that holds them, so a command follows one path only. Labels and names
 * are compared whole and case-sensitively, and whatever matches nothing is refused.
 */
#include "shell/core/permissions.hpp"

#include <algorithm>
#include <array>

#include "shell/core/command_table.hpp"

namespace ridod::shell {
namespace {

using namespace std::string_view_literals;

// Reserved shell commands granted to the main window.
constexpr std::array main_shell_commands = {
    "shell:event_listen"sv, "shell:event_unlisten"sv, "shell:event_emit"sv, "shell:event_emit_to"sv,
    "shell:app_version"sv,  "shell:open"sv,           "shell:dialog_message"sv, "shell:dialog_ask"sv,
    "shell:dialog_open"sv,  "shell:app_data_dir"sv,   "shell:window"sv,       "shell:relaunch"sv,
    "shell:update_check"sv, "shell:update_download"sv, "shell:update_install"sv, "shell:update_close"sv,
};
// The notice window may only listen.
constexpr std::array notice_shell_commands = {"shell:event_listen"sv, "shell:event_unlisten"sv};

}  // namespace

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

// The main window's table doubles as the list of existing reserved names, so a row added there
// both makes a name known and grants it to main.
bool is_shell_command(std::string_view command) {
  return std::find(main_shell_commands.begin(), main_shell_commands.end(), command) != main_shell_commands.end();
}

bool command_granted(std::string_view command, std::string_view label) {
  if (command.starts_with(shell_command_prefix)) {
    if (label == main_label) return is_shell_command(command);
    if (label == runtime_notice_label) {
      return std::find(notice_shell_commands.begin(), notice_shell_commands.end(), command) !=
             notice_shell_commands.end();
    }
    return false;
  }
  // A command that belongs to no set gives no value here and is refused for every label.
  auto set = permission_set_of(command);
  return set.has_value() && permission_set_window(*set) == label;
}

Result<void, std::string> admit_command_call(std::string_view command, std::string_view label,
                                             const std::optional<std::string>& origin_header) {
  if (origin_header.has_value() && *origin_header != app_origin) return fail(not_allowed_text(command));
  if (!command_granted(command, label)) return fail(not_allowed_text(command));
  return ok;
}

}  // namespace ridod::shell

// The admission of a command call: the caller's origin, then the grant of
// the command to the calling web view's label. Application commands are
// granted by the three permission sets; the shell's own reserved commands
// ("shell:…") by the shell's table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace ridod::shell {

inline constexpr std::string_view app_origin = "ridod://localhost";
inline constexpr std::string_view main_label = "main";
inline constexpr std::string_view runtime_notice_label = "runtime-notice";
inline constexpr std::string_view shell_command_prefix = "shell:";

// "Command <name> not allowed by ACL"
std::string not_allowed_text(std::string_view command);
// "Command <name> not found"
std::string not_found_text(std::string_view command);

// True when a reserved shell command of this name exists.
bool is_shell_command(std::string_view command);

// Whether the window labelled `label` holds a grant for `command`.
bool command_granted(std::string_view command, std::string_view label);

// The whole admission: an Origin header that is present and is not the app
// origin refuses before anything else; then the grant. The refusal text is
// the ACL text.
Result<void, std::string> admit_command_call(std::string_view command, std::string_view label,
                                             const std::optional<std::string>& origin_header);

}  // namespace ridod::shell

// The application's command names: the three permission sets (each granted
// to one window) and which commands run on the main thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace ridod::shell {

enum class PermissionSet { main_commands, runtime_notice_commands, signed_block_host_commands };

// "allow-main-commands", ...
std::string_view permission_set_id(PermissionSet set);
// The window label the set is granted to.
std::string_view permission_set_window(PermissionSet set);
// The commands of a set in the set's own order.
std::span<const std::string_view> permission_set_commands(PermissionSet set);

// The set holding an application command, if any.
std::optional<PermissionSet> permission_set_of(std::string_view command);

// Commands the dispatcher runs on the main thread; all others are tasks.
bool is_synchronous_command(std::string_view command);

// Every application command (the union of the three sets).
inline constexpr std::size_t application_command_count = 155;

}  // namespace ridod::shell

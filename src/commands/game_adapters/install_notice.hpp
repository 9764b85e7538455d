// The check behind "localization_notice_rejected": the front end reports
// that the player turned down the install notice shown for a game and a
// server region. The region id must name a region (not 0); the rejection
// is then written to the log as one line, and nothing else is kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "shell/core/payload_forms.hpp"

namespace ridod::game_adapters {

inline constexpr std::string_view invalid_server_region_text = "invalid server region id";

// "[localization] installNotice rejected game=<game> serverRegionId=<id> rule=<rule>"
std::string install_notice_log_line(shell::NoticeGame game, std::uint64_t server_region_id, shell::NoticeRule rule);

Result<void, std::string> check_installation_notice(shell::NoticeGame game, std::uint64_t server_region_id,
                                                    shell::NoticeRule rule);

}  // namespace ridod::game_adapters

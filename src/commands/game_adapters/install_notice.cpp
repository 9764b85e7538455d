/*
 * Checks the region id of an installation notice and records the notice as one log line, built by
 * a separate function that writes nothing itself.
 */
#include "commands/game_adapters/install_notice.hpp"

#include "core/log/log.hpp"

namespace ridod::game_adapters {

std::string install_notice_log_line(shell::NoticeGame game, std::uint64_t server_region_id, shell::NoticeRule rule) {
  const auto game_text = shell::json_enum(json::Tag<shell::NoticeGame>{}).identifier(game);
  const auto rule_text = shell::json_enum(json::Tag<shell::NoticeRule>{}).identifier(rule);
  std::string line = "[localization] installNotice rejected game=";
  // A value without an identifier leaves the text after "game=" empty, so the line keeps its
  // shape.
  line += game_text.value_or("");
  line += " serverRegionId=";
  line += std::to_string(server_region_id);
  line += " rule=";
  line += rule_text.value_or("");
  return line;
}

Result<void, std::string> check_installation_notice(shell::NoticeGame game, std::uint64_t server_region_id,
                                                    shell::NoticeRule rule) {
  // Zero is refused before logging and leaves no line; any other id is logged and accepted,
  // whatever the rule.
  if (server_region_id == 0) return fail(std::string(invalid_server_region_text));
  log::write_log_line(install_notice_log_line(game, server_region_id, rule));
  return ok;
}

}  // namespace ridod::game_adapters

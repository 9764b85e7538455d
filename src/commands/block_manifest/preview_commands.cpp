/*
 * Reads the arguments of two block page commands and builds the log line for a page that failed to
 * open. Arguments are taken one at a time and the first bad one ends the call with its error, so
 * nothing is logged from a half-read call. Apart from that log line the code has no effect and
 * keeps no state; judging a permit's mode is a separate step for the caller.
 */
#include "commands/block_manifest/preview_commands.hpp"

#include "core/log/log.hpp"

namespace ridod::block_manifest {
namespace {

// Keeps a measured zero apart from a missing measure: 0 gives "Some(0)", no value gives "None".
std::string debug_form(const std::optional<std::uint32_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

}  // namespace

// These are the words the caller sends; the log uses the different spelling of
// open_failure_log_form, so "ready-timeout" is logged as ReadyTimeout.
const json::EnumTable<OpenFailureReason>& json_enum(json::Tag<OpenFailureReason>) {
  static const json::EnumTable<OpenFailureReason> table("OpenFailureReason",
                                                        {{"invoke", OpenFailureReason::invoke},
                                                         {"ready-timeout", OpenFailureReason::ready_timeout},
                                                         {"theme-timeout", OpenFailureReason::theme_timeout},
                                                         {"permission", OpenFailureReason::permission}});
  return table;
}

std::string_view open_failure_log_form(OpenFailureReason reason) {
  switch (reason) {
    case OpenFailureReason::invoke: return "Invoke";
    case OpenFailureReason::ready_timeout: return "ReadyTimeout";
    case OpenFailureReason::theme_timeout: return "ThemeTimeout";
    case OpenFailureReason::permission: return "Permission";
  }
  // Reached only by a value outside the enumeration.
  return "Invoke";
}

std::string page_open_failed_line(std::string_view game, std::uint64_t seq, std::uint32_t generation,
                                  OpenFailureReason reason, std::uint32_t elapsed_ms,
                                  const std::optional<OpenHandshakeTiming>& timing) {
  // A missing timing record is replaced by a default one, so the six handshake keys appear in
  // every line and its layout does not vary.
  const OpenHandshakeTiming t = timing.value_or(OpenHandshakeTiming{});
  std::string line = "[blocks] page open failed game=" + std::string(game);
  line += " seq=" + std::to_string(seq);
  line += " generation=" + std::to_string(generation);
  line += " reason=" + std::string(open_failure_log_form(reason));
  line += " elapsed_ms=" + std::to_string(elapsed_ms);
  line += " mount_ms=" + debug_form(t.mount_ms);
  line += " ready_sent_ms=" + debug_form(t.ready_sent_ms);
  line += " ready_received_ms=" + debug_form(t.ready_received_ms);
  line += " bind_sent_ms=" + debug_form(t.bind_sent_ms);
  line += " bind_received_ms=" + debug_form(t.bind_received_ms);
  line += " theme_ack_ms=" + debug_form(t.theme_ack_ms);
  return line;
}

Result<json::Value, std::string> block_preview_open_failed(bool main_app_origin_caller, const json::Value* args) {
  constexpr std::string_view command = "block_preview_open_failed";
  // The order of the reads decides which error is reported when several arguments are bad: game
  // comes before seq, and the timing record comes last.
  auto game = json::read_argument<std::string>(args, command, "game");
  if (!game) return fail(game.error());
  auto seq = json::read_argument<std::uint64_t>(args, command, "seq");
  if (!seq) return fail(seq.error());
  auto generation = json::read_argument<std::uint32_t>(args, command, "generation");
  if (!generation) return fail(generation.error());
  auto reason = json::read_argument<OpenFailureReason>(args, command, "reason");
  if (!reason) return fail(reason.error());
  auto elapsed = json::read_argument<std::uint32_t>(args, command, "elapsedMs");
  if (!elapsed) return fail(elapsed.error());
  auto timing = payload::read_open_handshake_timing(args);
  if (!timing) return fail(timing.error());
  // A report that fails this test is dropped silently: the call still resolves with null, so the
  // caller cannot tell whether a line was written.
  if (main_app_origin_caller && (*game == "pbz" || *game == "gta6") && *generation != 0)
    log::write_log_line(page_open_failed_line(*game, *seq, *generation, *reason, *elapsed, *timing));
  return json::Value();
}

// Only the types are checked here. Any string is accepted as mode, and is_permit_mode has to be
// asked separately whether it is a known one.
Result<PermitRequest, std::string> read_block_preview_permit_args(const json::Value* args) {
  constexpr std::string_view command = "block_preview_permit";
  auto game = json::read_argument<std::string>(args, command, "game");
  if (!game) return fail(game.error());
  auto generation = json::read_argument<std::uint32_t>(args, command, "generation");
  if (!generation) return fail(generation.error());
  auto mode = json::read_argument<std::string>(args, command, "mode");
  if (!mode) return fail(mode.error());
  return PermitRequest{std::move(*game), *generation, std::move(*mode)};
}

// The comparison is exact, so "Mount" and the empty string are not modes.
bool is_permit_mode(std::string_view mode) {
  return mode == "peek" || mode == "prefetch-page" || mode == "mount" || mode == "mount-fallback" ||
         mode == "current" || mode == "release";
}

}  // namespace ridod::block_manifest

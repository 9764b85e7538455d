// The two commands that frame a block page's life as the front end sees
// it: asking for a game page's permit, and reporting that a page did not
// finish opening.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "games/game_host_args.hpp"

namespace ridod::block_manifest {

enum class OpenFailureReason : std::uint8_t { invoke, ready_timeout, theme_timeout, permission };
const json::EnumTable<OpenFailureReason>& json_enum(json::Tag<OpenFailureReason>);
// "Invoke", "ReadyTimeout", "ThemeTimeout", "Permission".
std::string_view open_failure_log_form(OpenFailureReason reason);

// The timing record is the one of the game pages' argument records.
using payload::OpenHandshakeTiming;

// "[blocks] page open failed game=... seq=... generation=... reason=...
// elapsed_ms=... mount_ms=Some(n)|None ...".
std::string page_open_failed_line(std::string_view game, std::uint64_t seq, std::uint32_t generation,
                                  OpenFailureReason reason, std::uint32_t elapsed_ms,
                                  const std::optional<OpenHandshakeTiming>& timing);

// block_preview_open_failed: reads the arguments (an argument error
// rejects the call before anything is written) and, for the main web view
// at the app's origin, "pbz" or "gta6" and a generation other than 0,
// writes the log line. Resolves with null.
Result<json::Value, std::string> block_preview_open_failed(bool main_app_origin_caller, const json::Value* args);

// The arguments of block_preview_permit, read in order.
struct PermitRequest {
  std::string game;
  std::uint32_t generation = 0;
  std::string mode;
};
Result<PermitRequest, std::string> read_block_preview_permit_args(const json::Value* args);
// The modes the page admission knows.
bool is_permit_mode(std::string_view mode);

}  // namespace ridod::block_manifest

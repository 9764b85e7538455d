// The failure value: any error of the back end turned into the status
// record of the game runtime in the state `failed`, with the error's
// rendered text, the operating-system code found in it and the class of
// that code (access denied, in use, disk full, other).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/io_error.hpp"

namespace ridod {

enum class RuntimeState : std::uint8_t { waiting, placed, repairing, adapting, blocked, failed };

enum class RuntimeBlockReason : std::uint8_t {
  game_running,
  consent,
  preparing,
  build_not_listed,
  build_unknown,
  foreign_runtime,
  foreign_dwmapi,
  external_file,
  access_denied,
  in_use,
  disk_full,
  other,
};

// The words these values travel as in JSON ("failed", "accessDenied", ...).
std::string_view runtime_state_word(RuntimeState state) noexcept;
std::string_view runtime_block_reason_word(RuntimeBlockReason reason) noexcept;

struct Detail {
  std::optional<RuntimeBlockReason> reason;
  std::optional<std::int32_t> os_code;
  std::optional<std::string> message;

  friend bool operator==(const Detail&, const Detail&) = default;
};

struct RuntimeStatus {
  RuntimeState state = RuntimeState::waiting;
  Detail detail;

  // The form in which a status is put into message texts:
  // RuntimeStatus { state: Failed, detail: Detail { reason: Some(Other),
  // os_code: None, message: Some("...") } }, the message quoted and escaped.
  std::string display() const;

  friend bool operator==(const RuntimeStatus&, const RuntimeStatus&) = default;
};

// The class of an operating-system error code: 5 access denied, 32 and 33
// in use, 39 and 112 disk full, anything else other.
RuntimeBlockReason failure_class_for_code(std::int32_t code) noexcept;

// Each member renders its input into the message and finds the code in the
// last "os error N" segment of that text.
RuntimeStatus classify_failure_text(std::string_view text);
RuntimeStatus classify_failure_owned_text(std::string text);
RuntimeStatus classify_failure_text_value(const std::string& text);
// The error's display text; the code is the error's own, not read from text.
RuntimeStatus classify_failure_io_error(IoError error);
// A path that does not lie under the expected root.
RuntimeStatus classify_failure_prefix_error();
// Any other error type, given as its display text.
RuntimeStatus classify_failure_display(std::string rendered);

}  // namespace ridod

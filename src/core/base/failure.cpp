/*
 * Turns error texts and IoError values into a RuntimeStatus in the state `failed`, and renders
 * states, reasons and whole statuses as text. Classifiers that take text share one path: the code
 * is parsed out of the text, mapped to a reason and stored beside the unchanged message. An
 * IoError joins that path after the parsing step, since it brings its own code. The functions
 * share no state, so no order of calls is needed.
 */
#include "core/base/failure.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cstdio>

namespace ridod {
namespace {

// Capitalised spelling used by `display()`; the lower-case spelling comes from
// `runtime_state_word`. A new enumerator needs a case in both, or it would read as failed.
std::string_view runtime_state_name(RuntimeState state) noexcept {
  switch (state) {
    case RuntimeState::waiting: return "Waiting";
    case RuntimeState::placed: return "Placed";
    case RuntimeState::repairing: return "Repairing";
    case RuntimeState::adapting: return "Adapting";
    case RuntimeState::blocked: return "Blocked";
    case RuntimeState::failed: return "Failed";
  }
  // Reached only by a value that matches no case above, so the function still returns a valid
  // view.
  return "Failed";
}

std::string_view runtime_block_reason_name(RuntimeBlockReason reason) noexcept {
  switch (reason) {
    case RuntimeBlockReason::game_running: return "GameRunning";
    case RuntimeBlockReason::consent: return "Consent";
    case RuntimeBlockReason::preparing: return "Preparing";
    case RuntimeBlockReason::build_not_listed: return "BuildNotListed";
    case RuntimeBlockReason::build_unknown: return "BuildUnknown";
    case RuntimeBlockReason::foreign_runtime: return "ForeignRuntime";
    case RuntimeBlockReason::foreign_dwmapi: return "ForeignDwmapi";
    case RuntimeBlockReason::external_file: return "ExternalFile";
    case RuntimeBlockReason::access_denied: return "AccessDenied";
    case RuntimeBlockReason::in_use: return "InUse";
    case RuntimeBlockReason::disk_full: return "DiskFull";
    case RuntimeBlockReason::other: return "Other";
  }
  return "Other";
}

// The code of the last "os error N" segment: the text after it, cut at the
// first ")", read as a signed 32-bit number with an optional sign.
std::optional<std::int32_t> os_code_in_text(std::string_view message) {
  constexpr std::string_view marker = "os error ";
  std::string_view part = message;
  // Without the marker the whole message is parsed, so the bare text "5" gives 5, while ordinary
  // prose fails the digit check below and gives no code.
  if (const auto at = message.rfind(marker); at != std::string_view::npos) {
    part = message.substr(at + marker.size());
  }
  // For "Denied (os error 5)" the part is "5)" here and "5" after the cut.
  if (const auto close = part.find(')'); close != std::string_view::npos) {
    part = part.substr(0, close);
  }
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) {
    return std::nullopt;
  }
  // Only digits may remain, so a second sign, a space or a letter means no code rather than a
  // partly read number.
  for (char c : part) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  // Read the magnitude wide enough to hold 2^31, then apply the sign.
  std::uint64_t magnitude = 0;
  // Digits that overflow 64 bits come back as an error and also give no code.
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), magnitude);
  if (error != std::errc{} || end != part.data() + part.size()) {
    return std::nullopt;
  }
  // The negative range reaches one further than the positive: "-2147483648" is accepted,
  // "2147483648" is not. Negating in 64 bits keeps that lowest value from overflowing.
  if (negative) {
    if (magnitude > 2147483648ULL) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude));
  }
  if (magnitude > 2147483647ULL) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(magnitude);
}

// The reason is always set here, `other` standing in when there is no code; `os_code` stays empty
// in that case, so the two situations remain distinguishable.
RuntimeStatus failed_with(std::string message, std::optional<std::int32_t> code) {
  RuntimeStatus status;
  status.state = RuntimeState::failed;
  status.detail.reason = code ? failure_class_for_code(*code) : RuntimeBlockReason::other;
  status.detail.os_code = code;
  status.detail.message = std::move(message);
  return status;
}

bool is_printable(UChar32 c) {
  // The plain space belongs to the space separators refused below, so it must be let through
  // first. Other members of that category, such as U+00A0, are escaped.
  if (c == ' ') {
    return true;
  }
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_escaped_code_point(std::string& out, UChar32 c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
  out += buffer;
}

// The message in double quotes, escaped so that it reads on one line.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves `i` past the bytes it read, at least one even for malformed input, so the loop always
    // ends; a negative `c` marks the malformed case.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // A byte that does not start a character: shown as U+FFFD, as a
      // lossy reading of the text would.
      out += "\xEF\xBF\xBD";
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_printable(c)) {
          // Copies the character's original bytes: for a two-byte character at offset 4, `start`
          // is 4 and `i` is already 6.
          out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        } else {
          append_escaped_code_point(out, c);
        }
    }
  }
  out += '"';
}

}  // namespace

std::string_view runtime_state_word(RuntimeState state) noexcept {
  switch (state) {
    case RuntimeState::waiting: return "waiting";
    case RuntimeState::placed: return "placed";
    case RuntimeState::repairing: return "repairing";
    case RuntimeState::adapting: return "adapting";
    case RuntimeState::blocked: return "blocked";
    case RuntimeState::failed: return "failed";
  }
  return "failed";
}

std::string_view runtime_block_reason_word(RuntimeBlockReason reason) noexcept {
  switch (reason) {
    case RuntimeBlockReason::game_running: return "gameRunning";
    case RuntimeBlockReason::consent: return "consent";
    case RuntimeBlockReason::preparing: return "preparing";
    case RuntimeBlockReason::build_not_listed: return "buildNotListed";
    case RuntimeBlockReason::build_unknown: return "buildUnknown";
    case RuntimeBlockReason::foreign_runtime: return "foreignRuntime";
    case RuntimeBlockReason::foreign_dwmapi: return "foreignDwmapi";
    case RuntimeBlockReason::external_file: return "externalFile";
    case RuntimeBlockReason::access_denied: return "accessDenied";
    case RuntimeBlockReason::in_use: return "inUse";
    case RuntimeBlockReason::disk_full: return "diskFull";
    case RuntimeBlockReason::other: return "other";
  }
  return "other";
}

// An absent field is written as None, whereas an empty message is present and appears as Some("").
std::string RuntimeStatus::display() const {
  std::string out = "RuntimeStatus { state: ";
  out += runtime_state_name(state);
  out += ", detail: Detail { reason: ";
  if (detail.reason) {
    out += "Some(";
    out += runtime_block_reason_name(*detail.reason);
    out += ')';
  } else {
    out += "None";
  }
  out += ", os_code: ";
  if (detail.os_code) {
    out += "Some(" + std::to_string(*detail.os_code) + ")";
  } else {
    out += "None";
  }
  out += ", message: ";
  if (detail.message) {
    out += "Some(";
    append_quoted(out, *detail.message);
    out += ')';
  } else {
    out += "None";
  }
  out += " } }";
  return out;
}

// Codes outside these groups fall to `other` even where `io_error_kind_for_code` is more specific:
// 2 is `not_found` there but `other` here.
RuntimeBlockReason failure_class_for_code(std::int32_t code) noexcept {
  switch (code) {
    case win_error::access_denied:
      return RuntimeBlockReason::access_denied;
    case win_error::sharing_violation:
    case win_error::lock_violation:
      return RuntimeBlockReason::in_use;
    case win_error::handle_disk_full:
    case win_error::disk_full:
      return RuntimeBlockReason::disk_full;
    default:
      return RuntimeBlockReason::other;
  }
}

RuntimeStatus classify_failure_display(std::string rendered) {
  // The code must be read before the next line moves the text away; it is a plain number and keeps
  // no view into the string.
  const auto code = os_code_in_text(rendered);
  return failed_with(std::move(rendered), code);
}

RuntimeStatus classify_failure_text(std::string_view text) { return classify_failure_display(std::string(text)); }

RuntimeStatus classify_failure_owned_text(std::string text) { return classify_failure_display(std::move(text)); }

RuntimeStatus classify_failure_text_value(const std::string& text) { return classify_failure_display(text); }

// A custom error whose message happens to contain "os error 5" still gets no code and the reason
// `other`, because its text is never parsed.
RuntimeStatus classify_failure_io_error(IoError error) {
  const auto code = error.os_code();
  return failed_with(error.display(), code);
}

// This text holds no marker and no digits, so the result has no code and the reason `other`.
RuntimeStatus classify_failure_prefix_error() { return classify_failure_display("prefix not found"); }

}  // namespace ridod

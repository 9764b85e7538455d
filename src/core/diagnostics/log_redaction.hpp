// Desensitising game log texts before they leave the machine: decoding the
// raw bytes, the program-wide privacy redaction, then the two log-specific
// patterns (contents of identity and secret XML elements, Windows paths).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/text/redaction.hpp"

namespace ridod::diagnostics {

// The bytes of a log file as UTF-8 text: UTF-8 after its byte-order mark,
// UTF-16 little- or big-endian after its mark, UTF-16 little-endian when
// in a text of at least 5 bytes the zero bytes at odd offsets are more than
// a quarter of all bytes and more than twice the zero bytes at even
// offsets, anything else as UTF-8. Ill-formed sequences become U+FFFD.
std::string decode_log_bytes(std::string_view bytes);

// The content of an element named for a user, an account, a player name,
// an e-mail address, a token, a password, an authorization or credentials
// becomes "<redacted>"; the element's tags stay.
inline constexpr std::string_view sensitive_xml_field_pattern =
    R"re((?i)(<(?:user(?:name|id)?|account(?:name|id)?|playername|email|token|password|authorization|credentials?)(?:\s[^<>]*)?>)[^<]*(</[a-z]+>))re";
// A drive path or a network path, up to the first line end, quote,
// apostrophe, "<", ">", "|" or ";".
inline constexpr std::string_view windows_log_path_pattern = R"re((?i)(?:[a-z]:[\\/]|\\\\)[^\r\n"'<>|;]*)re";

// Decodes the bytes, applies the privacy redaction list and then replaces
// sensitive XML element contents with "<redacted>" and Windows paths with
// "<path>", in this order.
std::string redact_log_bytes(std::span<const text::PathRedaction> redactions, std::string_view bytes);

}  // namespace ridod::diagnostics

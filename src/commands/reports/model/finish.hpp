// Making a report final: sanitizing every free text (NUL removal, privacy
// redaction, byte caps at character boundaries) and the fingerprint that
// groups reports of the same fault (application, kind, code and the first
// stack frame of "where"), computed from the sanitized values so that no
// redacted text can enter it.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "commands/reports/model/report.hpp"
#include "core/text/redaction.hpp"

namespace ridod::reports {

// Cleans the report's texts in place; see the field caps in the source.
void sanitize_report(Report& report, std::span<const text::PathRedaction> redactions);
// NUL removal, redaction, first 128 bytes; an empty result is absent.
std::optional<std::string> sanitize_optional_report_text(const std::optional<std::string>& value,
                                                         std::span<const text::PathRedaction> redactions);

// The line of "where" the fingerprint uses: the first line beginning (after
// white space) with "at ", else the first line, trimmed.
std::string report_frame_line(std::string_view where);
// The JSON array text [app, kind, code|null, frame line] that is hashed.
std::string report_fingerprint_text(const Report& report);

// sanitize_report, then the fingerprint (16 lower-case hex digits of the
// SHA-256 of the fingerprint text) and occurrences 1.
void finish_error_report(Report& report, std::span<const text::PathRedaction> redactions);

}  // namespace ridod::reports

// Privacy redaction: removes folder paths that name the user and values
// that look like secrets or identities from text before it is logged or
// leaves the machine.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ridod::text {

class Regex;

// One folder path to hide: a case-insensitive pattern matching the path
// with either slash kind as separator, followed by a terminator (captured
// as group 1) or the end of the text, and the label put in its place.
struct PathRedaction {
  std::shared_ptr<const Regex> pattern;
  std::string label;
};

// The redactions for the given folders (label "<game>") and for the
// folders named by USERPROFILE, APPDATA and LOCALAPPDATA, longest first.
// Entries too short to name a folder or that cannot be compiled are left
// out. Build the list once per operation and reuse it for all its texts.
std::vector<PathRedaction> build_privacy_redactions(std::span<const std::string> names);

// The text with NUL characters removed, the path redactions applied in
// order, then the built-in table of secrets and identities. Never fails.
std::string redact_text(std::span<const PathRedaction> redactions, std::string_view text);

// True when a JSON object key names sensitive data: the key with NUL
// characters, "-" and "_" removed and ASCII letters lowercased is one of
// the known credential and identity names.
bool is_sensitive_key(std::string_view key);

}  // namespace ridod::text

// Privacy redaction: removes folder paths that name the user and values
// that look like secrets or identities from text before it is logged or
// leaves the machine.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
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

// The redactions for the given folders (label "<game>") and for the user's
// own folders, longest first: those named by USERPROFILE, APPDATA,
// LOCALAPPDATA, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME,
// XDG_STATE_HOME and HOME (labelled "%NAME%"), and the user folders of the
// Wine prefix (WINEPREFIX, else ~/.wine) both as the prefix's Windows
// programs name them (C:\users\<name>) and as this system's paths (labelled
// "%USERPROFILE%"). Last, the login name (USER, LOGNAME) and the prefix's
// user names wherever a path holds them as a folder name ("<user>").
// Entries too short to name a folder or that cannot be compiled are left
// out. Build the list once per operation and reuse it for all its texts.
std::vector<PathRedaction> build_privacy_redactions(std::span<const std::string> names);

// The privacy redactions of `build_privacy_redactions`, kept between texts
// and built again only when what they are built from changes: the names
// given, the environment variables read, and the Wine prefix's
// drive_c/users folder (its identity and modification time, which an added,
// removed or renamed user folder changes). A log line then costs a few
// environment reads and one status read of that folder, not a regular
// expression compiled per folder and a listing of the prefix. Safe to call
// from many threads; the list handed out is never changed afterwards.
class PrivacyRedactionCache {
public:
  std::shared_ptr<const std::vector<PathRedaction>> current(std::span<const std::string> names);

private:
  std::mutex mutex_;
  std::string sources_;
  std::shared_ptr<const std::vector<PathRedaction>> redactions_;
};

// The text with NUL characters removed, the path redactions applied in
// order, then the built-in table of secrets and identities. Never fails.
std::string redact_text(std::span<const PathRedaction> redactions, std::string_view text);

// The same, but none when a pattern could not be matched against the text
// (a match limit): a caller that sends text away drops it instead of
// passing it on unredacted.
std::optional<std::string> redact_text_or_drop(std::span<const PathRedaction> redactions, std::string_view text);

// True when a JSON object key names sensitive data: the key with NUL
// characters, "-" and "_" removed and ASCII letters lowercased is one of
// the known credential and identity names (an interface's key and the
// other names of a password among them), or names a header that carries
// credentials whole (a cookie sent or set, proxy credentials); or the key
// is compound and its last word is "token" or "secret" ("idToken",
// "X-Auth-Token", "app_secret"). A key of the program's own records that
// ends in "Key" ("gameKey") is none.
bool is_sensitive_key(std::string_view key);

// True when a JSON object entry holds a sign-in code: its key, normalised
// as for `is_sensitive_key`, names one ("code", "smsCode", "verify_code",
// "otp" and the like) and its value's text is four to eight ASCII digits.
// The program's own error codes (words, short numbers) and other keys
// that end in "code" ("errcode", "exitCode") are no sign-in code.
bool is_sign_in_code(std::string_view key, std::string_view value_text);

}  // namespace ridod::text

#include "core/text/redaction.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/text/regex.hpp"
#include "core/text/unicode.hpp"

namespace ridod::text {

namespace {

struct TableRow {
  std::string_view pattern;
  std::string_view replacement;
};

// Applied in this order after the path redactions. The rows that take a
// credential after its key (the bearer token, the other schemes of an
// authorization header, cookies, the secrets of a URL's query, a sign-in
// code) run before the key-value rows: those take only the first word
// after "Authorization:" (the scheme) and stop at a cookie's first ";",
// leaving the credential itself behind. A scheme word stays in front of
// its credential's "<redacted>", so the key-value row then takes the
// scheme as well, as it always did for a bearer token.
//
// The rows go by kind rather than by a list of names a tool happens to
// use: an authorization header of any scheme, a header or key whose last
// word is "key", "token" or "secret", a URL query key that carries a
// credential, a sign-in code by the words that name one, a mobile number
// in any of the groupings people write. Each kind keeps its neighbours: a
// word that merely ends in those letters ("monkey", "hotkey", "tokens"),
// the program's own exit and error codes, counts and versions.
constexpr std::array<TableRow, 18> table_rows{{
    // A Windows profile folder of any user on any drive.
    {R"re((?i)[a-z]:[\\/]+Users[\\/]+[^\\/\r\n"<>]+)re", R"(C:\Users\<user>)"},
    // A Unix or macOS home folder.
    {R"re(/(?:home|Users)/[^/\s"<>]+)re", "/home/<user>"},
    // A bearer token with its scheme word.
    {R"re((?i)\bbearer\s+[a-z0-9._~+/-]+=*)re", "Bearer <redacted>"},
    // The credentials of an authorization header under the schemes in wide
    // use, proxy credentials too: the scheme word stays. Only a known
    // scheme after "=": "authorization=v4lue b" is a value and a next word.
    {R"re((?i)(\b(?:proxy-)?authorization["']?[ \t]*[:=][ \t]*)(basic|digest|token|negotiate|ntlm|apikey|hoba|mutual|aws4-hmac-sha256|bearer)[ \t]+[^\s,;}"']+)re",
     "${1}${2} <redacted>"},
    // An authorization header written as a header, under any scheme (Hawk,
    // SCRAM, MAC, DPoP, OAuth's signed parameters, one a tool made up):
    // everything after the scheme word is the credential, to the end of
    // the line and over the lines that continue it (they start with a
    // space or a tab).
    {R"re((?i)(\b(?:proxy-)?authorization[ \t]*:[ \t]*)([a-z][a-z0-9._~+/-]*)[ \t]+[^\r\n]*(?:\r?\n[ \t]+[^\r\n]*)*)re",
     "${1}${2} <redacted>"},
    // A cookie header's whole value, sent or set, to the end of its line
    // (or its quotes) and over the lines that continue it; "cookie=" too.
    {R"re((?i)(\b(?:set-)?cookie["']?[ \t]*[:=][ \t]*)(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s"'][^\r\n]*)(?:\r?\n[ \t]+[^\r\n]*)*)re",
     "${1}<redacted>"},
    // The value of a URL query (or fragment) key that carries a credential
    // or a one-time code, whatever the value looks like: an OAuth "code"
    // is letters. Only after "?", "&" or "#": "t=5ms" in a line stays.
    {R"re((?i)([?&#](?:code|t|auth|sig|signature|key|api[_-]?key|session|sid|ticket|token|access[_-]?token|id[_-]?token|refresh[_-]?token|secret|client[_-]?secret|password|passwd|pwd|oauth[_-]signature|x-amz-signature|x-amz-credential|x-amz-security-token)=)[^&#\s"'<>]+)re",
     "${1}<redacted>"},
    // A sign-in code of four to eight digits after the words that name one
    // ("code", "sms code", "verify_code", "otp", "验证码"), quoted or not,
    // after ":", "=" or "：", a line break allowed before the value; the
    // Chinese words need no separator. The program's own codes stay: an
    // error code is words ("exit:7311", "SESSION_CHANGED"), an exit, error
    // or status code is a number the player's report needs, and a word
    // that ends in "code" ("errcode", "zipcode") is another key.
    {R"re((?i)((?:(?<![\p{L}\p{N}_-])(?<!exit )(?<!error )(?<!status )(?<!return )(?<!result )(?:(?:sms|verify|verification|auth|otp|login|sign[_-]?in)[_ -]?)?code|(?<![\p{L}\p{N}_-])otp)["']?[ \t]*[:=：][ \t\r\n]*|(?:验证码|校验码|动态码|短信码)["']?[ \t]*[:=：]?[ \t]*(?:是|为)?[ \t]*)(?:"[0-9]{4,8}"|'[0-9]{4,8}'|[0-9]{4,8})(?![0-9A-Za-z]))re",
     "${1}<redacted>"},
    // The value of a key that names a credential, an account or player
    // identity, or chat; the key, its quotes and the separator stay.
    {R"re((?i)(["']?(?:sub|token|access[_-]?token|refresh[_-]?token|password|authorization|credentials?|account(?:[_-]?(?:id|name))?|user[_-]?(?:id|name)|nickname|playername|charactername|chat)["']?\s*[:=]\s*)(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s,;}]+))re",
     "${1}<redacted>"},
    // The value of a header or key whose last word is "key", "token" or
    // "secret" ("X-Api-Key", "X-Auth-Token", "client_secret", "apikey"),
    // and of the other names of a password; a value ends at a space or
    // where a URL's next query key starts.
    {R"re((?i)((?<![\p{L}\p{N}_-])["']?(?:[a-z0-9]+[_-])*(?:api[_-]?key|access[_-]?key|secret[_-]?key|private[_-]?key|[a-z0-9]+[_-](?:key|token|secret)|secret|passwd|pwd|passphrase)["']?[ \t]*[:=][ \t]*)(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s,;&}"']+))re",
     "${1}<redacted>"},
    // A JWT-like token.
    {R"re(\beyJ[A-Za-z0-9_-]+(?:\.[A-Za-z0-9_-]+){1,2})re", "<redacted>"},
    // An e-mail address.
    {R"re([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})re", "<redacted>"},
    // A long opaque token (base64 or base64url, optional padding).
    {R"re(\b[A-Za-z0-9+/_-]{32,}={0,2})re", "<redacted>"},
    // A Steam account number.
    {R"re(7656119[0-9]{10})re", "<redacted>"},
    // A mobile number written in groups: 3-4-4 (138 0013 8000,
    // 138-0013-8000, 138.0013.8000), 3-8 and 4-3-4, the first three in
    // brackets or not, with or without its country code in front (that
    // stays). Not 7-4: "1048576 1234" is a size and a count.
    {R"re((?<![0-9])(?:\(1[0-9]{2}\)[ .-]?[0-9]{4}[ .-]?[0-9]{4}|1[0-9]{2}[ .-][0-9]{4}[ .-]?[0-9]{4}|1[0-9]{3}[ .-][0-9]{3}[ .-][0-9]{4})(?![0-9]))re",
     "<redacted>"},
    // Eleven digits starting with 1, wherever they stand.
    {R"re(1[0-9]{10})re", "<redacted>"},
    // The same in fullwidth digits, as a Chinese input method types them.
    {R"re([1１][0-9０-９]{10})re", "<redacted>"},
    // The same in groups of fullwidth digits with spaces or hyphens.
    {R"re((?<![0-9０-９])[1１][0-9０-９]{2}[ 　\-－][0-9０-９]{4}[ 　\-－]?[0-9０-９]{4}(?![0-9０-９]))re", "<redacted>"},
}};

struct CompiledRow {
  std::shared_ptr<const Regex> regex;
  std::string_view replacement;
};

const std::vector<CompiledRow>& builtin_table() {
  // Compiled once by the first caller; others wait for it. Never
  // destroyed: a thread still writing a log line while the process exits
  // (a game operation's worker, say) must find the table whole.
  static const auto* const table = new std::vector<CompiledRow>([] {
    std::vector<CompiledRow> rows;
    rows.reserve(table_rows.size());
    for (const TableRow& row : table_rows) {
      rows.push_back({Regex::compile_fixed(row.pattern), row.replacement});
    }
    return rows;
  }());
  return *table;
}

bool is_regex_meta(char c) {
  constexpr std::string_view meta = "\\.+*?()|[]{}^$#&-~";
  return meta.find(c) != std::string_view::npos;
}

std::optional<PathRedaction> path_redaction_for(std::string_view value, std::string label) {
  while (!value.empty() && (value.back() == '\\' || value.back() == '/')) {
    value.remove_suffix(1);
  }
  if (value.size() < 3) {
    return std::nullopt;
  }
  std::string pattern;
  pattern.reserve(value.size() * 2 + 32);
  for (char c : value) {
    if (c == '\\' || c == '/') {
      pattern += R"([\\/]+)";
    } else {
      if (is_regex_meta(c)) {
        pattern += '\\';
      }
      pattern += c;
    }
  }
  pattern += R"re(([\\/\s"'<>),;]|$))re";
  auto regex = Regex::compile(pattern, Regex::Case::insensitive);
  if (!regex) {
    return std::nullopt;
  }
  return PathRedaction{std::move(regex), std::move(label)};
}

// The label as a replacement text: a "$" in it stands for itself.
std::string replacement_for_label(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (c == '$') {
      out += "$$";
    } else {
      out += c;
    }
  }
  out += "${1}";
  return out;
}

std::string without_nul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\0') {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> environment_text(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The login name where it stands as one component of a path, whichever
// separator and letter case: the user folder of a Wine prefix, a profile
// folder, a home folder named in some other way.
std::optional<PathRedaction> path_component_redaction_for(std::string_view name, std::string label) {
  if (name.size() < 3 || name.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  std::string pattern = R"re((?<=[\\/]))re";
  for (char c : name) {
    if (is_regex_meta(c)) pattern += '\\';
    pattern += c;
  }
  pattern += R"re(([\\/\s"'<>),;]|$))re";
  auto regex = Regex::compile(pattern, Regex::Case::insensitive);
  if (!regex) return std::nullopt;
  return PathRedaction{std::move(regex), std::move(label)};
}

// The folders of the user's own Windows profile inside a Wine prefix: each
// folder under drive_c/users but the shared "Public" one.
std::vector<std::string> wine_user_folders(const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code error;
  std::filesystem::directory_iterator it(std::filesystem::path(prefix) / "drive_c" / "users", error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name == "Public" || name == "public" || !is_valid_utf8(name)) continue;
    out.push_back(name);
  }
  return out;
}

}  // namespace

std::vector<PathRedaction> build_privacy_redactions(std::span<const std::string> names) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(names.size() + 12);
  for (const std::string& name : names) {
    pairs.emplace_back(name, "<game>");
  }
  // The user's folders: the Windows profile folders, then the data,
  // configuration, cache and state folders and the home as this system
  // names them.
  for (const char* variable : {"USERPROFILE", "APPDATA", "LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                               "XDG_CACHE_HOME", "XDG_STATE_HOME", "HOME"}) {
    if (auto value = environment_text(variable)) pairs.emplace_back(std::move(*value), std::string("%") + variable + "%");
  }
  // The Wine prefix's user folders, both as the Windows programs in it name
  // them and as files of this system.
  std::optional<std::string> prefix = environment_text("WINEPREFIX");
  if (!prefix) {
    if (auto home = environment_text("HOME")) prefix = *home + "/.wine";
  }
  std::vector<std::string> login_names;
  for (const char* variable : {"USER", "LOGNAME"}) {
    if (auto value = environment_text(variable)) login_names.push_back(std::move(*value));
  }
  if (prefix) {
    for (const std::string& user : wine_user_folders(*prefix)) {
      pairs.emplace_back(*prefix + "/drive_c/users/" + user, "%USERPROFILE%");
      pairs.emplace_back("C:\\users\\" + user, "%USERPROFILE%");
      login_names.push_back(user);
    }
  }
  // Longest first, so that a folder inside another folder is replaced (with
  // its own label) before the folder that contains it.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

  std::vector<PathRedaction> redactions;
  redactions.reserve(pairs.size() + login_names.size());
  for (auto& [value, label] : pairs) {
    if (auto redaction = path_redaction_for(value, std::move(label))) {
      redactions.push_back(std::move(*redaction));
    }
  }
  // Last, the login name wherever a path still holds it as a folder name.
  std::sort(login_names.begin(), login_names.end());
  login_names.erase(std::unique(login_names.begin(), login_names.end()), login_names.end());
  for (const std::string& name : login_names) {
    if (auto redaction = path_component_redaction_for(name, "<user>")) redactions.push_back(std::move(*redaction));
  }
  return redactions;
}

namespace {

// What the redactions are built from, as one text: equal texts build equal
// lists.
std::string privacy_redaction_sources(std::span<const std::string> names) {
  std::string sources;
  for (const std::string& name : names) {
    sources += name;
    sources.push_back('\0');
  }
  for (const char* variable : {"USERPROFILE", "APPDATA", "LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                               "XDG_CACHE_HOME", "XDG_STATE_HOME", "HOME", "WINEPREFIX", "USER", "LOGNAME"}) {
    sources.push_back('\1');
    if (const char* value = std::getenv(variable)) sources += value;
  }
  std::optional<std::string> prefix = environment_text("WINEPREFIX");
  if (!prefix) {
    if (auto home = environment_text("HOME")) prefix = *home + "/.wine";
  }
  if (prefix) {
    const std::filesystem::path users = std::filesystem::path(*prefix) / "drive_c" / "users";
    std::error_code error;
    const auto modified = std::filesystem::last_write_time(users, error);
    if (!error) {
      const auto links = std::filesystem::hard_link_count(users, error);
      sources += '\2' + std::to_string(modified.time_since_epoch().count()) + ':' + std::to_string(error ? 0 : links);
    }
  }
  return sources;
}

}  // namespace

std::shared_ptr<const std::vector<PathRedaction>> PrivacyRedactionCache::current(std::span<const std::string> names) {
  std::string sources = privacy_redaction_sources(names);
  std::lock_guard lock(mutex_);
  if (!redactions_ || sources != sources_) {
    redactions_ = std::make_shared<const std::vector<PathRedaction>>(build_privacy_redactions(names));
    sources_ = std::move(sources);
  }
  return redactions_;
}

std::optional<std::string> redact_text_or_drop(std::span<const PathRedaction> redactions, std::string_view text) {
  std::string out = lossy_utf8(without_nul(text));
  for (const PathRedaction& redaction : redactions) {
    if (redaction.pattern && !redaction.pattern->replace_all(out, replacement_for_label(redaction.label))) {
      return std::nullopt;
    }
  }
  for (const CompiledRow& row : builtin_table()) {
    if (!row.regex->replace_all(out, row.replacement)) return std::nullopt;
  }
  return out;
}

std::string redact_text(std::span<const PathRedaction> redactions, std::string_view text) {
  // Matching needs valid UTF-8; an ill-formed byte becomes U+FFFD so that a
  // secret next to it is still found.
  std::string out = lossy_utf8(without_nul(text));
  for (const PathRedaction& redaction : redactions) {
    if (redaction.pattern) {
      (void)redaction.pattern->replace_all(out, replacement_for_label(redaction.label));
    }
  }
  for (const CompiledRow& row : builtin_table()) {
    (void)row.regex->replace_all(out, row.replacement);
  }
  return out;
}

namespace {

std::string normalised_key(std::string_view key) {
  std::string normalised;
  normalised.reserve(key.size());
  for (char c : key) {
    if (c == '\0' || c == '-' || c == '_') continue;
    normalised += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return normalised;
}

bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

// The last word of a key, lowercased, and whether a word stands before
// it: words are split at "-", "_", " " and where a capital follows a small
// letter ("idToken", "X-Auth-Token", "client_secret").
std::pair<std::string, bool> last_key_word(std::string_view key) {
  std::size_t start = 0;
  bool earlier = false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == '-' || c == '_' || c == ' ') {
      if (i > start) earlier = true;
      start = i + 1;
    } else if (i > start && is_ascii_upper(c) && is_ascii_lower(key[i - 1])) {
      earlier = true;
      start = i;
    }
  }
  std::string word = normalised_key(key.substr(start));
  return {std::move(word), earlier};
}

}  // namespace

bool is_sign_in_code(std::string_view key, std::string_view value_text) {
  // The names of a sign-in code; "errcode", "zipcode" or "exitCode" is
  // another key.
  static constexpr std::array<std::string_view, 9> names = {
      "code", "smscode", "verifycode", "verificationcode", "otp", "otpcode", "authcode", "logincode", "signincode"};
  if (std::find(names.begin(), names.end(), normalised_key(key)) == names.end()) return false;
  if (value_text.size() < 4 || value_text.size() > 8) return false;
  return std::all_of(value_text.begin(), value_text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_sensitive_key(std::string_view key) {
  // The names of credentials and identities, then the headers that carry
  // credentials as a whole value: a cookie sent or set, proxy credentials;
  // then the keys of an interface and the other names of a password.
  static constexpr std::array<std::string_view, 33> sensitive = {
      "jwt",        "sub",         "chat",        "token",        "email",         "phone",     "userid",
      "account",    "password",    "nickname",    "username",     "accountid",     "credential", "playername",
      "accesstoken", "credentials", "accountname", "refreshtoken", "authorization", "charactername",
      "cookie",     "setcookie",   "proxyauthorization", "apikey", "xapikey", "accesskey", "secretkey",
      "privatekey", "secret",      "clientsecret", "passwd",      "pwd",           "passphrase"};
  if (std::find(sensitive.begin(), sensitive.end(), normalised_key(key)) != sensitive.end()) return true;
  // A compound key whose last word is "token" or "secret" ("idToken",
  // "X-Auth-Token", "app_secret"). Not "key" by itself: "gameKey" and
  // "uninstallKey" name the program's own records.
  const auto [word, earlier] = last_key_word(key);
  return earlier && (word == "token" || word == "secret");
}

}  // namespace ridod::text

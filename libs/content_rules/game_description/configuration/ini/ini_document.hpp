// The text layer of the game's INI configuration files: decode a file into
// an IniDocument, find the one line that holds a configured key, read its
// value, and produce the file's new bytes after setting or removing that
// key while every other byte (lines, comments, blank lines, spacing, line
// endings, byte-order mark, encoding) stays as it was.
//
// Each known file has its own dialect; a file that matches none cannot be
// parsed. Everything here is pure: bytes or text in, bytes or text out.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content_rules/game_description/configuration/config_model.hpp"
#include "core/base/result.hpp"

namespace ridod::content_rules {

// Files larger than this are not read, and writes that would grow a file
// past it are refused.
inline constexpr std::size_t max_config_file_bytes = 262144;

// The dialect of one known file:
// - settings: [section] headers, ";"/"#" comments also after a value,
//   values may be double-quoted; names compared exactly; UTF-8.
// - menuStyle: no sections ("[" lines ignored), whole-line comments only,
//   the value is the raw rest of the line; names compared exactly; UTF-8.
// - controls: no sections, the first ";" or "#" anywhere starts a comment;
//   names compared ignoring ASCII case; UTF-8 or UTF-16 with a mark.
enum class IniProfile { settings, menuStyle, controls };
enum class IniEncoding { utf8, utf16le, utf16be };
enum class IniError { malformed, ambiguous, invalidValue };

// One key line of the decoded text. Offsets are bytes into IniDocument::text.
struct IniEntry {
  std::string section;  // "" before the first header, and outside the settings dialect
  std::string name;     // trimmed
  std::size_t lineStart = 0;
  std::size_t lineEnd = 0;  // past the line's terminator
  std::size_t valueStart = 0;
  std::size_t valueEnd = 0;  // the value token, quotes included
  bool hasComment = false;
  std::size_t commentStart = 0;
  bool settable = false;
};

struct IniDocument {
  std::string text;  // UTF-8, without the byte-order mark
  IniEncoding encoding = IniEncoding::utf8;
  bool bom = false;
  std::string lineEnding = "\r\n";
  IniProfile profile = IniProfile::settings;
  std::vector<IniEntry> entries;
  // Where new keys of each section are inserted.
  std::map<std::string, std::size_t, std::less<>> sectionEnds;
};

// A key's name and value as they stand (or are to stand) in the file; the
// value is the raw token, quotes included.
struct IniNameValue {
  std::string name;
  std::string value;
  friend bool operator==(const IniNameValue&, const IniNameValue&) = default;
};

enum class IniVerification { ok, notReadable, notAsWritten };

// The dialect of a declared file; none for a file that is not one of the
// three known ones (exact, case-sensitive path).
std::optional<IniProfile> ini_profile_for(const ConfigFile& file);

Result<IniDocument, IniError> parse_ini_document(IniProfile profile, std::string_view bytes);
Result<IniDocument, IniError> parse_config_file(const ConfigFile& file, std::string_view bytes);

// The entry of the key, nullptr when the key is absent, or `ambiguous`.
Result<const IniEntry*, IniError> find_config_key_entry(const IniDocument& document, const ConfigKey& key);
Result<std::optional<IniNameValue>, IniError> read_config_key_raw(const IniDocument& document,
                                                                  const ConfigKey& key);
// The value text, unquoted in the settings dialect.
Result<std::optional<std::string>, IniError> read_config_key_value(const IniDocument& document,
                                                                  const ConfigKey& key);

Result<std::string, IniError> unquote_ini_value(const IniDocument& document, std::string_view raw);
IniNameValue format_ini_value(const IniDocument& document, std::string_view name, std::string_view value);

// The file's new bytes with the key set to `entry`, or removed when none.
Result<std::string, IniError> write_config_key(const IniDocument& document, const ConfigKey& key,
                                               const std::optional<IniNameValue>& entry);
// The document's text encoded back as the file was (mark and encoding).
std::string encode_ini_text(const IniDocument& document, std::string_view text);

IniVerification verify_written_key(const ConfigFile& file, std::string_view bytes, const ConfigKey& key,
                                   const std::optional<IniNameValue>& expected);

// One line read by the settings dialect's rules: none for a blank, comment
// or header line and for a line without "="; else the trimmed name and the
// unquoted value.
Result<std::optional<IniNameValue>, IniError> parse_ini_assignment(std::string_view line);

}  // namespace ridod::content_rules

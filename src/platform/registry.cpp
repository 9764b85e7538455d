/*
 * Turns Wine hive text and registry exports into key records, merges them into one sorted table
 * for lookups, and writes records back as hive text. Exports are first rewritten as hive text, so
 * both forms pass through the same line parser. Hive files are read through a process-wide cache
 * guarded by a mutex, while a `Registry` holds its own merged copy. Merging follows call order: a
 * later record replaces an earlier value of the same name. Lookups ignore ASCII case because keys
 * and value names are stored lowercased, the key with a tag for its root in front.
 */
#include "platform/registry.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>

#include "core/text/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/wine_live_registry.hpp"

namespace ridod::platform {
namespace registry_detail {

// Folds ASCII letters only and leaves the bytes of UTF-8 sequences alone, so names that differ in
// the case of other letters stay different names.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

// Gives -1 for anything that is not a hex digit; callers test for that before they use the number.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads an escaped text up to (not including) `end` starting at `pos`;
// leaves `pos` on the closing character. None when the text ends first.
// Wine writes characters outside ASCII as \x and up to four hex digits (one
// UTF-16 unit); surrogate pairs come as two such escapes.
std::optional<std::string> read_escaped(std::string_view line, std::size_t& pos, char end) {
  std::string out;
  // A high surrogate waiting for its other half; 0 means none waits, which no surrogate can be.
  std::uint32_t pending_high = 0;
  // Must run before anything else is appended, so that the replacement for an unpaired half lands
  // where the half stood.
  auto flush_high = [&] {
    if (pending_high != 0) text::append_utf8(out, 0xFFFD);
    pending_high = 0;
  };
  while (pos < line.size()) {
    const char c = line[pos];
    if (c == end) {
      flush_high();
      return out;
    }
    if (c != '\\') {
      flush_high();
      out.push_back(c);
      ++pos;
      continue;
    }
    // A backslash with nothing after it escapes nothing, so the text counts as not closed.
    if (pos + 1 >= line.size()) return std::nullopt;
    const char e = line[pos + 1];
    pos += 2;
    if (e == 'x') {
      std::uint32_t unit = 0;
      int digits = 0;
      // Stops after four digits or at the first other character: `\x00e9t` is U+00E9 followed by a
      // plain `t`.
      while (digits < 4 && pos < line.size() && hex_digit(line[pos]) >= 0) {
        unit = unit * 16 + static_cast<std::uint32_t>(hex_digit(line[pos]));
        ++pos;
        ++digits;
      }
      if (digits == 0) {
        flush_high();
        out.push_back('x');
      } else if (unit >= 0xD800 && unit <= 0xDBFF) {
        flush_high();
        pending_high = unit;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (pending_high != 0) {
          // Each half carries ten bits: `\xd83d\xde00` gives 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          text::append_utf8(out, 0x10000 + ((pending_high - 0xD800) << 10) + (unit - 0xDC00));
          pending_high = 0;
        } else {
          text::append_utf8(out, 0xFFFD);
        }
      } else {
        flush_high();
        text::append_utf8(out, unit);
      }
      continue;
    }
    flush_high();
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '0': out.push_back('\0'); break;
      // Covers the escaped backslash and quote as well as unknown escapes. Both characters are
      // consumed together, so an escaped closing character does not end the text.
      default: out.push_back(e); break;
    }
  }
  return std::nullopt;
}

// Dropping the carriage return lets files with CRLF line ends parse, since later checks look at
// the exact first and last characters.
std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// The name of a value line and the position of its '=': "name"=... or
// @=... for the default value (an empty name).
std::optional<std::pair<std::string, std::size_t>> read_value_name(std::string_view line) {
  std::size_t pos = 0;
  std::string name;
  if (line.starts_with('@')) {
    pos = 1;
  } else if (line.starts_with('"')) {
    pos = 1;
    auto read = read_escaped(line, pos, '"');
    if (!read) return std::nullopt;
    name = std::move(*read);
    // `read_escaped` stops on the closing quote; the character after it has to be the '='.
    ++pos;
  } else {
    return std::nullopt;
  }
  if (pos >= line.size() || line[pos] != '=') return std::nullopt;
  // For `"Path"="x"` the position is 6, the '=' itself; callers step over it.
  return std::pair{std::move(name), pos};
}

// One value line: "name"=..., or @=... for the default value. Only string
// values give a pair.
std::optional<std::pair<std::string, std::string>> parse_value_line(std::string_view line) {
  auto named = read_value_name(line);
  if (!named) return std::nullopt;
  auto& [name, pos] = *named;
  ++pos;
  std::string_view rest = line.substr(pos);
  if (rest.starts_with("str(2):")) {
    // Steps over the seven characters of the tag. The type is not kept, so such a value is held
    // just like a plain string.
    pos += 7;
  } else if (!rest.starts_with('"')) {
    return std::nullopt;
  }
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  ++pos;
  auto value = read_escaped(line, pos, '"');
  // The closing quote must be on this line; whatever follows it is ignored.
  if (!value) return std::nullopt;
  return std::pair{std::move(name), std::move(*value)};
}

// One value line of another type: "name"=dword:XXXXXXXX or
// "name"=hex(N):aa,bb,... ("hex:" is REG_BINARY). A hex list that ends
// with a backslash goes on to the next line.
std::optional<std::pair<std::string, RegistryRawValue>> parse_raw_value_line(std::string_view line) {
  auto named = read_value_name(line);
  if (!named) return std::nullopt;
  auto& [name, pos] = *named;
  std::string_view rest = line.substr(pos + 1);
  RegistryRawValue value;
  if (rest.starts_with("dword:")) {
    rest.remove_prefix(6);
    // Exactly eight digits are taken, so the sum below fills 32 bits and cannot overflow.
    if (rest.size() != 8) return std::nullopt;
    std::uint32_t number = 0;
    for (char c : rest) {
      const int digit = hex_digit(c);
      if (digit < 0) return std::nullopt;
      number = number * 16 + static_cast<std::uint32_t>(digit);
    }
    value.type = registry_type_dword;
    // Bytes are kept lowest first, as the registry stores them: `dword:00000102` becomes 02 01 00
    // 00. `read_dword` and the writer rely on this order.
    for (int i = 0; i < 4; ++i) value.bytes.push_back(static_cast<char>((number >> (8 * i)) & 0xFF));
    return std::pair{std::move(name), std::move(value)};
  }
  if (rest.starts_with("hex:")) {
    value.type = 3;
    rest.remove_prefix(4);
  } else if (rest.starts_with("hex(")) {
    rest.remove_prefix(4);
    const std::size_t close = rest.find("):");
    // One to eight hex digits, so that the type fits in 32 bits; `hex():` is refused.
    if (close == std::string_view::npos || close == 0 || close > 8) return std::nullopt;
    std::uint32_t type = 0;
    for (char c : rest.substr(0, close)) {
      const int digit = hex_digit(c);
      if (digit < 0) return std::nullopt;
      type = type * 16 + static_cast<std::uint32_t>(digit);
    }
    value.type = type;
    rest.remove_prefix(close + 2);
  } else {
    return std::nullopt;
  }
  if (rest.ends_with('\\')) {
    // Only this line's bytes are kept. The lines that carry the rest have no name and are dropped
    // by the parser, so the flag tells readers that the value is incomplete.
    value.continued = true;
    rest.remove_suffix(1);
  }
  std::size_t at = 0;
  while (at < rest.size()) {
    if (at + 2 > rest.size()) return std::nullopt;
    const int high = hex_digit(rest[at]);
    const int low = hex_digit(rest[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    value.bytes.push_back(static_cast<char>(high * 16 + low));
    at += 2;
    // A comma may end the list, which a continued line needs: `01,02,\` has lost its backslash by
    // now and still gives two bytes. An empty list gives a value without bytes.
    if (at < rest.size()) {
      if (rest[at] != ',') return std::nullopt;
      ++at;
    }
  }
  return std::pair{std::move(name), std::move(value)};
}

// The tags keep both roots apart in one table; the same subkey under each root gets two different
// indexes.
std::string_view root_tag(RegistryRoot root) { return root == RegistryRoot::current_user ? "u:" : "m:"; }

// Backslash-separated path without empty pieces, lowercased, with the tag.
std::string key_index(RegistryRoot root, std::string_view path) {
  // Example: `\Software\\Wine\` under the current user gives `u:software\wine`. Every stored key
  // and every lookup passes through here, so a change to this form must hold for both.
  std::string out(root_tag(root));
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      if (!first) out.push_back('\\');
      out += lower_text(path.substr(start, end - start));
      first = false;
    }
    start = end + 1;
  }
  return out;
}

using HiveRecords = std::shared_ptr<const std::vector<RegistryKeyRecord>>;

// A hive file's parsed keys, kept with the file's identity, size and
// modification time: Wine rewrites a hive by replacing it, so a file with
// all three unchanged holds the same keys and is not read again.
struct ParsedHive {
  FileIdentity identity;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  // Shared and constant: a caller can go on reading these records after another thread has
  // replaced the cache entry.
  HiveRecords records;
};

std::mutex& parsed_hives_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Callers hold `parsed_hives_mutex` for as long as they use the map or an iterator into it.
std::map<std::filesystem::path, ParsedHive>& parsed_hives() {
  static auto* hives = new std::map<std::filesystem::path, ParsedHive>();  // lives to the end of the process
  return *hives;
}

// Gives null when the file is missing, unreadable, not a regular file or above the size cap;
// `load` then goes on without it. The lock is not held while reading and parsing, so two threads
// may parse the same file at once, and the last to finish leaves its result in the cache.
HiveRecords read_hive_records(const std::filesystem::path& path) {
  auto file = File::open(path, OpenOptions{});
  if (!file) return nullptr;
  auto status = file->metadata();
  if (!status || !status->is_regular() || status->size > registry_hive_cap) return nullptr;
  {
    std::lock_guard lock(parsed_hives_mutex());
    auto found = parsed_hives().find(path);
    if (found != parsed_hives().end() && found->second.identity == status->identity &&
        found->second.size == status->size && found->second.modified == status->modified) {
      return found->second.records;
    }
  }
  // One byte more than the reported size: when that size is exactly the cap, a file that has grown
  // since fills the extra byte and is refused below.
  std::string bytes(static_cast<std::size_t>(status->size) + 1, '\0');
  auto count = file->read_full(std::as_writable_bytes(std::span(bytes)));
  if (!count || *count > registry_hive_cap) return nullptr;
  bytes.resize(*count);
  auto records = std::make_shared<const std::vector<RegistryKeyRecord>>(parse_wine_registry_text(bytes));
  std::lock_guard lock(parsed_hives_mutex());
  // Stored under the state taken before the read. If the file's size or time changes during the
  // read, the next call sees a mismatch and parses it again.
  parsed_hives().insert_or_assign(path, ParsedHive{status->identity, status->size, status->modified, records});
  return records;
}

}  // namespace registry_detail

using namespace registry_detail;

// Reads line by line, and the last key added is the one that value lines belong to. Lines of no
// known form are skipped, so a damaged or unknown line costs only itself and not the whole hive.
std::vector<RegistryKeyRecord> parse_wine_registry_text(std::string_view text) {
  std::vector<RegistryKeyRecord> keys;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_line(text.substr(start, end - start));
    start = end + 1;
    if (line.starts_with('[')) {
      std::size_t pos = 1;
      // Ends at the first unescaped ']', so anything Wine writes after it on the line is left out
      // of the path.
      auto path = read_escaped(line, pos, ']');
      if (!path) continue;
      keys.push_back(RegistryKeyRecord{std::move(*path), {}});
      continue;
    }
    // Lines before the first key, such as the version line, belong to nothing.
    if (keys.empty()) continue;
    // The string form is tried first; a line it does not accept may still be a number or a hex
    // list.
    if (auto pair = parse_value_line(line)) keys.back().strings.push_back(std::move(*pair));
    else if (auto raw = parse_raw_value_line(line)) keys.back().others.push_back(std::move(*raw));
  }
  return keys;
}

void Registry::add_hive_text(RegistryRoot root, std::string_view text) {
  add_hive_records(root, parse_wine_registry_text(text));
}

void Registry::add_hive_records(RegistryRoot root, const std::vector<RegistryKeyRecord>& records) {
  for (const auto& record : records) {
    std::string index = key_index(root, record.path);
    const std::size_t cut = record.path.find_last_of('\\');
    auto& key = keys_[index];
    // The first spelling seen names the key for `list_subkeys`; later records add values but do
    // not rename it.
    if (key.name.empty()) key.name = cut == std::string::npos ? record.path : record.path.substr(cut + 1);
    // A value keeps only its newest type: a later hive's value of another
    // type replaces an earlier one.
    for (const auto& [name, value] : record.strings) {
      key.others.erase(lower_text(name));
      key.strings.insert_or_assign(lower_text(name), value);
    }
    for (const auto& [name, value] : record.others) {
      key.strings.erase(lower_text(name));
      key.others.insert_or_assign(lower_text(name), value);
    }
  }
}

// The records must carry full paths below the root, not paths relative to `subkey`, because they
// are added the same way as those of a whole hive.
void Registry::replace_subtree(RegistryRoot root, std::string_view subkey,
                               const std::vector<RegistryKeyRecord>& records) {
  const std::string index = key_index(root, subkey);
  // The separator keeps siblings out: clearing `u:a\b` removes `u:a\b\c` but leaves `u:a\bc`. The
  // key itself does not end in one and is erased on its own.
  const std::string below = index + "\\";
  keys_.erase(index);
  // The table is sorted, so the keys below stand together, and the first one without the prefix
  // ends the loop.
  for (auto it = keys_.lower_bound(below); it != keys_.end() && it->first.starts_with(below);) it = keys_.erase(it);
  add_hive_records(root, records);
}

Registry Registry::load(const std::optional<std::filesystem::path>& wine_prefix,
                        const std::optional<std::filesystem::path>& own_hives, WineServerView server_view) {
  Registry registry;
  const std::array<std::pair<RegistryRoot, const char*>, 2> files{
      std::pair{RegistryRoot::current_user, "user.reg"}, std::pair{RegistryRoot::local_machine, "system.reg"}};
  // The server is asked before its files are read. A server whose last
  // program ended saves its hives and then ends, about two seconds later:
  // asked after the files were read, it can be gone by then, and its
  // entries would be in neither what was read nor a view of its own. Asked
  // first, it either answers with what it holds or has ended, and then the
  // files read next are the ones it saved on its way out.
  const auto live = wine_prefix && server_view == WineServerView::live_uninstall_entries
                        ? live_uninstall_records(*wine_prefix)
                        : nullptr;
  // The order decides who wins: the program's own hives come second and replace values of the same
  // name from the prefix.
  for (const auto& folder : {wine_prefix, own_hives}) {
    if (!folder) continue;
    for (const auto& [root, name] : files) {
      // A hive that could not be read adds nothing; with no hive at all the result is an empty
      // registry, not an error.
      if (auto records = read_hive_records(*folder / name)) registry.add_hive_records(root, *records);
    }
    // What the prefix's running server holds replaces what its hive last
    // saved, below the program's own hives.
    if (folder == wine_prefix && live)
      registry.replace_subtree(RegistryRoot::current_user, live_uninstall_subtree, *live);
  }
  return registry;
}

// True only for keys recorded themselves. If the hives hold just `A\B`, then `A` does not exist
// here, although it is listed as a child of its parent when it has one.
bool Registry::key_exists(RegistryRoot root, std::string_view subkey) const {
  return keys_.contains(key_index(root, subkey));
}

// Nothing is returned for a value of another type, just as for a missing one; `value_exists` tells
// the two apart. An empty name reads the default value.
std::optional<std::string> Registry::read_string(RegistryRoot root, std::string_view subkey,
                                                 std::string_view name) const {
  auto key = keys_.find(key_index(root, subkey));
  if (key == keys_.end()) return std::nullopt;
  auto value = key->second.strings.find(lower_text(name));
  if (value == key->second.strings.end()) return std::nullopt;
  return value->second;
}

Result<std::optional<std::uint32_t>, RegistryDwordError> Registry::read_dword(RegistryRoot root,
                                                                              std::string_view subkey,
                                                                              std::string_view name) const {
  auto key = keys_.find(key_index(root, subkey));
  // A missing key or value is a success that holds nothing; errors are kept for values that exist
  // but are not a usable number.
  if (key == keys_.end()) return std::optional<std::uint32_t>{};
  const std::string lowered = lower_text(name);
  if (key->second.strings.contains(lowered)) return fail(RegistryDwordError::wrong_type);
  auto value = key->second.others.find(lowered);
  if (value == key->second.others.end()) return std::optional<std::uint32_t>{};
  const RegistryRawValue& raw = value->second;
  if (raw.type != registry_type_dword && raw.type != registry_type_dword_big_endian)
    return fail(RegistryDwordError::wrong_type);
  // A wrong length or a value cut at a line end is bad data, even though its type is right.
  if (raw.bytes.size() != 4 || raw.continued) return fail(RegistryDwordError::invalid_data);
  std::uint32_t number = 0;
  for (int i = 0; i < 4; ++i) {
    // Goes through `unsigned char` because a plain char may be signed: 0xFF would otherwise widen
    // to 0xFFFFFFFF and overwrite the other bytes.
    const auto byte = static_cast<std::uint32_t>(static_cast<unsigned char>(raw.bytes[static_cast<std::size_t>(i)]));
    // Both orders give 258 here: 02 01 00 00 stored lowest byte first, and 00 00 01 02 stored
    // highest byte first.
    number |= raw.type == registry_type_dword ? byte << (8 * i) : byte << (8 * (3 - i));
  }
  return std::optional<std::uint32_t>{number};
}

bool Registry::value_exists(RegistryRoot root, std::string_view subkey, std::string_view name) const {
  auto key = keys_.find(key_index(root, subkey));
  if (key == keys_.end()) return false;
  const std::string lowered = lower_text(name);
  return key->second.strings.contains(lowered) || key->second.others.contains(lowered);
}

namespace registry_detail {

// A text as Wine writes it between quotes: backslash, quote and control
// characters escaped; other bytes (UTF-8) as they are.
void append_registry_escaped(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\x";
          out.push_back(digits[(static_cast<unsigned char>(c) >> 4) & 0xF]);
          out.push_back(digits[static_cast<unsigned char>(c) & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
}

void append_registry_value_name(std::string& out, std::string_view name) {
  // The default value has an empty name and is written as a bare `@`, the form `read_value_name`
  // turns back into an empty name.
  if (name.empty()) {
    out += "@=";
    return;
  }
  out.push_back('"');
  append_registry_escaped(out, name);
  out += "\"=";
}

bool registry_names_equal(std::string_view a, std::string_view b) {
  // Equal sizes are also what keeps the index into `b` in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

}  // namespace registry_detail

std::string write_wine_registry_text(const std::vector<RegistryKeyRecord>& records) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "WINE REGISTRY Version 2\n";
  for (const auto& record : records) {
    out += "\n[";
    append_registry_escaped(out, record.path);
    out += "]\n";
    for (const auto& [name, value] : record.strings) {
      append_registry_value_name(out, name);
      out.push_back('"');
      append_registry_escaped(out, value);
      out += "\"\n";
    }
    for (const auto& [name, raw] : record.others) {
      append_registry_value_name(out, name);
      // The short form can only express four complete bytes. A number type with another length is
      // written as a hex list under its type, so its bytes are not changed.
      if (raw.type == registry_type_dword && raw.bytes.size() == 4 && !raw.continued) {
        std::uint32_t number = 0;
        for (int i = 0; i < 4; ++i) {
          number |= static_cast<std::uint32_t>(static_cast<unsigned char>(raw.bytes[static_cast<std::size_t>(i)]))
                    << (8 * i);
        }
        out += "dword:";
        // Prints eight digits, highest first, because the parser accepts no other length: bytes 02
        // 01 00 00 come out as `00000102`.
        for (int shift = 28; shift >= 0; shift -= 4) out.push_back(digits[(number >> shift) & 0xF]);
      } else {
        if (raw.type == 3) {
          out += "hex:";
        } else {
          out += "hex(";
          bool leading = true;
          for (int shift = 28; shift >= 0; shift -= 4) {
            const auto digit = (raw.type >> shift) & 0xF;
            // Leading zeros are left out, but the last digit is always written: type 7 gives
            // `hex(7):` and type 0 gives `hex(0):`.
            if (leading && digit == 0 && shift > 0) continue;
            leading = false;
            out.push_back(digits[digit]);
          }
          out += "):";
        }
        for (std::size_t i = 0; i < raw.bytes.size(); ++i) {
          if (i > 0) out.push_back(',');
          const auto byte = static_cast<unsigned char>(raw.bytes[i]);
          out.push_back(digits[byte >> 4]);
          out.push_back(digits[byte & 0xF]);
        }
      }
      out.push_back('\n');
    }
  }
  return out;
}

void set_registry_string(std::vector<RegistryKeyRecord>& records, std::string_view path, std::string_view name,
                         const std::optional<std::string>& value) {
  // Either root would do, since both sides of the comparison get the same one; the index serves
  // only to ignore case and extra separators.
  const std::string index = key_index(RegistryRoot::current_user, path);
  // Goes through all records, because a key may occur more than once and a value left in a later
  // one would win when they are merged. Values of other types go too, so that the name does not
  // end up with two.
  for (auto& record : records) {
    if (key_index(RegistryRoot::current_user, record.path) != index) continue;
    std::erase_if(record.strings, [&](const auto& entry) { return registry_names_equal(entry.first, name); });
    std::erase_if(record.others, [&](const auto& entry) { return registry_names_equal(entry.first, name); });
  }
  // Without a value this is a removal; the key's record stays, even when it is now empty. An empty
  // string is a value and gets stored.
  if (!value) return;
  for (auto& record : records) {
    if (key_index(RegistryRoot::current_user, record.path) != index) continue;
    record.strings.emplace_back(std::string(name), *value);
    return;
  }
  // No record has this key yet, so one is added at the end with the path spelled as the caller
  // gave it.
  records.push_back(RegistryKeyRecord{std::string(path), {{std::string(name), *value}}});
}

std::vector<std::string> Registry::list_subkeys(RegistryRoot root, std::string_view subkey) const {
  const std::string prefix = key_index(root, subkey) + "\\";
  std::vector<std::string> names;
  std::set<std::string> seen;
  // The range holds all descendants, not only direct children; a child is the text up to the next
  // separator, so `wine\drivers` still yields `wine`.
  for (auto it = keys_.lower_bound(prefix); it != keys_.end() && it->first.starts_with(prefix); ++it) {
    const std::string_view rest = std::string_view(it->first).substr(prefix.size());
    const std::size_t cut = rest.find('\\');
    const std::string child(rest.substr(0, cut));
    // A child's entries need not be neighbours: `a`, `a b`, `a\x` is the sorted order, as a space
    // sorts before the backslash. Comparing with the previous name alone would therefore list `a`
    // twice.
    if (child.empty() || !seen.insert(child).second) continue;
    // The spelling as written when the child key itself was recorded.
    auto own = keys_.find(prefix + child);
    // A child known only through deeper keys has no recorded spelling and is given in lowercase.
    names.push_back(own != keys_.end() && !own->second.name.empty() ? own->second.name : child);
  }
  return names;
}

}  // namespace ridod::platform

namespace ridod::platform {
namespace registry_detail {

std::string_view root_name(RegistryRoot root) {
  return root == RegistryRoot::current_user ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

// UTF-16LE (after its byte order mark) as UTF-8; an unpaired surrogate
// becomes U+FFFD.
std::string utf8_of_utf16le(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  std::uint32_t high = 0;
  // Takes two bytes at a time, lower byte first; an odd byte at the end is left out.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const std::uint32_t unit = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) |
                               (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // Two high halves in a row: the first can no longer be paired and is replaced, while the
      // second waits for the next unit.
      if (high != 0) text::append_utf8(out, 0xFFFD);
      high = unit;
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      text::append_utf8(out, high != 0 ? static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00))
                                       : char32_t{0xFFFD});
      high = 0;
      continue;
    }
    if (high != 0) text::append_utf8(out, 0xFFFD);
    high = 0;
    text::append_utf8(out, static_cast<char32_t>(unit));
  }
  // The text may end while a high half is still waiting.
  if (high != 0) text::append_utf8(out, 0xFFFD);
  return out;
}

}  // namespace registry_detail

std::vector<RegistryKeyRecord> parse_registry_export(std::string_view bytes, RegistryRoot root) {
  // The byte order mark decides: with it the export is converted from UTF-16, without it the bytes
  // are taken as they are.
  std::string text = bytes.starts_with("\xFF\xFE") ? utf8_of_utf16le(bytes.substr(2)) : std::string(bytes);
  // The export names keys with single backslashes and its root in front;
  // the hive reader takes them escaped and below the root.
  const std::string root_prefix = lower_text(root_name(root)) + "\\";
  std::string hive;
  hive.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = trim_line(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.starts_with('[') && line.ends_with(']')) {
      const std::string_view path = line.substr(1, line.size() - 2);
      if (!lower_text(path.substr(0, root_prefix.size())).starts_with(root_prefix)) {
        // The empty header is needed because the parser would otherwise give the values that
        // follow to the key before. Its record is erased at the end.
        hive += "[]\n";  // a key of another root: its values go nowhere
        continue;
      }
      hive.push_back('[');
      // Separators must be doubled, or the parser would take them as escapes: `Software\tool`
      // would turn into `Software`, a tab and `ool`. With the root removed,
      // `[HKEY_CURRENT_USER\Software\Wine]` becomes `[Software\\Wine]`.
      append_registry_escaped(hive, path.substr(root_prefix.size()));
      hive += "]\n";
      continue;
    }
    // Value lines are copied unchanged, since the hive parser reads their forms directly. The
    // export's heading stands before any key and is dropped there.
    hive += line;
    hive.push_back('\n');
  }
  auto records = parse_wine_registry_text(hive);
  std::erase_if(records, [](const RegistryKeyRecord& record) { return record.path.empty(); });
  return records;
}

}  // namespace ridod::platform

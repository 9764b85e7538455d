// Steam's KeyValues text ("loginusers.vdf", "remotecache.vdf",
// "registry.vdf") read into a tree.
//
// What the reader promises:
// - Only quoted tokens: a key is a quoted text, a value a quoted text or a
//   braced object; unquoted tokens, conditions in square brackets and
//   include directives refuse the text. Inside a quoted text a backslash
//   escapes the next character ("\n" a line feed, "\t" a tab, any other
//   character itself).
// - White space is every Unicode white-space character; "//" starts a
//   comment up to and including the next line feed.
// - Objects nest at most eight levels below the top one; a ninth refuses
//   the text, as do a stray "}" at the top, a missing "}" below it, and a
//   key met twice in one object (byte for byte; keys keep their case).
// - A refusal gives nothing and says nothing: callers treat a refused file
//   like a missing one. Pure: never touches the file system.
//
// Steam writes keys in mixed case ("SteamID", "PersonaName"), so the
// lookups the save code makes match keys without regard to ASCII case.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ridod::discovery {

struct VdfEntry;
// The entries of one object, in text order, each key once. An entry is a
// type of its own (not a `std::pair`) so that the object can hold values
// of the type that holds it.
using VdfObject = std::vector<VdfEntry>;

struct VdfValue {
  std::variant<std::string, VdfObject> content;
  const std::string* text() const { return std::get_if<std::string>(&content); }
  const VdfObject* object() const { return std::get_if<VdfObject>(&content); }
  friend bool operator==(const VdfValue& a, const VdfValue& b);
};

struct VdfEntry {
  VdfEntry(std::string key, VdfValue value) : first(std::move(key)), second(std::move(value)) {}
  std::string first;
  VdfValue second;
  friend bool operator==(const VdfEntry&, const VdfEntry&) = default;
};

inline bool operator==(const VdfValue& a, const VdfValue& b) { return a.content == b.content; }

inline constexpr std::size_t vdf_max_depth = 8;

// The object body from the start of `text` at `depth` (callers pass the
// whole file with depth 0).
std::optional<VdfObject> read_vdf(std::string_view text, std::size_t depth = 0);

// The first entry whose key equals `key` without regard to ASCII case.
const VdfValue* find_vdf_entry(const VdfObject& object, std::string_view key);
// The same along a path of keys.
const VdfValue* find_vdf_path(const VdfObject& object, std::initializer_list<std::string_view> keys);

}  // namespace ridod::discovery

/*
 * Parses quoted key/value text into a tree and looks entries up in it. `read_vdf` runs one
 * `Reader` whose position only moves forward; `body` calls itself for each braced value, with
 * `skip_blank` run between tokens and `quoted` reading the texts. A failure is passed straight up
 * as none, so a partial tree is never returned. The lookups return pointers into the caller's
 * tree, valid only while it lives unchanged.
 */
#include "discovery/vdf.hpp"

#include <set>

#include "discovery/file_texts.hpp"

namespace ridod::discovery {
namespace {

// The scalar at `pos` and its length in bytes; an ill-formed byte counts as
// one byte of its own (never white space).
std::pair<char32_t, std::size_t> scalar_at(std::string_view text, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) return {byte, 1};
  std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
  if (length == 0 || pos + length > text.size()) return {0xFFFD, 1};
  // The mask keeps the payload bits of the lead byte: for E2 80 83 it is 0x0F, so the value goes
  // from 2 to 0x80 to 0x2003, a space character.
  char32_t value = byte & (0x3F >> (length - 1));
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

class Reader {
public:
  explicit Reader(std::string_view text) : text_(text) {}

  void skip_blank() {
    while (pos_ < text_.size()) {
      if (text_.substr(pos_).starts_with("//")) {
        const std::size_t end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
        continue;
      }
      const auto [scalar, length] = scalar_at(text_, pos_);
      if (!is_unicode_space(scalar)) return;
      pos_ += length;
    }
  }

  // Must start on the opening quote and leaves the position after the closing one. A `//` in here
  // is plain text, because comments are skipped only between tokens.
  std::optional<std::string> quoted() {
    if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
    ++pos_;
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      const char escaped = text_[pos_++];
      out.push_back(escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped);
    }
    return std::nullopt;
  }

  std::optional<VdfObject> body(std::size_t depth) {
    // Also bounds the recursion, so deeply nested input cannot exhaust the stack.
    if (depth > vdf_max_depth) return std::nullopt;
    VdfObject object;
    std::set<std::string> keys;
    for (;;) {
      skip_blank();
      if (pos_ >= text_.size()) {
        if (depth == 0) return object;
        return std::nullopt;
      }
      if (text_[pos_] == '}') {
        if (depth == 0) return std::nullopt;
        ++pos_;
        return object;
      }
      auto key = quoted();
      if (!key) return std::nullopt;
      skip_blank();
      VdfValue value;
      if (pos_ < text_.size() && text_[pos_] == '{') {
        ++pos_;
        auto nested = body(depth + 1);
        if (!nested) return std::nullopt;
        value.content = std::move(*nested);
      } else {
        auto text = quoted();
        if (!text) return std::nullopt;
        value.content = std::move(*text);
      }
      // The set takes a copy because the key is moved on the next line. `Name` and `name` are two
      // keys here, while `find_vdf_entry` matches either and returns the earlier one.
      if (!keys.insert(*key).second) return std::nullopt;
      object.emplace_back(std::move(*key), std::move(value));
    }
  }

private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// A starting depth above 0 makes the text need a closing `}`, ignores what follows it, and leaves
// fewer levels for nesting.
std::optional<VdfObject> read_vdf(std::string_view text, std::size_t depth) {
  Reader reader(text);
  return reader.body(depth);
}

const VdfValue* find_vdf_entry(const VdfObject& object, std::string_view key) {
  for (const auto& [name, value] : object) {
    if (equals_ignore_ascii_case(name, key)) return &value;
  }
  return nullptr;
}

const VdfValue* find_vdf_path(const VdfObject& object, std::initializer_list<std::string_view> keys) {
  const VdfObject* current = &object;
  const VdfValue* found = nullptr;
  for (auto key : keys) {
    if (!current) return nullptr;
    found = find_vdf_entry(*current, key);
    if (!found) return nullptr;
    // Null when the value is a text, so a further key then gives null, while a text at the last
    // key is still returned. An empty key list gives null.
    current = found->object();
  }
  return found;
}

}  // namespace ridod::discovery

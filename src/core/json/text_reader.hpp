// TextReader: the pull parser under every reader of JSON text.
//
// It walks UTF-8 bytes once, left to right, and hands out tokens to the
// typed readers above it. Positions follow one rule: the line counts from 1
// and the column is the number of bytes of that line already consumed, so
// an error at a token that was looked at but not taken points one column
// past the token's start ("peek" errors), and an error after a token points
// just after it. Nesting deeper than 127 arrays and objects is refused
// ("recursion limit exceeded"): the reader holds 128 levels, the 128th
// opening bracket or brace hits the limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/error.hpp"
#include "core/json/value.hpp"

namespace ridod::json {

template <class T>
using JsonResult = Result<T, Error>;

// What a value tree does with a key written twice in one object: keep the
// later value, or refuse the text ("duplicate field `x`", positioned just
// after the repeated key, before its colon).
enum class DuplicateKeys { keep_last, refuse };

// A number as the text wrote it.
struct Number {
  Kind kind = Kind::unsigned_int;  // unsigned_int, signed_int or floating
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  Value to_value() const;
  Found found() const;
};

class TextReader {
public:
  explicit TextReader(std::string_view text) : text_(text) {}

  // Skips white space and shows the next byte without taking it.
  std::optional<char> peek_non_ws() {
    while (index_ < text_.size()) {
      const char c = text_[index_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++index_;
    }
    return std::nullopt;
  }
  void eat() { ++index_; }
  std::size_t index() const noexcept { return index_; }
  std::string_view text() const noexcept { return text_; }

  // Errors at the reader's position (after what was taken) and one past it.
  Error error(std::string_view message, ErrorCategory category = ErrorCategory::syntax) const;
  Error peek_error(std::string_view message, ErrorCategory category = ErrorCategory::syntax) const;
  // Gives a data error the position where reading stopped.
  Error fix(Error error) const;

  // Nesting: call before taking '[' or '{'; `leave` after the closing one.
  JsonResult<void> enter();
  void leave() { ++remaining_depth_; }

  // The string whose opening quote was just taken; escapes resolved. The
  // raw bytes must be valid UTF-8.
  JsonResult<std::string> string_after_quote();
  // Like string_after_quote, but writes into `out` (cleared first).
  JsonResult<void> string_after_quote(std::string& out);
  // Like string_after_quote, without a copy where it can: a string without
  // escapes is a view of the text itself; one with escapes is resolved into
  // `scratch` and the view is of that. The view lasts while both do and
  // `scratch` is left alone.
  JsonResult<std::string_view> string_view_after_quote(std::string& scratch);
  // A number at the reader's position (the next byte is '-' or a digit).
  JsonResult<Number> number();
  // The rest of a literal whose first byte was taken ("ull" of null).
  JsonResult<void> ident(std::string_view rest);

  // Any value, as a tree; a repeated key keeps its last value unless
  // `duplicates` refuses it, at any depth.
  JsonResult<Value> value(DuplicateKeys duplicates = DuplicateKeys::keep_last);
  // Any value, checked and dropped.
  JsonResult<void> skip_value();
  // The found part of the value at the position, taking scalars and
  // strings (as the text reader reports a wrong kind), or a syntax error.
  JsonResult<Found> found_here();
  // A wrong-kind error for the value at the position, with its position.
  Error invalid_type_here(std::string_view expected);

  // Array and object walking. `first` starts true. The common cases are
  // taken here; anything else (and every error) goes the checked way.
  JsonResult<bool> has_next_element(bool& first) {
    const std::size_t start = index_;
    if (const auto c = peek_non_ws()) {
      if (*c == ']') return false;
      if (first) {
        first = false;
        return true;
      }
      if (*c == ',') {
        eat();
        const auto next = peek_non_ws();
        if (next && *next != ']') return true;
      }
    }
    index_ = start;
    return has_next_element_checked(first);
  }
  JsonResult<void> end_seq() {
    if (const auto c = peek_non_ws(); c && *c == ']') {
      eat();
      return ok;
    }
    return end_seq_checked();
  }
  // True when another key follows (its opening quote not yet taken).
  JsonResult<bool> has_next_key(bool& first) {
    const std::size_t start = index_;
    if (const auto c = peek_non_ws()) {
      if (*c == '}') return false;
      if (first) {
        if (*c == '"') {
          first = false;
          return true;
        }
      } else if (*c == ',') {
        eat();
        const auto next = peek_non_ws();
        if (next && *next == '"') return true;
      }
    }
    index_ = start;
    return has_next_key_checked(first);
  }
  // The key whose opening quote is next.
  JsonResult<void> key(std::string& out) {
    eat();
    return string_after_quote(out);
  }
  // The same key as a view (see string_view_after_quote).
  JsonResult<std::string_view> key_view(std::string& scratch) {
    eat();
    return string_view_after_quote(scratch);
  }
  JsonResult<void> colon() {
    if (const auto c = peek_non_ws(); c && *c == ':') {
      eat();
      return ok;
    }
    return colon_checked();
  }
  JsonResult<void> end_map() {
    if (const auto c = peek_non_ws(); c && *c == '}') {
      eat();
      return ok;
    }
    return end_map_checked();
  }
  // After the top-level value: only white space may follow.
  JsonResult<void> end();

private:
  // The scalar of a \u escape whose "\u" was just taken, with the second
  // half of a surrogate pair.
  JsonResult<char32_t> hex_escape_after_u();
  JsonResult<bool> has_next_element_checked(bool& first);
  JsonResult<void> end_seq_checked();
  JsonResult<bool> has_next_key_checked(bool& first);
  JsonResult<void> colon_checked();
  JsonResult<void> end_map_checked();
  // The members of the object just opened, onto member_stack_ from `base`
  // on, up to its closing brace (not taken).
  JsonResult<void> object_members(std::size_t base, DuplicateKeys duplicates);
  std::size_t line_of(std::size_t index, std::size_t* column) const;

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
  // The members of the objects being read, innermost last.
  std::vector<Object::Member> member_stack_;
};

}  // namespace ridod::json

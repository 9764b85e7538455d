// The one error type of the JSON layer and the composition of its texts.
//
// Texts follow one fixed set of templates ("invalid type: ...", "missing
// field `x`", ...). An error raised while reading JSON text carries the line
// and column where reading stopped and renders as "<message> at line L
// column C"; an error raised while reading a value tree has no position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ridod::json {

enum class ErrorCategory {
  syntax,  // the text is not JSON
  eof,     // the text ended inside a value
  data,    // valid JSON that does not fit the target type
};

class Error {
public:
  static Error data(std::string message) { return Error(ErrorCategory::data, std::move(message), 0, 0); }
  static Error syntax(std::string message, std::size_t line, std::size_t column) {
    return Error(ErrorCategory::syntax, std::move(message), line, column);
  }
  static Error eof(std::string message, std::size_t line, std::size_t column) {
    return Error(ErrorCategory::eof, std::move(message), line, column);
  }

  ErrorCategory category() const noexcept { return category_; }
  bool is_data() const noexcept { return category_ == ErrorCategory::data; }
  const std::string& message() const noexcept { return message_; }
  // Lines count from 1; 0 means the error has no position.
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }
  bool has_position() const noexcept { return line_ != 0; }

  // The message, followed by " at line L column C" when it has a position.
  std::string display() const;

  // Gives a position to an error that has none yet; keeps an existing one.
  void fix_position(std::size_t line, std::size_t column) {
    if (line_ == 0) {
      line_ = line;
      column_ = column;
    }
  }

  friend bool operator==(const Error&, const Error&) = default;

private:
  Error(ErrorCategory category, std::string message, std::size_t line, std::size_t column)
      : category_(category), message_(std::move(message)), line_(line), column_(column) {}

  ErrorCategory category_;
  std::string message_;
  std::size_t line_;
  std::size_t column_;
};

// What a reader found, as failure texts name it ("the found part").
class Found {
public:
  static Found null() { return Found("null"); }
  static Found boolean(bool value);
  static Found unsigned_int(std::uint64_t value);
  static Found signed_int(std::int64_t value);
  static Found floating(double value);
  static Found string(std::string_view text);
  static Found sequence() { return Found("sequence"); }
  static Found map() { return Found("map"); }
  static Found unit_variant() { return Found("unit variant"); }

  const std::string& text() const noexcept { return text_; }

private:
  explicit Found(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Descriptions of what a reader expected (the text after ", expected ").
namespace expected {
inline constexpr std::string_view boolean = "a boolean";
inline constexpr std::string_view string = "a string";
inline constexpr std::string_view borrowed_string = "a borrowed string";
inline constexpr std::string_view path = "path string";
inline constexpr std::string_view unit = "unit";
inline constexpr std::string_view any_value = "any valid JSON value";
inline constexpr std::string_view sequence = "a sequence";
inline constexpr std::string_view map = "a map";
inline constexpr std::string_view string_or_map = "string or map";
inline constexpr std::string_view single_key_map = "map with a single key";
inline constexpr std::string_view field_identifier = "field identifier";
inline constexpr std::string_view variant_identifier = "variant identifier";
inline constexpr std::string_view fewer_in_array = "fewer elements in array";
inline constexpr std::string_view fewer_in_map = "fewer elements in map";
}  // namespace expected

std::string struct_description(std::string_view name);                     // "struct X"
std::string struct_with_elements(std::string_view name, std::size_t count);  // "struct X with N elements"
std::string elements_in_sequence(std::size_t count);                        // "N elements in sequence"
std::string tuple_description(std::size_t size);                            // "a tuple of size N"
std::string struct_variant_description(std::string_view enumeration, std::string_view variant);
std::string adjacent_description(std::string_view name);    // "adjacently tagged enum X"
std::string internal_description(std::string_view name);    // "internally tagged enum X"
std::string tuple_struct_description(std::string_view name);  // "tuple struct X"

// The message templates.
Error invalid_type(const Found& found, std::string_view expected);
Error invalid_value(const Found& found, std::string_view expected);
Error invalid_length(std::size_t count, std::string_view expected);
Error missing_field(std::string_view field);
Error unknown_field(std::string_view key, std::span<const std::string_view> expected);
Error duplicate_field(std::string_view field);
// The key of an error made by duplicate_field, or none for any other error.
std::optional<std::string> duplicate_field_key(const Error& error);
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
Error custom_error(std::string message);

// The texts of a command whose argument cannot be read.
std::string command_missing_key(std::string_view command, std::string_view key);
std::string command_bytes_payload(std::string_view command, std::string_view key);
std::string command_invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// Who hears the argument keys the readers ask for. The front end's calls
// are held against the keys each command's reader knows, and a reader
// ignores a key it does not know, so only the reader itself can tell
// which keys it takes: a test sets an observer before its first call, and
// every read of an argument names its command and key to it. Unset, a read
// costs one load.
using ArgumentKeyObserver = void (*)(std::string_view command, std::string_view key);
void observe_argument_keys(ArgumentKeyObserver observer) noexcept;
void note_argument_key(std::string_view command, std::string_view key) noexcept;

// Shortest text of a float that reads back to the same number; whole
// values keep a fraction ("1.0"), exponents carry no "+" or leading zeros.
std::string format_float(double value);

}  // namespace ridod::json

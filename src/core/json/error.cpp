/*
 * Builds the texts of JSON failures, plus the two renderings they rely on, quoted strings and
 * floats. A caller describes what was met with a Found and what was wanted with a description
 * string; the template functions join the two into a data error that has no position, and
 * fix_position can add one later. The command texts are plain strings, made to be nested in one
 * another. The only state kept here is the observer pointer near the end.
 */
#include "core/json/error.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>

#include "core/json/escape.hpp"

namespace ridod::json {

namespace {

std::string backticked(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  out += name;
  out += '`';
  return out;
}

// ", expected `a`", ", expected `a` or `b`", ", expected one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
  // Needs at least one name. Zero names would reach the last branch and end the text in a bare
  // "one of ", so unknown_field and unknown_variant deal with an empty list before calling.
  std::string out = ", expected ";
  if (names.size() == 1) {
    out += backticked(names[0]);
  } else if (names.size() == 2) {
    out += backticked(names[0]) + " or " + backticked(names[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i != 0) out += ", ";
      out += backticked(names[i]);
    }
  }
  return out;
}

}  // namespace

std::string Error::display() const {
  if (line_ == 0) return message_;
  return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

Found Found::boolean(bool value) { return Found(value ? "boolean `true`" : "boolean `false`"); }
Found Found::unsigned_int(std::uint64_t value) { return Found("integer `" + std::to_string(value) + "`"); }
Found Found::signed_int(std::int64_t value) { return Found("integer `" + std::to_string(value) + "`"); }
Found Found::floating(double value) { return Found("floating point `" + format_float(value) + "`"); }
Found Found::string(std::string_view text) {
  std::string out = "string ";
  // Escaping keeps the found part on one line: a line break inside the text shows up as \n, and an
  // inner quote cannot be taken for the closing one.
  append_quoted(out, text);
  return Found(std::move(out));
}

std::string struct_description(std::string_view name) { return "struct " + std::string(name); }
std::string struct_with_elements(std::string_view name, std::size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}
std::string elements_in_sequence(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}
std::string tuple_description(std::size_t size) { return "a tuple of size " + std::to_string(size); }
std::string struct_variant_description(std::string_view enumeration, std::string_view variant) {
  return "struct variant " + std::string(enumeration) + "::" + std::string(variant);
}
std::string adjacent_description(std::string_view name) { return "adjacently tagged enum " + std::string(name); }
std::string internal_description(std::string_view name) { return "internally tagged enum " + std::string(name); }
std::string tuple_struct_description(std::string_view name) { return "tuple struct " + std::string(name); }

Error invalid_type(const Found& found, std::string_view expected) {
  return Error::data("invalid type: " + found.text() + ", expected " + std::string(expected));
}
Error invalid_value(const Found& found, std::string_view expected) {
  return Error::data("invalid value: " + found.text() + ", expected " + std::string(expected));
}
Error invalid_length(std::size_t count, std::string_view expected) {
  return Error::data("invalid length " + std::to_string(count) + ", expected " + std::string(expected));
}
Error missing_field(std::string_view field) { return Error::data("missing field " + backticked(field)); }
Error unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  if (expected.empty()) return Error::data("unknown field " + backticked(key) + ", there are no fields");
  return Error::data("unknown field " + backticked(key) + expected_names(expected));
}
Error duplicate_field(std::string_view field) { return Error::data("duplicate field " + backticked(field)); }
std::optional<std::string> duplicate_field_key(const Error& error) {
  // The key is recovered from the text alone, so this prefix must change together with the wording
  // in duplicate_field.
  constexpr std::string_view prefix = "duplicate field `";
  const std::string& message = error.message();
  // The size test rejects a message that is just the prefix: its last character is the opening
  // backtick, which would otherwise also pass as the closing one.
  if (!error.is_data() || !message.starts_with(prefix) || message.size() <= prefix.size() || !message.ends_with('`')) {
    return std::nullopt;
  }
  // "duplicate field `id`" has 20 bytes and the prefix 17, so 20 - 17 - 1 = 2 bytes are taken from
  // offset 17, giving "id".
  return message.substr(prefix.size(), message.size() - prefix.size() - 1);
}
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return Error::data("unknown variant " + backticked(name) + ", there are no variants");
  return Error::data("unknown variant " + backticked(name) + expected_names(expected));
}
Error custom_error(std::string message) { return Error::data(std::move(message)); }

std::string command_missing_key(std::string_view command, std::string_view key) {
  // Returned as a string rather than an Error because read_argument passes it on as the reason of
  // command_invalid_args: "invalid args `id` for command `open`: command open missing required key
  // id".
  return "command " + std::string(command) + " missing required key " + std::string(key);
}
std::string command_bytes_payload(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}
std::string command_invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args " + backticked(key) + " for command " + backticked(command) + ": " + std::string(reason);
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::array<char, 400> buffer{};
  // Plain digits for magnitudes from 1e-5 up to 1e16, an exponent outside.
  const double magnitude = std::fabs(value);
  // Zero is tested on its own because it lies below 1e-5 and would otherwise be written with an
  // exponent.
  const auto format = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16) ? std::chars_format::fixed
                                                                                 : std::chars_format::scientific;
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format);
  (void)ec;  // 400 bytes hold any double in either format
  std::string text(buffer.data(), end);
  const auto e = text.find('e');
  if (e == std::string::npos) {
    // The shortest fixed form of 3.0 is "3"; the added fraction keeps it from reading as an
    // integer. Negative zero keeps its sign and becomes "-0.0".
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // "1e+16" -> "1e16", "1e-07" -> "1e-7".
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = false;
  // The sign comes off before the zeros are stripped, since the search for the first non-zero
  // character would stop at it: "-07" becomes negative plus "07", then "7". A plus sign is dropped
  // for good.
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  const auto first = exponent.find_first_not_of('0');
  exponent = first == std::string::npos ? "0" : exponent.substr(first);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up are negative and would compare below 0x20; the cast
    // lets UTF-8 sequences pass through unescaped.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Plain bytes are copied in runs, not one by one. For a"b the quote at index 1 first flushes
    // "a", then start moves to 2, and the append after the loop adds "b".
    out.append(text.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(text.data() + start, text.size() - start);
  out += '"';
}

namespace {
std::atomic<ArgumentKeyObserver> argument_key_observer{nullptr};
}  // namespace

void observe_argument_keys(ArgumentKeyObserver observer) noexcept {
  // Release here pairs with the acquire in note_argument_key, so whatever was set up before the
  // observer was stored is visible to it when it runs on another thread.
  argument_key_observer.store(observer, std::memory_order_release);
}

void note_argument_key(std::string_view command, std::string_view key) noexcept {
  // The pointer is loaded once and that copy is both tested and called, so a concurrent reset to
  // null cannot slip in between. An exception leaving the observer would end the program, as this
  // function is noexcept.
  if (auto observer = argument_key_observer.load(std::memory_order_acquire)) observer(command, key);
}

}  // namespace ridod::json

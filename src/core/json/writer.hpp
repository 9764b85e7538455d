// Writer: builds JSON text, compact (no white space) or pretty (two blanks
// per level, "key": value, one member per line, empty containers as [] and
// {}).
//
// The writer can be put in a failed state (a value that cannot be written,
// such as an enumeration's catch-all without a written form); every write
// after that does nothing and `finish` returns the stored failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/error.hpp"
#include "core/json/value.hpp"

namespace ridod::json {

enum class Style { compact, pretty };

class Writer {
public:
  explicit Writer(Style style = Style::compact) : style_(style) {}

  void null();
  void boolean(bool b);
  void unsigned_int(std::uint64_t n);
  void signed_int(std::int64_t n);
  // Shortest form that reads back as the same float; a whole value keeps
  // ".0" so that it reads back as a float. Infinite and NaN write null.
  void floating(double d);
  void string(std::string_view s);
  // Text that is already one complete JSON value.
  void raw(std::string_view json);
  void value(const Value& v);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  void fail(Error error) {
    if (!failure_) failure_ = std::move(error);
  }
  bool failed() const noexcept { return failure_.has_value(); }
  // True while the innermost open container is an object (a key may come).
  bool in_object() const noexcept { return !levels_.empty() && levels_.back().object; }
  const std::optional<Error>& failure() const noexcept { return failure_; }

  // The text written, or the failure.
  Result<std::string, Error> finish() &&;
  const std::string& text() const noexcept { return out_; }

private:
  void before_value();
  void newline_indent();

  struct Level {
    bool object = false;
    std::size_t count = 0;
  };

  Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
  std::optional<Error> failure_;
};

// A value tree as text. Object keys come out in ascending byte order.
std::string to_text(const Value& v, Style style = Style::compact);

// The canonical text of a value, the form digests are taken over: compact,
// object keys in ascending byte order, strings escaped only where JSON
// requires it (quote, backslash, control characters; \u00xx in lowercase
// hex for controls without a short escape), every other byte as UTF-8,
// integers in decimal without sign for non-negative ones, floats in their
// shortest round-trip form with ".0" kept on whole values.
inline std::string to_canonical_text(const Value& v) { return to_text(v, Style::compact); }

}  // namespace ridod::json

/*
 * Builds JSON text in one string as calls arrive, using a stack of open arrays and objects to
 * place commas and indentation. A value gets its separator from before_value, while key writes its
 * own and flags the next value to go without. A misplaced key or closing call records a failure,
 * after which writing calls do nothing and finish returns the error.
 */
#include "core/json/writer.hpp"

#include <charconv>
#include <cmath>

#include "core/json/escape.hpp"

namespace ridod::json {

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(levels_.size() * 2, ' ');
}

// A value after a key adds no comma or count, since key did both for the pair. In an array the
// count before this value decides: in [1,2] the 1 sees 0, the 2 sees 1 and gets the comma.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.count++ != 0) out_ += ',';
  if (style_ == Style::pretty) newline_indent();
}

void Writer::null() {
  if (failed()) return;
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  if (failed()) return;
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::unsigned_int(std::uint64_t n) {
  if (failed()) return;
  before_value();
  // The longest value, 18446744073709551615, has 20 digits, so the conversion fits and its error
  // code can be ignored.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  (void)ec;
  out_.append(buffer, end);
}

void Writer::signed_int(std::int64_t n) {
  if (failed()) return;
  before_value();
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  (void)ec;
  out_.append(buffer, end);
}

void Writer::floating(double d) {
  if (failed()) return;
  before_value();
  // JSON has no NaN or infinity, so they become null.
  if (!std::isfinite(d)) {
    out_ += "null";
    return;
  }
  out_ += format_float(d);
}

void Writer::string(std::string_view s) {
  if (failed()) return;
  before_value();
  append_quoted(out_, s);
}

void Writer::raw(std::string_view json) {
  if (failed()) return;
  before_value();
  out_ += json;
}

void Writer::begin_object() {
  if (failed()) return;
  before_value();
  out_ += '{';
  levels_.push_back({true, 0});
}

void Writer::key(std::string_view k) {
  if (failed()) return;
  if (!in_object()) {
    fail(Error::data("a key can only be written inside an object"));
    return;
  }
  Level& level = levels_.back();
  if (level.count++ != 0) out_ += ',';
  if (style_ == Style::pretty) newline_indent();
  append_quoted(out_, k);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  if (failed()) return;
  if (!in_object()) {
    fail(Error::data("no open object to end"));
    return;
  }
  const bool had_members = levels_.back().count != 0;
  // Popping before the indent lines the brace up with the line that opened the object; an empty
  // one stays {} even in pretty style.
  levels_.pop_back();
  if (style_ == Style::pretty && had_members) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  if (failed()) return;
  before_value();
  out_ += '[';
  levels_.push_back({false, 0});
}

void Writer::end_array() {
  if (failed()) return;
  if (levels_.empty() || levels_.back().object) {
    fail(Error::data("no open array to end"));
    return;
  }
  const bool had_elements = levels_.back().count != 0;
  levels_.pop_back();
  if (style_ == Style::pretty && had_elements) newline_indent();
  out_ += ']';
}

void Writer::value(const Value& v) {
  if (failed()) return;
  switch (v.kind()) {
    case Kind::null: null(); break;
    case Kind::boolean: boolean(v.as_bool()); break;
    case Kind::unsigned_int: unsigned_int(v.as_unsigned()); break;
    case Kind::signed_int: signed_int(v.as_signed()); break;
    case Kind::floating: floating(v.as_float()); break;
    case Kind::string: string(v.as_string()); break;
    case Kind::array:
      begin_array();
      for (const auto& item : v.as_array()) value(item);
      end_array();
      break;
    case Kind::object:
      begin_object();
      for (const auto& [k, item] : v.as_object()) {
        key(k);
        value(item);
      }
      end_object();
      break;
  }
}

Result<std::string, Error> Writer::finish() && {
  if (failure_) return ::ridod::fail(std::move(*failure_));
  return std::move(out_);
}

std::string to_text(const Value& v, Style style) {
  Writer w(style);
  w.value(v);
  // Walking a Value pairs each begin with its end and writes keys only inside objects, so no
  // misplaced call can leave a failure here.
  return std::move(w).finish().value();
}

}  // namespace ridod::json

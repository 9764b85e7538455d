/*
 * Reads JSON by recursive descent over one text, with index_ as the shared cursor that every step
 * moves forward. The value readers look at the next byte that is not whitespace, choose a branch
 * by it and leave commas, colons and closing brackets to the has_next, colon and end helpers.
 * Errors take their line and column from the cursor at the moment they are made, so whether a byte
 * is consumed before or after a check decides the reported position. Nesting is counted by enter
 * and leave, which must stay paired on the failure paths too.
 */
#include "core/json/text_reader.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text/utf8.hpp"

namespace ridod::json {

namespace {

constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view list_comma_or_end = "expected `,` or `]`";
constexpr std::string_view object_comma_or_end = "expected `,` or `}`";
constexpr std::string_view key_must_be_string = "key must be a string";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view number_out_of_range = "number out of range";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_code_point = "invalid unicode code point";
constexpr std::string_view control_character = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view end_of_hex_escape = "unexpected end of hex escape";
constexpr std::string_view recursion_limit = "recursion limit exceeded";

// The length of the strict UTF-8 sequence whose lead byte (0x80 or above)
// is at `p`, or 0 when the bytes there are not one: no overlong forms, no
// surrogates, nothing above U+10FFFF, and no sequence cut short by `end`.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  // The lead byte gives the number of continuation bytes and narrows the range of the first one.
  // E0 must be followed by A0 or more, as less would be an overlong form of something below
  // U+0800, and ED by at most 9F, as A0 and up would encode surrogates. F0 and F4 are bounded in
  // the same way at U+10000 and U+10FFFF.
  const unsigned char c = *p;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // `need` leaves out the lead byte, so a three-byte sequence with two bytes left gives 2 <= 2 and
  // is refused before p[2] could be read past the end.
  if (static_cast<std::size_t>(end - p) <= need) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k <= need; ++k) {
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  }
  return need + 1;
}

// Whether a string's plain run stops at a byte, or must look at it: the
// closing quote, a backslash, a control byte, or a byte of a multi-byte
// UTF-8 sequence.
constexpr bool is_string_stop(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

#if defined(__SSE2__)
// The string stops among sixteen bytes, each a byte of all ones. A signed
// comparison below 0x20 catches the control bytes and every byte from 0x80
// up in one go.
inline __m128i string_stops(__m128i bytes) {
  const __m128i quotes = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslashes = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  return _mm_or_si128(_mm_or_si128(quotes, backslashes), _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
}
#endif

// The index of the first string stop at or after `i`, or `size`. Eight
// bytes are tested at once: in each flag word a byte's high bit is set for
// a stop, and the lowest flagged byte is always a true one (a borrow only
// carries into the bytes above a stop), which is all the scan needs.
std::size_t find_string_stop(const char* data, std::size_t i, std::size_t size) {
#if defined(__SSE2__)
  // Sixteen bytes at once where the processor has the instructions.
  {
    // `i` must not be greater than `size`, or the unsigned difference wraps and the load runs past
    // the text.
    while (size - i >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      // Bit k of the mask belongs to byte k, so a mask of binary 11000 has its first stop at i +
      // 3.
      if (const int mask = _mm_movemask_epi8(string_stops(bytes)); mask != 0)
        return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
      i += 16;
    }
  }
#endif
  // The lowest byte of a loaded word is the first one in the text only on a little-endian machine.
  // Elsewhere the byte loop at the end does this work.
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    while (size - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      const std::uint64_t quote = w ^ (ones * '"');
      const std::uint64_t backslash = w ^ (ones * '\\');
      // The xor turns a matching byte into zero, and subtracting one from a zero byte sets its
      // high bit. Subtracting 0x20 does the same for control bytes, and `w` itself carries the
      // high bit of bytes from 0x80 up. A first flag at bit 23 gives 23 / 8 = 2, the third byte.
      const std::uint64_t stops = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                                  ((w - ones * 0x20) & ~w) | w;
      if (const std::uint64_t flagged = stops & highs; flagged != 0)
        return i + static_cast<std::size_t>(std::countr_zero(flagged) / 8);
      i += 8;
    }
  }
  while (i < size && !is_string_stop(static_cast<unsigned char>(data[i]))) ++i;
  return i;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Value Number::to_value() const {
  switch (kind) {
    case Kind::unsigned_int: return Value(u);
    case Kind::signed_int: return Value(i);
    default: return Value(f);
  }
}

Found Number::found() const {
  switch (kind) {
    case Kind::unsigned_int: return Found::unsigned_int(u);
    case Kind::signed_int: return Found::signed_int(i);
    default: return Found::floating(f);
  }
}

std::size_t TextReader::line_of(std::size_t index, std::size_t* column) const {
  const std::string_view before = text_.substr(0, index);
  const auto last = before.rfind('\n');
  const std::size_t start = last == std::string_view::npos ? 0 : last + 1;
  std::size_t line = 1;
  for (std::size_t k = 0; k < start; ++k) {
    if (text_[k] == '\n') ++line;
  }
  *column = index - start;
  return line;
}

// For a byte already consumed: index_ stands just past it, which makes the column that byte's own
// place counted from 1.
Error TextReader::error(std::string_view message, ErrorCategory category) const {
  std::size_t column = 0;
  const std::size_t line = line_of(index_, &column);
  return category == ErrorCategory::eof ? Error::eof(std::string(message), line, column)
                                        : Error::syntax(std::string(message), line, column);
}

// For a byte that was looked at but not consumed, hence the one added to the cursor. At the end of
// the text the position is held at the text's size.
Error TextReader::peek_error(std::string_view message, ErrorCategory category) const {
  std::size_t column = 0;
  const std::size_t line = line_of(std::min(text_.size(), index_ + 1), &column);
  return category == ErrorCategory::eof ? Error::eof(std::string(message), line, column)
                                        : Error::syntax(std::string(message), line, column);
}

// Gives the cursor's position to an error that has none. One made deeper down keeps its own, so
// passing an error through several levels does not move it.
Error TextReader::fix(Error e) const {
  if (!e.has_position()) {
    std::size_t column = 0;
    const std::size_t line = line_of(index_, &column);
    e.fix_position(line, column);
  }
  return e;
}

JsonResult<void> TextReader::enter() {
  // A refused level is given back here, so a caller whose enter() fails must not call leave(). A
  // counter standing at N lets N - 1 levels open and refuses the next one.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return fail(peek_error(recursion_limit));
  }
  return ok;
}

JsonResult<std::string> TextReader::string_after_quote() {
  std::string out;
  RIDOD_TRY_VOID(string_after_quote(out));
  return out;
}

JsonResult<void> TextReader::string_after_quote(std::string& out) {
  auto view = string_view_after_quote(out);
  if (!view) return fail(std::move(view).error());
  // Equal pointers mean the string had escapes and was already decoded into `out`. Otherwise the
  // view points into the text and its bytes are copied, replacing whatever `out` held.
  if (view->data() != out.data()) out.assign(*view);
  return ok;
}

// Expects the cursor just past the opening quote and leaves it just past the closing one. A string
// without escapes comes back as a view into the text with `scratch` untouched; one with escapes is
// decoded into `scratch` and viewed there. The view is therefore good only while the text lives
// and `scratch` is not changed.
JsonResult<std::string_view> TextReader::string_view_after_quote(std::string& scratch) {
  const char* const data = text_.data();
  const std::size_t size = text_.size();
  const auto* const bytes_end = reinterpret_cast<const unsigned char*>(data + size);
#if defined(__SSE2__)
  // Most strings are short and plain: when the first stop within sixteen
  // bytes is the closing quote, the string is those bytes.
  if (size - index_ >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + index_));
    const int mask = _mm_movemask_epi8(string_stops(bytes));
    if (mask != 0) {
      const auto length = static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
      // On any other stop the cursor has not moved, so the loop below starts again from the
      // string's first byte.
      if (data[index_ + length] == '"') {
        const std::string_view plain(data + index_, length);
        index_ += length + 1;
        return plain;
      }
    }
  }
#endif
  bool escaped = false;
  // `run` marks the first byte not yet copied to `scratch`. For ab\ncd the escape appends "ab" and
  // a newline, `run` moves to the c, and the closing quote appends "cd".
  std::size_t run = index_;
  for (;;) {
    // A run of plain bytes, checking each multi-byte sequence on the way.
    // A broken sequence is reported where the run ends, so that a control
    // byte or the end of the text after it keeps its own error.
    bool broken_utf8 = false;
    std::size_t i = find_string_stop(data, index_, size);
    while (i < size && static_cast<unsigned char>(data[i]) >= 0x80) {
      std::size_t length = utf8_sequence_length(reinterpret_cast<const unsigned char*>(data + i), bytes_end);
      if (length == 0) {
        broken_utf8 = true;
        // Stepping over one byte lets the scan go on to the stop that ends the run, where the
        // error is chosen.
        length = 1;
      }
      i = find_string_stop(data, i + length, size);
    }
    index_ = i;
    if (index_ >= size) return fail(error(eof_string, ErrorCategory::eof));
    const char c = data[index_];
    if (c == '"') {
      ++index_;
      if (broken_utf8) return fail(error(invalid_code_point));
      const std::string_view tail(data + run, i - run);
      if (!escaped) return tail;
      scratch.append(tail);
      return std::string_view(scratch);
    }
    // The loop above has passed all bytes from 0x80 up, and the quote was handled, so a stop that
    // is not a backslash must be a control byte.
    if (c != '\\') {
      ++index_;
      return fail(error(control_character));
    }
    // An escape: keep the run before it, then resolve it.
    if (broken_utf8) {
      ++index_;
      return fail(error(invalid_code_point));
    }
    // Only the first escape clears `scratch`; clearing at later ones would lose the part already
    // decoded.
    if (!escaped) {
      scratch.clear();
      escaped = true;
    }
    scratch.append(data + run, i - run);
    ++index_;
    if (index_ >= size) return fail(error(eof_string, ErrorCategory::eof));
    const char e = data[index_++];
    switch (e) {
      case '"': scratch += '"'; break;
      case '\\': scratch += '\\'; break;
      case '/': scratch += '/'; break;
      case 'b': scratch += '\b'; break;
      case 'f': scratch += '\f'; break;
      case 'n': scratch += '\n'; break;
      case 'r': scratch += '\r'; break;
      case 't': scratch += '\t'; break;
      case 'u': {
        auto scalar = hex_escape_after_u();
        if (!scalar) return fail(std::move(scalar).error());
        text::append_utf8(scratch, *scalar);
        break;
      }
      default:
        return fail(error(invalid_escape));
    }
    run = index_;
  }
}

// Reads the four digits after the u, and a second escape when the first is a leading surrogate. A
// trailing surrogate in first place, or a leading one without its partner, is refused, so the
// result is never a surrogate and can be encoded as UTF-8.
JsonResult<char32_t> TextReader::hex_escape_after_u() {
  auto hex4 = [&]() -> JsonResult<std::uint32_t> {
    if (text_.size() - index_ < 4) {
      index_ = text_.size();
      return fail(error(eof_string, ErrorCategory::eof));
    }
    std::uint32_t n = 0;
    bool good = true;
    // All four characters are consumed even when one is no hex digit, so the error stands at the
    // end of the group, not at the bad digit.
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(text_[index_ + k]);
      if (d < 0) good = false;
      n = (n << 4) | static_cast<std::uint32_t>(d < 0 ? 0 : d);
    }
    index_ += 4;
    if (!good) return fail(error(invalid_escape));
    return n;
  };
  auto first = hex4();
  if (!first) return fail(std::move(first).error());
  std::uint32_t n = *first;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail(error(lone_surrogate));
  if (n >= 0xD800 && n <= 0xDBFF) {
    if (index_ >= text_.size()) return fail(error(eof_string, ErrorCategory::eof));
    if (text_[index_] != '\\') {
      ++index_;
      return fail(error(end_of_hex_escape));
    }
    ++index_;
    if (index_ >= text_.size()) return fail(error(eof_string, ErrorCategory::eof));
    if (text_[index_] != 'u') {
      ++index_;
      return fail(error(end_of_hex_escape));
    }
    ++index_;
    auto second = hex4();
    if (!second) return fail(std::move(second).error());
    const std::uint32_t n2 = *second;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(error(lone_surrogate));
    // Each half carries ten bits: D83D and DE00 give (0x3D << 10 | 0x200) + 0x10000 = 0x1F600.
    n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  }
  return static_cast<char32_t>(n);
}

// Expects the cursor on the minus sign or first digit and picks the kind from the spelling: 7 is
// unsigned, -7 signed, and 7.0 or 7e0 floating. An integer too large for 64 bits becomes floating
// instead of failing.
JsonResult<Number> TextReader::number() {
  const std::size_t start = index_;
  bool negative = false;
  if (index_ < text_.size() && text_[index_] == '-') {
    negative = true;
    ++index_;
  }
  if (index_ >= text_.size()) return fail(error(eof_value, ErrorCategory::eof));
  const char first = text_[index_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  // A zero must stand alone before the fraction or exponent: 0.5 is read, 01 is refused at the 1.
  if (first == '0') {
    if (index_ < text_.size() && is_digit(text_[index_])) return fail(peek_error(invalid_number));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    // Below this bound another digit cannot overflow, so the exact test
    // (a division) is made only for the twentieth digit and beyond.
    constexpr std::uint64_t safe_below = UINT64_MAX / 10;
    while (index_ < text_.size() && is_digit(text_[index_])) {
      const auto d = static_cast<std::uint64_t>(text_[index_] - '0');
      if (significand < safe_below) {
        significand = significand * 10 + d;
      } else if (!overflow) {
        // The largest value is 18446744073709551615, so after 1844674407370955161 a digit 5 still
        // fits, while 6 sets `overflow`. The significand then keeps its value, which is not below
        // the bound, so later digits cannot reach the first branch and are only stepped over.
        if (significand > (UINT64_MAX - d) / 10) {
          overflow = true;
        } else {
          significand = significand * 10 + d;
        }
      }
      ++index_;
    }
  } else {
    return fail(error(invalid_number));
  }
  bool is_float = overflow;
  // The decimal digits and their power of ten, while they fit: most
  // fractions are made from them with one exact operation (see below).
  std::uint64_t decimal = significand;
  int power = 0;
  bool decimal_fits = !overflow;
  if (index_ < text_.size() && text_[index_] == '.') {
    is_float = true;
    ++index_;
    const std::size_t digits = index_;
    while (index_ < text_.size() && is_digit(text_[index_])) {
      // Each fraction digit taken in lowers the power by one: 1.25 becomes 125 with power -2. Once
      // a digit does not fit, the pair no longer stands for the number and the text has to be
      // parsed instead.
      if (decimal_fits && decimal < UINT64_MAX / 10) {
        decimal = decimal * 10 + static_cast<std::uint64_t>(text_[index_] - '0');
        --power;
      } else {
        decimal_fits = false;
      }
      ++index_;
    }
    if (index_ == digits) {
      if (index_ < text_.size()) return fail(peek_error(invalid_number));
      return fail(peek_error(eof_value, ErrorCategory::eof));
    }
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    is_float = true;
    ++index_;
    bool negative_exponent = false;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) {
      negative_exponent = text_[index_] == '-';
      ++index_;
    }
    if (index_ >= text_.size()) return fail(error(eof_value, ErrorCategory::eof));
    if (!is_digit(text_[index_])) {
      ++index_;
      return fail(error(invalid_number));
    }
    int exponent = 0;
    while (index_ < text_.size() && is_digit(text_[index_])) {
      // The exponent stops growing once it has six digits, so a long one cannot overflow the int.
      // Its power is then far outside the range of the exact table, and the text itself is parsed.
      if (exponent < 100000) exponent = exponent * 10 + (text_[index_] - '0');
      ++index_;
    }
    power += negative_exponent ? -exponent : exponent;
  }
  Number n;
  if (!is_float) {
    if (!negative) {
      n.kind = Kind::unsigned_int;
      n.u = significand;
      return n;
    }
    // "-0" and anything below the signed range are floats.
    if (significand != 0 && significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      n.kind = Kind::signed_int;
      // The lowest value is named outright because its magnitude, 9223372036854775808, has no
      // positive int64 to negate.
      n.i = significand == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                        : -static_cast<std::int64_t>(significand);
      return n;
    }
    n.kind = Kind::floating;
    // Negating the double rather than an integer keeps the sign of zero, so -0 stays -0.0.
    n.f = -static_cast<double>(significand);
    if (significand != 0) {
      // Parse the text itself so that the rounding is exact.
      double parsed = 0;
      std::from_chars(text_.data() + start, text_.data() + index_, parsed);
      n.f = parsed;
    }
    return n;
  }
  // Digits up to 2^53 and a power of ten up to 22 are both exact doubles,
  // so one multiplication or division rounds as the text's own value does.
  constexpr double exact_powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (decimal_fits && decimal <= (std::uint64_t{1} << 53) && power >= -22 && power <= 22) {
    const auto digits = static_cast<double>(decimal);
    // A negative power divides, since 0.1 and its like are not exact doubles while 10 is. 1.25e1
    // has digits 125 and power -2 + 1 = -1, which gives 125 / 10 = 12.5.
    const double magnitude = power < 0 ? digits / exact_powers[-power] : digits * exact_powers[power];
    n.kind = Kind::floating;
    n.f = negative ? -magnitude : magnitude;
    return n;
  }
  double parsed = 0;
  // Reached when there are too many digits or the power is too far out, as for 1e23. The range
  // starts at the sign, so the result is already negative where it should be.
  const auto [ptr, ec] = std::from_chars(text_.data() + start, text_.data() + index_, parsed);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large is refused.
    bool huge = false;
    const std::string_view t = text_.substr(start, index_ - start);
    const auto e = t.find_first_of("eE");
    if (e == std::string_view::npos || t[e + 1] != '-') huge = true;
    if (huge) return fail(error(number_out_of_range));
    parsed = negative ? -0.0 : 0.0;
  }
  if (std::isinf(parsed)) return fail(error(number_out_of_range));
  n.kind = Kind::floating;
  n.f = parsed;
  return n;
}

// Expects the first letter to be consumed and checks only the letters in `rest`. In nullx the x is
// left unread for the next step to refuse.
JsonResult<void> TextReader::ident(std::string_view rest) {
  for (const char expected : rest) {
    if (index_ >= text_.size()) return fail(error(eof_value, ErrorCategory::eof));
    if (text_[index_++] != expected) return fail(error(expected_ident));
  }
  return ok;
}

JsonResult<Value> TextReader::value(DuplicateKeys duplicates) {
  const auto peek = peek_non_ws();
  if (!peek) return fail(peek_error(eof_value, ErrorCategory::eof));
  switch (*peek) {
    case 'n':
      eat();
      RIDOD_TRY_VOID(ident("ull"));
      return Value();
    case 't':
      eat();
      RIDOD_TRY_VOID(ident("rue"));
      return Value(true);
    case 'f':
      eat();
      RIDOD_TRY_VOID(ident("alse"));
      return Value(false);
    case '"': {
      eat();
      std::string s;
      RIDOD_TRY_VOID(string_after_quote(s));
      return Value(std::move(s));
    }
    case '[': {
      // The level is taken before the bracket is consumed, because the recursion error is placed
      // on the byte at the cursor. After a successful enter(), each way out of this case calls
      // leave() once.
      RIDOD_TRY_VOID(enter());
      eat();
      Array items;
      bool first = true;
      for (;;) {
        auto more = has_next_element(first);
        if (!more) {
          leave();
          return fail(std::move(more).error());
        }
        if (!*more) break;
        auto item = value(duplicates);
        if (!item) {
          leave();
          return fail(std::move(item).error());
        }
        items.push_back(std::move(*item));
      }
      leave();
      RIDOD_TRY_VOID(end_seq());
      return Value(std::move(items));
    }
    case '{': {
      RIDOD_TRY_VOID(enter());
      eat();
      // The members gather on the reader's stack in text order and become
      // the object at its closing brace, sorted once.
      const std::size_t base = member_stack_.size();
      auto item = object_members(base, duplicates);
      leave();
      if (item) item = end_map();
      // Taken only now, since reading the members grows the stack and would invalidate an earlier
      // iterator.
      const auto first_member = member_stack_.begin() + static_cast<std::ptrdiff_t>(base);
      std::vector<Object::Member> members;
      if (item) members.assign(std::make_move_iterator(first_member), std::make_move_iterator(member_stack_.end()));
      // Runs after a failure too; members left behind would be taken for those of the enclosing
      // object.
      member_stack_.erase(first_member, member_stack_.end());
      if (!item) return fail(std::move(item).error());
      return Value(Object::from_text_order(std::move(members)));
    }
    default:
      if (*peek == '-' || is_digit(*peek)) {
        auto n = number();
        if (!n) return fail(std::move(n).error());
        return n->to_value();
      }
      return fail(peek_error(expected_value));
  }
}

JsonResult<void> TextReader::object_members(std::size_t base, DuplicateKeys duplicates) {
  // Past a few dozen keys a repeated one is looked up in a set of its own.
  constexpr std::size_t linear_limit = 32;
  std::unordered_set<std::string> many_keys;
  const auto repeated = [&](const std::string& k) {
    const std::size_t count = member_stack_.size() - base;
    if (count < linear_limit) {
      for (std::size_t i = base; i < member_stack_.size(); ++i) {
        if (member_stack_[i].first == k) return true;
      }
      return false;
    }
    // The set is filled once, when 32 members are on the stack, and from then on gains each new
    // key through the insert below. That insert fails just when the key was seen before.
    if (many_keys.empty()) {
      for (std::size_t i = base; i < member_stack_.size(); ++i) many_keys.insert(member_stack_[i].first);
    }
    return !many_keys.insert(k).second;
  };
  bool first = true;
  for (;;) {
    auto more = has_next_key(first);
    if (!more) return fail(std::move(more).error());
    if (!*more) return ok;
    std::string k;
    RIDOD_TRY_VOID(key(k));
    // Checked before the colon and value are read, so a repeated key is reported at the key even
    // if its value is malformed. When repeats are allowed, both members go on the stack in text
    // order.
    if (duplicates == DuplicateKeys::refuse && repeated(k)) return fail(fix(duplicate_field(k)));
    RIDOD_TRY_VOID(colon());
    auto item = value(duplicates);
    if (!item) return fail(std::move(item).error());
    member_stack_.emplace_back(std::move(k), std::move(*item));
  }
}

// Walks one value by the same grammar as value() without building a tree. Skipped text is still
// checked: bad escapes, broken UTF-8, out-of-range numbers and too deep nesting fail here as well.
// Repeated keys are not looked for.
JsonResult<void> TextReader::skip_value() {
  const auto peek = peek_non_ws();
  if (!peek) return fail(peek_error(eof_value, ErrorCategory::eof));
  switch (*peek) {
    case 'n': eat(); return ident("ull");
    case 't': eat(); return ident("rue");
    case 'f': eat(); return ident("alse");
    case '"': {
      eat();
      std::string scratch;
      return string_after_quote(scratch);
    }
    case '[': {
      RIDOD_TRY_VOID(enter());
      eat();
      bool first = true;
      for (;;) {
        auto more = has_next_element(first);
        if (more && *more) {
          auto item = skip_value();
          if (item) continue;
          // A failed element is turned into a failed `more`, so that the end of the list and both
          // kinds of failure share one exit and leave() runs once.
          more = fail(std::move(item).error());
        }
        leave();
        if (!more) return fail(std::move(more).error());
        return end_seq();
      }
    }
    case '{': {
      RIDOD_TRY_VOID(enter());
      eat();
      bool first = true;
      std::string k;
      for (;;) {
        auto more = has_next_key(first);
        if (more && *more) {
          auto item = key(k);
          // Each step runs only if the one before succeeded, so `item` ends up holding the first
          // failure.
          if (item) item = colon();
          if (item) item = skip_value();
          if (item) continue;
          more = fail(std::move(item).error());
        }
        leave();
        if (!more) return fail(std::move(more).error());
        return end_map();
      }
    }
    default:
      if (*peek == '-' || is_digit(*peek)) {
        auto n = number();
        if (!n) return fail(std::move(n).error());
        return ok;
      }
      return fail(peek_error(expected_value));
  }
}

// Describes the value at the cursor for a type error. Scalars are consumed, which puts the error's
// position after them; a list or object is named from its opening bracket alone, which stays
// unread.
JsonResult<Found> TextReader::found_here() {
  const auto peek = peek_non_ws();
  const char c = peek.value_or('\0');
  switch (c) {
    case 'n': eat(); RIDOD_TRY_VOID(ident("ull")); return Found::null();
    case 't': eat(); RIDOD_TRY_VOID(ident("rue")); return Found::boolean(true);
    case 'f': eat(); RIDOD_TRY_VOID(ident("alse")); return Found::boolean(false);
    case '"': {
      eat();
      std::string s;
      RIDOD_TRY_VOID(string_after_quote(s));
      return Found::string(s);
    }
    case '[': return Found::sequence();
    case '{': return Found::map();
    default:
      if (c == '-' || is_digit(c)) {
        auto n = number();
        if (!n) return fail(std::move(n).error());
        return n->found();
      }
      if (!peek) return fail(peek_error(eof_value, ErrorCategory::eof));
      return fail(peek_error(expected_value));
  }
}

Error TextReader::invalid_type_here(std::string_view expected) {
  auto found = found_here();
  // Malformed text wins over the type mismatch: a misspelled literal gives its syntax error, not
  // an invalid type.
  if (!found) return std::move(found).error();
  return fix(invalid_type(*found, expected));
}

// `first` belongs to the caller's loop: it starts true and is cleared at the first element, after
// which a comma is required. A true answer leaves the cursor on the element's first byte; false
// leaves the closing bracket for end_seq().
JsonResult<bool> TextReader::has_next_element_checked(bool& first) {
  const auto peek = peek_non_ws();
  if (!peek) return fail(peek_error(eof_list, ErrorCategory::eof));
  if (*peek == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*peek != ',') return fail(peek_error(list_comma_or_end));
  eat();
  const auto next = peek_non_ws();
  if (!next) return fail(peek_error(eof_value, ErrorCategory::eof));
  // In [1,] the comma is already consumed, so the error points at the bracket.
  if (*next == ']') return fail(peek_error(trailing_comma));
  return true;
}

// Also covers a reader that stops asking for elements before the list ends: a further element
// after a comma is reported as trailing characters, at that element.
JsonResult<void> TextReader::end_seq_checked() {
  const auto peek = peek_non_ws();
  if (!peek) return fail(peek_error(eof_list, ErrorCategory::eof));
  if (*peek == ']') {
    eat();
    return ok;
  }
  if (*peek == ',') {
    eat();
    const auto next = peek_non_ws();
    if (next && *next == ']') return fail(peek_error(trailing_comma));
  }
  return fail(peek_error(trailing_characters));
}

// Works as its list counterpart does, but a true answer also promises that the cursor is on an
// opening quote. The closing brace is tested before `first`, so an empty object ends here without
// a key being asked for.
JsonResult<bool> TextReader::has_next_key_checked(bool& first) {
  const auto peek = peek_non_ws();
  if (!peek) return fail(peek_error(eof_object, ErrorCategory::eof));
  if (*peek == '}') return false;
  if (first) {
    first = false;
    if (*peek == '"') return true;
    return fail(peek_error(key_must_be_string));
  }
  if (*peek != ',') return fail(peek_error(object_comma_or_end));
  eat();
  const auto next = peek_non_ws();
  if (!next) return fail(peek_error(eof_value, ErrorCategory::eof));
  if (*next == '"') return true;
  if (*next == '}') return fail(peek_error(trailing_comma));
  return fail(peek_error(key_must_be_string));
}

JsonResult<void> TextReader::colon_checked() {
  const auto peek = peek_non_ws();
  if (!peek) return fail(peek_error(eof_object, ErrorCategory::eof));
  if (*peek != ':') return fail(peek_error(expected_colon));
  eat();
  return ok;
}

JsonResult<void> TextReader::end_map_checked() {
  const auto peek = peek_non_ws();
  if (!peek) return fail(peek_error(eof_object, ErrorCategory::eof));
  if (*peek == '}') {
    eat();
    return ok;
  }
  // Unlike in end_seq_checked(), the comma is not consumed, so the error points at the comma
  // whatever follows it.
  if (*peek == ',') return fail(peek_error(trailing_comma));
  return fail(peek_error(trailing_characters));
}

// Only whitespace may follow the value; the error points at the first other byte.
JsonResult<void> TextReader::end() {
  if (peek_non_ws()) return fail(peek_error(trailing_characters));
  return ok;
}

}  // namespace ridod::json

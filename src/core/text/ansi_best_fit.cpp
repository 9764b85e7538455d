#include "core/text/ansi_best_fit.hpp"

#include <algorithm>
#include <array>

#include "core/text/unicode.hpp"

namespace ridod::text {
namespace {

struct LookAlike {
  char32_t scalar;
  char ascii;
};

// Sorted by scalar. Each row is a best fit of at least one ANSI code page
// Wine chooses (the page in the comment).
constexpr std::array<LookAlike, 37> look_alikes = {{
    {0x00A5, '\\'},  // yen sign: 932
    {0x00A6, '|'},   // broken bar: 932, 936, 949, 950
    {0x00B4, '/'},   // acute accent: 1253
    {0x01C0, '|'},   // dental click: 1250, 1252, 1254
    {0x02BA, '"'},   // modifier double prime: 1250, 1252, 1254
    {0x030E, '"'},   // combining double vertical line above: 1250, 1252
    {0x0589, ':'},   // Armenian full stop: 1250, 1252, 1254
    {0x2044, '/'},   // fraction slash: 1250, 1252, 1254
    {0x20A9, '\\'},  // won sign: 949
    {0x2190, '<'},   // leftwards arrow: 1251, 1253
    {0x2192, '>'},   // rightwards arrow: 1251, 1253
    {0x2195, '|'},   // up down arrow: 1250, 1254
    {0x21A8, '|'},   // up down arrow with base: 1250, 1254
    {0x2215, '/'},   // division slash: 1250, 1252, 1254
    {0x2216, '\\'},  // set minus: 1250, 1252, 1254
    {0x2217, '*'},   // asterisk operator: 1250, 1252, 1254
    {0x2223, '|'},   // divides: 1250, 1252, 1254
    {0x2236, ':'},   // ratio: 1250, 1252, 1254
    {0x2329, '<'},   // left-pointing angle bracket: 1250, 1252, 1254
    {0x232A, '>'},   // right-pointing angle bracket: 1250, 1252, 1254
    {0x25BA, '>'},   // black right-pointing pointer: 1250, 1251, 1253, 1254
    {0x25C4, '<'},   // black left-pointing pointer: 1250, 1251, 1253, 1254
    {0x2642, '>'},   // male sign: 1250, 1251, 1253, 1254
    {0x2758, '|'},   // light vertical bar: 1250, 1252, 1254
    {0x3008, '<'},   // left angle bracket: 1250, 1252, 1254
    {0x3009, '>'},   // right angle bracket: 1250, 1252, 1254
    {0x301D, '"'},   // reversed double prime quotation mark: 1254
    {0x301E, '"'},   // double prime quotation mark: 1254
    {0xFF02, '"'},   // fullwidth quotation mark: 874, 125x
    {0xFF0A, '*'},   // fullwidth asterisk: 874, 125x
    {0xFF0E, '.'},   // fullwidth full stop: 874, 125x
    {0xFF0F, '/'},   // fullwidth solidus: 874, 125x
    {0xFF1A, ':'},   // fullwidth colon: 874, 125x
    {0xFF1C, '<'},   // fullwidth less-than sign: 874, 125x
    {0xFF1E, '>'},   // fullwidth greater-than sign: 874, 125x
    {0xFF3C, '\\'},  // fullwidth reverse solidus: 874, 125x
    {0xFF5C, '|'},   // fullwidth vertical line: 874, 125x
}};

}  // namespace

std::string ansi_best_fit_form(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t start = i;
    const auto scalar = next_utf8_scalar(name, i);
    if (!scalar) {
      // Not UTF-8 from here: the rest is kept as it is.
      out.append(name.substr(start));
      break;
    }
    const auto found = std::lower_bound(look_alikes.begin(), look_alikes.end(), *scalar,
                                        [](const LookAlike& row, char32_t value) { return row.scalar < value; });
    if (found != look_alikes.end() && found->scalar == *scalar) {
      out.push_back(found->ascii);
    } else {
      out.append(name.substr(start, i - start));
    }
  }
  return out;
}

bool ansi_best_fit_adds_solidus(std::string_view name) {
  const std::string fitted = ansi_best_fit_form(name);
  return std::count(fitted.begin(), fitted.end(), '/') != std::count(name.begin(), name.end(), '/');
}

}  // namespace ridod::text

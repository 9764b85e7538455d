/*
 * Decides whether a value domain is well formed and whether a JSON value lies in it.
 * is_valid_domain and domain_accepts both switch on the domain's kind and share the range helpers,
 * so they agree on which integer ranges and step grids exist. Numbers go through double first,
 * which lets 5 and 5.0 count as the same value. validate_launch_options joins the two: it tests a
 * domain's form before it tests a default against it.
 */
#include "content_rules/game_description/value_domain.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "content_rules/game_description/description_rules.hpp"
#include "content_rules/identifier_rules.hpp"
#include "content_rules/text_basics.hpp"

namespace ridod::content_rules {
namespace {

// This is 2^53 - 1. The integer 2^53 + 1 becomes 2^53 when number_of turns it into a double, which
// is already over the bound, so an integer changed by rounding can't get through whole_number.
constexpr double max_safe = 9007199254740991.0;

std::optional<double> number_of(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::unsigned_int: return static_cast<double>(v.as_unsigned());
    case json::Kind::signed_int: return static_cast<double>(v.as_signed());
    case json::Kind::floating: return v.as_float();
    default: return std::nullopt;
  }
}

// Integral and at most 2^53 - 1 in magnitude: then exactly a 64-bit integer.
std::optional<std::int64_t> whole_number(double x) {
  if (std::isnan(x) || std::fabs(x) > max_safe || x != std::trunc(x)) return std::nullopt;
  return static_cast<std::int64_t>(x);
}

bool distinct_clean_display_texts(const std::vector<std::string>& values) {
  std::set<std::string_view> seen;
  for (const std::string& v : values) {
    if (!is_clean_display_text(v) || !seen.insert(v).second) return false;
  }
  return true;
}

struct IntegerRange {
  std::int64_t min, max, step;
};

std::optional<IntegerRange> integer_range(const RangeDomain& d) {
  const auto min = whole_number(d.min.as_double());
  const auto max = whole_number(d.max.as_double());
  // A missing step means 1. The maximum need not lie on the grid: 0 to 10 with step 4 is well
  // formed and accepts 0, 4 and 8.
  const auto step = d.step ? whole_number(d.step->as_double()) : std::optional<std::int64_t>(1);
  if (!min || !max || !step || *min > *max || *step < 1) return std::nullopt;
  return IntegerRange{*min, *max, *step};
}

// The quotient (max - min) / step is finite and step is positive.
bool number_grid_ok(double min, double max, double step) {
  // Written as negations so that NaN in either comparison is refused. A tiny step can push the
  // quotient to infinity, as 1e300 / 1e-300 does, and no grid position could then be computed.
  if (!(max >= min) || !(step > 0)) return false;
  return std::isfinite((max - min) / step);
}

bool is_key_name(std::string_view name, const KeyNames& key_names) {
  // "none" has the form of a key token, so it must be refused by name; accepts_key_binding gives
  // it its meaning. "0x20" passes the token rule and then counts as a code whatever names apply,
  // so an empty binding or caller set still accepts codes.
  if (name == "none" || !is_valid_rule_id(name)) return false;
  if (is_virtual_key_code(name)) return true;
  switch (key_names.form) {
    case KeyNames::Form::any: return true;
    case KeyNames::Form::binding_keys:
    case KeyNames::Form::caller_set:
      return std::find(key_names.names.begin(), key_names.names.end(), name) != key_names.names.end();
  }
  return false;
}

bool accepts_key_binding(const StringDomain& d, std::string_view text, const KeyNames& key_names) {
  if (text == "none") return d.allowNone.value_or(false);
  if (!d.multiple.value_or(false)) return is_key_name(text, key_names);
  // Spaces around a piece are dropped, but not around the whole text: "A, B" passes and " A,B"
  // doesn't. An empty piece, as in "A,,B", or "none" inside a list fails in is_key_name.
  if (trim_white_space(text) != text) return false;
  return all_segments(text, ",", [&](std::string_view piece) {
    while (piece.starts_with(' ')) piece.remove_prefix(1);
    while (piece.ends_with(' ')) piece.remove_suffix(1);
    return is_key_name(piece, key_names);
  });
}

bool accepts_rgb_hex(const StringDomain& d, std::string_view text) {
  std::string_view digits = text;
  // One leading "#" is optional. The fallback below compares the whole text, "#" included, so
  // "#fff" passes only when it is listed in exactly that form.
  if (digits.starts_with('#')) digits.remove_prefix(1);
  if (digits.size() == 6 && std::all_of(digits.begin(), digits.end(), [](char c) {
        return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    return true;
  }
  return std::find(d.allowedValues.begin(), d.allowedValues.end(), text) != d.allowedValues.end();
}

}  // namespace

bool integer_in_range(std::int64_t v, std::int64_t min, std::int64_t max, std::int64_t step) {
  // A step below 1 is refused before the remainder, which would otherwise divide by zero. With min
  // 1 and step 3, 7 passes and 8 doesn't.
  if (v < min || v > max || step < 1) return false;
  return (v - min) % step == 0;
}

bool is_virtual_key_code(std::string_view text) noexcept {
  if (!text.starts_with("0x") || text.size() < 3 || text.size() > 4) return false;
  unsigned value = 0;
  for (char c : text.substr(2)) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    // "0x1F" gives 1 * 16 + 15 = 31. Two digits reach at most 255, so nothing overflows, and
    // "0x00" and "0xFF" are refused at the end.
    value = value * 16 + digit;
  }
  return value >= 1 && value <= 254;
}

// Literals are allowed only inside a union, strings and further unions only outside one, so the
// recursion goes one level deep.
bool is_valid_domain(const ValueDomain& domain, bool nested) {
  switch (domain.kind()) {
    case ValueDomain::boolean: return true;
    case ValueDomain::enumeration: {
      const auto& d = std::get<EnumDomain>(domain.form);
      return !d.allowedValues.empty() && distinct_clean_display_texts(d.allowedValues);
    }
    // Integer and number domains are taken by position, so their order among the alternatives of
    // `form` matters here and in domain_accepts.
    case ValueDomain::integer: return integer_range(std::get<2>(domain.form)).has_value();
    case ValueDomain::number: {
      const auto& d = std::get<3>(domain.form);
      const double min = d.min.as_double();
      const double max = d.max.as_double();
      if (!(max >= min)) return false;
      return !d.step || number_grid_ok(min, max, d.step->as_double());
    }
    case ValueDomain::union_of: {
      const auto& d = std::get<UnionDomain>(domain.form);
      if (nested || d.variants.empty()) return false;
      return std::all_of(d.variants.begin(), d.variants.end(),
                         [](const ValueDomain& member) { return is_valid_domain(member, true); });
    }
    case ValueDomain::literal: {
      if (!nested) return false;
      const json::Value& v = std::get<LiteralDomain>(domain.form).value;
      if (v.is_bool() || v.is_number()) return true;
      return v.is_string() && is_clean_display_text(v.as_string());
    }
    case ValueDomain::string: {
      if (nested) return false;
      const auto& d = std::get<StringDomain>(domain.form);
      if (d.format == StringFormat::keyBinding) return d.allowedValues.empty();
      // Presence alone is refused: `multiple` or `allowNone` set to false fails as well.
      if (d.multiple || d.allowNone) return false;
      return distinct_clean_display_texts(d.allowedValues);
    }
  }
  return false;
}

bool domain_accepts(const ValueDomain& domain, const json::Value& value, const KeyNames& key_names) {
  switch (domain.kind()) {
    case ValueDomain::boolean: return value.is_bool();
    case ValueDomain::enumeration: {
      if (!value.is_string()) return false;
      const auto& allowed = std::get<EnumDomain>(domain.form).allowedValues;
      return std::find(allowed.begin(), allowed.end(), value.as_string()) != allowed.end();
    }
    case ValueDomain::integer: {
      const auto v = number_of(value);
      if (!v) return false;
      const auto whole = whole_number(*v);
      const auto range = integer_range(std::get<2>(domain.form));
      if (!whole || !range) return false;
      return integer_in_range(*whole, range->min, range->max, range->step);
    }
    case ValueDomain::number: {
      const auto v = number_of(value);
      if (!v) return false;
      const auto& d = std::get<3>(domain.form);
      const double min = d.min.as_double();
      const double max = d.max.as_double();
      if (!d.step) return min <= max && min <= *v && *v <= max;
      const double step = d.step->as_double();
      if (!number_grid_ok(min, max, step) || !(min <= *v && *v <= max)) return false;
      // The value's position on the grid, in steps from min, must be close to a whole number. With
      // min 0 and step 0.1, 0.3 gives about 2.9999999999999996, off by 4.4e-16 against a tolerance
      // near 2.7e-15, and passes; 0.25 gives about 2.5 and fails. The tolerance grows with the
      // position, as rounding error does, up to the cap of 1e-7.
      const double w = (*v - min) / step;
      const double r = std::round(w);  // halves away from zero
      const double tolerance = std::min(std::max(std::fabs(w), 1.0) * 8.881784197001252e-16, 1e-7);
      return std::fabs(w - r) <= tolerance;
    }
    case ValueDomain::union_of: {
      const auto& variants = std::get<UnionDomain>(domain.form).variants;
      return std::any_of(variants.begin(), variants.end(),
                         [&](const ValueDomain& member) { return domain_accepts(member, value, key_names); });
    }
    case ValueDomain::literal: {
      const json::Value& literal = std::get<LiteralDomain>(domain.form).value;
      const auto a = number_of(literal);
      const auto b = number_of(value);
      // Two numbers are compared as doubles, so a literal 1 accepts 1.0 although their JSON kinds
      // differ.
      if (a && b) return *a == *b;
      return literal == value;
    }
    case ValueDomain::string: {
      if (!value.is_string()) return false;
      const auto& d = std::get<StringDomain>(domain.form);
      if (d.format == StringFormat::rgbHex) return accepts_rgb_hex(d, value.as_string());
      return accepts_key_binding(d, value.as_string(), key_names);
    }
  }
  return false;
}

bool validate_launch_options(std::span<const LaunchOption> options) {
  std::set<std::string_view> ids;
  for (const LaunchOption& option : options) {
    if (!is_valid_rule_id(option.optionId) || !ids.insert(option.optionId).second) return false;
    if (option.slot && !is_valid_rule_id(*option.slot)) return false;
    if (!is_valid_domain(option.domain, false)) return false;
    // The domain has passed is_valid_domain by now, which domain_accepts expects. A null default
    // is tested like other values, and no well-formed domain takes it.
    if (option.defaultValue && !domain_accepts(option.domain, *option.defaultValue, KeyNames::any_name())) {
      return false;
    }
  }
  return true;
}

}  // namespace ridod::content_rules

/*
 * Parses and orders semantic versions. parse_semver cuts the text from the back, first the build
 * part, then the pre-release, then the three numbers, and yields nothing on the first broken part.
 * compare_semver relies on what the parser let through, and it ignores the build part, so
 * "1.0.0+a" and "1.0.0+b" are equal.
 */
#include "content_rules/semver.hpp"

#include "content_rules/text_basics.hpp"

namespace ridod::content_rules {
namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// A numeric part: digits without a leading zero (0 itself is fine).
std::optional<std::uint64_t> numeric(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. At 1844674407370955161 a further 5 gives
    // exactly UINT64_MAX and passes, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Splits at dots and refuses empty pieces, so "", "a..b" and "a." all fail. With `pre_release`
// set, a piece of digits must also be readable by numeric(): "01" is refused there but fine as
// build data.
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool pre_release) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view id =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return std::nullopt;
    for (const char c : id) {
      if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-') return std::nullopt;
    }
    if (pre_release && all_digits(id) && !numeric(id)) return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  // The '+' is cut off before looking for '-', as build data may contain a dash: "1.0.0+a-b" has
  // no pre-release.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    text = text.substr(0, plus);
  }
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    version.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  const std::size_t first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = numeric(text.substr(0, first));
  const auto minor = numeric(text.substr(first + 1, second - first - 1));
  const auto patch = numeric(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without a pre-release ranks above the same numbers with one: 1.0.0 is greater than
  // 1.0.0-rc.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() && b.pre_release.empty()) return std::strong_ordering::equal;
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool x_num = all_digits(x);
    const bool y_num = all_digits(y);
    if (x_num && y_num) {
      // By value, so 9 comes before 10. The dereferences need identifiers that numeric() accepts,
      // which parse_semver ensures; a SemVer filled by hand must keep to that too.
      if (auto c = *numeric(x) <=> *numeric(y); c != 0) return c;
    } else if (x_num != y_num) {
      return x_num ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal, so the longer list ranks higher: "rc" is less than "rc.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace ridod::content_rules

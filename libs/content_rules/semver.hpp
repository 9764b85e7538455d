// Semantic versions (SemVer 2.0.0): MAJOR.MINOR.PATCH with optional
// pre-release and build parts, and their precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ridod::content_rules {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::vector<std::string> build;        // ignored by precedence
};

// The whole text as one version: no leading "v", no leading zeros in
// numeric parts, parts that fit 64 bits.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first; a version with a pre-release part ranks below
// the same version without one; build parts never count.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace ridod::content_rules

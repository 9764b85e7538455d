#include "commands/cloud_save_auth/retry_after.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "commands/block_manifest/instant.hpp"

namespace ridod::cloud_save_auth {
namespace {

bool is_visible_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

std::string_view trim_blank(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::uint32_t> parse_retry_after_seconds(std::string_view value, std::int64_t now) {
  const auto rest = trim_blank(value);
  std::string_view digits = rest;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t n = 0;
    bool fits = true;
    for (const char c : digits) {
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      if (n > std::numeric_limits<std::uint32_t>::max()) {
        fits = false;
        break;
      }
    }
    if (fits) return static_cast<std::uint32_t>(n);
  }
  // Not a number in range: perhaps a date.
  const auto date = block_manifest::parse_http_date(rest);
  if (!date) return std::nullopt;
  const auto at = std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count();
  if (at <= now) return 0u;
  const auto delta = static_cast<std::uint64_t>(at - now);
  if (delta > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(delta);
}

std::optional<std::uint32_t> retry_after_of_header(const std::string* value, std::int64_t now) {
  if (value == nullptr || !is_visible_header_text(*value)) return std::nullopt;
  return parse_retry_after_seconds(*value, now);
}

std::optional<std::uint32_t> retry_after_seconds_now(const std::string* value) {
  return retry_after_of_header(value, unix_seconds_now());
}

}  // namespace ridod::cloud_save_auth

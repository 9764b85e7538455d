#include "commands/block_manifest/instant.hpp"

#include <array>
#include <cstdint>
#include <limits>

namespace ridod::block_manifest {
namespace {

using namespace std::chrono;

bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

// The instant of a civil date and time at an offset, or none when the date
// does not exist or the instant lies outside the nanosecond count's range.
std::optional<Instant> make_instant(int year, int month, int day, int hour, int minute, int second,
                                    std::int64_t offset_minutes) {
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (offset_minutes < -(23 * 60 + 59) || offset_minutes > 23 * 60 + 59) return std::nullopt;
  // A leap second reads as the last second of its minute.
  if (second == 60) second = 59;
  const std::int64_t days = sys_days{date}.time_since_epoch().count();
  return to_nanosecond_instant(
      UtcTime{days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60, 0});
}

}  // namespace

std::optional<Instant> parse_http_date(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return std::nullopt;
  }
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  std::string_view s = trim(text);
  // Optional day name and comma.
  if (const auto comma = s.find(','); comma != std::string_view::npos) {
    static constexpr std::array<std::string_view, 7> names{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    const auto name = trim(s.substr(0, comma));
    bool known = false;
    for (auto n : names) known = known || n == name;
    if (!known) return std::nullopt;
    s = trim(s.substr(comma + 1));
  }
  std::array<std::string_view, 5> parts{};
  std::size_t count = 0;
  while (!s.empty()) {
    if (count == parts.size()) return std::nullopt;
    const auto end = s.find_first_of(" \t");
    parts[count++] = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view{} : trim(s.substr(end));
  }
  if (count != 5) return std::nullopt;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (parts[0].empty() || parts[0].size() > 2 || !digits(parts[0], 0, parts[0].size(), day)) return std::nullopt;
  static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int month = 0;
  for (std::size_t i = 0; i < months.size(); ++i)
    if (months[i] == parts[1]) month = static_cast<int>(i) + 1;
  if (month == 0) return std::nullopt;
  if (parts[2].size() != 4 || !digits(parts[2], 0, 4, year)) return std::nullopt;
  const auto t = parts[3];
  if (t.size() == 8) {
    if (!digits(t, 0, 2, hour) || t[2] != ':' || !digits(t, 3, 2, minute) || t[5] != ':' || !digits(t, 6, 2, second))
      return std::nullopt;
  } else if (t.size() == 5) {
    if (!digits(t, 0, 2, hour) || t[2] != ':' || !digits(t, 3, 2, minute)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  std::int64_t offset = 0;
  const auto zone = parts[4];
  if (zone == "GMT" || zone == "UT" || zone == "UTC" || zone == "Z") {
    offset = 0;
  } else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    int zh = 0, zm = 0;
    if (!digits(zone, 1, 2, zh) || !digits(zone, 3, 2, zm) || zm > 59) return std::nullopt;
    offset = (zone[0] == '-' ? -1 : 1) * (zh * 60 + zm);
  } else {
    return std::nullopt;
  }
  return make_instant(year, month, day, hour, minute, second, offset);
}

std::optional<Instant> add_offset(Instant base, std::chrono::nanoseconds offset) {
  const auto b = base.time_since_epoch().count();
  const auto o = offset.count();
  std::int64_t sum = 0;
  if (__builtin_add_overflow(b, o, &sum)) return std::nullopt;
  return Instant(nanoseconds(sum));
}

}  // namespace ridod::block_manifest

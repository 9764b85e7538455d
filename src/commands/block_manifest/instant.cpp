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

std::optional<Instant> make_instant(int year, int month, int day, int hour, int minute, int second,
                                    std::int64_t nanos, std::int64_t offset_minutes) {
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (offset_minutes < -(23 * 60 + 59) || offset_minutes > 23 * 60 + 59) return std::nullopt;
  // A leap second reads as the last second of its minute.
  if (second == 60) second = 59;
  const sys_days days{date};
  Instant t = Instant(days.time_since_epoch()) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos);
  return t - minutes(offset_minutes);
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day))
    return std::nullopt;
  const char sep = text[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second))
    return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t count = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits beyond the ninth are below a nanosecond and dropped.
      if (count < 9) nanos = nanos * 10 + (text[at] - '0');
      ++count;
      ++at;
    }
    if (count == 0) return std::nullopt;
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  if (at >= text.size()) return std::nullopt;
  std::int64_t offset = 0;
  std::string_view rest = text.substr(at);
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else {
    int sign = 0;
    std::size_t sign_len = 1;
    if (rest[0] == '+') sign = 1;
    else if (rest[0] == '-') sign = -1;
    else if (rest.substr(0, 3) == "\xE2\x88\x92") { sign = -1; sign_len = 3; }
    else return std::nullopt;
    rest.remove_prefix(sign_len);
    int oh = 0, om = 0;
    if (rest.size() != 5 || !digits(rest, 0, 2, oh) || rest[2] != ':' || !digits(rest, 3, 2, om)) return std::nullopt;
    if (om > 59) return std::nullopt;
    offset = sign * (oh * 60 + om);
  }
  return make_instant(year, month, day, hour, minute, second, nanos, offset);
}

std::string format_rfc3339(Instant instant) {
  const auto days = floor<std::chrono::days>(instant);
  const year_month_day date{days};
  auto rest = instant - days;
  const auto h = duration_cast<hours>(rest);
  rest -= h;
  const auto m = duration_cast<minutes>(rest);
  rest -= m;
  const auto s = duration_cast<seconds>(rest);
  rest -= s;
  const auto nanos = rest.count();
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(h.count()),
                static_cast<int>(m.count()), static_cast<int>(s.count()));
  std::string out = buffer;
  if (nanos != 0) {
    char frac[32];
    if (nanos % 1000000 == 0) std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1000000));
    else if (nanos % 1000 == 0) std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
    else std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    out += frac;
  }
  out += "+00:00";
  return out;
}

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
  return make_instant(year, month, day, hour, minute, second, 0, offset);
}

std::optional<Instant> add_offset(Instant base, std::chrono::nanoseconds offset) {
  const auto b = base.time_since_epoch().count();
  const auto o = offset.count();
  std::int64_t sum = 0;
  if (__builtin_add_overflow(b, o, &sum)) return std::nullopt;
  return Instant(nanoseconds(sum));
}

}  // namespace ridod::block_manifest

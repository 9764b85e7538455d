/*
 * Packs a UTC time point into the two 16-bit DOS fields and unpacks such fields into calendar
 * parts. Packing clamps the year before any shifting, because only seven bits hold the years since
 * 1980.
 */
#include "core/zip/dos_time.hpp"

namespace ridod::zip {

DosDateTime dos_time_from_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(time);
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{days};
  const hh_mm_ss hms{secs - days};
  const int year = static_cast<int>(ymd.year());
  if (year < 1980) return DosDateTime{};
  if (year > 2107) return DosDateTime{static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31),
                                      static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29)};
  DosDateTime out;
  // 2024-05-17 gives (44 << 9) | (5 << 5) | 17 = 22705.
  out.date = static_cast<std::uint16_t>(((year - 1980) << 9) | (static_cast<unsigned>(ymd.month()) << 5) |
                                        static_cast<unsigned>(ymd.day()));
  out.time = static_cast<std::uint16_t>((hms.hours().count() << 11) | (hms.minutes().count() << 5) |
                                        (hms.seconds().count() / 2));
  return out;
}

// Takes the bits as they are without a range check, so a stored month of 0 stays 0 and a seconds
// field of 31 gives 62.
CivilTime civil_from_dos(DosDateTime value) {
  CivilTime out;
  out.year = 1980 + (value.date >> 9);
  out.month = (value.date >> 5) & 0x0F;
  out.day = value.date & 0x1F;
  out.hour = value.time >> 11;
  out.minute = (value.time >> 5) & 0x3F;
  out.second = (value.time & 0x1F) * 2;
  return out;
}

}  // namespace ridod::zip

// The MS-DOS date and time of ZIP records (local time of the writer's
// choice; the program always passes UTC).
#pragma once

#include <chrono>
#include <cstdint>

namespace ridod::zip {

struct DosDateTime {
  std::uint16_t date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
  std::uint16_t time = 0;
  friend bool operator==(const DosDateTime&, const DosDateTime&) = default;
};

// UTC time as a DOS date and time: seconds are rounded down to even, times
// before 1980 become 1980-01-01 00:00:00 and after 2107 the last DOS second.
DosDateTime dos_time_from_utc(std::chrono::system_clock::time_point time);

struct CivilTime {
  int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
CivilTime civil_from_dos(DosDateTime value);

}  // namespace ridod::zip

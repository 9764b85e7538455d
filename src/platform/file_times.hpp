// File modification times and the machine's local time, for files taken
// from archives whose times are written as local wall-clock readings.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"

namespace ridod::platform {

struct LocalCivilTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// The instant a local wall-clock reading names in the machine's time zone:
// none when the reading does not exist (skipped by a daylight-saving
// change) or the date is not a calendar date; the earlier instant when the
// reading exists twice (the hour repeated when clocks go back).
std::optional<std::chrono::system_clock::time_point> local_civil_to_utc(const LocalCivilTime& civil);

// Sets the file's modification time (links followed); the access time is
// left as it is.
Result<void, IoError> set_modified_time(const std::filesystem::path& path, std::chrono::system_clock::time_point time);

}  // namespace ridod::platform

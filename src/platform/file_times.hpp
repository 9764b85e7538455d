// File modification times and the machine's local time, for files taken
// from archives whose times are written as local wall-clock readings, and
// a file's modification time exactly as the file system keeps it, for
// stamps that must tell any two times apart whatever the year.
//
// A time the program sets is one a later reader relies on (a save's
// last-write time that Steam compares, a snapshot's proof that a restore
// gives the times back). Some drives answer success to a change and keep
// nothing of it (exFAT through exfat-fuse drops a last-write time given
// without the access time), so each setter gives both times and reads the
// time back, and a time that did not hold is a failure, never a success.
#pragma once

#include <chrono>
#include <cstdint>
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

// A modification time as the file system keeps it: whole seconds since
// the epoch (negative before it) and the nanoseconds past them. Kept apart
// because one count of nanoseconds in 64 signed bits ends in 2262.
struct ModifiedTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
};
// The modification time of the path itself, not following a final link.
Result<ModifiedTime, IoError> modified_time_no_follow(const std::filesystem::path& path);

// Whether a modification time read back is the one that was set, as the
// drive keeps it: within the two seconds of the coarsest drive (FAT keeps
// even seconds, exFAT hundredths, NTFS tenths of a microsecond).
bool modified_time_kept(ModifiedTime asked, ModifiedTime found);

// Sets the file's modification time (links followed), giving the access
// time it has again with it, then reads the time back: a drive that
// answered success and kept another time fails it (code 31), as does any
// drive that could not keep it.
Result<void, IoError> set_modified_time(const std::filesystem::path& path, std::chrono::system_clock::time_point time);

}  // namespace ridod::platform

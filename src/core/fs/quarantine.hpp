// Record quarantine: a JSON record file that can no longer be trusted is
// never deleted or silently overwritten. It is moved aside in its own
// folder as "<name>.broken-<number>" so the program can start again from
// an empty record while the damaged bytes stay for inspection; at most
// three such copies of one record remain. Every move is logged and noted
// in a process-wide set of rebuilt record names that the front end
// collects after the "records-rebuilt" event.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"

namespace ridod::fs {

// Copy numbers are unsigned 128-bit; a new copy starts from the current
// time in milliseconds so that numbers sort in the order copies were made.
__extension__ typedef unsigned __int128 CopyNumber;
inline constexpr CopyNumber max_copy_number = ~CopyNumber{0};

inline constexpr std::size_t quarantine_keep_limit = 3;
inline constexpr std::size_t quarantine_reason_max_chars = 120;

inline constexpr std::string_view record_not_regular_text = "损坏记录不是普通文件";
inline constexpr std::string_view invalid_record_filename_text = "invalid record filename";
inline constexpr std::string_view copy_number_overflow_text = "隔离记录编号溢出";

struct QuarantinedCopy {
  CopyNumber number = 0;
  std::filesystem::path path;
};

// Decimal text of a copy number, without sign or leading zeros.
std::string format_copy_number(CopyNumber number);
// The value of a run of ASCII digits (leading zeros allowed); nothing when
// the text is empty, holds anything but digits, or exceeds 2^128-1.
std::optional<CopyNumber> parse_copy_number(std::string_view digits);

// Moves the record to a free quarantine name beside it, then removes all
// but the three newest copies. On failure the record stays where it was.
Result<void, std::string> quarantine_broken_record(const std::filesystem::path& record,
                                                   std::string_view reason);

// The existing quarantined copies of a record, ascending by number. The
// record itself may be missing; a missing folder gives an empty list.
Result<std::vector<QuarantinedCopy>, IoError> list_quarantined_copies(const std::filesystem::path& record);

// The first 120 characters of a reason, control characters as blanks.
std::string quarantine_reason_excerpt(std::string_view reason);

// Logs the move and gives the rebuild notice for the record's name.
void report_quarantined_record(std::string_view record_name, std::string_view copy_name,
                               std::string_view reason);

// The rebuild notice: adds the record's file name to the pending set and,
// once the application can deliver events, emits "records-rebuilt".
void quarantine_damaged_records(std::string_view file_name);

// Empties the pending set and returns its names in ascending byte order.
std::vector<std::string> take_pending_rebuilt_records();

// Installs, once, the function that emits "records-rebuilt" to every web
// view; the shell calls this when the application handle exists. Names
// noted before that wait in the pending set without an event. False when
// an emitter was installed already.
bool set_records_rebuilt_emitter(std::function<void()> emit);

}  // namespace ridod::fs

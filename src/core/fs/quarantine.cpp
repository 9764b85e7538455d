/*
 * Moves a damaged record aside under a numbered name, trims the older copies and tells the rest of
 * the program. A quarantine lists the existing copies to choose a number, renames without
 * replacing, reports the move, and only then cleans up. Reported names collect in one process-wide
 * set behind a mutex until take_pending_rebuilt_records empties it. The emitter is only a signal
 * and carries no names, so a lost event loses no record.
 */
#include "core/fs/quarantine.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <utility>

#include "core/async/once_cell.hpp"
#include "core/base/failure.hpp"
#include "core/fs/path_safety.hpp"
#include "core/log/log.hpp"
#include "core/text/unicode.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::fs {
namespace {

namespace stdfs = std::filesystem;

Unexpected<std::string> fail_text(std::string_view text) { return fail(std::string(text)); }

std::string status_text(const RuntimeStatus& status) {
  return status.detail.message ? *status.detail.message : status.display();
}

// The final component as UTF-8 text, when there is one.
std::optional<std::string> record_file_name(const stdfs::path& record) {
  const std::string name = record.filename().string();
  // The name becomes the prefix of the copies and goes into the log and the pending set, so text
  // that is not valid UTF-8 is refused up front.
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

stdfs::path folder_of(const stdfs::path& record) { return record.parent_path(); }

// A bare record name has an empty parent, which can't be listed, so "." stands in. Copy paths are
// still built from the empty folder and stay as bare as the record's.
stdfs::path listing_folder(const stdfs::path& folder) { return folder.empty() ? stdfs::path(".") : folder; }

CopyNumber now_in_milliseconds() {
  const auto since_epoch = platform::wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before the epoch gives a negative count, which would turn into a huge unsigned
  // number; 0 is used instead.
  return ms < 0 ? CopyNumber{0} : static_cast<CopyNumber>(ms);
}

CopyNumber saturating_increment(CopyNumber n) { return n == max_copy_number ? n : n + 1; }

// The byte length of a UTF-8 sequence from its lead byte (valid text).
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The mutex guards `names` only; `emitter` is a set-once cell and is read without it.
struct PendingRecords {
  std::mutex mutex;
  std::set<std::string> names;
  async::OnceCell<std::function<void()>> emitter;
};

PendingRecords& pending() {
  static PendingRecords records;
  return records;
}

}  // namespace

std::string format_copy_number(CopyNumber number) {
  // The loop below yields no digits for zero, so it needs its own answer. Standard formatting
  // can't be relied on for 128-bit integers, hence the digits made by hand, lowest first, and
  // reversed.
  if (number == 0) return "0";
  std::string digits;
  while (number != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(number % 10)));
    number /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::optional<CopyNumber> parse_copy_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  CopyNumber value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<CopyNumber>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With a maximum of
    // 255, "256" reaches value 25 and digit 6: (255 - 6) / 10 is 24, so it is refused; for digit 5
    // the bound is 25 and "255" passes.
    if (value > (max_copy_number - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<std::vector<QuarantinedCopy>, IoError> list_quarantined_copies(const stdfs::path& record) {
  const auto name = record_file_name(record);
  if (!name) return fail(IoError::custom(IoErrorKind::invalid_input, std::string(invalid_record_filename_text)));
  const std::string prefix = *name + ".broken-";
  const stdfs::path folder = folder_of(record);

  auto entries = platform::list_directory(listing_folder(folder));
  if (!entries) {
    if (entries.error().is_not_found()) return std::vector<QuarantinedCopy>{};
    return fail(std::move(entries).error());
  }
  std::vector<QuarantinedCopy> copies;
  for (const auto& entry : *entries) {
    if (entry.name.size() <= prefix.size() || !entry.name.starts_with(prefix)) continue;
    if (!text::is_valid_utf8(entry.name)) continue;
    const auto number = parse_copy_number(std::string_view(entry.name).substr(prefix.size()));
    if (!number) continue;
    // Folders and links that happen to carry a fitting name are not copies, so they neither count
    // towards the limit nor get removed.
    if (entry.type == platform::FileType::directory || entry.type == platform::FileType::symlink) continue;
    copies.push_back({*number, folder / entry.name});
  }
  // Leading zeros let two names share a number, such as "x.broken-007" and "x.broken-7"; the path
  // then settles the order.
  std::stable_sort(copies.begin(), copies.end(), [](const QuarantinedCopy& a, const QuarantinedCopy& b) {
    if (a.number != b.number) return a.number < b.number;
    return a.path < b.path;
  });
  return copies;
}

Result<void, std::string> quarantine_broken_record(const stdfs::path& record, std::string_view reason) {
  if (auto refused = refuse_link_or_reparse_path(record); !refused) return fail(status_text(refused.error()));
  auto status = platform::metadata_no_follow(record);
  if (!status) return fail(status.error().display());
  if (!status->is_regular()) return fail_text(record_not_regular_text);
  const auto name = record_file_name(record);
  if (!name) return fail_text(invalid_record_filename_text);
  const std::string prefix = *name + ".broken-";

  auto copies = list_quarantined_copies(record);
  if (!copies) return fail(copies.error().display());

  CopyNumber candidate = now_in_milliseconds();
  // Keeps the new number above the highest listed one when the clock has gone back: with a highest
  // copy of 5000 and a clock at 3000, the search starts at 5001. The list is ascending, so back()
  // is the highest.
  if (!copies->empty()) candidate = std::max(candidate, saturating_increment(copies->back().number));

  const stdfs::path folder = folder_of(record);
  std::string copy_name;
  stdfs::path copy_path;
  for (;;) {
    copy_name = prefix + format_copy_number(candidate);
    copy_path = folder / copy_name;
    auto probe = platform::metadata_no_follow(copy_path);
    if (probe) {
      // Checked before the increment, because going past the maximum would wrap to 0 and make the
      // newest copy sort as the oldest.
      if (candidate == max_copy_number) return fail_text(copy_number_overflow_text);
      ++candidate;
      continue;
    }
    if (!probe.error().is_not_found()) return fail(probe.error().display());
    // The name was free a moment ago. The move never replaces, so a file
    // that appeared there since is kept and the next number is tried.
    auto moved = platform::rename_no_replace(record, copy_path);
    if (moved) break;
    // Only a name taken in the meantime is worth another number; any other failure ends the
    // attempt.
    if (moved.error().kind() != IoErrorKind::already_exists) return fail(moved.error().display());
    if (candidate == max_copy_number) return fail_text(copy_number_overflow_text);
    ++candidate;
  }

  // Reported straight after the move, so trouble in the cleanup can't hold back the notice.
  report_quarantined_record(*name, copy_name, reason);

  // The candidate is never below a listed number, so appending keeps the order and the oldest
  // copies stay in front. With three earlier copies the size is 4, the excess 1, and the first is
  // removed.
  copies->push_back({candidate, copy_path});
  if (copies->size() > quarantine_keep_limit) {
    const std::size_t excess = copies->size() - quarantine_keep_limit;
    for (std::size_t i = 0; i < excess; ++i) {
      const auto& old = (*copies)[i];
      // The record has already been moved, so a failed removal is logged and the result stays a
      // success; the next quarantine of this record lists the leftover again.
      if (auto removed = platform::remove_file(old.path); !removed) {
        log::write_log_line("[records] quarantine cleanup failed for " + old.path.string() + ": " +
                            removed.error().display());
      }
    }
  }
  return ok;
}

std::string quarantine_reason_excerpt(std::string_view reason) {
  const std::string valid = text::lossy_utf8(reason);
  std::string out;
  std::size_t chars = 0;
  // `chars` counts whole characters while `i` moves by bytes, so the cut never falls inside a
  // UTF-8 sequence.
  for (std::size_t i = 0; i < valid.size() && chars < quarantine_reason_max_chars; ++chars) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const std::size_t length = std::min(utf8_length(lead), valid.size() - i);
    const bool c0_or_del = lead < 0x20 || lead == 0x7F;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F; the two bytes become one blank. The length
    // test comes first so that `i + 1` is known to be in range.
    const bool c1 = length == 2 && lead == 0xC2 && static_cast<unsigned char>(valid[i + 1]) < 0xA0;
    if (c0_or_del || c1) {
      out.push_back(' ');
    } else {
      out.append(valid, i, length);
    }
    i += length;
  }
  return out;
}

void report_quarantined_record(std::string_view record_name, std::string_view copy_name,
                               std::string_view reason) {
  std::string line = "[records] quarantined ";
  line.append(record_name).append(" -> ").append(copy_name).append(": ");
  line.append(quarantine_reason_excerpt(reason));
  log::write_log_line(line);
  quarantine_damaged_records(record_name);
}

void quarantine_damaged_records(std::string_view file_name) {
  {
    // The lock ends with this block, before the emitter runs. An emitter that calls
    // take_pending_rebuilt_records directly would otherwise lock the same mutex twice.
    std::lock_guard lock(pending().mutex);
    pending().names.emplace(file_name);
  }
  if (const auto* emit = pending().emitter.get()) {
    try {
      (*emit)();
    } catch (...) {
      // A failure to deliver the event is dropped; the name waits.
    }
  }
}

std::vector<std::string> take_pending_rebuilt_records() {
  std::set<std::string> taken;
  {
    std::lock_guard lock(pending().mutex);
    // Swapping empties the set in one step under the lock, so a name added later waits for the
    // next call. A record noted several times appears once.
    taken.swap(pending().names);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

bool set_records_rebuilt_emitter(std::function<void()> emit) {
  // An empty function is refused before it can use up the single installation.
  if (!emit) return false;
  return pending().emitter.set(std::move(emit));
}

}  // namespace ridod::fs

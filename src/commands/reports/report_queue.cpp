/*
 * Keeps error reports on disk until they are uploaded, one file per waiting report plus a state
 * file holding the Book. Opening the queue loads the state and rebuilds its index from the files;
 * new reports are then written in, batches are taken out, and the outcome of each upload is
 * recorded. The report files are the authority on what waits, and drain_report_queue brings the
 * book back in line with them after an interruption or a failed write. Callers pass the current
 * time in, and a batch's outcome must be recorded with the same items that take_report_batch
 * returned.
 */
#include "commands/reports/report_queue.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "commands/reports/model/retention.hpp"
#include "core/base/utc_time.hpp"
#include "core/crypto/random_id.hpp"
#include "core/log/diagnostics_files.hpp"
#include "platform/fs.hpp"

namespace ridod::reports {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uint64_t queue_state_read_cap = 2097152;
// Counts directory entries of every sort, including those that are not queue files.
constexpr std::size_t drain_max_entries = 4096;

// Clamps instead of overflowing. A sum can only overflow upward when b is positive, so the sign of
// b picks the end.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Clamps like sat_add with the sides swapped: subtracting a negative b can only overflow upward.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

bool is_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hex_of(std::string_view text, std::size_t size) noexcept {
  return text.size() == size && std::all_of(text.begin(), text.end(), is_hex);
}

// Puts id into the path as it stands, so it must already have passed is_queue_id.
stdfs::path item_path(const ReportQueue& queue, std::string_view id) {
  return queue.queue_folder() / (std::string(id) + ".json");
}

// The id of a queue file name: 32 hex digits and exactly ".json".
std::optional<std::string> queue_file_id(std::string_view name) {
  if (!name.ends_with(".json")) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - 5);
  if (!is_queue_id(stem)) return std::nullopt;
  return std::string(stem);
}

// Best effort: failures are dropped. The status is taken without following links, so a link or a
// folder under that name is left alone.
void delete_regular_file_quietly(const stdfs::path& path) {
  if (!log::check_diagnostics_path(path)) return;
  auto status = platform::metadata_no_follow(path);
  if (status && status->is_regular()) (void)platform::remove_file(path);
}

// The entries with the smallest times go first (ties in key order) until
// `limit` remain.
void cap_time_map(std::map<std::string, std::int64_t>& map, std::size_t limit) {
  if (map.size() <= limit) return;
  // The keys are copied, because erasing from the map destroys the originals.
  std::vector<std::pair<std::int64_t, std::string>> order;
  order.reserve(map.size());
  for (const auto& [key, time] : map) order.emplace_back(time, key);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; map.size() > limit; ++i) map.erase(order[i].second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT" as an RFC 3339 text, so the one time
// parser decides whether the date exists.
std::optional<std::string> imf_fixdate_as_rfc3339(std::string_view text) {
  static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Checks the length and separators first, so the fixed offsets below stay inside the text. The
  // example becomes "1994-11-06T08:49:37Z"; the digits and colons are copied unchecked and left to
  // the parser.
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[25] != ' ' || text.substr(26) != "GMT") {
    return std::nullopt;
  }
  const auto month = std::find(months.begin(), months.end(), text.substr(8, 3));
  if (month == months.end()) return std::nullopt;
  const int number = static_cast<int>(month - months.begin()) + 1;
  std::string out;
  out.append(text.substr(12, 4)).push_back('-');
  out.push_back(static_cast<char>('0' + number / 10));
  out.push_back(static_cast<char>('0' + number % 10));
  out.push_back('-');
  out.append(text.substr(5, 2)).push_back('T');
  out.append(text.substr(17, 8)).push_back('Z');
  return out;
}

// Creates an empty window when the fingerprint has none yet, so use find where a lookup must not
// add one.
Window& window_of(Book& book, const std::string& fingerprint) { return book.windows[fingerprint]; }

}  // namespace

std::string_view transport_failure_name(TransportFailure failure) {
  switch (failure) {
    case TransportFailure::offline: return "Offline";
    case TransportFailure::invalid_address: return "InvalidAddress";
    case TransportFailure::too_large: return "TooLarge";
  }
  // Reached only by a value outside the enumerators.
  return "Offline";
}

bool is_queue_id(std::string_view text) noexcept { return is_hex_of(text, 32); }

Result<void, std::string> write_report_queue_state(const ReportQueue& queue) {
  auto text = write_report_queue_book(queue.book);
  if (!text) return fail(std::move(text).error());
  return log::write_diagnostics_file_atomically(queue.state_file(), *text);
}

// Opens the folder in an order that matters: path checks, state, then either a full clear or a
// drain, and the panic file last. Without a continuing window the old state is not even read, and
// the function returns before it looks at the panic file.
Result<ReportQueue, std::string> open_report_queue(const stdfs::path& roaming_folder, WindowContinues continues,
                                                   std::int64_t now) {
  ReportQueue queue{roaming_folder / "reports", {}};
  RIDOD_TRY_VOID(log::check_diagnostics_path(queue.reports_folder));
  if (auto made = platform::make_directories(queue.queue_folder()); !made) return fail(made.error().display());
  RIDOD_TRY_VOID(log::check_diagnostics_path(queue.queue_folder()));

  // A missing state file is normal and leaves the book empty, but one that exists and cannot be
  // read or parsed fails the open.
  if (continues == WindowContinues::yes && platform::metadata_follow(queue.state_file())) {
    auto bytes = log::read_diagnostics_file_capped(queue.state_file(), queue_state_read_cap);
    if (!bytes) return fail(std::move(bytes).error());
    auto book = read_report_queue_book(*bytes);
    if (!book) return fail(std::string(queue_state_invalid_text));
    queue.book = std::move(*book);
  }
  if (continues == WindowContinues::no) {
    RIDOD_TRY_VOID(clear_report_queue(queue));
    return queue;
  }
  // Draining first restores the sources noted in queue files. If an earlier run queued the panic
  // report but stopped before saving the state or removing the panic file, the report is then
  // recognised and not counted twice.
  RIDOD_TRY_VOID(drain_report_queue(queue, now));

  auto panic = log::read_diagnostics_file_capped(queue.panic_file(), queue_entry_max_bytes);
  // A missing or unreadable panic file does not fail the open.
  if (!panic) return queue;
  auto stored = read_report_queue_disk(*panic);
  // An invalid panic report is not queued, yet its file is removed below like an imported one, so
  // it does not come back at each open. If queueing fails, the early return leaves the file for
  // the next open.
  if (stored && report_fields_valid(stored->report)) {
    const std::string source = "panic:" + stored->report.fingerprint + ":" + stored->report.at;
    RIDOD_TRY_VOID(write_report_to_queue(queue, stored->report, stored->queued_at, source));
  }
  (void)platform::remove_file(queue.panic_file());
  return queue;
}

// Checks the id before building a path from it, then applies stricter rules than
// report_fields_valid: install_id must be 32 hex digits and fingerprint 16.
Result<Disk, std::string> read_report_queue_item(const ReportQueue& queue, std::string_view id) {
  if (!is_queue_id(id)) return fail(std::string(queue_id_invalid_text));
  auto bytes = log::read_diagnostics_file_capped(item_path(queue, id), queue_entry_max_bytes);
  if (!bytes) return fail(std::move(bytes).error());
  auto stored = read_report_queue_disk(*bytes);
  if (!stored) return fail(std::string(queue_entry_invalid_text));
  if (!report_fields_valid(stored->report) || !is_hex_of(stored->report.install_id, 32) ||
      !is_hex_of(stored->report.fingerprint, 16)) {
    return fail(std::string(queue_fields_invalid_text));
  }
  return std::move(*stored);
}

// Deletes the file before the index entry, so a failed deletion keeps the report listed. A file
// already gone counts as removed, which lets the call be repeated. An id of the wrong form touches
// only the index.
Result<void, std::string> remove_queued_report(ReportQueue& queue, std::string_view id) {
  if (is_queue_id(id)) {
    const stdfs::path path = item_path(queue, id);
    RIDOD_TRY_VOID(log::check_diagnostics_path(path));
    if (auto removed = platform::remove_file(path); !removed && !removed.error().is_not_found()) {
      return fail(removed.error().display());
    }
  }
  queue.book.queued.erase(std::string(id));
  return ok;
}

// Builds a new index from the folder and swaps it in, so book entries without a readable file
// disappear. Files with other names are ignored, while a queue file that fails its checks is
// deleted.
Result<void, std::string> drain_report_queue(ReportQueue& queue, std::int64_t now) {
  auto entries = platform::list_directory(queue.queue_folder());
  if (!entries) return fail(entries.error().display());
  std::map<std::string, Queued> index;
  std::size_t seen = 0;
  for (const auto& entry : *entries) {
    if (++seen > drain_max_entries) break;
    const auto id = queue_file_id(entry.name);
    if (!id) continue;
    // The upload was recorded but the file outlived it; indexing it would send the report again.
    if (queue.book.delivered.contains(*id)) {
      (void)remove_queued_report(queue, *id);
      continue;
    }
    auto stored = read_report_queue_item(queue, *id);
    if (!stored) {
      delete_regular_file_quietly(item_path(queue, *id));
      continue;
    }
    if (stored->source) queue.book.sources[*stored->source] = stored->queued_at;
    const auto old = queue.book.queued.find(*id);
    // The time already in the book wins over the one in the file, so the report keeps its place in
    // the queue.
    const std::int64_t at = old != queue.book.queued.end() ? old->second.at : stored->queued_at;
    std::uint64_t bytes = 0;
    if (auto status = platform::metadata_no_follow(item_path(queue, *id))) bytes = status->size;
    index[*id] = Queued{stored->report.fingerprint, at, bytes};
    Window& window = window_of(queue.book, stored->report.fingerprint);
    // Takes the larger count and does not add, because the same file is drained at each open. With
    // pending 5 and a stored count of 1 it stays 5; adding would give 6, then 7.
    window.pending = std::max(window.pending, stored->report.occurrences);
    window.touched = std::max(window.touched, at);
  }
  queue.book.queued = std::move(index);
  RIDOD_TRY_VOID(trim_report_queue(queue, now));
  return write_report_queue_state(queue);
}

// Changes the book and deletes report files but does not save the state; the callers here do that
// next. The names to prune are copies, so removing queue entries in the loop does not disturb it.
Result<void, std::string> trim_report_queue(ReportQueue& queue, std::int64_t now) {
  std::vector<RetentionEntry> entries;
  entries.reserve(queue.book.queued.size());
  for (const auto& [id, item] : queue.book.queued) entries.push_back({id, item.at, item.bytes});
  for (const auto& id : select_entries_to_prune(entries, error_report_retention, now)) {
    RIDOD_TRY_VOID(remove_queued_report(queue, id));
  }
  cap_time_map(queue.book.delivered, queue_max_delivered);
  cap_time_map(queue.book.sources, queue_max_sources);
  if (queue.book.windows.size() > queue_max_windows) {
    std::vector<std::pair<std::int64_t, std::string>> may_go;
    for (const auto& [fingerprint, window] : queue.book.windows) {
      // A window still holding back resends, or one with a waiting report, is kept even over the
      // limit: dropping it would lose the resend pause or the pending count. So more than
      // queue_max_windows can remain.
      const bool recent = window.last_sent && sat_sub(now, *window.last_sent) < resend_window_seconds;
      const bool waiting = std::any_of(queue.book.queued.begin(), queue.book.queued.end(),
                                       [&key = fingerprint](const auto& item) { return item.second.fingerprint == key; });
      if (!recent && !waiting) may_go.emplace_back(window.touched, fingerprint);
    }
    std::stable_sort(may_go.begin(), may_go.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < may_go.size() && queue.book.windows.size() > queue_max_windows; ++i) {
      queue.book.windows.erase(may_go[i].second);
    }
  }
  return ok;
}

// Deletes the regular files first and resets the book only when that worked. The reset also
// forgets send windows, delivered ids, sources and the retry delay.
Result<void, std::string> clear_report_queue(ReportQueue& queue) {
  const stdfs::path folder = queue.queue_folder();
  RIDOD_TRY_VOID(log::check_diagnostics_path(folder));
  if (auto made = platform::make_directories(folder); !made) return fail(made.error().display());
  auto entries = platform::list_directory(folder);
  if (!entries) return fail(entries.error().display());
  for (const auto& entry : *entries) {
    const stdfs::path path = folder / entry.name;
    auto status = platform::metadata_no_follow(path);
    if (!status || !status->is_regular()) continue;
    if (auto removed = platform::remove_file(path); !removed) return fail(removed.error().display());
  }
  queue.book = Book{};
  return write_report_queue_state(queue);
}

// Counts one occurrence and stores the report unless its fingerprint was sent recently. A source
// already known changes nothing in the book, so the same origin can be offered again without being
// counted twice.
Result<void, std::string> write_report_to_queue(ReportQueue& queue, const Report& report, std::int64_t now,
                                                std::optional<std::string> source) {
  if (source && queue.book.sources.contains(*source)) return write_report_queue_state(queue);
  // Kept for rollback, since the steps below change the book before the disk work that may fail.
  const Book before = queue.book;
  auto attempt = [&]() -> Result<void, std::string> {
    Window& window = window_of(queue.book, report.fingerprint);
    if (window.pending < std::numeric_limits<std::uint64_t>::max()) ++window.pending;
    window.touched = now;
    // Inside the resend window the occurrence is only counted, and no file is written. A clock set
    // back before last_sent gives a negative difference and counts as inside too.
    if (window.last_sent && sat_sub(now, *window.last_sent) <= resend_window_seconds - 1) {
      if (source) queue.book.sources[*source] = now;
      RIDOD_TRY_VOID(trim_report_queue(queue, now));
      return write_report_queue_state(queue);
    }
    std::string id;
    std::int64_t at = now;
    // A fingerprint has one waiting report. A new capture reuses that id and time, so it replaces
    // the file's content without losing its place in the queue.
    for (const auto& [queued_id, item] : queue.book.queued) {
      if (item.fingerprint == report.fingerprint) {
        id = queued_id;
        at = item.at;
        break;
      }
    }
    if (id.empty()) id = RIDOD_TRY(crypto::random_hex_id());
    auto text = write_report_queue_entry(Disk{report, at, source});
    if (!text) return fail(std::move(text).error());
    // Tested before writing because the reader caps entries at the same size.
    if (text->size() > queue_entry_max_bytes) return fail(std::string(queue_entry_too_large_text));
    // The file goes first: if the state save then fails, a drain can index the file, whereas an
    // index entry without a file would be dropped.
    RIDOD_TRY_VOID(log::write_diagnostics_file_atomically(item_path(queue, id), *text));
    queue.book.queued[id] = Queued{report.fingerprint, at, text->size()};
    if (source) queue.book.sources[*source] = now;
    RIDOD_TRY_VOID(trim_report_queue(queue, now));
    return write_report_queue_state(queue);
  };
  auto result = attempt();
  if (!result) {
    // The old book may no longer match the files, which may have been written or pruned before the
    // failure, so a drain reconciles them. The caller still gets the first error.
    queue.book = before;
    (void)drain_report_queue(queue, now);
  }
  return result;
}

// Chooses the oldest reports that fit the hourly count and the byte limit. An empty batch is a
// normal result, for example while a retry delay runs. The chosen entries stay queued until
// record_report_upload_result settles them.
Result<std::vector<BatchItem>, std::string> take_report_batch(ReportQueue& queue, std::int64_t now) {
  auto& sent = queue.book.sent;
  sent.erase(std::remove_if(sent.begin(), sent.end(),
                            [&](std::int64_t stamp) { return sat_sub(now, stamp) >= hour_seconds; }),
             sent.end());
  std::vector<BatchItem> batch;
  if (now < queue.book.next_at || sent.size() >= batch_max_reports) return batch;
  const std::size_t room = batch_max_reports - sent.size();

  std::vector<std::pair<std::int64_t, std::string>> order;
  for (const auto& [id, item] : queue.book.queued) order.emplace_back(item.at, id);
  std::sort(order.begin(), order.end());
  // The total starts at 2 and each report adds its text size plus one, so a first report of 100
  // bytes brings it to 103.
  std::size_t total = 2;
  for (const auto& [at, id] : order) {
    if (batch.size() >= room) break;
    auto stored = read_report_queue_item(queue, id);
    if (!stored) {
      // An entry that cannot be read is dropped here, so it does not stay at the head of the
      // queue.
      RIDOD_TRY_VOID(remove_queued_report(queue, id));
      continue;
    }
    const auto window = queue.book.windows.find(stored->report.fingerprint);
    const std::uint64_t pending = window == queue.book.windows.end() ? 0 : window->second.pending;
    // Sends the window's count in place of the stored one, because captures may have been counted
    // without rewriting the file. Zero becomes 1, as a report must stand for at least one. The
    // size is measured after this change.
    stored->report.occurrences = pending == 0 ? 1 : pending;
    const std::size_t size = write_report_text(stored->report).size() + 1;
    // Stops at the first report that does not fit and does not look for a smaller one, which keeps
    // the oldest-first order.
    if (total + size > batch_max_bytes) break;
    total += size;
    batch.push_back(BatchItem{id, std::move(stored->report)});
  }
  // The stamps are saved before the upload, so attempts use up the hourly allowance even when they
  // fail or the program stops.
  for (std::size_t i = 0; i < batch.size(); ++i) sent.push_back(now);
  RIDOD_TRY_VOID(write_report_queue_state(queue));
  return batch;
}

Result<void, std::string> record_report_upload_result(ReportQueue& queue, const std::vector<BatchItem>& batch,
                                                      std::int64_t now, const UploadOutcome& outcome) {
  const auto* http = std::get_if<HttpOutcome>(&outcome);
  const bool accepted = http && http->status >= 200 && http->status <= 299;
  // Other 4xx answers are final and the reports are given up; 429 asks for a later try, so it goes
  // to the delay below.
  const bool refused = http && http->status >= 400 && http->status <= 499 && http->status != 429;
  if (accepted || refused) {
    for (const auto& item : batch) {
      const auto window = queue.book.windows.find(item.report.fingerprint);
      if (window != queue.book.windows.end()) {
        Window& w = window->second;
        // On success only the occurrences that were sent are taken off. If 5 were sent and 2 more
        // were captured meanwhile, pending goes from 7 to 2. A refusal clears the count.
        w.pending = refused ? 0 : (w.pending > item.report.occurrences ? w.pending - item.report.occurrences : 0);
        w.last_sent = now;
        w.touched = now;
      }
      queue.book.queued.erase(item.id);
      queue.book.delivered[item.id] = now;
    }
    queue.book.attempts = 0;
    queue.book.next_at = 0;
    // The delivered ids must be on disk before the files go. If the program stops in between, the
    // next drain finds the leftover files marked as delivered and deletes them.
    RIDOD_TRY_VOID(write_report_queue_state(queue));
    for (const auto& item : batch) RIDOD_TRY_VOID(remove_queued_report(queue, item.id));
    return write_report_queue_state(queue);
  }
  // Transport failures and the remaining statuses keep the batch queued and wait 60 seconds, then
  // 300, then 1800 for each further failure.
  std::int64_t delay = queue.book.attempts == 0 ? 60 : queue.book.attempts == 1 ? 300 : 1800;
  if (queue.book.attempts < std::numeric_limits<std::uint32_t>::max()) ++queue.book.attempts;
  if (http && (http->status == 429 || http->status == 503) && http->retry_after) {
    // The server can lengthen the wait but not shorten it. On a first failure at time 1000, a
    // value of 120 gives next_at 1120, while a value of 10 leaves it at 1060.
    if (const auto until = retry_after_time(*http->retry_after, now)) delay = std::max(delay, sat_sub(*until, now));
  }
  queue.book.next_at = sat_add(now, delay);
  return write_report_queue_state(queue);
}

// Turns either header form, a count of seconds or an HTTP date, into an absolute time in seconds.
// Text in neither form gives nothing, and the caller keeps its own delay.
std::optional<std::int64_t> retry_after_time(std::string_view header, std::int64_t now) {
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
  std::string_view digits = header;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t seconds = 0;
    for (char c : digits) {
      // Tests whether the next digit would overflow before adding it; a longer number becomes the
      // maximum, and sat_add then clamps the sum.
      if (seconds > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
        seconds = std::numeric_limits<std::int64_t>::max();
        break;
      }
      seconds = seconds * 10 + (c - '0');
    }
    return sat_add(now, seconds);
  }
  const auto text = imf_fixdate_as_rfc3339(header);
  if (!text) return std::nullopt;
  const auto date = parse_rfc3339(*text);
  if (!date) return std::nullopt;
  // A date already past means now, so the result never lies before the current time.
  return std::max(date->seconds, now);
}

// Reads the newest reports without changing the queue. Their occurrences are those stored in the
// files, not the window's pending count.
std::vector<Report> take_newest_queued_reports(const ReportQueue& queue, std::size_t limit) {
  // The book's map is in ascending id order; a stable sort by time keeps
  // that order among equal times.
  std::vector<std::pair<std::string, std::int64_t>> ids;
  ids.reserve(queue.book.queued.size());
  for (const auto& [id, item] : queue.book.queued) ids.emplace_back(id, item.at);
  std::stable_sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // The limit bounds the entries tried. One that cannot be read is skipped and not replaced by an
  // older one, so fewer may come back.
  const std::size_t tried = std::min({limit, newest_reports_max, ids.size()});
  std::vector<Report> out;
  for (std::size_t i = 0; i < tried; ++i) {
    if (auto stored = read_report_queue_item(queue, ids[i].first)) out.push_back(std::move(stored->report));
  }
  return out;
}

}  // namespace ridod::reports

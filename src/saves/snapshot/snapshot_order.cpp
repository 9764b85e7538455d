/*
 * Keeps and compares the numbers that rank a store's snapshots by when they were made.
 * note_snapshot_made reads all places through read_made_order and writes the next one into the new
 * snapshot's folder; readers load the same map, look entries up with place_in and compare them
 * with made_after. Nothing is cached, so the place files are the only record, and the one shared
 * state is the lock around drawing a place.
 */
#include "saves/snapshot/snapshot_order.hpp"

#include <charconv>
#include <limits>
#include <mutex>

#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "platform/fs.hpp"
#include "saves/store/save_journal.hpp"

namespace ridod::saves {

namespace {

namespace stdfs = std::filesystem;

// "18446744073709551615\n" and a little more.
constexpr std::uint64_t place_file_cap = 32;

// Two writers of one process never draw their places at once.
std::mutex& place_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// The result keeps views of both texts, so the caller's strings must outlive it.
SnapshotPlace place_in(const MadeOrder& order, std::string_view created_at, std::string_view snapshot_id) {
  const auto found = order.find(snapshot_id);
  return SnapshotPlace{found != order.end() ? std::optional<std::uint64_t>(found->second) : std::nullopt, created_at,
                       snapshot_id};
}

bool made_after(const SnapshotPlace& a, const SnapshotPlace& b) {
  // Equal places fall through to the texts below. Two snapshots that both hold place 3 are ranked
  // by creation text and then by id, so the order stays strict, as std::sort requires.
  if (a.noted && b.noted && *a.noted != *b.noted) return *a.noted > *b.noted;
  if (a.noted.has_value() != b.noted.has_value()) return a.noted.has_value();
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.snapshot_id > b.snapshot_id;
}

std::optional<std::uint64_t> parse_made_order(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  // Twenty digits is the length of the greatest 64-bit number. The digit test also refuses signs,
  // blanks and a carriage return, while leading zeros pass: "007" reads as 7.
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint64_t place = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), place);
  // A text can pass the length test and still overflow, as twenty nines do; from_chars then
  // reports an error and the snapshot has no place.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return place;
}

namespace {

// One snapshot's place, or none (see the header); the system's refusal to
// read a place file that is there fails.
SaveResult<std::optional<std::uint64_t>> read_place(const stdfs::path& file) {
  const auto unreadable = [&](IoError error) {
    return SaveError::of_io(std::move(error), "read the order of making: " + file.parent_path().filename().string());
  };
  auto status = platform::metadata_no_follow(file);
  if (!status && status.error().is_not_found()) return std::optional<std::uint64_t>();
  if (!status) return fail(unreadable(std::move(status).error()));
  if (!status->is_regular() || status->size > place_file_cap) return std::optional<std::uint64_t>();
  auto text = fs::read_regular_file_capped(file, place_file_cap);
  if (!text) {
    // Without a code the file layer refused what it found (a link, a file
    // that grew or changed its kind): no place. One removed meanwhile went
    // with its snapshot.
    const auto code = text.error().detail.os_code;
    if (!code || *code == win_error::file_not_found || *code == win_error::path_not_found)
      return std::optional<std::uint64_t>();
    return fail(unreadable(IoError::from_os(*code, text.error().detail.message.value_or(text.error().display()))));
  }
  return parse_made_order(*text);
}

}  // namespace

SaveResult<MadeOrder> read_made_order(const stdfs::path& store_folder) {
  MadeOrder order;
  auto entries = platform::list_directory(store_folder);
  if (!entries && entries.error().is_not_found()) return order;
  if (!entries) return fail(SaveError::of_io(std::move(entries).error(), "list the order of making"));
  for (const auto& entry : *entries) {
    if (entry.type != platform::FileType::directory || !is_lower_hex_32(entry.name)) continue;
    // A folder without a usable place is left out of the map, which is how place_in later tells
    // that it has none.
    if (auto place = RIDOD_TRY(read_place(store_folder / entry.name / snapshot_order_file_name)))
      order.emplace(entry.name, *place);
  }
  return order;
}

SaveResult<void> note_snapshot_made(const stdfs::path& store_folder, std::string_view snapshot_id) {
  // Held from the reading to the end of the write; released in between, two threads could both see
  // 4 as the greatest place and both write 5.
  std::lock_guard lock(place_lock());
  const MadeOrder order = RIDOD_TRY(read_made_order(store_folder));
  std::uint64_t next = 1;
  for (const auto& [id, place] : order) {
    // The snapshot's own earlier place does not count. With others at 1 and 4 and its own at 9,
    // the new place is 5; with no others it is 1.
    if (id == snapshot_id || place < next) continue;
    // Tested before adding one, because the unsigned sum would wrap to 0 and rank the new snapshot
    // last among those with places.
    if (place == std::numeric_limits<std::uint64_t>::max())
      return fail(SaveError::of(SaveErrorKind::integrity, "the order of making has no place after " + id));
    next = place + 1;
  }
  const std::string text = std::to_string(next) + "\n";
  if (auto written = fs::write_file_atomically(store_folder / std::string(snapshot_id) / snapshot_order_file_name, text);
      !written) {
    const std::string message = written.error().detail.message.value_or(written.error().display());
    if (written.error().detail.os_code)
      return fail(SaveError::of_io(IoError::from_os(*written.error().detail.os_code, message), "note the snapshot"));
    return fail(SaveError::of_text(message));
  }
  return ok;
}

}  // namespace ridod::saves

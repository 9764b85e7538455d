/*
 * Keeps the queue file by reading it whole, changing the entries in memory and writing them all
 * back, and finds and deletes staging folders that no entry refers to. The functions that change
 * the queue or compare folders with it take the shared lock first and then call read_upload_queue,
 * which takes no lock itself. The mutex is not recursive, so a caller that already holds it must
 * not call them. Listing and removal lock separately, so removal reads the queue anew.
 */
#include "blocks/cloud_saves/host/upload_queue.hpp"

#include <algorithm>

#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/cloud_saves/transfer/journal.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"

namespace ridod::blocks::cloud_host {
namespace {

namespace stdfs = std::filesystem;

stdfs::path queue_path(const stdfs::path& game_dir) { return game_dir / "pending.json"; }

// The text is made before the disk is touched, so entries that cannot be serialised leave the old
// file as it was.
Result<void, std::string> write_upload_queue(const stdfs::path& game_dir, const std::vector<payload::Queued>& entries) {
  auto text = payload::write_pending_queue(entries);
  if (!text) return fail(text.error().display());
  if (!platform::make_directories(game_dir)) return fail("cannot create " + game_dir.string());
  auto written = fs::write_file_atomically(queue_path(game_dir), *text);
  if (!written) return fail(written.error().display());
  return {};
}

// The kind of run is ignored: an entry of either kind keeps the folder of its snapshot.
bool is_queued(const std::vector<payload::Queued>& queue, std::string_view snapshot_id) {
  return std::any_of(queue.begin(), queue.end(),
                     [&](const payload::Queued& entry) { return entry.snapshot_id == snapshot_id; });
}

}  // namespace

std::mutex& cloud_state_file_lock() {
  static std::mutex lock;
  return lock;
}

Result<std::vector<payload::Queued>, std::string> read_upload_queue(const stdfs::path& game_dir) {
  const auto path = queue_path(game_dir);
  std::error_code ec;
  const auto status = stdfs::symlink_status(path, ec);
  // The type is tested before ec because a missing file may set ec as well. symlink_status does
  // not follow links, so a link at this path is refused below, whatever it points to.
  if (status.type() == stdfs::file_type::not_found) return std::vector<payload::Queued>{};
  if (ec || status.type() != stdfs::file_type::regular) return fail("the queue is not a plain file: " + path.string());
  auto bytes = fs::read_regular_file_capped(path, upload_queue_cap);
  if (!bytes) return fail(bytes.error().display());
  auto queue = payload::read_pending_queue(*bytes);
  if (!queue) return fail(queue.error().display());
  return std::move(*queue);
}

Result<bool, std::string> replace_queue_entry(const stdfs::path& game_dir, payload::Queued entry) {
  std::lock_guard lock(cloud_state_file_lock());
  auto queue = read_upload_queue(game_dir);
  if (!queue) return fail(queue.error());
  const auto before = queue->size();
  const bool normal = entry.normal;
  // Counted before the queue changes, and with the kind copied out before the entry is moved. With
  // one normal entry queued, a new normal one gives a count of 1 and the answer true, even for the
  // same snapshot.
  const auto same_kind = static_cast<std::size_t>(
      std::count_if(queue->begin(), queue->end(), [&](const payload::Queued& e) { return e.normal == normal; }));
  payload::queue_upload_entry(*queue, std::move(entry));
  auto written = write_upload_queue(game_dir, *queue);
  if (!written) return fail(written.error());
  (void)before;
  return same_kind > 0;
}

Result<void, std::string> remove_queue_entry(const stdfs::path& game_dir, std::string_view snapshot_id, bool normal) {
  std::lock_guard lock(cloud_state_file_lock());
  auto queue = read_upload_queue(game_dir);
  if (!queue) return fail(queue.error());
  const auto before = queue->size();
  payload::take_off_queued_entry(*queue, snapshot_id, normal);
  // Nothing was taken off, so the file is not rewritten; removing an absent entry succeeds.
  if (queue->size() == before) return {};
  return write_upload_queue(game_dir, *queue);
}

Result<std::vector<UnqueuedFolder>, std::string> list_unqueued_upload_folders(const stdfs::path& game_dir) {
  std::lock_guard lock(cloud_state_file_lock());
  auto queue = read_upload_queue(game_dir);
  if (!queue) return fail(queue.error());
  std::vector<UnqueuedFolder> found;
  std::error_code ec;
  if (!stdfs::exists(game_dir, ec)) return found;
  for (stdfs::directory_iterator it(game_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    // Other names, pending.json among them, are not staging folders and are passed over.
    if (!is_lower_hex_32(name) || is_queued(*queue, name)) continue;
    auto folder = fs::join_checked_relative_path(game_dir, name);
    if (!folder) continue;
    UnqueuedFolder entry{name, std::nullopt};
    // A journal that cannot be read, or names an upload of another form,
    // may still stand for an upload at the server: its folder is not
    // listed, so nothing removes it before that upload is withdrawn.
    auto journal = cloud_transfer::read_transfer_checkpoint(*folder / "upload.json");
    if (!journal) continue;
    if (*journal && (*journal)->upload_id) {
      if (!is_lower_hex_32(*(*journal)->upload_id)) continue;
      entry.upload_id = (*journal)->upload_id;
    }
    found.push_back(std::move(entry));
  }
  if (ec) return fail("cannot list " + game_dir.string());
  // Directory order is unspecified; sorting by id makes the result repeatable.
  std::sort(found.begin(), found.end(),
            [](const UnqueuedFolder& a, const UnqueuedFolder& b) { return a.snapshot_id < b.snapshot_id; });
  return found;
}

Result<void, std::string> remove_unqueued_upload_folders(const stdfs::path& game_dir,
                                                         const std::vector<std::string>& snapshot_ids) {
  if (snapshot_ids.empty()) return {};
  std::lock_guard lock(cloud_state_file_lock());
  auto queue = read_upload_queue(game_dir);
  if (!queue) return fail(queue.error());
  for (const auto& id : snapshot_ids) {
    // An id may have been queued since the caller listed it, so it is checked against the queue
    // just read under this lock.
    if (!is_lower_hex_32(id) || is_queued(*queue, id)) continue;
    auto folder = fs::join_checked_relative_path(game_dir, id);
    if (!folder) continue;
    std::error_code ec;
    stdfs::remove_all(*folder, ec);
    // The first failure ends the loop; folders already deleted stay deleted. A folder that is
    // already gone is no error.
    if (ec) return fail("cannot remove " + folder->string());
  }
  return {};
}

}  // namespace ridod::blocks::cloud_host

/*
 * Folds a catalogue page's quota figures into a game's stored progress record and lifts a capacity
 * pause once the figures drop. The calculation takes a record and returns the changed one; the
 * entry points wrap such a change and hand it to a shared routine that reads the record, applies
 * the change and writes it back within one commit and one hold of the state file lock. The new
 * figures are compared with the stored ones, so each recorded page becomes the baseline for the
 * next.
 */
#include "blocks/cloud_saves/host/cloud_catalog.hpp"

#include <chrono>
#include <limits>
#include <mutex>

#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "blocks/cloud_saves/host/upload_step.hpp"
#include "core/fs/durable_write.hpp"
#include "core/json/json.hpp"
#include "platform/fs.hpp"

namespace ridod::blocks::cloud_host {
namespace {

// A missing summary, a non-object, an absent key and a value that is no non-negative integer all
// give none, so the caller treats them as unknown and not as 0.
std::optional<std::uint64_t> catalog_number(const std::optional<json::Value>& catalog, std::string_view key) {
  if (!catalog || !catalog->is_object()) return std::nullopt;
  const auto* value = catalog->as_object().find(std::string(key));
  if (!value) return std::nullopt;
  if (value->kind() == json::Kind::unsigned_int) return value->as_unsigned();
  // A stored count may come back as either integer kind: 5 reads the same from both, while -1
  // gives none.
  if (value->kind() == json::Kind::signed_int && value->as_signed() >= 0)
    return static_cast<std::uint64_t>(value->as_signed());
  return std::nullopt;
}

bool catalog_paused_for_capacity(const Progress& progress) {
  if (!progress.retry || !progress.retry->is_object()) return false;
  const auto* paused = progress.retry->as_object().find("paused");
  return paused && paused->is_string() && paused->as_string() == "capacity";
}

}  // namespace

Progress with_cloud_catalog(Progress progress, const cloud_control::CatalogPage& page, std::string_view game_key,
                            std::int64_t now) {
  constexpr auto most_bytes = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t most_count = std::numeric_limits<std::uint32_t>::max();
  // Testing against the remaining room avoids the overflow itself: with 10 bytes reserved, a use
  // above the maximum less 10 is stored as the maximum.
  const std::uint64_t used_bytes = page.quota.used_bytes > most_bytes - page.quota.reserved_bytes
                                       ? most_bytes
                                       : page.quota.used_bytes + page.quota.reserved_bytes;
  std::optional<std::uint64_t> used_count;
  if (page.game_quota && page.game_quota->game_key == game_key) {
    for (const auto& kind : page.game_quota->by_archive_kind) {
      if (kind.archive_kind != cloud_control::ArchiveKind::ludusavi_full_zip) continue;
      // Widening before the addition lets the sum pass the 32-bit limit and be cut there:
      // 4294967290 + 10 becomes 4294967295.
      used_count = std::min<std::uint64_t>(most_count, std::uint64_t{kind.used_count} + kind.reserved_count);
      break;
    }
  }
  // Must run before the summary is replaced below, since it needs the old figures. From 100 stored
  // bytes, 90 lifts the pause and 100 keeps it; a first reading has nothing to compare with and
  // lifts nothing.
  if (progress.catalog && catalog_paused_for_capacity(progress)) {
    const auto old_bytes = catalog_number(progress.catalog, "usedBytes");
    const auto old_count = catalog_number(progress.catalog, "usedCount");
    const bool fewer_bytes = old_bytes && used_bytes < *old_bytes;
    const bool fewer_backups = old_count && used_count && *used_count < *old_count;
    if (fewer_bytes || fewer_backups) progress.retry = lifted_retry();
  }
  json::Object summary{{"observedAt", json::Value(static_cast<std::int64_t>(now))}, {"usedBytes", json::Value(used_bytes)}};
  // A count from the previous summary is not carried over, so after a page without one the next
  // comparison rests on bytes alone.
  if (used_count) summary.insert_or_assign("usedCount", json::Value(*used_count));
  progress.catalog = json::Value(std::move(summary));
  return progress;
}

namespace {

bool catalog_write_progress(const std::filesystem::path& dir, const Progress& progress) {
  auto text = progress_file_text(progress);
  if (!text) return false;
  if (!platform::make_directories(dir)) return false;
  return static_cast<bool>(fs::write_file_atomically(dir / "progress.json", *text));
}

}  // namespace

namespace {

// Rewrites the game's cloud progress under the commit of `target`'s
// sign-in and the state-file lock: `change` answers the new record, none
// to leave the file as it is. The upload worker is woken after a write,
// outside every lock.
template <class Change>
void update_cloud_progress(const CloudStateTarget& target, Change change) {
  // Set inside the commit and read after it, when the locks are released; it stays false if the
  // commit is refused or any step in it fails.
  bool written = false;
  (void)run_cloud_commit(target.sign_in, target.account, target.still_wanted, [&] {
    auto dir = resolve_cloud_game_dir(target.data_folder, target.account, target.game_key);
    if (!dir) return;
    // Held from the read to the write, so that no other holder of this lock can change the record
    // in between and have its change overwritten.
    std::lock_guard lock(cloud_state_file_lock());
    auto progress = read_cloud_progress(*dir);
    if (!progress) return;
    written = catalog_write_progress(*dir, change(std::move(*progress)));
  });
  if (written) wake_cloud_upload_worker();
}

}  // namespace

void record_cloud_catalog(const CloudStateTarget& target, const cloud_control::CatalogPage& page) {
  update_cloud_progress(target, [&](auto progress) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return with_cloud_catalog(std::move(progress), page, target.game_key, now);
  });
}

// The hook keeps its own target, so it may outlive the caller's; whatever `still_wanted` refers to
// must live as long as the hook.
CatalogHook cloud_catalog_hook(CloudStateTarget target) {
  return [target = std::move(target)](const cloud_control::CatalogPage& page) { record_cloud_catalog(target, page); };
}

// Needs no new figures: the pause is dropped outright and the stored summary stays until the next
// page is recorded.
void lift_capacity_pause_after_trash(const CloudStateTarget& target) {
  // A write lets the paused uploads go on.
  update_cloud_progress(target, [](auto progress) {
    if (catalog_paused_for_capacity(progress)) progress.retry = lifted_retry();
    return progress;
  });
}

}  // namespace ridod::blocks::cloud_host

/*
 * Installs, restores and reports on the Aion 2 voice pack: the pack's audio becomes a loose folder
 * and the game's voice pak is replaced by a small stub. Each command holds the game file lock,
 * resolves the root, reads the ledger and passes both down. An install checks everything it can
 * before its first change, undoes an earlier install, then writes in steps with the ledger saved
 * between them, so that the records tell a restore what to undo. If a step fails, the same restore
 * path rolls the game folder back. Extraction runs on several threads that report byte counts to
 * the calling thread.
 */
#include "commands/aion2_voice/voice_install.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/package_files.hpp"
#include "commands/ledger/restore.hpp"
#include "core/text/path_text.hpp"
#include "games/game_operations.hpp"
#include "platform/fs.hpp"
#include "platform/held_folder.hpp"
#include "platform/system.hpp"

namespace ridod::aion2_voice {

namespace {

using ledger::Ledger;
using ledger::RestoreResultView;

std::string root_text_of(const stdfs::path& root) { return ledger::path_text(root); }

Result<void, std::string> save_voice_ledger(const stdfs::path& path, const Ledger& ledger) {
  return ledger::save_install_ledger(path, ledger);
}

// The pak is at index 0 and its companions at 1 to 3; loops that start at 1 to skip the pak depend
// on this order.
std::array<stdfs::path, 4> pak_and_companions(const stdfs::path& pak) {
  return {pak, companion_path(pak, companion_extensions[0]), companion_path(pak, companion_extensions[1]),
          companion_path(pak, companion_extensions[2])};
}

// A link is refused even when it leads to a regular file.
bool is_regular_no_link(const stdfs::path& path) {
  auto status = platform::metadata_no_follow(path);
  return status && status->is_regular();
}

// ---- the channel of byte counts from the extraction threads ----
class CountChannel {
public:
  // Call this before the sender's thread starts; otherwise the receiver could see no senders and
  // stop before the thread has sent anything.
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mutex_);
    --senders_;
    // Wakes the receiver even though nothing was queued, because the last sender's leaving is what
    // ends its wait.
    ready_.notify_all();
  }
  void send(std::uint64_t count) {
    std::lock_guard lock(mutex_);
    counts_.push_back(count);
    ready_.notify_all();
  }
  // None once every sender is gone and nothing is left.
  std::optional<std::uint64_t> receive() {
    std::unique_lock lock(mutex_);
    // The queue is looked at first, so counts sent just before the last sender left are still
    // delivered.
    ready_.wait(lock, [&] { return !counts_.empty() || senders_ == 0; });
    if (counts_.empty()) return std::nullopt;
    const auto count = counts_.front();
    counts_.pop_front();
    return count;
  }

private:
  // Guards both the queue and the sender count; the wait condition reads them together.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::uint64_t> counts_;
  int senders_ = 0;
};

Result<void, std::string> extract_chunk(const stdfs::path& archive_path, const stdfs::path& work,
                                        std::span<const VoiceFileRecord> chunk, std::atomic<bool>& stop,
                                        CountChannel& channel) {
  // Every thread opens the archive for itself, so no reading position is shared between chunks.
  auto archive = zip::ZipArchive::open_file(archive_path);
  if (!archive) return fail(archive.error().display());
  // The work folder becomes the game's loose audio only when it is moved
  // in whole, after every chunk's files were flushed together.
  ledger::ZipEntryBatch batch(*archive, ledger::ZipEntryBatch::Flush::unpublished_folder);
  for (const VoiceFileRecord& record : chunk) {
    // Another chunk has failed and holds the reason, so this one ends without an error of its own
    // and without committing its batch.
    if (stop.load()) return ok;
    // The index comes from an earlier opening of the archive, so it is checked against this one
    // before use.
    if (record.index >= archive->size()) return fail(std::string(bad_files_text));
    stdfs::path target = work;
    std::size_t start = 0;
    for (;;) {
      // Builds the target one component at a time: "a/b.wem" becomes the work folder, then "a",
      // then "b.wem".
      const auto end = record.relative.find('/', start);
      target /= record.relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    const auto written = RIDOD_TRY(batch.extract(record.index, target));
    platform::crash_point(crash_mid_extraction);
    // The bytes really unpacked must equal the size recorded when the entries were scanned.
    if (written != record.size) return fail(std::string(bad_files_text));
    // Sent once the file is written, before the batch is committed; progress can therefore reach
    // the total while the flush is still to come.
    channel.send(record.size);
  }
  // A chunk counts as successful only when its commit succeeds, so its result must not be dropped.
  return batch.commit();
}

// Counts the files below `folder` and their sizes, never entering a link.
Result<void, std::string> tally_tree(const stdfs::path& folder, std::uint64_t& files, std::uint64_t& bytes) {
  auto listing = platform::list_folder_no_follow(folder);
  if (!listing) return fail(listing.error().display());
  for (const auto& entry : listing->entries) {
    const auto path = folder / entry.name;
    if (entry.type == platform::FileType::directory) {
      RIDOD_TRY_VOID(tally_tree(path, files, bytes));
      continue;
    }
    auto status = platform::metadata_no_follow(path);
    if (!status) return fail(status.error().display());
    // Adds to the caller's totals, which must start at zero. Anything that is not a folder counts,
    // a link with its own size, so a stray entry makes the totals differ from the plan.
    files += 1;
    bytes += status->size;
  }
  return ok;
}

// The folder that holds the pak and its companions, held from the top
// down with its links refused, and the same folder as the file layer's
// open folder: the stub and the removals go by it, never by the way.
struct HeldPakFolder {
  platform::HeldFolderChain chain;
  platform::Dir dir;
};

// The directory handle comes from the chain and not from a second lookup of the path, so both
// refer to the same folder. The two are handed over together and must be kept as long as files are
// changed there.
Result<HeldPakFolder, std::string> hold_pak_folder(const stdfs::path& pak) {
  auto chain = platform::HeldFolderChain::open(pak.parent_path());
  if (!chain) return fail(chain.error().display());
  auto dir = chain->open_dir();
  if (!dir) return fail(dir.error().display());
  return HeldPakFolder{std::move(*chain), std::move(*dir)};
}

// The stub over the pak: a flushed ".tmp" sibling, created only where
// nothing is (an earlier run's leftover removed first, a link there as the
// link), renamed over it.
Result<void, std::string> write_stub_via_tmp(const HeldPakFolder& folder, const stdfs::path& pak, std::string_view stub) {
  const std::string pak_name = pak.filename().string();
  const std::string temporary = pak_name + ".tmp";
  // Looks by name below the held folder; a leftover would make the exclusive create below fail.
  if (platform::metadata_at(folder.dir, temporary)) {
    (void)folder.chain.clear_read_only(temporary);
    if (auto removed = platform::remove_file_at(folder.dir, temporary); !removed) {
      return fail(std::string(ledger::create_file_failed_prefix) + removed.error().display());
    }
  }
  auto out = platform::File::open_at(folder.dir, temporary, {.mode = platform::OpenMode::write_new, .no_follow = true});
  if (!out) return fail(std::string(ledger::create_file_failed_prefix) + out.error().display());
  // Gathers write, flush and close into one result, so that a failure of any of them leads to the
  // same cleanup. The flush comes before the rename, so the pak's name is not given to content
  // that has yet to reach the disk.
  auto written = [&]() -> Result<void, IoError> {
    RIDOD_TRY_VOID(out->write_all(stub));
    RIDOD_TRY_VOID(out->sync());
    return out->close();
  }();
  if (!written) {
    (void)platform::remove_file_at(folder.dir, temporary);
    return fail(std::string(ledger::extract_failed_prefix) + written.error().display());
  }
  (void)folder.chain.clear_read_only(pak_name);
  // Until this rename succeeds the old pak stays under its name; a failure removes only the
  // temporary.
  auto moved = folder.chain.rename_replace(temporary, pak_name);
  if (!moved) {
    (void)platform::remove_file_at(folder.dir, temporary);
    return fail(std::string(ledger::create_file_failed_prefix) + moved.error().display());
  }
  return ok;
}

// Removes a companion of the pak below its held folder, if it is there.
Result<void, std::string> remove_companion(const HeldPakFolder& folder, const stdfs::path& file) {
  const std::string name = file.filename().string();
  // A companion that is already gone is no error; only its final name is used, below the held
  // folder.
  if (!platform::metadata_at(folder.dir, name)) return ok;
  (void)folder.chain.clear_read_only(name);
  if (auto removed = platform::remove_file_at(folder.dir, name); !removed) return fail(removed.error().display());
  return ok;
}

// One record is kept for each game, root and folder. A match is replaced whole, so a reinstall
// also sets `committed` back to what the new record says.
void upsert_created_dir_record(Ledger& ledger, ledger::DirEntry record) {
  for (auto& d : ledger.created_dirs) {
    if (d.game == record.game && text::paths_equal_for_game(record.game, d.root, record.root) &&
        text::paths_equal_normalized(d.path, record.path)) {
      d = std::move(record);
      return;
    }
  }
  ledger.created_dirs.push_back(std::move(record));
}

// Changes the ledger in memory only; the caller has to save it.
void mark_created_dir_committed(Ledger& ledger, std::string_view root, const stdfs::path& folder) {
  const auto text = ledger::path_text(folder);
  for (auto& d : ledger.created_dirs) {
    if (ledger::dir_of_install(d, ledger_key, root) && text::paths_equal_normalized(d.path, text)) d.committed = true;
  }
}

// Clearing `written` matters: the file is meant to be absent, so no content may be expected there.
// Only the first entry with this path is changed, and the caller saves the ledger.
void mark_ledger_file_removed(Ledger& ledger, const stdfs::path& file) {
  const auto text = ledger::path_text(file);
  for (auto& e : ledger.entries) {
    if (!text::paths_equal_normalized(e.path, text)) continue;
    e.committed = true;
    e.removed = true;
    e.written.reset();
    return;
  }
}

// Everything the write needs, settled before the game folder changes. `work` is `loose` with a
// suffix, so both share a parent and the finished folder can be moved into place by name.
struct VoicePlan {
  stdfs::path pak;
  stdfs::path loose;
  stdfs::path work;
  std::string stub;
  std::vector<VoiceFileRecord> files;
  // These two totals come from the manifest, and the extracted tree is measured against them.
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
};

// Holds references only, so it must not outlive the install call that built it.
struct VoiceWriteJob {
  Ledger& ledger;
  const stdfs::path& ledger_path;
  const stdfs::path& root;
  const std::string& version;
  const stdfs::path& archive;
  VoiceProgressReporter& reporter;
};

// The order is records, extraction, move, stub, companions, archive. An error returns at once with
// nothing undone here; `install_voice_pack` does the rollback, and it works from the ledger, so
// each change must be recorded in it.
Result<void, std::string> write_voice_pack(const VoicePlan& plan, VoiceWriteJob& job) {
  const auto root = root_text_of(job.root);
  const auto files = pak_and_companions(plan.pak);
  // The pak's record carries the stub's fingerprint before the stub exists, while the companions
  // have none because they are to be removed.
  RIDOD_TRY_VOID(ledger::replace_ledger_entry_for_install(job.ledger.entries, ledger_key, root, plan.pak,
                                                          ledger::fingerprint_bytes(plan.stub), std::nullopt,
                                                          ledger::MustExist::yes));
  for (std::size_t i = 1; i < files.size(); ++i) {
    RIDOD_TRY_VOID(ledger::replace_ledger_entry_for_install(job.ledger.entries, ledger_key, root, files[i],
                                                            std::nullopt, std::nullopt, ledger::MustExist::yes));
  }
  // The closing false is `committed`: the folder is announced, but does not count as installed
  // until the move has succeeded.
  upsert_created_dir_record(job.ledger, ledger::DirEntry{std::string(ledger_key), root,
                                                         ledger::path_text(plan.loose), plan.file_count,
                                                         plan.total_bytes, job.version, false});
  // Saved before anything is extracted or replaced, so a run that breaks off later leaves records
  // for a restore.
  RIDOD_TRY_VOID(save_voice_ledger(job.ledger_path, job.ledger));
  platform::crash_point(crash_after_records);

  // A leftover work folder must go first, since its old files would be counted with the new ones
  // and fail the totals check.
  if (platform::metadata_no_follow(plan.work)) {
    if (auto removed = platform::remove_tree(plan.work); !removed) return fail(removed.error().display());
  }
  if (auto made = platform::make_directories(plan.work); !made) return fail(made.error().display());
  job.reporter.report("installing", 0, plan.total_bytes);
  RIDOD_TRY_VOID(extract_voice_files(job.archive, plan.work, plan.files, plan.total_bytes, job.reporter));

  // The folder that receives the audio is held open from the top down,
  // links refused on the way, and the extracted folder moves in by that
  // handle: a folder on the way swapped for a link after this check cannot
  // send the audio anywhere but where the check looked. The pak's folder
  // is held with it, for the stub and the companions that follow.
  auto held = platform::HeldFolderChain::open(plan.loose.parent_path());
  if (!held) return fail(held.error().display());
  const auto pak_folder = RIDOD_TRY(hold_pak_folder(plan.pak));
  const std::string work_name = plan.work.filename().string();
  // Asks through the held handle whether the work folder is a real folder, since a link put in its
  // place must not be moved in as the game's audio.
  auto work_facts = held->facts_of(work_name);
  if (!work_facts) return fail(work_facts.error().display());
  if (work_facts->type != platform::FileType::directory) return fail(std::string(bad_files_text));
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  RIDOD_TRY_VOID(tally_tree(plan.work, count, bytes));
  // Compares what is on disk with the manifest, so extra files are caught as well as missing or
  // short ones.
  if (count != plan.file_count || bytes != plan.total_bytes) return fail(std::string(bad_files_text));
  platform::crash_point(crash_before_move);
  // Refuses an existing target instead of merging into it, so the loose folder holds exactly the
  // files just counted.
  if (auto moved = held->move_no_replace_into(work_name, *held, plan.loose.filename().string()); !moved)
    return fail(moved.error().display());
  platform::crash_point(crash_after_move);

  // Only now is the folder complete under its final name, so only now may the ledger call it
  // committed.
  mark_created_dir_committed(job.ledger, root, plan.loose);
  RIDOD_TRY_VOID(save_voice_ledger(job.ledger_path, job.ledger));
  platform::crash_point(crash_after_commit);

  // The stub takes the pak's place only after the audio is in and recorded; the other order could
  // leave the game with neither.
  RIDOD_TRY_VOID(write_stub_via_tmp(pak_folder, plan.pak, plan.stub));
  platform::crash_point(crash_after_stub);
  // Brings the pak's recorded digest up to date with the file as it now is, so the later check for
  // an unchanged stub has the right content to compare.
  ledger::refresh_recorded_file_digest(job.ledger, plan.pak);
  RIDOD_TRY_VOID(save_voice_ledger(job.ledger_path, job.ledger));

  for (std::size_t i = 1; i < files.size(); ++i) {
    // Each removal is saved before the file is deleted. After a stop between the two, the ledger
    // already knows of the removal.
    mark_ledger_file_removed(job.ledger, files[i]);
    RIDOD_TRY_VOID(save_voice_ledger(job.ledger_path, job.ledger));
    RIDOD_TRY_VOID(remove_companion(pak_folder, files[i]));
  }
  platform::crash_point(crash_after_companions);
  RIDOD_TRY_VOID(save_voice_ledger(job.ledger_path, job.ledger));

  platform::crash_point(crash_before_archive);
  (void)ledger::clear_readonly_attribute(job.archive);
  // The downloaded archive goes last, when nothing needs it any more. A failure here is still
  // returned as an error, so the caller rolls back the whole install.
  if (auto removed = platform::remove_file(job.archive); !removed) return fail(removed.error().display());
  return ok;
}

// Clears up to eight names: for the pak and each companion, its own ".tmp" and the ".tmp" of its
// backup. Missing ones are skipped; the first failed removal ends the loop.
Result<void, std::string> remove_voice_temp_files(const stdfs::path& pak) {
  for (const auto& file : pak_and_companions(pak)) {
    for (const auto& leftover :
         {ledger::with_suffix(file, ".tmp"), ledger::with_suffix(ledger::bak_sibling_path(file), ".tmp")}) {
      if (!platform::metadata_no_follow(leftover)) continue;
      (void)ledger::clear_readonly_attribute(leftover);
      if (auto removed = platform::remove_file(leftover); !removed) return fail(removed.error().display());
    }
  }
  return ok;
}

Result<void, std::string> restore_script_voice_backups(const stdfs::path& pak, const stdfs::path& loose) {
  const auto files = pak_and_companions(pak);
  // All four files are copied back before anything is deleted, so a failure in this loop leaves
  // every backup in place for another try.
  for (const auto& file : files) {
    auto copied = ledger::replace_file_via_tmp_sibling(ledger::with_suffix(file, script_backup_suffix), file);
    if (!copied) return fail(with_details(other_tool_text, copied.error().display()));
  }
  if (platform::metadata_no_follow(loose)) {
    if (auto removed = platform::remove_tree(loose); !removed) {
      return fail(with_details(other_tool_text, removed.error().display()));
    }
  }
  // The backups go only after the copies and the removal of the loose folder have succeeded.
  for (const auto& file : files) {
    const auto backup = ledger::with_suffix(file, script_backup_suffix);
    (void)ledger::clear_readonly_attribute(backup);
    if (auto removed = platform::remove_file(backup); !removed) {
      return fail(with_details(other_tool_text, removed.error().display()));
    }
  }
  return ok;
}

// The zip lies below the canonical cache folder, whole components.
bool lies_below(const stdfs::path& folder, const stdfs::path& file) {
  auto f = folder.begin();
  auto p = file.begin();
  // Compares component by component, so "/c/voice2/x.zip" is not below "/c/voice" although the
  // text begins alike. Both paths must be canonical, because ".." and links are not resolved here.
  for (; f != folder.end(); ++f, ++p) {
    if (p == file.end() || *f != *p) return false;
  }
  // The folder itself does not count as lying below itself.
  return p != file.end();
}

// The path comes from the request, so it is accepted only as a regular file whose canonical form
// lies in the cache. Each refusal gives the same text and does not say which test failed. The
// canonical path is returned, and later steps must use that one and not the text given.
Result<stdfs::path, std::string> locate_cached_archive(const stdfs::path& roaming, std::string_view zip_path) {
  const std::string refused(not_in_cache_text);
  auto data = platform::canonicalize(roaming);
  if (!data) return fail(refused);
  const auto cache_path = *data / "cache" / "voice";
  // Checks the cache folder itself before resolving it, so that the place the archive is measured
  // against belongs to the data folder.
  if (!ledger::check_path_inside_install_root(ledger::path_text(*data), ledger::path_text(cache_path))) {
    return fail(refused);
  }
  auto cache = platform::canonicalize(cache_path);
  if (!cache) return fail(refused);
  auto zip = platform::canonicalize(stdfs::path(std::string(zip_path)));
  if (!zip || !lies_below(*cache, *zip)) return fail(refused);
  auto status = platform::metadata_no_follow(*zip);
  if (!status || !status->is_regular()) return fail(refused);
  if (!ledger::check_path_inside_install_root(ledger::path_text(*cache), ledger::path_text(*zip))) return fail(refused);
  return *zip;
}

bool equal_hex_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Accepts either letter case, which fits `equal_hex_nocase`.
bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Up to the second check for a running game this only reads, so an early refusal leaves the game
// folder as it was. After that it undoes what is there, writes the new pack and, if that fails,
// rolls back. The caller must hold the game file lock and pass the resolved root with the ledger
// that belongs to it.
Result<void, std::string> install_voice_pack(const VoiceFolders& folders, const stdfs::path& root, Ledger& ledger,
                                             std::optional<std::uint64_t> free, const VoiceInstallRequest& request,
                                             VoiceProgressReporter& reporter) {
  const std::string root_text = root_text_of(root);
  auto archive_path = locate_cached_archive(folders.roaming, request.zip_path);
  if (!archive_path) return fail(std::move(archive_path).error());
  reporter.report("verifying", 0, 0);

  // Kept in an optional so that it can be closed by hand before the archive file is deleted.
  std::optional<zip::ZipArchive> archive;
  {
    auto opened = zip::ZipArchive::open_file(*archive_path);
    if (!opened) return fail(std::string(not_recognised_text));
    archive.emplace(std::move(*opened));
  }
  // A reinstall first undoes the old install, so whether that can succeed is settled before any
  // work on the new pack.
  RIDOD_TRY_VOID(check_voice_pack_restorable(ledger, root));
  if (archive->size() > max_archive_entries) return fail(std::string(bad_files_text));

  auto manifest_entry = find_voice_manifest_entry(archive->entries());
  if (!manifest_entry) return fail(std::string(not_recognised_text));
  // The declared size is checked before the entry is read, so an oversized manifest is not
  // unpacked into memory.
  if (archive->entry(manifest_entry->index).uncompressed_size > max_manifest_bytes) {
    return fail(std::string(not_recognised_text));
  }
  auto manifest_bytes = archive->read_entry(manifest_entry->index);
  if (!manifest_bytes) return fail(std::string(not_recognised_text));
  auto layout = read_voice_manifest(
      std::string_view(reinterpret_cast<const char*>(manifest_bytes->data()), manifest_bytes->size()),
      manifest_entry->prefix);
  if (!layout) return fail(std::move(layout).error());

  VoicePlan plan;
  plan.pak = voice_target_path(root, layout->pak);
  plan.loose = voice_target_path(root, layout->loose);
  plan.work = ledger::with_suffix(plan.loose, work_suffix);
  // The manifest is content of the archive and names these places, so each must prove to lie
  // inside the install root.
  for (const auto* path : {&plan.pak, &plan.loose, &plan.work}) {
    RIDOD_TRY_VOID(ledger::check_path_inside_install_root(root_text, ledger::path_text(*path)));
  }
  // Covers the names that installing, restoring and clearing up can touch: five for each of the
  // four files, 20 paths in all. A new kind of sibling file has to be added here as well.
  for (const auto& file : pak_and_companions(plan.pak)) {
    const auto backup = ledger::bak_sibling_path(file);
    for (const auto& p : {file, backup, ledger::with_suffix(backup, ".tmp"), ledger::with_suffix(file, ".tmp"),
                          ledger::with_suffix(file, script_backup_suffix)}) {
      RIDOD_TRY_VOID(ledger::check_path_inside_install_root(root_text, ledger::path_text(p)));
    }
  }

  auto files = scan_voice_entries(archive->entries(), layout->payload_prefix);
  if (!files) return fail(std::move(files).error());
  // Compares the scanned entries with what the manifest claims, before its figures are used for
  // the space check and the plan.
  RIDOD_TRY_VOID(check_voice_payload(*files, *layout));

  if (!is_regular_no_link(plan.pak)) return fail(std::string(no_pak_text));
  const VoicePakClass present = classify_present_voice_pak(ledger, root, plan.pak, plan.loose);
  if (present == VoicePakClass::unknown) return fail(std::string(foreign_files_text));
  if (present == VoicePakClass::script) {
    // Undoing the script's work copies back all four files, so one missing backup refuses the
    // install before the first copy.
    for (const auto& file : pak_and_companions(plan.pak)) {
      if (!is_regular_no_link(ledger::with_suffix(file, script_backup_suffix))) return fail(std::string(other_tool_text));
    }
  }
  // The pak to compare and measure is the game's own, which may be a backup while a stub lies at
  // the pak's place.
  auto stock = locate_stock_voice_pak(ledger, root, plan.pak, present);
  if (!stock) return fail(std::string(pak_mismatch_text));
  RIDOD_TRY_VOID(ledger::check_path_inside_install_root(root_text, ledger::path_text(*stock)));
  auto stock_status = platform::metadata_follow(*stock);
  if (!stock_status) return fail(std::string(pak_mismatch_text));
  if (request.expect_pak) {
    const auto& expected = *request.expect_pak;
    // Size and digest form are checked first because they cost nothing; the whole pak is hashed
    // only if they fit.
    if (stock_status->size != expected.size || !is_hex64(expected.sha256)) return fail(std::string(pak_mismatch_text));
    auto digest = voice_file_sha256_hex(*stock);
    if (!digest || !equal_hex_nocase(*digest, expected.sha256)) return fail(std::string(pak_mismatch_text));
  }
  // The pak's size counts beside the payload, since the game's own pak is kept as a backup.
  RIDOD_TRY_VOID(check_voice_disk_space(free, layout->bytes, stock_status->size));
  // Asked again although the command asked at its start: opening the archive and hashing the pak
  // can take long enough for the game to be started.
  RIDOD_TRY_VOID(check_voice_game_not_running(root));

  // From here on the game folder changes.
  if (present == VoicePakClass::script) RIDOD_TRY_VOID(restore_script_voice_backups(plan.pak, plan.loose));
  // Not reached together with the script case, because a recorded install is classified as `none`.
  if (ledger::ledger_has_install(ledger, ledger_key, root_text)) {
    auto undone = restore_voice_pack(root, ledger, folders.ledger);
    if (!undone) return fail(with_details(old_install_stays_text, undone.error()));
    // Files that could not be put back stop the install; writing on top of them would record a
    // damaged state as the one to return to.
    if (undone->needs_repair > 0) {
      return fail(ledger::format_file_list_message(undone->needs_repair_files, undone->needs_repair, cleared_suffix));
    }
  }

  plan.stub = layout->stub;
  plan.files = std::move(*files);
  plan.file_count = layout->files;
  plan.total_bytes = layout->bytes;
  archive.reset();  // closes the archive before it is deleted
  VoiceWriteJob job{ledger, folders.ledger, root, request.version, *archive_path, reporter};
  auto written = write_voice_pack(plan, job);
  if (written) {
    reporter.report("complete", plan.total_bytes, plan.total_bytes);
    return ok;
  }

  // From here the answer is a failure in any case; what remains open is how much of the old state
  // comes back.
  const std::string write_failure = std::move(written).error();
  // Half-written temporaries go before the restore, so that it does not meet them. Its result is
  // kept and not returned at once, because the restore must run either way.
  auto cleaned = remove_voice_temp_files(plan.pak);
  auto restored = restore_voice_pack(root, ledger, folders.ledger);
  std::optional<std::string> recovery_failure;
  // A failed restore is reported ahead of a failed cleanup, as it says more about the state of the
  // game files.
  if (!restored) {
    recovery_failure = restored.error();
  } else if (!cleaned) {
    recovery_failure = cleaned.error();
  }
  std::optional<std::string> save_failure;
  // Saved once more with its outcome kept apart, so the message can tell a failed save from a
  // failed recovery.
  if (auto saved = save_voice_ledger(folders.ledger, ledger); !saved) save_failure = std::move(saved).error();
  if (!recovery_failure && !save_failure) {
    // `restored` holds a value here, because a failed restore would have set `recovery_failure`.
    if (restored->needs_repair > 0) {
      return fail(ledger::format_file_list_message(restored->needs_repair_files, restored->needs_repair,
                                                   cleared_suffix));
    }
    return fail(with_details(restored_text, write_failure));
  }
  return fail(partly_restored_message(write_failure, recovery_failure, save_failure));
}

stdfs::path voice_dir_of(const stdfs::path& root) { return voice_game_path(root, "Content/Paks/L10N/Voice"); }

// A restore acts on paths read from the ledger file, so each record of this install must first fit
// what a voice install can have written. One record out of place refuses the whole restore.
Result<void, std::string> check_voice_records(const Ledger& ledger, const stdfs::path& root) {
  const auto root_text = root_text_of(root);
  RIDOD_TRY_VOID(ledger::check_ledger_records_in_root(ledger, ledger_key, root_text));
  const auto voice_dir = ledger::path_text(voice_dir_of(root));
  for (const auto& e : ledger.entries) {
    if (!ledger::entry_of_install(e, ledger_key, root_text)) continue;
    if (e.poe2_backup_pending) return fail(std::string(ledger::poe2_backup_unfinished_text));
    const auto below = text::relative_path_under_root(voice_dir, e.path);
    const auto extension = stdfs::path(e.path).extension().string();
    // The file must lie strictly below the voice folder and carry one of four extensions in lower
    // case; the folder itself gives an empty relative path and is refused.
    const bool voice_file =
        below && !below->empty() && (extension == ".ucas" || extension == ".utoc" || extension == ".pak" || extension == ".sig");
    if (!voice_file) return fail(std::string(voice_record_out_of_bounds_text));
    RIDOD_TRY_VOID(ledger::check_path_inside_install_root(root_text, e.path));
    RIDOD_TRY_VOID(ledger::check_path_inside_install_root(root_text, e.path + ".tmp"));
    if (e.backup) {
      // The backup's place follows from the file's path, so any other value is refused instead of
      // being used as a source to copy from.
      if (*e.backup != ledger::path_text(ledger::bak_sibling_path(stdfs::path(e.path)))) {
        return fail(std::string(voice_backup_out_of_bounds_text));
      }
      RIDOD_TRY_VOID(ledger::check_path_inside_install_root(root_text, *e.backup));
    }
  }
  const auto loose = ledger::path_text(voice_game_path(root, loose_relative));
  for (const auto& d : ledger.created_dirs) {
    if (!ledger::dir_of_install(d, ledger_key, root_text)) continue;
    // The one folder an install creates is the loose audio folder, so no other folder may appear
    // in these records.
    if (!text::paths_equal_normalized(d.path, loose)) return fail(std::string(voice_dir_out_of_bounds_text));
  }
  return ok;
}

Result<Ledger, std::string> read_voice_ledger(const stdfs::path& path, ledger::DamagedLedger damaged) {
  return ledger::load_install_ledger(path, damaged);
}

}  // namespace

const json::RecordForm<ExpectedPak>& json_record(json::Tag<ExpectedPak>) {
  // The page hands on the catalogue's whole base pak (its locale and chunk
  // too); only the size and the digest are ours to check.
  static const auto declared = json::RecordForm<ExpectedPak>("ExpectedPak", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("sha256", &ExpectedPak::sha256)
                                   .field("size", &ExpectedPak::size);
  return declared;
}

// Gives the number of chunks `extract_voice_files` makes, at most 4, and must keep the same
// formula. For 10 files a chunk is (10 + 3) / 4 = 3, which gives 4 threads; for 5 files a chunk is
// 2, which gives 3.
std::size_t voice_extraction_thread_count(std::size_t n) {
  if (n == 0) return 0;
  const std::size_t chunk = std::max<std::size_t>(1, (n + 3) / 4);
  return (n + chunk - 1) / chunk;
}

Result<void, std::string> extract_voice_files(const stdfs::path& archive, const stdfs::path& work,
                                              const std::vector<VoiceFileRecord>& files, std::uint64_t total,
                                              VoiceProgressReporter& reporter) {
  const std::size_t n = files.size();
  if (n == 0) return ok;
  // Rounds up, so at most four chunks arise and the last may be shorter: 5 files split into 2, 2
  // and 1.
  const std::size_t chunk = std::max<std::size_t>(1, (n + 3) / 4);
  CountChannel channel;
  std::atomic<bool> stop{false};
  std::vector<std::optional<std::string>> failures;
  std::vector<std::thread> threads;
  // Needed for correctness, not speed: each thread keeps a pointer to its element, and a growing
  // vector would move the elements away under it. Raising the number of chunks means raising this
  // too.
  failures.reserve(4);
  threads.reserve(4);
  channel.add_sender();  // the calling thread's own end
  std::optional<std::string> start_failure;
  for (std::size_t begin = 0; begin < n; begin += chunk) {
    const std::span<const VoiceFileRecord> part(files.data() + begin, std::min(chunk, n - begin));
    failures.emplace_back();
    auto* slot = &failures.back();
    // Registered here and not inside the thread, so the channel cannot look finished before the
    // thread has begun.
    channel.add_sender();
    try {
      threads.emplace_back([&archive, &work, part, &stop, &channel, slot] {
        try {
          auto done = extract_chunk(archive, work, part, stop, channel);
          if (!done) {
            stop.store(true);
            *slot = std::move(done).error();
          }
        } catch (...) {
          // An exception that left the thread function would end the whole process, so it becomes
          // an ordinary failure and stops the other chunks.
          stop.store(true);
          *slot = std::string(worker_failed_text);
        }
        // Runs after success and failure alike; a sender that was not dropped would keep the
        // calling thread in `receive` for ever.
        channel.drop_sender();
      });
    } catch (...) {
      // The thread did not start, so its sender and its failure slot are taken back here. The
      // threads already running are told to stop and are still joined below, as destroying a
      // joinable thread would end the process.
      channel.drop_sender();
      stop.store(true);
      start_failure = std::string(worker_failed_text);
      failures.pop_back();
      break;
    }
  }
  // With the caller's own sender gone, the loop below ends once the last worker has left.
  channel.drop_sender();
  std::uint64_t done = 0;
  // Runs on the calling thread, so the reporter is used by one thread only and needs no lock.
  while (auto count = channel.receive()) {
    done += *count;
    reporter.report("installing", done, total);
  }
  // The failure slots may be read only after the join, which makes the workers' writes visible
  // here.
  for (auto& t : threads) t.join();
  // The first failure in chunk order is reported, not the first in time.
  for (auto& f : failures) {
    if (f) return fail(std::move(*f));
  }
  if (start_failure) return fail(std::move(*start_failure));
  return ok;
}

// A rehearsal of the restore that changes no files. A file is lost when neither its backup nor the
// file in place can supply the original; all such files are gathered so that one message can name
// them.
Result<void, std::string> check_voice_pack_restorable(const Ledger& ledger, const stdfs::path& root) {
  const auto root_text = root_text_of(root);
  RIDOD_TRY_VOID(ledger::check_ledger_records_in_root(ledger, ledger_key, root_text));
  RestoreResultView lost;
  for (const auto& e : ledger.entries) {
    if (!ledger::entry_of_install(e, ledger_key, root_text) || !e.backup) continue;
    const stdfs::path backup(*e.backup);
    const stdfs::path target(e.path);
    auto probe = ledger::probe_path_kind(backup);
    if (!probe) return fail(std::move(probe).error());
    bool candidate = std::holds_alternative<ledger::PathMissing>(*probe);
    // A backup that holds the content the install itself wrote is no backup of the original,
    // unless its digest is among the official ones.
    if (!candidate && !e.snapshot_backup && e.written && ledger::file_matches_any_digest(backup, {*e.written})) {
      auto official = ledger::file_sha256_in_list(backup, e.official);
      if (!official) return fail(std::move(official).error());
      candidate = !*official;
    }
    if (!candidate) continue;
    auto target_probe = ledger::probe_path_kind(target);
    if (!target_probe) return fail(std::move(target_probe).error());
    // Even without a usable backup nothing is lost if the game's own file is back in place. It is
    // lost if the file is missing, or if it still holds our content and that is not official.
    bool is_lost = std::holds_alternative<ledger::PathMissing>(*target_probe);
    if (!is_lost) {
      auto official = ledger::file_sha256_in_list(target, e.official);
      if (!official) return fail(std::move(official).error());
      is_lost = !*official && e.written && ledger::file_matches_any_digest(target, {*e.written});
    }
    if (is_lost) {
      lost.needs_repair += 1;
      ledger::record_relative_path_under_root(lost, root_text, e.path);
    }
  }
  if (lost.needs_repair > 0) {
    return fail(ledger::format_file_list_message(lost.needs_repair_files, lost.needs_repair, ledger::stopped_before_note));
  }
  return ok;
}

Result<RestoreResultView, std::string> restore_voice_pack(const stdfs::path& root, Ledger& ledger,
                                                          const stdfs::path& ledger_path) {
  // The inner function catches the early returns, so the ledger is saved below even when the check
  // or the restore fails; a restore that stopped midway may already have changed records.
  auto restored = [&]() -> Result<RestoreResultView, std::string> {
    RIDOD_TRY_VOID(check_voice_records(ledger, root));
    return ledger::restore_install_from_ledger(ledger, ledger_key, root_text_of(root));
  }();
  auto saved = save_voice_ledger(ledger_path, ledger);
  // A failed save outranks the restore's own result, since the ledger on disk then no longer
  // matches the files.
  if (!saved) return fail(std::move(saved).error());
  return restored;
}

Result<VoiceStatusView, std::string> compute_voice_status(const stdfs::path& root, const Ledger& ledger) {
  const auto root_text = root_text_of(root);
  std::optional<stdfs::path> pak;
  // A recorded pak is preferred because the pack's manifest chose its name; the default path
  // serves when nothing is installed.
  for (const auto& e : ledger.entries) {
    if (ledger::entry_of_install(e, ledger_key, root_text) && stdfs::path(e.path).extension() == ".pak") {
      pak = stdfs::path(e.path);
      break;
    }
  }
  if (!pak) pak = voice_game_path(root, default_pak_relative);
  const auto loose = voice_game_path(root, loose_relative);
  RIDOD_TRY_VOID(ledger::check_path_inside_install_root(root_text, ledger::path_text(*pak)));
  RIDOD_TRY_VOID(ledger::check_path_inside_install_root(root_text, ledger::path_text(loose)));
  VoiceStatusView view;
  view.foreign = classify_present_voice_pak(ledger, root, *pak, loose);
  for (const auto& d : ledger.created_dirs) {
    // An uncommitted folder belongs to an install that did not get as far as the move, so it is
    // not shown as installed.
    if (ledger::dir_of_install(d, ledger_key, root_text) && d.committed) {
      view.installed = VoiceInstalledView{d.version, d.files, d.bytes};
      break;
    }
  }
  if (auto stock = locate_stock_voice_pak(ledger, root, *pak, view.foreign)) {
    if (auto status = platform::metadata_follow(*stock)) view.pak_original = status->size;
  }
  // Recorded files that changed settle it. Otherwise a recorded install also needs its stub
  // unchanged in the pak's place and the loose folder present as a real folder, not as a link;
  // without a recorded install `drift` is left as it was.
  if (ledger::detect_install_drift(ledger, ledger_key, root_text) > 0) {
    view.drift = true;
  } else if (ledger::ledger_has_install(ledger, ledger_key, root_text)) {
    if (ledger_file_still_written(ledger, root, *pak)) {
      auto status = platform::metadata_no_follow(loose);
      view.drift = !status || !status->is_directory();
    } else {
      view.drift = true;
    }
  }
  return view;
}

// Absent parts are written as null and not left out, so the page finds the same four keys in every
// answer.
json::Value voice_status_value(const VoiceStatusView& view) {
  json::Object o;
  if (view.installed) {
    json::Object installed;
    installed.insert_or_assign("version", json::Value(view.installed->version));
    installed.insert_or_assign("files", json::Value(view.installed->files));
    installed.insert_or_assign("bytes", json::Value(view.installed->bytes));
    o.insert_or_assign("installed", json::Value(std::move(installed)));
  } else {
    o.insert_or_assign("installed", json::Value(nullptr));
  }
  o.insert_or_assign("drift", json::Value(view.drift));
  if (view.foreign == VoicePakClass::none) {
    o.insert_or_assign("foreign", json::Value(nullptr));
  } else {
    o.insert_or_assign("foreign", json::Value(voice_pak_class_text(view.foreign)));
  }
  if (view.pak_original) {
    json::Object original;
    original.insert_or_assign("size", json::Value(*view.pak_original));
    o.insert_or_assign("pakOriginal", json::Value(std::move(original)));
  } else {
    o.insert_or_assign("pakOriginal", json::Value(nullptr));
  }
  return json::Value(std::move(o));
}

Result<void, std::string> install_voice_command(const VoiceFolders& folders, const VoiceInstallRequest& request,
                                                const VoiceProgressSink& progress) {
  // Held to the end of the command, so no other holder of this lock changes game files or the
  // ledger between the reading and the last save.
  auto guard = async::lock_game_file_operations();
  auto root = resolve_voice_install_root(request.install_path, "aion2_voice_install");
  if (!root) return fail(std::move(root).error());
  RIDOD_TRY_VOID(check_voice_game_not_running(*root));
  auto ledger = read_voice_ledger(folders.ledger, ledger::DamagedLedger::set_aside);
  if (!ledger) return fail(std::move(ledger).error());
  // Measured before an old install is undone, so space which that would free is not counted.
  const auto free = free_bytes_for_path(*root);
  VoiceProgressReporter reporter(progress);
  return install_voice_pack(folders, *root, *ledger, free, request, reporter);
}

Result<VoiceStatusView, std::string> voice_status_command(const VoiceFolders& folders, std::string_view install_path) {
  auto guard = async::lock_game_file_operations();
  auto root = resolve_voice_install_root(install_path, "aion2_voice_status");
  if (!root) return fail(std::move(root).error());
  // Status passes `leave` for a damaged ledger, while install and restore, which go on to save
  // one, pass `set_aside`.
  auto ledger = read_voice_ledger(folders.ledger, ledger::DamagedLedger::leave);
  if (!ledger) return fail(std::move(ledger).error());
  return compute_voice_status(*root, *ledger);
}

Result<RestoreResultView, std::string> voice_restore_command(const VoiceFolders& folders,
                                                             std::string_view install_path) {
  auto guard = async::lock_game_file_operations();
  auto root = resolve_voice_install_root(install_path, "aion2_voice_restore");
  if (!root) return fail(std::move(root).error());
  RIDOD_TRY_VOID(check_voice_game_not_running(*root));
  auto ledger = read_voice_ledger(folders.ledger, ledger::DamagedLedger::set_aside);
  if (!ledger) return fail(std::move(ledger).error());
  // With nothing recorded the answer is an empty result, and the ledger is not written.
  if (!ledger::ledger_has_install(*ledger, ledger_key, root_text_of(*root))) return RestoreResultView{};
  return restore_voice_pack(*root, *ledger, folders.ledger);
}

}  // namespace ridod::aion2_voice

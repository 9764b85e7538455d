/*
 * Renames a save slot by adding a generation whose manifest has a new second string, leaving the
 * current generation's files as they are. Planning reduces the slot to numbers and digests; the
 * job checks the slot against that plan before and after the protection snapshot, then stages,
 * records and commits the new generation and reads it back. The staging folder's identity,
 * recorded before the commit, is what later tells this rename's folder from another. If a recorded
 * job stopped midway, the settling function decides from the folders on disk whether it is done,
 * interrupted or still pending.
 */
#include "blocks/saves/local/slot_rename.hpp"

#include <limits>
#include <system_error>
#include <vector>

#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/unicode.hpp"
#include "platform/fs.hpp"
#include "platform/held_folder.hpp"
#include "platform/system.hpp"
#include "saves/snapshot/save_profiles.hpp"
#include "saves/store/blob_set_writer.hpp"
#include "saves/store/slot_scan.hpp"

namespace ridod::blocks::saves_local {

namespace {

namespace stdfs = std::filesystem;
using saves::SaveError;
using E = saves::SaveErrorKind;

SaveError integrity(std::string detail) { return SaveError::of(E::integrity, std::move(detail)); }
SaveError changed(std::string detail) { return SaveError::of(E::source_changed, std::move(detail)); }

// Only an io failure that carries its system error keeps it; every other scan failure becomes
// "unavailable" with the scan's detail.
SaveError from_scan(const saves::SlotScanFailure& failure) {
  if (failure.kind == saves::SlotScanFailureKind::io && failure.io) return SaveError::of_io(*failure.io, failure.detail);
  return SaveError::of(E::unavailable, failure.detail);
}

// Low byte first: 300 (0x12C) becomes 2C 01 00 00.
std::string le32(std::size_t value) {
  std::string out(4, '\0');
  for (int k = 0; k < 4; ++k) out[static_cast<std::size_t>(k)] = static_cast<char>((value >> (8 * k)) & 0xFF);
  return out;
}

// The slot folder of a relative path of exactly three plain names.
saves::SaveResult<stdfs::path> join_slot(const stdfs::path& saves_folder, const stdfs::path& relative) {
  std::size_t parts = 0;
  for (const auto& part : relative) {
    const std::string name = part.string();
    // A trailing slash yields an empty last part and an absolute path a root part, so both are
    // refused here. The backslash is tested by hand because some platforms allow it inside a name.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos)
      return fail(integrity("slot path is not three plain names"));
    ++parts;
  }
  if (parts != 3 || relative.is_absolute()) return fail(integrity("slot path is not three plain names"));
  return saves_folder / relative;
}

saves::SaveResult<saves::SlotFolderRecord> read_slot(const stdfs::path& slot_folder) {
  // The chain is checked before anything is listed. An unsafe chain is an integrity error, while a
  // missing folder is merely unavailable.
  switch (fs::check_path_chain_plain_dirs(slot_folder)) {
    case fs::PathChainState::unsafe: return fail(integrity("slot folder unsafe"));
    case fs::PathChainState::incomplete: return fail(SaveError::of(E::unavailable, "slot folder missing"));
    case fs::PathChainState::complete: break;
  }
  std::uint64_t budget = 4096;
  auto scan = saves::scan_save_folder_entries(slot_folder, &budget, 256);
  if (!scan) return fail(from_scan(scan.error()));
  // A scan can succeed and still hold something other than a slot record; that counts as
  // unavailable.
  auto* record = std::get_if<saves::SlotFolderRecord>(&*scan);
  if (record == nullptr) return fail(SaveError::of(E::unavailable, "no usable generation"));
  return std::move(*record);
}

// The name starts with the slot folder's own name, as in "slot/v7/0", so it must be resolved
// against the slot's parent, as both hashing loops do.
std::string blob_name(const stdfs::path& slot_folder, std::uint64_t generation, std::size_t index) {
  return slot_folder.filename().string() + "/v" + std::to_string(generation) + "/" + std::to_string(index);
}

// An identity that cannot be read counts as different, so no caller removes a folder it could not
// recognise.
bool same_id(const stdfs::path& folder, const saves::DirectoryId& id) {
  auto now = saves::read_directory_id(folder);
  return now && *now == id;
}

}  // namespace

// Splits the manifest into its strings, replaces the second and writes all of them back in order.
// The same input must give the same bytes each time, since the plan keeps only the digest and the
// job builds the manifest anew. With "Newer" as display, the second entry becomes 05 00 00 00
// followed by the text.
saves::SaveResult<std::string> rewrite_manifest_display(std::string_view manifest, std::string_view display) {
  std::vector<std::string> strings;
  std::size_t cursor = 0;
  while (cursor < manifest.size()) {
    if (strings.size() == max_manifest_strings) return fail(integrity("manifest holds more than 66 strings"));
    auto next = saves::read_manifest_string(manifest, cursor);
    if (!next) return fail(integrity("manifest string truncated or not UTF-8"));
    strings.push_back(std::move(*next));
  }
  if (strings.size() < 2) return fail(integrity("manifest holds fewer than 2 strings"));
  strings[1] = std::string(display);
  std::string out;
  for (const auto& text : strings) {
    out += le32(text.size());
    out += text;
    // The four length bytes of each string count towards the limit too.
    if (out.size() > max_renamed_manifest_bytes) return fail(integrity("renamed manifest over 65536 bytes"));
  }
  return out;
}

saves::SaveResult<saves::Rename> plan_slot_rename(const stdfs::path& saves_folder, const stdfs::path& slot_folder,
                                                  std::string_view display) {
  // Purely lexical, with no look at the disk. Equal paths give ".", which passes the next test but
  // is refused by join_slot.
  const stdfs::path relative = slot_folder.lexically_relative(saves_folder);
  if (relative.empty() || *relative.begin() == "..") return fail(SaveError::of(E::unavailable, "slot outside saves"));
  if (!saves::is_valid_profile_label(display)) return fail(integrity("display name"));
  // Called for its check alone; the plan stores the relative path.
  RIDOD_TRY(join_slot(saves_folder, relative));
  const saves::SlotFolderRecord slot = RIDOD_TRY(read_slot(slot_folder));
  if (slot.label == display) return fail(SaveError::of(E::unavailable, "the slot already has this name"));
  if (slot.highest_number == std::numeric_limits<std::uint64_t>::max()) return fail(integrity("no next generation"));
  std::uint64_t total = 0;
  for (const auto size : slot.blob_sizes) {
    // Written as a subtraction so the sum cannot overflow: total never exceeds the limit. With 500
    // MiB counted, 12 MiB are left and a 13 MiB blob is refused.
    if (size > max_renamed_slot_bytes - total) return fail(integrity("slot files over 512 MiB"));
    total += size;
  }
  saves::Rename plan;
  plan.relative = relative;
  plan.version = slot.generation;
  // Counted from the highest number, not from the generation read: with generation 7 and highest
  // number 9 the next is 10.
  plan.next = slot.highest_number + 1;
  plan.before = crypto::sha256_hex(slot.manifest);
  plan.after = crypto::sha256_hex(RIDOD_TRY(rewrite_manifest_display(slot.manifest, display)));
  for (std::size_t i = 0; i < slot.blob_sizes.size(); ++i) {
    auto digest = saves::hash_save_file(slot_folder.parent_path(), blob_name(slot_folder, slot.generation, i),
                                        saves::SaveWalkMode::gta6_slots);
    if (!digest) return fail(SaveError::of_tree(std::move(digest).error()));
    plan.blobs.push_back(std::move(*digest));
  }
  if (slot.count_checked) plan.expect_blob_count = true;
  plan.display = std::string(display);
  return plan;
}

saves::SaveResult<stdfs::path> check_rename_slot(const saves::Rename& plan, const stdfs::path& saves_folder,
                                                 const saves::CurrencyCheck& revalidate) {
  if (revalidate) RIDOD_TRY_VOID(revalidate());
  const stdfs::path slot_folder = RIDOD_TRY(join_slot(saves_folder, plan.relative));
  const saves::SlotFolderRecord slot = RIDOD_TRY(read_slot(slot_folder));
  // Comparing the highest number as well notices a generation that appeared since planning even
  // when the one read is still the same.
  if (slot.generation != plan.version || slot.highest_number + 1 != plan.next ||
      crypto::sha256_hex(slot.manifest) != plan.before || !saves::is_valid_profile_label(plan.display))
    return fail(changed("the slot is not the planned one"));
  return slot_folder;
}

// Compares what is now on disk with the plan: manifest by digest, then blob count, then each blob
// at its index.
saves::SaveResult<void> verify_new_version(const saves::Rename& plan, const stdfs::path& slot_folder) {
  auto loaded = saves::load_save_snapshot_entries(slot_folder, plan.next, 0);
  if (!loaded) return fail(from_scan(loaded.error()));
  if (!*loaded) return fail(integrity("the new generation does not read"));
  const saves::SlotFolderRecord& record = (*loaded)->record;
  if (crypto::sha256_hex(record.manifest) != plan.after) return fail(integrity("new manifest differs"));
  if (record.blob_sizes.size() != plan.blobs.size()) return fail(integrity("new blob count differs"));
  if (plan.expects_blob_count() && !record.count_checked) return fail(integrity("new generation without a count"));
  for (std::size_t i = 0; i < plan.blobs.size(); ++i) {
    auto digest = saves::hash_save_file(slot_folder.parent_path(), blob_name(slot_folder, plan.next, i),
                                        saves::SaveWalkMode::gta6_slots);
    if (!digest) return fail(SaveError::of_tree(std::move(digest).error()));
    if (!(*digest == plan.blobs[i])) return fail(integrity("new blob differs"));
  }
  return ok;
}

RenameResult settle_interrupted_rename(const saves::Rename& plan, const stdfs::path& saves_folder) {
  auto slot = join_slot(saves_folder, plan.relative);
  if (!slot) return RenameResult::recovery_pending;
  const stdfs::path committed = saves::generation_folder(*slot, plan.next);
  auto id = saves::read_directory_id(committed);
  // Either the folder is ours, or something may be there whose identity cannot be read. Neither
  // may be called interrupted, so the contents decide between done and pending.
  if ((id && plan.stage_id && *id == *plan.stage_id) || (!id && !id.error().is_not_found()))
    return verify_new_version(plan, *slot) ? RenameResult::done : RenameResult::recovery_pending;
  // A drive that numbers its folders as it meets them (exFAT through
  // exfat-fuse) gives the committed folder another number after a restart:
  // a new generation that reads exactly as planned (its manifest and every
  // blob by digest) is the rename done, whatever its number.
  if (id && verify_new_version(plan, *slot)) return RenameResult::done;
  if (plan.stage_id) {
    const stdfs::path staging = saves::staging_generation_folder(*slot, plan.next);
    // Staging is removed only when its identity is the recorded one; another folder under that
    // name is left alone.
    if (same_id(staging, *plan.stage_id) && !platform::remove_tree(staging)) return RenameResult::recovery_pending;
  }
  return RenameResult::interrupted;
}

saves::SaveResult<RenameResult> rename_gta6_save(const RenameJob& job) {
  RIDOD_TRY(check_rename_slot(job.plan, job.saves_folder, job.revalidate));
  if (!job.protect) return fail(integrity("no protection snapshot"));
  RIDOD_TRY_VOID(job.protect());
  // Checked a second time because the slot or the page may have changed while the protection
  // snapshot was taken.
  const stdfs::path slot_folder = RIDOD_TRY(check_rename_slot(job.plan, job.saves_folder, job.revalidate));
  auto current = saves::load_save_snapshot_entries(slot_folder, job.plan.version, 0);
  if (!current || !*current) return fail(integrity("current manifest unreadable"));
  // The check above returned only the path, so the manifest is read again, and its digest ties
  // these bytes to the plan before they are rewritten.
  if (crypto::sha256_hex((*current)->record.manifest) != job.plan.before) return fail(changed("manifest changed"));
  const std::string manifest = RIDOD_TRY(rewrite_manifest_display((*current)->record.manifest, job.plan.display));
  if (crypto::sha256_hex(manifest) != job.plan.after) return fail(changed("renamed manifest differs from the plan"));
  if (job.plan.blobs.size() > std::numeric_limits<std::uint32_t>::max()) return fail(integrity("too many blobs"));

  const stdfs::path staging = saves::staging_generation_folder(slot_folder, job.plan.next);
  if (auto made = platform::make_directory(staging); !made) return fail(SaveError::of_io(made.error(), "staging"));
  // Held from its first look to the end, through its move to the new
  // generation's name: the identity compared below stays its own on a
  // drive that numbers only what something holds.
  const auto staging_kept = platform::KeptEntry::hold(staging);
  auto id = saves::read_directory_id(staging);
  if (!id) {
    (void)platform::remove_tree(staging);
    return fail(SaveError::of_io(id.error(), "staging identity"));
  }
  platform::crash_point(crash_rename_stage_made);
  // The identity exists only once the folder does, and must be recorded before the commit;
  // otherwise a stop in between would leave settling without an identity to compare.
  saves::Rename recorded = job.plan;
  recorded.stage_id = *id;
  if (!job.record || !job.record(recorded)) {
    (void)platform::remove_tree(staging);
    return fail(SaveError::of(E::unavailable, "the plan could not be recorded"));
  }
  platform::crash_point(crash_rename_recorded);
  auto written = saves::write_and_commit_save_snapshot(saves::BlobSetCommit{recorded, slot_folder, manifest, job.revalidate});
  // After a successful commit the new generation is in place, so a failed read-back is reported as
  // pending, not as an error.
  if (written) return verify_new_version(recorded, slot_folder) ? RenameResult::done : RenameResult::recovery_pending;
  // The commit reported failure, yet our folder already bears the new generation's name: the move
  // happened, so the outcome is left to recovery.
  if (same_id(saves::generation_folder(slot_folder, recorded.next), *id)) return RenameResult::recovery_pending;
  std::error_code ec;
  // symlink_status looks at the entry itself, not at a link's target. If our staging folder cannot
  // be removed, the rename stays pending.
  if (stdfs::exists(stdfs::symlink_status(staging, ec)) && same_id(staging, *id) && !platform::remove_tree(staging))
    return RenameResult::recovery_pending;
  return fail(std::move(written).error());
}

}  // namespace ridod::blocks::saves_local

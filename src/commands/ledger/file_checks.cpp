/*
 * Holds the file checks and careful file operations that the ledger code builds on. Checks read
 * metadata first and hash content just where size alone cannot decide. Backups are written through
 * a temporary sibling and a rename, so a reader finds the old file or the complete new one.
 * settle_lost_ledger_backup joins these parts for one entry and adds its outcome to a
 * RestoreResultView, which write_restore_result turns into JSON.
 */
#include "commands/ledger/file_checks.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/crypto/sha256.hpp"
#include "core/text/path_text.hpp"
#include "core/text/unicode.hpp"

namespace ridod::ledger {

namespace stdfs = std::filesystem;

std::string path_text(const stdfs::path& path) { return text::lossy_utf8(path.native()); }

// Tests whether metadata can be had and does not open the file. Missing and inaccessible both give
// false; use probe_path_kind where the two must be told apart.
bool path_readable(const stdfs::path& path) { return static_cast<bool>(platform::metadata_follow(path)); }

bool is_blank_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string path_failure(std::string_view prefix, const stdfs::path& path, const IoError& error) {
  return std::string(prefix) + path_text(path) + ": " + error.display();
}

std::optional<std::int64_t> mtime_millis(std::chrono::system_clock::time_point time) {
  // Floor, not truncation, keeps times just before the epoch negative: -500 microseconds becomes
  // -1 and is refused, where truncation would give 0. 1500 microseconds becomes 1.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
  if (ms < 0) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

// Walks the path part by part below the root and refuses a link at each step, because a link in
// the middle could lead outside although the text of the path looks right. The answer holds for
// the moment of the check.
Result<void, std::string> check_path_inside_install_root(std::string_view root, std::string_view path) {
  auto relative = text::relative_path_under_root(root, path);
  if (!relative) return fail(std::string(path_outside_root_text));
  stdfs::path current{std::string(root)};
  for (const auto& part : *relative) {
    const auto name = part.native();
    // A rooted part would make the append below replace the path built so far, and ".." would
    // climb out of it, so both are refused before the disk is asked.
    if (name.empty() || name == "." || name == ".." || part.has_root_name() || part.has_root_directory() ||
        name.find('/') != std::string::npos) {
      return fail(std::string(path_unsafe_text));
    }
    current /= part;
    auto status = platform::metadata_no_follow(current);
    if (!status) {
      // A part that does not exist yet is fine, as the file may still have to be created. The walk
      // goes on so that the names of the remaining parts are tested too.
      if (status.error().is_not_found()) continue;
      return fail(std::string(path_read_failed_prefix) + status.error().display());
    }
    if (status->is_link_or_reparse()) return fail(std::string(path_has_link_text));
  }
  return ok;
}

Result<PathProbe, std::string> probe_path_kind(const stdfs::path& path) {
  auto status = platform::metadata_follow(path);
  if (status) return PathProbe(std::move(*status));
  if (status.error().is_not_found()) return PathProbe(PathMissing{});
  return fail(path_failure(file_read_failed_prefix, path, status.error()));
}

// Gives false for a file that cannot be read and for an empty list, so false does not prove that
// the content differs.
bool file_matches_any_digest(const stdfs::path& path, const std::vector<Fp>& digests) {
  auto status = platform::metadata_follow(path);
  if (!status) return false;
  const bool size_known =
      std::any_of(digests.begin(), digests.end(), [&](const Fp& fp) { return fp.size == status->size; });
  // Cheap way out: with known sizes of 100 and 200, a file of 150 bytes is not hashed. Size is
  // compared again afterwards, because the file may have changed between the two reads.
  if (!size_known) return false;
  auto fp = fingerprint_file(path);
  if (!fp) return false;
  return std::any_of(digests.begin(), digests.end(), [&](const Fp& d) { return d.size == fp->size && d.sum == fp->sum; });
}

// Unlike file_matches_any_digest it reports a read failure as an error. Digests are compared as
// text, so the list must use the same letter case as finish_hex. An empty list gives false without
// opening the file.
Result<bool, std::string> file_sha256_in_list(const stdfs::path& path, const std::vector<std::string>& digests) {
  if (digests.empty()) return false;
  auto file = platform::File::open(path, {.mode = platform::OpenMode::read});
  if (!file) return fail(path_failure(file_read_failed_prefix, path, file.error()));
  crypto::Sha256 sha;
  std::vector<std::byte> buffer(65536);
  for (;;) {
    auto got = file->read(buffer);
    if (!got) return fail(path_failure(file_read_failed_prefix, path, got.error()));
    if (*got == 0) break;
    sha.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer.data()), *got));
  }
  const auto hex = sha.finish_hex();
  return std::find(digests.begin(), digests.end(), hex) != digests.end();
}

Result<void, IoError> clear_readonly_attribute(const stdfs::path& path) {
  auto status = platform::metadata_follow(path);
  // A file whose metadata cannot be read is left to the operation that follows, which reports the
  // real error.
  if (!status) return ok;
  if (!status->read_only) return ok;
  return platform::set_read_only(path, false);
}

// Shows at most five names, while count is the full number: seven names with count 7 give five
// names and then "等 7 个". With no names the list and the count are left out.
std::string format_file_list_message(const std::vector<std::string>& names, std::uint64_t count,
                                     std::string_view note) {
  std::string joined;
  for (std::size_t i = 0; i < names.size() && i < 5; ++i) {
    if (i > 0) joined += "、";
    joined += names[i];
  }
  std::string out(needs_repair_lead_text);
  if (joined.empty()) return out + std::string(note);
  out += "（" + joined;
  if (count > 5) out += "等 " + std::to_string(count) + " 个";
  out += "）";
  out += note;
  return out;
}

stdfs::path with_suffix(const stdfs::path& path, std::string_view suffix) {
  return stdfs::path(path.native() + std::string(suffix));
}

stdfs::path bak_sibling_path(const stdfs::path& path) {
  const auto name = text::lossy_utf8(path.filename().native());
  // Appends to the full name and does not replace the extension, so "a.pak" and "a.txt" get
  // different backups, "a.pak.bak" and "a.txt.bak".
  return path.parent_path() / (name + ".bak");
}

bool is_expected_backup_path(std::string_view target, std::string_view backup) {
  const stdfs::path t{std::string(target)};
  const stdfs::path b{std::string(backup)};
  const auto name = text::lossy_utf8(t.filename().native());
  const stdfs::path bak = t.parent_path() / (name.empty() ? std::string() : name + ".bak");
  // A path without a file name, such as one ending in a separator, has no ".bak" form, so just the
  // suffix form below can match.
  if (!name.empty() && b.compare(bak) == 0) return true;
  return b.compare(with_suffix(t, ".ridod-orig")) == 0;
}

// The temporary file lies beside the target so that the rename stays within one folder. If copying
// or renaming fails, the target keeps its content and the temporary file is removed, though a
// read-only mark on the target may already be cleared.
Result<void, IoError> replace_file_via_tmp_sibling(const stdfs::path& source, const stdfs::path& target) {
  const auto temporary = with_suffix(target, ".tmp");
  {
    auto in = platform::File::open(source, {.mode = platform::OpenMode::read});
    if (!in) return fail(std::move(in).error());
    auto out = platform::File::open(temporary, {.mode = platform::OpenMode::write_truncate, .no_follow = true});
    if (!out) return fail(std::move(out).error());
    std::vector<std::byte> buffer(fingerprint_block_size);
    auto copied = [&]() -> Result<void, IoError> {
      for (;;) {
        auto got = in->read(buffer);
        if (!got) return fail(std::move(got).error());
        if (*got == 0) break;
        RIDOD_TRY_VOID(out->write_all(std::span<const std::byte>(buffer.data(), *got)));
      }
      // Flushed before the rename: after a power cut the target is never
      // a name for an empty or partial copy.
      RIDOD_TRY_VOID(out->sync());
      // Closing is part of the copy: an error reported here stops the rename like a failed write.
      return out->close();
    }();
    if (!copied) {
      (void)platform::remove_file(temporary);
      return fail(std::move(copied).error());
    }
  }
  (void)clear_readonly_attribute(target);
  // The move flushes the folder afterwards.
  auto moved = platform::rename_replace(temporary, target);
  if (!moved) {
    (void)platform::remove_file(temporary);
    return fail(std::move(moved).error());
  }
  return ok;
}

Result<void, std::string> copy_file_to_backup(const stdfs::path& source, const stdfs::path& backup) {
  auto copied = replace_file_via_tmp_sibling(source, backup);
  if (!copied) return fail(path_failure(backup_copy_failed_prefix, source, copied.error()));
  return ok;
}

// Looks at the path without following links, so a link that has taken the folder's place is
// removed itself and its destination is left alone. A missing folder counts as done.
Result<void, std::string> remove_created_directory(const stdfs::path& folder) {
  auto status = platform::metadata_no_follow(folder);
  if (!status) {
    if (status.error().is_not_found()) return ok;
    return fail(std::string(created_dir_read_failed_prefix) + status.error().display());
  }
  if (status->is_directory()) {
    auto removed = platform::remove_tree(folder);
    if (!removed) return fail(path_failure(created_dir_remove_failed_prefix, folder, removed.error()));
    return ok;
  }
  auto removed = platform::remove_file(folder);
  if (!removed) return fail(path_failure(created_dir_remove_failed_prefix, folder, removed.error()));
  return ok;
}

Result<void, std::string> delete_ledger_backup(const stdfs::path& backup) {
  (void)clear_readonly_attribute(backup);
  auto removed = platform::remove_file(backup);
  if (!removed) return fail(std::string(backup_delete_failed_prefix) + removed.error().display());
  return ok;
}

void record_relative_path_under_root(RestoreResultView& report, std::string_view root, std::string_view path) {
  // Counted even when no name can be shown, so needs_repair may be larger than the list of files.
  report.needs_repair += 1;
  auto relative = text::relative_path_under_root(root, path);
  if (!relative || relative->empty()) return;
  auto shown = text::lossy_utf8(relative->generic_string());
  std::replace(shown.begin(), shown.end(), '\\', '/');
  report.needs_repair_files.push_back(std::move(shown));
}

// Climbs from the file's folder and stops at the first one that cannot be removed, which includes
// one that is not empty. For root "/g" and file "/g/a/b/f" it tries "/g/a/b", then "/g/a", and
// stops at "/g".
void prune_empty_parents_to_root(const stdfs::path& file, std::string_view root) {
  auto folder = file.parent_path();
  while (!folder.empty()) {
    const auto shown = path_text(folder);
    if (!text::relative_path_under_root(root, shown)) return;
    if (text::paths_equal_normalized(shown, root)) return;
    if (!platform::remove_directory(folder)) return;
    const auto parent = folder.parent_path();
    // The parent of a file system root is that root itself, so without this test the loop would
    // not end there.
    if (parent == folder) return;
    folder = parent;
  }
}

// Settles an entry whose backup cannot be used for a restore, judging by what the target holds
// now. The report is changed after both deletions have gone through, so a returned error leaves it
// as it was.
Result<void, std::string> settle_lost_ledger_backup(const Entry& entry, std::string_view root,
                                                    const stdfs::path& target, const stdfs::path& backup,
                                                    RestoreResultView& report) {
  enum class Outcome { needs_repair, original_in_place, kept };
  Outcome outcome = Outcome::kept;
  auto probe = probe_path_kind(target);
  if (!probe) return fail(std::move(probe).error());
  if (std::holds_alternative<PathMissing>(*probe)) {
    outcome = Outcome::needs_repair;
  } else {
    auto official = file_sha256_in_list(target, entry.official);
    if (!official) return fail(std::move(official).error());
    // The official digest is tested before our own, so a file that is already the original is not
    // deleted even if it also equals what was written.
    if (*official) {
      // Content that is neither official nor ours keeps the initial outcome, kept, and is not
      // touched.
      outcome = Outcome::original_in_place;
    } else if (entry.written && file_matches_any_digest(target, {*entry.written})) {
      (void)clear_readonly_attribute(target);
      auto removed = platform::remove_file(target);
      if (!removed) return fail(path_failure(file_delete_failed_prefix, target, removed.error()));
      // The file is now missing, so if deleting the backup fails, a second run finds no target and
      // reaches the same outcome.
      outcome = Outcome::needs_repair;
    }
  }
  (void)clear_readonly_attribute(backup);
  auto removed = platform::remove_file(backup);
  // A backup that is already gone is the expected case here and not an error.
  if (!removed && !removed.error().is_not_found()) {
    return fail(std::string(backup_delete_failed_prefix) + removed.error().display());
  }
  switch (outcome) {
    case Outcome::original_in_place:
      report.restored += 1;
      break;
    case Outcome::kept:
      report.kept += 1;
      break;
    case Outcome::needs_repair:
      record_relative_path_under_root(report, root, path_text(target));
      break;
  }
  return ok;
}

json::Value write_restore_result(const RestoreResultView& result) {
  json::Object out;
  out.insert_or_assign("restored", json::Value(result.restored));
  out.insert_or_assign("removed", json::Value(result.removed));
  out.insert_or_assign("kept", json::Value(result.kept));
  out.insert_or_assign("stale", json::Value(result.stale));
  out.insert_or_assign("needsRepair", json::Value(result.needs_repair));
  json::Array files;
  for (const auto& f : result.needs_repair_files) files.emplace_back(f);
  out.insert_or_assign("needsRepairFiles", json::Value(std::move(files)));
  return json::Value(std::move(out));
}

}  // namespace ridod::ledger

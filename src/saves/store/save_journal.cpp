/*
 * Reads, writes, matches and retires the restore journal, and derives where its work folder lies.
 * The functions that need the content on disk get it through read_save_journal, so whatever they
 * act on has passed the same size, form and key checks. That read has three outcomes: a journal,
 * an empty optional for an absent file, and an error for damage. The work folder's path is not a
 * journal field; it is computed from targets, journal path and operation id, so a later call finds
 * the folder only with the same three values.
 */
#include "saves/store/save_journal.hpp"

#include <algorithm>

#include "content_rules/identifier_rules.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::saves {

namespace {

namespace stdfs = std::filesystem;
using E = SaveErrorKind;

SaveError journal_integrity(std::string detail) { return SaveError::of(E::integrity, std::move(detail)); }

// An "A" fails as surely as a "g", so an id has one spelling and can be compared as plain text, as
// finish_save_journal does.
bool journal_is_lower_hex_of_length(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A key is joined to a folder path ("original" / key), so it must stay one name: "a/b" is refused
// here even where it would pass as a relative path.
bool journal_is_one_portable_segment(std::string_view key) {
  return key.find('/') == std::string_view::npos && content_rules::is_portable_relative_path(key);
}

// Paths compared by their components, so separators do not matter.
bool journal_same_path(const stdfs::path& a, const stdfs::path& b) {
  return a.lexically_normal().relative_path() == b.lexically_normal().relative_path() &&
         a.is_absolute() == b.is_absolute();
}

}  // namespace

const json::RecordForm<Journal>& json_record(json::Tag<Journal>) {
  // A journal without rolledBack reads as false there, so it still counts as pending unless
  // committed is set.
  static const auto declared = json::RecordForm<Journal>("Journal", json::Casing::camel, json::UnknownKeys::refuse)
                                   .field("operation_id", &Journal::operation_id)
                                   .field("targets", &Journal::targets)
                                   .field("before", &Journal::before)
                                   .field("after", &Journal::after)
                                   .field("committed", &Journal::committed)
                                   .field("rolled_back", &Journal::rolled_back, json::FieldOptions{.defaulted = true});
  return declared;
}

bool is_lower_hex_32(std::string_view text) { return journal_is_lower_hex_of_length(text, 32); }

// Only the path's text is judged, from the last name upward; the disk is not looked at.
// ".../sp/<24 digits>/p/<32 digits>" passes. A trailing separator leaves an empty last name, which
// fails the length test.
bool is_vantle_profile_folder(const stdfs::path& folder) {
  const stdfs::path f = folder.lexically_normal();
  const stdfs::path p = f.parent_path();
  const stdfs::path owner = p.parent_path();
  const stdfs::path sp = owner.parent_path();
  return is_lower_hex_32(f.filename().string()) && p.filename() == "p" &&
         journal_is_lower_hex_of_length(owner.filename().string(), 24) && sp.filename() == "sp";
}

SaveResult<std::optional<Journal>> read_save_journal(const stdfs::path& path) {
  if (!path.has_parent_path() || fs::check_path_chain_plain_dirs(path.parent_path()) != fs::PathChainState::complete)
    return fail(journal_integrity("journal folder unsafe or missing"));
  // Links are not followed, so a link in the journal's place is judged as itself and fails the
  // regular-file check below.
  auto status = platform::metadata_no_follow(path);
  if (!status) {
    // Only "not found" may count as absent. Another failure here could hide an existing journal,
    // and a caller told "absent" might start a new operation over it.
    if (status.error().is_not_found()) return std::optional<Journal>();
    return fail(journal_integrity("journal metadata unreadable"));
  }
  if (!status->is_regular()) return fail(journal_integrity("journal is not a file"));
  auto file = platform::File::open(path, platform::OpenOptions{platform::OpenMode::read, true});
  if (!file) return fail(SaveError::of_io(file.error(), "open journal"));
  // One byte more than the cap tells a full file from an oversized one without asking for its
  // size: 8388608 bytes are accepted, while a longer file fills all 8388609 and is refused.
  std::string bytes(static_cast<std::size_t>(journal_cap + 1), '\0');
  auto got = file->read_full(std::as_writable_bytes(std::span(bytes)));
  if (!got) return fail(SaveError::of_io(got.error(), "read journal"));
  if (*got > journal_cap) return fail(journal_integrity("journal larger than 8 MiB"));
  bytes.resize(*got);
  auto journal = json::from_text<Journal>(bytes);
  if (!journal) return fail(journal_integrity("journal unreadable"));
  // Keys name entries of the work folder: one portable segment each.
  for (const auto* map : {&journal->before, &journal->after}) {
    for (const auto& [key, tree] : *map) {
      if (!journal_is_one_portable_segment(key)) return fail(journal_integrity("journal key is not a portable segment"));
    }
  }
  return std::optional<Journal>(std::move(*journal));
}

SaveResult<void> write_save_journal(const stdfs::path& path, const Journal& journal) {
  auto text = json::to_json_text(journal, json::Style::compact);
  if (!text) return fail(journal_integrity("journal cannot be written"));
  // Checked before the write, because read_save_journal would refuse a larger file and the
  // operation could then be neither finished nor undone from it.
  if (text->size() > journal_cap) return fail(journal_integrity("journal larger than 8 MiB"));
  if (auto written = fs::write_file_atomically(path, *text); !written)
    return fail(SaveError::of_text(written.error().display()));
  return ok;
}

SaveResult<std::optional<std::string>> peek_save_journal(const stdfs::path& path) {
  if (!path.has_parent_path()) return fail(journal_integrity("journal without a folder"));
  // The folder is checked here first because read_save_journal answers `integrity` for a missing
  // folder, while a peek takes a folder not yet created to mean no journal.
  switch (fs::check_path_chain_plain_dirs(path.parent_path())) {
    case fs::PathChainState::unsafe: return fail(journal_integrity("journal folder unsafe"));
    case fs::PathChainState::incomplete: return std::optional<std::string>();
    case fs::PathChainState::complete: break;
  }
  auto journal = RIDOD_TRY(read_save_journal(path));
  if (!journal) return std::optional<std::string>();
  return std::optional<std::string>(journal->operation_id);
}

bool journal_targets_match(const Journal& journal, const std::vector<SaveTarget>& targets) {
  // Equal sizes let one index serve both lists. Order counts: a journal of [A, B] does not match a
  // request of [B, A], and two empty lists do match.
  if (journal.targets.size() != targets.size()) return false;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!journal_same_path(stdfs::path(journal.targets[i]), targets[i].folder)) return false;
  }
  return true;
}

// Read errors are folded into "nothing pending", so an empty answer does not prove that the
// journal is absent. A caller that must tell damage from absence needs read_save_journal.
std::optional<Journal> find_pending_save_journal_for_targets(const std::vector<SaveTarget>& targets,
                                                             const stdfs::path& path) {
  auto read = read_save_journal(path);
  if (!read || !*read) return std::nullopt;
  const Journal& journal = **read;
  if (journal.committed || journal.rolled_back) return std::nullopt;
  // Reading does not check the form of the id, so it is checked here before a caller can build a
  // work folder name from it.
  if (!journal_targets_match(journal, targets) || !is_lower_hex_32(journal.operation_id)) return std::nullopt;
  return journal;
}

// Works on path text alone; the folder it names need not exist. Targets "D:/s/a" and "D:/s/b" give
// "D:/s/.ridod-save-<id>".
SaveResult<stdfs::path> resolve_save_work_folder(const std::vector<SaveTarget>& targets, const stdfs::path& journal_path,
                                                 std::string_view operation_id) {
  if (targets.empty()) return fail(journal_integrity("no save target"));
  const stdfs::path first = targets.front().folder.lexically_normal();
  // A root such as "C:/" is its own parent, so there is no place beside it for a work folder.
  if (!first.has_parent_path() || first.parent_path() == first) return fail(journal_integrity("save folder without a parent"));
  const stdfs::path parent = first.parent_path();
  for (const auto& target : targets) {
    const stdfs::path folder = target.folder.lexically_normal();
    if (!folder.has_parent_path() || !journal_same_path(folder.parent_path(), parent))
      return fail(journal_integrity("save folders in different parents"));
  }
  // The id becomes part of the name of a folder that is later removed with all its content, so
  // separators, dots or an empty text must not get through.
  if (!is_lower_hex_32(operation_id)) return fail(journal_integrity("operation id is not 32 lowercase hex digits"));
  const stdfs::path journal_folder = journal_path.parent_path();
  // Both conditions are needed: a journal kept in a profile folder whose targets lie elsewhere
  // still gets its work folder beside the targets.
  if (is_vantle_profile_folder(journal_folder) && journal_same_path(parent, journal_folder / "data" / "7952987A"))
    return journal_folder / (std::string(profile_work_folder_prefix) + std::string(operation_id));
  return parent / (std::string(work_folder_prefix) + std::string(operation_id));
}

// Can be repeated: once the journal is gone, a further call takes the first branch and succeeds
// again.
SaveResult<void> finish_save_journal(const std::vector<SaveTarget>& targets, const stdfs::path& journal_path,
                                     std::string_view operation_id) {
  auto journal = RIDOD_TRY(read_save_journal(journal_path));
  if (!journal) {
    // A finish cut off after the journal went leaves the operation's work
    // folder (the old saves) beside the targets: with no journal left it
    // belongs to nothing, and finishing again removes it.
    auto work = resolve_save_work_folder(targets, journal_path, operation_id);
    // Clean-up is best effort: an unresolved path, a missing folder or a failed removal still ends
    // in success.
    if (work && fs::check_path_chain_plain_dirs(*work) == fs::PathChainState::complete) (void)platform::remove_tree(*work);
    return ok;
  }
  // Id and targets are both compared before anything is removed, so finishing one operation cannot
  // discard the journal or the old saves of another.
  if (journal->operation_id != operation_id || !journal_targets_match(*journal, targets))
    return fail(journal_integrity("journal of another operation"));
  // A pending journal may still have to be undone from the copies in its work folder.
  if (!journal->committed && !journal->rolled_back) return fail(journal_integrity("journal still pending"));
  auto work = RIDOD_TRY(resolve_save_work_folder(targets, journal_path, operation_id));
  discard_save_journal_and_work_folder(journal_path, work);
  return ok;
}

void discard_save_journal_and_work_folder(const stdfs::path& journal_path, const stdfs::path& work_folder) {
  // If the journal cannot be removed, the work folder stays with it.
  if (!fs::remove_file_checked(journal_path)) return;
  platform::crash_point(crash_journal_removed);
  if (fs::check_path_chain_plain_dirs(work_folder) == fs::PathChainState::complete)
    (void)platform::remove_tree(work_folder);
}

// Renames the journal aside, so its usual path reads as absent again. The work folder is not
// touched, and the journal handed back is the caller's own, not read again.
SaveResult<Journal> archive_save_journal(const stdfs::path& journal_path, const Journal& journal) {
  const stdfs::path target =
      journal_path.parent_path() / (std::string(abandoned_journal_prefix) + journal.operation_id + ".json");
  auto status = platform::metadata_no_follow(target);
  // The move below replaces its target, so the name must be proved free: an existing entry and an
  // unreadable one both refuse.
  if (status || !status.error().is_not_found()) return fail(journal_integrity("abandoned journal name taken"));
  if (auto moved = fs::move_file_replace_checked(journal_path, target); !moved)
    return fail(SaveError::of_text(moved.error().display()));
  return journal;
}

bool has_original_copy_for_target(const stdfs::path& save_folder, const stdfs::path& journal_path) {
  auto read = read_save_journal(journal_path);
  if (!read || !*read) return false;
  const Journal& journal = **read;
  if (journal.targets.size() != 1 || !journal_same_path(stdfs::path(journal.targets.front()), save_folder)) return false;
  // A null tree means the folder did not exist before the operation, so there is no original copy
  // to look for.
  if (journal.before.size() != 1 || !journal.before.begin()->second) return false;
  const std::string& key = journal.before.begin()->first;
  if (!journal_is_one_portable_segment(key) || !is_lower_hex_32(journal.operation_id)) return false;
  const stdfs::path folder = save_folder.lexically_normal();
  if (!folder.has_parent_path()) return false;
  // For save folder "D:/s/a" and key "k" this is "D:/s/.ridod-save-<id>/original/k".
  const stdfs::path original =
      folder.parent_path() / (std::string(work_folder_prefix) + journal.operation_id) / "original" / key;
  return fs::check_path_chain_plain_dirs(original) == fs::PathChainState::complete;
}

SaveResult<void> move_folder_without_replace(const stdfs::path& from, const stdfs::path& to) {
  if (fs::check_path_chain_plain_dirs(from) != fs::PathChainState::complete)
    return fail(journal_integrity("source is not a plain folder"));
  // Only `incomplete` will do: `complete` means the folder already exists, and `unsafe` is refused
  // too.
  if (fs::check_path_chain_plain_dirs(to) != fs::PathChainState::incomplete)
    return fail(journal_integrity("destination exists or is unsafe"));
  // The checks above can be outdated by now; if the destination has appeared since, this rename
  // fails instead of replacing it.
  auto moved = platform::rename_no_replace(from, to);
  if (!moved) return fail(SaveError::of_io(moved.error(), "move " + from.string()));
  return ok;
}

void visit_sibling_entries(const stdfs::path& path,
                           const std::function<void(const Result<platform::DirEntry, IoError>&)>& visit) {
  const stdfs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return;
  if (fs::check_path_chain_plain_dirs(parent) != fs::PathChainState::complete) return;
  auto dir = platform::Dir::open(parent);
  if (!dir) return;
  auto stream = platform::DirStream::open(*dir);
  if (!stream) return;
  for (;;) {
    auto entry = stream->next();
    if (!entry) {
      // A listing error is handed over once and ends the walk, so a visitor that receives one has
      // seen only part of the folder. The entry for `path` itself is visited like its siblings.
      visit(Result<platform::DirEntry, IoError>(fail(entry.error())));
      return;
    }
    if (!*entry) return;
    visit(Result<platform::DirEntry, IoError>(std::move(**entry)));
  }
}

}  // namespace ridod::saves

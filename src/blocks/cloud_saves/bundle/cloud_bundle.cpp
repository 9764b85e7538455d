/*
 * Builds the one ZIP that is uploaded for a snapshot and translates save errors into backup codes.
 * build_cloud_bundle runs the steps in a fixed order, each reading what the one before left in the
 * work folder: the unpacked files, the tool's configuration, the tool's backup, then the finished
 * archive. collect_bundle_members both lists the files that travel and deletes the others from the
 * unpacked copy, so it has to finish before the tool runs over that copy. The list it fills
 * becomes the manifest the archive writer works from.
 */
#include "blocks/cloud_saves/bundle/cloud_bundle.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "blocks/cloud_saves/format/bundle_paths.hpp"
#include "blocks/cloud_saves/legacy/legacy_snapshot.hpp"
#include "blocks/cloud_saves/transfer/journal.hpp"
#include "blocks/cloud_saves/transfer/object_store.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/unicode.hpp"
#include "platform/fs.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/snapshot/snapshot_unpack.hpp"
#include "saves/tool/save_tool_answers.hpp"

namespace ridod::cloud_bundle {
namespace {

namespace stdfs = std::filesystem;
using saves::SaveError;
using E = saves::SaveErrorKind;

// Digest for members listed with size 0, the markers: there is no file behind them to hash.
constexpr std::string_view bundle_empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

SaveError bundle_invalid(std::string detail) { return SaveError::of(E::integrity, std::move(detail)); }

// Folds only A to Z, without the locale; every other byte is copied as it is, so UTF-8 names
// outside ASCII stay intact.
std::string bundle_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The tool's and the game's files in passing: renamed-away, half-written
// settings and the game's numbered temporaries.
bool is_transient_bundle_name(std::string_view name) {
  const std::string lower = bundle_lower(name);
  if (lower.ends_with(".gone") || lower.ends_with(".ini.new")) return true;
  if (lower.size() > 5 && lower.front() == 'v' && lower.ends_with(".new")) {
    // For V12.new the lowered name has 7 characters, so 7 - 5 = 2 are taken from position 1,
    // giving 12. For v1a.new this is 1a, which is not transient, and v.new already fails the size
    // test above.
    const std::string_view digits = std::string_view(lower).substr(1, lower.size() - 5);
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

bool is_skipped_bundle_folder(std::string_view name) {
  const std::string lower = bundle_lower(name);
  return lower == "logs" || lower == "temp" || lower == "cache" || lower == "overlay";
}

// Leaving a file out of the member list is not enough, because the tool backs up what lies in the
// work copy. A removal that fails therefore has to end the collection.
saves::SaveResult<void> remove_from_work_copy(const stdfs::path& path, bool folder) {
  if (folder) {
    if (auto removed = platform::remove_tree(path); !removed) return fail(SaveError::of_io(removed.error(), "remove"));
    return ok;
  }
  if (auto removed = platform::remove_file(path); !removed) return fail(SaveError::of_io(removed.error(), "remove"));
  return ok;
}

// Serves both tool runs of a bundle, first the backup and then the listing, over the same two
// folders. The handle must not be null, which build_cloud_bundle tests at its start.
saves::SaveResult<std::string> run_bundle_tool(const BundleTool& tool, saves::SaveToolMode mode,
                                               const stdfs::path& config, const stdfs::path& archive,
                                               std::string_view game_key) {
  saves::SaveToolRun run;
  run.mode = mode;
  run.config_folder = config;
  run.path = archive;
  run.game_name = saves::save_tool_game_name(game_key);
  run.host = tool.host;
  run.time_limit = tool.time_limit;
  auto output = saves::run_save_tool_process(*tool.handle, run);
  if (!output) return fail(saves::save_error_of_tool(output.error()));
  return std::move(*output);
}

// The digest the unpack measured for a file still of that size, else none.
std::optional<saves::FileDigest> bundle_measured_digest(const saves::RootTreeMap* measured,
                                                       std::string_view relative, std::uint64_t size) {
  if (measured == nullptr) return std::nullopt;
  // The first segment is the member id, the rest the path inside that member's tree: saves/a/b.sav
  // looks up saves, then a/b.sav. Where no digest is found, the caller hashes the file itself.
  const auto slash = relative.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto member = measured->find(std::string(relative.substr(0, slash)));
  if (member == measured->end() || !member->second) return std::nullopt;
  const auto file = member->second->files.find(std::string(relative.substr(slash + 1)));
  if (file == member->second->files.end() || file->second.bytes != size) return std::nullopt;
  return file->second;
}

}  // namespace

// Calls itself for each subfolder with the same source_root, so recorded paths begin with the
// member id at every depth. After a failure the list may be half filled and some files already
// deleted, so neither is fit for further use.
saves::SaveResult<void> collect_bundle_members(const stdfs::path& source_root, const stdfs::path& folder,
                                               std::vector<cloud_archive::Member>& members,
                                               const saves::RootTreeMap* measured) {
  if (!fs::refuse_link_or_reparse_path(folder)) return fail(bundle_invalid("member folder is a link"));
  // The listing is complete before the loop starts, so deleting entries inside the loop does not
  // disturb the walk.
  auto entries = platform::list_directory(folder);
  if (!entries) return fail(SaveError::of_io(entries.error(), "list a member folder"));
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& entry : *entries) {
    const stdfs::path path = folder / entry.name;
    auto status = platform::metadata_no_follow(path);
    if (!status) return fail(SaveError::of_io(status.error(), "read a member entry"));
    // One link or special file refuses the whole bundle instead of being dropped. The test comes
    // before the name rules, so a link named x.gone is refused as well.
    if (status->is_link_or_reparse() || (!status->is_directory() && !status->is_regular()))
      return fail(bundle_invalid("a link or special file in the saves"));
    const bool transient = is_transient_bundle_name(entry.name);
    std::string relative = path.lexically_relative(source_root).generic_string();
    if (!text::is_valid_utf8(relative)) return fail(bundle_invalid("a path that is not UTF-8"));
    std::replace(relative.begin(), relative.end(), '\\', '/');
    if (status->is_directory()) {
      // A dropped folder goes with all its contents and is not walked, so a link or odd path
      // inside it does not refuse the bundle.
      if (transient || is_skipped_bundle_folder(entry.name)) {
        RIDOD_TRY_VOID(remove_from_work_copy(path, true));
        continue;
      }
      RIDOD_TRY_VOID(collect_bundle_members(source_root, path, members, measured));
      continue;
    }
    auto file = platform::File::open(path, platform::OpenOptions{platform::OpenMode::read, true, false});
    if (!file) return fail(SaveError::of_io(file.error(), "open a save file"));
    std::array<std::byte, 4> head{};
    auto got = file->read_full(head);
    if (!got) return fail(SaveError::of_io(got.error(), "read a save file"));
    // Only the bytes really read count as the head: a file of two bytes is judged by two and an
    // empty one by none, not by the zeros the array started with.
    const std::string_view first(reinterpret_cast<const char*>(head.data()), *got);
    if (transient || !cloud_format::is_cloud_bundle_path_included(relative) || cloud_legacy::looks_like_executable(first)) {
      RIDOD_TRY_VOID(remove_from_work_copy(path, false));
      continue;
    }
    if (auto known = bundle_measured_digest(measured, relative, status->size)) {
      members.push_back(cloud_archive::Member{std::move(relative), known->bytes, std::move(known->sha256)});
      continue;
    }
    auto digest = cloud_transfer::digest_backup_file(path);
    if (!digest) return fail(SaveError::of_io(digest.error(), "digest a save file"));
    members.push_back(cloud_archive::Member{std::move(relative), digest->size, digest->sha256});
  }
  return ok;
}

// Meant for the time after the backup run. Any entry counts, so a stray plain file beside the game
// folder is refused too, and the single entry must then be a real folder.
saves::SaveResult<stdfs::path> find_single_tool_game_folder(const stdfs::path& archive) {
  auto entries = platform::list_directory(archive);
  if (!entries) return fail(SaveError::of_io(entries.error(), "list the tool's backup path"));
  if (entries->empty()) return fail(bundle_invalid("the tool left no backup folder"));
  if (entries->size() != 1) return fail(bundle_invalid("the tool left more than one folder"));
  const stdfs::path folder = archive / entries->front().name;
  auto status = platform::metadata_no_follow(folder);
  if (!status) return fail(SaveError::of_io(status.error(), "read the backup folder"));
  if (!status->is_directory() || !fs::refuse_link_or_reparse_path(folder))
    return fail(bundle_invalid("the backup folder is not a plain folder"));
  return folder;
}

saves::SaveResult<Bundle> build_cloud_bundle(const stdfs::path& snapshot_folder, std::string_view game_key,
                                             const std::vector<std::string>& member_ids,
                                             const stdfs::path& work_folder, const BundleTool& tool) {
  if (tool.handle == nullptr) return fail(SaveError::of(E::unavailable, "no save tool"));
  const stdfs::path source = work_folder / "source";
  const stdfs::path config = work_folder / "config";
  const stdfs::path archive = work_folder / "archive";
  const stdfs::path read = work_folder / "read";
  for (const auto& folder : {config, archive, read}) {
    if (auto made = platform::make_directories(folder); !made) return fail(SaveError::of_io(made.error(), "work folder"));
  }
  auto receipt = saves::read_snapshot_record(snapshot_folder);
  if (!receipt) return fail(bundle_invalid("the snapshot has no valid receipt"));
  // The bundle carries the members the installed version declares; a
  // snapshot recorded with other members is not this install's to send.
  const std::set<std::string> declared(member_ids.begin(), member_ids.end());
  // A repeated id shrinks the set: saves given twice leaves one entry for two ids, the sizes
  // differ and the bundle is refused.
  if (declared.empty() || declared.size() != member_ids.size()) return fail(bundle_invalid("no declared save members"));
  std::set<std::string> recorded;
  for (const auto& [id, tree] : receipt->tree) recorded.insert(id);
  if (recorded != declared) return fail(bundle_invalid("the snapshot's members are not the declared ones"));
  RIDOD_TRY_VOID(saves::unpack_snapshot_files(
      *receipt, saves::SnapshotUnpack{snapshot_folder, std::string(game_key), read, source, tool.host, tool.time_limit},
      *tool.handle));

  // The declared member ids in ascending order.
  std::vector<cloud_archive::Member> members;
  cloud_archive::MemberIds ids;
  std::vector<std::string> member_names;
  bool any_file = false;
  for (const auto& id : declared) {
    ids.insert(id);
    member_names.push_back(id);
    // Made even when the snapshot held no file for this id, so that the collection lists an empty
    // folder instead of failing on a missing one.
    if (auto made = platform::make_directories(source / id); !made) return fail(SaveError::of_io(made.error(), "member"));
    const std::size_t before = members.size();
    // The unpack has just walked "source" and proved every file's digest
    // against the receipt: those digests are taken, not measured again.
    // The archive writer checks the tool's copy of every file against them.
    RIDOD_TRY_VOID(collect_bundle_members(source, source / id, members, &receipt->tree));
    // No growth means nothing of this member may travel. The marker, storage/ for the id storage,
    // keeps the id in the manifest, and the import turns it back into an empty folder.
    if (members.size() == before) {
      members.push_back(cloud_archive::Member{id + "/", 0, std::string(bundle_empty_sha256)});
    } else {
      any_file = true;
    }
  }
  if (!any_file) return fail(SaveError::of(E::not_created, "no save file to bundle"));
  // Walking by name is not yet sorting by whole path: the walk visits folder a before file a.sav,
  // but as text saves/a.sav comes before saves/a/x, because a dot sorts below a slash.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.path < b.path; });

  auto source_text = saves::to_save_tool_path(source, tool.host);
  if (!source_text) return fail(bundle_invalid("source without a tool form"));
  saves::ToolConfigInput input{std::string(game_key), member_names, source, std::nullopt, 1, 0, tool.host, {}};
  // Puts a fixed root in place of the work folder's real location in the backup, so that the
  // import can map this root to whatever folder it restores into.
  input.redirects.push_back(saves::ToolRedirect{"backup", *source_text, std::string(cloud_archive::logical_root)});
  auto document = saves::build_ludusavi_config(input);
  if (!document) return fail(bundle_invalid("tool configuration"));
  if (auto written = fs::write_scratch_file(config / "config.yaml", *document); !written)
    return fail(SaveError::of_text(written.error().display()));

  (void)RIDOD_TRY(run_bundle_tool(tool, saves::SaveToolMode::backup, config, archive, game_key));
  const stdfs::path game_folder = RIDOD_TRY(find_single_tool_game_folder(archive));
  auto mapping = fs::read_regular_file_capped(game_folder / "mapping.yaml", cloud_archive::max_document_bytes);
  if (!mapping) return fail(bundle_invalid("the tool's mapping is unreadable"));
  const std::string listing = RIDOD_TRY(run_bundle_tool(tool, saves::SaveToolMode::backups, config, archive, game_key));
  auto names = saves::read_save_tool_backup_listing(listing, saves::save_tool_game_name(game_key));
  if (!names) return fail(bundle_invalid("the tool's listing is refused"));
  auto name = saves::single_full_backup(*names);
  if (!name) return fail(bundle_invalid("the tool did not store one full backup"));
  // The name is text from the tool's output, so it is joined through the path check instead of
  // being appended directly.
  auto tool_zip = fs::join_checked_relative_path(game_folder, *name);
  if (!tool_zip) return fail(bundle_invalid("backup name"));

  cloud_archive::Manifest manifest;
  manifest.format_version = 1;
  manifest.game_key = std::string(game_key);
  manifest.ludusavi_version = std::string(bundle_tool_version);
  manifest.logical_root = std::string(cloud_archive::logical_root);
  // Moves the list away, so members must not be read after this; ids still holds the declared set
  // for the writer.
  manifest.members = std::move(members);
  const stdfs::path output = work_folder / "backup.zip";
  // The archive's digests are taken of the file as it is written, each
  // block read back once it lands (the writer only appends), and finished
  // while the disk still flushes it; a failed flush fails the write, which
  // drops the digests with the file. The same pass takes the CRC-64 the
  // upload checks the archive with, so the upload need not read it again.
  // Should the writer write a byte again that was read, the finished file
  // is read afresh.
  std::optional<Result<cloud_transfer::MeasuredBackupFile, IoError>> measured;
  cloud_transfer::GrowingFileMeasure growing(output);
  cloud_archive::ArchiveWriteWatch watch;
  // Both callbacks hold growing and measured by reference, so these must outlive the write. The
  // first passes on how much has been written, the second ends the measurement during the flush.
  watch.written = [&](std::uint64_t size) { growing.note_written(size); };
  watch.while_flushing = [&] { measured.emplace(growing.finish()); };
  if (auto written = cloud_archive::write_backup_archive(manifest, *mapping, *tool_zip, output, ids,
                                                         saves::save_tool_game_name(game_key), watch);
      !written) {
    if (written.error() == cloud_archive::ArchiveFault::invalid) return fail(bundle_invalid("the archive is refused"));
    return fail(SaveError::of_text("the archive could not be written"));
  }
  // Without a flush callback there is no result yet, and after a rewrite the result describes old
  // bytes; either way the finished file is measured whole.
  if (!measured || watch.rewritten) measured.emplace(cloud_transfer::measure_backup_file(output));
  if (!*measured) return fail(SaveError::of_io(measured->error(), "digest the archive"));
  auto& facts = **measured;
  return Bundle{output, facts.digest.size, std::move(facts.digest.sha256), std::move(facts.verified)};
}

// Looks closer only at integrity, io and tree errors; the other kinds, not_created among them, end
// as storage unavailable.
std::string backup_code_for_save_error(const SaveError& error) {
  const auto by_io = [](const std::optional<IoError>& io) {
    if (!io) return std::string(cloud_transfer::storage_unavailable_code);
    switch (io->kind()) {
      case IoErrorKind::not_found:
      case IoErrorKind::not_a_directory:
      case IoErrorKind::invalid_data: return std::string(cloud_transfer::object_invalid_code);
      case IoErrorKind::storage_full: return std::string(cloud_transfer::disk_full_code);
      default: break;
    }
    // Reached by the kinds the switch does not name: the raw system code can still report a full
    // disk, and without one the error counts as storage unavailable.
    if (io->os_code() && (*io->os_code() == 28 || *io->os_code() == 122)) return std::string(cloud_transfer::disk_full_code);
    return std::string(cloud_transfer::storage_unavailable_code);
  };
  switch (error.kind) {
    case E::integrity: return std::string(cloud_transfer::object_invalid_code);
    case E::io: return by_io(error.io);
    case E::tree:
      // An io cause inside a tree error is sorted like a plain io error and a changed tree counts
      // as unavailable; other causes, or none, count as an invalid object.
      if (error.tree && error.tree->kind == saves::TreeErrorKind::io) return by_io(error.tree->io);
      if (error.tree && error.tree->kind == saves::TreeErrorKind::changed)
        return std::string(cloud_transfer::storage_unavailable_code);
      return std::string(cloud_transfer::object_invalid_code);
    default: break;
  }
  return std::string(cloud_transfer::storage_unavailable_code);
}

}  // namespace ridod::cloud_bundle

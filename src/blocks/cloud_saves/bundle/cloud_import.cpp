/*
 * Turns a backup archive into a local snapshot. import_archive_as_snapshot picks one of two
 * restorers by the order's kind; both fill the staging folder import-members with one subfolder
 * per member id, and the snapshot is written from there. The legacy restorer starts from a copy of
 * the live saves and replaces the slots the archive holds. The other one checks the archive,
 * extracts the tool's backup, verifies it and only then has the save tool restore it through a
 * redirect. Later steps rely on those checks, so their order matters.
 */
#include "blocks/cloud_saves/bundle/cloud_import.hpp"

#include <map>

#include "blocks/cloud_saves/bundle/save_root_entries.hpp"
#include "blocks/cloud_saves/legacy/legacy_snapshot.hpp"
#include "blocks/cloud_saves/transfer/object_store.hpp"
#include "core/base/ordered_steps.hpp"
#include "core/crypto/random_id.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/json.hpp"
#include "core/zip/reader.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "saves/snapshot/snapshot_writer.hpp"
#include "saves/tool/save_tool_answers.hpp"

namespace ridod::cloud_bundle {
namespace {

namespace stdfs = std::filesystem;

// The class decides how a failure is reported: invalid for content that does not hold up, failed
// for what could not be read or run, and io, the only one of the three that carries its cause.
ImportError import_refused(std::string detail) { return ImportError{ImportFailure::invalid, std::move(detail), std::nullopt}; }
ImportError import_unreadable(std::string detail) { return ImportError{ImportFailure::failed, std::move(detail), std::nullopt}; }
ImportError import_io(IoError error, std::string detail) { return ImportError{ImportFailure::io, std::move(detail), std::move(error)}; }

ImportError import_error_of_save(const saves::SaveError& error) {
  switch (error.kind) {
    case saves::SaveErrorKind::integrity:
    case saves::SaveErrorKind::tree: return import_refused(error.detail);
    case saves::SaveErrorKind::not_created: return ImportError{ImportFailure::empty, error.detail, std::nullopt};
    case saves::SaveErrorKind::game_running: return ImportError{ImportFailure::game_running, error.detail, std::nullopt};
    case saves::SaveErrorKind::scope_changed:
    case saves::SaveErrorKind::source_changed:
      return ImportError{ImportFailure::context_changed, error.detail, std::nullopt};
    case saves::SaveErrorKind::io:
      // An io error without its cause cannot fill import_io, so it leaves the switch and ends as
      // failed, like the kinds that have no case of their own.
      if (error.io) return import_io(*error.io, error.detail);
      break;
    default: break;
  }
  return import_unreadable(error.detail);
}

// A small entry of the archive, read whole through a cap.
ImportResult<std::string> read_import_document(const zip::ZipArchive& archive, std::string_view name) {
  auto text = cloud_archive::read_small_archive_member(archive, name);
  if (!text) return fail(import_refused("document unreadable or too large"));
  return std::move(*text);
}

ImportResult<void> extract_import_entry(const zip::ZipArchive& archive, std::size_t index, const stdfs::path& target) {
  const auto& entry = archive.entry(index);
  // The limit is one byte above the declared size, so an entry holding more than it declares is
  // not cut to a length that looks right. It fails in the read or shows in the total at the end,
  // as does an entry that is too short: 900 bytes for a declared 1000 are refused.
  auto reader = archive.open_entry(index, entry.uncompressed_size + 1);
  if (!reader) return fail(import_refused("tool backup unreadable"));
  auto out = platform::File::open(target, platform::OpenOptions{platform::OpenMode::write_new, true, false});
  if (!out) return fail(import_io(out.error(), "create the tool backup"));
  // Copies in blocks of 64 KiB, so the memory needed does not grow with the size of the backup.
  std::string buffer(65536, '\0');
  std::uint64_t total = 0;
  for (;;) {
    auto got = reader->read(std::span<std::byte>(reinterpret_cast<std::byte*>(buffer.data()), buffer.size()));
    if (!got) return fail(import_refused("tool backup unreadable"));
    if (*got == 0) break;
    total += *got;
    if (auto written = out->write_all(std::string_view(buffer.data(), *got)); !written)
      return fail(import_io(written.error(), "write the tool backup"));
  }
  if (total != entry.uncompressed_size) return fail(import_refused("tool backup size"));
  return ok;
}

ImportResult<void> import_make_folder(const stdfs::path& folder) {
  if (auto made = platform::make_directories(folder); !made) return fail(import_io(made.error(), "make a folder"));
  return ok;
}

// Names one backup for the tool to work on. Unlike the bundle's tool runs, every failure here
// becomes invalid, with the tool's own detail kept in the text.
ImportResult<std::string> run_import_tool(const BundleTool& tool, saves::SaveToolMode mode, const stdfs::path& config,
                                          const stdfs::path& archive, const std::string& game_key,
                                          const std::string& backup) {
  saves::SaveToolRun run;
  run.mode = mode;
  run.config_folder = config;
  run.path = archive;
  run.game_name = saves::save_tool_game_name(game_key);
  run.backup_id = backup;
  run.host = tool.host;
  run.time_limit = tool.time_limit;
  auto output = saves::run_save_tool_process(*tool.handle, run);
  if (!output) return fail(import_refused("the save tool failed: " + output.error().detail));
  return std::move(*output);
}

// The files of the live save folders with their facts.
ImportResult<SaveRootEntries> live_save_facts(const std::vector<saves::SaveTarget>& targets) {
  // Called twice by the legacy restore, before and after its copy; the two results are compared as
  // a whole.
  auto entries = collect_save_root_entries(targets);
  if (entries) return std::move(*entries);
  if (entries.error().fault == SaveRootEntriesFault::io && entries.error().io)
    return fail(import_io(*entries.error().io, entries.error().detail));
  return fail(import_refused(entries.error().detail));
}

}  // namespace

ImportResult<ExtractedBackup> open_backup_archive(const stdfs::path& archive_path, const stdfs::path& tool_folder,
                                                  std::string_view game_key,
                                                  const std::vector<std::string>& member_ids) {
  if (!fs::refuse_link_or_reparse_path(archive_path)) return fail(import_refused("archive path is a link"));
  auto status = platform::metadata_no_follow(archive_path);
  if (!status) return fail(import_unreadable("archive unreadable"));
  if (!status->is_regular() || status->size > cloud_archive::max_archive_bytes) return fail(import_refused("archive"));
  auto archive = zip::ZipArchive::open_file(archive_path);
  if (!archive) return fail(import_refused("archive is no ZIP"));
  // The count and the three lookups work together: a fourth entry is refused by the count, a
  // missing or misnamed one by the lookups.
  if (archive->size() != 3) return fail(import_refused("archive entries"));
  const auto descriptor = archive->find(cloud_archive::descriptor_entry);
  const auto mapping = archive->find(cloud_archive::mapping_entry);
  const auto tool_zip = archive->find(cloud_archive::tool_zip_entry);
  if (!descriptor || !mapping || !tool_zip) return fail(import_refused("archive entries"));
  for (std::size_t i = 0; i < archive->size(); ++i) {
    if (!cloud_legacy::require_plain_zip_file(archive->entry(i))) return fail(import_refused("archive entry kind"));
  }
  // Tests the declared size before anything is extracted. extract_import_entry later holds the
  // content to that same size, so the bound covers the bytes written as well.
  if (archive->entry(*tool_zip).uncompressed_size > cloud_archive::max_tool_zip_bytes)
    return fail(import_refused("tool backup too large"));
  const std::string descriptor_text = RIDOD_TRY(read_import_document(*archive, cloud_archive::descriptor_entry));
  const std::string mapping_text = RIDOD_TRY(read_import_document(*archive, cloud_archive::mapping_entry));
  auto manifest = json::from_text<cloud_archive::Manifest>(descriptor_text);
  if (!manifest) return fail(import_refused("descriptor"));
  const cloud_archive::MemberIds ids(member_ids.begin(), member_ids.end());
  const std::string game_name = saves::save_tool_game_name(game_key);
  auto backup = cloud_archive::validate_backup_descriptor(*manifest, mapping_text, game_key, ids, game_name);
  if (!backup) return fail(import_refused("descriptor and mapping disagree"));
  // Only full backups come back.
  if (backup->name.ends_with("-diff.zip") || !saves::is_save_tool_backup_name(backup->name))
    return fail(import_refused("not a full backup"));
  // First write of this function: the descriptor, the mapping and the backup's name have passed
  // their checks by now. The name becomes a file name next, so its check must stay above this
  // line.
  RIDOD_TRY_VOID(import_make_folder(tool_folder));
  const stdfs::path extracted = tool_folder / backup->name;
  RIDOD_TRY_VOID(extract_import_entry(*archive, *tool_zip, extracted));
  // Verifies the extracted file and not the entry in the archive, because the extracted file is
  // the one the save tool will read.
  if (auto verified = cloud_archive::verify_tool_backup_zip(*manifest, mapping_text, game_key, ids, game_name, extracted);
      !verified) {
    if (verified.error() == cloud_archive::ArchiveFault::storage) return fail(import_unreadable("tool backup unreadable"));
    return fail(import_refused("tool backup differs from its descriptor"));
  }
  if (auto written = fs::write_file_synced(tool_folder / "mapping.yaml", mapping_text); !written)
    return fail(ImportError{ImportFailure::io, "write the mapping", std::nullopt});
  return ExtractedBackup{backup->name, std::move(manifest->members)};
}

ImportResult<stdfs::path> restore_archive_into_import_members(const ImportOrder& order) {
  if (order.tool.handle == nullptr) return fail(import_unreadable("no save tool"));
  const stdfs::path archive = order.staging / "import-archive";
  const stdfs::path config = order.staging / "import-config";
  const stdfs::path members = order.staging / "import-members";
  // The tool looks for a game's backups under its own folder name, so the name has to come from
  // save_tool_game_folder. open_backup_archive makes this folder itself, after its checks.
  const stdfs::path tool_folder = archive / saves::save_tool_game_folder(order.game_key);
  for (const auto& folder : {archive, config, members}) RIDOD_TRY_VOID(import_make_folder(folder));
  const ExtractedBackup extracted =
      RIDOD_TRY(open_backup_archive(order.archive, tool_folder, order.game_key, order.member_ids));

  auto members_text = saves::to_save_tool_path(members, order.tool.host);
  if (!members_text) return fail(import_refused("import folder without a tool form"));
  saves::ToolConfigInput input{order.game_key, order.member_ids, members, std::nullopt, 1, 0, order.tool.host, {}};
  // The reverse of the redirect used when bundling: the fixed root in the backup now leads to the
  // import folder, so the restore lands in staging and not in the live saves.
  input.redirects.push_back(saves::ToolRedirect{"restore", std::string(cloud_archive::logical_root), *members_text});
  auto document = saves::build_ludusavi_config(input);
  if (!document) return fail(import_refused("tool configuration"));
  if (auto written = fs::write_scratch_file(config / "config.yaml", *document); !written)
    return fail(ImportError{ImportFailure::io, "write the tool configuration", std::nullopt});

  saves::ExpectedToolFiles expected;
  for (const auto& member : extracted.members) {
    if (member.path.ends_with("/")) continue;
    auto target = saves::to_save_tool_path(members / member.path, order.tool.host);
    if (!target) return fail(import_refused("member without a tool form"));
    // Keyed by the place the tool will write to, with the path inside the backup as the value's
    // second part: saves/a.sav is expected from the logical root followed by /saves/a.sav. Markers
    // stand for no file and are skipped above.
    expected[*target] = saves::ExpectedToolFile{member.size, std::string(cloud_archive::logical_root) + "/" + member.path};
  }
  const std::string game_name = saves::save_tool_game_name(order.game_key);
  // The preview's report must match the expected files before the real restore is started, and the
  // real one is held to the same list. A difference in the first run stops the second.
  for (const auto mode : {saves::SaveToolMode::restore_preview, saves::SaveToolMode::restore}) {
    const std::string report =
        RIDOD_TRY(run_import_tool(order.tool, mode, config, archive, order.game_key, extracted.backup_name));
    if (!saves::check_save_tool_backup_report(report, game_name, expected))
      return fail(import_refused("the save tool's report differs"));
  }
  // Every member is there as the descriptor says. The files are digested
  // on a few threads first, each on its own; the members are then judged
  // in their order, so the failure met is the one a walk in order meets.
  const auto& listed = extracted.members;
  // One char per member and not vector<bool>, which packs several flags into a byte: threads
  // setting neighbouring flags would then race. An entry starts at 0, so a member that was never
  // digested counts as not restored.
  std::vector<char> as_recorded(listed.size(), 0);
  run_ordered_steps(listed.size(), [&](std::size_t i) {
    const auto& member = listed[i];
    // Markers pass without setting their flag, which is why the loop below has to deal with them
    // before it looks at as_recorded.
    if (member.path.ends_with("/")) return true;
    auto digest = cloud_transfer::digest_backup_file(members / member.path);
    as_recorded[i] = digest && digest->size == member.size && digest->sha256 == member.sha256;
    return static_cast<bool>(as_recorded[i]);
  });
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& member = listed[i];
    if (member.path.ends_with("/")) {
      // Drops the closing slash, so the marker storage/ makes the folder storage.
      RIDOD_TRY_VOID(import_make_folder(members / member.path.substr(0, member.path.size() - 1)));
      continue;
    }
    if (!as_recorded[i]) return fail(import_refused("a member was not restored as recorded"));
  }
  // The snapshot request names a folder for each declared id, so each must exist, even one the
  // archive does not mention.
  for (const auto& id : order.member_ids) RIDOD_TRY_VOID(import_make_folder(members / id));
  return members;
}

ImportResult<stdfs::path> restore_legacy_into_import_members(const ImportOrder& order,
                                                             const saves::CurrencyCheck& guard) {
  auto name = crypto::random_hex_id();
  if (!name) return fail(import_unreadable("no random source"));
  const stdfs::path extraction = order.staging / ("legacy-" + *name);
  auto slots = cloud_legacy::restore_legacy_snapshot(order.archive, order.expected_size, order.expected_sha256, extraction);
  if (!slots) {
    if (slots.error() == cloud_legacy::ArchiveFault::invalid) return fail(import_refused("legacy checkpoint refused"));
    return fail(ImportError{ImportFailure::io, "legacy checkpoint not stored", std::nullopt});
  }
  // A copy of the live saves, proved unchanged by a second look at their
  // file facts (path, size, modification time). The copy itself is made
  // from one measurement of their contents and every copied file is
  // compared with it, so a file that changes while it is read or copied
  // is refused even when its facts come back the same.
  const saves::SaveSet live{order.game_key, order.live_targets, false};
  // Taken before the contents are measured, and again after the copy, so the two looks enclose the
  // whole time in which live files are read. Moving either inward would leave part of that time
  // unwatched.
  auto facts_before = live_save_facts(order.live_targets);
  if (!facts_before) return fail(std::move(facts_before).error());
  auto before = saves::measure_save_set_trees(live);
  if (!before) return fail(import_error_of_save(before.error()));
  saves::RootTreeMap present;
  std::map<std::string, stdfs::path> sources;
  for (const auto& target : order.live_targets) {
    const auto found = before->find(target.key);
    // A target missing from the measurement, or listed without a tree, has nothing to copy and
    // stays out of both maps.
    if (found == before->end() || !found->second) continue;
    present[target.key] = found->second;
    sources[target.key] = target.folder;
  }
  const stdfs::path members = order.staging / "import-members";
  if (present.empty()) {
    RIDOD_TRY_VOID(import_make_folder(members));
  } else if (auto copied = saves::materialize_save_root_trees(present, sources, members); !copied) {
    return fail(import_error_of_save(saves::SaveError::of_tree(std::move(copied).error())));
  }
  // The copy is a long step: the import must still be wanted after it.
  if (guard) {
    if (auto current = guard(); !current) return fail(import_error_of_save(current.error()));
  }
  // A second look that fails counts as a change too, since the copy can then no longer be shown to
  // match the live saves.
  auto facts_after = live_save_facts(order.live_targets);
  if (!facts_after || *facts_after != *facts_before)
    return fail(ImportError{ImportFailure::context_changed, "the local saves changed", std::nullopt});
  RIDOD_TRY_VOID(import_make_folder(members / "saves"));
  for (const auto& slot : *slots) {
    // Slot names come out of the archive, so both ends of the move are joined through the path
    // check.
    auto from = fs::join_checked_relative_path(extraction / "saves", slot);
    auto to = fs::join_checked_relative_path(members / "saves", slot);
    if (!from || !to) return fail(import_refused("slot name"));
    // A slot from the archive replaces the local slot of that name as a whole, without merging
    // files; slots the archive does not hold stay as copied. The old folder must go first, because
    // the rename below does not replace an existing target.
    if (auto existing = platform::metadata_no_follow(*to); existing) {
      if (!existing->is_directory()) return fail(import_refused("a slot that is not a folder"));
      if (auto removed = platform::remove_tree(*to); !removed) return fail(import_io(removed.error(), "replace a slot"));
    } else if (existing.error().kind() != IoErrorKind::not_found) {
      return fail(import_io(existing.error(), "read a slot"));
    }
    if (auto moved = platform::rename_no_replace(*from, *to); !moved) return fail(import_io(moved.error(), "move a slot"));
  }
  RIDOD_TRY_VOID(import_make_folder(members / "storage"));
  for (const auto& id : order.member_ids) RIDOD_TRY_VOID(import_make_folder(members / id));
  return members;
}

ImportResult<saves::Receipt> import_archive_as_snapshot(const ImportOrder& order, const SnapshotTarget& target) {
  // Comes before the folder is made, so that nothing is created through an unsafe path.
  if (fs::check_path_chain_plain_dirs(target.snapshots_folder) == fs::PathChainState::unsafe)
    return fail(import_refused("snapshot folder unsafe"));
  RIDOD_TRY_VOID(import_make_folder(target.snapshots_folder));
  if (target.guard) {
    if (auto current = target.guard(); !current) return fail(import_error_of_save(current.error()));
  }
  // Only the legacy path takes the guard, to ask again after its long copy. On the other path the
  // guard is next handed on with the snapshot request.
  auto restored = order.kind == ImportKind::legacy ? restore_legacy_into_import_members(order, target.guard)
                                                   : restore_archive_into_import_members(order);
  if (!restored) return fail(std::move(restored).error());
  const stdfs::path members = *restored;
  saves::SnapshotRequest request;
  request.game_key = order.game_key;
  // Pairs each declared id with its subfolder of import-members; both restorers have made these
  // folders, with or without files in them.
  for (const auto& id : order.member_ids) request.members.push_back({id, members / id});
  request.snapshots_folder = target.snapshots_folder;
  request.snapshot_id = target.snapshot_id;
  request.reason = saves::Reason::cloud;
  request.guard = target.guard;
  request.tool_host = order.tool.host;
  request.tool_time_limit = order.tool.time_limit;
  auto written = saves::write_save_snapshot(request, *order.tool.handle);
  if (!written) return fail(import_error_of_save(written.error()));
  // The writer can succeed without a receipt, when it took no snapshot; for an import that is a
  // refusal.
  auto* receipt = std::get_if<saves::Receipt>(&*written);
  if (!receipt) return fail(import_refused("nothing was taken"));
  platform::crash_point(crash_import_after_snapshot);
  return std::move(*receipt);
}

}  // namespace ridod::cloud_bundle

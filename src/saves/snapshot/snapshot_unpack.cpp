#include "saves/snapshot/snapshot_unpack.hpp"

#include <algorithm>

#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/unicode.hpp"
#include "platform/file_times.hpp"
#include "platform/free_space.hpp"
#include "platform/fs.hpp"
#include "saves/snapshot/snapshot_writer.hpp"
#include "saves/tool/save_tool_answers.hpp"

namespace ridod::saves {
namespace {

namespace stdfs = std::filesystem;
using E = SaveErrorKind;

SaveError unpack_times_refused(std::string detail) { return SaveError::of(E::integrity, std::move(detail)); }

// Whether a failure carries the system's word for a full disk.
bool met_full_disk(const SaveError& error) {
  const auto code = error.kind == E::io && error.io ? error.io->os_code() : std::nullopt;
  return code && failure_class_for_code(*code) == RuntimeBlockReason::disk_full;
}

// The snapshot's archive could not be taken: a full work folder is told as
// one, anything else leaves the snapshot unusable.
SaveError archive_not_taken(SaveError error) {
  if (met_full_disk(error)) return error;
  return SaveError::of(E::unavailable, "snapshot archive unreadable: " + error.detail);
}

// Below this the tool cannot write a restored file or its own files of any
// size: its run failed for the disk, whatever it printed.
constexpr std::uint64_t tool_room_wanted = 1u << 20;

}  // namespace

SaveResult<void> apply_restored_file_times(const std::vector<std::string>& member_ids, const stdfs::path& target,
                                           const RootTreeMap& tree, const std::map<std::string, std::uint64_t>& times) {
  if (member_ids.size() != 1) return fail(unpack_times_refused("recorded times need exactly one member"));
  const std::string& id = member_ids.front();
  const auto member = tree.find(id);
  if (member == tree.end() || !member->second) return fail(unpack_times_refused("recorded times without their member"));
  const auto& files = member->second->files;
  if (files.size() != times.size()) return fail(unpack_times_refused("recorded times do not match the files"));
  constexpr auto latest = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max());
  for (const auto& [relative, digest] : files) {
    const auto recorded = times.find(text::to_lower(relative));
    if (recorded == times.end()) return fail(unpack_times_refused("no recorded time for " + relative));
    if (recorded->second > static_cast<std::uint64_t>(latest.count()))
      return fail(unpack_times_refused("recorded time out of range for " + relative));
    const stdfs::path file = target / id / stdfs::path(relative);
    if (!fs::refuse_link_or_reparse_path(file)) return fail(unpack_times_refused("restored file behind a link: " + relative));
    const auto when = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(recorded->second)));
    if (auto set = platform::set_modified_time(file, when); !set)
      return fail(SaveError::of_io(set.error(), "set the time of " + relative));
  }
  return ok;
}

SaveError save_error_of_tool(const SaveToolError& error) {
  switch (error.kind) {
    case SaveToolErrorKind::integrity: return SaveError::of(E::integrity, error.detail);
    case SaveToolErrorKind::unavailable: return SaveError::of(E::unavailable, error.detail);
    case SaveToolErrorKind::io: break;
  }
  if (error.io) return SaveError::of_io(*error.io, error.detail);
  return SaveError::of_text(error.detail);
}

SaveError save_error_of_tool_run(const SaveToolError& error, const stdfs::path& written_to) {
  SaveError mapped = save_error_of_tool(error);
  if (mapped.kind == E::integrity && platform::volume_is_full(written_to, tool_room_wanted))
    return SaveError::of_io(IoError::from_os(win_error::disk_full, "no space left on the volume"),
                            "save tool run: " + error.detail);
  return mapped;
}

SaveResult<void> unpack_snapshot_files(const Receipt& receipt, const SnapshotUnpack& order, const SaveToolHandle& tool) {
  const stdfs::path& unpacked = order.target;
  if (auto made = platform::make_directory(unpacked); !made) return fail(SaveError::of_io(made.error(), "unpacked"));
  std::vector<std::string> present;
  for (const auto& [id, member] : receipt.tree) {
    if (member) present.push_back(id);
  }
  // The tool restores files only: the members' folders, empty ones
  // included, come from the receipt's trees.
  for (const auto& id : present) {
    if (auto made = platform::make_directories(unpacked / id); !made) return fail(SaveError::of_io(made.error(), "create"));
    for (const auto& folder : receipt.tree.at(id)->directories) {
      if (auto made = platform::make_directories(unpacked / id / folder); !made)
        return fail(SaveError::of_io(made.error(), "create"));
    }
  }
  if (receipt.backup_id && receipt.archive_sha256) {
    // The tool works on a copy of the archive, proved by its digest: the
    // digest is taken of the very bytes the copy receives, in the one read
    // that copies them, so nothing can change between the two.
    const stdfs::path archive = order.work_folder / "archive";
    if (auto made = platform::make_directories(archive); !made)
      return fail(archive_not_taken(SaveError::of_io(made.error(), "archive")));
    auto copied = copy_snapshot_archive(order.snapshot_folder / "archive", order.game_key, *receipt.backup_id, archive);
    if (!copied && copied.error().kind == E::integrity) return fail(std::move(copied).error());
    if (!copied) return fail(archive_not_taken(std::move(copied).error()));
    if (*copied != *receipt.archive_sha256) return fail(SaveError::of(E::integrity, "archive differs from its receipt"));
    auto config = build_ludusavi_config(
        ToolConfigInput{order.game_key, present, order.snapshot_folder / "source", unpacked, 1, 0, order.host, {}});
    if (!config) return fail(SaveError::of(E::integrity, "tool configuration"));
    const stdfs::path cli = order.work_folder / "cli";
    if (auto made = platform::make_directory(cli); !made) return fail(SaveError::of_io(made.error(), "cli"));
    if (auto written = fs::write_scratch_file(cli / "config.yaml", *config); !written)
      return fail(save_error_of_write(written.error(), "write config.yaml"));
    ExpectedToolFiles mapping;
    for (const auto& id : present) {
      for (const auto& [relative, digest] : receipt.tree.at(id)->files) {
        auto staged = to_save_tool_path(order.snapshot_folder / "source" / id / relative, order.host);
        auto target = to_save_tool_path(unpacked / id / relative, order.host);
        if (!staged || !target) return fail(SaveError::of(E::integrity, "path without a tool form"));
        mapping[*target] = ExpectedToolFile{digest.bytes, *staged};
      }
    }
    SaveToolRun run;
    run.config_folder = cli;
    run.path = archive;
    run.game_name = save_tool_game_name(order.game_key);
    run.backup_id = *receipt.backup_id;
    run.host = order.host;
    run.time_limit = order.time_limit;
    // The tool writes the restored files into the target and its own
    // beside its configuration: a run that fails while either volume is
    // full failed for the full disk.
    const auto tool_failed = [&](const SaveToolError& error) {
      SaveError mapped = save_error_of_tool_run(error, unpacked);
      return mapped.kind == E::integrity ? save_error_of_tool_run(error, cli) : mapped;
    };
    // Three verified stages: the tool must list the receipt's backup, its
    // preview must name exactly the receipt's files, and so must the
    // restore itself.
    run.mode = SaveToolMode::backups;
    auto listing = run_save_tool_process(tool, run);
    if (!listing) return fail(tool_failed(listing.error()));
    auto names = read_save_tool_backup_listing(*listing, run.game_name);
    if (!names || std::find(names->begin(), names->end(), *receipt.backup_id) == names->end())
      return fail(SaveError::of(E::integrity, "the tool does not list the snapshot's backup"));
    for (const auto mode : {SaveToolMode::restore_preview, SaveToolMode::restore}) {
      run.mode = mode;
      auto report = run_save_tool_process(tool, run);
      if (!report) return fail(tool_failed(report.error()));
      if (auto judged = check_save_tool_backup_report(*report, run.game_name, mapping); !judged)
        return fail(tool_failed(judged.error()));
    }
  }
  // The unpacked copy must be exactly the receipt's tree.
  auto entries = platform::list_directory(unpacked);
  if (!entries) return fail(SaveError::of_io(entries.error(), "list unpacked"));
  if (entries->size() != present.size()) return fail(SaveError::of(E::integrity, "unpacked members differ"));
  for (const auto& id : present) {
    auto tree = collect_save_tree_entries(unpacked / id, SaveWalkMode::all);
    if (!tree) return fail(SaveError::of_tree(std::move(tree).error()));
    if (*tree != receipt.tree.at(id)) return fail(SaveError::of(E::integrity, "unpacked snapshot differs"));
  }
  if (order.times == RestoredFileTimes::recorded && receipt.steam_times) {
    // Only the VevidovORO declaration names a Steam folder whose times
    // belong to its saves.
    if (order.game_key != "pbz") return fail(unpack_times_refused("recorded times for a game without them"));
    std::vector<std::string> member_ids;
    for (const auto& [id, member] : receipt.tree) member_ids.push_back(id);
    RIDOD_TRY_VOID(apply_restored_file_times(member_ids, unpacked, receipt.tree, *receipt.steam_times));
  }
  return ok;
}

}  // namespace ridod::saves

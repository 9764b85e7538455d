#include "blocks/managed/engine/change.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <vector>

#include "blocks/managed/engine/file_swap.hpp"
#include "blocks/managed/engine/layout_rules.hpp"
#include "blocks/managed/engine/managed_paths.hpp"
#include "core/base/ordered_steps.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/fs/path_safety.hpp"
#include "core/zip/byte_io.hpp"
#include "core/zip/reader.hpp"
#include "platform/free_space.hpp"
#include "platform/fs.hpp"

namespace ridod::managed {

namespace {

using Kind = ManagedInstallError::Kind;
using payload::RestoreBlockerKind;

ManagedInstallError conflict(ManagedConflictKind kind) { return ManagedInstallError::conflict_of(kind); }

}  // namespace

// The summary's canonical form, keys in a fixed order.
std::string canonical_summary_text(const ManagedChangeSummary& s) {
  json::Writer w(json::Style::compact);
  w.begin_object();
  w.key("prior");
  json::write(w, s.prior);
  w.key("next");
  json::write(w, s.next);
  w.key("writes");
  json::write(w, s.writes);
  w.key("unchanged");
  json::write(w, s.unchanged);
  w.key("receipt");
  json::write(w, s.receipt);
  w.key("staging_bytes");
  w.unsigned_int(s.staging_bytes);
  w.key("backup_bytes");
  w.unsigned_int(s.backup_bytes);
  w.key("foreign_files_kept");
  w.unsigned_int(s.foreign_files_kept);
  w.key("repair_backups");
  json::write(w, s.repair_backups);
  // Both written only when set, so a summary without them keeps the digest
  // it always had.
  if (s.signed_resources) {
    w.key("signed_resources");
    w.boolean(true);
  }
  if (s.pbz_change) {
    w.key("pbz_change");
    w.begin_object();
    w.key(s.pbz_change->kind == DisabledModAction::Kind::disable ? "Disable" : "Forget");
    if (s.pbz_change->ids) {
      json::write(w, *s.pbz_change->ids);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_object();
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string();
}

namespace {

ManagedResult<bool> path_exists_checked(const std::filesystem::path& path) {
  if (auto refused = fs::refuse_link_or_reparse_path(path); !refused) return fail(from_status(refused.error()));
  auto status = platform::metadata_no_follow(path);
  if (status) return true;
  if (status.error().is_not_found()) return false;
  return fail(from_io(status.error()));
}

// The slot's mod folders, each with the folder the runtime also reads
// the same mod from.
struct VantleModFolder {
  std::string_view folder;
  std::string_view other;
};
constexpr std::array<VantleModFolder, 3> vantle_mod_kinds = {
    {{"mods", "bin/mods"}, {"bin/mods", "mods"}, {"bin/plugins", "mods"}}};

// The mod folder a path lies in and its mod (the first part below it).
struct VantleModPart {
  const VantleModFolder* kind;
  std::string mod;
};
std::optional<VantleModPart> classify_mod_path(const Gta6Adapter& gta6, std::string_view path) {
  const std::string key = path_key(path);
  for (const auto& kind : vantle_mod_kinds) {
    const std::string prefix = path_key(gta6.slot + "/" + std::string(kind.folder) + "/");
    if (!key.starts_with(prefix) || key.size() == prefix.size()) continue;
    const std::string rest(path.substr(prefix.size()));
    return VantleModPart{&kind, rest.substr(0, rest.find('/'))};
  }
  return std::nullopt;
}

}  // namespace

// A plug-in file may not go where the runtime would load the same mod a
// second time: beside its own disabled form, beside the same mod in the
// other mod folder of the slot ("bin/mods" for "mods"; "mods" for both
// "bin/mods" and "bin/plugins", which the runtime reads alongside "mods"),
// or beside the same mod in the runtime's per-user mod folder ("vantle/mods"
// of the game's own LocalAppData, when it has one: the runtime runs in the
// game's Wine prefix, so this program's own environment names no folder of
// the game's). Paths outside the three mod folders pass.
ManagedResult<void> find_vantle_mod_locations(const Layout& layout,
                                              const std::optional<std::filesystem::path>& game_local_app_data,
                                              std::string_view path) {
  const auto* gta6 = layout.gta6();
  if (gta6 == nullptr) return fail(ManagedInstallError::of(Kind::invalid_plan));
  const auto part = classify_mod_path(*gta6, path);
  if (!part) return {};
  const std::string& mod = part->mod;
  const std::string_view folder = part->kind->folder;
  const std::string_view other = part->kind->other;
  std::vector<std::filesystem::path> candidates;
  for (const std::string& candidate : {gta6->slot + "/" + std::string(folder) + "/" + mod + ".disabled",
                                       gta6->slot + "/" + std::string(other) + "/" + mod}) {
    auto absolute = strip_mods_root(layout, candidate);
    if (!absolute) return fail(std::move(absolute).error());
    candidates.push_back(std::move(*absolute));
  }
  if (const auto& local = game_local_app_data; local && !local->empty()) {
    auto checked = fs::check_app_data_dir(*local);
    if (!checked) return fail(from_status(checked.error()));
    if (!is_safe_game_path(mod)) return fail(ManagedInstallError::of(Kind::invalid_plan));
    candidates.push_back(*checked / "vantle" / "mods" / mod);
  }
  for (const auto& candidate : candidates) {
    auto exists = path_exists_checked(candidate);
    if (!exists) return fail(std::move(exists).error());
    if (*exists) return fail(conflict(ManagedConflictKind::external_change));
  }
  return {};
}

namespace {

ManagedResult<std::uint64_t> add_checked(std::uint64_t a, std::uint64_t b) {
  if (a > UINT64_MAX - b) return fail(ManagedInstallError::of(Kind::invalid_plan));
  return a + b;
}

// The swap's own admission of a plug-in file, asked before anything is
// journaled, so a plug-in the swap would refuse is refused while planning.
// Other files are judged by the protected-path rules below, which keep the
// player's existing settings files instead of refusing them.
bool is_refused_plugin(const Layout& layout, std::string_view path) {
  Change probe;
  probe.path = std::string(path);
  probe.gta6_mod = true;
  return includes_entry(layout, probe);
}

std::optional<std::string> track_of(const Layout& layout) {
  if (const auto* gta6 = layout.gta6()) return gta6->track;
  return std::nullopt;
}

ManagedResult<void> check_disk_space(const ManagedInstallContext& context, const std::vector<Change>& writes,
                                     std::uint64_t staging_bytes, std::uint64_t backup_bytes) {
  auto doubled = add_checked(staging_bytes, staging_bytes);
  if (!doubled) return fail(std::move(doubled).error());
  auto need_staging = add_checked(*doubled, backup_bytes);
  if (!need_staging) return fail(std::move(need_staging).error());
  std::uint64_t need_game = 0;
  for (const auto& write : writes) {
    if (!write.after) continue;
    auto sum = add_checked(need_game, write.after->size);
    if (!sum) return fail(std::move(sum).error());
    need_game = *sum;
  }
  std::filesystem::path target(context.layout.root);
  // Free space is read on the nearest existing folder of each place.
  auto existing = [](std::filesystem::path p) {
    while (!p.empty() && !platform::metadata_follow(p)) {
      if (p == p.parent_path()) break;
      p = p.parent_path();
    }
    return p;
  };
  const auto game_place = existing(target);
  const auto store_place = existing(context.install_dir);
  auto game_status = platform::metadata_follow(game_place);
  auto store_status = platform::metadata_follow(store_place);
  if (!game_status || !store_status) return fail(conflict(ManagedConflictKind::disk_full));
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> needs;
  if (game_status->identity.device == store_status->identity.device) {
    auto both = add_checked(need_game, *need_staging);
    if (!both) return fail(std::move(both).error());
    needs.emplace_back(game_place, *both);
  } else {
    needs.emplace_back(game_place, need_game);
    needs.emplace_back(store_place, *need_staging);
  }
  std::vector<Shortfall> shortfalls;
  for (const auto& [place, need] : needs) {
    if (need == 0) continue;
    auto free = platform::available_space(place);
    if (!free) return fail(conflict(ManagedConflictKind::disk_full));
    if (*free < need) shortfalls.push_back(Shortfall{disk_label_of(place), need - *free});
  }
  if (!shortfalls.empty()) {
    auto error = ManagedInstallError::of(Kind::disk_full);
    error.shortfalls = std::move(shortfalls);
    return fail(error);
  }
  return {};
}

}  // namespace

std::string digest_managed_change(const ManagedChangeSummary& summary) {
  return crypto::sha256_hex(canonical_summary_text(summary));
}

Snapshot fresh_snapshot(const InstallScope& scope) {
  Snapshot out;
  out.scope = scope;
  return out;
}

bool is_valid_snapshot(const Snapshot& state, const ManagedInstallContext& context) {
  const auto& layout = context.layout;
  const auto valid_artifact = [](const Artifact& artifact) {
    return !artifact.artifact_id.empty() && !artifact.version.empty() && is_lower_hex_sha256(artifact.sha256);
  };
  const auto valid_optional = [](const std::optional<FileStamp>& stamp) { return !stamp || is_valid_stamp(*stamp); };
  if (state.schema != 1) return false;
  if (state.scope.game != context.scope.game || state.scope.install_id != context.scope.install_id ||
      std::filesystem::path(state.scope.root) != std::filesystem::path(context.scope.root)) {
    return false;
  }
  for (const auto& [track, full] : state.full_by_track) {
    if (!valid_artifact(full.artifact) || !state.selections.contains(full.item_id)) return false;
  }
  for (const auto& [key, record] : state.files) {
    if (key != path_key(record.path) || record.owner.empty() || record.version.empty() ||
        !is_safe_game_path(record.path) || !valid_artifact(record.artifact) || !is_valid_stamp(record.written) ||
        !valid_optional(record.repair_backup)) {
      return false;
    }
    if (record.is_gta6_mod()) {
      if (record.original || !is_owned_mod_location(layout, record.path)) return false;
    } else if (!valid_optional(record.original)) {
      return false;
    }
  }
  const std::string mods_prefix = path_key(mods_root_of(layout)) + "/";
  for (const auto& [id, mod] : state.disabled_mods) {
    if (id.empty() || state.selections.contains(id) || mod.selection.version != mod.artifact.version ||
        !valid_artifact(mod.artifact) || mod.paths.empty()) {
      return false;
    }
    for (const auto& path : mod.paths) {
      if (!is_safe_game_path(path) || !path_key(path).starts_with(mods_prefix)) return false;
      if (layout.gta6() != nullptr && !is_owned_mod_location(layout, path)) return false;
    }
  }
  for (const auto& [id, selection] : state.selections) {
    for (const auto& from : selection.references) {
      if (!state.selections.contains(from)) return false;
    }
  }
  return true;
}

void settle_previous_release_state(Snapshot& state, const Layout& layout) {
  std::set<std::string> unreferenced;
  for (auto& [id, selection] : state.selections) {
    const auto dropped =
        std::erase_if(selection.references, [&](const std::string& from) { return !state.selections.contains(from); });
    if (dropped > 0 && selection.references.empty()) unreferenced.insert(id);
  }
  const auto held_by_track = [&](const std::string& id) {
    return std::any_of(state.full_by_track.begin(), state.full_by_track.end(),
                       [&](const auto& entry) { return entry.second.item_id == id; });
  };
  while (!unreferenced.empty()) {
    std::set<std::string> going;
    for (const auto& id : unreferenced) {
      const auto found = state.selections.find(id);
      if (found != state.selections.end() && !found->second.explicit_choice && !held_by_track(id)) going.insert(id);
    }
    unreferenced.clear();
    for (const auto& id : going) state.selections.erase(id);
    for (auto& [id, selection] : state.selections) {
      const auto dropped =
          std::erase_if(selection.references, [&](const std::string& from) { return going.contains(from); });
      if (dropped > 0 && selection.references.empty()) unreferenced.insert(id);
    }
  }
  if (layout.gta6() == nullptr) return;
  std::erase_if(state.disabled_mods, [&](const auto& entry) {
    const auto& paths = entry.second.paths;
    return std::all_of(paths.begin(), paths.end(), [](const std::string& path) { return is_safe_game_path(path); }) &&
           std::any_of(paths.begin(), paths.end(),
                       [&](const std::string& path) { return !is_owned_mod_location(layout, path); });
  });
}

ManagedResult<Snapshot> load_managed_install_state(const ManagedInstallContext& context) {
  auto ledger = read_managed_snapshot(context.install_dir / "ledger.json");
  if (!ledger) return fail(std::move(ledger).error());
  if (*ledger) {
    settle_previous_release_state(**ledger, context.layout);
    // A stamp or path that breaks the rules (a digest of "../x" among them)
    // never reaches a path join: the whole state counts as damaged.
    if (!is_valid_snapshot(**ledger, context)) return fail(ManagedInstallError::of(Kind::inconsistent_state));
    return std::move(**ledger);
  }
  // No ledger beside the marker or an open journal: the state was lost.
  for (const char* name : {"initialized", "active.json"}) {
    auto present = path_exists_checked(context.install_dir / name);
    if (!present) return fail(std::move(present).error());
    if (*present) return fail(ManagedInstallError::of(Kind::inconsistent_state));
  }
  return fresh_snapshot(context.scope);
}

ManagedResult<std::optional<Artifact>> find_track_full_install(const ManagedInstallContext& context) {
  auto state = load_managed_install_state(context);
  if (!state) return fail(std::move(state).error());
  if (const auto* gta6 = context.layout.gta6()) {
    if (const auto own = state->full_by_track.find(gta6->track); own != state->full_by_track.end()) {
      return std::optional<Artifact>(own->second.artifact);
    }
  }
  if (state->full_by_track.size() == 1) return std::optional<Artifact>(state->full_by_track.begin()->second.artifact);
  return std::optional<Artifact>{};
}

ManagedResult<void> apply_disabled_mod_action(const Layout& layout, ManagedChangeSummary& summary,
                                              const DisabledModAction& action) {
  auto disabled = summary.next.disabled_mods;
  if (action.kind == DisabledModAction::Kind::forget) {
    if (action.ids) {
      for (const auto& id : *action.ids) disabled.erase(id);
    } else {
      disabled.clear();
    }
  } else {
    if (!summary.receipt.unprocessed.empty()) return fail(conflict(ManagedConflictKind::external_change));
    for (const auto& id : action.ids.value_or(std::set<std::string>{})) {
      const auto selected = summary.prior.selections.find(id);
      if (selected == summary.prior.selections.end()) return fail(ManagedInstallError::of(Kind::inconsistent_state));
      std::optional<Artifact> artifact;
      std::vector<std::string> paths;
      for (const auto& [key, record] : summary.prior.files) {
        if (record.owner != id) continue;
        if (record.original || (layout.gta6() != nullptr && !record.is_gta6_mod())) {
          return fail(conflict(ManagedConflictKind::protected_path));
        }
        if (artifact && *artifact != record.artifact) return fail(ManagedInstallError::of(Kind::inconsistent_state));
        artifact = record.artifact;
        auto absolute = strip_mods_root(layout, record.path);
        if (!absolute) return fail(std::move(absolute).error());
        auto present = read_regular_file_exact(*absolute);
        if (!present) return fail(std::move(present).error());
        if (!same_content(*present, record.written)) return fail(conflict(ManagedConflictKind::external_change));
        paths.push_back(record.path);
      }
      // A mod without files has no artifact to bring back, and a record
      // without paths would make the state invalid.
      if (!artifact) return fail(ManagedInstallError::of(Kind::inconsistent_state));
      disabled.insert_or_assign(id, DisabledMod{selected->second, *artifact, std::move(paths)});
    }
  }
  summary.next.disabled_mods = std::move(disabled);
  summary.pbz_change = action;
  return {};
}

ManagedResult<bool> check_original_blob(const std::filesystem::path& install_dir, const FileReceipt& record) {
  if (!record.original || same_content(record.original, record.written)) return false;
  auto blob = read_regular_file_exact(blob_path(install_dir, record.original->sha256));
  if (!blob) return fail(std::move(blob).error());
  return !same_content(*blob, record.original);
}

namespace {

// The size and digest of an archive read through its held handle; none
// when it cannot be read to its end.
std::optional<FileStamp> stamp_held_archive(const zip::ZipSource& source) {
  const std::uint64_t size = source.size();
  std::vector<std::byte> buffer(hashing_copy_buffer_size);
  crypto::Sha256 digest;
  for (std::uint64_t at = 0; at < size;) {
    const auto chunk = std::span<std::byte>(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(
                                                               buffer.size(), size - at)));
    if (!source.read_exact_at(at, chunk)) return std::nullopt;
    digest.update(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
    at += chunk.size();
  }
  return FileStamp{size, digest.finish_hex()};
}

// The entry's member in the archive, of the entry's size.
ManagedResult<std::size_t> find_item_entry(const zip::ZipArchive& archive, const ManagedFileEntry& entry) {
  const auto index = archive.find(entry.archive_member);
  if (!index || archive.entry(*index).uncompressed_size != entry.target.size) {
    return fail(ManagedInstallError::of(Kind::invalid_artifact));
  }
  return *index;
}

// An entry's game file: where it resolves, and what it holds there.
struct EntryFile {
  std::optional<ManagedResult<std::filesystem::path>> absolute;
  std::optional<ManagedResult<std::optional<FileStamp>>> present;
};

// Every entry's game file resolved and stamped, several at once (each a
// read of its own, sharing the calling thread's folder listings). Each
// answer is kept, failures too, so a caller taking them in the entries'
// order meets the failure that order meets first; a file is stamped only
// where its path resolved.
std::vector<EntryFile> look_up_entry_files(const Layout& layout, const ManagedPlannedItem& item) {
  std::vector<EntryFile> found(item.entries.size());
  const auto listings = folder_listings_of_this_thread();
  run_ordered_steps(found.size(), [&](std::size_t n) {
    const FolderListingScope shared(listings);
    auto& one = found[n];
    one.absolute.emplace(strip_mods_root(layout, item.entries[n].path));
    one.present.emplace(*one.absolute ? read_regular_file_exact(**one.absolute)
                                      : ManagedResult<std::optional<FileStamp>>(std::optional<FileStamp>{}));
    return true;
  });
  return found;
}

// One entry written out of the archive into `staged`, checked against its
// digest as it is written; an entry the install keeps as it is is only
// found.
ManagedResult<void> stage_item_entry(const zip::ZipArchive& archive, const ManagedFileEntry& entry,
                                     const std::filesystem::path& staged) {
  const auto index = RIDOD_TRY(find_item_entry(archive, entry));
  if (entry.expectation.kind == ManagedFileExpectation::Kind::keep_existing) return {};
  auto out = platform::File::open(staged, {.mode = platform::OpenMode::write_new, .no_follow = true});
  if (!out) return fail(from_io(out.error()));
  auto reader = archive.open_entry(index);
  if (!reader) return fail(ManagedInstallError::of(Kind::invalid_artifact));
  // No larger than the entry (and at least one byte, to see its end).
  std::vector<std::byte> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(hashing_copy_buffer_size, entry.target.size + 1)));
  crypto::Sha256 digest;
  std::uint64_t total = 0;
  for (;;) {
    auto got = reader->read(buffer);
    if (!got) return fail(ManagedInstallError::of(Kind::invalid_artifact));
    if (*got == 0) break;
    const auto chunk = std::span<const std::byte>(buffer.data(), *got);
    if (auto wrote = out->write_all(chunk); !wrote) return fail(from_io(wrote.error()));
    digest.update(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
    total += *got;
  }
  if (!same_content(FileStamp{total, digest.finish_hex()}, entry.target)) {
    return fail(ManagedInstallError::of(Kind::invalid_artifact));
  }
  // Not flushed: a staged file is read again only by this run, into the
  // blob store, and checked against its digest while read; a crash leaves
  // it for the next prune.
  if (auto closed = out->close(); !closed) return fail(from_io(closed.error()));
  return {};
}

}  // namespace

std::filesystem::path staged_entry_path(const std::filesystem::path& staging, std::size_t n) {
  return staging / ("part-" + std::to_string(n % staging_parts)) / std::to_string(n);
}

namespace {

// The parts of a staging folder that `count` entries are staged in.
ManagedResult<void> make_staging_parts(const std::filesystem::path& staging, std::size_t count) {
  for (std::size_t k = 0; k < std::min(count, staging_parts); ++k) {
    if (auto made = platform::make_directory(staged_entry_path(staging, k).parent_path()); !made) {
      return fail(from_io(made.error()));
    }
  }
  return {};
}

// The archive is the confirmed artifact: its size and digest.
ManagedResult<void> check_item_archive(const ManagedPlannedItem& item) {
  const FileStamp wanted{item.archive_size, item.artifact.sha256};
  if (item.held.source) {
    if (!same_content(stamp_held_archive(*item.held.source), wanted)) {
      return fail(ManagedInstallError::of(Kind::invalid_artifact));
    }
    return {};
  }
  auto archive_stamp = read_regular_file_exact(item.archive);
  if (!archive_stamp) return fail(std::move(archive_stamp).error());
  if (!same_content(*archive_stamp, wanted)) return fail(ManagedInstallError::of(Kind::invalid_artifact));
  return {};
}

// Every entry found in the archive with its planned size and, with a
// staging folder, written there.
ManagedResult<void> stage_item_entries(const ManagedPlannedItem& item,
                                       const std::optional<std::filesystem::path>& staging) {
  auto archive = item.held.source ? zip::ZipArchive::open(item.held.source) : zip::ZipArchive::open_file(item.archive);
  if (!archive) return fail(ManagedInstallError::of(Kind::invalid_artifact));
  if (!staging) {
    for (const auto& entry : item.entries) RIDOD_TRY_VOID(find_item_entry(*archive, entry));
    return {};
  }
  // Several entries at once (the archive serves each read under its own
  // lock); the failure returned is the one the entries' order meets first.
  // Copying and hashing bytes the system holds in memory (the archive was
  // just read whole): the processor sets the pace.
  RIDOD_TRY_VOID(make_staging_parts(*staging, item.entries.size()));
  return run_ordered_results(
      item.entries.size(),
      [&](std::size_t n) { return stage_item_entry(*archive, item.entries[n], staged_entry_path(*staging, n)); },
      StepHelpers::more);
}

}  // namespace

ManagedResult<void> stage_item_files(const ManagedPlannedItem& item,
                                     const std::optional<std::filesystem::path>& staging) {
  if (item.kind == ManagedWriteKind::restore) {
    const auto count = std::min(item.restore_sources.size(), item.entries.size());
    if (staging) RIDOD_TRY_VOID(make_staging_parts(*staging, count));
    for (std::size_t i = 0; i < count; ++i) {
      auto stamp = read_regular_file_exact(item.restore_sources[i].file);
      if (!stamp) return fail(std::move(stamp).error());
      if (!same_content(*stamp, item.entries[i].target)) {
        return fail(ManagedInstallError::of(Kind::invalid_artifact));
      }
      if (staging) RIDOD_TRY_VOID(place_verified_copy(item.restore_sources[i].file, staged_entry_path(*staging, i),
                                                      item.entries[i].target, CopyDurability::scratch));
    }
    return {};
  }
  if (item.archive_size >= max_stamp_size || !is_lower_hex_sha256(item.artifact.sha256)) {
    return fail(ManagedInstallError::of(Kind::invalid_plan));
  }
  // The archive's digest is taken beside the staging, which publishes
  // nothing before its answer: each entry is written into the program's
  // own staging folder, checked against its own digest, and a staging of
  // an archive that is not the confirmed one ends as `InvalidArtifact`
  // before anything is journaled. One after another the digest of a
  // 200 MiB archive was a quarter of a 1,000-file install.
  auto confirmed = start_beside([&item] { return check_item_archive(item); });
  auto staged = stage_item_entries(item, staging);
  RIDOD_TRY_VOID(confirmed.get());
  return staged;
}

ManagedResult<void> check_change_premises(const Layout& layout, const ManagedChangeSummary& summary) {
  // Every premise is a read of its own, so several run at once, sharing the
  // calling thread's folder listings; the failure answered is the one the
  // writes' order, then the unchanged files' order, meets first.
  std::vector<std::pair<std::string_view, const std::optional<FileStamp>*>> premises;
  premises.reserve(summary.writes.size());
  for (const auto& write : summary.writes) premises.emplace_back(write.path, &write.before);
  std::vector<std::optional<FileStamp>> unchanged;
  unchanged.reserve(summary.unchanged.size());
  for (const auto& [path, expected] : summary.unchanged) unchanged.emplace_back(expected);
  std::size_t n = 0;
  for (const auto& [path, expected] : summary.unchanged) premises.emplace_back(path, &unchanged[n++]);
  const auto listings = folder_listings_of_this_thread();
  return run_ordered_results(premises.size(), [&](std::size_t i) -> ManagedResult<void> {
    const FolderListingScope shared(listings);
    auto target = strip_mods_root(layout, premises[i].first);
    if (!target) return fail(std::move(target).error());
    auto stamp = read_regular_file_exact(*target);
    if (!stamp) return fail(std::move(stamp).error());
    if (!same_content(*stamp, *premises[i].second)) return fail(conflict(ManagedConflictKind::external_change));
    return {};
  });
}

ManagedResult<ManagedChangeSummary> compute_managed_change(const ManagedInstallContext& context,
                                                           const std::vector<ManagedPlannedItem>& items,
                                                           const std::map<std::string, Selection>& selections,
                                                           const std::map<std::string, FileStamp>& accepted,
                                                           bool allow_repair, bool signed_resources) {
  const auto& layout = context.layout;
  // Every planned file is looked up in its folder; each folder is listed once.
  const FolderListingScope listings;
  // 1. An open journal blocks every new change of the installation.
  auto journal = path_exists_checked(context.install_dir / "active.json");
  if (!journal) return fail(std::move(journal).error());
  if (*journal) return fail(ManagedInstallError::of(Kind::busy));

  // 2. The prior state.
  auto prior = load_managed_install_state(context);
  if (!prior) return fail(std::move(prior).error());

  ManagedChangeSummary out;
  out.prior = *prior;
  out.signed_resources = signed_resources;

  // 3. Every selection is either already held or planned now.
  for (const auto& selected : selections) {
    const std::string& id = selected.first;
    const std::string& version = selected.second.version;
    const auto held = prior->selections.find(id);
    const bool already = held != prior->selections.end() && held->second.version == version;
    const bool planned = std::any_of(items.begin(), items.end(), [&](const ManagedPlannedItem& item) {
      return item.item_id == id && item.version == version;
    });
    if (!already && !planned) return fail(conflict(ManagedConflictKind::missing_artifact));
  }

  // 4. The next state and the mode rules.
  out.next = *prior;
  out.next.selections = selections;
  for (const auto& [id, selection] : selections) out.next.disabled_mods.erase(id);
  const auto full_count = std::count_if(items.begin(), items.end(),
                                        [](const ManagedPlannedItem& i) { return i.mode == ManagedItemMode::full; });
  const bool has_update = std::any_of(items.begin(), items.end(), [](const ManagedPlannedItem& i) {
    return i.mode == ManagedItemMode::full_update;
  });
  if (full_count >= 2 || (full_count == 1 && has_update)) return fail(ManagedInstallError::of(Kind::invalid_plan));
  if (full_count == 1) out.next.full_by_track.clear();
  std::set<std::string> replaced_full;
  for (const auto& [track, full] : prior->full_by_track) replaced_full.insert(full.item_id);
  std::set<std::string> replanned;
  if (signed_resources) {
    for (const auto& item : items) replanned.insert(item.item_id);
  }
  const auto track = track_of(layout);

  std::set<std::string> claimed;
  // Upper-cased mod -> the folder kind and the item that claimed it.
  std::map<std::string, std::pair<std::string_view, std::string>> mod_claims;
  std::uint64_t staging_bytes = 0;
  for (const auto& item : items) {
    // 5.1 The artifact and the selection of the item.
    const auto selected = selections.find(item.item_id);
    if (item.artifact.artifact_id.empty() || item.artifact.version.empty() ||
        !is_lower_hex_sha256(item.artifact.sha256) || selected == selections.end() ||
        selected->second.version != item.version) {
      return fail(ManagedInstallError::of(Kind::invalid_plan));
    }
    // 5.3 The mode.
    std::optional<std::string> updated_owner;
    if (item.mode == ManagedItemMode::full && !track) return fail(ManagedInstallError::of(Kind::invalid_plan));
    if (item.mode == ManagedItemMode::full_update) {
      const auto current = track ? prior->full_by_track.find(*track) : prior->full_by_track.end();
      if (current == prior->full_by_track.end() || !item.base || current->second.artifact != *item.base) {
        return fail(conflict(ManagedConflictKind::base_mismatch));
      }
      updated_owner = current->second.item_id;
    }
    if (item.kind == ManagedWriteKind::restore &&
        (item.mode != ManagedItemMode::addon || item.restore_sources.size() != item.entries.size())) {
      return fail(conflict(ManagedConflictKind::unsupported_adapter));
    }
    // 5.6 beside 5.5: the sources' check reads the archive alone, and
    // its digest of a large archive costs as much as looking up all its
    // files. Its answer is taken where it always was.
    auto sources = start_beside([&item] { return stage_item_files(item, std::nullopt); });
    // 5.5 The files.
    auto found = look_up_entry_files(layout, item);
    for (std::size_t n = 0; n < item.entries.size(); ++n) {
      const auto& entry = item.entries[n];
      const auto key = path_key(entry.path);
      if (!claimed.insert(key).second) return fail(conflict(ManagedConflictKind::unresolved_conflict));
      auto absolute = std::move(*found[n].absolute);
      if (!absolute) return fail(std::move(absolute).error());
      const auto owned_it = prior->files.find(key);
      const FileReceipt* owned = owned_it == prior->files.end() ? nullptr : &owned_it->second;
      if (entry.gta6_mod && is_refused_plugin(layout, entry.path)) {
        return fail(conflict(ManagedConflictKind::protected_path));
      }
      // What the runtime and the game keep for themselves:
      // a package never overwrites the player's settings files (an existing
      // one is kept as it is, a missing one is no place to write), except
      // that the slot's options file is created while it is absent.
      const bool updates = item.mode == ManagedItemMode::full_update;
      if (entry.expectation.kind == ManagedFileExpectation::Kind::keep_existing &&
          is_protected_path(layout, entry.path, false)) {
        return fail(conflict(ManagedConflictKind::protected_path));
      }
      const bool guarded = !entry.gta6_mod && is_protected_path(layout, entry.path, updates);
      bool initialize_options = false;
      std::optional<bool> keep_settings;
      if (!updates && is_options_file(layout, entry.path)) {
        auto exists = path_exists_checked(*absolute);
        if (!exists) return fail(std::move(exists).error());
        if (*exists && guarded) {
          keep_settings = true;
        } else {
          initialize_options = !*exists;
        }
      } else if (guarded && entry.expectation.kind == ManagedFileExpectation::Kind::none) {
        auto exists = path_exists_checked(*absolute);
        if (!exists) return fail(std::move(exists).error());
        keep_settings = *exists;
      }
      if (keep_settings) {
        if (!*keep_settings || !is_user_configuration_file(layout, entry.path)) {
          return fail(conflict(ManagedConflictKind::protected_path));
        }
        out.receipt.kept_count += 1;
        out.foreign_files_kept += 1;
        continue;
      }
      auto present = std::move(*found[n].present);
      if (!present) return fail(std::move(present).error());
      if (entry.gta6_mod && ((owned == nullptr && *present) || (owned != nullptr && !owned->is_gta6_mod()))) {
        return fail(conflict(ManagedConflictKind::external_change));
      }
      if (entry.gta6_mod) {
        // One mod is one folder kind and one item's within the plan: the
        // runtime would load it twice, and the second copy's swap would
        // find the first in its way.
        if (const auto part = layout.gta6() ? classify_mod_path(*layout.gta6(), entry.path) : std::nullopt) {
          const auto [claim, fresh] = mod_claims.try_emplace(path_key(part->mod), part->kind->folder, item.item_id);
          if (!fresh && (claim->second.first != part->kind->folder || claim->second.second != item.item_id)) {
            return fail(conflict(ManagedConflictKind::unresolved_conflict));
          }
        }
        RIDOD_TRY_VOID(find_vantle_mod_locations(layout, context.local_app_data, entry.path));
      }

      FileReceipt record;
      record.path = entry.path;
      record.owner = item.item_id;
      record.version = item.version;
      record.artifact = item.kind == ManagedWriteKind::restore ? item.restore_sources[n].artifact : item.artifact;
      record.track = track;
      record.written = entry.target;
      if (entry.gta6_mod) record.gta6_mod = true;

      const auto expectation = entry.expectation.kind;
      if (expectation != ManagedFileExpectation::Kind::none) {
        const bool from_updated = owned != nullptr && updated_owner && owned->owner == *updated_owner &&
                                  owned->track == track && same_content(*present, owned->written);
        if (!from_updated || !*present) return fail(conflict(ManagedConflictKind::base_mismatch));
        if (expectation == ManagedFileExpectation::Kind::replace_if_sha256 &&
            (*present)->sha256 != entry.expectation.sha256) {
          return fail(conflict(ManagedConflictKind::base_mismatch));
        }
        if (expectation == ManagedFileExpectation::Kind::keep_existing &&
            !same_content(*present, entry.target)) {
          return fail(conflict(ManagedConflictKind::base_mismatch));
        }
      }

      if (owned == nullptr) {
        const auto accepted_it = accepted.find(key);
        const bool is_accepted = accepted_it != accepted.end() && same_content(*present, accepted_it->second);
        const bool foreign = *present && !same_content(*present, entry.target) && !is_accepted;
        if (foreign) {
          if (!allow_repair || !item.takeover) return fail(conflict(ManagedConflictKind::external_change));
          out.repair_backups[entry.path] = **present;
          record.repair_backup = **present;
        } else if (*present) {
          record.original = **present;
        }
      } else {
        record.repair_backup = owned->repair_backup;
        record.original = owned->original;
        if (!*present && expectation != ManagedFileExpectation::Kind::none) {
          return fail(conflict(ManagedConflictKind::external_change));
        }
        if (*present && !same_content(*present, owned->written)) {
          if (!allow_repair || expectation != ManagedFileExpectation::Kind::none) {
            return fail(conflict(ManagedConflictKind::external_change));
          }
          out.repair_backups[entry.path] = **present;
          record.repair_backup = **present;
        }
        if (item.mode != ManagedItemMode::full_update && owned->owner != item.item_id &&
            selections.contains(owned->owner) && (!item.takeover || !replaced_full.contains(owned->owner))) {
          return fail(conflict(ManagedConflictKind::unresolved_conflict));
        }
        if (*present && !out.repair_backups.contains(entry.path)) {
          auto damaged = check_original_blob(context.install_dir, *owned);
          if (!damaged) return fail(std::move(damaged).error());
          if (*damaged) return fail(ManagedInstallError::of(Kind::inconsistent_state));
        }
      }

      if (same_content(*present, entry.target)) {
        out.unchanged[entry.path] = entry.target;
        out.receipt.kept_count += 1;
      } else {
        Change change;
        change.path = entry.path;
        change.owner = item.item_id;
        change.before = *present;
        change.after = entry.target;
        change.initialize_options = initialize_options;
        if (entry.gta6_mod) change.gta6_mod = true;
        out.writes.push_back(std::move(change));
        out.receipt.changed_count += 1;
      }
      // A file a full update keeps as it is keeps its record too (artifact,
      // contents, original): only its owner and version become the item's.
      if (expectation == ManagedFileExpectation::Kind::keep_existing) {
        record = *owned;
        record.owner = item.item_id;
        record.version = item.version;
      }
      out.next.files[key] = std::move(record);
      if (expectation != ManagedFileExpectation::Kind::keep_existing) {
        auto sum = add_checked(staging_bytes, entry.target.size);
        if (!sum) return fail(std::move(sum).error());
        staging_bytes = *sum;
      }
    }
    // 5.6 The item's sources, verified without extracting.
    RIDOD_TRY_VOID(sources.get());
    // 5.8 The track's full install.
    if (track && item.mode == ManagedItemMode::full) {
      out.next.full_by_track[*track] = FullReceipt{item.item_id, item.artifact};
    } else if (track && item.mode == ManagedItemMode::full_update) {
      auto it = out.next.full_by_track.find(*track);
      if (it == out.next.full_by_track.end()) return fail(ManagedInstallError::of(Kind::inconsistent_state));
      it->second.item_id = item.item_id;
    }
  }

  // 6. Owned files the next state no longer selects go back.
  for (const auto& [key, record] : prior->files) {
    if (claimed.contains(key)) continue;
    const bool still_selected = selections.contains(record.owner);
    const bool replaced = full_count == 1 && replaced_full.contains(record.owner);
    if (still_selected && !replaced && !replanned.contains(record.owner)) continue;
    // A file where managed mods may not write is not taken back either (a
    // settings file the package created is the player's now).
    if (!record.is_gta6_mod() && is_protected_path(layout, record.path, false)) {
      record_name_in_ordered_set(out.receipt, record.owner, RestoreBlockerKind::protected_path);
      continue;
    }
    auto absolute = strip_mods_root(layout, record.path);
    if (!absolute) return fail(std::move(absolute).error());
    auto present = read_regular_file_exact(*absolute);
    if (!present) return fail(std::move(present).error());
    if (!record.original && !*present) {
      out.next.files.erase(key);
      out.receipt.restored_count += 1;
      continue;
    }
    const bool as_written = *present && same_content(*present, record.written);
    const bool repairable = *present && !as_written && allow_repair && replaced_full.contains(record.owner);
    if (as_written || repairable) {
      auto damaged = check_original_blob(context.install_dir, record);
      if (!damaged) return fail(std::move(damaged).error());
      if (*damaged) {
        record_name_in_ordered_set(out.receipt, record.owner, RestoreBlockerKind::missing_backup);
        continue;
      }
      if (repairable) out.repair_backups[record.path] = **present;
      if (!same_content(record.original, *present)) {
        Change change;
        change.path = record.path;
        change.owner = record.owner;
        change.before = *present;
        change.after = record.original;
        change.gta6_mod = record.gta6_mod;
        out.writes.push_back(std::move(change));
        out.receipt.restored_count += 1;
      }
      out.next.files.erase(key);
      continue;
    }
    record_name_in_ordered_set(out.receipt, record.owner, RestoreBlockerKind::external_change);
    out.foreign_files_kept += 1;
  }

  // 7. Full installs whose item is no longer selected.
  std::erase_if(out.next.full_by_track, [&](const auto& entry) { return !selections.contains(entry.second.item_id); });

  // 8. Bytes for the backups.
  std::uint64_t backup_bytes = 0;
  for (const auto& write : out.writes) {
    if (!write.before) continue;
    auto sum = add_checked(backup_bytes, write.before->size);
    if (!sum) return fail(std::move(sum).error());
    backup_bytes = *sum;
  }
  for (const auto& [path, stamp] : out.repair_backups) {
    auto sum = add_checked(backup_bytes, stamp.size);
    if (!sum) return fail(std::move(sum).error());
    backup_bytes = *sum;
  }
  out.staging_bytes = staging_bytes;
  out.backup_bytes = backup_bytes;

  // 9. The journal and the ledger the transaction writes stay within their
  // cap: found here rather than at the commit, after every file was
  // written and before all of it is rolled back.
  RIDOD_TRY_VOID(check_records_within_cap(context, out));
  // 10. Room on the volumes.
  RIDOD_TRY_VOID(check_disk_space(context, out.writes, staging_bytes, backup_bytes));
  return out;
}

Snapshot committed_state(const ManagedChangeSummary& summary, std::string_view operation_id) {
  Snapshot next = summary.next;
  next.last_operation = std::string(operation_id);
  next.last_receipt = summary.receipt;
  return next;
}

Decision journal_of(const ManagedInstallContext& context, const ManagedChangeSummary& summary,
                    std::string_view operation_id, std::string prior_checksum, std::string next_checksum) {
  return Decision{std::string(operation_id), context.scope,       std::move(prior_checksum), std::move(next_checksum),
                  summary.writes,            summary.writes.size(), context.layout};
}

ManagedResult<void> check_records_within_cap(const ManagedInstallContext& context,
                                             const ManagedChangeSummary& summary) {
  // Every id character is one byte of JSON (a task key needs no escape),
  // and every checksum is 64 digits.
  const std::string operation_id(longest_operation_id, '-');
  const std::string checksum(64, '0');
  auto ledger = measure_checked_record(committed_state(summary, operation_id));
  if (!ledger) return fail(std::move(ledger).error());
  auto journal = measure_checked_record(journal_of(context, summary, operation_id, checksum, checksum));
  if (!journal) return fail(std::move(journal).error());
  if (*ledger > checked_record_write_cap || *journal > checked_record_write_cap) {
    return fail(ManagedInstallError::of(Kind::records_too_large));
  }
  return {};
}

}  // namespace ridod::managed

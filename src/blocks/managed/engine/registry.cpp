/*
 * Finds, checks and sets aside the folders of managed installations, and turns requests on one
 * installation into calls on the change and transaction code. A folder is named by the SHA-256 of
 * its install id, so it can be matched against the journal inside it, and its path rebuilt from
 * the id alone. Listing feeds recovery, the fingerprint guards the setting aside, and the hashed
 * artifact name links storing, reading back and pruning. Nothing is cached between calls, so two
 * calls may see different files.
 */
#include "blocks/managed/engine/registry.hpp"

#include <algorithm>
#include <set>

#include "blocks/managed/engine/layout_rules.hpp"
#include "blocks/managed/engine/managed_paths.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"

namespace ridod::managed {

namespace {
using Kind = ManagedInstallError::Kind;

// An absent stamp and one that cannot be turned into JSON both come out as null, so the
// fingerprint text has a value in each of its three places.
json::Value stamp_value(const std::optional<FileStamp>& stamp) {
  if (!stamp) return json::Value(nullptr);
  auto value = json::to_value(*stamp);
  return value ? std::move(*value) : json::Value(nullptr);
}
// A journal verifies only where it was written: below its game's folder,
// in the folder named by its installation, with a layout of that game whose
// root is absolute and which keeps the layout rules. Anything else (a
// journal copied between folders, a layout edited by hand) is left as found.
bool names_its_folder(const Decision& decision, std::string_view kind, std::string_view folder_name) {
  // Dereferenced without a test: the caller must have found `recovery_layout` set, as
  // `list_unfinished_installs` does in the same condition.
  const auto& layout = *decision.recovery_layout;
  const bool gta6 = layout.gta6() != nullptr;
  // The second comparison ties the layout's type to the folder it was found under: a gta6 layout
  // below "pbz" gives true == false and is refused, while a pbz layout there gives false == false
  // and passes.
  return decision.scope.game == kind && gta6 == (kind == "gta6") &&
         crypto::sha256_hex(decision.scope.install_id) == folder_name && !layout.root.empty() &&
         std::filesystem::path(layout.root).is_absolute() && is_safe_game_path(mods_root_of(layout)) &&
         is_well_formed_layout(layout) && std::filesystem::path(decision.scope.root).is_absolute();
}

}  // namespace

ManagedResult<ManagedInstallContext> resolve_managed_install_dir(const std::filesystem::path& data_dir,
                                                                 std::string_view install_id,
                                                                 const std::filesystem::path& game_root,
                                                                 const Layout& layout) {
  const std::filesystem::path layout_root(layout.root);
  // The links are looked for on the paths as the caller gave them, before `canonicalize` below,
  // whose result would no longer show a link that it had resolved.
  for (const auto* path : {&data_dir, &game_root, &layout_root}) {
    if (auto refused = fs::refuse_link_or_reparse_path(*path); !refused) return fail(from_status(refused.error()));
  }
  if (!data_dir.is_absolute() || install_id.empty() || !game_root.is_absolute() || !layout_root.is_absolute() ||
      !is_well_formed_layout(layout)) {
    return fail(ManagedInstallError::of(ManagedInstallError::Kind::invalid_plan));
  }
  auto canonical = platform::canonicalize(game_root);
  if (!canonical) return fail(from_io(canonical.error()));
  const std::string game = layout.gta6() != nullptr ? "gta6" : "pbz";
  // Only the scope gets the canonical folder; the layout goes into the context exactly as passed,
  // with its root unresolved.
  return ManagedInstallContext{InstallScope{game, std::string(install_id), canonical->string()},
                               managed_install_folder(data_dir, layout, install_id), layout};
}

ManagedResult<std::vector<UnfinishedInstall>> list_unfinished_installs(const std::filesystem::path& data_dir) {
  std::vector<UnfinishedInstall> out;
  for (const char* kind : {"gta6", "pbz"}) {
    const auto folder = data_dir / "managed-installs" / kind;
    auto listing = platform::list_directory(folder);
    if (!listing) {
      // A game without a folder has no installations, so the loop goes on to the next one. Any
      // other listing error ends the whole call, and what was found under the first game is
      // dropped with it.
      if (listing.error().is_not_found()) continue;
      return fail(from_io(listing.error()));
    }
    for (const auto& entry : *listing) {
      // The name test also passes over folders that `retain_damaged_install` has renamed, since
      // "retained-" is not hexadecimal; an installation set aside is therefore not listed again.
      if (entry.type != platform::FileType::directory || !is_lower_hex_sha256(entry.name)) continue;
      const auto install_dir = folder / entry.name;
      auto journal = read_managed_decision(install_dir / "active.json");
      // Three cases meet here: a read that succeeds without a value means no open transaction and
      // is skipped, a decision goes on to the checks below, and a failed read also goes on, to be
      // listed without a context.
      if (journal && !*journal) continue;
      UnfinishedInstall found{install_dir, std::nullopt, {}};
      if (journal && (*journal)->recovery_layout && names_its_folder(**journal, kind, entry.name)) {
        const Decision& decision = **journal;
        found.context = ManagedInstallContext{decision.scope, install_dir, *decision.recovery_layout};
        found.operation_id = decision.operation_id;
      }
      out.push_back(std::move(found));
    }
  }
  // Sorted by path, so the order of recovery and of its reports does not hang on the order in
  // which the file system lists folders.
  std::sort(out.begin(), out.end(),
            [](const UnfinishedInstall& a, const UnfinishedInstall& b) { return a.install_dir < b.install_dir; });
  return out;
}

std::vector<RecoveryReport> recover_unfinished_installs(const std::filesystem::path& data_dir,
                                                        const WriteGuards& guards) {
  std::vector<RecoveryReport> out;
  auto listed = list_unfinished_installs(data_dir);
  if (!listed) {
    // If the listing itself fails there is no installation to name, so the single report carries
    // the data folder as its `install_dir`.
    out.push_back(RecoveryReport{data_dir, fail(listed.error())});
    return out;
  }
  // An installation that fails gets its error in its own report and the loop carries on, so one
  // damaged folder does not keep the others from being recovered.
  for (const auto& install : *listed) {
    if (!install.context) {
      out.push_back(RecoveryReport{install.install_dir, fail(ManagedInstallError::of(Kind::inconsistent_state))});
      continue;
    }
    out.push_back(RecoveryReport{install.install_dir,
                                 recover_managed_install_transaction(*install.context, install.operation_id,
                                                                     RecoveryMode::standalone, guards)});
  }
  return out;
}

ManagedResult<std::optional<std::string>> fingerprint_unverified_install_state(const ManagedInstallContext& context) {
  auto state = load_managed_install_state(context);
  bool damaged = false;
  if (!state) {
    // Only `inconsistent_state` counts as damage. Any other error is returned as it is, so a
    // failure of another kind never yields a fingerprint that a user could confirm.
    if (state.error().kind != Kind::inconsistent_state) return fail(std::move(state).error());
    damaged = true;
  }
  // Read even when the ledger has already proved damaged, so that an error of another kind on the
  // journal still ends the call.
  auto journal = read_managed_decision(context.install_dir / "active.json");
  if (!journal) {
    if (journal.error().kind != Kind::inconsistent_state) return fail(std::move(journal).error());
    damaged = true;
  }
  if (!damaged) return std::optional<std::string>{};
  // The stamps are taken over the files' raw bytes, not their parsed contents, which is why they
  // can be had for records that do not verify.
  auto ledger_stamp = read_regular_file_exact(context.install_dir / "ledger.json");
  if (!ledger_stamp) return fail(std::move(ledger_stamp).error());
  auto journal_stamp = read_regular_file_exact(context.install_dir / "active.json");
  if (!journal_stamp) return fail(std::move(journal_stamp).error());
  // The scope's keys in their declared order, as the records write them.
  auto scope_text = json::to_json_text(context.scope);
  if (!scope_text) return fail(ManagedInstallError::of(Kind::inconsistent_state));
  // With a missing ledger and a damaged journal the text reads [scope,null,stamp]; with the two
  // the other way round, [scope,stamp,null]. The fixed places keep these cases apart. Changing
  // this form would make fingerprints handed out earlier fail the comparison in
  // `retain_damaged_install`.
  const std::string text = "[" + *scope_text + "," + json::to_canonical_text(stamp_value(*ledger_stamp)) + "," +
                           json::to_canonical_text(stamp_value(*journal_stamp)) + "]";
  return std::optional<std::string>(crypto::sha256_hex(text));
}

ManagedResult<void> retain_damaged_install(const ManagedInstallContext& context, std::string_view fingerprint) {
  auto current = fingerprint_unverified_install_state(context);
  if (!current) return fail(std::move(current).error());
  // An installation that verifies by now has no fingerprint and is refused just like one with a
  // different fingerprint, so a folder repaired in the meantime is not moved away.
  if (!*current || **current != fingerprint) {
    return fail(ManagedInstallError::conflict_of(ManagedConflictKind::external_change));
  }
  // The new name lies in the same parent folder, so the whole installation moves by a rename
  // beside its old place.
  const auto target = context.install_dir.parent_path() / ("retained-" + make_unique_temp_token(fingerprint));
  if (auto refused = fs::refuse_link_or_reparse_path(target); !refused) return fail(from_status(refused.error()));
  // Success here means that something already bears the name; nothing is moved onto it.
  if (platform::metadata_no_follow(target)) return fail(ManagedInstallError::of(Kind::inconsistent_state));
  if (auto moved = fs::move_file_replace_checked(context.install_dir, target); !moved) {
    return fail(from_status(moved.error()));
  }
  return {};
}

namespace {
// Hashes the artifact's whole JSON rather than its archive digest alone, so two artifacts with the
// same archive but different JSON are kept under separate names. Storing, reading and pruning must
// all take the name from here, or pruning would remove files still in use.
ManagedResult<std::string> retained_name(const Artifact& artifact) {
  auto text = json::to_json_text(artifact);
  if (!text) return fail(ManagedInstallError::of(Kind::inconsistent_state));
  return crypto::sha256_hex(*text);
}
}  // namespace

ManagedResult<RetainedPaths> retained_artifact_paths(const std::filesystem::path& install_dir,
                                                     const Artifact& artifact) {
  if (artifact.artifact_id.empty() || artifact.version.empty() || !is_lower_hex_sha256(artifact.sha256)) {
    return fail(ManagedInstallError::of(Kind::invalid_plan));
  }
  auto name = retained_name(artifact);
  if (!name) return fail(std::move(name).error());
  // The base is a bare hexadecimal digest without a dot, so each extension is added to it and
  // `stem()` gives the digest back when pruning.
  const auto base = install_dir / "retained-mods" / *name;
  return RetainedPaths{fs::with_extension(base, "zip"), fs::with_extension(base, "proof"),
                       fs::with_extension(base, "json")};
}

ManagedResult<void> retain_managed_artifact(const ManagedInstallContext& context, const Artifact& artifact,
                                            const std::filesystem::path& archive, std::uint64_t size,
                                            std::string_view proof) {
  auto paths = retained_artifact_paths(context.install_dir, artifact);
  if (!paths) return fail(std::move(paths).error());
  // The proof's limit is the one `read_retained_artifact_record` reads with, so a proof accepted
  // here is not too long to read back: 16,777,216 bytes pass, one more is refused.
  if (size > json::max_safe_integer || proof.size() > retained_proof_cap) {
    return fail(ManagedInstallError::of(Kind::invalid_plan));
  }
  // The size comes from the caller and the digest from the artifact; the copy is checked against
  // both before the same stamp goes into the record.
  const FileStamp stamp{size, artifact.sha256};
  RIDOD_TRY_VOID(place_verified_copy(archive, paths->archive, stamp));
  if (auto written = fs::write_file_atomically(paths->proof, proof); !written) return fail(from_status(written.error()));
  if (auto written = write_checked_file_stamp(paths->record, stamp); !written) {
    return fail(from_status(written.error()));
  }
  return {};
}

ManagedResult<void> prune_retained_artifacts(const ManagedInstallContext& context) {
  auto state = load_managed_install_state(context);
  // Stopping here matters: with a state that did not load, `in_use` would stay empty and every
  // retained artifact would look unused.
  if (!state) return fail(std::move(state).error());
  std::set<std::string> in_use;
  for (const auto& [key, record] : state->files) {
    auto name = retained_name(record.artifact);
    if (!name) return fail(std::move(name).error());
    in_use.insert(*name);
  }
  // An artifact that only a disabled mod still names counts as in use too.
  for (const auto& [id, disabled] : state->disabled_mods) {
    auto name = retained_name(disabled.artifact);
    if (!name) return fail(std::move(name).error());
    in_use.insert(*name);
  }
  const auto folder = context.install_dir / "retained-mods";
  auto listing = platform::list_directory(folder);
  if (!listing) {
    if (listing.error().is_not_found()) return {};
    return fail(from_io(listing.error()));
  }
  for (const auto& entry : *listing) {
    const std::filesystem::path name(entry.name);
    const auto extension = name.extension().string();
    if (extension != ".proof" && extension != ".json" && extension != ".zip") continue;
    const auto stem = name.stem().string();
    // Removes only what `retained_artifact_paths` could have named: "notes.json" has a fitting
    // extension but no digest as its stem, so it stays.
    if (!is_lower_hex_sha256(stem) || in_use.contains(stem)) continue;
    (void)fs::remove_regular_file_if_present(folder / entry.name);
  }
  return {};
}

ManagedResult<std::optional<RetainedArtifact>> read_retained_artifact_record(const ManagedInstallContext& context,
                                                                             const Artifact& artifact) {
  auto paths = retained_artifact_paths(context.install_dir, artifact);
  if (!paths) return fail(std::move(paths).error());
  auto record = read_checked_file_stamp(paths->record);
  if (!record) return fail(std::move(record).error());
  // The record is read first and decides: without one, an archive or proof left by a store that
  // was cut off is not looked at.
  if (!*record) return std::optional<RetainedArtifact>{};
  const FileStamp& stamp = **record;
  if (!is_valid_stamp(stamp) || stamp.sha256 != artifact.sha256) return std::optional<RetainedArtifact>{};
  if (auto refused = fs::refuse_link_or_reparse_path(paths->archive); !refused) {
    return fail(from_status(refused.error()));
  }
  // Asks only whether the archive is there and reads none of its bytes; the stamp returned is the
  // recorded one.
  auto archive = platform::metadata_no_follow(paths->archive);
  if (!archive) {
    if (archive.error().is_not_found()) return std::optional<RetainedArtifact>{};
    return fail(from_io(archive.error()));
  }
  if (auto refused = fs::refuse_link_or_reparse_path(paths->proof); !refused) return fail(from_status(refused.error()));
  auto proof = fs::read_regular_file_capped(paths->proof, retained_proof_cap);
  // A failure to read the proof is an error, whereas an absent archive is answered with none.
  if (!proof) return fail(from_status(proof.error()));
  return std::optional<RetainedArtifact>(RetainedArtifact{paths->archive, std::move(*proof), stamp});
}

ManagedResult<std::optional<std::string>> read_active_operation_id(const std::filesystem::path& data_dir,
                                                                   std::string_view game, std::string_view install_id) {
  // Checked before the key becomes a folder name in the path below, so no other text can lead the
  // read elsewhere.
  if (game != "gta6" && game != "pbz") return fail(ManagedInstallError::of(Kind::invalid_plan));
  const auto journal_path =
      data_dir / "managed-installs" / std::string(game) / crypto::sha256_hex(install_id) / "active.json";
  auto journal = read_managed_decision(journal_path);
  if (!journal) return fail(std::move(journal).error());
  if (!*journal) return std::optional<std::string>{};
  // The folder follows from the requested id, but the journal carries its own scope; a journal
  // copied in from another installation is caught here.
  if ((*journal)->scope.game != game || (*journal)->scope.install_id != install_id) {
    return fail(ManagedInstallError::of(Kind::inconsistent_state));
  }
  return std::optional<std::string>((*journal)->operation_id);
}

ManagedResult<FullInstalls> read_full_installs_by_track(const ManagedInstallContext& context) {
  auto state = load_managed_install_state(context);
  if (!state) return fail(std::move(state).error());
  FullInstalls out;
  out.selections = state->selections;
  // Keyed by track in the state but by item here: if two tracks hold the same item id, the one
  // visited last replaces the other.
  for (const auto& [track, full] : state->full_by_track) out.by_item.insert_or_assign(full.item_id, full.artifact);
  return out;
}

ManagedResult<bool> is_managed_d3d12_core_current(const ManagedInstallContext& context) {
  const auto* gta6 = context.layout.gta6();
  if (gta6 == nullptr) return fail(ManagedInstallError::of(Kind::busy));
  const auto journal = context.install_dir / "active.json";
  if (auto refused = fs::refuse_link_or_reparse_path(journal); !refused) return fail(from_status(refused.error()));
  auto status = platform::metadata_no_follow(journal);
  // The mere presence of the journal means busy; it is not parsed, so a damaged one gives the same
  // answer. Only not-found lets the check go on.
  if (status) return fail(ManagedInstallError::of(Kind::busy));
  if (!status.error().is_not_found()) return fail(from_io(status.error()));
  auto state = load_managed_install_state(context);
  if (!state) return fail(std::move(state).error());
  const std::string core = gta6->slot + "/bin/D3D12/D3D12Core.dll";
  // The state's files are keyed by `path_key`, which ignores letter case, so the path has to go
  // through it before the lookup.
  const auto record = state->files.find(path_key(core));
  if (record == state->files.end()) return false;
  auto target = strip_mods_root(context.layout, record->second.path);
  if (!target) return fail(std::move(target).error());
  auto stamp = read_regular_file_exact(*target);
  if (!stamp) return fail(std::move(stamp).error());
  // An absent file gives an empty stamp, which ends the expression as false before any contents
  // are compared.
  return *stamp && same_content(*stamp, record->second.written);
}

ManagedResult<ManagedChangeSummary> compute_managed_restore(const ManagedInstallContext& context,
                                                            const std::map<std::string, Selection>& selections,
                                                            const DisabledModAction& action) {
  // The arguments after the selections are the accepted contents, the repair flag and the
  // signed-resources flag. The transaction's `forward` computes the change again from the summary,
  // reapplies the action and demands an equal result, so both steps must stay in this order.
  auto summary = compute_managed_change(context, {}, selections, {}, false, true);
  if (!summary) return fail(std::move(summary).error());
  RIDOD_TRY_VOID(apply_disabled_mod_action(context.layout, *summary, action));
  return std::move(*summary);
}

ManagedResult<ManagedChangeSummary> compute_managed_disable(const ManagedInstallContext& context,
                                                            const std::map<std::string, Selection>& selections,
                                                            const std::set<std::string>& ids) {
  // The ids travel only in the action; `selections` must already be what the caller wants to
  // remain.
  return compute_managed_restore(context, selections, DisabledModAction{DisabledModAction::Kind::disable, ids});
}

ManagedResult<ManagedChangeSummary> compute_managed_addon_install(const ManagedInstallContext& context,
                                                                  const std::vector<ManagedPlannedItem>& items,
                                                                  const std::map<std::string, Selection>& selections) {
  if (context.layout.gta6() != nullptr) {
    const auto vantle_plan = [](const std::string& adapter_id) { return is_vantle_mod_adapter(adapter_id); };
    // The test for empty plans is needed because `std::all_of` over an empty range is true, which
    // would let an item without any plan through. For the same reason an empty `items` passes the
    // check below.
    const auto vantle_item = [&](const ManagedPlannedItem& item) {
      return item.mode == ManagedItemMode::addon && !item.plan_adapters.empty() &&
             std::all_of(item.plan_adapters.begin(), item.plan_adapters.end(), vantle_plan);
    };
    if (!std::all_of(items.begin(), items.end(), vantle_item)) {
      return fail(ManagedInstallError::conflict_of(ManagedConflictKind::unsupported_adapter));
    }
  }
  return compute_managed_change(context, items, selections, {}, false, true);
}

}  // namespace ridod::managed

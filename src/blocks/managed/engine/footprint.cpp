/*
 * Turns the saved install state into one footprint, or none, and checks parts of it against the
 * disk. A pending journal is ruled out first; then the state is loaded, narrowed to its one full
 * install and matched to the executable's record, and only after that are library files read. The
 * executable's own bytes are compared only by the stricter call, which runs the first one and
 * drops its result on a mismatch.
 */
#include "blocks/managed/engine/footprint.hpp"

#include "blocks/managed/engine/file_swap.hpp"
#include "blocks/managed/engine/managed_paths.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"

namespace ridod::managed {

ManagedResult<bool> is_recorded_file_intact(const Layout& layout, const std::map<std::string, FileReceipt>& files,
                                            std::string_view managed_path) {
  // An unrecorded path answers false before the disk is touched. A missing file reaches the
  // comparison as an empty stamp, so it differs from the record, while a file that cannot be
  // stamped is an error.
  const auto record = files.find(path_key(managed_path));
  if (record == files.end()) return false;
  auto target = strip_mods_root(layout, managed_path);
  if (!target) return fail(std::move(target).error());
  auto stamp = read_regular_file_exact(*target);
  if (!stamp) return fail(std::move(stamp).error());
  return same_content(*stamp, record->second.written);
}

ManagedResult<std::optional<VantleFootprint>> collect_managed_install_footprint(const ManagedInstallContext& context) {
  const auto* gta6 = context.layout.gta6();
  if (gta6 == nullptr) return std::optional<VantleFootprint>{};
  const auto journal = context.install_dir / "active.json";
  if (auto refused = fs::refuse_link_or_reparse_path(journal); !refused) return fail(from_status(refused.error()));
  auto status = platform::metadata_no_follow(journal);
  if (status) return fail(ManagedInstallError::of(ManagedInstallError::Kind::busy));
  // Only a definite not-found lets the call go on; any other failure cannot show that no
  // transaction is pending.
  if (!status.error().is_not_found()) return fail(from_io(status.error()));
  auto state = load_managed_install_state(context);
  if (!state) return fail(std::move(state).error());
  if (state->full_by_track.size() >= 2) return fail(ManagedInstallError::of(ManagedInstallError::Kind::inconsistent_state));
  if (state->full_by_track.empty()) return std::optional<VantleFootprint>{};
  // Exactly one entry is left here, so `begin()` is valid and no choice between tracks is made.
  const auto& [track, full] = *state->full_by_track.begin();
  const auto exe = state->files.find(path_key(gta6->slot + "/bin/vantle.exe"));
  // The record must carry both this track and this install's item as owner, so the digest copied
  // below belongs to the install being reported.
  if (exe == state->files.end() || exe->second.track != track || exe->second.owner != full.item_id) {
    return std::optional<VantleFootprint>{};
  }
  const auto selection = state->selections.find(full.item_id);
  if (selection == state->selections.end()) {
    return fail(ManagedInstallError::of(ManagedInstallError::Kind::inconsistent_state));
  }
  VantleFootprint out;
  out.runtime_root = std::filesystem::path(context.layout.root) / gta6->slot;
  out.track = track;
  out.version = selection->second.version;
  out.artifact = full.artifact;
  out.exe_sha256 = exe->second.written.sha256;
  auto d3d12 = is_recorded_file_intact(context.layout, state->files, gta6->slot + "/bin/D3D12/D3D12Core.dll");
  if (!d3d12) return fail(std::move(d3d12).error());
  out.d3d12_intact = *d3d12;
  // Cleared by the first library that is unrecorded, missing or changed; the ones after it are
  // then not read.
  out.dlss_intact = true;
  for (const auto name : dlss_names) {
    auto intact = is_recorded_file_intact(context.layout, state->files, gta6->slot + "/bin/dlss/" + std::string(name));
    if (!intact) return fail(std::move(intact).error());
    if (!*intact) {
      out.dlss_intact = false;
      break;
    }
  }
  return std::optional<VantleFootprint>(std::move(out));
}

ManagedResult<std::optional<VantleFootprint>> read_verified_vantle_footprint(const ManagedInstallContext& context) {
  auto footprint = collect_managed_install_footprint(context);
  if (!footprint) return fail(std::move(footprint).error());
  if (!*footprint) return footprint;
  // A failed read, a missing file and another digest all end as none, not as an error. The order
  // matters: each test makes the next dereference valid.
  auto digest = fs::hash_regular_file_exact((*footprint)->runtime_root / "bin" / "vantle.exe");
  if (!digest || !*digest || (*digest)->sha256_hex != (*footprint)->exe_sha256) {
    return std::optional<VantleFootprint>{};
  }
  return footprint;
}

}  // namespace ridod::managed

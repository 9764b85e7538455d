/*
 * Makes a slot folder belong to an installation by means of two files, the marker in the slot and
 * the binding in the data folder. `claim_gta6_slot_folder` reads the marker first and then claims
 * a free place, refreshes its own slot or takes over another's. The two files are written in
 * opposite orders for a free place and for a take-over, so that a claim cut off between them can
 * be recognised and finished by running it again. The declined marker is a separate file beside
 * the binding, read by the adoption search.
 */
#include "games/slots/gta6_slot_claim.hpp"

#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/json.hpp"
#include "core/text/path_text.hpp"
#include "platform/entry_modes.hpp"
#include "platform/fs.hpp"

namespace ridod::games {

namespace {

// Keeps the text of a failure but sets its kind to `other`, so callers cannot branch on the
// original kind.
IoError io_other(std::string text) { return IoError::custom(IoErrorKind::other, std::move(text)); }

Result<void, IoError> refuse_link(const std::filesystem::path& path) {
  if (auto refused = fs::refuse_link_or_reparse_path(path); !refused) return fail(io_other(refused.error().display()));
  return {};
}

// Has to agree with `slot_paths_equal`; otherwise a binding that `load_slot_binding` accepts could
// be refused here as naming another folder.
bool same_slot_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return text::normalize_windows_path_text(a.string()) == text::normalize_windows_path_text(b.string());
}

// Writes the full binding record after checking the saved one for a conflict. It does not look at
// the marker, so the order of the two files is up to the caller.
Result<void, IoError> write_binding(const SlotContext& context, const SlotCandidate& candidate,
                                    std::optional<std::string> previous_owner) {
  const auto path = slot_bindings_path(context.app_data, context.install_id);
  const auto slot_folder = candidate.slot_folder();
  RIDOD_TRY_VOID(refuse_link(path));
  std::optional<std::string> kept_previous;
  if (auto saved = read_saved_binding(path)) {
    // Only a full record names a folder that can conflict. A bare location is replaced by the full
    // record.
    if (const auto* existing = std::get_if<SlotBinding>(&*saved)) {
      if (!same_slot_path(existing->slot_directory, slot_folder)) {
        return fail(IoError::custom(IoErrorKind::already_exists, "the game is bound to another slot folder"));
      }
      kept_previous = existing->previous_owner;
    }
  }
  // A previous owner already on file wins over the argument. If the binding names A and a repeated
  // claim passes none, A stays, and the owner of a half-finished take-over is not lost.
  SlotBinding binding{candidate.location, context.game_root.string(), slot_folder.string(),
                      kept_previous ? kept_previous : std::move(previous_owner)};
  auto text = json::to_json_text(binding);
  if (!text) return fail(io_other(text.error().display()));
  if (auto made = platform::make_directories(path.parent_path()); !made) return fail(io_other(made.error().display()));
  if (auto written = fs::write_file_atomically(path, *text); !written) return fail(io_other(written.error().display()));
  return {};
}

// True when the folder exists as a real folder with nothing in it.
Result<bool, IoError> empty_real_folder(const std::filesystem::path& folder) {
  auto status = platform::metadata_no_follow(folder);
  // A missing folder is a failure here, not false. The caller asks only after creating the folder
  // reported that it already exists.
  if (!status) return fail(status.error());
  if (!status->is_directory()) return false;
  auto listing = platform::list_directory(folder);
  if (!listing) return fail(listing.error());
  return listing->empty();
}

// True when the folder holds nothing but a marker that does not read as
// one: a claim cut off between the marker's creation and its flush, which
// owns the folder for nobody.
Result<bool, IoError> holds_only_a_cut_marker(const std::filesystem::path& folder) {
  auto listing = platform::list_directory(folder);
  if (!listing) return fail(listing.error());
  // One more entry beside the marker means the folder may hold somebody's content, so it is not
  // taken again.
  if (listing->size() != 1 || listing->front().name != slot_marker_name) return false;
  if (listing->front().type != platform::FileType::regular) return false;
  return !read_gta6_slot_marker(folder).has_value();
}

// A free or foreign place: a new folder (or a real, empty one), the marker
// created exclusively and flushed, then the binding. A folder left with
// only a cut-off marker is taken again, its marker written whole in place.
Result<void, IoError> claim_free(const SlotContext& context, const SlotCandidate& candidate) {
  // A previous place ends up here when its marker is missing, of the other build kind, or names
  // neither this installation nor the previous owner.
  if (candidate.location == SlotLocation::previous) {
    return fail(IoError::custom(IoErrorKind::not_found, "the previous slot folder is gone"));
  }
  const auto folder = candidate.slot_folder();
  RIDOD_TRY_VOID(refuse_link(candidate.dir));
  // The base must already exist as a folder; only what lies below it is created.
  auto base = platform::metadata_no_follow(candidate.dir);
  if (!base || !base->is_directory()) {
    return fail(IoError::custom(IoErrorKind::invalid_input, "the slot folder's parent does not exist"));
  }
  RIDOD_TRY_VOID(refuse_link(folder));
  // Folders between the base and the slot (the fallback's "RIDOD Games/…").
  if (folder.parent_path() != candidate.dir) {
    // For a fallback named "RIDOD Games/gta6/0123456789ab" this creates "RIDOD Games/gta6". An
    // adjacent slot lies directly in its base and skips the step.
    if (auto made = platform::make_directories(folder.parent_path()); !made) return fail(made.error());
    // The path is checked again now that these folders exist, before the slot is made in them.
    RIDOD_TRY_VOID(refuse_link(folder.parent_path()));
  }
  bool cut_marker = false;
  // The slot is the program's own: made the user's alone, as is what the
  // file layer writes below it from now on.
  platform::keep_private_also(folder);
  if (auto made = platform::make_directory(folder); !made) {
    // An existing folder is no failure yet: it may still be empty or hold only a cut-off marker.
    if (made.error().kind() != IoErrorKind::already_exists) return fail(made.error());
    auto empty = empty_real_folder(folder);
    if (!empty) return fail(std::move(empty).error());
    if (!*empty) {
      auto cut = holds_only_a_cut_marker(folder);
      if (!cut) return fail(std::move(cut).error());
      if (!*cut) return fail(IoError::custom(IoErrorKind::already_exists, "the slot folder is not empty"));
      cut_marker = true;
    }
  }
  const auto marker = folder / std::string(slot_marker_name);
  RIDOD_TRY_VOID(refuse_link(marker));
  if (cut_marker) {
    // Exclusive creation would fail on the marker file already there, so it is replaced instead.
    RIDOD_TRY_VOID(write_gta6_slot_marker(context, candidate));
  } else {
    // Exclusive creation decides between two claimants: the one that comes second fails here and
    // returns before writing a binding.
    auto file = platform::File::open(marker, platform::OpenOptions{platform::OpenMode::write_new, true, false});
    if (!file) return fail(file.error());
    if (auto written = file->write_all(serialize_slot_owner(own_slot_owner(context))); !written) {
      return fail(written.error());
    }
    // The marker must be flushed and closed before the binding is written, so that no binding
    // points to a slot whose marker was never completed. A cut after this point leaves our own
    // marker, and the next claim only has to write the binding.
    if (auto synced = file->sync(); !synced) return fail(synced.error());
    if (auto closed = file->close(); !closed) return fail(closed.error());
  }
  return write_binding(context, candidate, candidate.previous_owner);
}

}  // namespace

SlotOwner own_slot_owner(const SlotContext& context) {
  // Schema 1 is the only one `read_gta6_slot_marker` accepts, so the two must change together.
  return SlotOwner{1, context.install_id, context.build == SlotBuild::test};
}

std::string serialize_slot_owner(const SlotOwner& owner) {
  // Three plain fields: the writer cannot fail on them.
  return json::to_json_text(owner).value_or(std::string());
}

// Replaces whatever marker is there without asking whose it is; callers must have settled the
// ownership. The slot folder has to exist already.
Result<void, IoError> write_gta6_slot_marker(const SlotContext& context, const SlotCandidate& candidate) {
  const auto marker = candidate.slot_folder() / std::string(slot_marker_name);
  RIDOD_TRY_VOID(refuse_link(marker));
  if (auto written = fs::write_file_atomically(marker, serialize_slot_owner(own_slot_owner(context))); !written) {
    return fail(io_other(written.error().display()));
  }
  return {};
}

Result<void, IoError> write_gta6_slot_binding(const SlotContext& context, const SlotCandidate& candidate) {
  return write_binding(context, candidate, candidate.previous_owner);
}

Result<void, IoError> claim_gta6_slot_folder(const SlotContext& context, const SlotCandidate& candidate) {
  RIDOD_TRY_VOID(refuse_link(candidate.slot_folder()));
  const auto marker = read_gta6_slot_marker(candidate.slot_folder());
  const bool same_build = marker && marker->test == (context.build == SlotBuild::test);
  // Without a marker of this build kind the place counts as free or foreign, and `claim_free`
  // accepts it only if it is absent, empty or holds just a cut-off marker.
  if (!same_build) return claim_free(context, candidate);
  const bool ours = marker->install_id == context.install_id;
  const bool previous = candidate.previous_owner && marker->install_id == *candidate.previous_owner;
  // Another installation's slot away from the adjacent place also goes to `claim_free`, which
  // refuses it because the folder is not empty, or because the place is a previous one.
  if (candidate.location != SlotLocation::adjacent && !ours && !previous) return claim_free(context, candidate);
  if (ours) return write_binding(context, candidate, candidate.previous_owner);
  // The binding goes first: if it is refused, the old marker is still untouched. When B takes A's
  // adjacent slot, B's binding names A as previous and then the marker changes to B. A cut in
  // between leaves A's marker with a binding that explains it, and a repeated claim completes the
  // change.
  RIDOD_TRY_VOID(write_binding(context, candidate, candidate.previous_owner ? candidate.previous_owner
                                                                            : std::optional(marker->install_id)));
  return write_gta6_slot_marker(context, candidate);
}

std::filesystem::path slot_declined_marker_path(const std::filesystem::path& app_data, std::string_view install_id) {
  // Swaps the binding's ".json" for ".declined"; a checked install id is all hex digits, so it has
  // no dot of its own that could be cut.
  return slot_bindings_path(app_data, install_id).replace_extension(".declined");
}

Result<void, IoError> write_slot_declined_marker(const SlotContext& context) {
  const auto path = slot_declined_marker_path(context.app_data, context.install_id);
  RIDOD_TRY_VOID(refuse_link(path));
  // An installation can decline before any binding was written, so the folder may not exist yet.
  if (auto made = platform::make_directories(path.parent_path()); !made) return fail(io_other(made.error().display()));
  if (auto written = fs::write_file_atomically(path, slot_declined_marker_text); !written) {
    return fail(io_other(written.error().display()));
  }
  return {};
}

bool slot_adoption_declined(const SlotContext& context) {
  const auto path = slot_declined_marker_path(context.app_data, context.install_id);
  if (!fs::refuse_link_or_reparse_path(path)) return false;
  auto status = platform::metadata_no_follow(path);
  // The file's presence as a regular file decides; its text is not read.
  return status && status->is_regular();
}

}  // namespace ridod::games

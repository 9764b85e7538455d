/*
 * Picks a slot folder for an installation and looks for a slot another installation left behind,
 * using bindings, markers and file times and writing nothing. A choice tries the installation's
 * binding, then slots already holding a Vantle folder, then a new place, and `slot_is_usable`
 * decides for the first and last of these. The adoption search walks the shared bindings folder,
 * discards entries step by step and keeps the best of the rest. The result is a candidate that the
 * claim functions act on later, and they check the disk again for themselves.
 */
#include "games/slots/gta6_slot_choice.hpp"

#include <chrono>
#include <system_error>

#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/writer.hpp"
#include "games/slots/gta6_slot_claim.hpp"
#include "platform/fs.hpp"

namespace ridod::games {

namespace {

using slot_detail::candidate_from_slot_folder;
using slot_detail::is_real_folder;
using slot_detail::slot_marker_matches;
using slot_detail::slot_paths_equal;

// The last-write time of an entry itself (a link is not followed), in
// nanoseconds since 1970.
std::optional<std::int64_t> modified_nanos(const std::filesystem::path& path) {
  auto status = platform::metadata_no_follow(path);
  if (!status) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(status->modified.time_since_epoch()).count();
}

// Known not to exist: the metadata read answers "not found".
bool known_missing(const std::filesystem::path& path) {
  auto status = platform::metadata_no_follow(path);
  // Any other failure, such as denied access, answers false, so an entry that cannot be examined
  // is treated as possibly there.
  return !status && status.error().is_not_found();
}

// An unlistable folder, or a path that is no folder, answers false, so neither is mistaken for a
// free place.
bool folder_is_empty(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return false;
  return it == std::filesystem::directory_iterator();
}

// Counts the UTF-16 units of UTF-8 text by looking at lead bytes alone: a two-byte "é" counts 1, a
// four-byte emoji counts 2. The text is expected to be valid UTF-8.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    units += byte >= 0xF0 ? 2 : 1;        // four-byte forms are surrogate pairs
  }
  return units;
}

// A matching marker alone is not enough here: the slot must also hold a real Vantle folder. The
// choice uses the result only as a yes or no.
std::optional<std::filesystem::path> existing_vantle(const SlotContext& context, const SlotCandidate& candidate) {
  if (!slot_marker_matches(context, candidate)) return std::nullopt;
  if (!is_real_folder(candidate.slot_folder() / "Vantle")) return std::nullopt;
  return candidate.slot_folder();
}

}  // namespace

bool slot_is_usable(const SlotContext& context, const SlotCandidate& candidate) {
  const auto folder = candidate.slot_folder();
  // The link check comes first, so that a marker reached through a link cannot make the slot
  // usable.
  if (!fs::refuse_link_or_reparse_path(folder)) return false;
  if (slot_marker_matches(context, candidate)) return true;
  // A previous slot is of use only with its marker, and the claim refuses to create one, so a
  // missing or empty folder does not count as free there.
  if (candidate.location == SlotLocation::previous) return false;
  if (known_missing(folder)) return true;
  return folder_is_empty(folder);
}

bool slot_fits_path_budget(const SlotCandidate& candidate, std::uint64_t extra) {
  const auto text = (candidate.dir / candidate.name).string() + "/Vantle";
  // With `extra` at 0 the text may hold at most 80 units: 80 + 1 + 169 = 250 passes, while 81
  // units give 251 and fail.
  const std::uint64_t sum = utf16_units(text) + 1 + std::max<std::uint64_t>(extra, 169);
  return sum < 251;
}

std::optional<std::int64_t> newest_file_time(const std::filesystem::path& folder) {
  if (!fs::refuse_link_or_reparse_path(folder)) return std::nullopt;
  std::error_code error;
  std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied,
                                                   error);
  if (error) return std::nullopt;
  std::optional<std::int64_t> newest;
  for (; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    // The status is that of the entry itself, so a link to a file is not regular and its target's
    // time never counts.
    const auto status = it->symlink_status(error);
    if (error || !std::filesystem::is_regular_file(status)) continue;
    const auto nanos = modified_nanos(it->path());
    if (!nanos) continue;
    if (!newest || *nanos > *newest) newest = *nanos;
  }
  return newest;
}

Result<SlotCandidate, SlotChoiceError> choose_slot_for_install(const SlotContext& context, std::uint64_t extra) {
  // An unusable binding ends the choice, because `write_binding` would refuse a different folder
  // anyway. A binding recorded for another game folder loads as none, and the choice goes on
  // below.
  if (auto bound = load_slot_binding(context)) {
    if (slot_is_usable(context, *bound)) return *bound;
    return fail(SlotChoiceError::unusable);
  }
  const auto adjacent = existing_vantle(context, context.adjacent);
  const auto fallback = existing_vantle(context, context.fallback);
  if (adjacent && fallback) {
    const auto adjacent_time = newest_file_time(context.adjacent.slot_folder() / std::string(slot_saves_folder));
    const auto fallback_time = newest_file_time(context.fallback.slot_folder() / std::string(slot_saves_folder));
    // The fallback must be strictly newer, or be the only one with saves. With times 100 and 200
    // it wins; with equal times, or no saves in the fallback, the adjacent slot is kept.
    if (fallback_time && (!adjacent_time || *adjacent_time < *fallback_time)) return context.fallback;
    return context.adjacent;
  }
  if (adjacent) return context.adjacent;
  if (fallback) return context.fallback;
  // A slot with a matching marker but no Vantle folder was passed over above and can still be
  // taken here. The parent folder must be there already, since `claim_free` does not create it.
  if (slot_fits_path_budget(context.adjacent, extra) && slot_is_usable(context, context.adjacent) &&
      is_real_folder(context.adjacent.dir)) {
    return context.adjacent;
  }
  if (slot_fits_path_budget(context.fallback, extra) && slot_is_usable(context, context.fallback)) {
    return context.fallback;
  }
  return fail(SlotChoiceError::unusable);
}

std::optional<std::string> slot_adoption_token(std::string_view install_id, const SlotBinding& binding,
                                               std::int64_t time) {
  // The casts to unsigned below need a time that is not negative.
  if (time < 0) return std::nullopt;
  constexpr std::int64_t nanos_per_second = 1'000'000'000;
  json::Writer w(json::Style::compact);
  w.begin_array();
  w.string(install_id);
  // The whole binding goes into the hash, so a change to any of its written fields gives another
  // token.
  json::write(w, binding);
  w.begin_object();
  w.key("secs_since_epoch");
  // A time of 1500000000 nanoseconds is written as 1 second and 500000000 nanoseconds.
  w.unsigned_int(static_cast<std::uint64_t>(time / nanos_per_second));
  w.key("nanos_since_epoch");
  w.unsigned_int(static_cast<std::uint64_t>(time % nanos_per_second));
  w.end_object();
  w.end_array();
  auto text = std::move(w).finish();
  if (!text) return std::nullopt;
  return crypto::sha256_hex(*text);
}

Result<std::optional<SlotAdoption>, SlotChoiceError> find_adoptable_slot(const SlotContext& context,
                                                                         AdoptionRanking ranking) {
  if (slot_adoption_declined(context)) return std::optional<SlotAdoption>{};
  const auto own = load_slot_binding(context);
  const auto folder = slot_bindings_path(context.app_data, context.install_id).parent_path();
  if (!fs::refuse_link_or_reparse_path(folder)) return fail(SlotChoiceError::undecided);
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) {
    // Without a bindings folder no other installation has a binding, which is a definite "nothing
    // to adopt" and not an open question.
    if (error == std::errc::no_such_file_or_directory) return std::optional<SlotAdoption>{};
    return fail(SlotChoiceError::undecided);
  }
  bool undecided = false;
  std::optional<SlotAdoption> best;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) {
      undecided = true;
      break;
    }
    const auto& path = it->path();
    const auto stem = path.stem().string();
    // The file name is the owner's install id, so this installation's own file and names that are
    // no id are skipped. Declined markers lie in the same folder and drop out by their extension.
    if (path.extension() != ".json" || stem == context.install_id || !is_slot_id(stem)) continue;
    auto saved = read_saved_binding(path);
    if (!saved) {
      // A binding file that cannot be read leaves the answer open.
      if (!known_missing(path)) undecided = true;
      continue;
    }
    const auto* binding = std::get_if<SlotBinding>(&*saved);
    // A file holding just a location names neither a game folder nor a slot folder, so there is
    // nothing to offer from it.
    if (binding == nullptr) continue;
    const std::filesystem::path game_root(binding->game_root);
    if (!game_root.is_absolute() || slot_paths_equal(game_root, context.game_root)) continue;
    if (own && slot_paths_equal(binding->slot_directory, own->slot_folder())) {
      // A take-over cut between this installation's binding and its marker:
      // the slot still carries the owner the binding names as previous, and
      // stays on offer until the marker is written.
      const auto left = read_gta6_slot_marker(own->slot_folder());
      if (!left || left->install_id != stem || own->previous_owner != stem) continue;
    }
    // A game folder that still exists rules the slot out, unless its canonical path is this
    // installation's game folder, reached by another spelling or through a link. One that cannot
    // be resolved is skipped too.
    if (!known_missing(game_root)) {
      std::error_code canonical_error;
      const auto real = std::filesystem::canonical(game_root, canonical_error);
      if (canonical_error || !slot_paths_equal(real, context.game_root)) continue;
    }
    const std::filesystem::path slot_folder(binding->slot_directory);
    if (!slot_folder.is_absolute() || !is_real_folder(slot_folder.root_path())) {
      undecided = true;
      continue;
    }
    // The candidate carries the owner's id as its previous owner, which is what later lets
    // `slot_marker_matches` and the claim accept that owner's marker.
    auto candidate = candidate_from_slot_folder(slot_folder, stem);
    if (!candidate) continue;
    auto marker = read_gta6_slot_marker(candidate->slot_folder());
    // Once a slot has been taken over its marker names the new owner, so the old owner's leftover
    // binding stops qualifying here.
    if (!marker || marker->test != (context.build == SlotBuild::test) || marker->install_id != stem) continue;
    const auto time = ranking == AdoptionRanking::newest_save
                          ? newest_file_time(candidate->slot_folder() / std::string(slot_saves_folder))
                          : modified_nanos(path);
    if (!time) continue;
    auto token = slot_adoption_token(stem, *binding, *time);
    if (!token) continue;
    SlotAdoption proposal{*time, stem, std::move(*token), *candidate};
    // Comparing ids on equal times keeps the answer independent of the order in which the folder
    // is listed.
    if (!best || proposal.time > best->time || (proposal.time == best->time && proposal.install_id >= best->install_id)) {
      best = std::move(proposal);
    }
  }
  // An open entry matters only when nothing qualified; a proposal that was found is returned even
  // if some bindings could not be judged.
  if (!best && undecided) return fail(SlotChoiceError::undecided);
  return best;
}

}  // namespace ridod::games

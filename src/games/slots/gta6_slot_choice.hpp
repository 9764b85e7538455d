// Choosing the slot a GTA6 installation gets before its first managed
// write, and finding a slot another installation left behind that this one
// may adopt. Nothing here writes: the claim writes the marker and binding.
//
// What this unit promises:
// - `choose_slot_for_install`: the bound slot when it is usable (never a
//   fallback from a binding to another place); else an existing slot of
//   this installation at the adjacent or fallback place, the one whose
//   saves changed last winning (the adjacent one on ties); else a new slot,
//   adjacent when its path fits and its folder is free, else the fallback.
// - `find_adoptable_slot`: among the other bindings of the data folder, one
//   whose game folder is gone (or is this very folder under another id),
//   whose slot still carries its owner's marker of this build kind; the
//   newest by its ranking (binding file, or saves) wins, the greater install
//   id on equal times. A binding that cannot be read, or whose slot lies
//   below a missing root, makes the answer undecided (an error) when
//   nothing else qualifies. A slot this
//   installation is already bound to is offered only while it still
//   carries the marker of the owner its binding names as previous (a
//   take-over cut before its marker was written). Nothing is offered to
//   an installation that declined an adoption (its declined marker). Each
//   proposal carries a token naming the binding and time it was found by.
// - A slot is usable when it is link-free and either carries a matching
//   marker, or (away from the previous place) does not exist or is empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/result.hpp"
#include "games/slots/gta6_slots.hpp"

namespace ridod::games {

// The saves of a slot, below its runtime folder.
inline constexpr std::string_view slot_saves_folder = "Vantle/data/7952987A/saves";

enum class SlotChoiceError : std::uint8_t { unusable, undecided };

bool slot_is_usable(const SlotContext& context, const SlotCandidate& candidate);
// The path budget of a new slot: its folder plus "/Vantle" in UTF-16 units,
// with room for `extra` (at least 169) more, below 251.
bool slot_fits_path_budget(const SlotCandidate& candidate, std::uint64_t extra);
// The newest last-write time of a regular file below the folder, links
// skipped; none when there is none or the folder cannot be listed.
std::optional<std::int64_t> newest_file_time(const std::filesystem::path& folder);

Result<SlotCandidate, SlotChoiceError> choose_slot_for_install(const SlotContext& context, std::uint64_t extra = 0);

// What ranks the slots on offer. Offering one to adopt goes by the player's
// play: the slot whose saves changed last, a slot without any save being no
// offer at all. Measuring what an adoption would take over only needs the
// binding written last.
enum class AdoptionRanking : std::uint8_t { binding_written, newest_save };

struct SlotAdoption {
  std::int64_t time = 0;  // nanoseconds since 1970 of what ranks it
  std::string install_id;
  // What names the proposal: the SHA-256 of the compact array [install id,
  // the other installation's binding, {"secs_since_epoch",
  // "nanos_since_epoch"} of its time]. A second look that finds another
  // token found another proposal (the binding rewritten, the saves played).
  std::string token;
  SlotCandidate candidate;  // location "previous", previous owner = install_id
};
// The token of a proposal; none for a time before 1970, which names no
// proposal.
std::optional<std::string> slot_adoption_token(std::string_view install_id, const SlotBinding& binding,
                                               std::int64_t time);
Result<std::optional<SlotAdoption>, SlotChoiceError> find_adoptable_slot(
    const SlotContext& context, AdoptionRanking ranking = AdoptionRanking::binding_written);

}  // namespace ridod::games

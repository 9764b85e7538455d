// Claiming a GTA6 slot folder for one installation: the slot marker
// (".ridod-gta6-slot.json" inside the slot folder, naming the installation
// that owns it) and the slot binding (the installation's file in
// "managed-slot-bindings", naming the slot folder it is bound to).
//
// What this unit promises:
// - A free place is claimed whole or not at all in the ways that matter:
//   the slot folder is created (or an existing one used only when it is a
//   real, empty folder), the marker is created exclusively and flushed, so
//   two claimants can never both own it, and only then is the binding
//   written.
// - An owned slot is refreshed without touching its marker (the binding is
//   written again); the previous owner's slot, and at the adjacent place
//   any slot of the same build kind, is taken over: binding first (naming
//   the previous owner), then this installation's marker.
// - Another installation's slot away from the adjacent place, a slot of the
//   other build kind with content, and a binding that names another slot
//   folder of the same game are never overwritten (`already_exists`); a
//   claim at the previous place with no slot there creates nothing
//   (`not_found`).
// - Declining the slot another installation left behind leaves the
//   declined marker ("<install id>.declined" beside the binding, the 8
//   bytes "declined"); while it is there no slot is offered for adoption
//   to that installation again.
// - Every path is refused when it holds a link; write failures carry the
//   underlying failure's text.
#pragma once

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "games/slots/gta6_slots.hpp"

namespace ridod::games {

// This installation's marker: schema 1, its id, whether a test build wrote it.
SlotOwner own_slot_owner(const SlotContext& context);
// The marker's compact JSON {"schema","install_id","test"}.
std::string serialize_slot_owner(const SlotOwner& owner);

// Writes this installation's marker over the candidate's marker file.
Result<void, IoError> write_gta6_slot_marker(const SlotContext& context, const SlotCandidate& candidate);
// Binds the installation to the candidate's slot folder; refused when its
// binding names another slot folder.
Result<void, IoError> write_gta6_slot_binding(const SlotContext& context, const SlotCandidate& candidate);
Result<void, IoError> claim_gta6_slot_folder(const SlotContext& context, const SlotCandidate& candidate);

inline constexpr std::string_view slot_declined_marker_text = "declined";
// "managed-slot-bindings/<install id>.declined" of the data folder.
std::filesystem::path slot_declined_marker_path(const std::filesystem::path& app_data, std::string_view install_id);
// Writes the installation's declined marker (again: the same 8 bytes).
Result<void, IoError> write_slot_declined_marker(const SlotContext& context);
// True when the installation's declined marker is there as a plain file
// reached without links.
bool slot_adoption_declined(const SlotContext& context);

}  // namespace ridod::games

// A GTA6 runtime slot as one of the program's own folders.
//
// The managed engine makes a slot for the runtime beside the game or in the
// data home, and the game's live saves lie in it: the slot is the player's
// alone, as the data folders are (platform/entry_modes.hpp). Two things
// follow from that.
//
// Naming. Every entry point that writes (the program's start, the
// uninstall preparation) names the program's own folders to the file layer
// before its first write, with `own_program_folders`: the data, roaming and
// cache folders and every slot a binding names. A slot counts whether or
// not it is there: its disk (a second or removable one) may be mounted
// while the program runs, and what a restore or a download then brings
// into it lands as privately as in any other slot.
//
// Closing. An earlier release made its slots with the umask: 0755 folders,
// the game's saves 0644. Each slot is closed to other users once, at the
// first start that sees it there with its marker (fs::close_tree_to_others:
// group and other access taken away, links never followed, another user's
// entry set aside), and the closing is recorded in the slot itself
// ("owner-only-modes.done", the bytes "1\n", as the data folder's record,
// counted only as a file of the player's):
// a slot whose disk was away at one start is closed at the first start
// that finds it, and moves with its disk. The slot's own readers look up
// fixed names, so no earlier release reads the record; the slot choice
// reads only the saves folder's times. A closing that fails is tried
// again at the next start.
#pragma once

#include <filesystem>
#include <vector>

#include "core/fs/data_dirs.hpp"
#include "core/fs/owner_only_tree.hpp"

namespace ridod::games {

// The folders below which the file layer makes everything the user's
// alone: the roots that could be had and every slot the local one's
// bindings name.
std::vector<std::filesystem::path> own_program_folders(const fs::ProgramRoots& roots);

// Whether a slot at `slot` is to be walked: it is there as a real folder
// with a slot marker, and carries no record of an earlier closing.
enum class SlotSeen { absent, closed_before, first_seen };
SlotSeen see_slot(const std::filesystem::path& slot);

struct SlotClosing {
  std::vector<std::filesystem::path> closed;
  std::vector<fs::SetAside> set_aside;
  std::vector<fs::TreeFailure> failures;
  // Entries the closing could neither close nor set aside; the slot is
  // then not recorded as closed.
  std::vector<fs::LeftOpen> unhandled;
};

// Closes each slot the bindings of `app_data` name that is seen for the
// first time, and records so in it.
SlotClosing close_gta6_slots_first_seen(const std::filesystem::path& app_data);

}  // namespace ridod::games

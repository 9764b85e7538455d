// Who may change the program that runs: for a run as the superuser, a
// program file or any folder above it that another user can write is a
// way for that user to run code as the superuser.
//
// `program_location_writers` names, for the running program's own file
// (as /proc/self/exe gives it) and every folder up to the root, whether
// its owner is the superuser or the user who runs the program, whether
// anyone besides its owner may write it (group or others), and whether it
// is a sticky folder. The policy over those facts stays a pure function:
// a sticky folder others may write (such as /tmp) still lets them add
// files but not rename or remove the superuser's entry in it, so it
// counts as safe when the entry below it on the way is the superuser's.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"

namespace ridod::platform {

struct LocationWriter {
  std::filesystem::path path;
  bool owned_by_superuser = false;
  bool owned_by_current_user = false;
  bool others_may_write = false;
  bool sticky = false;
};

bool running_as_superuser();

// The running program's file and each folder above it, the file first.
Result<std::vector<LocationWriter>, IoError> program_location_writers();
// The same for any path (links not followed at any step).
Result<std::vector<LocationWriter>, IoError> location_writers(const std::filesystem::path& path);

// The first entry another user could change, or none.
std::optional<std::filesystem::path> first_location_others_can_change(const std::vector<LocationWriter>& chain);

// For a folder this user makes entries in (the folder first, then each
// above it): the first folder of the chain where another user could
// rename, remove or replace an entry, or none. Each folder must be the
// superuser's or this user's, and one that others may write must be
// sticky, which keeps them from renaming an entry they do not own (so a
// sticky folder of another user fails: its owner renames anything in it).
std::optional<std::filesystem::path> first_folder_others_can_rename_in(const std::vector<LocationWriter>& chain);

}  // namespace ridod::platform

// Closing, once, what an earlier release left readable below the
// program's own folders.
//
// Earlier releases made the program's folders with the umask: 0755 folders
// with 0644 files (the session, the front end's local storage, save
// snapshots, logs, and in a GTA6 slot the player's live saves). Making the
// top folder 0700 keeps out anyone who comes by path, but not a process
// that opened a folder below before the start: through it every old file
// stays readable. So the whole tree is walked once: every folder and file
// of this user loses its group and other access (its owner's own bits, a
// program's right to run, stay), a link is never followed, and a file with
// more than one name is left as it is (its other name, in a game folder
// say, would change with it).
//
// An entry another user owns (planted while an earlier release left a
// folder open to everyone), a link of theirs too, is neither read nor
// written nor entered: it is set aside, moved whole into "left-aside" of
// the walked root as "<n>-<name>", so that no feature finds it where its
// own records live. Where that move is refused (a folder of theirs made
// under the usual umask, 0755, cannot be moved to another folder by
// anyone but its owner, since its ".." changes; an aside folder that is
// not the player's) it is renamed within its own folder instead, as
// "<name>.left-aside-<n>", which needs only that folder, the player's own.
// The numbers come from one counter per walk, started past the highest in
// the aside folder: each entry takes one name, however many share its own.
// Each one is reported for the log; an entry that cannot be set aside or
// closed is reported too and the walk goes on past it, so one such entry
// no longer leaves the rest of an earlier release's tree open.
//
// The walk closes a folder before it lists it, so no other user can add
// to a folder once the walk is inside it.
//
// `close_trees_once` walks the program's trees and, when every walk ended,
// records so ("owner-only-modes.done" in the local data folder, the bytes
// "1\n"; only its presence as a file of this user counts, and no earlier
// release reads that name): later starts skip the walk, since every folder and file the
// program makes since is private from the start. A walk that failed is
// tried again at the next start, and so is one that left an entry it could
// not deal with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "platform/fs.hpp"
#include "platform/owner_only.hpp"

namespace ridod::fs {

// The folder, in each walked root, that takes the entries set aside.
inline constexpr std::string_view left_aside_folder = "left-aside";
// What follows the name of an entry set aside within its own folder, then
// its number.
inline constexpr std::string_view set_aside_in_place_mark = ".left-aside-";

// True for a name an entry set aside in its own folder takes
// ("<name>.left-aside-<digits>"); the walk leaves such an entry of another
// user where it is.
bool is_set_aside_in_place(std::string_view name) noexcept;

enum class EntryStep {
  leave,            // a link, a file of several names, or already private
  close,            // take group and other access away
  close_and_enter,  // the same for a folder, then walk it
  enter,            // a private folder: walk it
  set_aside,        // another user's, a link too: move it whole out of the way
};

// Sets `name` below `parent` aside within that folder, as the walk does
// where a move into the aside folder is refused; the new path.
Result<std::filesystem::path, IoError> set_entry_aside_in_place(const platform::Dir& parent, const std::string& name);

// What the walk does with one entry.
EntryStep step_for_entry(const platform::OwnedEntry& entry) noexcept;

struct SetAside {
  std::filesystem::path from;
  std::filesystem::path to;
};

// An entry the walk could neither close nor set aside, and why.
struct LeftOpen {
  std::filesystem::path entry;
  std::string error;
};

struct TreeClosing {
  std::uint64_t closed = 0;
  std::vector<SetAside> set_aside;
  std::vector<LeftOpen> unhandled;
};

// Walks the tree below `root` (a folder of this user, made 0700 first) as
// above. An entry that cannot be dealt with is noted and passed; a folder
// that cannot be listed stops the walk, and what was closed before it
// stays closed.
Result<TreeClosing, IoError> close_tree_to_others(const std::filesystem::path& root);

inline constexpr std::string_view trees_closed_record = "owner-only-modes.done";

// True when `record` is a regular file of this user: what a closing
// record must be to count.
bool is_own_closing_record(const std::filesystem::path& record);

enum class OnceState { done_before, done_now, unfinished };

struct TreeFailure {
  std::filesystem::path tree;
  std::string error;
};

struct OnceClosing {
  OnceState state = OnceState::unfinished;
  std::uint64_t closed = 0;
  std::vector<SetAside> set_aside;
  std::vector<TreeFailure> failures;
  std::vector<LeftOpen> unhandled;
};

// Walks each tree that is there, unless `record` (a file of this user)
// says it was done; writes `record` when every walk ended with nothing
// left open.
OnceClosing close_trees_once(const std::filesystem::path& record, const std::vector<std::filesystem::path>& trees);

}  // namespace ridod::fs

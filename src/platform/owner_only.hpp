// Folders and files only their owner may reach: the place of the files the
// account link shares with the maker's tools, and of everything the
// program keeps in its own folders.
//
// `restrict_to_current_user` makes a folder 0700 and a file 0600. A folder
// or file that belongs to another user is refused (the program would not
// be the only one able to change what it later reads), and so is a link.
//
// `owned_entry_at` and `close_entry_to_others_at` are the two steps of a
// walk that closes a whole tree an earlier release left readable: what an
// entry is and whose, looked at through its folder without following a
// link; then its group and other access taken away, its owner's own bits
// (a program's right to run, say) kept. The walk itself, and what it does
// with an entry of another user, is the caller's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "platform/fs.hpp"

namespace ridod::platform {

enum class OwnerOnlyKind { folder, file };

Result<void, IoError> restrict_to_current_user(const std::filesystem::path& path, OwnerOnlyKind kind);

enum class EntryOwner { current_user, another_user };
enum class EntryAccess { owner_only, open_to_others };

struct OwnedEntry {
  FileType type = FileType::other;
  EntryOwner owner = EntryOwner::current_user;
  EntryAccess access = EntryAccess::owner_only;
  // More than one name: another name (a game's own file, say) would change
  // with it.
  std::uint64_t link_count = 1;
};

// `name` below `parent` itself (a link is reported as a link); "owner" is
// this process's effective user.
Result<OwnedEntry, IoError> owned_entry_at(const Dir& parent, std::string_view name);
// Takes group and other access away from `name` below `parent`, which the
// caller found by `owned_entry_at` to be no link.
Result<void, IoError> close_entry_to_others_at(const Dir& parent, std::string_view name);

}  // namespace ridod::platform

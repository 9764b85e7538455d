/*
 * Decides the permission bits for entries the program makes, replaces or moves, from whether their
 * path lies in one of its own folders. The named folders are process-wide state behind one shared
 * mutex: naming them takes the lock exclusively, asking about a path shares it. The functions that
 * choose a mode touch neither that state nor the disk, and an empty result from them means the
 * entry keeps the mode it has.
 */
#include "platform/entry_modes.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>

namespace ridod::platform {

namespace {

// Whether `normal` is `folder` itself or lies below it; both lexically
// normal. A trailing separator of either reads as one empty name.
bool lies_in(const std::filesystem::path& normal, const std::filesystem::path& folder) {
  auto inner = normal.begin();
  // Names are compared whole, so "/a/bc" does not lie in "/a/b", while "/a/b" and "/a/b/c" both
  // do. A path that runs out of names first lies above the folder.
  for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++inner) {
    if (outer->empty() && std::next(outer) == folder.end()) break;
    if (inner == normal.end() || *inner != *outer) return false;
  }
  return true;
}

struct OwnFolders {
  OwnFoldersNamed named = OwnFoldersNamed::not_yet;
  std::vector<std::filesystem::path> folders;  // as named and canonical, lexically normal
  std::vector<std::filesystem::path> as_named;  // what the start gave, for a test's scope
};

std::shared_mutex& own_folders_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

OwnFolders& own_folders() {
  static OwnFolders folders;
  return folders;
}

std::filesystem::path absolute_normal(const std::filesystem::path& path) {
  if (path.is_absolute()) return path.lexically_normal();
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  // Without a working folder the path stays relative, and so matches no absolute folder.
  return (ec ? path : cwd / path).lexically_normal();
}

void name_own_folders(OwnFoldersNamed named, std::vector<std::filesystem::path> given) {
  std::vector<std::filesystem::path> folders;
  for (const auto& folder : given) {
    const auto normal = absolute_normal(folder);
    folders.push_back(normal);
    // The same folder reached through a link in a base folder the user
    // chose: the writers may name it either way.
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(normal, ec);
    if (!ec && canonical != normal) folders.push_back(canonical);
  }
  // The disk lookups are done by now, so readers wait only for the swap. It replaces the whole
  // state, folders added one by one included.
  std::unique_lock lock(own_folders_mutex());
  own_folders() = OwnFolders{named, std::move(folders), std::move(given)};
}

}  // namespace

EntryPrivacy choose_entry_privacy(const std::filesystem::path& absolute,
                                  std::span<const std::filesystem::path> own, OwnFoldersNamed named) {
  if (named == OwnFoldersNamed::not_yet) return EntryPrivacy::owner_only;
  for (const auto& folder : own) {
    if (lies_in(absolute, folder)) return EntryPrivacy::owner_only;
  }
  return EntryPrivacy::as_umask;
}

std::optional<unsigned> choose_replacement_mode(EntryPrivacy privacy, FileType replaced, unsigned replaced_mode) noexcept {
  if (privacy == EntryPrivacy::owner_only || replaced != FileType::regular) return std::nullopt;
  return replaced_mode & 0777u;
}

std::optional<unsigned> choose_moved_entry_mode(EntryPrivacy from, EntryPrivacy to, FileType moved,
                                                unsigned moved_mode, std::optional<unsigned> replaced_mode,
                                                unsigned umask) noexcept {
  if (to == EntryPrivacy::owner_only) return std::nullopt;
  if (moved != FileType::regular && moved != FileType::directory) return std::nullopt;
  // A replaced entry's bits win before `from` is looked at, so this also holds for a move between
  // two places outside the own folders.
  if (replaced_mode) return *replaced_mode & 0777u;
  if (from != EntryPrivacy::owner_only) return std::nullopt;
  // The set-user-id, set-group-id and sticky bits stay in the comparison: a folder with 02700 is
  // not a plain 0700 one, and keeps its mode.
  const unsigned bits = moved_mode & 07777u;
  // With umask 022 this is 0755, so a 0600 file becomes 0644 and a 0700 file or folder 0755.
  const unsigned allowed = ~umask & 0777u;
  if (moved == FileType::directory) return bits == 0700u ? std::optional<unsigned>(0777u & allowed) : std::nullopt;
  if (bits == 0600u) return 0666u & allowed;
  if (bits == 0700u) return 0777u & allowed;
  return std::nullopt;
}

std::optional<unsigned> choose_mode_brought_in(FileType moved, unsigned moved_mode, std::uint64_t names,
                                               MovedOwner owner) noexcept {
  if (owner == MovedOwner::another_user) return std::nullopt;
  if (moved != FileType::regular && moved != FileType::directory) return std::nullopt;
  // Folders are exempt, since a folder commonly has several links without having another name.
  if (moved == FileType::regular && names > 1) return std::nullopt;
  const unsigned bits = moved_mode & 07777u;
  if ((bits & 077u) == 0) return std::nullopt;
  return bits & 0700u;
}

unsigned new_folder_mode(EntryPrivacy privacy) noexcept { return privacy == EntryPrivacy::owner_only ? 0700u : 0777u; }

unsigned new_file_mode(EntryPrivacy privacy) noexcept { return privacy == EntryPrivacy::owner_only ? 0600u : 0666u; }

void keep_private_below(std::vector<std::filesystem::path> own_folders) {
  name_own_folders(OwnFoldersNamed::named, std::move(own_folders));
}

void keep_private_also(const std::filesystem::path& own_folder) {
  const auto normal = absolute_normal(own_folder);
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(normal, ec);
  std::unique_lock lock(own_folders_mutex());
  auto& own = own_folders();
  // Compared as given, so claiming a folder again under the same spelling adds nothing.
  if (std::find(own.as_named.begin(), own.as_named.end(), own_folder) != own.as_named.end()) return;
  own.as_named.push_back(own_folder);
  own.folders.push_back(normal);
  if (!ec && canonical != normal) own.folders.push_back(canonical);
}

bool own_folders_are_named() {
  std::shared_lock lock(own_folders_mutex());
  return own_folders().named != OwnFoldersNamed::not_yet;
}

EntryPrivacy entry_privacy_of(const std::filesystem::path& path) {
  // Held through the comparison, which reads the shared folder list in place.
  std::shared_lock lock(own_folders_mutex());
  const auto& own = own_folders();
  // Nothing to compare before the start names its folders.
  if (own.named == OwnFoldersNamed::not_yet) return EntryPrivacy::owner_only;
  return choose_entry_privacy(absolute_normal(path), own.folders, own.named);
}

ScopedOwnFolders::ScopedOwnFolders(std::vector<std::filesystem::path> folders) {
  {
    // The shared lock has to end with this block, because keep_private_below takes the same mutex
    // exclusively and would deadlock. `earlier_` stays empty if nothing was named, which sends the
    // destructor back to not_yet.
    std::shared_lock lock(own_folders_mutex());
    if (own_folders().named == OwnFoldersNamed::named) earlier_ = own_folders().as_named;
  }
  keep_private_below(std::move(folders));
}

ScopedOwnFolders::~ScopedOwnFolders() {
  if (earlier_) {
    // Canonical names are looked up afresh from the saved names, and a folder added during the
    // scope is dropped.
    name_own_folders(OwnFoldersNamed::named, std::move(*earlier_));
  } else {
    name_own_folders(OwnFoldersNamed::not_yet, {});
  }
}

}  // namespace ridod::platform

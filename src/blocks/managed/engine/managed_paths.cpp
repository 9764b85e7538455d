#include "blocks/managed/engine/managed_paths.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "blocks/managed/engine/layout_rules.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/unicode.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::managed {

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    out.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool is_device_stem(const std::string& stem) {
  static const std::array<std::string_view, 6> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(plain.begin(), plain.end(), stem) != plain.end()) return true;
  for (std::string_view prefix : {"COM", "LPT"}) {
    if (!stem.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(stem).substr(3);
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;
  }
  return false;
}

bool is_short_name_stem(const std::string& stem) {
  const auto tilde = stem.rfind('~');
  if (tilde == std::string::npos || tilde + 1 == stem.size()) return false;
  return std::all_of(stem.begin() + static_cast<std::ptrdiff_t>(tilde) + 1, stem.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool is_below(std::string_view path, std::string_view folder) {
  const auto parts = split_path(path);
  const auto folder_parts = split_path(folder);
  if (parts.size() <= folder_parts.size()) return false;
  for (std::size_t i = 0; i < folder_parts.size(); ++i) {
    if (path_key(parts[i]) != path_key(folder_parts[i])) return false;
  }
  return true;
}

}  // namespace

bool is_safe_game_path(std::string_view path) {
  if (!fs::is_safe_relative_path(path)) return false;
  for (const auto segment : split_path(path)) {
    if (segment.back() == ' ' || segment.back() == '.') return false;
    if (segment.find_first_of("<>\"*?|") != std::string_view::npos) return false;
    const auto dot = segment.find('.');
    const std::string stem = text::to_upper(segment.substr(0, dot));
    if (is_device_stem(stem) || is_short_name_stem(stem)) return false;
  }
  return true;
}

std::string path_key(std::string_view path) { return text::to_upper(path); }


bool same_game_path(std::string_view a, std::string_view b) {
  const auto left = split_path(a);
  const auto right = split_path(b);
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (path_key(left[i]) != path_key(right[i])) return false;
  }
  return true;
}

std::filesystem::path managed_install_folder(const std::filesystem::path& data_dir, const Layout& layout,
                                             std::string_view install_id) {
  const char* kind = layout.gta6() != nullptr ? "gta6" : "pbz";
  return data_dir / "managed-installs" / kind / crypto::sha256_hex(install_id);
}

std::string mods_root_of(const Layout& layout) {
  if (const auto* gta6 = layout.gta6()) return gta6->slot;
  return std::string(pbz_mods_root);
}

class FolderListings {
public:
  // One folder's names by their upper-cased key, with the identity and
  // modification time the folder had when it was listed.
  struct Kept {
    platform::FileIdentity identity;
    std::chrono::system_clock::time_point modified;
    std::map<std::string, std::vector<std::string>, std::less<>> names;
  };
  // Looked up by many helpers at once and changed rarely; keyed by the
  // path's text, which costs one comparison where a path compares
  // component by component.
  std::shared_mutex mutex;
  std::map<std::string, Kept, std::less<>> folders;

  // One lock a folder, held by each of the engine's own changes there from
  // the look before it to the look after it, and by a listing taken anew:
  // the helpers of a batch change one folder side by side, and a lookup
  // that read the folder's time while another helper's change was under
  // way would otherwise take that change for somebody else's and list the
  // folder again. Recursive, since a move's own checks look the folder up
  // while its change holds the lock. A folder's lock is made once and kept
  // for the scope's life (the map's nodes never move).
  std::recursive_mutex& changes_of(const std::string& folder) {
    const std::lock_guard lock(changes_mutex_);
    return changes_[folder];
  }

private:
  std::mutex changes_mutex_;
  std::map<std::string, std::recursive_mutex, std::less<>> changes_;
};

namespace {

using KeptListing = FolderListings::Kept;

thread_local SharedFolderListings kept_listings;

bool still_as_listed(const KeptListing& kept, const platform::FileStatus& status) {
  return kept.identity == status.identity && kept.modified == status.modified;
}

// The names of the kept listing equal to `wanted`, when the folder is
// still as it was listed.
std::optional<std::vector<std::string>> kept_entries(FolderListings& listings, const std::filesystem::path& folder,
                                                     const platform::FileStatus& status, std::string_view wanted) {
  const std::shared_lock lock(listings.mutex);
  auto found = listings.folders.find(folder.native());
  if (found == listings.folders.end() || !still_as_listed(found->second, status)) return std::nullopt;
  auto names = found->second.names.find(wanted);
  if (names == found->second.names.end()) return std::vector<std::string>{};
  return names->second;
}

// The entries of `folder` equal to `segment` without letter case, from the
// kept listing while the folder is unchanged, else from a fresh one.
platform::IoResult<std::vector<std::string>> entries_equal_without_case(const std::filesystem::path& folder,
                                                                        const platform::FileStatus& status,
                                                                        std::string_view segment) {
  const auto wanted = path_key(segment);
  FolderListings* const listings = kept_listings.get();
  std::unique_lock<std::recursive_mutex> changes;
  if (listings != nullptr) {
    if (auto kept = kept_entries(*listings, folder, status, wanted)) return std::move(*kept);
    // Another helper's own change may be under way: once it has ended,
    // the folder is looked at again before it is listed anew, and no own
    // change runs while it is listed.
    changes = std::unique_lock(listings->changes_of(folder.native()));
    if (auto now = platform::metadata_no_follow(folder); now && now->identity == status.identity) {
      if (auto kept = kept_entries(*listings, folder, *now, wanted)) return std::move(*kept);
    }
  }
  auto listing = platform::list_folder_no_follow(folder);
  if (!listing) return fail(std::move(listing).error());
  KeptListing kept{listing->status.identity, listing->status.modified, {}};
  for (auto& entry : listing->entries) {
    // A link is kept as an empty name: found under another case, it is
    // refused like one found exactly.
    auto key = path_key(entry.name);
    kept.names[std::move(key)].push_back(entry.type == platform::FileType::symlink ? std::string()
                                                                                   : std::move(entry.name));
  }
  auto names = kept.names.find(wanted);
  std::vector<std::string> out = names == kept.names.end() ? std::vector<std::string>{} : names->second;
  if (listings != nullptr) {
    const std::lock_guard lock(listings->mutex);
    listings->folders[folder.native()] = std::move(kept);
  }
  return out;
}

}  // namespace

FolderListingScope::FolderListingScope() : FolderListingScope(nullptr) {}

FolderListingScope::FolderListingScope(SharedFolderListings shared) : owns_(kept_listings == nullptr) {
  if (owns_) kept_listings = shared != nullptr ? std::move(shared) : std::make_shared<FolderListings>();
}

FolderListingScope::~FolderListingScope() {
  if (owns_) kept_listings.reset();
}

SharedFolderListings folder_listings_of_this_thread() { return kept_listings; }

OwnFolderChange::OwnFolderChange(const std::filesystem::path& folder)
    : listings_(kept_listings.get()), folder_(folder.native()) {
  if (listings_ == nullptr) return;
  changes_ = std::unique_lock(listings_->changes_of(folder_));
  {
    const std::shared_lock lock(listings_->mutex);
    if (!listings_->folders.contains(folder_)) return;
  }
  auto status = platform::metadata_no_follow(folder);
  if (!status) return;
  const std::shared_lock lock(listings_->mutex);
  auto found = listings_->folders.find(folder_);
  listing_current_ = found != listings_->folders.end() && still_as_listed(found->second, *status);
}

OwnFolderChange::~OwnFolderChange() {
  if (!listing_current_) return;
  // Only this change touched the folder since it was listed (the lock kept
  // the helpers' own changes out): its new time is the listing's.
  auto status = platform::metadata_no_follow(folder_);
  const std::lock_guard lock(listings_->mutex);
  auto found = listings_->folders.find(folder_);
  if (found == listings_->folders.end()) return;
  if (!status || status->identity != found->second.identity) {
    listings_->folders.erase(found);
    return;
  }
  found->second.modified = status->modified;
}

ManagedResult<std::filesystem::path> resolve_case_insensitive(const std::filesystem::path& root,
                                                              std::string_view relative) {
  if (!root.is_absolute() || !is_safe_game_path(relative)) {
    return fail(ManagedInstallError::conflict_of(ManagedConflictKind::protected_path));
  }
  const auto protected_path = [] {
    return fail(ManagedInstallError::conflict_of(ManagedConflictKind::protected_path));
  };
  const auto link_refused = [] { return fail(from_status(classify_failure_text(fs::link_refused_text))); };
  // The root and its ancestors are walked once; below the root every
  // component is looked at on the way down. A link or an unreadable entry
  // on the path as named is a path the engine may not use; one met below a
  // name found without letter case is refused as a link.
  const auto segments = split_path(relative);
  std::filesystem::path current = root;
  std::optional<platform::FileStatus> current_status;
  // The common case in one resolution: the root and every folder of the
  // path exist under their own names and no link lies anywhere on the way.
  // The walk below would find each of those folders as named, so only the
  // last name is left to look at; anything else is walked.
  std::size_t first = 0;
  if (segments.size() > 1) {
    auto folder = root;
    for (std::size_t n = 0; n + 1 < segments.size(); ++n) folder /= std::string(segments[n]);
    if (auto status = platform::folder_status_without_links(folder)) {
      current = std::move(folder);
      current_status = std::move(*status);
      first = segments.size() - 1;
    }
  }
  if (first == 0) {
    if (auto refused = fs::refuse_link_or_reparse_path(root); !refused) return protected_path();
  }
  bool missing = false;
  bool as_named = true;
  for (std::size_t n = first; n < segments.size(); ++n) {
    const auto segment = segments[n];
    const auto exact = current / std::string(segment);
    if (missing) {
      // Below a missing folder nothing exists to be found.
      current = exact;
      continue;
    }
    auto status = platform::metadata_no_follow(exact);
    if (status) {
      if (status->is_link_or_reparse()) return as_named ? protected_path() : link_refused();
      current = exact;
      current_status = std::move(*status);
      continue;
    }
    if (!status.error().is_not_found()) return as_named ? protected_path() : fail(from_io(status.error()));
    // Missing under its exact name: Wine would take the one entry that
    // differs only in letter case.
    if (!current_status) {
      auto folder_status = platform::metadata_no_follow(current);
      if (!folder_status) {
        if (!folder_status.error().is_not_found()) return fail(from_io(folder_status.error()));
        missing = true;
        current = exact;
        continue;
      }
      current_status = std::move(*folder_status);
    }
    if (current_status->is_link_or_reparse()) return link_refused();
    if (!current_status->is_directory()) {
      missing = true;
      current = exact;
      continue;
    }
    auto found = entries_equal_without_case(current, *current_status, segment);
    if (!found) {
      if (found.error().is_not_found() || found.error().kind() == IoErrorKind::not_a_directory) {
        missing = true;
        current = exact;
        continue;
      }
      return fail(from_io(found.error()));
    }
    if (found->size() > 1) return fail(ManagedInstallError::conflict_of(ManagedConflictKind::external_change));
    if (found->empty()) {
      missing = true;
      current = exact;
      continue;
    }
    if (found->front().empty()) return link_refused();
    current = current / found->front();
    as_named = false;
    current_status.reset();
    // What the listing named is looked at like an exact name.
    auto found_status = platform::metadata_no_follow(current);
    if (found_status) {
      if (found_status->is_link_or_reparse()) return link_refused();
      current_status = std::move(*found_status);
    } else if (found_status.error().is_not_found()) {
      missing = true;
    } else {
      return fail(from_io(found_status.error()));
    }
  }
  return current;
}

ManagedResult<std::filesystem::path> strip_mods_root(const Layout& layout, std::string_view relative) {
  const auto protected_path = ManagedInstallError::conflict_of(ManagedConflictKind::protected_path);
  if (layout.root.empty() || !is_safe_game_path(relative) || !is_below(relative, mods_root_of(layout))) {
    return fail(protected_path);
  }
  return resolve_case_insensitive(std::filesystem::path(layout.root), relative);
}

bool includes_entry(const Layout& layout, const Change& change) {
  // A plug-in file may lie in a mod folder or be one of the loader files,
  // exactly where the install-plan resolver may place it.
  if (change.is_gta6_mod()) return !is_owned_mod_location(layout, change.path);
  if (!is_protected_path(layout, change.path, false)) return false;
  if (change.initialize_options && !change.before) return !is_options_file(layout, change.path);
  return true;
}

namespace {

// The previous release's admission, kept for its journals alone.
bool refused_by_previous_release(const Layout& layout, const Change& change) {
  if (change.is_gta6_mod()) {
    const auto* gta6 = layout.gta6();
    if (gta6 == nullptr) return true;
    for (std::string_view folder : {"mods", "bin/mods", "bin/plugins"}) {
      if (is_below(change.path, gta6->slot + "/" + std::string(folder))) return false;
    }
    return true;
  }
  const auto at_or_below = [&](const std::string& guarded) {
    return same_game_path(change.path, guarded) || is_below(change.path, guarded);
  };
  const bool guarded = !is_below(change.path, mods_root_of(layout)) ||
                       std::any_of(layout.protected_paths.begin(), layout.protected_paths.end(), at_or_below);
  if (!guarded) return false;
  if (change.initialize_options && !change.before) {
    const auto parts = split_path(change.path);
    return path_key(parts.back()) != "OPTIONS.INI";
  }
  return true;
}

}  // namespace

bool refuses_journal_change(JournalRules rules, const Layout& layout, const Change& change) {
  if (!includes_entry(layout, change)) return false;
  return rules == JournalRules::current || refused_by_previous_release(layout, change);
}

std::filesystem::path make_hashed_temp_path(const std::filesystem::path& target, std::string_view operation_id,
                                            std::string_view change_path) {
  std::string text(operation_id);
  text += "/";
  text += change_path;
  return target.parent_path() / (std::string(temp_prefix) + crypto::sha256_hex(text) + ".tmp");
}

std::string make_unique_temp_token(std::string_view name) {
  static std::atomic<std::uint64_t> counter{0};
  std::string text(name);
  text += "/" + std::to_string(platform::current_process_id()) + "/" + std::to_string(counter.fetch_add(1));
  return crypto::sha256_hex(text);
}

ManagedResult<std::filesystem::path> resolve_player_backup_path(const std::filesystem::path& base,
                                                                std::string_view relative, std::string_view sub) {
  if (!is_safe_game_path(relative) || !is_lower_hex_sha256(sub)) {
    return fail(ManagedInstallError::conflict_of(ManagedConflictKind::protected_path));
  }
  auto joined = fs::join_checked_relative_path(base / "player-backups" / std::string(sub), relative);
  if (!joined) return fail(ManagedInstallError::conflict_of(ManagedConflictKind::protected_path));
  return std::move(*joined);
}

}  // namespace ridod::managed

#include "blocks/managed/engine/managed_paths.hpp"

#include <algorithm>
#include <array>
#include <atomic>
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

bool is_at_or_below(std::string_view path, std::string_view folder) {
  return same_game_path(path, folder) || is_below(path, folder);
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

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool same_ascii_ignoring_case(std::string_view a, std::string_view b) {
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return upper(x) == upper(y);
         });
}

}  // namespace

bool same_game_path(std::string_view a, std::string_view b) {
  const auto left = split_path(a);
  const auto right = split_path(b);
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (path_key(left[i]) != path_key(right[i])) return false;
  }
  return true;
}

std::filesystem::path resolve_managed_install_dir(const std::filesystem::path& data_dir, const Layout& layout,
                                                  std::string_view install_id) {
  const char* kind = layout.gta6() != nullptr ? "gta6" : "pbz";
  return data_dir / "managed-installs" / kind / crypto::sha256_hex(install_id);
}

std::string mods_root_of(const Layout& layout) {
  if (const auto* gta6 = layout.gta6()) return gta6->slot;
  return std::string(pbz_mods_root);
}

ManagedResult<std::filesystem::path> resolve_case_insensitive(const std::filesystem::path& root,
                                                              std::string_view relative) {
  auto joined = fs::join_checked_relative_path(root, relative);
  if (!joined) return fail(ManagedInstallError::conflict_of(ManagedConflictKind::protected_path));
  std::filesystem::path current = root;
  for (const auto segment : split_path(relative)) {
    const auto exact = current / std::string(segment);
    auto status = platform::metadata_no_follow(exact);
    if (status) {
      if (status->is_link_or_reparse()) return fail(from_status(classify_failure_text(fs::link_refused_text)));
      current = exact;
      continue;
    }
    if (!status.error().is_not_found()) return fail(from_io(status.error()));
    // Missing under its exact name: Wine would take the one entry that
    // differs only in letter case.
    auto listing = platform::list_directory(current);
    if (!listing) {
      if (listing.error().is_not_found() || listing.error().kind() == IoErrorKind::not_a_directory) {
        current = exact;
        continue;
      }
      return fail(from_io(listing.error()));
    }
    const auto wanted = path_key(segment);
    const bool wanted_ascii = is_ascii(segment);
    std::optional<std::string> found;
    for (const auto& entry : *listing) {
      const auto& name = entry.name;
      // Two ASCII names have the same upper case exactly when they match
      // letter for letter without case; a folder of thousands of files is
      // listed for every missing name, so the full upper-casing is kept for
      // the names that need it.
      if (wanted_ascii && is_ascii(name)) {
        if (!same_ascii_ignoring_case(name, segment)) continue;
      } else if (path_key(name) != wanted) {
        continue;
      }
      if (found) return fail(ManagedInstallError::conflict_of(ManagedConflictKind::external_change));
      found = name;
    }
    current = found ? current / *found : exact;
  }
  if (auto refused = fs::refuse_link_or_reparse_path(current); !refused) return fail(from_status(refused.error()));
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
  const bool is_protected =
      !is_below(change.path, mods_root_of(layout)) ||
      std::any_of(layout.protected_paths.begin(), layout.protected_paths.end(),
                  [&](const std::string& guarded) { return is_at_or_below(change.path, guarded); });
  if (!is_protected) return false;
  if (change.initialize_options && !change.before) {
    const auto parts = split_path(change.path);
    return path_key(parts.back()) != "OPTIONS.INI";
  }
  return true;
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

/*
 * Holds the guards and path steps around a write into a game folder. The process check yields
 * either a refusal text or ok; the path lookup walks the disk one part at a time; and the package
 * helpers give a restricted folder and a random file name whose owner deletes the file on
 * destruction. Name matching folds ASCII letters only, without regard to locale.
 */
#include "commands/game_adapters/game_files.hpp"

#include <array>

#include "commands/launch/process_rules.hpp"
#include "core/crypto/hex.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/http/url.hpp"
#include "platform/fs.hpp"
#include "platform/owner_only.hpp"
#include "platform/system.hpp"

namespace ridod::game_adapters {

namespace stdfs = std::filesystem;

Result<void, std::string> check_game_not_running_in(std::string_view game_key, const stdfs::path& root,
                                                    const ProcessSnapshot& snapshot) {
  // No list, no proof that the game is closed.
  if (!snapshot) return fail(std::string(game_running_text));
  const std::optional<std::string> folder = root.string();
  if (launch::game_process_running_in(game_key, folder, *snapshot)) return fail(std::string(game_running_text));
  return ok;
}

Result<void, std::string> check_game_not_running(std::string_view game_key, const stdfs::path& root) {
  return check_game_not_running_in(game_key, root, platform::snapshot_running_processes());
}

// Bytes outside A-Z are compared as they are, so "Paks" equals "PAKS", while non-ASCII letters
// match only byte for byte.
bool equal_ascii_nocase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

stdfs::path find_game_path(const stdfs::path& root, std::string_view relative) {
  stdfs::path current = root;
  bool found_so_far = true;
  std::size_t start = 0;
  while (start <= relative.size()) {
    // The last part has no "/" after it, so npos is clamped to the size. For "a/b" the ends are 1
    // and 3, and the next start, 4, stops the loop.
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string_view part = relative.substr(start, end - start);
    start = end + 1;
    // Empty parts, as from a leading or doubled "/", are skipped.
    if (part.empty()) {
      if (end == relative.size()) break;
      continue;
    }
    // The link itself is looked at, so a symbolic link with the exact name counts as found even
    // when its target is gone.
    if (found_so_far && !platform::metadata_no_follow(current / std::string(part))) {
      // Not there by its exact name: the one entry matching without case.
      std::optional<std::string> match;
      // With both "paks" and "PAKS" on disk, a request for "Paks" is ambiguous and keeps its own
      // spelling. A folder that cannot be listed is treated like one without a match.
      bool several = false;
      if (auto listing = platform::list_directory(current)) {
        for (const auto& entry : *listing) {
          if (!equal_ascii_nocase(entry.name, part)) continue;
          if (match) several = true;
          match = entry.name;
        }
      }
      if (match && !several) {
        current /= *match;
        continue;
      }
      // Nothing can exist below a missing part, so the remaining parts are appended as given
      // without further lookups.
      found_so_far = false;
    }
    current /= std::string(part);
    if (end == relative.size()) break;
  }
  return current;
}

Result<void, std::string> check_package_address(std::string_view address) {
  const auto url = http::parse_url(address);
  if (!url || url->scheme != "https" || url->host.empty() || !url->username.empty() || !url->password.empty() ||
      url->fragment) {
    return fail(std::string(invalid_download_address_text));
  }
  return ok;
}

Result<stdfs::path, std::string> prepare_package_folder() {
  auto local = fs::resolve_app_data_dir();
  if (!local) return fail(std::move(local).error());
  const stdfs::path folder = *local / "tmp";
  if (auto made = platform::make_directories(folder); !made) {
    return fail(std::string(temp_folder_failed_prefix) + made.error().display());
  }
  // Applied on every call, not just to a newly made folder; if the rights cannot be set, the
  // folder is not handed out.
  if (auto owned = platform::restrict_to_current_user(folder, platform::OwnerOnlyKind::folder); !owned) {
    return fail(std::string(temp_folder_failed_prefix) + owned.error().display());
  }
  return folder;
}

std::optional<std::string> random_hex_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (!platform::fill_random(bytes)) return std::nullopt;
  return crypto::hex_lower(bytes);
}

// Only the name is made here; no file is created on disk. Without random bytes it fails instead of
// using a guessable name.
Result<PrivatePackageFile, std::string> PrivatePackageFile::create(const stdfs::path& folder, std::string_view stem,
                                                                   std::string_view suffix) {
  auto token = random_hex_token();
  if (!token) return fail(std::string(prepare_failed_text));
  std::string name(stem);
  name += *token;
  name += suffix;
  return PrivatePackageFile(folder / name);
}

PrivatePackageFile::PrivatePackageFile(PrivatePackageFile&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from path has an unspecified value, so it is cleared explicitly: empty tells the
  // destructor it owns nothing. Otherwise the old object could delete the file while the new one
  // still uses it.
  other.path_.clear();
}

PrivatePackageFile::~PrivatePackageFile() {
  if (path_.empty()) return;
  (void)platform::remove_file(path_);
}

stdfs::path normal_install_path(std::string_view text) {
  stdfs::path path = stdfs::path(std::string(text)).lexically_normal();
  // Works on the text alone, resolving no links: "/games/x/../aion/" becomes "/games/aion/" and
  // then "/games/aion". The size test keeps the root "/" from becoming empty.
  std::string s = path.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return stdfs::path(s);
}

}  // namespace ridod::game_adapters

/*
 * Turns an assigned release into a plan of artifacts, checks the files of a folder against that
 * plan, and gathers them into a loaded release. The plan comes first, because loading, the cached
 * page check and the header check all compare against its entries. Loading pins the folder in a
 * process-wide table, keyed by folder identity and guarded by one mutex. Retiring and pruning
 * consult that table and leave pinned folders in place. Failures are returned as a kind, with a
 * file name where one artifact is the cause.
 */
#include "commands/block_manifest/release_store.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "content_rules/semver.hpp"
#include "core/base/program_version.hpp"
#include "core/crypto/hex.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/unicode.hpp"
#include "platform/system.hpp"

namespace ridod::block_manifest {
namespace {

namespace cr = content_rules;
using K = BlockPageFailureKind;

// Folders held by loaded releases of this process, by identity.
struct PinTable {
  std::mutex mutex;
  // Each entry pairs a folder identity with the number of live pins on it. The count starts at 1
  // and the entry is erased when it reaches 0, so being present in the table is the same as being
  // pinned.
  std::vector<std::pair<platform::FileIdentity, std::size_t>> pins;
};
PinTable& pin_table() {
  static PinTable table;
  return table;
}

// Reads the metadata of the path itself without following a link. Nothing is returned when the
// metadata cannot be read, which is_folder_pinned takes as not pinned.
std::optional<platform::FileIdentity> identity_of(const std::filesystem::path& folder) {
  auto meta = platform::metadata_no_follow(folder);
  if (!meta) return std::nullopt;
  return meta->identity;
}

bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

PageResult<std::string> random_name(std::string_view prefix) {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::fill_random(bytes)) return fail(page_failure(K::cache));
  return std::string(prefix) + crypto::hex_lower(std::span<const std::uint8_t>(bytes));
}

// Deletes a folder only after the path check passes and no pin is found. False covers a refused
// path, a pinned folder and a failed removal alike.
bool remove_checked_tree(const std::filesystem::path& folder) {
  if (!fs::refuse_link_or_reparse_path(folder)) return false;
  if (is_folder_pinned(folder)) return false;
  return platform::remove_tree(folder).has_value();
}

bool contains_all(const std::vector<std::string>& wanted, const std::vector<std::string>& offered) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
    return std::find(offered.begin(), offered.end(), w) != offered.end();
  });
}

// Compares two word lists without regard to order, so a list that merely names its groups in
// another sequence does not make a release look different.
bool same_words(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() == b.size() && contains_all(a, b);
}

}  // namespace

std::string BlockPageFailure::word() const {
  switch (kind) {
    case K::unavailable: return "Unavailable";
    case K::revoked: return "Revoked";
    case K::account_changed: return "AccountChanged";
    case K::integrity: return "Integrity(" + file + ")";
    case K::incompatible: return "Incompatible";
    case K::network: return "Network";
    case K::network_asset: return "NetworkAsset(" + file + ")";
    case K::network_asset_timeout: return "NetworkAssetTimeout(" + file + ")";
    case K::cache: return "Cache";
  }
  // Reached only when kind holds a value outside the listed enumerators, since every case above
  // returns.
  return "Unavailable";
}

BlockPageFailure page_failure(BlockPageFailureKind kind, std::string file) { return {kind, std::move(file)}; }

// ---- Folder pins ----------------------------------------------------------------

Result<std::unique_ptr<FolderPin>, IoError> FolderPin::open(const std::filesystem::path& folder) {
  auto dir = platform::Dir::open(folder);
  if (!dir) return fail(std::move(dir).error());
  auto meta = platform::metadata_no_follow(folder);
  if (!meta) return fail(std::move(meta).error());
  // Only directories may be pinned; anything else is refused before the table is touched, so a
  // failed open leaves no count behind.
  if (!meta->is_directory()) return fail(IoError::custom(IoErrorKind::not_a_directory, "not a folder"));
  auto& table = pin_table();
  {
    // The search and the insert or increment happen under one lock. Otherwise two threads opening
    // the same folder could both miss it and add two entries, and the counts would no longer match
    // the pins.
    std::lock_guard lock(table.mutex);
    auto it = std::find_if(table.pins.begin(), table.pins.end(),
                           [&](const auto& p) { return p.first == meta->identity; });
    if (it == table.pins.end()) table.pins.emplace_back(meta->identity, 1);
    else ++it->second;
  }
  return std::unique_ptr<FolderPin>(new FolderPin(std::move(*dir), meta->identity, folder));
}

FolderPin::FolderPin(platform::Dir dir, platform::FileIdentity identity, std::filesystem::path path)
    : dir_(std::move(dir)), identity_(identity), path_(std::move(path)) {}

// Gives back the one count that open added. With two pins on a folder, the first destructor takes
// the count from 2 to 1 and the folder stays protected; the second takes it to 0 and erases the
// entry.
FolderPin::~FolderPin() {
  auto& table = pin_table();
  std::lock_guard lock(table.mutex);
  auto it = std::find_if(table.pins.begin(), table.pins.end(), [&](const auto& p) { return p.first == identity_; });
  if (it != table.pins.end() && --it->second == 0) table.pins.erase(it);
}

// Matches by identity and not by path, so a folder reached through a differently spelled path is
// still recognised as held.
bool is_folder_pinned(const std::filesystem::path& folder) {
  const auto id = identity_of(folder);
  if (!id) return false;
  auto& table = pin_table();
  std::lock_guard lock(table.mutex);
  return std::any_of(table.pins.begin(), table.pins.end(), [&](const auto& p) { return p.first == *id; });
}

// ---- Layout ------------------------------------------------------------------------

std::filesystem::path block_releases_dir(const std::filesystem::path& local_data_dir) {
  return local_data_dir / "block-releases";
}

// Hashing the game key gives a path component of fixed length and plain hex characters, whatever
// characters the key contains. Channels have separate parents, so the same game on two channels
// never shares a folder.
std::filesystem::path block_release_dir_for(const std::filesystem::path& root, ReleaseChannel channel,
                                            std::string_view game_key) {
  return root / std::string(channel_word(channel)) / crypto::sha256_hex(game_key);
}

// Depends on the exact text write_release_text produces: a change in that text gives the same
// release a new digest. The result has 64 hex characters, the length prune_block_releases expects
// of a release folder name.
std::string block_release_digest(const Release& release) { return crypto::sha256_hex(write_release_text(release)); }

// ---- Plan and checks ------------------------------------------------------------

PageResult<std::vector<PlannedArtifact>> plan_block_release_artifacts(ReleaseChannel channel,
                                                                      std::string_view game_key,
                                                                      const Release& release,
                                                                      std::string_view download_host) {
  // A release with a helper is refused as a whole instead of being planned without it.
  if (release.helper) return fail(page_failure(K::incompatible));
  std::vector<PlannedArtifact> plan;
  const std::array<std::pair<const ArtifactRef*, BlockArtifactType>, 2> refs{
      {{&release.page, BlockArtifactType::page_package}, {&release.game, BlockArtifactType::game_description}}};
  for (const auto& [ref, type] : refs) {
    const std::uint64_t cap = type == BlockArtifactType::page_package ? page_package_cap : game_description_cap;
    const auto url = check_block_artifact_url(ref->url, channel, game_key, type, download_host);
    // A size of 0 or one above the cap for its type fails here, so later reads, which use the
    // planned size as their limit, stay bounded by that cap.
    if (!url.accepted || ref->size < 1 || ref->size > cap)
      return fail(page_failure(K::integrity, std::string(artifact_file_name(type))));
    // The number taken from the URL is carried along and later has to equal the seq in the signed
    // header, tying the address to the contents.
    plan.push_back({type, ref->key_id, ref->url, ref->sha256, ref->size, url.number, ref->version});
  }
  if (const auto& lib = release.mod_library) {
    const auto url = check_block_artifact_url(lib->url, channel, game_key, BlockArtifactType::mod_library, download_host);
    // The list states a seq for the library itself, so the URL number can be compared at once. The
    // acceptance test stands before it, so the number of a rejected URL is never used.
    if (lib->size < 1 || lib->size > library_cap || !url.accepted || url.number != lib->seq)
      return fail(page_failure(K::integrity, "library.json"));
    plan.push_back({BlockArtifactType::mod_library, lib->key_id, lib->url, lib->sha256, lib->size, url.number,
                    std::nullopt});
  }
  return plan;
}

// Checks size, hash, signature file and key registration in that order, and every failure is
// reported as Integrity with the file name. It does not match the signature against the bytes
// itself; it returns bytes, signature and key together for the content checks that follow.
PageResult<VerifiedBlockFile> verify_block_release_file(const std::filesystem::path& folder,
                                                        std::string_view game_key, const PlannedArtifact& planned,
                                                        const std::vector<Registration>& keys) {
  const std::string name(artifact_file_name(planned.kind));
  const auto integrity = [&] { return fail(page_failure(K::integrity, name)); };
  auto bytes = fs::read_regular_file_capped(folder / name, planned.size);
  if (!bytes || bytes->size() != planned.size) return integrity();
  if (crypto::sha256_hex(*bytes) != planned.sha256) return integrity();
  auto signature = fs::read_regular_file_capped(folder / (name + ".minisig"), block_signature_cap);
  if (!signature || !text::is_valid_utf8(*signature)) return integrity();
  // The key must be registered for this game and this artifact type under the planned key id, so a
  // key listed for one type does not serve for another.
  const auto* reg = find_signing_registration(keys, game_key, planned.key_id, planned.kind);
  if (!reg) return integrity();
  auto key = cr::describe_minisign_public_key(reg->public_key);
  if (!key) return integrity();
  return VerifiedBlockFile{std::move(*bytes), std::move(*signature), std::move(*key)};
}

// Needs a planned version, which library entries lack, so it suits only the page and the game
// description. A wrong seq or version is Integrity; a program older than the stated minimum is
// Incompatible. With a minimum of 2.4.0, program version 2.3.9 is refused and 2.4.0 passes.
PageResult<void> check_block_artifact_header(const cr::Header& header, const PlannedArtifact& planned) {
  const std::string name(artifact_file_name(planned.kind));
  if (header.seq != planned.number || !planned.version || header.version != *planned.version)
    return fail(page_failure(K::integrity, name));
  const auto min = cr::parse_semver(header.min_lanternhall_version);
  const auto own = cr::parse_semver(program_version);
  if (!min || !own || cr::compare_semver(*min, *own) == std::strong_ordering::greater)
    return fail(page_failure(K::incompatible));
  return {};
}

PageResult<cr::CheckedPage> check_block_page_package(const VerifiedBlockFile& file, std::string_view game_key,
                                                     const Release& release, const PlannedArtifact& planned) {
  auto checked = cr::check_page_package(cr::as_bytes(file.bytes), file.signature, file.key, game_key);
  if (!checked) return fail(page_failure(K::integrity, "page.zip"));
  if (auto header = check_block_artifact_header(checked->header, planned); !header) return fail(header.error());
  if (!is_supported_host_api_version(checked->manifest.min_api_version)) return fail(page_failure(K::incompatible));
  // The page manifest declares permission groups; it has no feature list,
  // so a release can only keep features the page could declare: none, but
  // for the maker's grant of cloud save backups, which is the signed
  // list's to give and no page's to declare.
  static const std::vector<std::string> page_features{"platform.save_backup"};
  // Every group the release grants must be declared by the page, not the reverse. A release
  // granting A and B with a page declaring only A is Incompatible, while a page declaring A, B and
  // C passes.
  if (!contains_all(release.permission_groups, checked->manifest.permission_groups) ||
      !contains_all(release.features, page_features))
    return fail(page_failure(K::incompatible));
  return std::move(*checked);
}

PageResult<std::unique_ptr<LoadedBlockRelease>> load_block_release_dir(const std::filesystem::path& folder,
                                                                       std::string_view game_key,
                                                                       const Release& release,
                                                                       const ReleaseAssignment& assignment,
                                                                       const std::vector<PlannedArtifact>& plan) {
  if (!fs::refuse_link_or_reparse_path(folder)) return fail(page_failure(K::cache));
  // The pin is taken before any file is read, so retiring and pruning in this process leave the
  // folder alone during the checks. An early return destroys the pin and releases the folder.
  auto pin = FolderPin::open(folder);
  if (!pin) return fail(page_failure(K::cache));
  auto loaded = std::make_unique<LoadedBlockRelease>();
  loaded->game_key = std::string(game_key);
  loaded->release = release;
  loaded->primary = assignment.primary;
  loaded->seq = assignment.seq;
  loaded->expires_at = assignment.expires_at;
  loaded->channel = assignment.channel;
  const auto& keys = assignment.list->manifest().keys;
  for (const auto& planned : plan) {
    auto file = verify_block_release_file(folder, game_key, planned, keys);
    if (!file) return fail(file.error());
    switch (planned.kind) {
      case BlockArtifactType::page_package: {
        auto page = check_block_page_package(*file, game_key, release, planned);
        if (!page) return fail(page.error());
        loaded->page = std::move(*page);
        break;
      }
      case BlockArtifactType::game_description: {
        auto game = cr::check_submitted_game_document(cr::as_bytes(file->bytes), file->signature, file->key, game_key);
        if (!game) return fail(page_failure(K::integrity, "game.json"));
        if (auto header = check_block_artifact_header(game->header, planned); !header) return fail(header.error());
        loaded->game = std::move(*game);
        break;
      }
      case BlockArtifactType::mod_library: {
        if (!text::is_valid_utf8(file->bytes)) return fail(page_failure(K::integrity, "library.json"));
        // The contents are checked from the bytes already hashed in memory, without reading the
        // disk again. The planned number is passed along here because the header check cannot be
        // used for a library.
        auto library = cr::check_mods_library_document(cr::as_bytes(file->bytes), file->signature, file->key,
                                                       game_key, planned.number);
        if (!library) return fail(page_failure(K::integrity, "library.json"));
        loaded->library = std::move(*library);
        loaded->library_text = file->bytes;
        loaded->library_signature = file->signature;
        break;
      }
      case BlockArtifactType::helper_package:
        return fail(page_failure(K::incompatible));
    }
    loaded->files.push_back({planned.kind, planned.key_id, file->key.fingerprint});
  }
  // Ownership of the pin moves to the loaded release only once every file has passed, and the
  // folder then stays pinned for as long as that release keeps it.
  loaded->pin = std::move(*pin);
  return loaded;
}

// Runs the same page checks as a full load but takes no pin and returns the raw file. The result
// lives in memory, so it stays usable after the folder is gone. The planned entry must be the
// page's.
PageResult<VerifiedBlockFile> check_cached_page_package(const std::filesystem::path& folder,
                                                        std::string_view game_key, const Release& release,
                                                        const ReleaseAssignment& assignment,
                                                        const PlannedArtifact& planned) {
  if (!fs::refuse_link_or_reparse_path(folder)) return fail(page_failure(K::cache));
  auto file = verify_block_release_file(folder, game_key, planned, assignment.list->manifest().keys);
  if (!file) return fail(file.error());
  auto page = check_block_page_package(*file, game_key, release, planned);
  if (!page) return fail(page.error());
  return std::move(*file);
}

// ---- Staging, retiring, pruning ------------------------------------------------

PageResult<std::filesystem::path> block_release_incoming_dir(const std::filesystem::path& game_folder) {
  if (!platform::make_directories(game_folder)) return fail(page_failure(K::cache));
  // The prefix plus 32 random hex digits is the exact form prune_block_releases recognises, so a
  // staging folder left by an interrupted installation can be cleared later. Change both places
  // together.
  auto name = random_name("incoming-");
  if (!name) return fail(name.error());
  const auto path = game_folder / *name;
  if (!platform::make_directory(path)) return fail(page_failure(K::cache));
  return path;
}

PageResult<void> retire_block_release_dir(const std::filesystem::path& game_folder,
                                          const std::filesystem::path& release_folder) {
  if (!fs::refuse_link_or_reparse_path(release_folder)) return fail(page_failure(K::cache));
  // A folder that a loaded release holds stays where it is.
  if (is_folder_pinned(release_folder)) return fail(page_failure(K::cache));
  auto name = random_name("retired-");
  if (!name) return fail(name.error());
  const auto retired = game_folder / *name;
  // Renaming before deleting takes the release name away in one step, so an interrupted removal
  // leaves a partial folder under a retired name and not under the release name. From here on the
  // call succeeds even if deletion fails.
  if (!platform::rename_no_replace(release_folder, retired)) return fail(page_failure(K::cache));
  // Leftovers of a failed removal go with the next prune.
  (void)remove_checked_tree(retired);
  return {};
}

// Continues past failures and returns false if any removal failed, including one refused because
// of a pin. Unpinned staging folders go too, so one still being filled must be named in keep.
bool prune_block_releases(const std::filesystem::path& game_folder, const std::set<std::string>& keep) {
  auto entries = platform::list_directory(game_folder);
  // A game folder that does not exist has nothing to prune and counts as success; any other
  // listing error is a failure.
  if (!entries) return entries.error().kind() == IoErrorKind::not_found;
  bool all_ok = true;
  for (const auto& entry : *entries) {
    const std::string& name = entry.name;
    if (!text::is_valid_utf8(name)) continue;
    if (keep.count(name) != 0) continue;
    if (entry.type != platform::FileType::directory) continue;
    const auto path = game_folder / name;
    // Only names this code recognises are touched: 64 hex digits for a release, 9 + 32 = 41
    // characters for a staging folder and 8 + 32 = 40 for a retired one. Other folders are left
    // alone without affecting the result.
    if (name.size() == 64 && is_hex(name)) {
      if (!retire_block_release_dir(game_folder, path)) all_ok = false;
    } else if ((name.size() == 41 && name.rfind("incoming-", 0) == 0 && is_hex(std::string_view(name).substr(9))) ||
               (name.size() == 40 && name.rfind("retired-", 0) == 0 && is_hex(std::string_view(name).substr(8)))) {
      if (!remove_checked_tree(path)) all_ok = false;
    }
  }
  return all_ok;
}

// Compares contents field by field, with the permission groups and features taken in any order. A
// library present on one side only makes the releases differ, and that test must come before both
// optionals are dereferenced.
bool same_block_release(const Release& a, const Release& b) {
  if (!(a.game == b.game) || !(a.page == b.page) || a.helper != b.helper) return false;
  if (a.mod_library.has_value() != b.mod_library.has_value()) return false;
  if (a.mod_library) {
    const auto& x = *a.mod_library;
    const auto& y = *b.mod_library;
    if (x.sha256 != y.sha256 || x.key_id != y.key_id || x.url != y.url || x.seq != y.seq || x.size != y.size)
      return false;
  }
  return same_words(a.permission_groups, b.permission_groups) && same_words(a.features, b.features);
}

}  // namespace ridod::block_manifest

/*
 * Runs a profile job in two phases and cleans up after an interrupted one. First the recorded
 * ledger is copied and edited in memory, with any new profile folder staged, filled and renamed
 * into place under a guard that deletes it on failure. Then, under a mutex shared with the
 * settling function, the ledger is loaded again, compared with the recorded one and replaced. The
 * ledger write is the commit point: before it a new folder is disposable, after it the folder
 * belongs to a listed profile. Settling relies on the same order, using the stored operation id
 * and the list to tell the two apart.
 */
#include "blocks/saves/local/profile_jobs.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "blocks/saves/local/gta6_save_library.hpp"
#include "core/crypto/random_id.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"
#include "platform/held_folder.hpp"
#include "platform/system.hpp"

namespace ridod::blocks::saves_local {
namespace {

namespace stdfs = std::filesystem;
using saves::SaveError;
using E = saves::SaveErrorKind;

// One mutex for the whole process, created on first use; it does not hold back another process,
// which is why the ledger write also takes an expected state.
std::mutex& profile_state_lock() {
  static std::mutex lock;
  return lock;
}

// The id becomes a scope and a folder name, so the fixed length and alphabet keep out separators,
// dots and upper case: "../x" fails on length, and 32 characters with one "A" fail on the
// alphabet.
bool profile_jobs_lower_hex_32(std::string_view text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The folder a profile's saves are read from must be there, plain.
saves::SaveResult<void> check_profile_folder(const Gta6ProfilePlace& place, const std::string& scope) {
  // The default scope passes without any look at the disk; the folder check below concerns the
  // other profiles.
  if (scope == place.default_scope) return ok;
  auto folder = gta6_profile_folder(place, scope);
  if (!folder) return fail(SaveError::of(E::integrity, "no folder for the profile"));
  if (fs::check_path_chain_plain_dirs(*folder / "data") != fs::PathChainState::complete)
    return fail(SaveError::of(E::unavailable, "the profile's data folder is missing or unsafe"));
  return ok;
}

// A folder the job made: removed on every way out unless kept, and only
// while it is still the one made.
class ProfileFolderGuard {
public:
  ProfileFolderGuard() = default;
  // Not copyable, because two guards over one path would both try to remove it, the second perhaps
  // after the first was told to keep it.
  ProfileFolderGuard(const ProfileFolderGuard&) = delete;
  ProfileFolderGuard& operator=(const ProfileFolderGuard&) = delete;
  ~ProfileFolderGuard() {
    // The identity is read again at the moment of removal, so a different folder that has since
    // taken the path is left alone. The member holding the folder is destroyed after this body, so
    // the hold still lasts during the comparison.
    if (path_.empty() || !identity_) return;
    auto now = fs::read_directory_identity(path_);
    if (now && *now == *identity_) (void)platform::remove_tree(path_);
  }
  // `kept` holds the folder from before its identity was read, so that a
  // drive that numbers only what something holds keeps its number.
  void hold(stdfs::path path, fs::DirectoryIdentity identity, platform::KeptEntry kept) {
    path_ = std::move(path);
    identity_ = identity;
    kept_ = std::move(kept);
  }
  // Changes the path but not the identity: a rename leaves the folder the same object, so the
  // comparison in the destructor still matches at the new place.
  void moved_to(stdfs::path path) { path_ = std::move(path); }
  // An empty path is the disarmed state that the destructor tests first.
  void keep() { path_.clear(); }

private:
  stdfs::path path_;
  std::optional<fs::DirectoryIdentity> identity_;
  platform::KeptEntry kept_;
};

// What goes into a staged profile before it moves into place (empty: it
// stays empty).
using ProfileFill = std::function<saves::SaveResult<void>(const stdfs::path& staging)>;

saves::SaveResult<void> stage_new_profile(const Gta6ProfilePlace& place, const std::string& scope,
                                          const saves::CurrencyCheck& revalidate, ProfileFolderGuard& guard,
                                          const ProfileFill& fill = {}) {
  auto target = gta6_profile_folder(place, scope);
  if (!target) return fail(SaveError::of(E::integrity, "no folder for the new profile"));
  const stdfs::path parent = target->parent_path();
  // Only an unsafe chain is refused here, since the folder may not exist before the first profile
  // is made; once the folders are created, the parent must be complete.
  if (fs::check_path_chain_plain_dirs(place.state_folder) == fs::PathChainState::unsafe)
    return fail(SaveError::of(E::integrity, "the profile-state folder is unsafe"));
  if (auto made = platform::make_directories(parent); !made)
    return fail(SaveError::of_io(made.error(), "create the profiles folder"));
  if (fs::check_path_chain_plain_dirs(parent) != fs::PathChainState::complete)
    return fail(SaveError::of(E::integrity, "the profiles folder is unsafe"));
  auto suffix = crypto::random_hex_id();
  if (!suffix) return fail(SaveError::of(E::unavailable, "no random bytes for the staging folder"));
  // The random part keeps staging names of separate attempts apart, and the "profile-" prefix is
  // what settling looks for. Staging beside the target lets one rename put the profile in place.
  const stdfs::path staging = parent / ("profile-" + *suffix);
  if (auto made = platform::make_directory(staging); !made)
    return fail(SaveError::of_io(made.error(), "create the staging folder"));
  auto kept = platform::KeptEntry::hold(staging);
  auto identity = fs::read_directory_identity(staging);
  if (!identity) return fail(SaveError::of(E::integrity, "the staging folder is not a plain folder"));
  // A hold that could not be taken does not stop the job: the guard then gets an empty entry and
  // relies on the identity alone. From here on, every early return removes the folder.
  guard.hold(staging, *identity, kept ? std::move(*kept) : platform::KeptEntry());
  if (auto made = platform::make_directory(staging / "data"); !made)
    return fail(SaveError::of_io(made.error(), "create the profile's data folder"));
  if (auto written = fs::write_file_atomically(staging / "controls.ini", ""); !written)
    return fail(SaveError::of_text("could not write the profile's controls.ini"));
  if (fill) RIDOD_TRY_VOID(fill(staging));
  platform::crash_point(crash_profile_staged);
  // Filling can take a while, so currency is asked again right before the folder gets its final
  // name.
  RIDOD_TRY_VOID(revalidate());
  if (auto moved = platform::rename_no_replace(staging, *target); !moved)
    return fail(SaveError::of_io(moved.error(), "move the new profile into place"));
  // Must directly follow the rename; with the old path the guard would find nothing there and a
  // later failure would leave the moved folder behind.
  guard.moved_to(*target);
  platform::crash_point(crash_profile_moved);
  return ok;
}

}  // namespace

saves::SaveResult<void> run_profile_job(const ProfileJob& job, const Gta6ProfilePlace& place,
                                        const saves::ProfilesLedger& recorded, const saves::CurrencyCheck& revalidate,
                                        const ProfileIdentityCheck& identity_matches) {
  if (!profile_jobs_lower_hex_32(job.operation_id)) return fail(SaveError::of(E::integrity, "operation id"));
  RIDOD_TRY_VOID(revalidate());
  // All edits go to this copy. The recorded ledger stays untouched because it is compared with the
  // disk and passed as the expected state later.
  saves::ProfilesLedger next = recorded;
  ProfileFolderGuard created;
  const auto active = std::find_if(next.profiles.begin(), next.profiles.end(),
                                   [&](const saves::SaveProfile& p) { return p.scope == next.active; });
  if (active == next.profiles.end()) return fail(SaveError::of(E::integrity, "the active profile is not listed"));
  switch (job.kind) {
    case ProfileJobKind::exit_experience: {
      if (!next.return_to || active->kind != payload::ProfileKind::library)
        return fail(SaveError::of(E::integrity, "no profile to return to"));
      RIDOD_TRY_VOID(check_profile_folder(place, *next.return_to));
      // The erase invalidates the iterator, so the active scope is taken from the return scope and
      // not through it.
      next.profiles.erase(active);
      next.active = *next.return_to;
      next.return_to.reset();
      break;
    }
    case ProfileJobKind::profile_create: {
      // Label and room are checked before staging, so a refused job creates no folder. With one
      // place left the job passes, and with none left it is refused.
      if (!saves::is_valid_profile_label(job.label)) return fail(SaveError::of(E::integrity, "label"));
      if (next.profiles.size() >= saves::max_save_profiles)
        return fail(SaveError::of(E::unavailable, "no room for another profile"));
      RIDOD_TRY_VOID(stage_new_profile(place, job.operation_id, revalidate, created));
      next.profiles.push_back({job.operation_id, job.label, payload::ProfileKind::local});
      break;
    }
    case ProfileJobKind::profile_switch: {
      const auto target = std::find_if(next.profiles.begin(), next.profiles.end(),
                                       [&](const saves::SaveProfile& p) { return p.scope == job.target_scope; });
      // Library profiles are entered through their own job, which also records where to return; a
      // plain switch would set no return scope.
      if (target == next.profiles.end() || target->kind == payload::ProfileKind::library ||
          job.target_scope == next.active)
        return fail(SaveError::of(E::unavailable, "not a profile to switch to"));
      RIDOD_TRY_VOID(check_profile_folder(place, job.target_scope));
      next.active = job.target_scope;
      break;
    }
    case ProfileJobKind::library: {
      if (!job.library) return fail(SaveError::of(E::integrity, "no library item"));
      if (!saves::is_valid_profile_label(job.library->title)) return fail(SaveError::of(E::integrity, "label"));
      // There is a single return scope. Starting a second library profile from within one would
      // overwrite it with a library scope and lose the way back to the player's own profile.
      if (active->kind == payload::ProfileKind::library)
        return fail(SaveError::of(E::unavailable, "a library profile is active"));
      if (next.profiles.size() >= saves::max_save_profiles)
        return fail(SaveError::of(E::unavailable, "no room for another profile"));
      const ProfileLibrarySave& save = *job.library;
      // The checked copy of the preview's unpacked set becomes the data
      // folder of the new profile.
      auto fill = [&save](const stdfs::path& staging) -> saves::SaveResult<void> {
        std::map<std::string, stdfs::path> sources;
        saves::RootTreeMap present;
        for (const auto& [key, tree] : save.trees) {
          // An entry without a tree has nothing to copy, so it is left out of both maps, which
          // therefore share the same keys.
          if (!tree) continue;
          sources[key] = save.prepared / "data" / std::string(gta6_data_folder_name) / key;
          present[key] = tree;
        }
        if (auto copied = saves::materialize_save_root_trees(present, sources,
                                                             staging / "data" / std::string(gta6_data_folder_name));
            !copied)
          return fail(SaveError::of_tree(std::move(copied).error()));
        return ok;
      };
      RIDOD_TRY_VOID(stage_new_profile(place, job.operation_id, revalidate, created, fill));
      const auto folder = gta6_profile_folder(place, job.operation_id);
      if (!folder) return fail(SaveError::of(E::integrity, "no folder for the new profile"));
      const saves::RootTreeMap placed = RIDOD_TRY(verify_gta6_save_set(*folder));
      // Compared with the full map, not the filtered one, so entries without a tree must match as
      // well. On a mismatch the guard removes the folder already moved into place.
      if (placed != save.trees) return fail(SaveError::of(E::integrity, "the library save changed on its way"));
      // Copied before the active scope is overwritten below. Appending to the list may also move
      // its elements, so the iterator to the active profile must not be used after that.
      const std::string previous = next.active;
      next.profiles.push_back({job.operation_id, save.title, payload::ProfileKind::library});
      next.return_to = previous;
      next.active = job.operation_id;
      break;
    }
    case ProfileJobKind::trainer_sandbox: return fail(SaveError::of(E::unavailable, "not offered"));
  }

  // Taken after staging and copying, so slow file work does not hold up other jobs. Declared after
  // the guard, it is released first, and a failed job's folder is removed outside the lock.
  std::lock_guard lock(profile_state_lock());
  RIDOD_TRY_VOID(revalidate());
  saves::SaveProfileState state(place.state_folder, place.default_scope);
  const auto current = state.load();
  if (!current || *current != recorded) return fail(SaveError::of(E::unavailable, "the profile state changed"));
  // An empty check is skipped, so callers that pass none rely on the ledger comparison alone.
  if (identity_matches && !identity_matches(*current))
    return fail(SaveError::of(E::unavailable, "the save profile's identity changed"));
  // Revision 0 is passed as no expected state; a ledger recorded at revision 3, for example, is
  // passed whole.
  const std::optional<saves::ProfilesLedger> expected =
      recorded.revision == 0 ? std::nullopt : std::optional<saves::ProfilesLedger>(recorded);
  if (auto made = platform::make_directories(place.state_folder); !made)
    return fail(SaveError::of_io(made.error(), "create the profile-state folder"));
  const auto written = RIDOD_TRY(saves::write_save_profiles_ledger(state, expected, next, job.operation_id));
  if (written == saves::ProfilesWrite::state_changed)
    return fail(SaveError::of(E::unavailable, "the profile state changed"));
  // Disarmed only once the write has succeeded: earlier, a failed write would leave an unlisted
  // folder; without it, the guard would delete a profile the ledger now lists.
  created.keep();
  platform::crash_point(crash_profile_written);
  return ok;
}

saves::SaveResult<bool> settle_profile_job(const Gta6ProfilePlace& place, std::string_view operation_id) {
  if (!profile_jobs_lower_hex_32(operation_id)) return fail(SaveError::of(E::integrity, "operation id"));
  std::lock_guard lock(profile_state_lock());
  saves::SaveProfileState state(place.state_folder, place.default_scope);
  // A ledger that fails to load ends the call before any removal, since without the list a
  // leftover cannot be told from a real profile.
  const auto current = RIDOD_TRY(state.load());
  const bool committed = current.operation == operation_id;
  const stdfs::path profiles = place.state_folder / "p";
  // Without a plain profiles folder there is nothing to clean, but whether the job committed is
  // still answered.
  if (fs::check_path_chain_plain_dirs(profiles) != fs::PathChainState::complete) return committed;
  const bool listed = std::any_of(current.profiles.begin(), current.profiles.end(),
                                  [&](const saves::SaveProfile& p) { return p.scope == operation_id; });
  std::error_code error;
  for (stdfs::directory_iterator it(profiles, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    const bool staging = name.starts_with("profile-");
    // A folder named by the operation goes only if unlisted. After a crash between move and write
    // it is unlisted and removed; after a crash past the write it is listed and stays.
    const bool unlisted_new = name == operation_id && !listed;
    if (!staging && !unlisted_new) continue;
    std::error_code kind;
    // The status is read without following links, so a link or a file with a matching name is
    // passed over.
    if (it->symlink_status(kind).type() != stdfs::file_type::directory) continue;
    if (auto gone = platform::remove_tree(it->path()); !gone)
      return fail(SaveError::of_io(gone.error(), "remove a profile job's leftover"));
  }
  return committed;
}

}  // namespace ridod::blocks::saves_local

// The body of a GTA6 profile job: switching the active save profile,
// creating an empty one, or leaving a library profile, committed by one
// atomic write of the installation's "active.json".
//
// What the unit promises:
// - The job starts from the profile state its plan recorded and writes
//   only when the file on disk, read again under the process-wide
//   profile-state lock after the caller's currency check, is still exactly
//   that state; otherwise `unavailable`, and nothing is written. The new
//   state has the next revision and the job's operation id.
// - "profile_switch" needs a listed target that is not a library profile
//   and differs from the active one; a target other than the default
//   profile must have its "data" folder reached through plain folders.
//   "exit_experience" needs a library profile active and its `return_to`
//   (else `integrity`): the library profile leaves the list, `return_to`
//   becomes active. "profile_create" stages "p/profile-<32 hex>" (an
//   empty "data" and an empty "controls.ini"), moves it without
//   replacing to "p/<operation id>" and lists it as "local"; the active
//   profile stays. "library" stages the same way with a proved copy of
//   the save the preview unpacked from the save library as its
//   "data/7952987A", checks the moved profile as a whole GTA6 save set
//   whose trees must be the unpacked ones (else `integrity`), lists it as
//   "library" under the item's title, remembers the active profile in
//   `return_to` and makes the new one active. "trainer_sandbox" is
//   `unavailable`.
// - A staging folder never outlives the job. A profile folder the job
//   moved into place is removed again when a later step fails, and only
//   while it is still the folder the job made (same device and inode).
// - After a crash, `settle_profile_job` makes the disk whole: a profile
//   folder named by the operation that the state does not list, and any
//   staging folder, are removed; the state itself is the old one or the
//   new one, never a mix, because it is replaced in one rename.
// - Under that lock the identity of the save profile is asked once more
//   (`identity_matches`, given the state read there): a sign-in that
//   changed since the plan writes nothing and answers `unavailable`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "blocks/saves/local/gta6_profiles.hpp"
#include "blocks/saves/local/profile_job_kind.hpp"
#include "saves/store/save_replacement.hpp"

namespace ridod::blocks::saves_local {

// Named crash points: the staging folder made, the new profile folder in
// place, the state written.
inline constexpr std::string_view crash_profile_staged = "profile-job.staged";
inline constexpr std::string_view crash_profile_moved = "profile-job.moved";
inline constexpr std::string_view crash_profile_written = "profile-job.written";

// Whether the save profile's identity, built again from the state read
// under the profile-state lock and the sign-in now, is the planned one.
using ProfileIdentityCheck = std::function<bool(const saves::ProfilesLedger& now)>;

saves::SaveResult<void> run_profile_job(const ProfileJob& job, const Gta6ProfilePlace& place,
                                        const saves::ProfilesLedger& recorded, const saves::CurrencyCheck& revalidate,
                                        const ProfileIdentityCheck& identity_matches = {});

// Whether the state on disk carries the operation (the job committed), and
// the leftovers of one that did not removed.
saves::SaveResult<bool> settle_profile_job(const Gta6ProfilePlace& place, std::string_view operation_id);

}  // namespace ridod::blocks::saves_local

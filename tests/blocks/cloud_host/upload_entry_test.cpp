// Which queued upload may go up, by the profile it belongs to: a recorded
// profile that still resolves, or the live run's for an entry without
// one; the install's managed slot; the store the profile owns. Real
// queue entries as the queue file holds them, real folders.
#include "blocks/cloud_saves/host/upload_entry.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ridod::blocks::cloud_host {
namespace {

const std::string entry_id(32, 'e');
const std::string entry_key(64, 'k');

// The defaults name the one install the slot lookup below accepts, so a scope built without
// arguments is account 7 on that install. A case changes one argument to get a single mismatch.
payload::Scope entry_scope(std::uint64_t account = 7, std::string install = "0a1b2c3d4e5f") {
  return payload::Scope{account, "gta6", std::move(install), std::nullopt};
}

payload::CloudOrigin entry_origin(std::uint64_t account = 7, std::string key = entry_key) {
  payload::CloudOrigin origin;
  origin.scope = entry_scope(account);
  origin.store_key = std::move(key);
  return origin;
}

// Rows run through one entry and one data folder. The wanted profile is the same object in the
// usable rows, so a row can be read as "this one thing differs, and the answer turns".
TEST(CloudQueueEntryProfile, AnEntryGoesUpOnlyForTheProfileThatOwnsItsStore) {
  testing::TempDir dir;
  const auto data = dir.path();
  const auto snapshots = data / "local-saves" / "snapshots" / entry_key;
  const std::string store = "local-saves/snapshots/" + entry_key + "/" + entry_id;
  const EntryProfile profile{entry_scope(), entry_key, snapshots};
  struct Row {
    const char* case_name;
    std::optional<payload::CloudOrigin> recorded;
    std::string store;
    // What resolving gives: the profile as it is now.
    std::optional<EntryProfile> resolves;
    std::optional<EntryProfile> live_run;
    bool slot_bound;
    bool usable;
  };
  // The variants start as copies of the good profile and change one field, so a refused row points
  // at that field.
  EntryProfile other_key = profile;
  other_key.store_key = std::string(64, 'o');
  EntryProfile other_folder = profile;
  other_folder.snapshots_folder = data / "local-saves" / "snapshots" / "elsewhere";
  // The last folder is still the store key; what differs is the place, beside the temporary data
  // folder instead of under it. Comparing the folder's name alone would let this one through.
  EntryProfile outside = profile;
  outside.snapshots_folder = dir.path().parent_path() / "other-home" / entry_key;
  EntryProfile other_install = profile;
  other_install.scope.install = "ffffffffffff";
  const Row rows[] = {
      {"a recorded profile that resolves", entry_origin(), store, profile, std::nullopt, true, true},
      {"a recorded profile of another account", entry_origin(8), store, profile, std::nullopt, true, false},
      {"a recorded profile that no longer resolves", entry_origin(), store, std::nullopt, std::nullopt, true, false},
      {"a recorded profile now of another store key", entry_origin(), store, other_key, std::nullopt, true, false},
      {"a recorded profile now of another install", entry_origin(), store, other_install, std::nullopt, true, false},
      {"no managed slot bound", entry_origin(), store, profile, std::nullopt, false, false},
      {"a store the profile does not own", entry_origin(), store, other_folder, std::nullopt, true, false},
      {"a store outside the data folder", entry_origin(), store, outside, std::nullopt, true, false},
      {"a store with another snapshot id", entry_origin(), "local-saves/snapshots/" + entry_key + "/" +
       std::string(32, 'f'), profile, std::nullopt, true, false},
      {"a store climbing out", entry_origin(), "local-saves/snapshots/" + entry_key + "/../" + entry_id, profile,
       std::nullopt, true, false},
      {"no profile while the run is live", std::nullopt, store, profile, profile, true, true},
      {"no profile and no live run", std::nullopt, store, profile, std::nullopt, true, false},
      {"no profile, the live run is another profile", std::nullopt, store, profile, other_key, true, false},
      {"no profile, a store outside the snapshots", std::nullopt, "local-saves/other/" + entry_key + "/" + entry_id,
       profile, profile, true, false},
      {"no profile, a live run of another account", std::nullopt, store, profile,
       EntryProfile{entry_scope(8), entry_key, snapshots}, true, false},
  };
  for (const auto& row : rows) {
    payload::Queued entry;
    entry.profile = row.recorded;
    entry.store = row.store;
    // The entry's own account stays 7 in these rows, so the ones with account 8 are refused for
    // the recorded scope or the live run's scope and not for this field.
    entry.account_id = 7;
    entry.snapshot_id = entry_id;
    entry.digest = "tree";
    std::vector<payload::CloudOrigin> asked;
    QueueEntryProfiles profiles;
    // The answer comes from the row whatever origin is asked, so the code under test has to
    // compare the two itself. In the row of another account, 8 is recorded and the profile that
    // comes back says 7.
    profiles.resolve = [&](const payload::CloudOrigin& origin) {
      asked.push_back(origin);
      return row.resolves;
    };
    profiles.live_run = [&] { return row.live_run; };
    profiles.has_managed_slot = [&](std::string_view install) {
      return row.slot_bound && install == "0a1b2c3d4e5f";
    };
    const auto resolved = resolve_queue_entry_profile(data, 7, entry, profiles);
    EXPECT_EQ(resolved.has_value(), row.usable) << row.case_name;
    if (resolved) {
      EXPECT_EQ(*resolved, profile) << row.case_name;
      // One look-up per usable entry: a second one could see another state of the profile than the
      // one that was compared.
      ASSERT_EQ(asked.size(), 1u) << row.case_name;
      // Without a recorded profile the origin is built from the live run's
      // scope and the store's key.
      EXPECT_EQ(asked[0].scope, entry_scope()) << row.case_name;
      EXPECT_EQ(asked[0].store_key, entry_key) << row.case_name;
    }
  }
  // With nothing to resolve through, no entry is usable.
  payload::Queued entry;
  // The same recorded profile and store as in the first, usable row. What is left out is the
  // look-ups, and unset ones have to end in a refusal instead of being called.
  entry.profile = entry_origin();
  entry.store = store;
  entry.snapshot_id = entry_id;
  EXPECT_FALSE(resolve_queue_entry_profile(data, 7, entry, QueueEntryProfiles{}));
}

TEST(CloudQueueEntryProfile, AHandOffRecordsOnlyAProfileThatHoldsItsSnapshot) {
  testing::TempDir dir;
  const auto snapshots = dir / "local-saves" / "snapshots" / entry_key;
  const EntryProfile profile{entry_scope(), entry_key, snapshots};
  QueueEntryProfiles profiles;
  // Captured by reference, so the reset further down changes what the next look-up answers without
  // a new set of look-ups.
  std::optional<EntryProfile> now = profile;
  profiles.resolve = [&](const payload::CloudOrigin&) { return now; };
  EXPECT_TRUE(hand_off_profile_matches(entry_origin(), snapshots / entry_id, profiles));
  // The folder's name is the right snapshot id, but its parent is not the profile's snapshots
  // folder, so a check of the id alone is not enough.
  EXPECT_FALSE(hand_off_profile_matches(entry_origin(), dir / "elsewhere" / entry_id, profiles));
  // The look-up still answers the profile with the old key while the origin names another one; the
  // folder is right, and the key decides.
  EXPECT_FALSE(hand_off_profile_matches(entry_origin(7, std::string(64, 'o')), snapshots / entry_id, profiles));
  now.reset();
  EXPECT_FALSE(hand_off_profile_matches(entry_origin(), snapshots / entry_id, profiles));
}

}  // namespace
}  // namespace ridod::blocks::cloud_host

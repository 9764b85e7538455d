// A GTA6 installation's profile state on real folders for the profile job
// tests: the runtime folder, its profile-state folder, and ledgers stored
// as a job stores them.
#pragma once

#include <gtest/gtest.h>

#include "blocks/saves/local/profile_jobs.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::saves_local {

struct ProfileJobHome {
  testing::TempDir dir;
  std::filesystem::path local = dir / "local";
  std::filesystem::path runtime = dir / "slot" / "Vantle";
  Gta6ProfilePlace place = *derive_gta6_profile_place(local, gta6_store_key(runtime));
  std::string local_scope = std::string(32, 'b');
  std::string library_scope = std::string(32, 'd');

  ProfileJobHome() { std::filesystem::create_directories(runtime / "data" / "7952987A"); }

  std::filesystem::path folder_of(const std::string& scope) const { return place.state_folder / "p" / scope; }

  // Stores a ledger with a local profile and, when `library_active`, a
  // library profile entered from the default one; returns it as read back.
  saves::ProfilesLedger store(bool library_active) {
    std::filesystem::create_directories(folder_of(local_scope) / "data");
    saves::ProfilesLedger next = saves::default_profiles_ledger(place.default_scope);
    next.profiles.push_back({local_scope, "第二个", payload::ProfileKind::local});
    if (library_active) {
      std::filesystem::create_directories(folder_of(library_scope) / "data");
      next.profiles.push_back({library_scope, "任务存档", payload::ProfileKind::library});
      next.active = library_scope;
      next.return_to = place.default_scope;
    }
    std::filesystem::create_directories(place.state_folder);
    saves::SaveProfileState state(place.state_folder, place.default_scope);
    auto written = saves::write_save_profiles_ledger(state, std::nullopt, next, std::string(32, 'c'));
    EXPECT_TRUE(written && *written == saves::ProfilesWrite::written);
    return read();
  }
  saves::ProfilesLedger read() const {
    auto ledger = saves::load_save_profiles_ledger(place.state_folder, place.default_scope);
    EXPECT_TRUE(ledger) << (ledger ? "" : ledger.error().detail);
    return ledger ? *ledger : saves::ProfilesLedger{};
  }
  // The folders in "p" whose names start with `prefix`.
  std::size_t folders_named(std::string_view prefix) const {
    std::size_t found = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(place.state_folder / "p", error), end; !error && it != end;
         it.increment(error))
      found += it->path().filename().string().starts_with(prefix) ? 1 : 0;
    return found;
  }
};

}  // namespace ridod::blocks::saves_local

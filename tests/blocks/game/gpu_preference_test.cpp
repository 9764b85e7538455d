// The runtime program's graphics preference against real hive files: a
// Wine prefix's "user.reg" seeded as Wine writes it, the program's own
// hive and records in a temporary data folder, and a child process ended at
// every step of the apply and the restore.
#include <gtest/gtest.h>

#include "blocks/game/gpu_preference.hpp"
#include "core/fs/durable_write.hpp"
#include "core/json/json.hpp"
#include "platform/registry.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::game {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::run_in_child;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// A Wine prefix holding `entry` for the program (none: the key exists
// without it), the data folder beside it and a runtime program in
// "Vantle/bin".
struct PreferenceHome {
  TempDir temp;
  GpuPreferenceHives hives;
  std::filesystem::path data;
  std::filesystem::path program;
  std::string wine_text;

  explicit PreferenceHome(const std::optional<std::string>& entry, std::string_view raw_value = "") {
    data = temp / "data";
    program = temp / "slot" / "Vantle" / "bin" / "vantle.exe";
    write_bytes(program, "MZ");
    hives.wine_prefix = temp / "prefix";
    hives.own = data / "registry";
    std::vector<platform::RegistryKeyRecord> records{{"Software\\Wine", {{"Version", "win10"}}}};
    platform::set_registry_string(records, gpu_preference_subkey, "Other.exe", std::string("GpuPreference=1;"));
    if (entry) platform::set_registry_string(records, gpu_preference_subkey, program.string(), *entry);
    wine_text = platform::write_wine_registry_text(records);
    if (!raw_value.empty()) {
      wine_text += "\n[Software\\\\Microsoft\\\\DirectX\\\\UserGpuPreferences]\n\"" + escaped(program.string()) +
                   "\"=" + std::string(raw_value) + "\n";
    }
    write_bytes(*hives.wine_prefix / "user.reg", wine_text);
  }

  static std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '\\') out += "\\\\";
      else out.push_back(c);
    }
    return out;
  }

  std::optional<std::string> value() const {
    auto read = read_gpu_preference_value(hives, program.string());
    EXPECT_TRUE(read) << (read ? "" : read.error().message);
    return read ? *read : std::nullopt;
  }
  std::filesystem::path record() const { return *vantle_gpu_preference_key(data, program); }
  bool has_record() const { return std::filesystem::exists(record()); }
  std::string wine_hive() const { return read_bytes(*hives.wine_prefix / "user.reg"); }
};

TEST(GpuPreference, TheNewDataAddsOneEntryUnlessOneIsThere) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, "GpuPreference=2;"},
      {"", "GpuPreference=2;"},
      {"AutoHDREnable=1", "AutoHDREnable=1;GpuPreference=2;"},
      {"AutoHDREnable=1;", "AutoHDREnable=1;GpuPreference=2;"},
      {"GpuPreference=1;", std::nullopt},
      {"A=1; gpupreference =0;", std::nullopt},
      {"GPUPREFERENCE", std::nullopt},
      {"GpuPreferences=1", "GpuPreferences=1;GpuPreference=2;"},
  };
  for (const auto& [existing, expected] : cases) {
    EXPECT_EQ(compose_gpu_preference_value(existing), expected) << existing.value_or("<none>");
  }
}

TEST(GpuPreference, OnlyARuntimeProgramInABinFolderHasARecord) {
  TempDir temp;
  const auto root = temp.path();
  struct Case {
    std::filesystem::path program;
    bool has_record;
  };
  const std::vector<Case> cases = {
      {root / "Vantle" / "bin" / "vantle.exe", true},
      {root / "Vantle" / "BIN" / "vantle.exe", true},
      {root / "Vantle" / "tools" / "vantle.exe", false},
      {root / "Vantle" / "bin" / "Vantle.exe", false},
      {"Vantle/bin/vantle.exe", false},
      {root / "Vantle" / "bin" / "vantle.exe.bak", false},
  };
  for (const auto& c : cases) {
    auto key = vantle_gpu_preference_key(root / "data", c.program);
    EXPECT_EQ(key.has_value(), c.has_record) << c.program;
    if (!key) {
      EXPECT_EQ(key.error().kind, GpuPreferenceErrorKind::invalid_input);
    } else {
      EXPECT_EQ(key->parent_path(), root / "data" / "vantle-gpu-preferences");
      EXPECT_EQ(key->extension(), ".json");
      EXPECT_EQ(key->stem().string().size(), 64u);
    }
  }
  // Letter case and separators do not change the record.
  EXPECT_EQ(*vantle_gpu_preference_key(root, "/Games/Vantle/bin/vantle.exe"),
            *vantle_gpu_preference_key(root, "/games/vantle/BIN/vantle.exe"));
}

TEST(GpuPreference, AnApplyIsUndoneByItsRestoreAndWineHivesStayAsTheyWere) {
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string> applied;  // none: left alone, no record
  };
  const std::vector<Case> cases = {
      {std::nullopt, "GpuPreference=2;"},
      {"AutoHDREnable=1", "AutoHDREnable=1;GpuPreference=2;"},
      {"AutoHDREnable=1;", "AutoHDREnable=1;GpuPreference=2;"},
      {"A=1; gpupreference = 0;", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.value_or("<none>"));
    PreferenceHome home(c.before);
    const auto wine = home.wine_hive();
    ASSERT_TRUE(apply_vantle_gpu_preference(home.hives, home.data, home.program));
    EXPECT_EQ(home.value(), c.applied ? c.applied : c.before);
    EXPECT_EQ(home.has_record(), c.applied.has_value());
    if (c.applied) {
      auto record = json::from_text<json::Value>(read_bytes(home.record()));
      ASSERT_TRUE(record);
      EXPECT_EQ(record->as_object().find("program")->as_string(), home.program.string());
      const auto* original = record->as_object().find("original");
      EXPECT_EQ(original->is_null(), !c.before.has_value());
      if (c.before) {
        EXPECT_EQ(original->as_string(), *c.before);
      }
    }
    // A second apply changes nothing.
    ASSERT_TRUE(apply_vantle_gpu_preference(home.hives, home.data, home.program));
    EXPECT_EQ(home.value(), c.applied ? c.applied : c.before);
    ASSERT_TRUE(restore_vantle_gpu_preference(home.hives, home.data, home.record(), GpuRestoreMode::restore));
    EXPECT_EQ(home.value(), c.before);
    EXPECT_FALSE(home.has_record());
    EXPECT_EQ(home.wine_hive(), wine);
    // The other program's entry is untouched.
    EXPECT_EQ(*read_gpu_preference_value(home.hives, "Other.exe"), "GpuPreference=1;");
  }
}

TEST(GpuPreference, AnEntryTheUserChangedSinceIsKeptAndItsRecordDropped) {
  PreferenceHome home(std::nullopt);
  ASSERT_TRUE(apply_vantle_gpu_preference(home.hives, home.data, home.program));
  ASSERT_TRUE(write_gpu_preference_value(home.hives, home.program.string(), std::string("GpuPreference=1;")));
  ASSERT_TRUE(restore_vantle_gpu_preference(home.hives, home.data, home.record(), GpuRestoreMode::restore));
  EXPECT_EQ(home.value(), "GpuPreference=1;");
  EXPECT_FALSE(home.has_record());
}

TEST(GpuPreference, ASweepKeepsALiveRuntimesPreferenceAndRestoresAGoneOne) {
  PreferenceHome home("AutoHDREnable=1");
  ASSERT_TRUE(apply_vantle_gpu_preference(home.hives, home.data, home.program));
  sweep_vantle_gpu_preferences(home.hives, home.data);
  EXPECT_EQ(home.value(), "AutoHDREnable=1;GpuPreference=2;");
  EXPECT_TRUE(home.has_record());
  std::filesystem::remove(home.program);
  sweep_vantle_gpu_preferences(home.hives, home.data);
  EXPECT_EQ(home.value(), "AutoHDREnable=1");
  EXPECT_FALSE(home.has_record());
}

TEST(GpuPreference, TheRemovalOfARuntimeRestoresItsProgramsEntry) {
  PreferenceHome home(std::nullopt);
  ASSERT_TRUE(apply_vantle_gpu_preference(home.hives, home.data, home.program));
  remove_vantle_gpu_preference(home.hives, home.data, home.program.parent_path().parent_path());
  EXPECT_EQ(home.value(), std::nullopt);
  EXPECT_FALSE(home.has_record());
}

TEST(GpuPreference, ARecordOfAnotherProgramIsRefusedAndKept) {
  PreferenceHome home(std::nullopt);
  ASSERT_TRUE(apply_vantle_gpu_preference(home.hives, home.data, home.program));
  const auto forged = home.record().parent_path() / (std::string(64, 'a') + ".json");
  write_bytes(forged, read_bytes(home.record()));
  auto restored = restore_vantle_gpu_preference(home.hives, home.data, forged, GpuRestoreMode::restore);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind, GpuPreferenceErrorKind::invalid_data);
  EXPECT_TRUE(std::filesystem::exists(forged));
  EXPECT_EQ(home.value(), "GpuPreference=2;");
}

TEST(GpuPreference, AnEntryThatIsNotATextIsInvalidDataAndNothingIsWritten) {
  PreferenceHome home(std::nullopt, "dword:00000002");
  auto read = read_gpu_preference_value(home.hives, home.program.string());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, GpuPreferenceErrorKind::invalid_data);
  EXPECT_FALSE(apply_vantle_gpu_preference(home.hives, home.data, home.program));
  EXPECT_FALSE(home.has_record());
  EXPECT_FALSE(std::filesystem::exists(home.hives.own / "user.reg"));
}

// ---- Cut at every step -------------------------------------------------------

struct Cut {
  std::string point;
  int hit = 1;
};

std::vector<Cut> apply_cuts() {
  std::vector<Cut> cuts;
  // The first durable write is the record's, the second the hive's.
  for (int hit : {1, 2}) {
    for (auto point : fs::durable_write_crash_points) cuts.push_back({std::string(point), hit});
  }
  cuts.push_back({std::string(crash_gpu_after_record)});
  cuts.push_back({std::string(crash_gpu_after_value)});
  return cuts;
}

std::vector<Cut> restore_cuts() {
  std::vector<Cut> cuts;
  for (auto point : fs::durable_write_crash_points) cuts.push_back({std::string(point)});
  cuts.push_back({std::string(crash_gpu_restore_after_value)});
  return cuts;
}

TEST(GpuPreferenceCrash, AnApplyCutAtAnyStepIsSettledByTheNextRestoreOrSweep) {
  for (const auto& before : {std::optional<std::string>{}, std::optional<std::string>("AutoHDREnable=1")}) {
    for (const auto& cut : apply_cuts()) {
      for (const auto mode : {GpuRestoreMode::restore, GpuRestoreMode::keep_live}) {
        SCOPED_TRACE(cut.point + "#" + std::to_string(cut.hit) + " " + before.value_or("<none>") +
                     (mode == GpuRestoreMode::restore ? " restore" : " sweep"));
        PreferenceHome home(before);
        const auto wine = home.wine_hive();
        const auto exit = run_in_child(
            [&] { return apply_vantle_gpu_preference(home.hives, home.data, home.program) ? 0 : 1; },
            {{"RIDOD_CRASH_AT", cut.point}, {"RIDOD_CRASH_AT_HIT", std::to_string(cut.hit)}});
        ASSERT_TRUE(exit.exited);
        ASSERT_EQ(exit.code, platform::crash_exit_code);
        if (mode == GpuRestoreMode::restore) {
          ASSERT_TRUE(restore_vantle_gpu_preference(home.hives, home.data, home.record(), mode));
          EXPECT_FALSE(home.has_record());
          EXPECT_EQ(home.value(), before);
        } else {
          // A live runtime's record is kept only beside its own entry,
          // or the user's entry as it was.
          sweep_vantle_gpu_preferences(home.hives, home.data);
          EXPECT_TRUE(home.value() == before || home.value() == compose_gpu_preference_value(before));
          // The runtime goes away: the next sweep puts the entry back.
          std::filesystem::remove(home.program);
          sweep_vantle_gpu_preferences(home.hives, home.data);
          EXPECT_FALSE(home.has_record());
          EXPECT_EQ(home.value(), before);
        }
        EXPECT_EQ(home.wine_hive(), wine);
      }
    }
  }
}

TEST(GpuPreferenceCrash, ARestoreOrSweepCutAtAnyStepIsFinishedByTheNextOne) {
  for (const auto mode : {GpuRestoreMode::restore, GpuRestoreMode::keep_live}) {
    for (const auto& cut : restore_cuts()) {
      SCOPED_TRACE(cut.point + (mode == GpuRestoreMode::restore ? " restore" : " sweep"));
      PreferenceHome home("AutoHDREnable=1");
      ASSERT_TRUE(apply_vantle_gpu_preference(home.hives, home.data, home.program));
      if (mode == GpuRestoreMode::keep_live) std::filesystem::remove(home.program);
      const auto exit = run_in_child(
          [&] {
            if (mode == GpuRestoreMode::keep_live) {
              sweep_vantle_gpu_preferences(home.hives, home.data);
              return 0;
            }
            return restore_vantle_gpu_preference(home.hives, home.data, home.record(), mode) ? 0 : 1;
          },
          {{"RIDOD_CRASH_AT", cut.point}});
      ASSERT_TRUE(exit.exited);
      ASSERT_EQ(exit.code, platform::crash_exit_code);
      if (mode == GpuRestoreMode::keep_live) {
        sweep_vantle_gpu_preferences(home.hives, home.data);
      } else {
        ASSERT_TRUE(restore_vantle_gpu_preference(home.hives, home.data, home.record(), mode));
      }
      EXPECT_FALSE(home.has_record());
      EXPECT_EQ(home.value(), "AutoHDREnable=1");
    }
  }
}

}  // namespace
}  // namespace ridod::blocks::game

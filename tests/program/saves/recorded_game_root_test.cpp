// The runtime folder a GTA6 installation runs from, over real slot records
// in a temporary home: its own binding, else the slot recorded for its game
// folder under another version's installation, checked as the slot lookups
// check it.
#include "program/saves/recorded_game_root.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using testing::write_bytes;

// One game folder seen as two installations: `pc_id` and `next_id` are made from the same path and
// differ only in the version. A slot can therefore be recorded under one while the runtime is
// asked for under the other.
struct RecordedHome {
  // Must stay the first member: members are initialised in declaration order, and the paths below
  // are built from it.
  testing::TempDir dir;
  stdfs::path local_data = dir / "local";
  stdfs::path local_app_data = dir / "lad";
  stdfs::path game = dir / "games" / "gta6";
  stdfs::path slot = dir / "games" / "gta6-RIDOD";
  std::string pc_id = games::installation_identifier("gta6", "pc", game.string());
  std::string next_id = games::installation_identifier("gta6", "next", game.string());

  RecordedHome() {
    stdfs::create_directories(local_data);
    stdfs::create_directories(local_app_data);
    stdfs::create_directories(game);
  }
  // The source holds its own copy of the folders. Its build kind is production, so a marker
  // written with `"test":true` is of the other kind.
  games::SlotFoldersSource folders() const {
    return [f = games::SlotFolders{local_data, local_app_data, games::SlotBuild::production}] {
      return std::optional<games::SlotFolders>(f);
    };
  }
  // The install id picks the file and `root` fills its `gameRoot`, so a case can bind an
  // installation to a game folder other than its own.
  void bind(const std::string& install_id, const stdfs::path& root, const stdfs::path& slot_folder) const {
    write_bytes(games::slot_bindings_path(local_data, install_id),
                R"({"location":"adjacent","gameRoot":")" + root.string() + R"(","slotDirectory":")" +
                    slot_folder.string() + R"("})");
  }
  // Makes the slot look installed. The constructor leaves the slot folder out, so a case that only
  // calls `bind` names a slot that is not on disk.
  void mark(const std::string& owner, bool with_vantle = true, bool test_build = false) const {
    write_bytes(slot / ".ridod-gta6-slot.json", R"({"schema":1,"install_id":")" + owner + R"(","test":)" +
                                                    (test_build ? "true" : "false") + "}");
    if (with_vantle) stdfs::create_directories(slot / "Vantle");
  }
  // Knows `next_id` alone; asking for `pc_id` finds nothing. The lambda keeps `this`, so it must
  // not outlive the home.
  FindInstalledGameFolder finder() const {
    return [this](const std::string& install_id) -> std::optional<InstalledGameFolder> {
      if (install_id != next_id) return std::nullopt;
      return InstalledGameFolder{game, {"pc", "next"}};
    };
  }
};

TEST(RecordedGameRootTest, AnInstallationRunsFromItsOwnSlotElseTheSlotRecordedForItsGameFolder) {
  struct Case {
    const char* name;
    std::function<void(const RecordedHome&)> plant;
    bool usable_folders;
    bool found;
    bool expect_slot;
  };
  // The own-binding rows plant no marker and no `Vantle` folder and still expect the slot's path.
  // The refusals after "nothing recorded" each change one thing in the accepted row for the other
  // version's slot, so a failing row points at the check concerned.
  const std::vector<Case> cases = {
      {"own binding", [](const RecordedHome& h) { h.bind(h.next_id, h.game, h.slot); }, true, true, true},
      {"own binding without an installation found",
       [](const RecordedHome& h) { h.bind(h.next_id, h.game, h.slot); }, true, false, true},
      {"slot of the other version at this folder",
       [](const RecordedHome& h) {
         h.bind(h.pc_id, h.game, h.slot);
         h.mark(h.pc_id);
       },
       true, true, true},
      {"nothing recorded", [](const RecordedHome&) {}, true, true, false},
      {"other version's binding for another game root",
       [](const RecordedHome& h) {
         h.bind(h.pc_id, h.dir / "games" / "elsewhere", h.slot);
         h.mark(h.pc_id);
       },
       true, true, false},
      {"slot marker of the other build kind",
       [](const RecordedHome& h) {
         h.bind(h.pc_id, h.game, h.slot);
         h.mark(h.pc_id, true, true);
       },
       true, true, false},
      {"slot without its runtime folder",
       [](const RecordedHome& h) {
         h.bind(h.pc_id, h.game, h.slot);
         h.mark(h.pc_id, false);
       },
       true, true, false},
      {"installation not found",
       [](const RecordedHome& h) {
         h.bind(h.pc_id, h.game, h.slot);
         h.mark(h.pc_id);
       },
       true, false, false},
      {"data folders unusable",
       [](const RecordedHome& h) {
         h.bind(h.pc_id, h.game, h.slot);
         h.mark(h.pc_id);
       },
       false, true, false},
  };
  for (const auto& c : cases) {
    // A new home for each case, so no binding or marker of an earlier row can answer a later one.
    RecordedHome home;
    c.plant(home);
    const games::SlotFoldersSource folders =
        c.usable_folders ? home.folders() : [] { return std::optional<games::SlotFolders>(); };
    const FindInstalledGameFolder find =
        c.found ? home.finder() : [](const std::string&) { return std::optional<InstalledGameFolder>(); };
    // The question is put for `next_id` in each row; what is planted under `pc_id` can count only
    // through the shared game folder.
    const auto answer = effective_gta6_runtime_root(home.local_data, folders, find, home.next_id);
    if (c.expect_slot) {
      ASSERT_TRUE(answer) << c.name;
      EXPECT_EQ(*answer, home.slot / "Vantle") << c.name;
    } else {
      EXPECT_FALSE(answer) << c.name << ": " << answer.value_or("");
    }
  }
}

TEST(RecordedGameRootTest, AFolderWithoutReplacementGivesNoRuntimeAndNothingIsWritten) {
  RecordedHome home;
  EXPECT_FALSE(recorded_gta6_runtime_root(home.folders(), InstalledGameFolder{home.game, {"pc", "next"}}, home.next_id));
  // The same question with an empty game folder path, which must match no record.
  EXPECT_FALSE(recorded_gta6_runtime_root(home.folders(), InstalledGameFolder{{}, {"pc", "next"}}, home.next_id));
  // The constructor creates this folder empty and nothing is planted here, so any entry would come
  // from the lookups.
  EXPECT_TRUE(stdfs::is_empty(home.local_data));
  EXPECT_FALSE(stdfs::exists(home.slot));
}

}  // namespace
}  // namespace ridod::program

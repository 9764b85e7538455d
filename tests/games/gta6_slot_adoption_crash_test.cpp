// Adopting the slot an earlier GTA6 installation left behind, in a child
// process ended at every step of the take-over (the binding's write, then
// the marker's), on real folders in a temporary home. The adoption is then
// offered and made again, as the page would; afterwards the binding and
// the marker agree on the new owner, the player's saves are whole and no
// temporary file is left.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fs/durable_write.hpp"
#include "games/slots/gta6_slot_choice.hpp"
#include "games/slots/gta6_slot_claim.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::games {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::run_in_child;
using testing::TempDir;
using testing::write_bytes;

const std::string earlier_id = "0123456789abcdef";
const std::string new_id = "fedcba9876543210fedc";

struct AdoptionHome {
  TempDir home;
  stdfs::path app_data = home / "data";
  stdfs::path local = home / "local";
  stdfs::path game = home / "games/gta6";
  SlotContext context;
  stdfs::path earlier_slot;
  stdfs::path save;

  AdoptionHome() {
    stdfs::create_directories(app_data);
    stdfs::create_directories(local);
    stdfs::create_directories(game);
    const auto gone = home / "games/gta6-old";
    stdfs::create_directories(gone);
    auto earlier = build_slot_context(app_data, local, gone, earlier_id, SlotBuild::test);
    EXPECT_TRUE(earlier);
    EXPECT_TRUE(claim_gta6_slot_folder(*earlier, earlier->fallback));
    earlier_slot = earlier->fallback.slot_folder();
    save = earlier_slot / std::string(slot_saves_folder) / "a.sav";
    write_bytes(save, "save");
    stdfs::remove_all(gone);
    context = *build_slot_context(app_data, local, game, new_id, SlotBuild::test);
  }

  // The page's offer and the claim of its slot.
  int adopt() const {
    auto adoption = find_adoptable_slot(context);
    if (!adoption || !*adoption) return 2;
    return claim_gta6_slot_folder(context, (*adoption)->candidate) ? 0 : 1;
  }

  bool adopted() const {
    auto bound = load_slot_binding(context);
    auto marker = read_gta6_slot_marker(earlier_slot);
    return bound && bound->slot_folder() == earlier_slot && marker && marker->install_id == new_id;
  }
};

std::vector<std::string> leftover_temporaries(const std::vector<stdfs::path>& folders) {
  std::vector<std::string> found;
  for (const auto& folder : folders) {
    if (!stdfs::exists(folder)) continue;
    for (const auto& entry : stdfs::directory_iterator(folder)) {
      if (entry.path().filename().string().find("tmp") != std::string::npos) found.push_back(entry.path().string());
    }
  }
  return found;
}

TEST(SlotAdoptionCrash, ATakeOverCutAtAnyStepEndsWithOneOwnerAfterTheNextAdoption) {
  struct Cut {
    std::string point;
    int hit;
  };
  std::vector<Cut> cuts;
  // The first durable write is the binding's, the second the marker's.
  for (int hit : {1, 2}) {
    for (auto point : fs::durable_write_crash_points) cuts.push_back({std::string(point), hit});
  }
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.point + "#" + std::to_string(cut.hit));
    AdoptionHome home;
    const auto exit = run_in_child([&] { return home.adopt(); },
                                   {{"RIDOD_CRASH_AT", cut.point}, {"RIDOD_CRASH_AT_HIT", std::to_string(cut.hit)}});
    ASSERT_TRUE(exit.exited);
    ASSERT_EQ(exit.code, platform::crash_exit_code);
    // A binding whose slot still carries the earlier owner's marker is no
    // slot of this installation yet; the slot stays on offer.
    if (!home.adopted()) {
      auto marker = read_gta6_slot_marker(home.earlier_slot);
      ASSERT_TRUE(marker);
      EXPECT_EQ(marker->install_id, earlier_id);
      ASSERT_EQ(home.adopt(), 0);
    } else {
      auto offered = find_adoptable_slot(home.context);
      ASSERT_TRUE(offered);
      EXPECT_FALSE(*offered);
    }
    EXPECT_TRUE(home.adopted());
    auto bound = load_slot_binding(home.context);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->previous_owner, earlier_id);
    EXPECT_EQ(read_bytes(home.save), "save");
    EXPECT_EQ(leftover_temporaries({home.earlier_slot, slot_bindings_path(home.app_data, new_id).parent_path()}),
              std::vector<std::string>{});
    // Done once: a further adoption is not offered.
    auto again = find_adoptable_slot(home.context);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
}

}  // namespace
}  // namespace ridod::games

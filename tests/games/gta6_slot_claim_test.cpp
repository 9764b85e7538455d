// Claiming a GTA6 slot folder on real folders in a temporary home: free,
// owned, previous-owner and foreign slots at each place, as a table; the
// records written byte for byte and read back by the slot lookups.
#include "games/slots/gta6_slot_claim.hpp"

#include <gtest/gtest.h>

#include "core/crypto/sha256.hpp"
#include "games/slots/gta6_slot_choice.hpp"
#include "platform/entry_modes.hpp"
#include "platform/fs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace ridod::games {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

const std::string own_id = "0123456789abcdef0123";
const std::string other_id = "fedcba9876543210fedc";

struct ClaimHome {
  TempDir home;
  stdfs::path app_data = home / "data";
  stdfs::path local = home / "local";
  stdfs::path game = home / "games/gta6";
  SlotContext context;

  explicit ClaimHome(SlotBuild build = SlotBuild::production) {
    stdfs::create_directories(app_data);
    stdfs::create_directories(local);
    stdfs::create_directories(game);
    context = *build_slot_context(app_data, local, game, own_id, build);
  }
  stdfs::path binding_file() const { return slot_bindings_path(app_data, own_id); }
  static std::string marker_text(const std::string& id, bool test) {
    return "{\"schema\":1,\"install_id\":\"" + id + "\",\"test\":" + (test ? "true" : "false") + "}";
  }
  static void mark(const stdfs::path& slot, const std::string& id, bool test) {
    write_bytes(slot / ".ridod-gta6-slot.json", marker_text(id, test));
  }
};

// A proposal's token names the other installation, its binding as written
// and the proposal's time split into seconds and nanoseconds since 1970; a
// time before 1970 names no proposal.
TEST(SlotClaim, AnAdoptionProposalsTokenNamesItsBindingAndTime) {
  struct Case {
    SlotBinding binding;
    std::int64_t time;
    std::optional<std::string> text;  // none: no token
  };
  const SlotBinding with_owner{SlotLocation::fallback, "/games/GTA6-old", "/local/RIDOD Games/gta6/slot", "aaaaaaaaaaaa"};
  const SlotBinding plain{SlotLocation::adjacent, "/games/GTA6", "/games/GTA6-slot", std::nullopt};
  const std::vector<Case> cases = {
      {with_owner, 1'500'000'000'123'456'789,
       R"(["0123456789abcdef",{"location":"fallback","gameRoot":"/games/GTA6-old",)"
       R"("slotDirectory":"/local/RIDOD Games/gta6/slot","previousOwner":"aaaaaaaaaaaa"},)"
       R"({"secs_since_epoch":1500000000,"nanos_since_epoch":123456789}])"},
      {plain, 0,
       R"(["0123456789abcdef",{"location":"adjacent","gameRoot":"/games/GTA6","slotDirectory":"/games/GTA6-slot"},)"
       R"({"secs_since_epoch":0,"nanos_since_epoch":0}])"},
      {plain, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    const auto token = slot_adoption_token("0123456789abcdef", c.binding, c.time);
    if (!c.text) {
      EXPECT_EQ(token, std::nullopt);
      continue;
    }
    EXPECT_EQ(token, crypto::sha256_hex(*c.text));
  }
}

TEST(SlotClaim, AFreeAdjacentPlaceGetsItsFolderMarkerAndBinding) {
  ClaimHome home;
  const auto slot = home.context.adjacent.slot_folder();
  ASSERT_TRUE(claim_gta6_slot_folder(home.context, home.context.adjacent));
  EXPECT_EQ(read_bytes(slot / ".ridod-gta6-slot.json"), ClaimHome::marker_text(own_id, false));
  EXPECT_EQ(read_bytes(home.binding_file()), "{\"location\":\"adjacent\",\"gameRoot\":\"" + home.game.string() +
                                                 "\",\"slotDirectory\":\"" + slot.string() + "\"}");
  // The lookups read what the claim wrote.
  auto bound = load_slot_binding(home.context);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->slot_folder(), slot);
  auto owner = read_gta6_slot_marker(slot);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, own_slot_owner(home.context));
  // Claiming again only refreshes the binding.
  write_bytes(slot / ".ridod-gta6-slot.json", ClaimHome::marker_text(own_id, false) + "\n  ");
  ASSERT_TRUE(claim_gta6_slot_folder(home.context, home.context.adjacent));
  EXPECT_EQ(read_bytes(slot / ".ridod-gta6-slot.json"), ClaimHome::marker_text(own_id, false) + "\n  ");
}

TEST(SlotClaim, AFolderLeftByAClaimCutBeforeItsMarkerWasWrittenIsClaimedAgain) {
  struct Case {
    std::string marker;
    bool other_file;
    bool claimed;
  };
  const std::vector<Case> cases = {
      {"", false, true},
      {"{\"schema\":1,\"install_id\":\"01", false, true},
      {"", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker + (c.other_file ? " and another file" : ""));
    ClaimHome home;
    const auto slot = home.context.adjacent.slot_folder();
    write_bytes(slot / ".ridod-gta6-slot.json", c.marker);
    if (c.other_file) write_bytes(slot / "Vantle" / "x.txt", "x");
    auto claimed = claim_gta6_slot_folder(home.context, home.context.adjacent);
    EXPECT_EQ(claimed.has_value(), c.claimed);
    if (c.claimed) {
      EXPECT_EQ(read_bytes(slot / ".ridod-gta6-slot.json"), ClaimHome::marker_text(own_id, false));
      EXPECT_TRUE(load_slot_binding(home.context));
    } else {
      EXPECT_EQ(read_bytes(slot / ".ridod-gta6-slot.json"), c.marker);
      EXPECT_FALSE(stdfs::exists(home.binding_file()));
    }
  }
}

TEST(SlotClaim, AFallbackPlaceGetsTheFoldersBelowLocalAppData) {
  ClaimHome home(SlotBuild::test);
  ASSERT_TRUE(claim_gta6_slot_folder(home.context, home.context.fallback));
  const auto slot = home.local / "RIDOD Games/gta6-test/0123456789ab";
  EXPECT_EQ(read_bytes(slot / ".ridod-gta6-slot.json"), ClaimHome::marker_text(own_id, true));
  auto bound = load_slot_binding(home.context);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->location, SlotLocation::fallback);
}

TEST(SlotClaim, EachKindOfExistingSlotIsKeptTakenOverOrRefused) {
  enum class Result { claimed, taken_over, refreshed, already_exists, not_found };
  struct Case {
    std::string name;
    SlotLocation place;
    std::optional<std::string> marker;  // owner of the marker there, none: no marker
    bool marker_test = false;
    bool other_content = false;         // a file of someone else's in the folder
    std::optional<std::string> previous_owner;
    Result result;
  };
  const std::vector<Case> cases = {
      {"another install's slot next to the game is taken over", SlotLocation::adjacent, other_id, false, true, {},
       Result::taken_over},
      {"a test build's slot is foreign; with content it stays", SlotLocation::adjacent, other_id, true, true, {},
       Result::already_exists},
      {"a test build's marker alone is foreign content too", SlotLocation::adjacent, own_id, true, false, {},
       Result::already_exists},
      {"an empty folder is claimed", SlotLocation::adjacent, std::nullopt, false, false, {}, Result::claimed},
      {"a folder with content and no marker is not", SlotLocation::adjacent, std::nullopt, false, true, {},
       Result::already_exists},
      {"another install's fallback slot is foreign", SlotLocation::fallback, other_id, false, true, {},
       Result::already_exists},
      {"the previous owner's fallback slot is taken over", SlotLocation::fallback, other_id, false, true, other_id,
       Result::taken_over},
      {"our own fallback slot is refreshed", SlotLocation::fallback, own_id, false, true, {}, Result::refreshed},
      {"no slot at the previous place creates nothing", SlotLocation::previous, std::nullopt, false, false, {},
       Result::not_found},
      {"the previous owner's slot at the previous place", SlotLocation::previous, other_id, false, true, other_id,
       Result::taken_over},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimHome home;
    SlotCandidate candidate = c.place == SlotLocation::fallback ? home.context.fallback : home.context.adjacent;
    if (c.place == SlotLocation::previous) {
      candidate.dir = home.home / "old";
      candidate.name = "slot";
      candidate.location = SlotLocation::previous;
      stdfs::create_directories(candidate.dir);
    }
    candidate.previous_owner = c.previous_owner;
    const auto slot = candidate.slot_folder();
    if (c.marker || c.other_content) stdfs::create_directories(slot);
    if (c.marker) ClaimHome::mark(slot, *c.marker, c.marker_test);
    if (c.other_content) write_bytes(slot / "their.txt", "theirs");
    const auto before = c.marker ? read_bytes(slot / ".ridod-gta6-slot.json") : std::string();

    auto claimed = claim_gta6_slot_folder(home.context, candidate);
    switch (c.result) {
      case Result::already_exists:
      case Result::not_found:
        ASSERT_FALSE(claimed);
        EXPECT_EQ(claimed.error().kind(),
                  c.result == Result::not_found ? IoErrorKind::not_found : IoErrorKind::already_exists);
        EXPECT_FALSE(stdfs::exists(home.binding_file()));
        if (c.marker) {
          EXPECT_EQ(read_bytes(slot / ".ridod-gta6-slot.json"), before);
        }
        if (!c.marker && !c.other_content) {
          EXPECT_FALSE(stdfs::exists(slot));
        }
        break;
      case Result::claimed:
      case Result::taken_over:
      case Result::refreshed: {
        ASSERT_TRUE(claimed) << claimed.error().display();
        EXPECT_EQ(read_bytes(slot / ".ridod-gta6-slot.json"), ClaimHome::marker_text(own_id, false));
        auto saved = read_saved_binding(home.binding_file());
        ASSERT_TRUE(saved);
        const auto& binding = std::get<SlotBinding>(*saved);
        EXPECT_EQ(binding.slot_directory, slot.string());
        EXPECT_EQ(binding.location, c.place);
        // A take-over names whose slot it was.
        EXPECT_EQ(binding.previous_owner,
                  c.result == Result::taken_over ? std::optional<std::string>(other_id) : c.previous_owner);
        if (c.other_content) {
          EXPECT_EQ(read_bytes(slot / "their.txt"), "theirs");
        }
        break;
      }
    }
  }
}

TEST(SlotClaim, ABindingToAnotherSlotFolderIsNeverOverwritten) {
  ClaimHome home;
  const auto other = home.home / "elsewhere";
  write_bytes(home.binding_file(), "{\"location\":\"fallback\",\"gameRoot\":\"" + home.game.string() +
                                       "\",\"slotDirectory\":\"" + other.string() + "\"}");
  const auto text = read_bytes(home.binding_file());
  auto claimed = claim_gta6_slot_folder(home.context, home.context.adjacent);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().kind(), IoErrorKind::already_exists);
  EXPECT_EQ(read_bytes(home.binding_file()), text);
  // The same folder keeps the previous owner the binding already named.
  write_bytes(home.binding_file(), "{\"location\":\"adjacent\",\"gameRoot\":\"" + home.game.string() +
                                       "\",\"slotDirectory\":\"" + home.context.adjacent.slot_folder().string() +
                                       "\",\"previousOwner\":\"" + other_id + "\"}");
  ASSERT_TRUE(write_gta6_slot_binding(home.context, home.context.adjacent));
  auto saved = read_saved_binding(home.binding_file());
  ASSERT_TRUE(saved);
  EXPECT_EQ(std::get<SlotBinding>(*saved).previous_owner, other_id);
}

TEST(SlotClaim, ALinkOnTheWayIsRefused) {
  ClaimHome home;
  const auto target = home.home / "target";
  stdfs::create_directories(target);
  stdfs::create_directory_symlink(target, home.context.adjacent.slot_folder());
  EXPECT_FALSE(claim_gta6_slot_folder(home.context, home.context.adjacent));
  EXPECT_FALSE(stdfs::exists(target / ".ridod-gta6-slot.json"));
  EXPECT_FALSE(stdfs::exists(home.binding_file()));
}

// The slot folders the start closes once: every claimed slot that is there
// with its marker, at either place; not a binding of the older form, a
// slot gone, a slot without its marker, or a slot that is a link.
// A slot claimed while the program runs is its own, as the slots it closed
// at the start are: made the player's alone whatever the umask, and so is
// what the file layer makes in it, while a folder made beside it in the
// game's library follows the umask. Both places of a slot, under a umask
// that leaves the group and others everything.
TEST(SlotClaim, ASlotClaimedWhileTheProgramRunsIsThePlayersAlone) {
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "fallback" : "adjacent");
    ClaimHome home;
    const platform::ScopedOwnFolders own({home.app_data});
    const mode_t earlier = ::umask(0);
    const auto& candidate = fallback ? home.context.fallback : home.context.adjacent;
    const auto claimed = claim_gta6_slot_folder(home.context, candidate);
    const auto beside = home.game.parent_path() / "another game";
    const auto made_beside = platform::make_directory(beside);
    const auto made_inside = platform::make_directories(candidate.slot_folder() / "data" / "saves");
    ::umask(earlier);
    ASSERT_TRUE(claimed);
    ASSERT_TRUE(made_beside);
    ASSERT_TRUE(made_inside);
    EXPECT_EQ(testing::mode_bits_of(candidate.slot_folder()), 0700u);
    EXPECT_EQ(testing::mode_bits_of(candidate.slot_folder() / "data" / "saves"), 0700u);
    EXPECT_EQ(testing::mode_bits_of(beside), 0777u) << "the game's library keeps the umask's modes";
  }
}

TEST(SlotClaim, TheRecordedSlotFoldersAreTheClaimedOnesThatAreThere) {
  ClaimHome home;
  ASSERT_TRUE(claim_gta6_slot_folder(home.context, home.context.adjacent));
  auto other = *build_slot_context(home.app_data, home.local, home.home / "games/other", other_id,
                                   SlotBuild::test);
  stdfs::create_directories(home.home / "games/other");
  ASSERT_TRUE(claim_gta6_slot_folder(other, other.fallback));
  auto found = recorded_gta6_slot_folders(home.app_data);
  std::sort(found.begin(), found.end());
  std::vector<stdfs::path> claimed{home.context.adjacent.slot_folder(), other.fallback.slot_folder()};
  std::sort(claimed.begin(), claimed.end());
  EXPECT_EQ(found, claimed);

  // The older form names no folder.
  write_bytes(slot_bindings_path(home.app_data, "abcabcabcabcabc"), "\"adjacent\"");
  // A slot without its marker, and one that is a link, are not the program's.
  stdfs::remove(other.fallback.slot_folder() / std::string(slot_marker_name));
  const auto elsewhere = home.home / "elsewhere";
  stdfs::create_directories(elsewhere);
  ClaimHome::mark(elsewhere, own_id, false);
  const auto adjacent = home.context.adjacent.slot_folder();
  stdfs::remove_all(adjacent);
  stdfs::create_directory_symlink(elsewhere, adjacent);
  EXPECT_TRUE(recorded_gta6_slot_folders(home.app_data).empty());
  // Gone altogether.
  stdfs::remove(adjacent);
  EXPECT_TRUE(recorded_gta6_slot_folders(home.app_data).empty());
}

// Both places hold a slot of this installation with its game folder and no
// binding names either: the slot whose saves changed last is bound, the
// adjacent one when their newest saves are equally old or neither has any.
// Save times are set on the files, one hour apart, and a newer file outside
// the saves folder ranks nothing.
TEST(SlotChoice, BothSlotsHoldingAGameFolderGoToTheNewerSaves) {
  enum class Saves { none, older, newer };
  struct Case {
    const char* name;
    Saves adjacent;
    Saves fallback;
    SlotLocation chosen;
  };
  const std::vector<Case> cases = {
      {"neither has saves", Saves::none, Saves::none, SlotLocation::adjacent},
      {"only the fallback has saves", Saves::none, Saves::older, SlotLocation::fallback},
      {"only the adjacent has saves", Saves::older, Saves::none, SlotLocation::adjacent},
      {"the fallback's are newer", Saves::older, Saves::newer, SlotLocation::fallback},
      {"the adjacent's are newer", Saves::newer, Saves::older, SlotLocation::adjacent},
      {"equally old", Saves::newer, Saves::newer, SlotLocation::adjacent},
  };
  const auto base = stdfs::file_time_type::clock::now() - std::chrono::hours(48);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimHome home;
    const auto plant = [&](const SlotCandidate& slot, Saves saves) {
      ClaimHome::mark(slot.slot_folder(), own_id, false);
      const auto runtime = slot.slot_folder() / "Vantle";
      stdfs::create_directories(runtime);
      // A file outside the saves, newer than every save.
      write_bytes(runtime / "settings.ini", "x");
      stdfs::last_write_time(runtime / "settings.ini", base + std::chrono::hours(10));
      if (saves == Saves::none) return;
      const auto save = slot.slot_folder() / std::string(slot_saves_folder) / "slot1.sav";
      write_bytes(save, "save");
      stdfs::last_write_time(save, base + std::chrono::hours(saves == Saves::newer ? 2 : 1));
    };
    plant(home.context.adjacent, c.adjacent);
    plant(home.context.fallback, c.fallback);
    ASSERT_FALSE(stdfs::exists(home.binding_file()));
    auto chosen = choose_slot_for_install(home.context);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->location, c.chosen);
    EXPECT_EQ(chosen->slot_folder(), c.chosen == SlotLocation::adjacent ? home.context.adjacent.slot_folder()
                                                                        : home.context.fallback.slot_folder());
  }
}

}  // namespace
}  // namespace ridod::games

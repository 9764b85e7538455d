// The managed engine's checks on a slot's installation and on a game's
// block, and the declaration a block page makes of itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blocks/foundation/block_page_manifest.hpp"
#include "blocks/foundation/managed_lookups.hpp"

namespace ridod::blocks {
namespace {

// Answers one fixed record or error and remembers what it was asked.
class FixedSlotAdapter final : public ManagedSlotAdapter {
public:
  explicit FixedSlotAdapter(Result<SlotInstall, TaskError> answer) : answer_(std::move(answer)) {}
  Result<SlotInstall, TaskError> install_for(const SlotInstallRequest& request) const override {
    // Noted before the answer, so error answers are recorded too.
    asked.push_back(request.install_key);
    return answer_;
  }
  // Mutable because install_for is const in the interface.
  mutable std::vector<std::optional<std::string>> asked;

private:
  Result<SlotInstall, TaskError> answer_;
};

class FixedBlockLookup final : public ManagedBlockLookup {
public:
  explicit FixedBlockLookup(Result<SharedBlockRecord, TaskError> answer) : answer_(std::move(answer)) {}
  Result<SharedBlockRecord, TaskError> find_block(std::string_view game_key) const override {
    // Stored as a string of its own, since the view may not outlive the call.
    asked.emplace_back(game_key);
    // The record is a shared pointer, so a caller receives the very object the case put in.
    return answer_;
  }
  mutable std::vector<std::string> asked;

private:
  Result<SharedBlockRecord, TaskError> answer_;
};

TEST(SlotInstallForKey, OnlyTheNamedInstallAtAnAbsolutePath) {
  const SlotInstall install{"steam-1", "Steam", "/games/gta6"};
  struct Case {
    const char* name;
    Result<SlotInstall, TaskError> adapter_answer;
    std::optional<std::string> key;
    std::optional<TaskError> code;  // none: the install is answered
  };
  // The keys must match as exact text, and an empty key counts as a key while a missing one does
  // not. An adapter error goes first: not_installed comes back even though the request has no key,
  // which would otherwise give not_permitted.
  const std::vector<Case> cases = {
      {"same key, absolute path", install, "steam-1", std::nullopt},
      {"no key in the request", install, std::nullopt, TaskError::not_permitted},
      {"another key", install, "steam-2", TaskError::not_permitted},
      {"key differing in case only", install, "STEAM-1", TaskError::not_permitted},
      {"empty key against an empty record key", SlotInstall{"", "x", "/games"}, "", std::nullopt},
      {"relative path", SlotInstall{"steam-1", "Steam", "games/gta6"}, "steam-1", TaskError::not_permitted},
      {"empty path", SlotInstall{"steam-1", "Steam", ""}, "steam-1", TaskError::not_permitted},
      {"adapter busy", fail(TaskError::busy), "steam-1", TaskError::busy},
      {"adapter not installed", fail(TaskError::not_installed), std::nullopt, TaskError::not_installed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto adapter = std::make_shared<FixedSlotAdapter>(c.adapter_answer);
    auto found = find_slot_install_for_key(*adapter, SlotInstallRequest{c.key});
    // The adapter is asked once in every case, also without a key, and gets the key unchanged.
    ASSERT_EQ(adapter->asked.size(), 1u);
    EXPECT_EQ(adapter->asked.front(), c.key);
    if (c.code) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), *c.code);
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, *c.adapter_answer);
    }
  }
}

// Takes the block's game and its release's game separately, so that a case can make the two
// disagree.
SharedBlockRecord block(std::string game, std::string release_game, std::vector<std::string> permissions) {
  return std::make_shared<const ManagedBlockRecord>(
      ManagedBlockRecord{std::move(game), std::move(release_game), std::move(permissions)});
}

TEST(BlockWithManagedPermission, OnlyManagedGamesWhoseBlockDeclaresIt) {
  // The field asks tells whether the lookup may be consulted at all. A case with neither a code
  // nor found expects success with a null record.
  struct Case {
    const char* name;
    std::string game;
    Result<SharedBlockRecord, TaskError> lookup_answer;
    bool asks;
    std::optional<TaskError> code;
    bool found;
  };
  // Either managed or managedread is enough, spelled exactly so. The requested game, the block's
  // game and the release's game must all agree. For aion2 and GTA6 the answer is null without a
  // lookup, although the prepared record would match.
  const std::vector<Case> cases = {
      {"gta6 with managedread", "gta6", block("gta6", "gta6", {"preferences", "managedread"}), true, {}, true},
      {"pbz with managed", "pbz", block("pbz", "pbz", {"managed"}), true, {}, true},
      {"aion2 is not looked up", "aion2", block("aion2", "aion2", {"managed"}), false, {}, false},
      {"game key compared exactly", "GTA6", block("GTA6", "GTA6", {"managed"}), false, {}, false},
      {"no block", "gta6", SharedBlockRecord{}, true, {}, false},
      {"block of another game", "gta6", block("pbz", "gta6", {"managed"}), true, {}, false},
      {"release of another game", "gta6", block("gta6", "pbz", {"managed"}), true, {}, false},
      {"group texts are not permission names", "gta6", block("gta6", "gta6", {"managed_read", "Managed"}), true, {},
       false},
      {"no permissions", "pbz", block("pbz", "pbz", {}), true, {}, false},
      {"lookup unavailable", "gta6", fail(TaskError::unavailable), true, TaskError::unavailable, false},
      {"lookup failed", "pbz", fail(TaskError::failed), true, TaskError::failed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lookup = std::make_shared<FixedBlockLookup>(c.lookup_answer);
    auto found = find_block_with_managed_permission(*lookup, c.game);
    // An unmanaged game must leave this list empty; the others show one question with the
    // unchanged key.
    EXPECT_EQ(lookup->asked, c.asks ? std::vector<std::string>{c.game} : std::vector<std::string>{});
    if (c.code) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), *c.code);
      continue;
    }
    ASSERT_TRUE(found);
    if (c.found) {
      // The caller gets the lookup's own record, not a copy.
      EXPECT_EQ(found->get(), c.lookup_answer->get());
    } else {
      // Null is the answer for a game without a usable block. A lookup that fails is reported as
      // an error instead, so callers can tell the two apart.
      EXPECT_EQ(*found, nullptr);
    }
  }
}

TEST(BlockPageManifest, Forms) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> groups;
    std::vector<std::string> preference_keys;
    // The default lets the accepted forms leave this member out.
    std::string error_part = {};  // empty: read
  };
  // An object and an array are both read. In an array the first place holds the groups and the
  // second, which may be absent, the preferences. The groups are required, so an empty array is
  // refused with length 0, while missing preferences read as none. Unknown keys are skipped, but a
  // repeated known key is an error.
  const std::vector<Case> cases = {
      {"without preferences", R"({"permissionGroups":["preferences","managedread"]})", {"preferences", "managedread"},
       {}},
      {"with preferences and other keys skipped",
       R"({"name":"x","permissionGroups":[],"preferences":{"fps":{"kind":"integer"},"hdr":{"kind":"enum"}}})", {},
       {"fps", "hdr"}},
      {"array of one", R"([["managed"]])", {"managed"}, {}},
      {"array of two", R"([["managed"],{"fps":{}}])", {"managed"}, {"fps"}},
      {"without permission groups", R"({"preferences":{}})", {}, {}, "missing field `permissionGroups`"},
      {"repeated member", R"({"permissionGroups":[],"permissionGroups":[]})", {}, {},
       "duplicate field `permissionGroups`"},
      {"empty array", R"([])", {}, {}, "invalid length 0"},
      {"groups not texts", R"({"permissionGroups":[1]})", {}, {}, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_manifest(c.text);
    if (!c.error_part.empty()) {
      ASSERT_FALSE(read);
      // Looks for a part of the message, which leaves the rest of its wording open.
      EXPECT_NE(read.error().display().find(c.error_part), std::string::npos) << read.error().display();
      continue;
    }
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->permission_groups, c.groups);
    std::vector<std::string> keys;
    // The keys are collected in the container's own order, so the expected list must follow that
    // order.
    for (const auto& [key, declaration] : read->preferences) keys.push_back(key);
    EXPECT_EQ(keys, c.preference_keys);
  }
}

}  // namespace
}  // namespace ridod::blocks

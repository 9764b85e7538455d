// Tests of what another user of the machine can do to the player's files.
//
// The tests run as root, and root is held to no permission: a refusal
// another user's folder makes (a 0755 folder that cannot be moved to
// another parent, a folder that cannot be entered) never shows. So a case
// where permission matters runs its body as an ordinary user, the player,
// in a child process of its own; what "another user" owns is planted by
// handing it to that user, links included (their own, not their
// targets').
//
//   if (!can_act_as_other_users()) GTEST_SKIP() << ...;
//   TempDir dir;
//   hand_tree_to(dir.path(), player_uid);   // the player's home
//   write_bytes(dir / "theirs/x", "...");
//   hand_tree_to(dir / "theirs", another_uid, 0755);
//   run_as(player_uid, [&] { ...EXPECT_...; });
//
// The body runs in a forked child that only this thread crossed into, so it
// must not wait on anything another thread of the test holds. Its failures
// are printed by the child as they happen and make the case fail; the child
// ends without running the parent's clean-up (the temporary folders stay
// the parent's to remove).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace ridod::testing {

// The player: an ordinary user with no account in the user database.
inline constexpr std::uint32_t player_uid = 4661;
// Another user of the machine ("nobody").
inline constexpr std::uint32_t another_uid = 65534;

// True where this process may hand entries to others and become them.
bool can_act_as_other_users();

// Hands the entry at `path` (a link itself, never its target) to `uid`,
// its group too; with `mode`, sets that mode on it (not on a link).
void hand_to(const std::filesystem::path& path, std::uint32_t uid, std::optional<unsigned> mode = std::nullopt);
// The same for every entry of the tree below `path` and `path` itself; a
// mode given is set on the folders only.
void hand_tree_to(const std::filesystem::path& path, std::uint32_t uid,
                  std::optional<unsigned> folder_mode = std::nullopt);

// Runs `body` as `uid` (its group, no other groups) in a child process and
// fails the case when the body failed there.
void run_as(std::uint32_t uid, const std::function<void()>& body);

}  // namespace ridod::testing

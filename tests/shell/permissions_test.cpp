/*
 * Checks which window may call which command. The permission sets are walked in full to prove that
 * they do not overlap and add up to the application's command count. admit_command_call is then
 * tested by window label and by origin, with its exact refusal text, and is_main_app_origin_caller
 * gets its own cases for label, origin and flag.
 */
#include <gtest/gtest.h>

#include <set>

#include "shell/core/command_table.hpp"
#include "shell/core/dispatcher.hpp"
#include "shell/core/permissions.hpp"

namespace ridod::shell {
namespace {

TEST(PermissionSetsTest, ThreeDisjointSetsCoverEveryCommand) {
  // Adding, removing or moving a command means changing these sizes. With no duplicates,
  // application_command_count must equal their sum, 132 + 3 + 20 = 155.
  const std::pair<PermissionSet, std::size_t> sizes[] = {{PermissionSet::main_commands, 132},
                                                          {PermissionSet::runtime_notice_commands, 3},
                                                          {PermissionSet::signed_block_host_commands, 20}};
  std::set<std::string_view> all;
  std::size_t synchronous = 0;
  for (auto [set, size] : sizes) {
    auto commands = permission_set_commands(set);
    EXPECT_EQ(commands.size(), size) << permission_set_id(set);
    for (std::string_view c : commands) {
      // insert reports false in second for a name already seen, in this set or an earlier one. A
      // duplicate would also leave the total below short.
      EXPECT_TRUE(all.insert(c).second) << c << " is in two sets";
      EXPECT_GE(c.size(), 8u) << c;
      EXPECT_LE(c.size(), 32u) << c;
      // Checks the reverse lookup against the listing, so the two directions cannot drift apart.
      EXPECT_EQ(permission_set_of(c), set);
      if (is_synchronous_command(c)) ++synchronous;
    }
  }
  EXPECT_EQ(all.size(), application_command_count);
  // runtime_status waits for the game-file lock, which a placement holds
  // for minutes: it runs as a task, not on the dispatcher's thread.
  EXPECT_EQ(synchronous, 31u);
  EXPECT_FALSE(is_synchronous_command("runtime_status"));
  EXPECT_EQ(permission_set_id(PermissionSet::signed_block_host_commands), "allow-signed-block-host-commands");
}

TEST(PermissionSetsTest, GrantsFollowTheWindowLabel) {
  struct Case {
    std::string_view command;
    std::string_view label;
    bool admitted;
  };
  // Being the main window is not enough: runtime_notice_read belongs to the notice window and
  // runtime_notice_show to main. Names match whole, so quit_apps gains nothing from quit_app, and
  // an empty label gets no grant. Both windows may listen for events, but the notice may not emit
  // them.
  const Case cases[] = {
      {"runtime_notice_read", "main", false},
      {"runtime_notice_read", "runtime-notice", true},
      {"runtime_notice_show", "main", true},
      {"runtime_notice_show", "runtime-notice", false},
      {"quit_app", "runtime-notice", false},
      {"quit_app", "main", true},
      {"block_preview_game", "main", true},
      {"quit_apps", "main", false},
      {"quit_app", "", false},
      {"shell:event_listen", "main", true},
      {"shell:event_listen", "runtime-notice", true},
      {"shell:event_emit", "main", true},
      {"shell:event_emit", "runtime-notice", false},
      {"shell:relaunch", "runtime-notice", false},
      {"shell:notify", "main", false},
  };
  for (const Case& c : cases) {
    // No origin is given here, so the outcome depends on command and label alone.
    auto admitted = admit_command_call(c.command, c.label, std::nullopt);
    EXPECT_EQ(admitted.has_value(), c.admitted) << c.command << " from " << c.label;
    if (!admitted) {
      EXPECT_EQ(admitted.error(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
}

TEST(PermissionSetsTest, AForeignOriginIsRefusedWhateverTheCommand) {
  for (std::string_view origin : {"null", "ridod-block://localhost", "https://example.org", "ridod://localhost:1"}) {
    auto admitted = admit_command_call("quit_app", "main", std::string(origin));
    ASSERT_FALSE(admitted) << origin;
    EXPECT_EQ(admitted.error(), "Command quit_app not allowed by ACL");
  }
  EXPECT_TRUE(admit_command_call("quit_app", "main", std::string("ridod://localhost")));
}

TEST(CallerCheckTest, OnlyTheMainViewAtTheAppOrigin) {
  EXPECT_TRUE(is_main_app_origin_caller({"main", "ridod://localhost"}, true));
  // Label and origin equal those of the accepted call, so the flag alone causes this refusal.
  EXPECT_FALSE(is_main_app_origin_caller({"main", "ridod://localhost"}, false));
  EXPECT_FALSE(is_main_app_origin_caller({"runtime-notice", "ridod://localhost"}, true));
  EXPECT_FALSE(is_main_app_origin_caller({"main", "null"}, true));
  EXPECT_FALSE(is_main_app_origin_caller({"main", "ridod://localhost:8080"}, true));
  EXPECT_FALSE(is_main_app_origin_caller({"main", "http://localhost"}, true));
}

}  // namespace
}  // namespace ridod::shell

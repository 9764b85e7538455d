// The shared live view of a prefix's uninstall entries: when a held view is
// kept, when a new one is taken, and how it replaces what the hive saved.
// The export itself, through a real Wine server, is tested with the tools'
// installs (tests/commands/ext_tools/tool_wine_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.hpp"
#include "platform/wine_live_registry.hpp"

namespace ridod::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(WineLiveRegistry, AHeldViewIsKeptOnlyWhileItIsTheSameServersRecentStateAndNothingWasWritten) {
  const Clock::time_point taken = Clock::now();
  const WineServerIdentity server{4242, 77};
  const LiveViewStamp held{server, taken, 3};
  struct Case {
    const char* what;
    std::optional<LiveViewStamp> held;
    std::optional<WineServerIdentity> server;
    milliseconds after;
    std::uint64_t writes;
    LiveViewVerdict verdict;
  };
  const std::vector<Case> cases{
      {"no server, nothing held", std::nullopt, std::nullopt, milliseconds(0), 3, LiveViewVerdict::hive_files},
      {"the server stopped", held, std::nullopt, milliseconds(10), 3, LiveViewVerdict::hive_files},
      {"a server, nothing held yet", std::nullopt, server, milliseconds(0), 3, LiveViewVerdict::refresh},
      {"the same server at once", held, server, milliseconds(0), 3, LiveViewVerdict::keep},
      {"the same server just before the age", held, server, live_view_max_age - milliseconds(1), 3,
       LiveViewVerdict::keep},
      {"the age reached", held, server, live_view_max_age, 3, LiveViewVerdict::refresh},
      {"another server process", held, WineServerIdentity{4243, 77}, milliseconds(10), 3, LiveViewVerdict::refresh},
      {"the same id reused by a later server", held, WineServerIdentity{4242, 78}, milliseconds(10), 3,
       LiveViewVerdict::refresh},
      {"an installer ran since", held, server, milliseconds(10), 4, LiveViewVerdict::refresh},
      {"a clock before the view", held, server, milliseconds(-1), 3, LiveViewVerdict::refresh},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge_live_view(c.held, c.server, taken + c.after, c.writes), c.verdict) << c.what;
  }
}

// What the server holds replaces the whole saved subtree: an entry it
// removed is gone, one it changed or added reads as it holds it, and keys
// outside the subtree (a sibling whose name merely begins alike among
// them) stay as the hive gave them.
TEST(WineLiveRegistry, TheLiveSubtreeReplacesTheSavedOne) {
  constexpr std::string_view hive =
      "WINE REGISTRY Version 2\n\n"
      "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall] 1\n"
      "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Kept] 1\n"
      "\"DisplayVersion\"=\"1.0.0\"\n"
      "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Removed] 1\n"
      "\"DisplayVersion\"=\"2.0.0\"\n"
      "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Removed\\\\Deeper] 1\n"
      "\"X\"=\"y\"\n"
      "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall Notes] 1\n"
      "\"Note\"=\"outside\"\n"
      "[Software\\\\Valve\\\\Steam] 1\n"
      "\"Language\"=\"schinese\"\n";
  const std::string base(live_uninstall_subtree);
  const std::vector<RegistryKeyRecord> live{
      {base, {}},
      {base + "\\Kept", {{"DisplayVersion", "1.1.0"}, {"InstallLocation", "C:\\Tools\\Kept"}}},
      {base + "\\Added", {{"DisplayVersion", "3.0.0"}}},
  };
  Registry r;
  r.add_hive_text(RegistryRoot::current_user, hive);
  r.add_hive_text(RegistryRoot::local_machine, hive);
  r.replace_subtree(RegistryRoot::current_user, live_uninstall_subtree, live);

  EXPECT_EQ(r.list_subkeys(RegistryRoot::current_user, base), (std::vector<std::string>{"Added", "Kept"}));
  EXPECT_EQ(r.read_string(RegistryRoot::current_user, base + "\\Kept", "DisplayVersion"), "1.1.0");
  EXPECT_EQ(r.read_string(RegistryRoot::current_user, base + "\\Kept", "InstallLocation"), "C:\\Tools\\Kept");
  EXPECT_EQ(r.read_string(RegistryRoot::current_user, base + "\\Added", "DisplayVersion"), "3.0.0");
  EXPECT_FALSE(r.key_exists(RegistryRoot::current_user, base + "\\Removed"));
  EXPECT_FALSE(r.key_exists(RegistryRoot::current_user, base + "\\Removed\\Deeper"));
  EXPECT_EQ(r.read_string(RegistryRoot::current_user, base + " Notes", "Note"), "outside");
  EXPECT_EQ(r.read_string(RegistryRoot::current_user, "Software\\Valve\\Steam", "Language"), "schinese");
  // The other root is not the server's per-user subtree.
  EXPECT_EQ(r.read_string(RegistryRoot::local_machine, base + "\\Removed", "DisplayVersion"), "2.0.0");
  // What is laid above afterwards (the program's own hives) still wins.
  r.add_hive_records(RegistryRoot::current_user, {{base + "\\Kept", {{"DisplayVersion", "9.9.9"}}}});
  EXPECT_EQ(r.read_string(RegistryRoot::current_user, base + "\\Kept", "DisplayVersion"), "9.9.9");
}

// Where no server runs for the prefix nothing is started and the files
// are read as they always were.
TEST(WineLiveRegistry, WithoutARunningServerNoExportStarts) {
  const std::filesystem::path prefix = "/nonexistent/ridod-live-registry/prefix";
  const std::uint64_t before = live_registry_exports_started();
  note_prefix_registry_written(prefix);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(live_uninstall_records(prefix), nullptr);
  EXPECT_FALSE(find_wine_server(prefix));
  EXPECT_EQ(live_registry_exports_started(), before);
}

}  // namespace
}  // namespace ridod::platform

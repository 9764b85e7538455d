// The shared live view of a prefix's uninstall entries: when a held view is
// kept, when a new one is taken, and how it replaces what the hive saved.
// The export itself, through a real Wine server, is tested with the tools'
// installs (tests/commands/ext_tools/tool_wine_test.cpp).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.hpp"
#include "platform/wine_live_registry.hpp"
#include "support/temp_dir.hpp"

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

// A stand-in "wine" first on the way: for "reg export <key> Z:\<file> /y"
// it notes the file it is told to write and writes a small export there;
// told to, it then puts a link at that name, as another user could where
// the folder's name is not the player's alone.
struct StandInWineExport {
  testing::TempDir dir;
  std::filesystem::path told = dir / "told-to-write";
  std::optional<testing::ScopedEnv> path;
  std::optional<testing::ScopedEnv> note;
  StandInWineExport() {
    testing::write_bytes(dir / "bin" / "wine",
                         "#!/bin/sh\n"
                         "[ \"$1\" = reg ] && [ \"$2\" = export ] || exit 3\n"
                         "f=$(printf '%s\\n' \"$4\" | sed -e 's/^Z://' -e 's/\\\\/\\//g')\n"
                         "printf '%s\\n' \"$f\" > \"$RIDOD_TEST_TOLD\"\n"
                         "printf 'Windows Registry Editor Version 5.00\\r\\n\\r\\n"
                         "[HKEY_CURRENT_USER\\\\Software\\\\Kept]\\r\\n\"A\"=\"b\"\\r\\n' > \"$f\"\n"
                         "if [ -n \"$RIDOD_TEST_LINK_TO\" ]; then rm -f \"$f\"; ln -s \"$RIDOD_TEST_LINK_TO\" \"$f\"; fi\n");
    ::chmod((dir / "bin" / "wine").c_str(), 0755);
    std::filesystem::create_directories(dir / "prefix" / "dosdevices");
    std::filesystem::create_directory_symlink("/", dir / "prefix" / "dosdevices" / "z:");
    const char* old = std::getenv("PATH");
    path.emplace("PATH", ((dir / "bin").string() + ":" + (old ? old : "/usr/bin:/bin")).c_str());
    note.emplace("RIDOD_TEST_TOLD", told.c_str());
  }
  std::optional<std::vector<RegistryKeyRecord>> read() {
    return read_live_registry_key(dir / "prefix", RegistryRoot::current_user, "Software", std::chrono::seconds(60));
  }
};

// The export's folder is made where no other user can rename it or put
// another at its name, whatever TMPDIR names: a folder others may change,
// a name of no folder or of a file (which once ended the process with an
// exception) all give the export below "/tmp", and nothing in TMPDIR.
TEST(WineLiveRegistry, TheExportIsWrittenOnlyWhereNoOtherUserCanChangeItsFolder) {
  StandInWineExport wine;
  std::filesystem::create_directories(wine.dir / "open");
  ::chmod((wine.dir / "open").c_str(), 0777);
  testing::write_bytes(wine.dir / "a-file", "x");
  for (const auto& tmpdir : {wine.dir / "open", wine.dir / "a-file", std::filesystem::path("/nonexistent/tmp")}) {
    testing::ScopedEnv env("TMPDIR", tmpdir.c_str());
    const auto records = wine.read();
    ASSERT_TRUE(records) << tmpdir;
    ASSERT_EQ(records->size(), 1u) << tmpdir;
    EXPECT_EQ(records->front().path, "Software\\Kept") << tmpdir;
    const std::string told = testing::read_bytes(wine.told);
    EXPECT_TRUE(told.starts_with(std::filesystem::canonical("/tmp").string() + "/ridod-registry-")) << told;
  }
  EXPECT_TRUE(std::filesystem::is_empty(wine.dir / "open"));
}

// What the program reads is the file Wine wrote, never a link at its name
// (to another user's records, or to a file of the player's).
TEST(WineLiveRegistry, ALinkAtTheExportsNameIsNotRead) {
  StandInWineExport wine;
  testing::write_bytes(wine.dir / "forged.reg",
                       "Windows Registry Editor Version 5.00\r\n\r\n"
                       "[HKEY_CURRENT_USER\\Software\\Forged]\r\n\"UninstallString\"=\"Z:\\\\evil.exe\"\r\n");
  testing::ScopedEnv link("RIDOD_TEST_LINK_TO", (wine.dir / "forged.reg").c_str());
  EXPECT_FALSE(wine.read());
}

}  // namespace
}  // namespace ridod::platform

// The tool facts of a feedback package as the program gathers them: the
// tools of the catalogue the data folder holds, their uninstall entries in
// a Wine prefix's registry, their executables as real files, and a real
// process of one of them running. A home without any of it gives the facts
// of tools nothing is known about. Without the tools the program holds, an
// installed tool is never started for its diagnostics.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/feedback/collect.hpp"
#include "commands/feedback/tool_diagnostics.hpp"
#include "commands/signed_sources/signed_sources.hpp"
#include "discovery/discovery_fixture.hpp"
#include "discovery/installed_apps.hpp"
#include "program/feedback/feedback_commands.hpp"
#include "support/temp_dir.hpp"
#include "support_signing/test_signing.hpp"

// Checks what feedback learns about tools from a temporary machine: the facts it packs, the hooks
// it would run a tool by, and the tool list it reads from the stored catalogue. The tests plant
// registry text, folders and executables first and only then ask, because the fixture hands the
// machine and its tool list over as callbacks that are evaluated on demand. Expected facts are
// compared as JSON text, member by member. The fixture's three tools stand for an installed, a
// damaged and an unknown tool, and tests address them by id or by position.
extern char** environ;

namespace ridod::program {
namespace {

using discovery::testing::MachineFixture;

// Hive text escapes a backslash by doubling it, so C:\Tools\Helper is written as
// C:\\Tools\\Helper. Only backslashes are handled: a text with a double quote in it would end the
// value early.
std::string hive_path_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\"; else out.push_back(c);
  }
  return out;
}

// A copy of sleep under the tool's executable name, running for a minute.
class RunningToolCopy {
public:
  // Copies a real program to the tool's path and spawns it from there, so one object gives both
  // the executable file and a live process under its name. The folder must exist already, since
  // copy_file creates no parents and throws.
  explicit RunningToolCopy(const std::filesystem::path& image) {
    std::filesystem::copy_file("/bin/sleep", image, std::filesystem::copy_options::overwrite_existing);
    const std::string program = image.string();
    // posix_spawn takes non-const argument pointers, hence the casts. The 60 seconds only need to
    // outlast the facts being gathered; the destructor normally ends the process sooner.
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  // Kills and then waits, so the child is reaped and gone before the fixture, which outlives this
  // local object, is destroyed.
  ~RunningToolCopy() {
    // The initial -1 must not reach kill, where it would mean every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

private:
  pid_t pid_ = -1;
};

// An exe of nullopt stands for a catalogue entry that names no executable. The game is fixed to
// poe2, the same game facts_for puts in its context.
feedback::ToolEntry tool(std::string id, std::string key, std::optional<std::string> exe, bool game_mod = false) {
  feedback::ToolEntry entry;
  entry.id = id;
  entry.name = "Tool " + id;
  entry.game = "poe2";
  entry.uninstall_key = std::move(key);
  entry.exe = std::move(exe);
  entry.game_mod = game_mod;
  return entry;
}

// The result refers into facts, which must therefore outlive it. An unknown id records a test
// failure and yields a null value, static so that the returned reference stays valid.
const json::Value& fact_of(const json::Value& facts, std::string_view id) {
  for (const auto& fact : facts.as_array()) {
    if (fact.as_object().find("id")->as_string() == id) return fact;
  }
  static const json::Value none;
  ADD_FAILURE() << "no fact for " << id;
  return none;
}

// Keeps an absent member apart from one that is present but null: the first gives <missing>, the
// second gives null.
std::string member_text(const json::Value& fact, std::string_view key) {
  const auto* member = fact.as_object().find(std::string(key));
  return member == nullptr ? std::string("<missing>") : json::to_text(*member);
}

class FeedbackToolFacts : public ::testing::Test {
protected:
  MachineFixture fx;
  ridod::testing::TempDir roaming;
  // The order matters, as one test uses the indexes 0 to 2. The helper names no executable, so its
  // file name has to come from the registry's MainBinaryName; broken gets an entry and a folder
  // but no file; absent gets nothing planted.
  std::vector<feedback::ToolEntry> tools = {
      tool("helper", "Ridod Helper", std::nullopt, true),
      tool("broken", "Ridod Broken", "broken.exe"),
      tool("absent", "Ridod Absent", "absent.exe"),
  };

  // The machine's facts alone: the runtime status of a game-mod tool's
  // game is the runtime management's, which the feedback composition adds
  // (without it the fact says "unavailable").
  feedback::ToolFactSources sources() {
    // Both callbacks capture this, so the sources must not outlive the fixture. The machine is
    // asked for when a fact is gathered, not when the sources are made.
    return program_tool_fact_sources([this] { return fx.machine(); }, [this] { return tools; });
  }
  // Gathers at the moment of the call, so everything a test plants has to be in place before it.
  json::Value facts_for(const std::optional<std::string>& game_dir) {
    feedback::FeedbackContext context;
    context.game = "poe2";
    context.game_dir = game_dir;
    return feedback::tools_value(roaming.path(), context, tools, sources());
  }
};

TEST_F(FeedbackToolFacts, AHomeWithThePrefixEntriesAndFilesGivesTheirFacts) {
  const auto c = fx.drive_c();
  std::filesystem::create_directories(fx.prefix() / "dosdevices");
  // Wine maps drive letters through these links. The relative target is resolved from dosdevices,
  // so it leads to this prefix's own drive_c.
  std::filesystem::create_directory_symlink("../drive_c", fx.prefix() / "dosdevices" / "c:");
  std::filesystem::create_directories(c / "Tools" / "Broken");
  std::filesystem::create_directories(c / "Tools" / "Helper");
  // The helper's version is deliberately untidy, with spaces and quotes inside the value, to show
  // that the lookup trims it to 1.2.0.
  fx.write(fx.prefix() / "user.reg",
           "WINE REGISTRY Version 2\n\n"
           "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Ridod Helper] 1\n"
           "\"DisplayVersion\"=\" \\\"1.2.0\\\" \"\n"
           "\"InstallLocation\"=\"" + hive_path_text("C:\\Tools\\Helper") + "\"\n"
           "\"MainBinaryName\"=\"helper\"\n\n"
           "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Ridod Broken] 1\n"
           "\"InstallLocation\"=\"" + hive_path_text("C:\\Tools\\Broken") + "\"\n");
  // Must follow the creation of the Helper folder, and stays in scope to the end of the test so
  // that the process is alive when the facts are read.
  RunningToolCopy running(c / "Tools" / "Helper" / "helper.exe");
  fx.write(roaming.path() / "feedback" / "last-launch.json",
           R"({"helper":{"at":"2026-12-01T10:00:00+00:00","result":{"kind":"exited","code":0}}})");

  // The lookup itself: installed with the cleaned version and the mapped
  // executable; an entry whose folder lacks the executable is incomplete.
  const auto machine = fx.machine();
  const auto helper = discovery::locate_installed_app(*machine, "Ridod Helper", std::nullopt);
  EXPECT_EQ(helper.state, discovery::AppInstallState::installed);
  EXPECT_EQ(helper.version, std::optional<std::string>("1.2.0"));
  ASSERT_TRUE(helper.executable);
  // Compared in canonical form because the found path may run through the c: link and so differ in
  // spelling from the direct one.
  EXPECT_EQ(std::filesystem::canonical(*helper.executable), std::filesystem::canonical(c / "Tools" / "Helper" / "helper.exe"));

  const json::Value facts = facts_for(std::string("/games/poe2"));
  ASSERT_TRUE(facts.is_array());
  ASSERT_EQ(facts.as_array().size(), 3u);
  struct Row {
    std::string id;
    std::string probe;
    std::string running;
    std::string uninstall;
    std::string runtime;
    std::string last_launch;
  };
  // The uninstall column keeps the registry's raw version while probe carries the cleaned one.
  // Only broken needs a reinstall: it has an entry without its executable, whereas absent has no
  // entry at all. Members are spelled in output order, so code precedes kind although the launch
  // file has them the other way round.
  const std::vector<Row> rows = {
      {"helper", R"({"install":"installed","needsReinstall":false,"version":"1.2.0"})", "true",
       R"({"displayVersion":" \"1.2.0\" ","installLocation":"C:\\Tools\\Helper","mainBinaryName":"helper"})",
       R"({"state":"unavailable"})", R"({"at":"2026-12-01T10:00:00+00:00","result":{"code":0,"kind":"exited"}})"},
      {"broken", R"({"install":"notInstalled","needsReinstall":true,"version":null})", "false",
       R"({"displayVersion":null,"installLocation":"C:\\Tools\\Broken","mainBinaryName":null})", "null", "null"},
      {"absent", R"({"install":"notInstalled","needsReinstall":false,"version":null})", "false", "null", "null",
       "null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const auto& fact = fact_of(facts, row.id);
    EXPECT_EQ(member_text(fact, "probe"), row.probe);
    EXPECT_EQ(member_text(fact, "running"), row.running);
    EXPECT_EQ(member_text(fact, "uninstall"), row.uninstall);
    EXPECT_EQ(member_text(fact, "runtime"), row.runtime);
    EXPECT_EQ(member_text(fact, "lastLaunch"), row.last_launch);
  }
}

// The helper and broken tools' uninstall entries in the prefix, the
// helper's executable as a real file.
void plant_tool_entries(MachineFixture& fx) {
  const auto c = fx.drive_c();
  std::filesystem::create_directories(fx.prefix() / "dosdevices");
  std::filesystem::create_directory_symlink("../drive_c", fx.prefix() / "dosdevices" / "c:");
  // The folder exists but stays empty, so it is the executable alone that broken lacks.
  std::filesystem::create_directories(c / "Tools" / "Broken");
  fx.write(c / "Tools" / "Helper" / "helper.exe", "MZ");
  fx.write(fx.prefix() / "user.reg",
           "WINE REGISTRY Version 2\n\n"
           "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Ridod Helper] 1\n"
           "\"InstallLocation\"=\"" + hive_path_text("C:\\Tools\\Helper") + "\"\n"
           "\"MainBinaryName\"=\"helper\"\n\n"
           "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Ridod Broken] 1\n"
           "\"InstallLocation\"=\"" + hive_path_text("C:\\Tools\\Broken") + "\"\n");
}

TEST_F(FeedbackToolFacts, ASelectedToolIsInstalledOnlyWithItsExecutableAndIsNotStartedWithoutTheToolsHeld) {
  plant_tool_entries(fx);
  // The second callback answers with an empty HeldTools, so the installed check can still succeed
  // from the machine while the start has nothing to work with.
  const auto hooks_of = program_tool_run_hooks([this] { return fx.machine(); }, [] { return HeldTools{}; });
  ridod::testing::TempDir local;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const std::string local_id = std::string(20, '1') + "-" + std::string(32, 'a');
  struct Row {
    std::string id;
    bool installed;
    diagnostics::ToolCheckOutcome outcome;
  };
  // The outcomes tell two stages apart: helper passes the installed check and fails at the start,
  // the other two stop at the check.
  const std::vector<Row> rows = {
      {"helper", true, diagnostics::ToolCheckOutcome::spawn_failed},
      {"broken", false, diagnostics::ToolCheckOutcome::not_installed},
      {"absent", false, diagnostics::ToolCheckOutcome::not_installed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const auto entry = std::find_if(tools.begin(), tools.end(), [&](const auto& t) { return t.id == row.id; });
    ASSERT_NE(entry, tools.end());
    const auto hooks = hooks_of(*entry);
    ASSERT_TRUE(hooks.installed);
    EXPECT_EQ(hooks.installed(), row.installed);
    const auto result = feedback::collect_tool_diagnostics(row.id, hooks, local.path(), local_id, std::nullopt, deadline);
    EXPECT_EQ(result.status, row.outcome);
    EXPECT_TRUE(result.files.empty());
  }
}

TEST_F(FeedbackToolFacts, TheProgramsFeedbackServicesFindInstalledToolsInTheWinePrefix) {
  plant_tool_entries(fx);
  ridod::testing::ScopedEnv home("HOME", fx.home().c_str());
  ridod::testing::ScopedEnv prefix("WINEPREFIX", fx.prefix().c_str());
  // No machine is passed in, so the planted prefix can be found only through the environment set
  // above, which must stay set while the hooks are asked.
  const auto services = program_feedback_services({}, {}, {}, {});
  ASSERT_TRUE(services.tool_hooks);
  EXPECT_TRUE(services.tool_hooks(tools[0]).installed());
  EXPECT_FALSE(services.tool_hooks(tools[1]).installed());
  EXPECT_FALSE(services.tool_hooks(tools[2]).installed());
}

TEST_F(FeedbackToolFacts, AHomeWithoutThemGivesTheFactsOfUnknownTools) {
  // Nothing is planted here, yet each tool still gets a fact; none is left out for being unknown.
  const json::Value facts = facts_for(std::nullopt);
  ASSERT_EQ(facts.as_array().size(), 3u);
  for (const auto& fact : facts.as_array()) {
    SCOPED_TRACE(member_text(fact, "id"));
    EXPECT_EQ(member_text(fact, "probe"), R"({"install":"notInstalled","needsReinstall":false,"version":null})");
    EXPECT_EQ(member_text(fact, "uninstall"), "null");
    // The processes could be listed: no tool of them runs.
    EXPECT_EQ(member_text(fact, "running"), "false");
    EXPECT_EQ(member_text(fact, "runtime"), "null");
    EXPECT_EQ(member_text(fact, "lastLaunch"), "null");
  }
}

TEST_F(FeedbackToolFacts, TheFormsToolsAreThoseOfTheStoredCatalogue) {
  const auto key = ridod::testing::TestSigningKey::generate();
  // One test key fills both key places, and the override lasts to the end of the test, covering
  // the acceptance and the later reading.
  signed_sources::ScopedSignedSourceKeys keys({key.public_key_base64(), key.public_key_base64()});
  ridod::testing::TempDir local;
  // With no catalogue stored yet, the answer is an empty list.
  EXPECT_TRUE(catalogue_feedback_tools(local.path()).empty());

  const std::string text =
      R"({"schema": 1, "seq": 3, "tools": [
           {"id": "helper", "game": "poe2", "name": "Helper", "contract": {"min": 1, "max": 1},
            "install": {"uninstallKey": "Ridod Helper", "exe": "helper.exe",
                        "gameMod": {"runtime": "r", "name": "n", "source": "s", "builds": []}}},
           {"id": "other", "game": "gta6", "name": "Other", "contract": {"min": 1, "max": 1},
            "install": {"uninstallKey": "Ridod Other"}}]})";
  // The signature is made over exactly this text, so both must come from the same string.
  // Acceptance has to succeed first, as the listing below reads what it stored in the local
  // folder.
  auto accepted = signed_sources::accept_signed_document(signed_sources::tools_source(local.path()),
                                                         signed_sources::CacheLayout::v2,
                                                         signed_sources::Signed{text, key.sign(text, "t")},
                                                         signed_sources::tools_manifest_verifier({}));
  ASSERT_TRUE(accepted) << signed_sources::kind_name(accepted.error());
  const auto listed = catalogue_feedback_tools(local.path());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "helper");
  EXPECT_EQ(listed[0].uninstall_key, "Ridod Helper");
  EXPECT_EQ(listed[0].exe, std::optional<std::string>("helper.exe"));
  // A game mod whose runtime the catalogue does not declare is dropped by
  // the catalogue's reader: the tool has none.
  EXPECT_FALSE(listed[0].game_mod);
  EXPECT_EQ(listed[1].id, "other");
  EXPECT_EQ(listed[1].game, "gta6");
  EXPECT_FALSE(listed[1].game_mod);
  // An install block without exe gives no value, not an empty name.
  EXPECT_EQ(listed[1].exe, std::nullopt);
}

}  // namespace
}  // namespace ridod::program

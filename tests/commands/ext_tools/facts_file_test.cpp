// The facts file of a tool, written into a temporary data folder and read
// back: how reports merge with the file already there, and what happens
// when the tool is missing or the write fails.
#include "commands/ext_tools/facts_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/text/path_text.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace ridod::ext_tools {
namespace {

namespace stdfs = std::filesystem;

// Two different write times, so that a stored verifiedAt shows which write it came from: a value
// carried over from the earlier file still has the first one after a second write.
constexpr std::string_view first_write = "2026-12-01T10:00:00Z";
constexpr std::string_view second_write = "2026-12-02T10:00:00Z";

// The source stays "page" even without a value. Verified with no value stands for a check that was
// made and found nothing, which is not the same as an unverified report.
FieldInput field(std::optional<std::string> value, bool verified, std::optional<std::string> source = "page") {
  return FieldInput{std::move(value), std::move(source), verified};
}

// With the default region, and with the channel left as an empty input, a first write stores both
// as unknown facts. The folder itself is stored as an ok fact with the source "finder".
InstallInput install_at(std::string dir, bool current = false, FieldInput region = FieldInput{}) {
  return InstallInput{std::move(dir), "finder", current, std::move(region), FieldInput{}};
}

// Uses EXPECT because ASSERT cannot return from a function that yields a value. A parse failure is
// recorded with its error text, and the caller goes on with a default FactsFile.
FactsFile read_back(const stdfs::path& path) {
  auto file = json::from_text<FactsFile>(ridod::testing::read_bytes(path));
  EXPECT_TRUE(file) << (file ? "" : file.error().display());
  return file ? std::move(*file) : FactsFile{};
}

TEST(BuildFact, VerifiedValuesAreStoredOthersKeepWhatWasKnown) {
  // Carries the first time while build_fact is called with the second, so each expected time shows
  // whether the value was renewed or carried over.
  const Fact earlier{"eu", "page", std::string(first_write), FactState::ok};
  struct Case {
    std::string name;
    std::optional<Fact> previous;
    std::optional<std::string> value;
    Verified verified;
    Fact expected;
  };
  // Example for the second row: "eu" was ok, then a check finds nothing. Value, source and time
  // stay as they were and only the state turns stale, so the last known answer is not lost.
  const std::vector<Case> cases = {
      {"verified value", earlier, "na", Verified::yes, {"na", "page", std::string(second_write), FactState::ok}},
      {"verified without a value after a value", earlier, std::nullopt, Verified::yes,
       {"eu", "page", std::string(first_write), FactState::stale}},
      {"verified without a value, nothing before", std::nullopt, std::nullopt, Verified::yes, Fact{}},
      {"unverified after a value: unchanged", earlier, "na", Verified::no, earlier},
      {"unverified, nothing before: unknown", std::nullopt, "na", Verified::no, Fact{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The source is "page" for each row, so the rows that expect an empty Fact also show that a
    // source is not stored without a value.
    EXPECT_EQ(build_fact(c.previous, c.value, "page", c.verified, second_write), c.expected);
  }
}

// GoogleTest builds a new fixture for each test, so neither the folder nor a source set by one
// test reaches another.
class FactsFileTest : public ::testing::Test {
protected:
  stdfs::path target() const { return facts_file_path(dir_.path(), "helper"); }
  // Passes no game mod fact and hands over sources_ as it stands at the call, so a test sets its
  // source before it writes.
  Result<void, std::string> write(const FactsInput& facts, std::string_view at) {
    return write_tool_facts(target(), facts, std::nullopt, at, sources_);
  }

  ridod::testing::TempDir dir_;
  FactSources sources_;
};

TEST_F(FactsFileTest, FileLiesUnderToolsFolderWithItsKeysInOrder) {
  ASSERT_TRUE(write_tool_facts(target(), FactsInput{"gta6", {install_at("C:\\Games\\GTA6", true)}},
                               GameModFact{"pending", std::nullopt}, first_write, sources_));
  EXPECT_EQ(target(), dir_.path() / "tools" / "helper" / "facts.json");
  const std::string text = ridod::testing::read_bytes(target());
  // Computed with the shared hash function rather than spelled out, so this test pins where the id
  // goes and not the hash itself.
  const std::string id = text::hash_normalized_root_path("C:\\Games\\GTA6");
  // Comparing the whole text pins the key order, the indentation and the missing final newline.
  // Unknown facts are written out with explicit nulls, while the game mod's absent second member
  // writes no key at all.
  EXPECT_EQ(text, R"({
  "gameMod": {
    "state": "pending"
  },
  "contract": 1,
  "writtenAt": "2026-12-01T10:00:00Z",
  "game": "gta6",
  "installs": [
    {
      "installId": ")" + id + R"(",
      "current": true,
      "region": {
        "value": null,
        "source": null,
        "verifiedAt": null,
        "state": "unknown"
      },
      "gameDir": {
        "value": "C:\\Games\\GTA6",
        "source": "finder",
        "verifiedAt": "2026-12-01T10:00:00Z",
        "state": "ok"
      },
      "channel": {
        "value": null,
        "source": null,
        "verifiedAt": null,
        "state": "unknown"
      },
      "clientBuild": {
        "value": null,
        "source": null,
        "verifiedAt": null,
        "state": "unknown"
      }
    }
  ]
})");
}

TEST_F(FactsFileTest, OneInstallPerFolderAndOneCurrent) {
  // The first two reports name one folder: they differ in case, slash direction and the trailing
  // slash, yet count as the same install. With "D:\Other", three reports give two installs.
  ASSERT_TRUE(write(FactsInput{"gta6",
                               {install_at("C:\\Games\\GTA6\\", true), install_at("c:/games/gta6", true),
                                install_at("D:\\Other", true)}},
                    first_write));
  const auto file = read_back(target());
  ASSERT_EQ(file.installs.size(), 2u);
  // All three reports claim to be current; the first one keeps the flag and the later claim is
  // dropped.
  EXPECT_TRUE(file.installs[0].current);
  EXPECT_FALSE(file.installs[1].current);
  // Normalizing serves the matching only. The stored folder keeps the spelling of the first
  // report, trailing backslash included.
  EXPECT_EQ(file.installs[0].game_dir.value, "C:\\Games\\GTA6\\");
}

TEST_F(FactsFileTest, LaterReportsMergeWithTheFileAlreadyThere) {
  ASSERT_TRUE(write(FactsInput{"gta6", {install_at("C:\\A", true, field("eu", true))}}, first_write));
  // Unverified: the earlier value stays as it was.
  ASSERT_TRUE(write(FactsInput{"gta6", {install_at("C:\\A", true, field("na", false))}}, second_write));
  auto file = read_back(target());
  ASSERT_EQ(file.installs.size(), 1u);
  EXPECT_EQ(file.installs[0].region, (Fact{"eu", "page", std::string(first_write), FactState::ok}));
  // Verified without a value: the earlier value, now stale.
  ASSERT_TRUE(write(FactsInput{"gta6", {install_at("C:\\A", true, field(std::nullopt, true))}}, second_write));
  file = read_back(target());
  EXPECT_EQ(file.installs[0].region, (Fact{"eu", "page", std::string(first_write), FactState::stale}));
  // The file's own time moves with each write, even when the region inside it still carries the
  // time of the first.
  EXPECT_EQ(file.written_at, second_write);
}

TEST_F(FactsFileTest, ReportedInstallsComeFirstThenTheFirstPreviousOnesUpToSixteen) {
  std::vector<InstallInput> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(install_at("C:\\Old" + std::to_string(i), i == 0));
  ASSERT_TRUE(write(FactsInput{"gta6", sixteen}, first_write));
  ASSERT_TRUE(write(FactsInput{"gta6", {install_at("D:\\New0"), install_at("D:\\New1"), install_at("D:\\New2")}},
                    second_write));
  const auto file = read_back(target());
  // Three reported and sixteen previous installs would make nineteen; the cap of sixteen drops the
  // last three previous ones, Old13 to Old15.
  ASSERT_EQ(file.installs.size(), 16u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(file.installs[i].game_dir.value, "D:\\New" + std::to_string(i));
  }
  for (int i = 3; i < 16; ++i) {
    // Previous installs keep their order behind the reported ones: index 3 holds Old0 and index 15
    // holds Old12.
    EXPECT_EQ(file.installs[i].game_dir.value, "C:\\Old" + std::to_string(i - 3));
    // Index 3 is the one that matters: Old0 was written as current and no new report claims the
    // flag, so the file ends up with no current install.
    EXPECT_FALSE(file.installs[i].current);  // previous installs are never current
  }
}

TEST_F(FactsFileTest, AnotherGamesOrUnreadableFileIsReplacedWhole) {
  // The setups run later, inside the loop. An ASSERT that fails in one returns from that lambda
  // only, not from the test.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"another game", [this] { ASSERT_TRUE(write(FactsInput{"poe1", {install_at("C:\\Keep")}}, first_write)); }},
      {"not JSON", [this] { ridod::testing::write_bytes(target(), "{"); }},
      {"a fact state it does not know",
       [this] {
         ASSERT_TRUE(write(FactsInput{"gta6", {install_at("C:\\Keep")}}, first_write));
         std::string text = ridod::testing::read_bytes(target());
         // Replaces the first "ok" in the text, four characters with its quotes. The file stays
         // well-formed JSON, so the refusal comes from the unknown state name and not from broken
         // syntax.
         text.replace(text.find("\"ok\""), 4, "\"good\"");
         ridod::testing::write_bytes(target(), text);
       }},
  };
  for (const auto& [name, lay_out] : cases) {
    SCOPED_TRACE(name);
    // Clears what the case before left, so each setup starts without a file. On the first pass
    // there is nothing to remove, which remove_all does not treat as an error.
    stdfs::remove_all(dir_.path() / "tools");
    lay_out();
    ASSERT_TRUE(write(FactsInput{"gta6", {install_at("C:\\New")}}, second_write));
    const auto file = read_back(target());
    // A merge would have kept "C:\Keep" as a second install; a single one shows that the old
    // content was dropped.
    ASSERT_EQ(file.installs.size(), 1u);
    EXPECT_EQ(file.installs[0].game_dir.value, "C:\\New");
    EXPECT_EQ(file.game, "gta6");
  }
}

TEST_F(FactsFileTest, SteamBuildIsCheckedAndKeptStaleWhenItCannotBe) {
  // The build id has blanks around it on purpose: the stored fact is expected to be the trimmed
  // "1234".
  std::optional<std::string> manifest = "\"AppState\"\n{\n\t\"appid\"\t\t\"1\"\n\t\"buildid\"\t\t\"  1234 \"\n}\n";
  // Captures the manifest by reference, so the reset further down changes what the next write is
  // told. The checks inside also pin that the folder arrives as reported, not in normalized form.
  sources_.steam_app_manifest = [&](std::string_view game, std::string_view dir) -> std::optional<std::string> {
    EXPECT_EQ(game, "gta6");
    EXPECT_EQ(dir, "C:\\Steam\\GTA6");
    return manifest;
  };
  ASSERT_TRUE(write(FactsInput{"gta6", {install_at("C:\\Steam\\GTA6", true)}}, first_write));
  auto file = read_back(target());
  EXPECT_EQ(file.installs[0].client_build, (Fact{"1234", "steam", std::string(first_write), FactState::ok}));

  manifest.reset();  // no longer a Steam install
  ASSERT_TRUE(write(FactsInput{"gta6", {install_at("C:\\Steam\\GTA6", true)}}, second_write));
  file = read_back(target());
  // Losing the manifest does not clear the build to unknown: the value and its first time stay,
  // marked stale.
  EXPECT_EQ(file.installs[0].client_build, (Fact{"1234", "steam", std::string(first_write), FactState::stale}));
}

TEST_F(FactsFileTest, LocalizationAnswersReplaceByInstall) {
  const Fact zh{"zh-Hans", "game", std::string(first_write), FactState::ok};
  // Answers for one folder only, so the second install of the same report must end up without
  // localization.
  sources_.localization = [&](std::string_view game, std::string_view dir) -> std::optional<LocalizationFacts> {
    if (game != "poe1" || dir != "C:\\PoE") return std::nullopt;
    return LocalizationFacts{zh, zh, zh, std::nullopt};
  };
  ASSERT_TRUE(write(FactsInput{"poe1", {install_at("C:\\PoE", true), install_at("C:\\Other")}}, first_write));
  const auto file = read_back(target());
  ASSERT_EQ(file.installs.size(), 2u);
  ASSERT_TRUE(file.installs[0].localization);
  EXPECT_EQ(file.installs[0].localization->language, zh);
  EXPECT_FALSE(file.installs[1].localization);
  // The member left empty in the answer writes no key, unlike an unknown fact, which is written
  // with nulls.
  EXPECT_EQ(ridod::testing::read_bytes(target()).find("patchVersion"), std::string::npos);
}

// The localization source is asked for the Path of Exile games only: a
// source that would answer for any game gives another game's file none.
TEST_F(FactsFileTest, OnlyThePathOfExileGamesAskForLocalization) {
  const Fact zh{"zh-Hans", "game", std::string(first_write), FactState::ok};
  std::vector<std::string> asked;
  sources_.localization = [&](std::string_view game, std::string_view) -> std::optional<LocalizationFacts> {
    asked.emplace_back(game);
    return LocalizationFacts{zh, zh, zh, std::nullopt};
  };
  // All four games write to the same target. Each write finds another game's file there and
  // replaces it whole, so one install remains each time.
  for (const std::string game : {"gta6", "aion2", "poe2", "poe1"}) {
    ASSERT_TRUE(write(FactsInput{game, {install_at("C:\\Game", true)}}, first_write)) << game;
    const auto file = read_back(target());
    ASSERT_EQ(file.installs.size(), 1u) << game;
    EXPECT_EQ(file.installs[0].localization.has_value(), game.starts_with("poe")) << game;
  }
  // The exact list shows one question for each of the two games, in write order, and none for the
  // others.
  EXPECT_EQ(asked, (std::vector<std::string>{"poe2", "poe1"}));
}

TEST_F(FactsFileTest, AFailedWriteSaysSoAndLeavesTheOldFile) {
  ASSERT_TRUE(write(FactsInput{"gta6", {install_at("C:\\A", true)}}, first_write));
  const std::string before = ridod::testing::read_bytes(target());
  struct Case {
    std::string name;
    std::function<void()> break_it;
    std::function<void()> mend;
  };
  // Must match the name the writer picks, which holds the process id. The test can work it out
  // beforehand because the write runs in this same process.
  const stdfs::path temp_name = target().parent_path() / (".facts.json.tmp-" + std::to_string(platform::current_process_id()));
  // The folder holds an entry, so a plain remove cannot clear it. The link points to a name that
  // does not exist, so a write that followed it would create "elsewhere".
  const std::vector<Case> cases = {
      {"the temporary name is taken by a folder",
       [&] { stdfs::create_directories(temp_name / "x"); }, [&] { stdfs::remove_all(temp_name); }},
      {"the temporary name is a link",
       [&] { stdfs::create_symlink(dir_.path() / "elsewhere", temp_name); }, [&] { stdfs::remove(temp_name); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.break_it();
    // Reports another folder at a later time, so a write that went through would change the bytes
    // compared below.
    auto written = write(FactsInput{"gta6", {install_at("C:\\B", true)}}, second_write);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("写本机事实失败: ")) << written.error();
    EXPECT_EQ(ridod::testing::read_bytes(target()), before);
    EXPECT_FALSE(stdfs::exists(dir_.path() / "elsewhere"));
    c.mend();
  }
}

TEST_F(FactsFileTest, CollectWritesOnlyForAnInstalledTool) {
  content_rules::InstallInfo install;
  install.uninstall_key = "Helper";
  install.game_mod = content_rules::GameMod{"rt", "mod", "src", {}};
  bool installed = false;
  std::vector<std::string> asked_for;
  ToolFactsHooks hooks;
  hooks.installed = [&](const content_rules::InstallInfo& info) {
    asked_for.push_back(info.uninstall_key);
    return installed;
  };
  hooks.now_text = [] { return std::string(first_write); };
  const FactsInput facts{"gta6", {install_at("C:\\A"), install_at("C:\\B", true)}};

  // A missing tool counts as success, not as an error: the call returns a good result and simply
  // leaves no file.
  ASSERT_TRUE(collect_tool_facts(install, facts, target(), hooks));
  EXPECT_FALSE(stdfs::exists(target()));
  EXPECT_EQ(asked_for, std::vector<std::string>{"Helper"});

  installed = true;
  ASSERT_TRUE(collect_tool_facts(install, facts, target(), hooks));
  // The install names a game mod but no hook can answer for it yet, so "pending" is written.
  EXPECT_EQ(read_back(target()).game_mod, (GameModFact{"pending", std::nullopt}));

  // The runtime's answer for the current install, when there is one.
  std::string seen_dir;
  hooks.game_mod = [&](const content_rules::GameMod&, const InstallInput& current) -> std::optional<GameModFact> {
    seen_dir = current.dir;
    return GameModFact{"blocked", "foreignDwmapi"};
  };
  ASSERT_TRUE(collect_tool_facts(install, facts, target(), hooks));
  // The current install is second in the list, so this shows that it is chosen by its flag and not
  // by its position.
  EXPECT_EQ(seen_dir, "C:\\B");
  EXPECT_EQ(read_back(target()).game_mod, (GameModFact{"blocked", "foreignDwmapi"}));

  // The hook is still set and the file on disk still says "blocked", but without a game mod in the
  // install info the key disappears: it is not carried over from the earlier file.
  install.game_mod.reset();
  ASSERT_TRUE(collect_tool_facts(install, facts, target(), hooks));
  EXPECT_EQ(ridod::testing::read_bytes(target()).find("gameMod"), std::string::npos);
}

TEST(FactsInputForms, ObjectAndArrayFormsAndTheirRefusals) {
  // Keys the reader does not know ("x", "extra", "more") are passed over, and left-out optional
  // ones, such as the folder's source, come back empty.
  auto object = json::from_text<FactsInput>(
      R"({"game":"gta6","installs":[{"dir":"C:\\A","current":true,"region":{"value":"eu","verified":true,"x":1},)"
      R"("channel":{"verified":false},"extra":2}],"more":3})");
  ASSERT_TRUE(object) << object.error().display();
  EXPECT_EQ(object->installs[0].region.value, "eu");
  EXPECT_FALSE(object->installs[0].dir_source);

  // The array form goes by position: game and installs; then folder, its source, current, region
  // and channel; then value, source and verified. Optional places are filled with null, not left
  // out.
  auto array = json::from_text<FactsInput>(R"(["gta6",[["C:\\A",null,true,["eu","page",true],[null,null,false]]]])");
  ASSERT_TRUE(array) << array.error().display();
  EXPECT_EQ(array->installs[0].region.source, "page");

  // Refused in turn: a repeated key, an array that is too short, one that is too long, a field
  // array of two items instead of three, and a field object without "verified".
  for (const char* refused : {R"({"game":"gta6","game":"x","installs":[]})", R"(["gta6"])",
                              R"(["gta6",[],1])", R"({"game":"gta6","installs":[["C:\\A",null,true,["eu",true],[null,null,false]]]})",
                              R"({"game":"gta6","installs":[{"dir":"C:\\A","current":true,"region":{"value":"eu"},"channel":{"verified":false}}]})"}) {
    EXPECT_FALSE(json::from_text<FactsInput>(refused)) << refused;
  }
}

}  // namespace
}  // namespace ridod::ext_tools

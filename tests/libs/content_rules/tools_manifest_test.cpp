/*
 * Exercises the readers, checks and writers for runtime profiles and for the tools manifest. Small
 * builders return valid JSON text and take extra members to splice in, so a test states just what
 * differs from a good record. The runtime tests read one record and then check it or write it; the
 * manifest tests parse a whole document and compare the entries kept and the list of issues, in
 * order. The tests share no state, since each builds its own text and values.
 */
#include "content_rules/tools_manifest.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "content_rules/json_documents.hpp"
#include "content_rules/runtime_profiles.hpp"
#include "core/json/codec.hpp"
#include "libs/content_rules/rules_fixture.hpp"

namespace ridod::content_rules {
namespace {

using ridod::testing::parse;
using ridod::testing::sha;

std::string tools_host() { return std::string(download_host()); }

// The extra text goes in after the last member, so it has to start with a comma. It may also
// repeat a member already written, as the runtimes test does with "kind".
std::string profile_json(std::string_view extra = "") {
  return R"({"id": "ue4ss", "kind": "ue4ss", "game": "GTA6", "version": "3.0.1", "base": "Game/Binaries",
             "exe": "Game/Binaries/Game.exe", "steamAppId": "1234567",
             "package": {"url": "https://)" + tools_host() + R"(/runtimes/ue4ss/3.0.1.zip", "sha256": ")" + sha() +
         R"(", "size": 1000},
             "files": [{"path": "ue4ss/UE4SS.dll", "sha256": ")" + sha() + R"(", "size": 10}],
             "builds": [{"steamBuildId": "123456", "exeSha256": ")" + sha('b') + R"("}])" +
         std::string(extra) + "}";
}

// The defaults fit profile_json: the runtime id is the profile's id and version joined by "@". A
// change to the version there needs the same change here.
std::string gate_json(std::string_view runtime_id = "ue4ss@3.0.1", std::uint64_t size = 100,
                      std::uint64_t policy = 1) {
  return R"({"path": "policy/gate.json", "url": "https://)" + tools_host() + R"(/runtimes/ue4ss/gate.json", "sha256": ")" +
         sha() + R"(", "size": )" + std::to_string(size) + R"(, "runtimeId": ")" + std::string(runtime_id) +
         R"(", "policyVersion": )" + std::to_string(policy) + "}";
}

RuntimeProfile profile() { return *read_runtime_profile_value(parse(profile_json())); }

TEST(RuntimeProfiles, ReadsTheRecordForms) {
  // An unknown member such as "notes" is passed over in a profile but refused in a gate, and a
  // null gate reads like one left out.
  const auto p = read_runtime_profile_value(parse(profile_json(R"(, "notes": [1, {"x": null}], "gate": null)")));
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_TRUE(p->generated.empty());
  EXPECT_FALSE(p->gate.has_value());
  EXPECT_EQ(read_runtime_gate_value(parse(R"({"path": "a", "url": "b", "sha256": "c", "size": 1, "runtimeId": "d",
                                             "policyVersion": 1, "owned": true})"))
                .error(),
            "unknown field `owned`, expected one of `path`, `url`, `sha256`, `size`, `runtimeId`, `policyVersion`");
  EXPECT_EQ(read_runtime_profile_value(parse(R"({"id": "x", "game": "g"})")).error(), "missing field `kind`");
  // A game mod may also be an array of exactly four elements, in the order runtime, name, source,
  // builds. Five and three elements fail with different texts.
  EXPECT_EQ(read_game_mod_value(parse(R"(["r", "n", "s", ["1"], "x"])")).error(),
            "invalid length 5, expected fewer elements in array");
  EXPECT_TRUE(read_game_mod_value(parse(R"(["r", "n", "s", ["1"]])")).has_value());
  EXPECT_EQ(read_game_mod_value(parse(R"(["ue4ss", "Mod", "src"])")).error(),
            "invalid length 3, expected struct GameMod with 4 elements");
  EXPECT_EQ(read_game_mod_value(parse(R"({"runtime": "r", "name": "n", "source": "s", "builds": ["1", 5]})")).error(),
            "invalid type: integer `5`, expected a string");
}

// The written forms, byte for byte: compact, keys in their order, and the
// profile's generated files and gate left out when there are none.
TEST(RuntimeProfiles, WrittenFormsByteForByte) {
  const std::string digest = std::string(64, 'a');
  RuntimeProfile bare;
  bare.id = "rt-a";
  bare.kind = "ue4ss";
  bare.game = "lostark";
  bare.version = "1.2.0";
  bare.base = "Binaries/Win64";
  bare.exe = "Binaries/Win64/LOSTARK.exe";
  bare.steam_app_id = "1599340";
  bare.package = {"https://h/runtimes/rt-a/runtime.zip", digest, 12};
  bare.files = {{"ue4ss/UE4SS.dll", digest, 7}, {"dwmapi.dll", digest, 3}};
  bare.builds = {{"123", digest}};
  // Copying bare first means the two profiles differ in the generated files and the gate alone, so
  // one expected text can serve both.
  RuntimeProfile full = bare;
  full.generated = {"ue4ss/UE4SS.log"};
  full.gate = RuntimeGate{"ue4ss/allowlist.json", "https://h/runtimes/rt-a/gate.json", digest, 40, "rt-a@1.2.0", 1};
  const std::string bare_text =
      R"({"id":"rt-a","kind":"ue4ss","game":"lostark","version":"1.2.0","base":"Binaries/Win64",)"
      R"("exe":"Binaries/Win64/LOSTARK.exe","steamAppId":"1599340",)"
      R"("package":{"url":"https://h/runtimes/rt-a/runtime.zip","sha256":")" + digest + R"(","size":12},)"
      R"("files":[{"path":"ue4ss/UE4SS.dll","sha256":")" + digest + R"(","size":7},)"
      R"({"path":"dwmapi.dll","sha256":")" + digest + R"(","size":3}],)"
      R"("builds":[{"steamBuildId":"123","exeSha256":")" + digest + R"("}]})";
  const std::string gate_text = R"({"path":"ue4ss/allowlist.json","url":"https://h/runtimes/rt-a/gate.json","sha256":")" +
                                digest + R"(","size":40,"runtimeId":"rt-a@1.2.0","policyVersion":1})";
  struct Row {
    const char* what;
    Result<std::string, json::Error> written;
    std::string text;
  };
  // The text for the full profile is bare_text without its closing brace, followed by the two
  // further members and a new brace. This works because "builds" ends the bare form.
  const std::vector<Row> rows = {
      {"profile without generated files and gate: ten keys, ending with builds", json::to_json_text(bare), bare_text},
      {"profile with both", json::to_json_text(full),
       bare_text.substr(0, bare_text.size() - 1) + R"(,"generated":["ue4ss/UE4SS.log"],"gate":)" + gate_text + "}"},
      {"gate", json::to_json_text(*full.gate), gate_text},
      {"build", json::to_json_text(bare.builds[0]), R"({"steamBuildId":"123","exeSha256":")" + digest + R"("})"},
      {"package", json::to_json_text(bare.package),
       R"({"url":"https://h/runtimes/rt-a/runtime.zip","sha256":")" + digest + R"(","size":12})"},
      {"file", json::to_json_text(bare.files[1]), R"({"path":"dwmapi.dll","sha256":")" + digest + R"(","size":3})"},
      {"game mod", json::to_json_text(GameMod{"rt-a", "TrellanMap", "Mod", {"123", "124"}}),
       R"({"runtime":"rt-a","name":"TrellanMap","source":"Mod","builds":["123","124"]})"},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(row.written.has_value()) << row.what;
    EXPECT_EQ(*row.written, row.text) << row.what;
  }
  // What is written reads back as the same profile.
  const auto read = read_runtime_profile_value(parse(*json::to_json_text(full)));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*json::to_json_text(*read), *json::to_json_text(full));
}

// Each row starts from the same valid profile and makes one change, so the outcome belongs to that
// change. The first expectation guards the starting point: were it invalid, the rows that expect a
// refusal would pass for the wrong reason.
TEST(RuntimeProfiles, ProfileChecks) {
  const ManifestPolicy policy;
  EXPECT_TRUE(is_valid_runtime_profile(profile(), policy));
  struct Case {
    const char* what;
    std::function<void(RuntimeProfile&)> change;
    bool valid;
  };
  const auto file = [](std::string path, std::uint64_t size) { return RuntimeFile{std::move(path), sha(), size}; };
  // 67108864 is 64 MiB, the largest size that passes for one file. Two such files make 134217728
  // bytes, or 128 MiB, which still passes as a total, and a third file of a single byte does not.
  // The package row uses 134217729, one byte above 128 MiB.
  const std::vector<Case> cases = {
      {"kind UE4SS", [](RuntimeProfile& p) { p.kind = "UE4SS"; }, false},
      {"game with hyphen", [](RuntimeProfile& p) { p.game = "gta-6"; }, false},
      {"game with underscore", [](RuntimeProfile& p) { p.game = "gta_6"; }, false},
      {"version of 33 bytes", [](RuntimeProfile& p) { p.version = std::string(33, '1'); }, false},
      {"version with build", [](RuntimeProfile& p) { p.version = "3.0.1+g1234"; }, true},
      {"version with space", [](RuntimeProfile& p) { p.version = "3.0 beta"; }, false},
      {"steamAppId of 11 digits", [](RuntimeProfile& p) { p.steam_app_id = "12345678901"; }, false},
      {"empty steamAppId", [](RuntimeProfile& p) { p.steam_app_id = ""; }, false},
      {"256 files",
       [&](RuntimeProfile& p) {
         // The profile already holds one file, so the list is emptied first to make the count
         // exact. The names f0.lua to f255.lua are distinct and the total is just 256 bytes, so
         // the count alone is tested.
         p.files.clear();
         for (int i = 0; i < 256; ++i) p.files.push_back(file("f" + std::to_string(i) + ".lua", 1));
       },
       true},
      {"257 files",
       [&](RuntimeProfile& p) {
         p.files.clear();
         for (int i = 0; i < 257; ++i) p.files.push_back(file("f" + std::to_string(i) + ".lua", 1));
       },
       false},
      {"two files of 64 MiB", [&](RuntimeProfile& p) { p.files = {file("a.dll", 67108864), file("b.dll", 67108864)}; }, true},
      {"third file over the total",
       [&](RuntimeProfile& p) { p.files = {file("a.dll", 67108864), file("b.dll", 67108864), file("c.txt", 1)}; }, false},
      {"file of size 0", [&](RuntimeProfile& p) { p.files = {file("a.dll", 0)}; }, false},
      {"file of 64 MiB and one byte", [&](RuntimeProfile& p) { p.files = {file("a.dll", 67108865)}; }, false},
      {"paths differing in case", [&](RuntimeProfile& p) { p.files = {file("Mods/a.lua", 1), file("mods/A.LUA", 1)}; },
       false},
      {"uppercase digest", [&](RuntimeProfile& p) { p.files[0].sha256 = std::string(64, 'A'); }, false},
      {"file extension", [&](RuntimeProfile& p) { p.files = {file("a.exe", 1)}; }, false},
      {"generated repeats a file", [](RuntimeProfile& p) { p.generated = {"ue4ss/ue4ss.dll"}; }, false},
      {"generated log", [](RuntimeProfile& p) { p.generated = {"UE4SS.log"}; }, true},
      {"generated dump", [](RuntimeProfile& p) { p.generated = {"crash.dmp"}; }, false},
      {"17 generated",
       [](RuntimeProfile& p) {
         for (int i = 0; i < 17; ++i) p.generated.push_back("g" + std::to_string(i) + ".log");
       },
       false},
      {"build id of 13 digits", [](RuntimeProfile& p) { p.builds[0].steam_build_id = std::string(13, '1'); }, false},
      {"no builds", [](RuntimeProfile& p) { p.builds.clear(); }, false},
      {"package elsewhere", [](RuntimeProfile& p) { p.package.url = "https://" + tools_host() + "/runtimes/other/x.zip"; }, false},
      {"package over 128 MiB", [](RuntimeProfile& p) { p.package.size = 134217729; }, false},
  };
  for (const auto& c : cases) {
    RuntimeProfile p = profile();
    c.change(p);
    EXPECT_EQ(is_valid_runtime_profile(p, policy), c.valid) << c.what;
  }
}

TEST(RuntimeProfiles, GateAndGameModChecks) {
  const ManifestPolicy policy;
  const RuntimeProfile p = profile();
  EXPECT_TRUE(is_valid_runtime_gate(*read_runtime_gate_value(parse(gate_json())), p, policy));
  EXPECT_FALSE(is_valid_runtime_gate(*read_runtime_gate_value(parse(gate_json("UE4SS@3.0.1"))), p, policy));
  // 65536 bytes, or 64 KiB, is the largest gate that passes; this one has a byte more.
  EXPECT_FALSE(is_valid_runtime_gate(*read_runtime_gate_value(parse(gate_json("ue4ss@3.0.1", 65537))), p, policy));
  EXPECT_TRUE(is_valid_runtime_gate(*read_runtime_gate_value(parse(gate_json("ue4ss@3.0.1", 65536))), p, policy));
  EXPECT_FALSE(is_valid_runtime_gate(*read_runtime_gate_value(parse(gate_json("ue4ss@3.0.1", 1, 0))), p, policy));
  EXPECT_EQ(gate_cache_file_name(RuntimeGate{.sha256 = std::string(64, '0')}), "gate-" + std::string(64, '0') + ".json");

  const std::vector<RuntimeProfile> profiles = {p};
  const GameMod mod{"ue4ss", "My_Mod-2", "mods/my", {"123456"}};
  EXPECT_TRUE(is_valid_game_mod(mod, profiles, "GTA6"));
  // The profile's game has to be the tool's game, and with an empty list of profiles the named
  // runtime is not found.
  EXPECT_FALSE(is_valid_game_mod(mod, profiles, "poe1"));
  EXPECT_FALSE(is_valid_game_mod(mod, {}, "GTA6"));
  // Letters, digits, "_" and "-" pass in a name, as in "My_Mod-2"; a space or a dot does not.
  GameMod spaced = mod;
  spaced.name = "My Mod";
  EXPECT_FALSE(is_valid_game_mod(spaced, profiles, "GTA6"));
  GameMod dotted = mod;
  dotted.name = "my.mod";
  EXPECT_FALSE(is_valid_game_mod(dotted, profiles, "GTA6"));
  const auto derived = derive_tool_game_mod("gta-tool", mod, "/games/tool");
  EXPECT_EQ(derived.id, "gta-tool-mod");
  EXPECT_EQ(derived.folder, std::filesystem::path("/games/tool/mods/my"));
}

// The two extra texts land in different objects: install_extra inside "install", extra in the tool
// after it. Each has to start with a comma.
std::string tool_json(std::string_view id, std::string_view extra = "", std::string_view install_extra = "") {
  return R"({"id": ")" + std::string(id) + R"(", "game": "GTA6", "name": "Tool", "contract": {"min": 1, "max": 2},
             "install": {"uninstallKey": "Tool")" + std::string(install_extra) + "}" + std::string(extra) + "}";
}

std::string tools_document(const std::string& tools, std::string_view extra = "") {
  return R"({"schema": 1, "seq": 5, "tools": [)" + tools + "]" + std::string(extra) + "}";
}

TEST(ToolsManifest, BuiltInDocumentReads) {
  const auto text = builtin_tools_manifest_text();
  EXPECT_EQ(text.size(), 75u);
  const auto manifest = parse_tools_manifest(text, ManifestPolicy{});
  ASSERT_TRUE(manifest.has_value());
  // Zero is the lowest sequence an unsigned number can hold, so the built-in document loses to one
  // with a higher sequence.
  EXPECT_EQ(manifest->seq, 0u);
  EXPECT_TRUE(manifest->tools.empty());
  EXPECT_FALSE(manifest->feedback || manifest->error_reports || manifest->account_link_v2);
  // The strict policy refuses the same text that the default policy reads, so the built-in
  // document needs the default one.
  EXPECT_EQ(parse_tools_manifest(text, ManifestPolicy{.strict = true}).error(), ManifestError::shape);
}

TEST(ToolsManifest, DocumentErrors) {
  const ManifestPolicy policy;
  EXPECT_EQ(parse_tools_manifest("{", policy).error(), ManifestError::invalid_json);
  // 1.0 is not an integer and fails as "shape"; the 2 below is a well-formed schema number that is
  // not supported, so it has an error of its own.
  EXPECT_EQ(parse_tools_manifest(R"({"schema": 1.0, "seq": 1, "tools": []})", policy).error(), ManifestError::shape);
  EXPECT_EQ(parse_tools_manifest(R"({"schema": 2, "seq": 1, "tools": []})", policy).error(),
            ManifestError::unsupported_schema);
  EXPECT_EQ(parse_tools_manifest(R"({"schema": 1, "seq": -1, "tools": []})", policy).error(), ManifestError::shape);
  EXPECT_EQ(parse_tools_manifest(R"({"schema": 1, "seq": 1, "tools": {}})", policy).error(), ManifestError::shape);
}

TEST(ToolsManifest, EntriesAreKeptDroppedOrTrimmed) {
  // Seven entries go in and two come out. "beta" is lost to a "listed" that is not a boolean,
  // "delta" to a version of two parts and "eps" to an exe name that is just an extension, while
  // the second "alpha" falls to the first.
  const std::string tools = tool_json("alpha", R"(, "description": ["  a word  "], "kind": "content",
                                                  "accountLink": ["steam", "poe"], "permissions": ["r", 7, "r"])") +
                            "," + tool_json("alpha") + "," + tool_json("beta", R"(, "listed": "yes")") + "," +
                            tool_json("gamma", R"(, "description": [")" + std::string(81, 'x') + R"("], "kind": 5)",
                                      R"(, "gameMod": null, "package": null, "purgeOnUninstall": true)") +
                            "," + tool_json("Bad") + "," + tool_json("delta", R"(, "minLanternhall": "2.10")") + "," +
                            tool_json("eps", "", R"(, "exe": ".EXE")");
  // A number does not switch a feature on: the 1 for errorReports reads as off and leaves no
  // issue.
  const auto manifest = parse_tools_manifest(tools_document(tools, R"(, "features": {"feedback": true, "errorReports": 1})"),
                                             ManifestPolicy{});
  ASSERT_TRUE(manifest.has_value());
  ASSERT_EQ(manifest->tools.size(), 2u);
  const ToolEntry& alpha = manifest->tools[0];
  EXPECT_TRUE(alpha.content);
  EXPECT_EQ(alpha.description, std::vector<std::string>{"a word"});
  // "steam" in the account links and 7 in the permissions are left out without an issue, while the
  // repeated "r" is kept.
  EXPECT_EQ(alpha.account_link, std::vector<std::string>{"poe"});
  EXPECT_EQ(alpha.permissions, (std::vector<std::string>{"r", "r"}));
  EXPECT_TRUE(alpha.listed);
  const ToolEntry& gamma = manifest->tools[1];
  // The kind 5 reads as not content and leaves no issue; the line of 81 characters costs the
  // description, not the tool.
  EXPECT_FALSE(gamma.content);
  EXPECT_FALSE(gamma.description.has_value());
  EXPECT_TRUE(gamma.install.purge_on_uninstall);
  EXPECT_TRUE(manifest->feedback);
  EXPECT_FALSE(manifest->error_reports);
  // A null gameMod is an issue and a null package is not. The list is compared whole, in the order
  // of the tools, so one issue more fails the test.
  const std::vector<ManifestIssue> issues = {{"alpha", "duplicate"},     {"beta", "shape"},
                                             {"gamma", "install.gameMod"}, {"gamma", "description"},
                                             {"Bad", "id"},              {"delta", "minLanternhall"},
                                             {"eps", "install"}};
  EXPECT_EQ(manifest->issues, issues);
}

TEST(ToolsManifest, RuntimesComeBeforeTools) {
  // Three profiles share the id "ue4ss". The first is kept; the second has a gate that names
  // "ue4ss@9", and the third repeats "kind" with another value. Each of these two leaves a
  // "runtimes" issue under the id.
  const std::string runtimes = R"(, "runtimes": [)" + profile_json(R"(, "gate": )" + gate_json()) + "," +
                               profile_json(R"(, "gate": )" + gate_json("ue4ss@9")) + "," +
                               profile_json(R"(, "kind": "other")") + "]";
  // "runtimes" stands after "tools" in the text, yet the game mod finds its profile, so the
  // profiles have to be read first. The mod's build "1" is not among the profile's builds, and
  // that does not count against it here.
  const std::string tools = tool_json("modder", "", R"(, "gameMod": {"runtime": "ue4ss", "name": "M", "source": "m",
                                                                   "builds": ["1"]})");
  const auto manifest = parse_tools_manifest(tools_document(tools, runtimes), ManifestPolicy{});
  ASSERT_TRUE(manifest.has_value());
  ASSERT_EQ(manifest->runtimes.size(), 1u);
  EXPECT_TRUE(manifest->runtimes[0].gate.has_value());
  const std::vector<ManifestIssue> issues = {{"ue4ss", "runtimes"}, {"ue4ss", "runtimes"}};
  EXPECT_EQ(manifest->issues, issues);
  ASSERT_EQ(manifest->tools.size(), 1u);
  EXPECT_TRUE(manifest->tools[0].install.game_mod.has_value());

  // A null list is an issue of the document and has no id; a document without the member has no
  // issue.
  const auto null_runtimes = parse_tools_manifest(tools_document("", R"(, "runtimes": null)"), ManifestPolicy{});
  EXPECT_EQ(null_runtimes->issues, (std::vector<ManifestIssue>{{std::nullopt, "runtimes"}}));
  EXPECT_TRUE(parse_tools_manifest(tools_document(""), ManifestPolicy{})->issues.empty());
}

TEST(ToolsManifest, PackagesUnderTheStrictLayout) {
  // An uppercase digest passes for a tool package, as the kept rows show, though the profile
  // checks refuse one for a runtime file.
  const auto package = [](std::string_view path, std::string_view version = "1.0.0", std::string_view args = R"(["/S"])") {
    return R"(, "package": {"version": ")" + std::string(version) + R"(", "url": "https://)" + tools_host() +
           std::string(path) + R"(", "sha256": ")" + std::string(64, 'F') + R"(", "size": 5, "silentArgs": )" +
           std::string(args) + "}";
  };
  struct Case {
    const char* what;
    std::string install;
    ManifestPolicy policy;
    bool kept;
  };
  const ManifestPolicy strict{.strict = true};
  // The tool is "abc", so the address has to lie under /tools/abc/, and "abd" in the last row is
  // refused. The strict policy also wants the version as a folder, as in
  // /tools/abc/1.0.0/setup.exe. "/S" is matched with its case, and 17 switches are refused where
  // two pass.
  const std::vector<Case> cases = {
      {"release path", package("/tools/abc/1.0.0/setup.exe"), strict, true},
      {"no version folder", package("/tools/abc/setup.exe"), strict, false},
      {"query", package("/tools/abc/1.0.0/setup.exe?x=1"), strict, false},
      {"lenient without version folder", package("/tools/abc/setup.exe"), ManifestPolicy{}, true},
      {"rc version", package("/tools/abc/setup.exe", "1.0.0-rc_1"), ManifestPolicy{}, true},
      {"version with space", package("/tools/abc/setup.exe", "1.0.0 x"), ManifestPolicy{}, false},
      {"lower-case /s", package("/tools/abc/setup.exe", "1.0.0", R"(["/s"])"), ManifestPolicy{}, false},
      {"two switches", package("/tools/abc/setup.exe", "1.0.0", R"(["/S", "/D"])"), ManifestPolicy{}, true},
      {"17 switches", package("/tools/abc/setup.exe", "1.0.0", R"(["/S","a","a","a","a","a","a","a","a","a","a","a","a","a","a","a","a"])"),
       ManifestPolicy{}, false},
      {"other tool", package("/tools/abd/setup.exe"), ManifestPolicy{}, false},
  };
  for (const auto& c : cases) {
    const auto manifest = parse_tools_manifest(tools_document(tool_json("abc", "", c.install)), c.policy);
    ASSERT_TRUE(manifest.has_value()) << c.what;
    // A refused package leaves its tool in the list, so the count is one in every row, and an
    // issue is there exactly when the package is not.
    ASSERT_EQ(manifest->tools.size(), 1u) << c.what;
    EXPECT_EQ(manifest->tools[0].install.package.has_value(), c.kept) << c.what;
    EXPECT_EQ(manifest->issues.empty(), c.kept) << c.what;
  }
}

TEST(ToolsManifest, ChooseNewest) {
  const auto with_seq = [](std::uint64_t seq) {
    ToolsManifest m;
    m.seq = seq;
    return m;
  };
  // The second of the pair is the position of the chosen argument, counted from 0. A tie goes to
  // the earlier one: 5, 5 and 0 give 0, and none, 4 and 4 give 1.
  EXPECT_EQ(choose_newest_tools_manifest(with_seq(5), with_seq(5), with_seq(0)).second, 0);
  EXPECT_EQ(choose_newest_tools_manifest(with_seq(5), with_seq(6), with_seq(0)).second, 1);
  EXPECT_EQ(choose_newest_tools_manifest(with_seq(3), std::nullopt, with_seq(4)).second, 2);
  EXPECT_EQ(choose_newest_tools_manifest(std::nullopt, std::nullopt, with_seq(4)).second, 2);
  EXPECT_EQ(choose_newest_tools_manifest(std::nullopt, with_seq(4), with_seq(4)).second, 1);
}

TEST(ToolsManifest, VersionAndDescriptionRules) {
  // Leading zeros, a prerelease and even an empty part after "+" are accepted; a part of ten
  // digits, a fourth part or a leading "v" is not.
  for (const char* good : {"2.10.4-beta", "1.2.3", "0.10.0-beta.1", "1.2.3+", "001.2.3"}) {
    EXPECT_TRUE(is_three_part_version(good)) << good;
  }
  for (const char* bad : {"2.10", "1.2.3.4", "v1.2.3", "1..3", "1.2.x", "1234567890.1.1", ""}) {
    EXPECT_FALSE(is_three_part_version(bad)) << bad;
  }
  EXPECT_FALSE(read_tool_description(parse(R"(["1","2","3","4","5","6","7","8","9"])")).has_value());
  EXPECT_FALSE(read_tool_description(parse(R"(["a", 1])")).has_value());
  EXPECT_FALSE(read_tool_description(parse(R"("a")")).has_value());
  EXPECT_FALSE(read_tool_description(parse(R"(["   "])")).has_value());
  // Two layers are told apart here: the read of an empty array succeeds, and what it gives is no
  // description. The arrow looks into the result, where the lines above test the result itself.
  EXPECT_FALSE(read_tool_description(parse(R"([])"))->has_value());
}

}  // namespace
}  // namespace ridod::content_rules

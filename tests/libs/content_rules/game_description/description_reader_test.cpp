// Reading game descriptions from text and from parsed values: the
// realistic documents, the key sets of every record in both forms, the
// tagged values, and where a failure is located.
#include <gtest/gtest.h>

#include "content_rules/game_description/description_reader.hpp"
#include "content_rules/game_description/description_validation.hpp"
#include "content_rules/json_documents.hpp"
#include "description_fixture.hpp"

namespace ridod::content_rules {
namespace {

using testing::at;
using testing::fixture_text;
using testing::fixture_value;
using testing::small_description;

// The text entry and the value entry are separate ways in, with different error types: one has
// display(), the other a message and a path. Comparing whole descriptions catches a field that
// only one of them fills. A failed ASSERT leaves the test, so later documents are not tried after
// the first one that does not read.
TEST(DescriptionReader, RealisticDocumentsReadTheSameFromTextAndFromValues) {
  for (const char* name : {"gta6", "pbz", "lostark", "poe2", "poe1", "aion2", "throneAndLiberty"}) {
    SCOPED_TRACE(name);
    auto from_text = parse_game_description(fixture_text(name));
    ASSERT_TRUE(from_text.has_value()) << from_text.error().display();
    auto from_value = read_game_description_value(fixture_value(name));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().message;
    EXPECT_EQ(*from_text, *from_value);
  }
}

// Spot checks that values from the fixtures reach the right members, with attention to optional
// members, enum values and the alternatives of tagged values. The expectations are tied to
// positions in the fixture files, so reordering a list there breaks them.
TEST(DescriptionReader, ValuesLandInTheirFields) {
  auto gta = parse_game_description(fixture_text("gta6"));
  ASSERT_TRUE(gta.has_value()) << gta.error().display();
  ASSERT_EQ(gta->versions.size(), 1u);
  const GameVersion& pc = gta->versions[0];
  EXPECT_EQ(pc.executableIdentity, ExecutableIdentity::sha256);
  EXPECT_EQ(pc.buildCheck, BuildCheck::verify);  // written as {"verify": null}
  ASSERT_EQ(pc.findRules.rules.size(), 1u);
  EXPECT_EQ(pc.findRules.rules[0].kind, "folderScan");
  const auto* tool = std::get_if<LaunchTool>(&pc.launch.form);
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->toolId, "vantle-runner");
  // The optional has to be checked with ASSERT, since the next line dereferences it. The marker
  // read here is the second one of the first anyOf group.
  ASSERT_TRUE(pc.folder.anyOf[0][1].contentMatch.has_value());
  EXPECT_EQ(pc.folder.anyOf[0][1].contentMatch->xml_text.keyPath, (std::vector<std::string>{"game", "edition"}));
  ASSERT_EQ(pc.launchOptions.size(), 6u);
  EXPECT_EQ(pc.launchOptions[0].scope, LaunchOptionScope::launch);
  EXPECT_FALSE(pc.launchOptions[1].scope.has_value());
  EXPECT_FALSE(pc.launchOptions[5].defaultValue.has_value());
  EXPECT_EQ(pc.logSources[1].readMode, ReadMode::append);
  EXPECT_EQ(pc.logSources[0].readMode, ReadMode::tail);
  EXPECT_FALSE(pc.exitCodeRules[0].matchLog->stage.has_value());  // null reads as none
  EXPECT_FALSE(pc.exitCodeRules[1].matchLog.has_value());
  // The code is held as a signed number, so a negative exit code keeps its sign instead of
  // wrapping to a large unsigned one.
  EXPECT_EQ(pc.exitCodeRules[0].code, -1073741819);
  ASSERT_TRUE(pc.saveLibrary[0].progressPercent.has_value());
  // The number keeps the kind it had in the JSON text, so a percentage written with a fraction
  // stays floating and is not turned into an integer.
  EXPECT_EQ(pc.saveLibrary[0].progressPercent->value.kind(), json::Kind::floating);
  EXPECT_FALSE(gta->artifacts[0].sourceArchiveSha256.has_value());
  EXPECT_FALSE(gta->artifacts[0].upstreamLicense.repackage.has_value());
  EXPECT_EQ(gta->dataSources[1].purpose, DataPurpose::pc_status);
  // Two tagged values are nested here: the verification holds a signature, and the signature holds
  // its detached form. std::get throws if the outer alternative is another one, while get_if
  // yields null for the inner one, which the ASSERT below reports.
  const auto* detached = std::get_if<DetachedSignature>(&std::get<Signature>(gta->dataSources[1].verification.form).form);
  ASSERT_NE(detached, nullptr);
  EXPECT_EQ(detached->keyId, "status");

  auto lostark = parse_game_description(fixture_text("lostark"));
  ASSERT_TRUE(lostark.has_value()) << lostark.error().display();
  const GameVersion& launcher = lostark->versions[1];  // written in the array form
  EXPECT_EQ(launcher.versionId, "launcher");
  EXPECT_TRUE(launcher.launch.is_none());
  EXPECT_EQ(launcher.folder.anyOf[0][0].path, "LauncherPatcher.exe");
  EXPECT_EQ(launcher.buildCheck, BuildCheck::verify);
  EXPECT_TRUE(lostark->dataSources.empty());
  EXPECT_TRUE(lostark->tools.empty());
  EXPECT_EQ(std::get<LaunchExecutable>(lostark->versions[0].launch.form).entry, "Binaries\\Win64\\LOSTARK.exe");
  EXPECT_EQ(lostark->versions[0].launchOptions[0].slot, "window_mode");
}

// The bare document leaves out every optional member, so this fixes what absence means: lists come
// out empty, optionals hold no value, and the two enums fall back to fileMetadata and verify. A
// changed default would silently alter descriptions that never mention the member.
TEST(DescriptionReader, AbsentListsAndDefaults) {
  auto read = parse_game_description(small_description());
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_FALSE(read->headerImage.has_value());
  EXPECT_FALSE(read->defaultVersionId.has_value());
  EXPECT_TRUE(read->dataSources.empty() && read->saveSync.empty() && read->tools.empty() && read->artifacts.empty());
  const GameVersion& v = read->versions[0];
  EXPECT_EQ(v.executableIdentity, ExecutableIdentity::fileMetadata);
  EXPECT_EQ(v.buildCheck, BuildCheck::verify);
  EXPECT_FALSE(v.saveSync.has_value());
  EXPECT_TRUE(v.findRules.rules.empty() && v.launchOptions.empty() && v.saveLibrary.empty() && v.logSources.empty() &&
              v.exitCodeRules.empty());
}

struct TextCase {
  std::string name;
  std::string text;
  std::string message;  // the reader's message without its position
};

// Each text holds a fault that stops the reading, and the message must match to the letter,
// including the order in which the expected names are listed. The position is checked apart from
// the message, so a case need not know its line and column.
TEST(DescriptionReader, TextFailuresNameTheFault) {
  // The names stand in the record's field order, which is also the order of elements in the array
  // form tested in ArrayFormsOfRecords. A new field has to be added here at its own place, not at
  // the end by habit.
  const std::string game_keys =
      "one of `schema`, `seq`, `gameKey`, `displayName`, `headerImage`, `regions`, `versions`, `defaultVersionId`, "
      "`dataSources`, `saveSync`, `minPlatformVersion`, `tools`, `artifacts`";
  // Several rows show which fault wins. The extra regions and launch members are themselves
  // malformed, yet the repeated key is reported, so the key is judged before its value is read.
  // Numbers are strict: 1.0 and 1e0 are both floating and refused for an unsigned field, and 256
  // is one above what a u8 holds. An optional member may be left out, but the rows that write null
  // for one are refused. Find rules are counted from one, so the third entry is row 3.
  const std::vector<TextCase> cases = {
      {"empty object", "{}", "missing field `schema`"},
      {"no minPlatformVersion",
       R"({"schema": 1, "seq": 1, "gameKey": "g", "displayName": "G", "regions": [], "versions": []})",
       "missing field `minPlatformVersion`"},
      {"header image null", small_description("", R"(, "headerImage": null)"),
       "invalid type: null, expected a string"},
      {"default version null", small_description("", R"(, "defaultVersionId": null)"),
       "invalid type: null, expected a string"},
      {"capital S", small_description("", R"(, "Schema": 1)"), "unknown field `Schema`, expected " + game_keys},
      {"schema as float", R"({"schema": 1.0})", "invalid type: floating point `1.0`, expected u64"},
      {"schema as exponent", R"({"schema": 1e0})", "invalid type: floating point `1.0`, expected u64"},
      {"schema as string", R"({"schema": "1"})", "invalid type: string \"1\", expected u64"},
      {"schema negative", R"({"schema": -1})", "invalid value: integer `-1`, expected u64"},
      {"repeated key", R"({"schema": 1, "schema": 1})", "duplicate field `schema`"},
      {"build check off", small_description(R"(, "buildCheck": "off")"),
       "unknown variant `off`, expected `verify` or `disabled`"},
      {"regions given twice", small_description("", R"(, "regions": [["eu"]])"),
       "duplicate field `regions`"},
      {"find rule row 3", small_description(R"(, "findRules": [{"kind": "steam", "appId": "1"}, {"kind": "steam", "appId": "2"}, {"kind": "bogus"}])"),
       "findRules row 3: unknownKind"},
      {"trailing value", small_description() + " {}", "trailing characters"},
      {"launch given twice", small_description(R"(, "launch": 1)"), "duplicate field `launch`"},
      {"mission title null",
       small_description(R"(, "saveLibrary": [{"nodeId": "a", "artifactId": "b", "title": "c", "missionTitle": null}])"),
       "invalid type: null, expected a string"},
      {"progress as text",
       small_description(R"(, "saveLibrary": [{"nodeId": "a", "artifactId": "b", "title": "c", "progressPercent": "12"}])"),
       "invalid type: string \"12\", expected a JSON number"},
      {"version save sync null", small_description(R"(, "saveSync": null)"),
       "invalid type: null, expected struct VersionSaveSync"},
      {"slot null",
       small_description(R"(, "launchOptions": [{"optionId": "a", "slot": null, "domain": {"kind": "boolean"}}])"),
       "invalid type: null, expected a string"},
      {"scope other",
       small_description(R"(, "launchOptions": [{"optionId": "a", "domain": {"kind": "boolean"}, "scope": "Launch"}])"),
       "unknown variant `Launch`, expected `launch`"},
      {"max files too wide",
       small_description(R"(, "logSources": [{"sourceId": "a", "rootId": "gameRoot", "relativeDirectory": "", "fileNames": [], "maxFiles": 256, "maxBytes": 1, "maxDepth": 0}])"),
       "invalid value: integer `256`, expected u8"},
      {"max depth float",
       small_description(R"(, "logSources": [{"sourceId": "a", "rootId": "gameRoot", "relativeDirectory": "", "fileNames": [], "maxFiles": 1, "maxBytes": 1, "maxDepth": 2.0}])"),
       "invalid type: floating point `2.0`, expected u8"},
      {"exit code fraction", small_description(R"(, "exitCodeRules": [{"code": 1.5, "diagnosisId": "a", "zh": "b", "action": "c"}])"),
       "invalid type: floating point `1.5`, expected i64"},
      {"content match null",
       R"({"schema": 1, "seq": 1, "gameKey": "g", "displayName": "G", "regions": [], "versions": [{"versionId": "pc", "label": "PC", "folder": {"anyOf": [[{"path": "a.xml", "kind": "file", "contentMatch": null}]]}, "processNames": [], "launch": {"kind": "none"}}], "minPlatformVersion": "2.9.5"})",
       "invalid type: null, expected internally tagged enum MarkerContent"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_game_description(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.message);
    // A failure from text must carry a position, even one such as a missing field that has no
    // offending token of its own.
    EXPECT_TRUE(read.error().has_position());
  }
}

TEST(DescriptionReader, LargeUnsignedAndDeepNesting) {
  // 18446744073709551615 is the largest unsigned 64-bit number. Reading it through a signed or
  // floating type would fail or lose digits, and the message would then be about schema or seq
  // instead of the first missing field.
  auto big = parse_game_description(R"({"schema": 18446744073709551615, "seq": 18446744073709551615})");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "missing field `gameKey`");  // both numbers were taken

  // The 130 brackets are balanced and defaultValue takes JSON of its own shape, so depth is the
  // only thing wrong. The limit keeps a deeply nested document from using up the stack.
  std::string deep = small_description(R"(, "launchOptions": [{"optionId": "a", "domain": {"kind": "boolean"}, "defaultValue": )" +
                                       std::string(130, '[') + std::string(130, ']') + "}]");
  auto nested = parse_game_description(deep);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message(), "recursion limit exceeded");

  // Tabs, line ends and spaces after the document are allowed, in contrast to the second value
  // that the trailing value case refuses.
  auto followed = parse_game_description(small_description() + "\n\t \r\n");
  EXPECT_TRUE(followed.has_value());
}

// A small document whose one version has `key` set to `value` (replacing
// the member of that name, or added after the others).
std::string with_version_member(std::string_view key, std::string_view value) {
  // These five members are enough for a version to read, so a failure comes from the member under
  // test. A vector rather than a map keeps them in this order, and a replaced member keeps its
  // place, which matters because text is read from front to back.
  std::vector<std::pair<std::string, std::string>> members = {
      {"versionId", R"("pc")"},
      {"label", R"("PC")"},
      {"folder", R"({"anyOf": [[{"path": "game.exe", "kind": "file"}]]})"},
      {"processNames", R"(["game.exe"])"},
      {"launch", R"({"kind": "none"})"},
  };
  bool replaced = false;
  // The binding is by reference, so assigning to text changes the entry in the list and not a
  // copy.
  for (auto& [name, text] : members) {
    if (name == key) {
      text = value;
      replaced = true;
    }
  }
  // emplace_back builds both strings from the views in place. The conversion from string_view to
  // string is explicit, so pushing a pair of views would not compile.
  if (!replaced) members.emplace_back(key, value);
  std::string version = "{";
  // The text starts as a single brace, so a length above one means a member is already there and a
  // comma is due. The first round gives {"versionId": "pc" and the second appends , "label": "PC".
  for (const auto& [name, text] : members) version += (version.size() > 1 ? ", \"" : "\"") + name + "\": " + text;
  version += "}";
  return R"({"schema": 1, "seq": 1, "gameKey": "gta6", "displayName": "GTA6", "regions": [], "versions": [)" + version +
         R"(], "minPlatformVersion": "2.9.5"})";
}

// Covers values whose kind member selects the form of the rest. Apart from the first case, the
// texts are launch values placed into a version, and the expected message shows whether the tag,
// the chosen form's keys or its length was at fault.
TEST(DescriptionReader, TaggedValues) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // empty: reads
  };
  // The tag may come after the members it governs, so they have to be kept until it is known. In
  // the array form the tag is the first element and is not counted: ["tool", "t"] has one of the
  // two elements of its form, hence length 1. Forms without content refuse further keys rather
  // than ignoring them. The launch tag must be a name, so the number 2 is refused as a type and
  // not taken as an index.
  const std::vector<Case> cases = {
      {"kind last", with_version_member("launchOptions", R"([{"optionId": "a", "domain": {"min": 0, "max": 3, "kind": "integer"}}])"), ""},
      {"tool capital", R"({"kind": "Tool"})", "unknown variant `Tool`, expected one of `none`, `finder`, `executable`, `tool`"},
      {"none with entry", R"({"kind": "none", "entry": "a.exe"})", "unknown field `entry`, there are no fields"},
      {"finder with entry", R"({"entry": "a.exe", "kind": "finder"})", "unknown field `entry`, there are no fields"},
      {"executable without entry", R"({"kind": "executable"})", "missing field `entry`"},
      {"tool without minimum", R"({"kind": "tool", "toolId": "t"})", "missing field `minToolVersion`"},
      {"tool unknown key", R"({"kind": "tool", "toolId": "t", "minToolVersion": "1.0.0", "x": 1})",
       "unknown field `x`, expected `toolId` or `minToolVersion`"},
      {"launch as string", R"("none")", "invalid type: string \"none\", expected internally tagged enum Launch"},
      {"launch array short", R"(["tool", "t"])", "invalid length 1, expected struct variant Launch::Tool with 2 elements"},
      {"launch array", R"(["tool", "t", "1.0.0"])", ""},
      {"launch empty array", R"([])", "missing field `kind`"},
      {"no kind", R"({"entry": "a.exe"})", "missing field `kind`"},
      {"kind repeated", R"({"kind": "none", "kind": "none"})", "duplicate field `kind`"},
      {"kind as number", R"({"kind": 2, "entry": "a.exe"})", "invalid type: integer `2`, expected variant identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case is either a whole document or just a launch value, told apart by its opening
    // characters. A launch value written to begin with a schema key would be taken for a document
    // and never reach the version.
    const std::string text = c.text.starts_with("{\"schema\"") ? c.text : with_version_member("launch", c.text);
    auto read = parse_game_description(text);
    if (c.message.empty()) {
      EXPECT_TRUE(read.has_value()) << read.error().display();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), c.message);
    }
  }
}

TEST(DescriptionReader, VerificationAndOwnerForms) {
  // Wraps a verification in a data source whose other members read without error, so the outcome
  // depends on the verification alone.
  const auto source = [](std::string_view verification) {
    return small_description("", R"(, "dataSources": [{"sourceId": "s", "purpose": "bulletin", "url": "https://a.example/x", "schemaVersion": 1, "maxAgeSeconds": 1, "verification": )" +
                                     std::string(verification) + "}]");
  };
  // A signature has a second tag, format, which picks between envelope and detached. Unknown keys
  // are then judged against the picked form, which is why signatureUrl is refused for an envelope
  // and required for a detached one. Unlike the launch tag, format may be an index: 1 means
  // detached and 2 is out of range. The last row reads although abc is no full digest, since
  // reading settles the shape and not the content.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind": "signature", "keyId": "k"})", "missing field `format`"},
      {R"({"kind": "sha256", "sha256": "x", "format": "envelope"})", "unknown field `format`, expected `sha256`"},
      {R"({"kind": "signature", "format": "detached", "keyId": "k"})", "missing field `signatureUrl`"},
      {R"({"kind": "signature", "format": "envelope", "keyId": "k", "signatureUrl": "u"})",
       "unknown field `signatureUrl`, expected `keyId`"},
      {R"({"kind": "signature", "format": 1, "keyId": "k", "signatureUrl": "u"})", ""},
      {R"({"kind": "signature", "format": 2, "keyId": "k"})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"kind": "signature", "format": "Envelope", "keyId": "k"})",
       "unknown variant `Envelope`, expected `envelope` or `detached`"},
      {R"("sha256")", "invalid type: string \"sha256\", expected internally tagged enum Verification"},
      {R"(["sha256", "abc"])", ""},
  };
  for (const auto& [verification, message] : cases) {
    SCOPED_TRACE(verification);
    auto read = parse_game_description(source(verification));
    if (message.empty()) {
      EXPECT_TRUE(read.has_value()) << read.error().display();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), message);
    }
  }

  // Puts the owner inside a save member of the version's saveSync, at the place where the other
  // required members are already given.
  const auto member = [](std::string_view owner) {
    return with_version_member("saveSync", R"({"members": [{"memberId": "m", "rootId": "gameRoot", "relativePath": "s", "owner": )" +
                                               std::string(owner) + "}]}");
  };
  // SaveOwner has one form, and that form has no content, but the bare name is still not accepted:
  // it has to be an object with a kind. The name is also matched with its exact case, as the
  // steamuser text shows.
  auto bare = parse_game_description(member(R"("steamUser")"));
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().message(), "invalid type: string \"steamUser\", expected internally tagged enum SaveOwner");
  auto extra = parse_game_description(member(R"({"kind": "steamUser", "x": 1})"));
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().message(), "unknown field `x`, there are no fields");
  auto lower = parse_game_description(member(R"({"kind": "steamuser"})"));
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().message(), "unknown variant `steamuser`, expected `steamUser`");
  auto good = parse_game_description(member(R"({"kind": "steamUser"})"));
  ASSERT_TRUE(good.has_value()) << good.error().display();
  EXPECT_TRUE(good->versions[0].saveSync->members[0].owner.has_value());

  // The xmlText match as an array: the tag, the key path, the expected text.
  auto xml = parse_game_description(with_version_member(
      "folder", R"({"anyOf": [[{"path": "a.xml", "kind": "file", "contentMatch": ["xmlText", ["root", "k"], "v"]}]]})"));
  ASSERT_TRUE(xml.has_value()) << xml.error().display();
  const XmlTextMatch& match = xml->versions[0].folder.anyOf[0][0].contentMatch->xml_text;
  EXPECT_EQ(match.keyPath, (std::vector<std::string>{"root", "k"}));
  EXPECT_EQ(match.expected, "v");
}

// Records may also be written as arrays with their fields in declared order. Trailing optional
// fields can be left off, but one in the middle keeps its place, so these cases fix both the order
// of fields and which of them are required.
TEST(DescriptionReader, ArrayFormsOfRecords) {
  struct Case {
    std::string member;  // first version member key
    std::string value;
    std::string message;
  };
  // In the short saveSync value the outer array is the record, the next one its members list and
  // the innermost a single member, whose absent fourth element is the owner. A marker needs path
  // and kind, so two elements read and one does not. The message gives the full number of fields,
  // not the smallest number that would do. A matchLog naming a source that the document lacks
  // still reads, because references between records are not resolved at this stage.
  const std::vector<Case> cases = {
      {"folder", R"({"anyOf": [[["game.exe", "file"]]]})", ""},
      {"folder", R"({"anyOf": [[["game.exe"]]]})", "invalid length 1, expected struct Marker with 3 elements"},
      {"folder", R"({"anyOf": [[["game.exe", "file", {"reader": "xmlText", "keyPath": ["a"], "expected": "b"}, 0]]]})",
       "trailing characters"},  // from text; from a value see ValueFailuresAreLocated
      {"folder", R"({"anyOf": [], "extra": 1})", "unknown field `extra`, expected `anyOf` or `exclude`"},
      {"folder", R"({"anyOf": [[{"path": "a", "kind": "File"}]]})", "unknown variant `File`, expected `file` or `directory`"},
      {"saveSync", R"([[["m", "dataRoot", "saves"]]])", ""},
      {"saveSync", R"([[["m", "dataRoot"]]])", "invalid length 2, expected struct SaveMember with 4 elements"},
      {"saveSync", R"({"members": [], "cloud": 1})", "invalid type: integer `1`, expected a boolean"},
      {"exitCodeRules", R"([[1, "a", "b", "c"]])", ""},
      {"exitCodeRules", R"([{"code": 1, "diagnosisId": "a", "zh": "b", "action": "c", "matchLog": ["s", "f"]}])", ""},
      {"exitCodeRules", R"([{"code": 1, "diagnosisId": "a", "zh": "b", "action": "c", "extra": 1}])",
       "unknown field `extra`, expected one of `code`, `diagnosisId`, `zh`, `action`, `matchLog`, `firstFrameOffsets`"},
      {"logSources", R"([["a", "gameRoot", "", ["x"], 1, 1]])", "invalid length 6, expected struct LogSource with 8 elements"},
      {"launchOptions", R"([["a", "s", {"kind": "boolean"}]])", ""},
      {"launchOptions", R"([{"optionId": "a", "domain": {"kind": "boolean"}, "label": "x"}])",
       "unknown field `label`, expected one of `optionId`, `slot`, `domain`, `defaultValue`, `scope`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member + " " + c.value);
    auto read = parse_game_description(with_version_member(c.member, c.value));
    if (c.message.empty()) {
      EXPECT_TRUE(read.has_value()) << read.error().display();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), c.message);
    }
  }

  // Regions belong to the game and not to a version, so with_version_member cannot set them and
  // the document is written out.
  const std::string regions_doc =
      R"({"schema": 1, "seq": 1, "gameKey": "g", "displayName": "G", "regions": [["eu"]], "versions": [], "minPlatformVersion": "1.0.0"})";
  auto short_region = parse_game_description(regions_doc);
  ASSERT_FALSE(short_region.has_value());
  EXPECT_EQ(short_region.error().message(), "invalid length 1, expected struct Region with 2 elements");

  // Eleven of the thirteen fields are given, ending with minPlatformVersion; tools and artifacts
  // are left off. The version inside is an array too, with six of its fourteen fields, up to
  // launch. headerImage and defaultVersionId are optional in object form, but here they need a
  // value to hold their place.
  const std::string whole_array =
      R"([1, 1, "g", "G", "art/h.png", [], [["pc", "PC", [], {"anyOf": []}, [], {"kind": "none"}]], "pc", [], [], "1.0.0"])";
  auto array_doc = parse_game_description(whole_array);
  ASSERT_TRUE(array_doc.has_value()) << array_doc.error().display();
  EXPECT_EQ(array_doc->headerImage, "art/h.png");
  // Stops one element before minPlatformVersion, which is at index 10 and required, so the whole
  // array is refused.
  auto ten = parse_game_description(R"([1, 1, "g", "G", "h", [], [], "pc", [], []])");
  ASSERT_FALSE(ten.has_value());
  EXPECT_EQ(ten.error().message(), "invalid length 10, expected struct GameDescription with 13 elements");
  auto version_two = parse_game_description(
      R"({"schema": 1, "seq": 1, "gameKey": "g", "displayName": "G", "regions": [], "versions": [["pc", "PC"]], "minPlatformVersion": "1.0.0"})");
  ASSERT_FALSE(version_two.has_value());
  // Two elements are given, yet the length reported is 3. findRules at index 2 may be absent and
  // is passed over, and folder at index 3 is the first required field not found. The number is
  // thus the index where reading stopped, which only equals the count given when no optional field
  // lies between.
  EXPECT_EQ(version_two.error().message(), "invalid length 3, expected struct GameVersion with 14 elements");
}

// One edit to a good fixture, with the path and message it must lead to. The path is compared in
// its printed form, with dots before keys, brackets around indexes and a lone dot for the document
// itself.
struct LocatedCase {
  std::string name;
  std::function<void(json::Value&)> change;
  std::string path;
  std::string message;
};

TEST(DescriptionReader, ValueFailuresAreLocated) {
  // The path goes as deep as the reader can name the fault. An unknown key of a version is part of
  // the path, but a wrong key inside launch stops at launch, as does a missing kind, while a bad
  // kind value is located at the kind itself. Indexes are written as std::size_t so that they
  // select the index alternative of the path step and not a plain int.
  const std::vector<LocatedCase> cases = {
      {"versions as text", [](json::Value& d) { at(d, {"versions"}) = json::Value("x"); }, "versions",
       "invalid type: string \"x\", expected a sequence"},
      {"unknown key in second version", [](json::Value& d) { at(d, {"versions", std::size_t{1}}).as_object().insert_or_assign("foo", 1); },
       "versions[1].foo", "unknown field `foo`, expected one of `versionId`, `label`, `findRules`, `folder`, `processNames`, `launch`, `executableIdentity`, `buildCheck`, `launchOptions`, `saveSync`, `configurations`, `saveLibrary`, `logSources`, `exitCodeRules`"},
      {"option id number",
       [](json::Value& d) {
         at(d, {"versions", std::size_t{0}, "launchOptions", std::size_t{0}, "optionId"}) = json::Value(5);
       },
       "versions[0].launchOptions[0].optionId", "invalid type: integer `5`, expected a string"},
      {"launch without kind", [](json::Value& d) { at(d, {"versions", std::size_t{0}, "launch"}).as_object().erase("kind"); },
       "versions[0].launch", "missing field `kind`"},
      {"launch unknown kind", [](json::Value& d) { at(d, {"versions", std::size_t{0}, "launch", "kind"}) = json::Value("bogus"); },
       "versions[0].launch.kind", "unknown variant `bogus`, expected one of `none`, `finder`, `executable`, `tool`"},
      {"launch bad variant key",
       [](json::Value& d) { at(d, {"versions", std::size_t{0}, "launch"}).as_object().insert_or_assign("x", 1); },
       "versions[0].launch", "unknown field `x`, expected `toolId` or `minToolVersion`"},
      {"identity with content",
       [](json::Value& d) {
         // An enum without content may be written as an object with its name as the key and null
         // as the value. The 1 breaks that rule, so the path leads to the content under sha256.
         at(d, {"versions", std::size_t{0}}).as_object().insert_or_assign("executableIdentity", json::Object{{"sha256", 1}});
       },
       "versions[0].executableIdentity.sha256", "invalid type: integer `1`, expected unit"},
      {"identity two keys",
       [](json::Value& d) {
         // Both values are null and would be fine alone, so the number of keys is the fault, and
         // the path stays at the enum because neither key is to blame.
         at(d, {"versions", std::size_t{0}}).as_object().insert_or_assign("executableIdentity",
                                                                          json::Object{{"sha256", nullptr}, {"x", nullptr}});
       },
       "versions[0].executableIdentity", "invalid value: map, expected map with a single key"},
      {"second find rule",
       [](json::Value& d) {
         // The path ends at the list and the message names the row, counted from one: the entry at
         // index 1 is row 2.
         at(d, {"versions", std::size_t{1}}).as_object().insert_or_assign(
             "findRules", json::Array{json::Object{{"kind", "steam"}, {"appId", "1"}}, json::Object{{"kind", "bogus"}}});
       },
       "versions[1].findRules", "findRules row 2: unknownKind"},
      {"missing game key", [](json::Value& d) { d.as_object().erase("gameKey"); }, ".", "missing field `gameKey`"},
      {"marker too short",
       [](json::Value& d) { at(d, {"versions", std::size_t{0}, "folder", "anyOf", std::size_t{0}, std::size_t{0}}) = json::Array{"x"}; },
       "versions[0].folder.anyOf[0][0]", "invalid length 1, expected struct Marker with 3 elements"},
      {"marker content null in array form",
       [](json::Value& d) {
         // Two faults are present, a null content match and a fourth element. The elements are
         // read in order, so the null at index 2 is reported and the length is never reached.
         at(d, {"versions", std::size_t{0}, "folder", "anyOf", std::size_t{0}, std::size_t{0}}) =
             json::Array{"GTA6.exe", "file", nullptr, 0};
       },
       "versions[0].folder.anyOf[0][0][2]", "invalid type: null, expected internally tagged enum MarkerContent"},
      {"marker four values",
       [](json::Value& d) {
         // The third element is now sound, which leaves the surplus fourth as the fault. From a
         // value the true length 4 is known and reported, whereas the same shape from text gives
         // trailing characters.
         at(d, {"versions", std::size_t{0}, "folder", "anyOf", std::size_t{0}, std::size_t{0}}) =
             json::Array{"GTA6.exe", "file", json::Object{{"reader", "xmlText"}, {"keyPath", json::Array{"a"}}, {"expected", "b"}}, 0};
       },
       "versions[0].folder.anyOf[0][0]", "invalid length 4, expected fewer elements in array"},
      {"max files out of range",
       [](json::Value& d) {
         // 255 is the largest value the field holds. The edit is made in the second log source to
         // show that the path carries the right index.
         at(d, {"versions", std::size_t{0}, "logSources", std::size_t{1}, "maxFiles"}) = json::Value(256);
       },
       "versions[0].logSources[1].maxFiles", "invalid value: integer `256`, expected u8"},
      {"licence component", [](json::Value& d) {
         // A missing member has no place of its own, so the path ends at the component that lacks
         // it.
         at(d, {"artifacts", std::size_t{1}, "upstreamLicense", "bundledComponents", std::size_t{0}}).as_object().erase("name");
       },
       "artifacts[1].upstreamLicense.bundledComponents[0]", "missing field `name`"},
      {"verification format missing",
       [](json::Value& d) { at(d, {"dataSources", std::size_t{0}, "verification"}).as_object().erase("format"); },
       "dataSources[0].verification", "missing field `format`"},
      {"domain member kind index out of range",
       [](json::Value& d) {
         // This tag accepts an index, and seven kinds make 0 to 6 valid, so 7 is the first one
         // refused. The fault lies within variants, but the path ends at the outer domain.
         at(d, {"versions", std::size_t{0}, "launchOptions", std::size_t{0}, "domain", "variants", std::size_t{1}, "kind"}) =
             json::Value(7);
       },
       "versions[0].launchOptions[0].domain", "invalid value: integer `7`, expected variant index 0 <= i < 7"},
  };
  for (const LocatedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The two named cases edit versions[1], and gta6 has a single version, so they start from
    // poe2. The choice hangs on the case names: renaming one of them sends it to gta6, where the
    // second version does not exist. The document is parsed anew for each case, so no edit carries
    // over to the next.
    json::Value document = fixture_value(c.name == "unknown key in second version" || c.name == "second find rule" ? "poe2" : "gta6");
    c.change(document);
    auto read = read_game_description_value(std::move(document));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(format_json_error_path(read.error().path), c.path);
    EXPECT_EQ(read.error().message, c.message);
  }
}

TEST(DescriptionReader, ValueReadingMeetsKeysInByteOrder) {
  // From a value an unknown key that sorts first is met before a bad value.
  json::Value document = fixture_value("poe2");
  // The key aaa sorts before seq, and zzz, added below, sorts after it. With the same bad seq in
  // both readings, the reported fault moves from the unknown key to seq, which shows that sorting
  // and not insertion decides.
  document.as_object().insert_or_assign("aaa", 1);
  at(document, {"seq"}) = json::Value("x");
  // The document is passed without a move because it is edited and read a second time below.
  auto read = read_game_description_value(document);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(format_json_error_path(read.error().path), "aaa");
  document.as_object().erase("aaa");
  document.as_object().insert_or_assign("zzz", 1);
  auto later = read_game_description_value(document);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(format_json_error_path(later.error().path), "seq");
  EXPECT_EQ(later.error().message, "invalid type: string \"x\", expected u64");
}

// Writes a save declaration as JSON and reads it back, so the writer and the reader must agree on
// names and tags.
TEST(DescriptionReader, SaveDeclarationRoundTrip) {
  // find returns a pointer, and [0] on it is the same as dereferencing it. The parsed document is
  // a temporary that lives until the end of this statement, so the pointers into it hold for the
  // duration of the call.
  auto read = read_version_save_sync_value(fixture_value("gta6").as_object().find("versions")->as_array()[0].as_object().find("saveSync")[0]);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  const std::string written = version_save_sync_json(*read);
  // Position 1 is right after the opening brace, so members must be the first key written.
  EXPECT_EQ(written.find("\"members\":"), 1u);
  EXPECT_NE(written.find("\"owner\":{\"kind\":\"steamUser\"}"), std::string::npos);
  EXPECT_NE(written.find("\"cloud\":true"), std::string::npos);
  auto again = parse_json_strict_bytes(written);
  ASSERT_TRUE(again.has_value());
  auto reread = read_version_save_sync_value(std::move(*again));
  ASSERT_TRUE(reread.has_value());
  // Comparing the records rather than their texts is the actual round trip: a member that the
  // writer drops would differ here even if the text still parses.
  EXPECT_EQ(*reread, *read);

  // Fixes the exact text for the plainest declaration. A missing owner is left out entirely, while
  // the three flags are written even when false, in declared order and without spaces.
  VersionSaveSync plain;
  plain.members.push_back(SaveMember{"m", SaveRoot::dataRoot, "saves", std::nullopt});
  EXPECT_EQ(version_save_sync_json(plain),
            R"({"members":[{"memberId":"m","rootId":"dataRoot","relativePath":"saves"}],"requireAllMembers":false,"snapshotBeforeModdedLaunch":false,"cloud":false})");
}

}  // namespace
}  // namespace ridod::content_rules

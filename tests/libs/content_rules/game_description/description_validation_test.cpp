// The validation of read descriptions: each rule refused with its path,
// in the fixed order, on the realistic documents.
#include <gtest/gtest.h>

#include "content_rules/game_description/description_reader.hpp"
#include "content_rules/game_description/description_validation.hpp"
#include "description_fixture.hpp"

namespace ridod::content_rules {
namespace {

using testing::at;
using testing::fixture_text;
using testing::fixture_value;
using V = json::Value;
// The path given to at mixes member names and array indexes. A bare 0 is also a null pointer
// constant in C++ and could be taken for a character pointer, whereas a named std::size_t constant
// can only be an index.
constexpr std::size_t k0 = 0, k1 = 1, k2 = 2;

// Takes each fixture through both entry points, from text in one call and from a JSON value in two
// steps, and requires equal results. A rule applied on only one of the two routes would show here.
TEST(DescriptionValidation, RealisticDocumentsAreAccepted) {
  for (const char* name : {"gta6", "pbz", "lostark", "poe2", "poe1", "aion2", "throneAndLiberty"}) {
    SCOPED_TRACE(name);
    auto valid = parse_and_validate_game_description(fixture_text(name));
    ASSERT_TRUE(valid.has_value()) << (valid ? "" : std::string(valid.error().path) + valid.error().json_message);
    // The list serves as fixture names and as expected game keys at once, so a new fixture must
    // carry its own name as gameKey, with the same letter case, as in throneAndLiberty.
    EXPECT_EQ(valid->gameKey, name);
    auto read = read_game_description_value(fixture_value(name));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // The read description is moved into validation, so from here on only from_value may be used,
    // not *read.
    auto from_value = validate_game_description(std::move(*read));
    ASSERT_TRUE(from_value.has_value()) << (from_value ? "" : std::string(from_value.error().path));
    EXPECT_EQ(*valid, *from_value);
  }
}

// Covers the three outcomes of the default: the id chosen for poe2, the fallback to the first
// version for pbz, and no id at all.
TEST(DescriptionValidation, DefaultVersion) {
  auto poe = parse_and_validate_game_description(fixture_text("poe2"));
  ASSERT_TRUE(poe.has_value());
  EXPECT_EQ(effective_default_version_id(*poe), "steam");
  auto pbz = parse_and_validate_game_description(fixture_text("pbz"));
  ASSERT_TRUE(pbz.has_value());
  EXPECT_EQ(effective_default_version_id(*pbz), "steam");  // the first version
  // A default-constructed description has not been through validation, which refuses an empty
  // versions list. The function must therefore answer with an empty optional here instead of
  // reaching for a first version.
  GameDescription none;
  EXPECT_FALSE(effective_default_version_id(none).has_value());
}

TEST(DescriptionValidation, TextThatDoesNotReadIsAJsonError) {
  auto result = parse_and_validate_game_description("{\"schema\": 1,");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, GameDescriptionError::Kind::json);
  EXPECT_NE(result.error().json_message.find("line 1"), std::string::npos);
}

// One row of the table: the fixture to start from, the edit made to its JSON, and the outcome. A
// refused path carries no array index, so a bad label in the second version is expected as
// "versions.label", not as "versions[1].label".
struct Rule {
  std::string name;
  std::string document;
  std::function<void(V&)> change;
  std::string path;  // "" for the schema failure, "ok" for acceptance
};

// Returns a reference into d, so edits through it change the document itself. Without an index it
// means the first version.
V& version(V& d, std::size_t i = 0) { return at(d, {"versions", i}); }
// Overwrites the member if it exists and adds it otherwise. Rows depend on both: most replace a
// value, while "exclude with content" gives a marker a contentMatch to provoke the refusal. The
// target must already be a JSON object.
void set(V& object, std::string_view key, V value) { object.as_object().insert_or_assign(std::string(key), std::move(value)); }

// Each edit must leave a document that the reader still accepts, because the test demands a
// successful read before it validates. Values of the wrong kind or missing fields belong to the
// reader's tests. Accepted rows sit beside refused ones to fix a limit from both sides: seq passes
// at 9007199254740991, which is 2^53 - 1, and fails one higher.
std::vector<Rule> rules() {
  const V hex64 = V(std::string(64, 'a'));
  // Some rows break two rules to pin down which is reported. A bad toolId together with an empty
  // versions list must give "tools.toolId", and an unknown launch toolId with a malformed
  // minToolVersion must give "versions.launch.toolId". Reordering the checks in the validator
  // breaks these rows even if every rule still holds. The game key limits depend on spelling: 33
  // characters with a capital are refused, 64 lowercase letters pass.
  return {
      {"schema 2 before a bad seq", "gta6", [](V& d) { set(d, "schema", 2); set(d, "seq", 0); }, ""},
      {"seq 0", "gta6", [](V& d) { set(d, "seq", 0); }, "seq"},
      {"seq above safe", "gta6", [](V& d) { set(d, "seq", V(std::uint64_t{9007199254740992ULL})); }, "seq"},
      {"seq at safe", "gta6", [](V& d) { set(d, "seq", V(std::uint64_t{9007199254740991ULL})); }, "ok"},
      {"game key camel", "poe2", [](V& d) { set(d, "gameKey", "myGame"); }, "ok"},
      {"game key upper first", "poe2", [](V& d) { set(d, "gameKey", "MyGame"); }, "gameKey"},
      {"game key dash end", "poe2", [](V& d) { set(d, "gameKey", "lost-"); }, "gameKey"},
      {"game key underscore", "poe2", [](V& d) { set(d, "gameKey", "lost_ark"); }, "gameKey"},
      {"game key 33 camel", "poe2", [](V& d) { set(d, "gameKey", "a" + std::string(31, 'b') + "C"); }, "gameKey"},
      {"game key 64 slug", "poe2", [](V& d) { set(d, "gameKey", std::string(64, 'a')); }, "ok"},
      {"display 128", "poe2", [](V& d) { set(d, "displayName", std::string(128, 'x')); }, "ok"},
      {"display 129 chars", "poe2", [](V& d) {
         // Built in a loop because the character takes several bytes and the fill constructor of
         // std::string repeats a single char. The result has 129 characters, one more than the 128
         // accepted two rows earlier.
         std::string name;
         for (int i = 0; i < 129; ++i) name += "字";
         set(d, "displayName", name);
       }, "displayName"},
      {"display tab", "poe2", [](V& d) { set(d, "displayName", "a\tb"); }, "displayName"},
      {"display blank", "poe2", [](V& d) { set(d, "displayName", "   "); }, "displayName"},
      {"header backslash", "gta6", [](V& d) { set(d, "headerImage", "art\\header.png"); }, "headerImage"},
      {"platform v", "gta6", [](V& d) { set(d, "minPlatformVersion", "v2.9.5"); }, "minPlatformVersion"},
      {"platform leading zero", "gta6", [](V& d) { set(d, "minPlatformVersion", "02.9.5"); }, "ok"},
      {"platform two parts", "gta6", [](V& d) { set(d, "minPlatformVersion", "2.9"); }, "minPlatformVersion"},
      {"platform four parts", "gta6", [](V& d) { set(d, "minPlatformVersion", "2.9.5.1"); }, "minPlatformVersion"},
      {"region repeated", "lostark", [](V& d) { set(at(d, {"regions", k1}), "regionKey", "cn"); }, "regions.regionKey"},
      {"region label blank", "lostark", [](V& d) { set(at(d, {"regions", k1}), "label", " "); }, "regions.label"},
      {"tools before versions", "gta6", [](V& d) {
         set(at(d, {"tools", k0}), "toolId", "Bad");
         set(d, "versions", json::Array{});
       }, "tools.toolId"},
      {"tool version bare dash", "gta6", [](V& d) { set(at(d, {"tools", k0}), "minToolVersion", "1.2.3-"); }, "tools.minToolVersion"},
      {"tool version build", "gta6", [](V& d) { set(at(d, {"tools", k0}), "minToolVersion", "1.0.0+build.7"); }, "ok"},
      {"tool version empty pre id", "gta6", [](V& d) { set(at(d, {"tools", k0}), "minToolVersion", "0.2.0-beta..1"); }, "tools.minToolVersion"},
      {"view 33", "gta6", [](V& d) { set(at(d, {"tools", k0, "views", k0}), "view", std::string(33, 'a')); }, "tools.views.view"},
      {"view dash", "gta6", [](V& d) { set(at(d, {"tools", k0, "views", k0}), "view", "-"); }, "ok"},
      {"view version", "gta6", [](V& d) { set(at(d, {"tools", k0, "views", k0}), "minToolVersion", "1.2"); }, "tools.views.minToolVersion"},
      {"artifact repeated", "gta6", [](V& d) { set(at(d, {"artifacts", k1}), "artifactId", "save-mission-01"); }, "artifacts.artifactId"},
      {"artifact check path", "gta6", [](V& d) { set(at(d, {"artifacts", k1}), "size", 0); }, "artifacts.size"},
      {"no versions after artifacts", "gta6", [](V& d) { set(d, "versions", json::Array{}); }, "versions"},
      {"version repeated", "poe2", [](V& d) { set(version(d, 1), "versionId", "standalone"); }, "versions.versionId"},
      {"version label", "poe2", [](V& d) { set(version(d, 1), "label", ""); }, "versions.label"},
      {"option repeated", "gta6", [](V& d) { set(at(version(d), {"launchOptions", k1}), "optionId", "fps"); }, "versions.launchOptions"},
      {"default outside domain", "gta6", [](V& d) { set(at(version(d), {"launchOptions", k0}), "defaultValue", 31); }, "versions.launchOptions"},
      {"members empty", "gta6", [](V& d) { set(at(version(d), {"saveSync"}), "members", json::Array{}); }, "versions.saveSync.members"},
      {"member ids by case", "gta6", [](V& d) { set(at(version(d), {"saveSync", "members", k1}), "memberId", "SAVES"); }, "versions.saveSync.members.memberId"},
      {"member backslash", "gta6", [](V& d) { set(at(version(d), {"saveSync", "members", k0}), "relativePath", "7952987A\\saves"); }, "versions.saveSync.members.relativePath"},
      {"owner on data root", "gta6", [](V& d) { set(at(version(d), {"saveSync", "members", k2}), "rootId", "dataRoot"); }, "versions.saveSync.members.owner"},
      {"members overlap", "gta6", [](V& d) { set(at(version(d), {"saveSync", "members", k1}), "relativePath", "7952987A"); }, "versions.saveSync.members"},
      {"members overlap by case", "gta6", [](V& d) { set(at(version(d), {"saveSync", "members", k1}), "relativePath", "7952987a/Saves/x"); }, "versions.saveSync.members"},
      {"members a and ab", "gta6", [](V& d) { set(at(version(d), {"saveSync", "members", k1}), "relativePath", "7952987A/saves2"); }, "ok"},
      {"content marker without exe", "gta6", [](V& d) {
         // Both at calls reach the same array, so the iterator belongs to the container it is
         // erased from. Removing the first marker leaves the content marker in a group without its
         // executable, which is refused. The rows after this one show that the two must also share
         // a folder, compared without regard to letter case or slash direction: game/GTA6.exe goes
         // with Game\version.xml, but config/version.xml does not fit.
         at(version(d), {"folder", "anyOf", k0}).as_array().erase(at(version(d), {"folder", "anyOf", k0}).as_array().begin());
       }, "versions.folder.anyOf"},
      {"content marker other folder", "gta6", [](V& d) { set(at(version(d), {"folder", "anyOf", k0, k1}), "path", "config/version.xml"); }, "versions.folder.anyOf"},
      {"content marker folder case", "gta6", [](V& d) {
         set(at(version(d), {"folder", "anyOf", k0, k0}), "path", "game/GTA6.exe");
         set(at(version(d), {"folder", "anyOf", k0, k1}), "path", "Game\\version.xml");
       }, "ok"},
      {"content marker directory", "gta6", [](V& d) { set(at(version(d), {"folder", "anyOf", k0, k1}), "kind", "directory"); }, "versions.folder.anyOf"},
      {"key path nine", "gta6", [](V& d) {
         set(at(version(d), {"folder", "anyOf", k0, k1, "contentMatch"}), "keyPath", json::Array(9, V("a")));
       }, "versions.folder.anyOf"},
      {"key path digit", "gta6", [](V& d) {
         set(at(version(d), {"folder", "anyOf", k0, k1, "contentMatch"}), "keyPath", json::Array{V("1a")});
       }, "versions.folder.anyOf"},
      {"empty group", "gta6", [](V& d) { at(version(d), {"folder", "anyOf"}).as_array().push_back(json::Array{}); }, "versions.folder.anyOf"},
      {"folder scan needs markers", "gta6", [](V& d) { set(at(version(d), {"folder"}), "anyOf", json::Array{}); }, "versions.folder.anyOf"},
      {"no markers without folder scan", "poe2", [](V& d) { set(at(version(d, 1), {"folder"}), "anyOf", json::Array{}); }, "ok"},
      {"exclude with content", "gta6", [](V& d) {
         set(at(version(d), {"folder", "exclude", k0}), "contentMatch", at(version(d), {"folder", "anyOf", k0, k1, "contentMatch"}));
       }, "versions.folder.exclude"},
      {"process with slash", "gta6", [](V& d) { set(version(d), "processNames", json::Array{V("bin/game.exe")}); }, "versions.processNames"},
      {"process bare exe", "gta6", [](V& d) { set(version(d), "processNames", json::Array{V(".exe")}); }, "versions.processNames"},
      {"process upper", "gta6", [](V& d) { set(version(d), "processNames", json::Array{V("GAME.EXE")}); }, "ok"},
      {"entry backslash", "poe2", [](V& d) { set(at(version(d), {"launch"}), "entry", "bin\\game.exe"); }, "ok"},
      {"entry bat", "poe2", [](V& d) { set(at(version(d), {"launch"}), "entry", "bin/game.bat"); }, "versions.launch.entry"},
      {"entry parent", "poe2", [](V& d) { set(at(version(d), {"launch"}), "entry", "../game.exe"); }, "versions.launch.entry"},
      {"entry percent", "poe2", [](V& d) { set(at(version(d), {"launch"}), "entry", "%GAME%/game.exe"); }, "versions.launch.entry"},
      {"tool not registered", "poe2", [](V& d) {
         set(at(version(d, 1), {"launch"}), "toolId", "other");
         set(at(version(d, 1), {"launch"}), "minToolVersion", "1.2");
       }, "versions.launch.toolId"},
      {"launch tool version", "poe2", [](V& d) { set(at(version(d, 1), {"launch"}), "minToolVersion", "1.2"); }, "versions.launch.minToolVersion"},
      {"library for other game", "gta6", [](V& d) { set(d, "gameKey", "gta7"); }, "versions.saveLibrary"},
      {"library title blank lead", "gta6", [](V& d) { set(at(version(d), {"saveLibrary", k0}), "title", " 第一章"); }, "versions.saveLibrary"},
      {"library progress 100.5", "gta6", [](V& d) { set(at(version(d), {"saveLibrary", k0}), "progressPercent", 100.5); }, "versions.saveLibrary"},
      {"library progress 100", "gta6", [](V& d) { set(at(version(d), {"saveLibrary", k0}), "progressPercent", 100); }, "ok"},
      {"library progress -1", "gta6", [](V& d) { set(at(version(d), {"saveLibrary", k0}), "progressPercent", -1); }, "versions.saveLibrary"},
      {"library artifact is a mod", "gta6", [](V& d) { set(at(d, {"artifacts", k0}), "purpose", "mod"); }, "versions.saveLibrary"},
      {"library 129 entries", "gta6", [](V& d) {
         // Library faults are all reported as "versions.saveLibrary", whichever entry or member is
         // at fault, even when the edit was made elsewhere, as with the artifact whose purpose
         // becomes mod. Bad exitCodeRules are likewise reported under "versions.logSources".
         json::Array entries;
         // The node ids run from n0 to n128 and are all different, so the refusal cannot be put
         // down to a repeated id. Every entry names the same artifact, one that the fixture
         // already contains.
         for (int i = 0; i < 129; ++i) entries.push_back(json::Object{{"nodeId", "n" + std::to_string(i)}, {"artifactId", "save-mission-01"}, {"title", "t"}});
         set(version(d), "saveLibrary", entries);
       }, "versions.saveLibrary"},
      {"log source for other game", "pbz", [](V& d) { set(d, "gameKey", "aion2"); }, "versions.logSources"},
      {"exit rule bad offset", "gta6", [](V& d) { set(at(version(d), {"exitCodeRules", k0}), "firstFrameOffsets", json::Array{V("0X1")}); }, "versions.logSources"},
      {"default names nothing", "poe2", [](V& d) { set(d, "defaultVersionId", "console"); }, "defaultVersionId"},
      {"source repeated", "gta6", [](V& d) { set(at(d, {"dataSources", k1}), "sourceId", "catalog"); }, "dataSources.sourceId"},
      {"source id equals a version", "gta6", [](V& d) { set(at(d, {"dataSources", k1}), "sourceId", "pc"); }, "ok"},
      {"source url fragment", "gta6", [](V& d) { set(at(d, {"dataSources", k0}), "url", "https://a.example/x#y"); }, "dataSources.url"},
      {"source url too long", "gta6", [](V& d) { set(at(d, {"dataSources", k0}), "url", "https://a.example/" + std::string(2031, 'x')); }, "dataSources.url"},
      {"source schema 0", "gta6", [](V& d) { set(at(d, {"dataSources", k0}), "schemaVersion", 0); }, "dataSources.schemaVersion"},
      {"source age 0", "gta6", [](V& d) { set(at(d, {"dataSources", k0}), "maxAgeSeconds", 0); }, "dataSources.maxAgeSeconds"},
      {"key id 129", "gta6", [](V& d) { set(at(d, {"dataSources", k1, "verification"}), "keyId", std::string(129, 'k')); }, "dataSources.verification.keyId"},
      {"signature url http", "gta6", [](V& d) { set(at(d, {"dataSources", k1, "verification"}), "signatureUrl", "http://a.example/s"); }, "dataSources.verification.signatureUrl"},
      {"pinned upper hex", "gta6", [](V& d) { set(at(d, {"dataSources", k2, "verification"}), "sha256", std::string(64, 'A')); }, "dataSources.verification.sha256"},
      {"save folder blank", "gta6", [](V& d) { set(at(d, {"saveSync", k0}), "directory", " "); }, "saveSync.directory"},
      {"save include empty", "gta6", [](V& d) { set(at(d, {"saveSync", k0}), "include", json::Array{}); }, "saveSync.include"},
      {"save exclude blank", "gta6", [](V& d) { set(at(d, {"saveSync", k0}), "exclude", json::Array{V("\t")}); }, "saveSync.exclude"},
      {"save typical above safe", "gta6", [](V& d) {
         set(at(d, {"saveSync", k0}), "typicalBytes", V(std::uint64_t{9007199254740992ULL}));
       }, "saveSync.typicalBytes"},
      {"save peak below typical", "gta6", [](V& d) { set(at(d, {"saveSync", k0}), "peakBytes", 1); }, "saveSync.peakBytes"},
      {"save typical zero", "gta6", [](V& d) { set(at(d, {"saveSync", k0}), "typicalBytes", 0); }, "ok"},
  };
}

// Runs the whole table through reading and validation. A wrong path or kind is recorded and the
// loop goes on, but a failed ASSERT leaves the test function, so the rows after it do not run.
TEST(DescriptionValidation, EachRuleRefusesWithItsPath) {
  for (const Rule& rule : rules()) {
    SCOPED_TRACE(rule.name);
    // The fixture is loaded anew for each row, so an edit never carries over into the next one.
    V document = fixture_value(rule.document);
    rule.change(document);
    auto read = read_game_description_value(std::move(document));
    // A failed read means that the row itself is unsuitable. Without this stop, a refusal by the
    // reader could be mistaken for the rule under test.
    ASSERT_TRUE(read.has_value()) << read.error().message;
    auto result = validate_game_description(std::move(*read));
    // "ok" is compared first because it would otherwise be taken for a field path in the last
    // branch.
    if (rule.path == "ok") {
      EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().path);
    } else if (rule.path.empty()) {
      // A schema failure is told apart by its kind alone. Had seq been checked first, the row with
      // schema 2 and seq 0 would arrive here with kind field.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, GameDescriptionError::Kind::schema);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, GameDescriptionError::Kind::field);
      // The path is compared in full, so a fault reported at a parent or at a neighbouring field
      // fails the row.
      EXPECT_EQ(result.error().path, rule.path);
    }
  }
}

// Counterpart of the row "member ids by case", where two ids differing only in case are refused
// within one version. Here the same clash is spread over two versions and must pass.
TEST(DescriptionValidation, MemberIdsMayRepeatAcrossVersions) {
  V document = fixture_value("poe2");
  // The object replaces the whole saveSync of a version, so the members that came with the fixture
  // play no part.
  const V members = json::Object{{"members", json::Array{json::Object{{"memberId", "Saves"}, {"rootId", "gameRoot"}, {"relativePath", "s"}}}}};
  set(version(document, 0), "saveSync", members);
  // Only the id changes. Root and relative path stay equal in both versions, so the test also
  // shows that the overlap rule compares members within a version and not across them.
  V other = members;
  at(other, {"members", k0}).as_object().insert_or_assign("memberId", "saves");
  set(version(document, 1), "saveSync", other);
  auto read = read_game_description_value(std::move(document));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(validate_game_description(std::move(*read)).has_value());
}

}  // namespace
}  // namespace ridod::content_rules

// The artifact library over library documents as a release writes them:
// which items are accepted, which are refused and with which code, and
// the page's library view.
#include "blocks/managed/library/artifact_library.hpp"

#include <gtest/gtest.h>

#include "blocks/managed/library/install_plans.hpp"
#include "content_rules/game_description/description_reader.hpp"
#include "library_items.hpp"

namespace ridod::managed {
namespace {

using testing::digest_of;
using testing::library_item;
using testing::member_text;
using testing::parse_value;
using testing::plan_text;

using ItemEdit = std::function<void(json::Object&)>;

// The second argument is JSON text, parsed when the edit runs, so a string value carries its own
// quotes, as in R"("ZIP")", while a number or list goes in bare. The edit replaces a key that is
// there and adds one that is not, which is how a case gives an item the extra key "tags".
ItemEdit set(std::string key, std::string json_text) {
  return [key = std::move(key), json_text = std::move(json_text)](json::Object& o) {
    o.insert_or_assign(key, parse_value(json_text));
  };
}
// Takes the key away altogether, which is a different input from an empty list or null: the cases
// use it for lists that have a default and for an item with no "itemId".
ItemEdit drop(std::string key) {
  return [key = std::move(key)](json::Object& o) { o.erase(key); };
}
// Runs a, then b on the same object, so b wins where both write one key. Neither may be an empty
// function, since calling one throws; nest calls to join more than two edits.
ItemEdit both(ItemEdit a, ItemEdit b) {
  return [a = std::move(a), b = std::move(b)](json::Object& o) {
    a(o);
    b(o);
  };
}

// Gives the whole "images" list with one image in it. The url goes in unescaped, so it must hold
// no quote or backslash. Size, digest and height stay fixed, so a refused image can only be
// refused for its url or width.
std::string image_text(const std::string& url, std::uint64_t width = 10) {
  return R"([{"url":")" + url + R"(","size":5,"sha256":")" + digest_of('b') + R"(","width":)" + std::to_string(width) +
         R"(,"height":10}])";
}

// Builds the artifact through the description reader instead of filling the struct by hand, so the
// text has to satisfy that reader. Only the id varies between calls.
content_rules::DownloadArtifact game_artifact(const std::string& id) {
  auto read = content_rules::read_download_artifact_value(parse_value(
      R"({"artifactId":")" + id + R"(","version":"1.0.0","purpose":"distribution","format":"zip",)"
      R"("url":"https://download.ridod.example/game.zip","redirectHosts":[],"size":10,"sha256":")" +
      digest_of('a') +
      R"(","upstreamLicense":{"source":"Ridod","evidenceUrl":"https://www.ridod.example/licence",)"
      R"("redistribution":"maker-owned","bundledComponents":[],"repackage":null},"sourceArchiveSha256":null})"));
  // A fatal assertion cannot be used in a function that returns a value, so a failed read is
  // recorded here and the test goes on with an empty artifact.
  EXPECT_TRUE(read);
  return read ? *read : content_rules::DownloadArtifact{};
}

// One row of the table: an edit to an otherwise acceptable item and the code expected for it. An
// empty edit leaves the item as library_item makes it.
struct ItemCase {
  const char* name;
  ItemEdit change;
  const char* code;  // nullptr: accepted
};

// The item stands alone in its library and each row breaks one rule, so the code can only come
// from that rule. "invalid_artifact" marks an item whose own data is wrong, "unsupported_adapter"
// one that is well formed but asks for something the game does not take.
TEST(ArtifactLibrary, EachItemRuleRefusesWithItsCode) {
  // Several rows stand in pairs on both sides of a rule. The size limit is 256 * 1024 * 1024 =
  // 268435456 bytes and is itself allowed, while one byte more is refused; a tab in a title passes
  // and a NUL does not.
  const std::vector<ItemCase> cases = {
      {"a plain item", {}, nullptr},
      {"size at the limit", set("size", "268435456"), nullptr},
      {"size above the limit", set("size", "268435457"), "invalid_artifact"},
      {"format in capitals", set("format", R"("ZIP")"), "invalid_artifact"},
      {"purpose resource", set("purpose", R"("resource")"), "invalid_artifact"},
      {"an extra key", set("tags", "[]"), "invalid_artifact"},
      {"defaulted lists absent", both(drop("conflicts"), drop("images")), nullptr},
      {"a title with a tab", set("title", R"("a\tb")"), nullptr},
      {"a title with NUL", set("title", R"("a\u0000b")"), "invalid_artifact"},
      {"an http image", set("images", image_text("http://img.ridod.example/a.png")), "invalid_artifact"},
      {"an image with a user", set("images", image_text("https://u@img.ridod.example/a.png")), "invalid_artifact"},
      {"an image with a password", set("images", image_text("https://u:p@img.ridod.example/a.png")), "invalid_artifact"},
      {"an image with a fragment", set("images", image_text("https://img.ridod.example/a.png#x")), "invalid_artifact"},
      {"an image of width 0", set("images", image_text("https://img.ridod.example/a.png", 0)), "invalid_artifact"},
      {"a good image", set("images", image_text("https://img.ridod.example/a.png")), nullptr},
      {"a build also incompatible", both(set("builds", R"(["b1"])"), set("incompatibleBuilds", R"(["b1"])")),
       "invalid_artifact"},
      {"a build of spaces", set("builds", R"(["   "])"), "invalid_artifact"},
      {"a repeated build", set("builds", R"(["b1","b1"])"), "invalid_artifact"},
      {"no install plans", set("installPlans", "[]"), "invalid_artifact"},
      {"a member with an action",
       set("installPlans", "[" + plan_text("pak-mods-dir", R"({"archiveMember":"m.pak","path":"m.pak","size":1,"sha256":")" +
                                                               digest_of('c') + R"(","action":"keep"})") + "]"),
       "invalid_artifact"},
      {"a runtime requirement in pbz", set("runtimeRequirements", R"([{"id":"vantle","version":"1"}])"),
       "unsupported_adapter"},
      {"a pbz plan with a text file", set("installPlans", "[" + plan_text("pak-mods-dir", member_text("a.txt")) + "]"),
       "unsupported_adapter"},
      {"a dependency on itself", set("dependencies", R"([{"itemId":"solo","version":"1.0.0"}])"), "invalid_artifact"},
      {"a conflict with a blank reason", set("conflicts", R"([{"itemId":"x1","reason":" "}])"), "invalid_artifact"},
      {"a hotkey scope that is no identifier", set("hotkeys", R"([{"key":"F5","scope":"-x"}])"), "invalid_artifact"},
      {"two groups of one id",
       set("exclusiveGroups", R"([{"groupId":"g","allowNone":true},{"groupId":"g","allowNone":true}])"),
       "invalid_artifact"},
      {"an artifact id with a slash", set("artifactId", R"("a/b")"), "invalid_artifact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<json::Value> items = {library_item("solo", c.change)};
    const auto library = build_artifact_library("pbz", items, {});
    // Accepted rows must leave the loop here: the comparison at its end would build on a null
    // code, and comparing a string with a null pointer is undefined.
    if (c.code == nullptr) {
      EXPECT_TRUE(library.items.contains("solo"));
      EXPECT_TRUE(library.rejected.empty());
      continue;
    }
    EXPECT_TRUE(library.items.empty());
    // Fatal, because at() on the next line throws when the entry is absent. A failure here ends
    // the test, so later rows are not run.
    ASSERT_TRUE(library.rejected.contains("solo"));
    EXPECT_EQ(library.rejected.at("solo"), c.code);
  }
}

// Rejections are keyed by item id, so an item without an acceptable one has no key to be reported
// under and appears in neither map.
TEST(ArtifactLibrary, AnItemWithoutAUsableIdIsNowhere) {
  // The raw strings are JSON strings with their quotes; the last entry is the JSON number 7, an id
  // of the wrong type.
  for (const auto* id : {R"("")", R"("-lead")", R"("a/b")", R"("a b")", "7"}) {
    SCOPED_TRACE(id);
    const std::vector<json::Value> items = {library_item("x", set("itemId", id))};
    const auto library = build_artifact_library("pbz", items, {});
    EXPECT_TRUE(library.items.empty());
    EXPECT_TRUE(library.rejected.empty());
  }
  // One byte over the longest accepted id, which is 128 bytes.
  const std::vector<json::Value> long_id = {library_item(std::string(129, 'a'))};
  EXPECT_TRUE(build_artifact_library("pbz", long_id, {}).rejected.empty());
  const std::vector<json::Value> missing = {library_item("x", drop("itemId"))};
  const auto library = build_artifact_library("pbz", missing, {});
  EXPECT_TRUE(library.items.empty() && library.rejected.empty());
  // Accepted at 128 bytes.
  const std::vector<json::Value> longest = {
      library_item(std::string(128, 'a'), [](json::Object& o) { o.insert_or_assign("artifactId", "long-art"); })};
  // The item's usual artifact id is its item id with "-art" added, 132 bytes here. The short one
  // set in its place keeps the item id the only long value.
  EXPECT_EQ(build_artifact_library("pbz", longest, {}).items.size(), 1u);
}

TEST(ArtifactLibrary, RepeatedIdsAndTheGamesArtifactsAreRefused) {
  // Two items of one id: one rejection entry.
  std::vector<json::Value> items = {library_item("dup"), library_item("dup", set("artifactId", R"("other-art")"))};
  // The artifact ids differ, so only the item id is shared. The first item does not win: both are
  // dropped, and the map keeps one entry for the id.
  auto library = build_artifact_library("pbz", items, {});
  EXPECT_TRUE(library.items.empty());
  EXPECT_EQ(library.rejected, (std::map<std::string, std::string>{{"dup", "invalid_artifact"}}));
  // Two ids of one artifact, one of them skipped for its id: both count.
  items = {library_item("one"), library_item("two", set("artifactId", R"("one-art")")),
           library_item("bad", both(set("itemId", R"("-bad")"), set("artifactId", R"("three-art")"))),
           library_item("three")};
  library = build_artifact_library("pbz", items, {});
  // "three" is refused although the item it shares "three-art" with has no usable id, so artifact
  // ids are counted over skipped items too. That item, "-bad", gets no entry; comparing the whole
  // map would show one.
  EXPECT_EQ(library.rejected, (std::map<std::string, std::string>{{"one", "invalid_artifact"},
                                                                   {"three", "invalid_artifact"},
                                                                   {"two", "invalid_artifact"}}));
  // The game description's artifact ids; for GTA6 also as item ids.
  const std::vector<content_rules::DownloadArtifact> game = {game_artifact("base-game"), game_artifact("taken")};
  // "m1" takes a game artifact's id as its artifact id, while "taken" has one only as its item id
  // and keeps its own artifact id. For pbz just the first is a clash.
  items = {library_item("m1", set("artifactId", R"("base-game")")), library_item("taken")};
  library = build_artifact_library("pbz", items, game);
  EXPECT_EQ(library.rejected.at("m1"), "invalid_artifact");
  EXPECT_TRUE(library.items.contains("taken"));
  const auto vantle_plan = "[" + plan_text("vantle-mods", member_text("a.dll")) + "]";
  // The plan is changed to one GTA6 accepts. With the usual pak plan the item would be refused as
  // "unsupported_adapter" and the clash of ids would not be what is tested.
  items = {library_item("taken", set("installPlans", vantle_plan))};
  library = build_artifact_library("gta6", items, game);
  EXPECT_EQ(library.rejected.at("taken"), "invalid_artifact");
}

// Plans and runtimes are judged by the game named in the call: the plain pak item that pbz accepts
// is refused here, and the "vantle" requirement that pbz refuses is accepted.
TEST(ArtifactLibrary, GameSupportFollowsTheGame) {
  const auto vantle_plan = "[" + plan_text("vantle-mods", member_text("a.dll")) + "]";
  const std::vector<json::Value> items = {
      library_item("ok", set("installPlans", vantle_plan)),
      library_item("runtime", both(set("installPlans", vantle_plan),
                                   set("runtimeRequirements", R"([{"id":"vantle","version":"2.0"}])"))),
      library_item("other-runtime", both(set("installPlans", vantle_plan),
                                         set("runtimeRequirements", R"([{"id":"dotnet","version":"8"}])"))),
      library_item("pak", {}),
      library_item("proxy", set("installPlans", "[" + plan_text("vantle-bin-proxy", member_text("xinput1_4.dll")) + "]")),
  };
  const auto library = build_artifact_library("gta6", items, {});
  EXPECT_TRUE(library.items.contains("ok"));
  EXPECT_TRUE(library.items.contains("runtime"));
  // A placement is the folder of the plan's kind joined with the member's path: "vantle-mods" and
  // "a.dll" give "Vantle/mods/a.dll".
  EXPECT_EQ(library.items.at("ok").placements, std::vector<std::string>{"Vantle/mods/a.dll"});
  // An ordinary item may not place files in the proxy folder, even under a proxy name. The core
  // package in a later test is accepted with the same kind of plan.
  EXPECT_EQ(library.rejected, (std::map<std::string, std::string>{{"other-runtime", "unsupported_adapter"},
                                                                   {"pak", "unsupported_adapter"},
                                                                   {"proxy", "unsupported_adapter"}}));
}

// An item stands only when what it needs stands: "a" needs nothing, then "b" is met, then "c". The
// two loop items wait on each other, so neither is ever met.
TEST(ArtifactLibrary, DependenciesAreMetOverPassesAtTheirVersion) {
  // The default version is the one library_item gives, so needs("a") is met and needs("a",
  // "2.0.0") is not, though "a" itself is accepted.
  const auto needs = [](const std::string& id, const std::string& version = "1.0.0") {
    return set("dependencies", R"([{"itemId":")" + id + R"(","version":")" + version + R"("}])");
  };
  const std::vector<json::Value> items = {
      library_item("a"),
      library_item("b", needs("a")),
      library_item("c", needs("b")),
      library_item("loop1", needs("loop2")),
      library_item("loop2", needs("loop1")),
      library_item("wrong-version", needs("a", "2.0.0")),
      library_item("absent", needs("nowhere")),
      library_item("refused", set("format", R"("rar")")),
      library_item("on-refused", needs("refused")),
  };
  const auto library = build_artifact_library("pbz", items, {});
  // Vectors compare in order, so this also expects the accepted items to be iterated by id.
  EXPECT_EQ(std::vector<std::string>({"a", "b", "c"}),
            [&] {
              std::vector<std::string> ids;
              for (const auto& entry : library.items) ids.push_back(entry.first);
              return ids;
            }());
  // A refusal passes on to dependents under another code: "refused" keeps "invalid_artifact" for
  // its format, while "on-refused" gets "unresolved_conflict".
  EXPECT_EQ(library.rejected, (std::map<std::string, std::string>{{"absent", "unresolved_conflict"},
                                                                   {"loop1", "unresolved_conflict"},
                                                                   {"loop2", "unresolved_conflict"},
                                                                   {"on-refused", "unresolved_conflict"},
                                                                   {"refused", "invalid_artifact"},
                                                                   {"wrong-version", "unresolved_conflict"}}));
}

TEST(ArtifactLibrary, APlugInNeedsADependencyCarryingTheProxyLoader) {
  const auto& core = core_package();
  std::string members;
  // The comma goes before every member but the first, since a leading comma would not be valid
  // JSON.
  for (const auto file : core.files) members += (members.empty() ? "" : ",") + member_text(std::string(file));
  // Takes ids, size, digest and files from core_package(), so the item is that very package. The
  // version is written out here and must agree with the one the plug-in's dependency names below.
  const auto core_item = library_item(
      std::string(core.item_id),
      both(both(set("artifactId", "\"" + std::string(core.artifact_id) + "\""), set("version", "\"0.4.0\"")),
           both(set("size", std::to_string(core.archive_size)),
                both(set("sha256", "\"" + std::string(core.archive_sha256) + "\""),
                     set("installPlans", "[" + plan_text("vantle-bin-proxy", members) + "]")))));
  // Shared by "plugin" and "stray", so the two differ only in what they depend on.
  const auto plugin_plan = set("installPlans", "[" + plan_text("vantle-bin-plugins", member_text("p.asi")) + "]");
  const std::vector<json::Value> items = {
      core_item,
      library_item("plain", set("installPlans", "[" + plan_text("vantle-mods", member_text("a.dll")) + "]")),
      library_item("plugin", both(plugin_plan, set("dependencies", R"([{"itemId":"trellan-core","version":"0.4.0"}])"))),
      library_item("stray", both(plugin_plan, set("dependencies", R"([{"itemId":"plain","version":"1.0.0"}])"))),
  };
  const auto library = build_artifact_library("gta6", items, {});
  EXPECT_TRUE(library.items.contains("trellan-core"));
  EXPECT_TRUE(library.items.contains("plugin"));
  // The dependency of "stray" is met, as "plain" is accepted at 1.0.0. It is refused because
  // "plain" does not carry the loader a plug-in needs.
  EXPECT_EQ(library.rejected, (std::map<std::string, std::string>{{"stray", "unresolved_conflict"}}));
}

TEST(ArtifactLibrary, ExclusiveGroupsMustAgreeOnChoosingNone) {
  // The group id is the same for every item, so only the "allowNone" value can set them apart.
  const auto group = [](bool allow) {
    return set("exclusiveGroups", std::string(R"([{"groupId":"g","allowNone":)") + (allow ? "true" : "false") + "}]");
  };
  std::vector<json::Value> items = {library_item("a", group(true)), library_item("b", group(false)),
                                    library_item("c", group(true)),
                                    library_item("early", both(group(false), set("format", R"("rar")")))};
  auto library = build_artifact_library("pbz", items, {});
  EXPECT_TRUE(library.items.empty());
  // One differing member refuses the whole group: "a" and "c" agree with each other and are still
  // refused along with "b".
  EXPECT_EQ(library.rejected.at("a"), "invalid_artifact");
  EXPECT_EQ(library.rejected.at("b"), "invalid_artifact");
  EXPECT_EQ(library.rejected.at("c"), "invalid_artifact");
  // Alike groups pass; an item refused before takes no part.
  items = {library_item("a", group(true)), library_item("c", group(true)),
           library_item("early", both(group(false), set("format", R"("rar")")))};
  library = build_artifact_library("pbz", items, {});
  // "early" says false where "a" and "c" say true, so had it counted, both would have been refused
  // as above. It is listed for its format alone.
  EXPECT_EQ(library.items.size(), 2u);
  EXPECT_EQ(library.rejected, (std::map<std::string, std::string>{{"early", "invalid_artifact"}}));
  EXPECT_TRUE(build_artifact_library("pbz", {}, {}).items.empty());
}

// An installed item is current only when the library accepts it and its recorded artifact is the
// one the library offers.
TEST(ArtifactLibrary, TheViewTellsWhichInstalledItemsAreCurrent) {
  content_rules::VerifiedLibrary document;
  document.seq = 4;
  document.issued_at = "2026-12-01T00:00:00Z";
  document.items = {library_item("a"), library_item("b"), library_item("bad", set("format", R"("rar")"))};
  // The same id, version and digest that library_item("a") carries, which makes "a" the one
  // current row.
  const Artifact a{"a-art", "1.0.0", digest_of('a')};
  auto other_digest = a;
  other_digest.sha256 = digest_of('9');
  const std::map<std::string, InstalledLibraryItem> installed = {
      {"a", {"1.0.0", a}},
      {"b", {"1.0.0", Artifact{"b-art", "1.0.0", digest_of('9')}}},
      {"bad", {"1.0.0", Artifact{"bad-art", "1.0.0", digest_of('a')}}},
      {"gone", {"0.1", std::nullopt}}};
  const auto view = build_library_view("pbz", document, {}, installed);
  // Each installed item gets a row, even "gone", which the document does not list. "b" is not
  // current because its digest differs under the same artifact id and version; "bad" matches its
  // artifact but the library refuses it.
  EXPECT_EQ(json::to_text(*view.as_object().find("installed")),
            R"([{"current":true,"itemId":"a","version":"1.0.0"},{"current":false,"itemId":"b","version":"1.0.0"},)"
            R"({"current":false,"itemId":"bad","version":"1.0.0"},{"current":false,"itemId":"gone","version":"0.1"}])");
  EXPECT_EQ(view.as_object().find("seq")->as_unsigned(), 4u);
  EXPECT_EQ(view.as_object().find("issuedAt")->as_string(), "2026-12-01T00:00:00Z");
  // The document's items pass through unfiltered, so the refused "bad" is among them.
  EXPECT_EQ(view.as_object().find("items")->as_array(), document.items);
  // Nothing installed: an empty list whatever the document holds.
  const auto empty = build_library_view("pbz", document, {}, {});
  EXPECT_EQ(json::to_text(*empty.as_object().find("installed")), "[]");
}

// The requirement's id plays no part, and the version is compared as exact text with no ordering
// or case folding. An empty list accepts any runtime or none.
TEST(ArtifactLibrary, ARuntimeRequirementMatchesTheRuntimeByItsVersionTextAlone) {
  struct Case {
    std::string name;
    std::vector<payload::RuntimeRequirement> requirements;
    std::optional<std::string> version;
    bool accepted;
  };
  // Two requirements are alternatives, not conditions to be met together: with runtime "1.2.0" the
  // entry for "1.1.0" fails, the one for "1.2.0" matches, and the declaration is accepted.
  const std::vector<Case> cases = {
      {"no requirements, a runtime", {}, "1.2.0", true},
      {"no requirements, no runtime", {}, std::nullopt, true},
      {"a requirement, no runtime", {{"vantle", "1.2.0"}}, std::nullopt, false},
      {"a requirement of that version", {{"vantle", "1.2.0"}}, "1.2.0", true},
      {"a requirement of another id, that version", {{"another-runtime", "1.2.0"}}, "1.2.0", true},
      {"a requirement of another version", {{"vantle", "1.2.0"}}, "1.2.1", false},
      {"the version in another letter case", {{"vantle", "1.2.0-RC"}}, "1.2.0-rc", false},
      {"one of two requirements", {{"vantle", "1.1.0"}, {"vantle", "1.2.0"}}, "1.2.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new declaration for each row, so no requirement carries over from the row before.
    payload::Declaration declaration;
    declaration.runtime_requirements = c.requirements;
    EXPECT_EQ(declaration_accepts_runtime_version(declaration, c.version), c.accepted);
  }
}

}  // namespace
}  // namespace ridod::managed

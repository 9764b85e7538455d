// The request and folder-settings forms a game page sends: every accepted
// form reads to the record it names, every other form is refused.
#include <gtest/gtest.h>

#include "blocks/game/builtin_description.hpp"
#include "blocks/game/game_requests.hpp"
#include "content_rules/game_description/description_validation.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"

namespace ridod::blocks::game {
namespace {

// Text that is not JSON marks the test failed and yields a default Value instead of stopping.
// Without that check a typo in a refused case could go unnoticed, since such a case only expects
// the reader to say no.
json::Value parsed(std::string_view text) {
  auto value = json::from_text<json::Value>(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

// The expected side is a whole Request, so the comparison covers the kind and the argument record
// with its defaults.
struct AcceptedCase {
  const char* text;
  Request expected;
};

// A request is an object with name and args in either order, or a two-element array of the two.
// The args in turn go by key or by position: ["s",true] for host.stop-target fills StopArgs{"s",
// true}.
TEST(GameRequestForms, AcceptedFormsReadToTheirRecord) {
  // What a form leaves out shows the defaults: game.close with ["s"] gets false as its second
  // field, and host.find-directory without a depth gets SearchDepth::quick and an empty last list.
  // For directory requests a null versionId and a missing versionId key both read as std::nullopt.
  // game.stop and game.close give the same kind, so their two requests compare equal.
  const std::vector<AcceptedCase> cases{
      {R"({"name":"game.state","args":{}})", {RequestKind::state, Empty{}}},
      {R"(["game.state",[]])", {RequestKind::state, Empty{}}},
      {R"({"args":{"versionId":"pc"},"name":"game.selectversion"})", {RequestKind::select_version, SelectArgs{"pc"}}},
      {R"({"name":{"host.rescan":null},"args":[]})", {RequestKind::rescan, Empty{}}},
      {R"({"name":"game.stop","args":{"sessionId":"s"}})", {RequestKind::close, StopArgs{"s", false}}},
      {R"({"name":"game.close","args":["s"]})", {RequestKind::close, StopArgs{"s", false}}},
      {R"({"name":"host.stop-target","args":["s",true]})", {RequestKind::stop_target, StopArgs{"s", true}}},
      {R"({"name":"game.pickdirectory","args":{"directory":"D:\\G","versionId":null}})",
       {RequestKind::pick_directory, DirectoryArgs{"D:\\G", std::nullopt}}},
      {R"({"name":"host.select-found-directory","args":["/g","pc"]})",
       {RequestKind::select_found_directory, DirectoryArgs{"/g", "pc"}}},
      {R"({"name":"host.inspect-directory","args":{"directory":""}})",
       {RequestKind::inspect_directory, DirectoryArgs{"", std::nullopt}}},
      {R"({"name":"host.close-status","args":{"operationId":"o"}})",
       {RequestKind::close_status, CloseOperation{"o"}}},
      {R"({"name":"host.close-force","args":["o"]})", {RequestKind::close_force, CloseOperation{"o"}}},
      {R"({"name":"host.close-cancel","args":["o"]})", {RequestKind::close_cancel, CloseOperation{"o"}}},
      {R"({"name":"game.launchoptions","args":["pc","i"]})", {RequestKind::launch_options, Target{"pc", "i"}}},
      {R"({"name":"host.find-directory","args":{"scanId":"s","automatic":true}})",
       {RequestKind::find_directory, ScanArgs{"s", true, std::nullopt, SearchDepth::quick, {}}}},
      {R"({"name":"host.find-directory","args":["s",false,"pc","deep",["/a"]]})",
       {RequestKind::find_directory, ScanArgs{"s", false, "pc", SearchDepth::deep, {"/a"}}}},
      {R"({"name":"game.launch","args":{"versionId":"pc","installId":"i","withoutMods":true}})",
       {RequestKind::launch, LaunchArgs{"pc", "i", std::nullopt, std::nullopt, std::nullopt, true, false}}},
      {R"({"name":"game.compatibility","args":{"versionId":"pc","installId":"i","mode":"vanilla"}})",
       {RequestKind::compatibility,
        CompatibilityArgs{"pc", "i", CompatibilityMode::vanilla, std::nullopt, false}}},
      {R"({"name":"game.setlaunchoptions","args":{"versionId":"pc","installId":"i","modsEnabled":false}})",
       {RequestKind::set_launch_options, SetLaunchOptions{"pc", "i", std::nullopt, std::nullopt, false}}},
  };
  for (const auto& c : cases) {
    auto read = read_game_block_request(parsed(c.text));
    // Ends the test at the first form that does not read, because the next line dereferences the
    // result. A mere mismatch there lets the later cases run.
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

// Matching is exact: a different letter case, a trailing blank, an unknown key or a wrong JSON
// type is enough to refuse a request. Nothing is converted, so the string "true" does not pass for
// the boolean.
TEST(GameRequestForms, RefusedForms) {
  // Leaving a key out is not the same as sending null: game.launch and game.compatibility are
  // accepted without scope and launchOptions, yet refused when these are null. Position is
  // stricter than key for nullable fields: ["/g"] is refused for game.pickdirectory, while
  // host.inspect-directory takes an object with directory alone.
  const std::vector<const char*> cases{
      R"({"name":"game.state"})",                                       // args missing
      R"({"name":"game.state","args":null})",                           // null args
      R"(["game.state"])",                                              // one element
      R"(["game.state",[],null])",                                      // third element
      R"({"name":"game.state","args":{},"extra":1})",                   // third key
      R"({"name":"Game.State","args":{}})",                             // case differs
      R"({"name":"game.state ","args":{}})",                            // trailing blank
      R"([{"host.rescan":null},[]])",                                   // object name in the array form
      R"({"name":{"host.rescan":null,"game.state":null},"args":{}})",   // two keys
      R"({"name":{"host.rescan":1},"args":{}})",                        // value not null
      R"({"name":"game.state","args":{"x":1}})",                        // key in Empty
      R"({"name":"game.selectversion","args":{"versionId":1}})",        // number for a string
      R"({"name":"game.selectversion","args":{"versionId":"pc","x":1}})",
      R"({"name":"game.launch","args":{"versionId":"pc","installId":"i","scope":null}})",
      R"({"name":"game.launch","args":{"versionId":"pc","installId":"i","revision":7}})",
      R"({"name":"game.close","args":{"sessionId":"s","forceOnly":"true"}})",
      R"({"name":"game.pickdirectory","args":["/g"]})",                 // nullable element missing
      R"({"name":"host.find-directory","args":{"scanId":"s","automatic":true,"depth":"Deep"}})",
      R"({"name":"game.compatibility","args":{"versionId":"pc","installId":"i","mode":"vanilla","launchOptions":null}})",
      R"("game.state")",
      R"(null)",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(read_game_block_request(parsed(text)).has_value()) << text;
  }
}

// Two names can share one kind, so going from the kind back to a name loses the one that was sent:
// game.stop matches RequestKind::close, for which request_name gives game.close.
TEST(GameRequestForms, NameMatchingKnowsSeventeenNames) {
  EXPECT_EQ(*match_game_block_request_name("game.stop"), RequestKind::close);
  EXPECT_EQ(*match_game_block_request_name("host.stop-target"), RequestKind::stop_target);
  auto unknown = match_game_block_request_name("game.open");
  ASSERT_FALSE(unknown.has_value());
  // The error text lists known names. This fragment pins the backticks, the separators and the
  // order of three neighbours, so a name inserted between them breaks the test.
  EXPECT_NE(unknown.error().find("`game.close`, `game.stop`, `host.close-status`"), std::string::npos);
  EXPECT_EQ(request_name(RequestKind::close), "game.close");
}

TEST(FolderSettingsForms, ReadAndRefused) {
  auto empty = read_folder_settings_value(parsed("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, Settings{});
  EXPECT_EQ(*read_folder_settings_value(parsed("[]")), Settings{});

  auto full = read_folder_settings_value(
      parsed(R"({"selectedVersionId":"pc","current":{"directory":"/g","versionId":null},"remembered":{"b":"/b","a":"/a"}})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->selected_version_id, "pc");
  ASSERT_TRUE(full->current.has_value());
  EXPECT_EQ(full->current->directory, "/g");
  EXPECT_FALSE(full->current->version_id.has_value());
  // The input gives b before a, so finding a first shows that remembered iterates in key order,
  // not input order.
  EXPECT_EQ(full->remembered.begin()->first, "a");

  // Null stands for absent in selectedVersionId and current, but not in remembered, whose null is
  // among the refused values below.
  auto nulls = read_folder_settings_value(parsed(R"({"selectedVersionId":null,"current":null})"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->current.has_value());

  // A current folder needs its directory, so a versionId alone is refused. Unknown keys are
  // refused both at the top level and inside current.
  for (const char* text : {R"({"other":1})", R"({"current":{"directory":"/g","x":1}})", R"({"remembered":{"a":null}})",
                           R"({"remembered":null})", R"({"current":{"versionId":"pc"}})", R"(null)", R"("x")"}) {
    EXPECT_FALSE(read_folder_settings_value(parsed(text)).has_value()) << text;
  }
}

TEST(BuiltinGta6Description, StableSortedCompactAndValid) {
  const auto first = builtin_gta6_game_description();
  EXPECT_EQ(first, builtin_gta6_game_description());
  EXPECT_EQ(crypto::sha256_hex(first), crypto::sha256_hex(builtin_gta6_game_description()));
  // With keys sorted and no blanks written, the text has to open with dataSources and a colon
  // directly after it.
  EXPECT_TRUE(first.starts_with(R"({"dataSources":)")) << first.substr(0, 40);
  EXPECT_EQ(first.find('\n'), std::string::npos);
  EXPECT_NE(first.find("替身 A"), std::string::npos);
  auto description = content_rules::parse_and_validate_game_description(first);
  ASSERT_TRUE(description.has_value());
  // Ends the test on any other count, because the lines below index the versions by position.
  // Their order is thus part of what is checked.
  ASSERT_EQ(description->versions.size(), 3U);
  EXPECT_EQ(description->versions[0].versionId, "pc");
  EXPECT_EQ(description->versions[1].versionId, "fixture-a");
  EXPECT_EQ(description->versions[2].versionId, "fixture-b");
  EXPECT_EQ(description->versions[0].processNames.size(), 11U);
  EXPECT_EQ(description->versions[2].label, "替身 B");
}

}  // namespace
}  // namespace ridod::blocks::game

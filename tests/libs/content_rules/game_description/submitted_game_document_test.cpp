// A signed game.json checked whole: envelope, located reading of the
// description, its validation and its game key.
#include <gtest/gtest.h>

#include "../page_fixture.hpp"
#include "../test_signing.hpp"
#include "content_rules/submitted_documents.hpp"
#include "description_fixture.hpp"

namespace ridod::content_rules {
namespace {

using testing::fixture_text;
using testing::header_members;
using testing::TestSigner;

// Wraps a definition in a signed envelope and runs the complete check on it. The one signer
// supplies the key id in the header, the signature and the key information, so these agree and a
// test fails only over the contents it chose. GoogleTest builds a new fixture object, and with it
// a signer, for each test.
class SubmittedGameDocumentTest : public ::testing::Test {
protected:
  SubmissionResult<SubmittedGameDocument> check(const std::string& definition,
                                                std::string_view game_key = "lostark") const {
    // The definition is pasted in as raw text, so a test can pass any JSON, even an array.
    const std::string text =
        "{" + header_members("game-description", game_key, signer_.info().key_id) + ", \"definition\": " + definition + "}";
    return check_submitted_game_document(as_bytes(text), signer_.sign_file(text, "game.json"), signer_.info(), game_key);
  }
  // Replaces only the first occurrence, which is why the label edit lands in versions[0]. If the
  // text is not found, the expectation records it and replace then throws std::out_of_range, so a
  // changed fixture cannot go unnoticed.
  static std::string lostark_with(std::string_view from, std::string_view to) {
    std::string text = fixture_text("lostark");
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  }
  TestSigner signer_;
};

TEST_F(SubmittedGameDocumentTest, RealisticDescriptionPasses) {
  auto checked = check(fixture_text("lostark"));
  ASSERT_TRUE(checked.has_value()) << checked.error().path << ": " << checked.error().message;
  EXPECT_EQ(checked->description.gameKey, "lostark");
  EXPECT_EQ(checked->description.versions.size(), 2u);
  EXPECT_EQ(checked->header.game_key, "lostark");
}

TEST_F(SubmittedGameDocumentTest, FailuresNameTheirPlace) {
  // Paths from the reader carry indexes, as in versions[0].label, while those from validation do
  // not, as in versions.processNames. In the last case lostArk is a well-formed key, so it gets
  // through validation and fails only against the outer lostark.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {lostark_with("\"seq\": 7,", ""), "game.json.definition", "missing field `seq`"},
      {lostark_with("\"label\": \"客户端\"", "\"label\": 5"), "game.json.definition.versions[0].label",
       "invalid type: integer `5`, expected a string"},
      {lostark_with("\"regionHint\": \"global\"", "\"regionHint\": \"global\", \"hive\": \"HKCU\""),
       "game.json.definition.versions[0].findRules", "findRules row 1: unknownField"},
      {lostark_with("\"schema\": 1", "\"schema\": 2"), "game.json.definition.schema", "须为 1"},
      {lostark_with("\"processNames\": [\"LOSTARK.exe\"]", "\"processNames\": [\"bin/LOSTARK.exe\"]"),
       "game.json.definition.versions.processNames", "值或本地引用不符合游戏说明规则"},
      {lostark_with("\"gameKey\": \"lostark\"", "\"gameKey\": \"lostArk\""), "game.json.definition.gameKey",
       "与外层的游戏键不符"},
  };
  for (const auto& [definition, path, message] : cases) {
    SCOPED_TRACE(path + " " + message);
    auto checked = check(definition);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), SubmissionFieldError(path, message));
  }
}

TEST_F(SubmittedGameDocumentTest, EnvelopeComesFirst) {
  // An empty array is read as a list of fields by position, hence the complaint about length 0
  // where 13 are expected.
  auto checked = check("[]", "lostark");
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().path, "game.json.definition");
  EXPECT_EQ(checked.error().message, "invalid length 0, expected struct GameDescription with 13 elements");

  // Written out by hand because check always adds a definition. The shortened text gets its own
  // signature, so the missing member is what is reported.
  const std::string text = "{" + header_members("game-description", "lostark", signer_.info().key_id) + "}";
  auto missing = check_submitted_game_document(as_bytes(text), signer_.sign_file(text, "game.json"), signer_.info(), "lostark");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), SubmissionFieldError("game.json.definition", "缺少游戏说明"));
}

}  // namespace
}  // namespace ridod::content_rules

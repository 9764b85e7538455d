/*
 * Tests the JSON side of a release in layers. check_signed_header works on plain text with no
 * signature, while check_mods_library_document and check_submitted_game_envelope take bytes
 * together with a signature. The last tests cover the strict and lenient JSON readers and the text
 * form of error paths. The helpers assemble JSON as text, so a case can hold repeated keys, wrong
 * types or missing members.
 */
#include <gtest/gtest.h>

#include "content_rules/json_documents.hpp"
#include "content_rules/page_manifest.hpp"
#include "content_rules/release_files.hpp"
#include "content_rules/submitted_documents.hpp"
#include "page_fixture.hpp"

namespace ridod::content_rules {
namespace {

using testing::header_members;
using testing::TestSigner;

// SignedHeader reads an empty message as any wording. The library test compares path and message
// exactly, so its cases must fill in both.
struct ErrorCase {
  const char* what;
  std::string text;
  std::string path;
  std::string message;
};

// Values are pasted in as raw JSON, so a string brings its own quotes and a value may carry
// further members, as the repeated nested key case does with its x object. An empty replace_key
// matches no member and gives the valid header.
std::string header_with(std::string_view replace_key, std::string_view value, std::string_view key_id) {
  // The seven members with one value replaced (or the key left out when
  // `value` is empty).
  std::vector<std::pair<std::string, std::string>> members = {
      {"schema", "1"}, {"type", "\"game-description\""}, {"gameKey", "\"lostark\""}, {"version", "\"1.0.0\""},
      {"seq", "7"},    {"keyId", "\"" + std::string(key_id) + "\""}, {"minLanternhallVersion", "\"2.10.0\""}};
  std::string out;
  for (const auto& [key, member_value] : members) {
    std::string v = key == replace_key ? std::string(value) : member_value;
    if (v.empty()) continue;
    // Tests the output rather than the position, so leaving out the first member does not produce
    // a leading comma.
    if (!out.empty()) out += ", ";
    out += "\"" + key + "\": " + v;
  }
  return "{" + out + "}";
}

TEST(SignedHeader, AcceptsAValidHeaderAndReturnsTheBody) {
  TestSigner signer;
  const auto id = signer.info().key_id;
  const std::string text = "{" + header_members("game-description", "lostark", id) + R"(, "definition": {"a": 1}})";
  const auto result = check_signed_header(text, "game.json", delivery_game_description, "lostark", id);
  ASSERT_TRUE(result.has_value()) << result.error().path << " " << result.error().message;
  EXPECT_EQ(result->header.version, "1.0.0");
  // The header members are taken out of the body, which leaves just definition.
  EXPECT_EQ(result->body.size(), 1u);
  EXPECT_TRUE(result->body.contains("definition"));
}

TEST(SignedHeader, RefusalsInRuleOrder) {
  TestSigner signer;
  const auto id = signer.info().key_id;
  // The case without type and seq lacks other members too, and type is the one reported. A
  // repeated key is refused even inside an object that is no header member. A schema of -1 already
  // fails to read as u64, while 2 is read and then fails the rule.
  const std::vector<ErrorCase> cases = {
      {"array root", "[1]", "game.json", "JSON 根必须是对象"},
      {"repeated key", R"({"schema": 1, "schema": 1})", "game.json", "重复字段 schema"},
      {"repeated nested key", header_with("version", R"("1.0.0", "x": {"a": 1, "a": 2})", id), "game.json",
       "重复字段 a"},
      {"missing type and seq", R"({"schema": 1, "gameKey": "lostark"})", "game.json.type", "缺少必填字段"},
      {"seq as text", header_with("seq", "\"7\"", id), "game.json.seq", "invalid type: string \"7\", expected u64"},
      {"negative schema", header_with("schema", "-1", id), "game.json.schema", "invalid value: integer `-1`, expected u64"},
      {"schema 2", header_with("schema", "2", id), "game.json.schema", "须为 1"},
      {"other kind", header_with("type", "\"page-package\"", id), "game.json.type", "交付种类与文件不符"},
      {"other game", header_with("gameKey", "\"poe1\"", id), "game.json.gameKey", "与登记的游戏键不符"},
      {"two-part version", header_with("version", "\"1.0\"", id), "game.json.version", "须为 SemVer"},
      {"seq 0", header_with("seq", "0", id), "game.json.seq", "须为正安全整数"},
      {"seq 2^53", header_with("seq", "9007199254740992", id), "game.json.seq", "须为正安全整数"},
      {"other key id", header_with("keyId", "\"0000000000000000\"", id), "game.json.keyId", "与验签公钥的钥匙号不符"},
      {"program version", header_with("minLanternhallVersion", "\"2\"", id), "game.json.minLanternhallVersion",
       "须为 SemVer"},
      {"trailing text", header_with("", "", id) + " x", "game.json", ""},
  };
  for (const auto& c : cases) {
    const auto result = check_signed_header(c.text, "game.json", delivery_game_description, "lostark", id);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().path, c.path) << c.what;
    // The trailing text case pins only the path.
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message) << c.what;
    }
  }
}

TEST(SignedHeader, BoundsAndKeyTexts) {
  TestSigner signer;
  const auto id = signer.info().key_id;
  std::string lower_id = id;
  for (char& c : lower_id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto check = [&](const std::string& text, std::string_view expected_game = "lostark") {
    return check_signed_header(text, "game.json", delivery_game_description, expected_game, id);
  };
  // 2^53 - 1 is the largest seq accepted; 2^53 is refused above.
  EXPECT_TRUE(check(header_with("seq", "9007199254740991", id)).has_value());
  EXPECT_TRUE(check(header_with("version", "\"1.2.3-rc.1+build.5\"", id)).has_value());
  // A key id made of digits alone is the same in lower case, and then there would be nothing to
  // refuse.
  if (lower_id != id) {
    const auto lower = check(header_with("keyId", "\"" + lower_id + "\"", id));
    ASSERT_FALSE(lower.has_value());
    EXPECT_EQ(lower.error().path, "game.json.keyId");
  }
  // Document and caller agree on the key here, so the refusal shows that the form of the key is
  // checked as well as its equality.
  const auto spaced = check(header_with("gameKey", "\"lost ark\"", id), "lost ark");
  ASSERT_FALSE(spaced.has_value());
  EXPECT_EQ(spaced.error(), SubmissionFieldError("game.json.gameKey", "与登记的游戏键不符"));
  // A different game passes once both sides name it, so the accepted key is not tied to lostark.
  EXPECT_TRUE(check(header_with("gameKey", "\"poe2\"", id), "poe2").has_value());
}

class LibraryDocumentTest : public ::testing::Test {
protected:
  // Builds the document from raw JSON values, leaving out a member whose value is empty. With
  // items = 2 the generated list holds the ids 0 and 1; replacing the items member overrides that
  // list and makes the count irrelevant.
  std::string library(std::string_view replace_key, std::string_view value, std::size_t items = 2) const {
    std::string list = "[";
    for (std::size_t i = 0; i < items; ++i) list += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + "}";
    list += "]";
    std::vector<std::pair<std::string, std::string>> members = {
        {"kind", "\"ridod.mods-library\""}, {"schema", "1"}, {"game", "\"lostark\""},
        {"seq", "12"}, {"issuedAt", "\"2026-10-11T08:00:00+08:00\""}, {"items", list}};
    std::string out;
    for (const auto& [key, member_value] : members) {
      std::string v = key == replace_key ? std::string(value) : member_value;
      if (v.empty()) continue;
      if (!out.empty()) out += ", ";
      out += "\"" + key + "\": " + v;
    }
    // extra is not one of the members above, so the loop never places it and it is appended here.
    if (replace_key == "extra") out += ", \"extra\": " + std::string(value);
    return "{" + out + "}";
  }

  // Signs whatever text it is given, so a malformed document still passes the signature step and
  // is refused for its content.
  SubmissionResult<VerifiedLibrary> check(const std::string& text, std::uint64_t expected_seq = 12) const {
    return check_mods_library_document(as_bytes(text), signer_.sign_file(text, "library.json"), signer_.info(),
                                       "lostark", expected_seq);
  }

  TestSigner signer_;
};

TEST_F(LibraryDocumentTest, AcceptsAValidLibrary) {
  // A list of exactly the maximum length is accepted; the 1001-item case below is refused.
  const auto result = check(library("", "", max_library_items));
  ASSERT_TRUE(result.has_value()) << result.error().path << " " << result.error().message;
  EXPECT_EQ(result->items.size(), max_library_items);
  EXPECT_EQ(result->seq, 12u);
}

TEST_F(LibraryDocumentTest, Refusals) {
  // Type errors and unknown fields point at the field. A wrong kind or schema number shares one
  // message, as does a wrong game or seq, and these point at the document as a whole. The seq of
  // 11 is refused because check expects 12 unless told otherwise.
  const std::vector<ErrorCase> cases = {
      {"array root", "[]", "library.json", "JSON 根必须是对象"},
      {"repeated key", R"({"kind": "a", "kind": "b"})", "library.json", "重复字段 kind"},
      {"schema as text", library("schema", "\"1\""), "library.json.schema", "invalid type: string \"1\", expected u64"},
      {"unknown key", library("extra", "1"), "library.json.extra",
       "unknown field `extra`, expected one of `kind`, `schema`, `game`, `seq`, `issuedAt`, `items`"},
      {"missing items", library("items", ""), "library.json", "missing field `items`"},
      {"items not a list", library("items", "{}"), "library.json.items", "invalid type: map, expected a sequence"},
      {"other kind", library("kind", "\"ridod.mods-catalog\""), "library.json", "目录类型或 schema 不符"},
      {"schema 2", library("schema", "2"), "library.json", "目录类型或 schema 不符"},
      {"other game", library("game", "\"poe1\""), "library.json", "游戏键或序号与获准引用不符"},
      {"older seq", library("seq", "11"), "library.json", "游戏键或序号与获准引用不符"},
      {"date only", library("issuedAt", "\"2026-10-11\""), "library.json.issuedAt", "须为 RFC 3339 时间"},
      {"1001 items", library("", "", 1001), "library.json.items", "目录条目不能超过 1000 项"},
  };
  for (const auto& c : cases) {
    const auto result = check(c.text);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), SubmissionFieldError(c.path, c.message)) << c.what;
  }
}

TEST_F(LibraryDocumentTest, ExpectedSequenceMustBeASafePositiveInteger) {
  // Both sides say 0, so they are equal and the refusal must come from the rule that the number is
  // positive.
  const auto zero = check(library("seq", "0"), 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message, "游戏键或序号与获准引用不符");
}

TEST_F(LibraryDocumentTest, SignatureComesFirst) {
  const std::string text = "not even json";
  // Two faults at once: the text is no JSON and the signature names game.json. The .minisig path
  // shows that the signature is looked at first.
  const auto result =
      check_mods_library_document(as_bytes(text), signer_.sign_file(text, "game.json"), signer_.info(), "lostark", 12);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().path, "library.json.minisig");
}

class GameEnvelopeTest : public ::testing::Test {
protected:
  // members is pasted straight after the header members, so it has to begin with a comma.
  SubmissionResult<SubmittedGameEnvelope> check(const std::string& members) const {
    const std::string text = "{" + header_members("game-description", "lostark", signer_.info().key_id) + members + "}";
    return check_submitted_game_envelope(as_bytes(text), signer_.sign_file(text, "game.json"), signer_.info(),
                                         "lostark");
  }
  TestSigner signer_;
};

TEST_F(GameEnvelopeTest, DefinitionAndNothingElse) {
  // This tiny definition is accepted, so the check does not demand a complete game description at
  // this stage.
  const auto ok_result = check(R"(, "definition": {"schema": 1})");
  ASSERT_TRUE(ok_result.has_value());
  EXPECT_TRUE(ok_result->definition.is_object());

  // other is unregistered as well, but the missing definition is reported first.
  const auto missing = check(R"(, "other": 1)");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), SubmissionFieldError("game.json.definition", "缺少游戏说明"));

  // b comes before a in the text, yet a is named: unregistered fields are reported in key order.
  const auto extra = check(R"(, "definition": {}, "b": 1, "a": 2)");
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error(), SubmissionFieldError("game.json.a", "未登记的字段"));
}

TEST(JsonDocuments, StrictAndLenientReaders) {
  // The lenient reader keeps the last of two equal keys, so the result is 2. The strict reader
  // refuses the repeat, in nested objects too.
  EXPECT_EQ(parse_json_value_bytes(R"({"a": 1, "a": 2})")->as_object().find("a")->as_unsigned(), 2u);
  EXPECT_EQ(parse_json_strict_bytes(R"({"a": {"b": 1, "b": 2}})").error(), "重复字段 b");
  EXPECT_TRUE(parse_json_strict_bytes(" [1, {\"a\": 1}] \n").has_value());
  EXPECT_FALSE(parse_json_strict_bytes("1 2").has_value());
  // 127 nested arrays are accepted by both readers and 128 by neither. The brackets are balanced,
  // so the depth is the sole fault.
  std::string deep_ok(127, '[');
  deep_ok += std::string(127, ']');
  std::string too_deep(128, '[');
  too_deep += std::string(128, ']');
  EXPECT_TRUE(parse_json_strict_bytes(deep_ok).has_value());
  EXPECT_FALSE(parse_json_strict_bytes(too_deep).has_value());
  EXPECT_TRUE(parse_json_value_bytes(deep_ok).has_value());
  EXPECT_FALSE(parse_json_value_bytes(too_deep).has_value());
}

TEST(JsonDocuments, ErrorPathText) {
  using K = JsonPathSegment::Kind;
  // An empty path stands for the document root and is written as a dot. join_error_path drops that
  // dot, so a root error in library.json is reported as plain library.json.
  EXPECT_EQ(format_json_error_path({}), ".");
  EXPECT_EQ(format_json_error_path({{K::field, 0, "files"}, {K::index, 2, ""}, {K::field, 0, "sha256"}}),
            "files[2].sha256");
  // An index attaches without a dot, even at the start, and an unknown segment prints as a
  // question mark.
  EXPECT_EQ(format_json_error_path({{K::index, 0, ""}, {K::unknown, 0, ""}, {K::key, 0, "theme"}}), "[0].?.theme");
  EXPECT_EQ(join_error_path("page.zip/manifest.json", "files[2].size"), "page.zip/manifest.json.files[2].size");
  EXPECT_EQ(join_error_path("library.json", "."), "library.json");
}

}  // namespace
}  // namespace ridod::content_rules

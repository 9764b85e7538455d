/*
 * Feeds JSON to the readers of the transfer records and compares either the record that comes back
 * or the start of the error text. Request tables run along two paths, straight from text and
 * through a parsed json::Value, and both have to give the same outcome. Records are also written
 * and read back, so a change to a writer needs its reader changed with it. The expected messages
 * are literal, so rewording one in a reader breaks its row here.
 */
#include <gtest/gtest.h>

#include <string>

#include "games/request_records.hpp"

namespace ridod::transfer {
namespace {

// A case succeeds when `error` is empty; otherwise the reader's text must
// begin with `error`.
struct Case {
  std::string text;
  std::string error;
};

// The template parameter is deduced from the result, so one helper serves Request, Accepted,
// KeyChange and SavedKey alike. It must return void because a fatal gtest assertion leaves the
// function with a bare return.
template <class T>
void expect_refused(const json::JsonResult<T>& result, const std::string& error, const std::string& text) {
  // Stops before `error()` is asked of a result that holds a record. The return leaves only this
  // helper, so the caller's loop goes on with its next case.
  ASSERT_FALSE(result) << text;
  EXPECT_EQ(result.error().display().substr(0, error.size()), error) << text << " -> " << result.error().display();
}

// The defaults stand for keys left out of the JSON. For `items`, nullopt (key absent or null)
// differs from an empty set (an empty array), so tests must pass `ItemIdSet{}` when they mean the
// latter.
Request make_request(std::string install_id, Intent intent, std::optional<ItemIdSet> items = std::nullopt,
                     std::vector<Choice> choices = {}, std::optional<std::string> operation = std::nullopt) {
  return Request{std::move(install_id), intent, std::move(items), std::move(choices), std::move(operation)};
}

TEST(RequestRecord, ReadsFromTextAndFromValueAlike) {
  struct Good {
    std::string text;
    Request expected;
  };
  // The rows fix what is normalised and what is kept. Item ids form a set, so ["b","a","b"] equals
  // {"a","b"}, while choices keep their order and repeats, with "c1" appearing twice. Spaces in "
  // g1 " stay. An intent may be a plain name or an object with that one name mapped to null, and a
  // record may be an array with its fields in declared order.
  const Good goods[] = {
      {R"({"installId":"g1","intent":"install"})", make_request("g1", Intent::install)},
      {R"({"intent":"enable","installId":"g1","itemIds":["b","a","b"]})",
       make_request("g1", Intent::enable, ItemIdSet{"a", "b"})},
      {R"({"installId":"g1","intent":"disable","itemIds":[]})", make_request("g1", Intent::disable, ItemIdSet{})},
      {R"({"installId":"g1","intent":"disable","itemIds":null,"operationId":null})",
       make_request("g1", Intent::disable)},
      {R"({"installId":"g1","intent":{"restore":null},"operationId":"op-7"})",
       make_request("g1", Intent::restore, std::nullopt, {}, "op-7")},
      {R"({"installId":" g1 ","intent":"install","choices":[{"conflictId":"c1","keepItemId":"a"},)"
       R"({"conflictId":"c2"},{"conflictId":"c1","keepItemId":null},["c3","z"]]})",
       make_request(" g1 ", Intent::install, std::nullopt,
                    {{"c1", "a"}, {"c2", std::nullopt}, {"c1", std::nullopt}, {"c3", "z"}})},
      {R"(["g1","enable",null,[],null])", make_request("g1", Intent::enable)},
      {R"(["g1","enable",["x"],[["c","k"]],"op"])",
       make_request("g1", Intent::enable, ItemIdSet{"x"}, {{"c", "k"}}, "op")},
  };
  for (const Good& g : goods) {
    SCOPED_TRACE(g.text);
    auto from_text = json::from_text<Request>(g.text);
    ASSERT_TRUE(from_text) << from_text.error().display();
    EXPECT_EQ(*from_text, g.expected);
    // The second path parses to a generic value first, so any rule kept only in the text reader
    // would show up as a difference here.
    auto value = json::from_text<json::Value>(g.text);
    ASSERT_TRUE(value);
    auto from_value = json::from_value<Request>(*value);
    ASSERT_TRUE(from_value) << from_value.error().display();
    EXPECT_EQ(*from_value, g.expected);
  }
}

TEST(RequestRecord, Refusals) {
  // Null is accepted for itemIds and operationId but refused for choices, which may only be left
  // out. The length in an array error is not simply the array's size: three elements and four
  // elements both report 4, because an absent choices is passed over and the fifth element is the
  // one found lacking. With one element the report is 1, as intent has no default.
  const Case cases[] = {
      {R"({"installId":"g1","intent":"install","choices":null})", "invalid type: null, expected a sequence"},
      {R"({"installId":"g1","intent":"Install"})",
       "unknown variant `Install`, expected one of `install`, `restore`, `enable`, `disable`"},
      {R"({"installId":"g1","intent":{"restore":1}})", "invalid type"},
      {R"({"installId":"g1","intent":"install","modRevision":3})",
       "unknown field `modRevision`, expected one of `installId`, `intent`, `itemIds`, `choices`, `operationId`"},
      {R"({"installId":5,"intent":"install"})", "invalid type: integer `5`, expected a string"},
      {R"({"installId":null,"intent":"install"})", "invalid type: null, expected a string"},
      {R"({"intent":"install"})", "missing field `installId`"},
      {R"({})", "missing field `installId`"},
      {R"({"installId":"g1"})", "missing field `intent`"},
      {R"({"installId":"g1","intent":"install","itemIds":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"installId":"g1","intent":"install","choices":[{"conflictId":"c","other":1}]})",
       "unknown field `other`, expected `conflictId` or `keepItemId`"},
      {R"({"installId":"g1","intent":"install","choices":[{"keepItemId":"a"}]})", "missing field `conflictId`"},
      {R"({"installId":"g1","intent":"install","choices":[["c"]]})",
       "invalid length 1, expected struct Choice with 2 elements"},
      {R"(["g1","enable",null])", "invalid length 4, expected struct Request with 5 elements"},
      {R"(["g1","enable",null,[]])", "invalid length 4, expected struct Request with 5 elements"},
      {R"(["g1"])", "invalid length 1, expected struct Request with 5 elements"},
      {R"("g1")", "invalid type: string \"g1\", expected struct Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_refused(json::from_text<Request>(c.text), c.error, c.text);
    auto value = json::from_text<json::Value>(c.text);
    // Each row has to be well-formed JSON, so that what is refused is its shape and not its
    // syntax.
    ASSERT_TRUE(value);
    expect_refused(json::from_value<Request>(*value), c.error, c.text);
  }
}

// The two paths notice a second name at different moments and so word the refusal differently,
// which is why this case is kept out of the shared table.
TEST(RequestRecord, IntentObjectWithTwoNamesIsRefused) {
  const std::string text = R"({"installId":"g1","intent":{"restore":null,"enable":null}})";
  auto from_text = json::from_text<Request>(text);
  ASSERT_FALSE(from_text);
  // Columns count from 1: the first `null` fills 39 to 42 and the comma follows at 43, so the
  // position is that of the last character before the unexpected comma.
  EXPECT_EQ(from_text.error().display(), "expected value at line 1 column 42");
  auto from_value = json::from_value<Request>(*json::from_text<json::Value>(text));
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().display(), "invalid value: map, expected map with a single key");
}

// A first occurrence holding null still counts as seen. A reader that tracked repeats by testing
// whether the optional is filled would wrongly let the second key through.
TEST(RequestRecord, RepeatedKeyInTextIsRefusedEvenAfterNull) {
  const std::string text = R"({"installId":"g1","intent":"install","operationId":null,"operationId":"x"})";
  auto read = json::from_text<Request>(text);
  ASSERT_FALSE(read);
  // The second `"operationId"` spans columns 57 to 69, so the error is raised once the key is read
  // and before its value.
  EXPECT_EQ(read.error().display(), "duplicate field `operationId` at line 1 column 69");
}

TEST(RequestRecord, WrittenFormReadsBack) {
  const Request request =
      make_request("g1", Intent::restore, ItemIdSet{"b", "a"}, {{"c", std::nullopt}, {"d", "e"}}, std::nullopt);
  const auto text = json::to_json_text(request);
  ASSERT_TRUE(text);
  // Absent optionals are written as null instead of being dropped, and the set given as {"b","a"}
  // comes out sorted, so equal requests give equal text.
  EXPECT_EQ(*text, R"({"installId":"g1","intent":"restore","itemIds":["a","b"],)"
                   R"("choices":[{"conflictId":"c","keepItemId":null},{"conflictId":"d","keepItemId":"e"}],)"
                   R"("operationId":null})");
  EXPECT_EQ(*json::from_text<Request>(*text), request);
}

// An approval written by its own writer, used whole inside `Accepted`.
Approval sample_approval() {
  Approval approval;
  approval.plan_id = "0123456789abcdef0123456789abcdef";
  approval.fingerprint = "registration/abc";
  approval.expires_at = payload::UtcTime{1714552200, 0};
  return approval;
}

// `Accepted` ignores unknown keys at its own level, such as "note" and "z", but the request inside
// it stays strict and still refuses `modRevision`.
TEST(AcceptedRecord, ReadsAndRefuses) {
  const std::string approval = *json::to_json_text(sample_approval());
  const std::string request = R"({"installId":"g1","intent":"enable","itemIds":["x"]})";
  const Accepted expected{make_request("g1", Intent::enable, ItemIdSet{"x"}), sample_approval()};

  // Each element is a std::string concatenation, so the braces deduce one initializer_list, which
  // lives until the loop ends.
  for (const std::string& text :
       {R"({"request":)" + request + R"(,"approval":)" + approval + "}",
        R"({"note":{"a":[1,true,null]},"approval":)" + approval + R"(,"request":)" + request + R"(,"z":"y"})",
        "[" + request + "," + approval + "]"}) {
    SCOPED_TRACE(text);
    auto read = json::from_text<Accepted>(text);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, expected);
  }
  EXPECT_EQ(*json::from_text<Accepted>(*json::to_json_text(expected)), expected);

  // An ignored value must still parse: the broken array under "note" fails the read. When both
  // keys are absent, `request` is the one reported.
  const Case cases[] = {
      {R"({"note":[1,},"request":)" + request + R"(,"approval":)" + approval + "}", "expected value"},
      {R"({})", "missing field `request`"},
      {R"({"approval":)" + approval + "}", "missing field `request`"},
      {R"({"request":)" + request + "}", "missing field `approval`"},
      {R"({"request":)" + request + R"(,"request":)" + request + "}", "duplicate field `request`"},
      {R"({"request":{"installId":"g1","intent":"enable","modRevision":1},"approval":)" + approval + "}",
       "unknown field `modRevision`"},
      {"[" + request + "]", "invalid length 1, expected struct Accepted with 2 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_refused(json::from_text<Accepted>(c.text), c.error, c.text);
  }
}

TEST(KeyChangeRecord, ReadsValuesWhole) {
  struct Good {
    std::string text;
    KeyChange expected;
  };
  // For `from` and `to`, null and an absent key both read as nullopt, whereas false and [] are
  // values in their own right. The number 5 has to be held as an unsigned 64-bit integer to
  // compare equal.
  const Good goods[] = {
      {R"({"configId":"c","keyId":"k"})", {"c", "k", std::nullopt, std::nullopt}},
      {R"({"configId":"c","keyId":"k","from":null,"to":5})", {"c", "k", std::nullopt, json::Value(std::uint64_t{5})}},
      {R"({"to":{"a":[1,2]},"keyId":"k","configId":"c","from":"x"})",
       {"c", "k", json::Value(std::string("x")), *json::from_text<json::Value>(R"({"a":[1,2]})")}},
      {R"(["c","k",null,null])", {"c", "k", std::nullopt, std::nullopt}},
      {R"(["c","k",false,[]])", {"c", "k", json::Value(false), *json::from_text<json::Value>("[]")}},
  };
  for (const Good& g : goods) {
    SCOPED_TRACE(g.text);
    auto read = json::from_text<KeyChange>(g.text);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, g.expected);
    // Writing nullopt as null loses nothing here, because null reads back as nullopt.
    EXPECT_EQ(*json::from_text<KeyChange>(*json::to_json_text(*read)), g.expected);
  }
  EXPECT_EQ(*json::to_json_text(KeyChange{"c", "k", std::nullopt, json::Value(true)}),
            R"({"configId":"c","keyId":"k","from":null,"to":true})");
}

TEST(KeyChangeRecord, Refusals) {
  // The object form may omit `from` and `to`, but the array form needs its four elements, even if
  // they are null. Rows run on text alone, since the last one is not well-formed and could not
  // become a value first.
  const Case cases[] = {
      {R"({"configId":"c","keyId":"k","value":1})",
       "unknown field `value`, expected one of `configId`, `keyId`, `from`, `to`"},
      {R"({"ConfigId":"c","keyId":"k"})", "unknown field `ConfigId`"},
      {R"({"configId":"c","configId":"d","keyId":"k"})", "duplicate field `configId`"},
      {R"({"keyId":"k"})", "missing field `configId`"},
      {R"({"configId":"c"})", "missing field `keyId`"},
      {R"({"configId":null,"keyId":"k"})", "invalid type: null, expected a string"},
      {R"(["c","k"])", "invalid length 2, expected struct KeyChange with 4 elements"},
      {R"(["c","k",null])", "invalid length 3, expected struct KeyChange with 4 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct KeyChange"},
      {R"({"configId":"c","keyId":"k","to":[1,})", "expected value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_refused(json::from_text<KeyChange>(c.text), c.error, c.text);
  }
}

TEST(SavedKeyRecord, ReadsStrictly) {
  auto read = json::from_text<SavedKey>(R"({"name":"Width","value":"1920"})");
  ASSERT_TRUE(read) << read.error().display();
  // The extra parentheses keep the commas inside the braces from being taken as macro argument
  // separators.
  EXPECT_EQ(*read, (SavedKey{"Width", "1920"}));
  // Names are not trimmed and an empty value is accepted.
  EXPECT_EQ(*json::from_text<SavedKey>(R"([" Width ",""])"), (SavedKey{" Width ", ""}));
  EXPECT_EQ(*json::to_json_text(SavedKey{"a", "b"}), R"({"name":"a","value":"b"})");

  // Values are strings only: the number 1920 is refused, not converted to "1920".
  const Case cases[] = {
      {R"({"name":"Width"})", "missing field `value`"},
      {R"({"value":"1"})", "missing field `name`"},
      {R"({"name":"Width","value":1920})", "invalid type: integer `1920`, expected a string"},
      {R"({"name":"Width","value":null})", "invalid type: null, expected a string"},
      {R"({"name":"Width","value":"1920","note":""})", "unknown field `note`, expected `name` or `value`"},
      {R"({"name":"a","name":"b","value":"1"})", "duplicate field `name`"},
      {R"(["Width"])", "invalid length 1, expected struct SavedKey with 2 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_refused(json::from_text<SavedKey>(c.text), c.error, c.text);
  }
}

}  // namespace
}  // namespace ridod::transfer

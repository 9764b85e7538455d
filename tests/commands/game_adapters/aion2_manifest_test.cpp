// The Aion 2 manifest's records read from text: a listed key given twice
// refuses the reading, an unlisted key is skipped with its value however
// often it comes and whatever it holds, and a field of any JSON keeps the
// later of a key it repeats.
#include <gtest/gtest.h>

#include <string>

#include "commands/game_adapters/aion2_manifest.hpp"
#include "core/json/json.hpp"
#include "core/json/text_reader.hpp"

namespace ridod::game_adapters {
namespace {

enum class Reading { head, overwrite, loose };

struct Case {
  Reading reading;
  std::string text;
  const char* tree;  // the listed keys' tree as JSON text; nullptr: refused
};

const ManifestRecord& record_of(Reading reading) {
  switch (reading) {
    case Reading::head: return manifest_head_record();
    case Reading::overwrite: return overwrite_manifest_record();
    case Reading::loose: return loose_manifest_record();
  }
  return manifest_head_record();
}

std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto read = read_manifest_records(c.text, record_of(c.reading));
    if (c.tree == nullptr) {
      EXPECT_FALSE(read) << c.text << " gave " << (read ? json::to_text(*read) : "");
      continue;
    }
    ASSERT_TRUE(read) << c.text << ": " << read.error().message();
    json::TextReader expected(c.tree);
    const auto want = expected.value();
    ASSERT_TRUE(want) << c.tree;
    EXPECT_EQ(*read, *want) << c.text << " gave " << json::to_text(*read);
  }
}

TEST(Aion2ManifestRecords, OnlyAListedKeyGivenTwiceRefusesTheHead) {
  expect_cases({
      {Reading::head, R"({"schema":2,"mechanism":"overwrite-files"})", R"({"schema":2,"mechanism":"overwrite-files"})"},
      {Reading::head, R"({"schema":2,"schema":2,"mechanism":"overwrite-files"})", nullptr},
      {Reading::head, R"({"mechanism":null,"schema":2,"mechanism":"overwrite-files"})", nullptr},
      {Reading::head, R"({"comment":"a","schema":2,"comment":"b"})", R"({"schema":2})"},
      // The documents' keys are no keys of the head's.
      {Reading::head, R"({"files":[],"files":[1],"schema":3,"mechanism":"x"})", R"({"schema":3,"mechanism":"x"})"},
      {Reading::head, R"({"x":{"schema":1,"schema":2},"schema":1})", R"({"schema":1})"},
      {Reading::head, R"(["overwrite-files",2])", R"(["overwrite-files",2])"},
      {Reading::head, R"("text")", R"("text")"},
      {Reading::head, R"({"schema":2} x)", nullptr},
      {Reading::head, R"({"comment":[1,],"schema":2})", nullptr},
      {Reading::head, R"({"comment":)" + nested(10) + R"(,"schema":2})", R"({"schema":2})"},
      {Reading::head, R"({"comment":)" + nested(200) + R"(,"schema":2})", nullptr},
  });
}

TEST(Aion2ManifestRecords, TheOverwriteDocumentRefusesItsOwnListedKeysTwice) {
  expect_cases({
      {Reading::overwrite, R"({"schema":2,"schema":2,"files":[]})", R"({"files":[]})"},
      {Reading::overwrite, R"({"files":[],"files":[]})", nullptr},
      {Reading::overwrite, R"({"replacesPlatforms":["a"],"replacesPlatforms":["b"],"files":[]})", nullptr},
      {Reading::overwrite, R"({"files":[{"target":"a","note":1,"note":2,"payload":"p"}]})",
       R"({"files":[{"target":"a","payload":"p"}]})"},
      {Reading::overwrite, R"({"files":[{"target":"a"},{"target":"a","target":"b"}]})", nullptr},
      {Reading::overwrite, R"({"files":[{"replaces":null,"replaces":[]}]})", nullptr},
      // Inside a field of any JSON a repeated key keeps its later value.
      {Reading::overwrite, R"({"files":[{"replaces":[{"sha256":"x","sha256":"y"}]}]})",
       R"({"files":[{"replaces":[{"sha256":"y"}]}]})"},
      {Reading::overwrite, R"({"files":[{"sourceSha256":{"a":1,"a":2}}]})", R"({"files":[{"sourceSha256":{"a":2}}]})"},
      {Reading::overwrite, R"({"replacesPlatforms":{"a":1,"a":2},"files":[]})",
       R"({"replacesPlatforms":{"a":2},"files":[]})"},
      {Reading::overwrite, R"({"extra":{"files":1,"files":2},"files":[]})", R"({"files":[]})"},
      // Array forms: records by position, each element by its field's form.
      {Reading::overwrite, R"([[["t","p",1,"s",null,null]],["steam"]])", R"([[["t","p",1,"s",null,null]],["steam"]])"},
      {Reading::overwrite, R"([[{"target":"t","target":"u"}]])", nullptr},
      {Reading::overwrite, R"([[{"target":"t","x":1,"x":2}],null,7])", R"([[{"target":"t"}],null,7])"},
      {Reading::overwrite, R"({"files":{"target":"a","target":"b"}})", R"({"files":{"target":"b"}})"},
  });
}

TEST(Aion2ManifestRecords, TheLanguageDocumentRefusesItsOwnListedKeysTwice) {
  expect_cases({
      {Reading::loose, R"({"comment":1,"comment":2,"stub":{"hex":"00","size":1}})", R"({"stub":{"hex":"00","size":1}})"},
      {Reading::loose, R"({"stub":{"hex":"00","hex":"01"}})", nullptr},
      {Reading::loose, R"({"stub":{"hex":"00"},"stub":{"hex":"00"}})", nullptr},
      {Reading::loose, R"({"game":{"hex":1,"hex":2,"looseDatTemplate":"d"}})", R"({"game":{"looseDatTemplate":"d"}})"},
      {Reading::loose, R"({"game":["d","p"],"game":["d","p"]})", nullptr},
      {Reading::loose, R"({"locales":[{"id":"a","note":1,"note":2},{"id":"b"}]})",
       R"({"locales":[{"id":"a"},{"id":"b"}]})"},
      {Reading::loose, R"({"locales":[{"id":"a"},{"id":"b","id":"c"}]})", nullptr},
      {Reading::loose, R"({"locales":[["zh-TW","3","p","s",1,{"a":1,"a":2}]]})",
       R"({"locales":[["zh-TW","3","p","s",1,{"a":2}]]})"},
  });
}

}  // namespace
}  // namespace ridod::game_adapters

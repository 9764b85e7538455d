// The small record forms other features read.
#include "commands/feedback/other_records.hpp"
#include "commands/sessions/session_file.hpp"
#include "core/payload/config_payloads.hpp"
#include "games/argument_reply_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ridod::feedback {
namespace {

using sessions::AuthSessionState;
using sessions::read_session_record;
using payload::read_optional_saved_key;
using payload::SavedKey;

// The session reader skips a key it does not know and leaves an absent subject empty, but it
// refuses a missing epoch, a repeated key and an epoch written as 1.0.
TEST(OtherRecords, SessionAndFact) {
  auto session = read_session_record(R"({"epoch":2,"state":"signedIn","extra":1})");
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->epoch, 2u);
  EXPECT_FALSE(session->sub);
  EXPECT_FALSE(read_session_record(R"({"state":"signedOut"})"));
  EXPECT_FALSE(read_session_record(R"({"epoch":1,"epoch":2,"state":"signedOut"})"));
  EXPECT_FALSE(read_session_record(R"({"epoch":1.0,"state":"signedOut"})"));
  // The array form goes by position: epoch, state, subject. A null in the last place means no
  // subject.
  auto array = read_session_record(R"([1,"signedOut",null])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->state, "signedOut");

  auto fact = read_localization_fact(R"({"state":"stale"})");
  ASSERT_TRUE(fact);
  EXPECT_EQ(fact->state, FactDriftState::stale);
  EXPECT_FALSE(fact->value);
  // State names are matched by case, and the error must list the accepted ones.
  auto capital = read_localization_fact(R"({"state":"Stale"})");
  ASSERT_FALSE(capital);
  EXPECT_NE(capital.error().find("`ok`, `unknown`, `stale`"), std::string::npos) << capital.error();
}

// These readers answer on two levels: the result says whether the text could be read, the optional
// inside it whether there is a record. The text null is therefore a successful read without a
// record, while an empty object is a failure.
TEST(OtherRecords, NullableRecordsAndDirectoryIds) {
  EXPECT_EQ(read_size_sha256_record("null").value(), std::nullopt);
  EXPECT_FALSE(read_size_sha256_record("{}"));
  EXPECT_EQ(read_size_sha256_record("[3,\"ab\"]").value()->size, 3u);
  // Unlike the session reader, this one refuses a key it does not know.
  EXPECT_FALSE(read_size_sha256_record(R"({"size":1,"sha256":"a","x":1})"));
  EXPECT_EQ(read_optional_saved_key("null").value(), std::nullopt);
  EXPECT_FALSE(read_optional_saved_key(R"({"name":"n","value":"v","x":1})"));
  EXPECT_EQ(read_optional_saved_key(R"({"name":"n","value":"v"})").value()->value, "v");
  EXPECT_EQ(read_directory_id("[1,2,3]").value(), (DirectoryId{1, 2, 3}));
  EXPECT_FALSE(read_directory_id("[1,2,4294967296]"));
  EXPECT_FALSE(read_directory_id("[1,2]"));
  EXPECT_FALSE(read_directory_id("[1,2,3,4]"));
  EXPECT_FALSE(read_directory_id(R"({"a":1})"));
  EXPECT_EQ(read_optional_directory_id("null").value(), std::nullopt);
}

}  // namespace
}  // namespace ridod::feedback

namespace ridod::feedback {
namespace {

// Each reader over the same kinds of text: the object form, the array form,
// a listed key twice, an integer with a fraction or an exponent, null, a
// required key missing, an unknown key.
struct SessionCase {
  // Given to SCOPED_TRACE, so that a failed check names its row.
  const char* name;
  const char* text;
  std::optional<AuthSessionState> want;  // none: the read fails
};

// The two forms differ over the subject: an object may leave it out, but an array must hold its
// place with null, so [3,"signedOut"] fails. The epoch reaches 18446744073709551615, which is 2^64
// - 1, and must be written as a plain integer: 1e2 is refused although it equals 100.
TEST(RecordReaders, SessionTable) {
  const SessionCase cases[] = {
      {"object", R"({"sub":"u1","state":"signedIn","epoch":7})", AuthSessionState{7, "signedIn", "u1"}},
      {"array", R"([3,"signedOut",null])", AuthSessionState{3, "signedOut", std::nullopt}},
      {"array with a subject", R"([18446744073709551615,"signedIn","u"])",
       AuthSessionState{18446744073709551615u, "signedIn", "u"}},
      {"array short of the subject", R"([3,"signedOut"])", std::nullopt},
      {"key twice", R"({"epoch":1,"state":"signedIn","state":"signedOut"})", std::nullopt},
      {"fraction", R"({"epoch":1.5,"state":"signedIn"})", std::nullopt},
      {"exponent", R"({"epoch":1e2,"state":"signedIn"})", std::nullopt},
      {"negative epoch", R"({"epoch":-1,"state":"signedIn"})", std::nullopt},
      {"null", "null", std::nullopt},
      {"missing epoch", R"({"state":"signedIn"})", std::nullopt},
      {"missing state", R"({"epoch":1})", std::nullopt},
      {"missing subject", R"({"epoch":1,"state":"signedOut"})", AuthSessionState{1, "signedOut", std::nullopt}},
      {"unknown key skipped", R"({"epoch":1,"state":"signedIn","sub":"s","more":{"a":[1]}})",
       AuthSessionState{1, "signedIn", "s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_session_record(c.text);
    // An ASSERT, because the lines below look inside the result. A mismatch here ends the whole
    // table, whereas a failed EXPECT lets the later rows run.
    ASSERT_EQ(read.has_value(), c.want.has_value()) << (read ? std::string("read") : read.error());
    if (!c.want) continue;
    EXPECT_EQ(read->epoch, c.want->epoch);
    EXPECT_EQ(read->state, c.want->state);
    EXPECT_EQ(read->sub, c.want->sub);
  }
}

struct FactCase {
  const char* name;
  const char* text;
  // None means that the read must fail. A bare null belongs there too, since this reader has no
  // "no record" outcome.
  std::optional<FactRecord> want;
};

// The array order is value, source, verifiedAt, state, the same as the initializers of FactRecord.
// State is the only required part and comes last, so an array of three nulls is too short. The
// state may be a plain name or an object with that name as its one key and null as its value. A
// number is not turned into text for value.
TEST(RecordReaders, FactTable) {
  const FactCase cases[] = {
      {"object", R"({"state":"ok","verifiedAt":"2026-01-02T03:04:05Z","source":"registry","value":"kr"})",
       FactRecord{"kr", "registry", "2026-01-02T03:04:05Z", FactDriftState::ok}},
      {"array", R"(["D:\\Game",null,null,"stale"])", FactRecord{"D:\\Game", std::nullopt, std::nullopt,
                                                                 FactDriftState::stale}},
      {"array short of the state", R"([null,null,null])", std::nullopt},
      {"state as a one-key object", R"({"state":{"unknown":null}})",
       FactRecord{std::nullopt, std::nullopt, std::nullopt, FactDriftState::unknown}},
      {"key twice", R"({"state":"ok","value":"a","value":"b"})", std::nullopt},
      {"number as the value", R"({"state":"ok","value":1.0})", std::nullopt},
      {"null", "null", std::nullopt},
      {"missing state", R"({"value":"a"})", std::nullopt},
      {"state only", R"({"state":"unknown"})",
       FactRecord{std::nullopt, std::nullopt, std::nullopt, FactDriftState::unknown}},
      {"unknown key skipped", R"({"state":"ok","checkedBy":7})",
       FactRecord{std::nullopt, std::nullopt, std::nullopt, FactDriftState::ok}},
      {"other state name", R"({"state":"fresh"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_localization_fact(c.text);
    ASSERT_EQ(read.has_value(), c.want.has_value()) << (read ? std::string("read") : read.error());
    if (!c.want) continue;
    EXPECT_EQ(read->value, c.want->value);
    EXPECT_EQ(read->source, c.want->source);
    EXPECT_EQ(read->verified_at, c.want->verified_at);
    EXPECT_EQ(read->state, c.want->state);
  }
  // The wrong case is refused in the plain form and in the one-key form alike, and each error must
  // show all three accepted names.
  for (const char* capital : {R"({"state":"Ok"})", R"({"state":"UNKNOWN"})", R"({"state":{"Stale":null}})"}) {
    auto read = read_localization_fact(capital);
    ASSERT_FALSE(read) << capital;
    for (const char* name : {"ok", "unknown", "stale"}) {
      // Looked for with its backticks, so that the same word elsewhere in the message does not
      // count.
      EXPECT_NE(read.error().find(std::string("`") + name + "`"), std::string::npos) << read.error();
    }
  }
}

// A nullable reader's outcome: failed, no record, or the record.
template <class T>
struct NullableCase {
  const char* name;
  const char* text;
  // Needed because an empty want has two meanings: with reads false the read must fail, with reads
  // true it must succeed and give no record. In failing rows want is not looked at.
  bool reads = false;
  std::optional<T> want;
};

// Size comes first in the array form, then sha256. The bounds are tested on both sides:
// 18446744073709551615 (2^64 - 1) reads, one more is refused instead of wrapping or being rounded.
// Blanks around null do no harm. Both keys are required and no others are allowed.
TEST(RecordReaders, ContentTable) {
  using Case = NullableCase<SizeSha256>;
  const Case cases[] = {
      {"object", R"({"sha256":"ab","size":12})", true, SizeSha256{12, "ab"}},
      {"array", R"([18446744073709551615,"cd"])", true, SizeSha256{18446744073709551615u, "cd"}},
      {"key twice", R"({"size":1,"size":2,"sha256":"ab"})", false, {}},
      {"fraction", R"({"size":1.25,"sha256":"ab"})", false, {}},
      {"exponent", R"([1E3,"ab"])", false, {}},
      {"too large", R"([18446744073709551616,"ab"])", false, {}},
      {"null", " null ", true, std::nullopt},
      {"empty object", "{}", false, {}},
      {"missing sha256", R"({"size":1})", false, {}},
      {"short array", R"([1])", false, {}},
      {"unknown key", R"({"size":1,"sha256":"ab","path":"x"})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_size_sha256_record(c.text);
    ASSERT_EQ(read.has_value(), c.reads) << (read ? std::string("read") : read.error());
    if (!c.reads) continue;
    // The second level is asserted as well, since the checks below go through both the result and
    // the optional.
    ASSERT_EQ(read->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*read)->size, c.want->size);
      EXPECT_EQ((*read)->sha256, c.want->sha256);
    }
  }
  auto empty = read_size_sha256_record("{}");
  ASSERT_FALSE(empty);
  // The message has to name a missing key, not merely report a failure.
  EXPECT_NE(empty.error().find("size"), std::string::npos) << empty.error();
}

// Name comes before value in the array form, whatever the order of the keys in an object. Values
// are text even when they look like numbers: "1920" stays a string, and a bare 1.0 is refused.
// Here too an unknown key or a third element makes the read fail.
TEST(RecordReaders, SavedKeyTable) {
  using Case = NullableCase<SavedKey>;
  const Case cases[] = {
      {"object", R"({"value":"1920","name":"ResolutionX"})", true, SavedKey{"ResolutionX", "1920"}},
      {"array", R"(["Vsync","0"])", true, SavedKey{"Vsync", "0"}},
      {"key twice", R"({"name":"a","name":"b","value":"v"})", false, {}},
      {"number as the value", R"({"name":"a","value":1.0})", false, {}},
      {"null", "null", true, std::nullopt},
      {"missing value", R"({"name":"a"})", false, {}},
      {"long array", R"(["a","b","c"])", false, {}},
      {"unknown key", R"({"name":"a","value":"v","section":"s"})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_optional_saved_key(c.text);
    ASSERT_EQ(read.has_value(), c.reads) << (read ? std::string("read") : read.error());
    if (!c.reads) continue;
    ASSERT_EQ(read->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*read)->name, c.want->name);
      EXPECT_EQ((*read)->value, c.want->value);
    }
  }
}

// An id is an array of exactly three unsigned 32-bit integers, with no object form. 4294967295 is
// 2^32 - 1 and still fits; 4294967296 does not. Null may stand for the whole id but not for one of
// its parts.
TEST(RecordReaders, DirectoryIdTable) {
  using Case = NullableCase<DirectoryId>;
  const Case cases[] = {
      {"three", "[1,2,3]", true, DirectoryId{1, 2, 3}},
      {"largest", "[4294967295,0,4294967295]", true, DirectoryId{4294967295u, 0, 4294967295u}},
      {"null", "null", true, std::nullopt},
      {"too large", "[1,2,4294967296]", false, {}},
      {"fraction", "[1,2,3.0]", false, {}},
      {"exponent", "[1,2e0,3]", false, {}},
      {"negative", "[1,-2,3]", false, {}},
      {"short", "[1,2]", false, {}},
      {"long", "[1,2,3,4]", false, {}},
      {"object", R"({"a":1,"b":2,"c":3})", false, {}},
      {"null inside", "[1,null,3]", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto optional = read_optional_directory_id(c.text);
    ASSERT_EQ(optional.has_value(), c.reads) << (optional ? std::string("read") : optional.error());
    if (c.reads) {
      // Compares the optionals whole, which covers the null row as well as the rows with an id.
      EXPECT_EQ(*optional, c.want);
    }
    // The plain reader takes the same texts except null.
    auto plain = read_directory_id(c.text);
    // For null, reads is true but want is empty, so the plain reader must fail. For [1,2,3] both
    // hold and it must succeed.
    EXPECT_EQ(plain.has_value(), c.reads && c.want.has_value());
    if (plain && c.want) {
      EXPECT_EQ(*plain, *c.want);
    }
  }
}

// read_expected_pak_array takes elements already parsed, not text, so the rows pass through here
// first. The text must hold a JSON array; its elements are moved out of the parsed value.
json::Array parse_pak_elements(const char* text) {
  auto value = json::from_text<json::Value>(text);
  EXPECT_TRUE(value && value->is_array()) << text;
  return std::move(value->as_array());
}

struct ExpectedPakCase {
  const char* name;
  const char* elements;
  std::optional<ExpectedPak> want;
  // A part of the error text that a failing row must show. Rows with a want do not use it.
  const char* says = "";
};

// Size comes first, then sha256, and neither may be null. The error has to say what was wrong: the
// name of the bad field, or whether the array was too short or too long. Whole numbers written as
// 2.0 or 1e3 count as a bad size.
TEST(RecordReaders, ExpectedPakArrayTable) {
  const ExpectedPakCase cases[] = {
      {"two", R"([1048576,"9f86d081"])", ExpectedPak{1048576, "9f86d081"}},
      {"largest size", R"([18446744073709551615,""])", ExpectedPak{18446744073709551615u, ""}},
      {"null size", R"([null,"ab"])", std::nullopt, "size"},
      {"negative size", R"([-1,"ab"])", std::nullopt, "size"},
      {"fraction", R"([1.5,"ab"])", std::nullopt, "size"},
      {"whole fraction", R"([2.0,"ab"])", std::nullopt, "size"},
      {"exponent", R"([1e3,"ab"])", std::nullopt, "size"},
      {"number as the sha256", R"([1,2])", std::nullopt, "sha256"},
      {"empty", "[]", std::nullopt, "too short"},
      {"one", "[1]", std::nullopt, "too short"},
      {"three", R"([1,"ab","cd"])", std::nullopt, "too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_expected_pak_array(parse_pak_elements(c.elements));
    ASSERT_EQ(read.has_value(), c.want.has_value()) << (read ? std::string("read") : read.error());
    if (c.want) {
      EXPECT_EQ(*read, *c.want);
    } else {
      EXPECT_NE(read.error().find(c.says), std::string::npos) << read.error();
    }
  }
  // The object form is the record's own: both keys, others skipped.
  auto object = json::from_text<ExpectedPak>(R"({"sha256":"ab","note":1,"size":4})");
  ASSERT_TRUE(object) << object.error().display();
  EXPECT_EQ(*object, (ExpectedPak{4, "ab"}));
  EXPECT_FALSE(json::from_text<ExpectedPak>(R"({"sha256":"ab"})"));
}

TEST(RecordReaders, MemberTreeTable) {
  using Case = NullableCase<MemberTree>;
  // Shared by the object and the array row, which must give the same tree. The object row lists
  // its files and digest keys in another order, so neither order may matter.
  const MemberTree one{{"Saved", "Saved/Slot1"},
                       {{"Saved/Slot1/a.sav", MemberFileDigest{10, "aa"}}, {"Saved/b.ini", MemberFileDigest{0, "bb"}}}};
  // A file's digest has two forms of its own, which need not match the form of the tree: the array
  // row holds one digest as [10,"aa"] and the other as an object. Unknown keys are refused in the
  // tree and in a digest alike, and both directories and files are required even when empty.
  const Case cases[] = {
      {"object",
       R"({"files":{"Saved/b.ini":{"sha256":"bb","bytes":0},"Saved/Slot1/a.sav":{"bytes":10,"sha256":"aa"}},)"
       R"("directories":["Saved","Saved/Slot1"]})",
       true, one},
      {"array", R"([["Saved","Saved/Slot1"],{"Saved/Slot1/a.sav":[10,"aa"],"Saved/b.ini":{"bytes":0,"sha256":"bb"}}])",
       true, one},
      {"empty", R"({"directories":[],"files":{}})", true, MemberTree{}},
      {"null", "null", true, std::nullopt},
      {"key twice", R"({"directories":[],"directories":[],"files":{}})", false, {}},
      {"fraction", R"({"directories":[],"files":{"a":{"bytes":1.0,"sha256":"x"}}})", false, {}},
      {"exponent", R"({"directories":[],"files":{"a":{"bytes":1e1,"sha256":"x"}}})", false, {}},
      {"missing files", R"({"directories":[]})", false, {}},
      {"missing directories", R"({"files":{}})", false, {}},
      {"unknown key", R"({"directories":[],"files":{},"member":"m"})", false, {}},
      {"unknown digest key", R"({"directories":[],"files":{"a":{"bytes":1,"sha256":"x","mtime":2}}})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_optional_member_tree(c.text);
    ASSERT_EQ(read.has_value(), c.reads) << (read ? std::string("read") : read.error());
    if (c.reads) {
      EXPECT_EQ(*read, c.want);
    }
  }
}

struct MemberTreeWriteCase {
  const char* name;
  MemberTree tree;
  const char* text;
};

// The writer puts the tree into one fixed form: folders sorted and each written once, files in
// order of their names, with "A.sav" before "z.sav". Folders b, a, b, a/c come out as a, a/c, b.
// Quotes in names are escaped, while Chinese characters are written as they are.
TEST(RecordReaders, MemberTreeWritesAndReadsBack) {
  const MemberTreeWriteCase cases[] = {
      {"empty", MemberTree{}, R"({"directories":[],"files":{}})"},
      {"folders only", MemberTree{{"b", "a", "b", "a/c"}, {}}, R"({"directories":["a","a/c","b"],"files":{}})"},
      {"files only", MemberTree{{}, {{"z.sav", {3, "zz"}}, {"A.sav", {18446744073709551615u, "aa"}}}},
       R"({"directories":[],"files":{"A.sav":{"bytes":18446744073709551615,"sha256":"aa"},)"
       R"("z.sav":{"bytes":3,"sha256":"zz"}}})"},
      {"names needing escapes", MemberTree{{"存档"}, {{"存档/\"q\".sav", {1, "x"}}}},
       "{\"directories\":[\"存档\"],\"files\":{\"存档/\\\"q\\\".sav\":{\"bytes\":1,\"sha256\":\"x\"}}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Writer writer;
    ASSERT_TRUE(write_member_tree(c.tree, writer));
    // Finishing uses the writer up, so each row makes its own.
    auto text = std::move(writer).finish();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    auto back = read_optional_member_tree(*text);
    ASSERT_TRUE(back) << back.error();
    ASSERT_TRUE(back->has_value());
    // A tree does not come back exactly as given, because the writer sorts and drops repeats; the
    // expected folders get the same treatment. The sort must come first, as std::unique removes
    // only equal neighbours.
    auto folders = c.tree.directories;
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    EXPECT_EQ((*back)->directories, folders);
    EXPECT_EQ((*back)->files, c.tree.files);
  }
  // A writer already failed stays failed and the tree reports it.
  json::Writer failed;
  failed.fail(json::Error::data("earlier value"));
  // The first row shows that an empty tree can be written, so this failure can come only from the
  // writer's state.
  EXPECT_FALSE(write_member_tree(MemberTree{}, failed));
}

}  // namespace
}  // namespace ridod::feedback

namespace ridod::payload {
namespace {

struct SourceOriginalCase {
  const char* name;
  const char* value;
  // None means that the read must fail. That differs from a SourceOriginal whose size is none,
  // which is a good record of unknown size.
  std::optional<SourceOriginal> want;
  const char* says = "";
};

// The original of a managed mod file, read from an already parsed value.
TEST(RecordReaders, SourceOriginalFromValueTable) {
  // Only the size may be unknown. An object may leave it out or give null, but an array must keep
  // its place: [null,"ab"] reads, [1] has an invalid length. Unknown keys are skipped. A value
  // that is neither array nor object gives an error that names SourceOriginal.
  const SourceOriginalCase cases[] = {
      {"array", R"([42,"ab"])", SourceOriginal{42, "ab"}},
      {"array with unknown size", R"([null,"ab"])", SourceOriginal{std::nullopt, "ab"}},
      {"object", R"({"sha256":"cd","size":7})", SourceOriginal{7, "cd"}},
      {"object without size", R"({"sha256":"cd"})", SourceOriginal{std::nullopt, "cd"}},
      {"object with null size", R"({"size":null,"sha256":"cd"})", SourceOriginal{std::nullopt, "cd"}},
      {"unknown key skipped", R"({"sha256":"cd","path":"x/y"})", SourceOriginal{std::nullopt, "cd"}},
      {"key twice", R"({"sha256":"cd","sha256":"ef"})", std::nullopt, "sha256"},
      {"fraction", R"([1.5,"ab"])", std::nullopt, ""},
      {"exponent", R"({"size":1e2,"sha256":"ab"})", std::nullopt, ""},
      {"missing sha256", R"({"size":1})", std::nullopt, "sha256"},
      {"too short", R"([1])", std::nullopt, "invalid length"},
      {"too long", R"([1,"ab","cd"])", std::nullopt, ""},
      {"null", "null", std::nullopt, "SourceOriginal"},
      {"number", "5", std::nullopt, "SourceOriginal"},
      {"text", R"("ab")", std::nullopt, "SourceOriginal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A value tree holds each key once: a document read strictly refuses a
    // key given twice before any record reader sees it.
    json::TextReader reader(c.value);
    auto value = reader.value(json::DuplicateKeys::refuse);
    if (!value) {
      // A text refused at this stage is right only for a row that wants a failure. The says text
      // is compared with the record reader's errors alone.
      EXPECT_FALSE(c.want.has_value()) << value.error().display();
      continue;
    }
    auto read = read_source_original_from_value(std::move(*value));
    ASSERT_EQ(read.has_value(), c.want.has_value()) << (read ? std::string("read") : read.error());
    if (c.want) {
      EXPECT_EQ(*read, *c.want);
    } else {
      EXPECT_NE(read.error().find(c.says), std::string::npos) << read.error();
    }
  }
}

}  // namespace
}  // namespace ridod::payload

#include "core/payload/journal_rows.hpp"

#include <gtest/gtest.h>

#include "core/payload/task_records.hpp"

namespace ridod::payload {
namespace {

using LogRow = Row<std::monostate, TaskFileSummary>;
using CacheRow = Row<CacheScope, CacheClearOutcome>;
using ConfigRow = Row<json::Value, TaskOutcome<>>;

constexpr std::string_view key_json = R"({"scope":{"account":1,"game":"gta6","install":"i"},"request_id":"t1"})";
constexpr std::string_view log_snapshot =
    R"({"operationId":"mods-1","revision":0,"status":"succeeded","fileCount":2,"size":10})";

std::string log_row(std::string_view middle) {
  return "{\"key\":" + std::string(key_json) + std::string(middle) + ",\"snapshot\":" + std::string(log_snapshot) + "}";
}

LogRow sample_log_row() {
  LogRow row;
  row.key = RequestKey{Scope{1, "gta6", "i", std::nullopt}, "t1"};
  row.fingerprint = json::Value(json::Object{{"a", 1u}, {"b", 1.0}});
  row.snapshot = {"mods-1", 0, {"succeeded", 2, 10}};
  return row;
}

TEST(JournalRows, EmptyJournalIsTwoBrackets) {
  EXPECT_EQ(*write_task_journal(std::vector<LogRow>{}), "[]");
  auto rows = read_task_journal<std::monostate, TaskFileSummary>(" [ ] \n");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST(JournalRows, RoundTripKeepsKeyOrderAndLeavesOutEmptyParts) {
  LogRow row = sample_log_row();
  const std::string expected = R"({"key":{"scope":{"account":1,"game":"gta6","install":"i"},"request_id":"t1"},)"
                               R"("fingerprint":{"a":1,"b":1.0},"plan":null,"snapshot":)" + std::string(log_snapshot) + "}";
  EXPECT_EQ(*json::to_json_text(row), expected);

  CacheRow cache;
  cache.key = RequestKey{Scope{2, "gta6", std::nullopt, "p1"}, "auto:x"};
  cache.fingerprint = json::Value();
  cache.renewed_requests.push_back({RequestKey{Scope{2, "gta6", std::nullopt, "p1"}, "y"}, json::Value("f")});
  cache.plan = CacheScope::direct_storage;
  cache.snapshot = {"mods-2", 5, {CacheClearStatus::clearing, {}, {}}};
  cache.restart_revision = 262;
  const std::string journal = *write_task_journal(std::vector<CacheRow>{cache, cache});
  EXPECT_EQ(journal.substr(0, journal.size() / 2),
            R"([{"key":{"scope":{"account":2,"game":"gta6","install":null,"local_player":"p1"},"request_id":"auto:x"},)"
            R"("fingerprint":null,"renewed_requests":[[{"scope":{"account":2,"game":"gta6","install":null,)"
            R"("local_player":"p1"},"request_id":"y"},"f"]],"plan":"direct_storage","snapshot":{"operationId":"mods-2",)"
            R"("revision":5,"status":"clearing","removed":{"files":0,"bytes":0,"skipped":0,"limited":false},)"
            R"("reason":null},"restart_revision":262})");
  auto back = read_task_journal<CacheScope, CacheClearOutcome>(journal);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, (std::vector<CacheRow>{cache, cache}));
}

TEST(JournalRows, AcceptedVariants) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> restart;
    std::size_t renewed;
  };
  const std::string key(key_json);
  const std::string snap(log_snapshot);
  const Case cases[] = {
      {log_row(R"(,"fingerprint":null,"plan":null)"), std::nullopt, 0},
      {log_row(R"(,"fingerprint":1,"plan":null,"restart_revision":null)"), std::nullopt, 0},
      {log_row(R"(,"note":{"deep":[1,2]},"fingerprint":1,"plan":null,"restart_revision":18446744073709551615)"),
       UINT64_MAX, 0},
      {log_row(R"(,"fingerprint":1,"renewed_requests":[],"plan":null,"restart_revision":9007199254740991)"),
       max_revision, 0},
      {log_row(std::string(R"(,"fingerprint":1,"renewed_requests":[[)") + key + R"(,null]],"plan":null)"),
       std::nullopt, 1},
      {"[" + key + ",1,[],null," + snap + "]", std::nullopt, 0},
      {"[" + key + ",1,[],null," + snap + ",7]", 7u, 0},
      {" {\n\"snapshot\" : " + snap + " , \"plan\":null, \"fingerprint\":[], \"key\":" + key + "}", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto row = json::from_text<LogRow>(c.text);
    ASSERT_TRUE(row) << row.error().display();
    EXPECT_EQ(row->restart_revision, c.restart);
    EXPECT_EQ(row->renewed_requests.size(), c.renewed);
    EXPECT_EQ(row->snapshot.state, (TaskFileSummary{"succeeded", 2, 10}));
    // Written back without the unknown key, without an empty list and
    // without an absent restart revision.
    const auto text = *json::to_json_text(*row);
    EXPECT_EQ(text.find("note"), std::string::npos);
    EXPECT_EQ(text.find("renewed_requests") != std::string::npos, c.renewed != 0);
    EXPECT_EQ(text.find("restart_revision") != std::string::npos, c.restart.has_value());
  }
}

TEST(JournalRows, RefusedRows) {
  struct Case {
    std::string text;
    std::string_view message;
  };
  const std::string key(key_json);
  const std::string snap(log_snapshot);
  const Case cases[] = {
      {log_row(R"(,"plan":null)"), "missing field `fingerprint`"},
      {"{\"key\":" + key + R"(,"fingerprint":1,"plan":null})", "missing field `snapshot`"},
      {log_row(R"(,"fingerprint":1)"), "missing field `plan`"},
      {log_row(R"(,"fingerprint":1,"plan":{})"), "invalid type: map, expected unit"},
      {log_row(R"(,"fingerprint":1,"plan":null,"snapshot":)" + snap), "duplicate field `snapshot`"},
      {log_row(R"(,"fingerprint":1,"plan":null,"restart_revision":-1)"), "invalid value: integer `-1`, expected u64"},
      {log_row(R"(,"fingerprint":1,"plan":null,"restart_revision":1.5)"),
       "invalid type: floating point `1.5`, expected u64"},
      {log_row(R"(,"fingerprint":1,"plan":null,"renewed_requests":[{}])"),
       "invalid type: map, expected a tuple of size 2"},
      {log_row(std::string(R"(,"fingerprint":1,"plan":null,"renewed_requests":[[)") + key + "]]"),
       "invalid length 1, expected a tuple of size 2"},
      {log_row(R"(,"fingerprint":1,"plan":null,"renewed_requests":[[]])"),
       "invalid length 0, expected a tuple of size 2"},
      {log_row(std::string(R"(,"fingerprint":1,"plan":null,"renewed_requests":[[)") + key + ",1,2]]"),
       "trailing characters"},
      {"[" + key + ",1,[],null]", "invalid length 4, expected struct Row with 6 elements"},
      {"[" + key + ",1,[],null," + snap + ",7,8]", "trailing characters"},
      {R"({"key":{"scope":{"game":"g"},"request_id":"r"}})", "missing field `account`"},
      {"5", "invalid type: integer `5`, expected struct Row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto row = json::from_text<LogRow>(c.text);
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().message(), c.message);
  }
}

TEST(JournalRows, RefusedJournals) {
  const std::string row = *json::to_json_text(sample_log_row());
  struct Case {
    std::string text;
    std::string_view display;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
      {"[] x", "trailing characters at line 1 column 4"},
      {row, "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rows = read_task_journal<std::monostate, TaskFileSummary>(c.text);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().display(), c.display);
  }
  // Nesting: 127 levels with the outer array read; 128 do not.
  const std::string fingerprint_125 = std::string(125, '[') + std::string(125, ']');
  std::string text = "[" + row + "]";
  const auto at = text.find("{\"a\":1,\"b\":1.0}");
  std::string ok_text = text;
  ok_text.replace(at, 15, fingerprint_125);
  EXPECT_TRUE((read_task_journal<std::monostate, TaskFileSummary>(ok_text)));
  std::string deep_text = text;
  deep_text.replace(at, 15, "[" + fingerprint_125 + "]");
  auto too_deep = read_task_journal<std::monostate, TaskFileSummary>(deep_text);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message(), "recursion limit exceeded");
}

TEST(JournalRows, ScopeForms) {
  struct Case {
    std::string_view text;
    Scope scope;
    std::string_view written;
  };
  const Case cases[] = {
      {R"({"game":"g","account":3})", {3, "g", {}, {}}, R"({"account":3,"game":"g","install":null})"},
      {R"({"account":3,"game":"g","install":null,"local_player":null,"x":1})", {3, "g", {}, {}},
       R"({"account":3,"game":"g","install":null})"},
      {R"([3,"g","i"])", {3, "g", "i", {}}, R"({"account":3,"game":"g","install":"i"})"},
      {R"([3,"g",null,"p"])", {3, "g", {}, "p"}, R"({"account":3,"game":"g","install":null,"local_player":"p"})"},
      {R"({"account":18446744073709551615,"game":"g","install":"i","local_player":"p"})",
       {UINT64_MAX, "g", "i", "p"}, R"({"account":18446744073709551615,"game":"g","install":"i","local_player":"p"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto scope = json::from_text<Scope>(c.text);
    ASSERT_TRUE(scope) << scope.error().display();
    EXPECT_EQ(*scope, c.scope);
    EXPECT_EQ(*json::to_json_text(*scope), c.written);
  }
  // The cloud-save host's save scope value.
  EXPECT_EQ(write_save_scope_value({5, "g", {}, {}}),
            json::Value(json::Object{{"account", 5u}, {"game", "g"}, {"install", nullptr}}));
  auto short_array = json::from_text<Scope>(R"([3,"g"])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message(), "invalid length 2, expected struct Scope with 4 elements");
  auto request = json::from_text<RequestKey>(R"([[1,"g",null],"r"])");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->request_id, "r");
}

TEST(JournalRows, RestartRevisionStaysWithinTheCap) {
  struct Case {
    std::uint64_t revision;
    std::uint64_t restart;
  };
  const Case cases[] = {
      {0, 257},
      {10, 267},
      {max_revision - 257, max_revision},
      {max_revision - 256, max_revision},
      {max_revision, max_revision},
      {UINT64_MAX, max_revision},
  };
  for (const auto& c : cases) EXPECT_EQ(restart_revision_for(c.revision), c.restart) << c.revision;
}

TEST(JournalRows, FingerprintsCompareAsJsonValues) {
  auto ba = json::from_text<LogRow>(log_row(R"(,"fingerprint":{"b":1,"a":[1,2],"b":2},"plan":null)"));
  ASSERT_TRUE(ba);
  EXPECT_EQ(json::to_text(ba->fingerprint), R"({"a":[1,2],"b":2})");
  auto ab = json::from_text<LogRow>(log_row(R"(,"fingerprint":{"a":[1,2],"b":2},"plan":null)"));
  EXPECT_EQ(ba->fingerprint, ab->fingerprint);
  auto whole = json::from_text<LogRow>(log_row(R"(,"fingerprint":[1],"plan":null)"));
  auto fraction = json::from_text<LogRow>(log_row(R"(,"fingerprint":[1.0],"plan":null)"));
  EXPECT_NE(whole->fingerprint, fraction->fingerprint);
}

TEST(JournalRows, PullHelperForEnvelopeKeys) {
  bool first = true;
  std::string key;
  json::TextReader envelope(R"({"operationId":"a","revision":3,"":1,"re\u0076ision":2})");
  envelope.eat();
  first = true;
  std::vector<EnvelopeKey> kinds;
  for (;;) {
    auto next = read_task_envelope_key(envelope, first, key);
    ASSERT_TRUE(next);
    kinds.push_back(*next);
    if (*next == EnvelopeKey::end) break;
    ASSERT_TRUE(envelope.colon());
    ASSERT_TRUE(envelope.skip_value());
  }
  EXPECT_EQ(kinds, (std::vector<EnvelopeKey>{EnvelopeKey::operation_id, EnvelopeKey::revision, EnvelopeKey::other,
                                             EnvelopeKey::revision, EnvelopeKey::end}));
  json::TextReader number_key(R"({1:2})");
  number_key.eat();
  first = true;
  auto bad = read_task_envelope_key(number_key, first, key);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "key must be a string at line 1 column 2");
}

}  // namespace
}  // namespace ridod::payload

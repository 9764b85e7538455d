#include "commands/reports/model/finish.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/reports/model/retention.hpp"

namespace ridod::reports {
namespace {

Report finish_base() {
  Report r;
  r.app = "lanternhall";
  r.version = "2.10.4";
  r.commit = std::string(40, 'A');
  r.channel = "stable";
  r.os = {"10.0", "x64"};
  r.kind = Kind::js_error;
  r.message = "boom";
  r.at = "2026-01-05T16:09:10.250+08:00";
  return r;
}

std::string many_lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST(ReportFinishTest, SanitizingRules) {
  Report r = finish_base();
  r.message = std::string(3, '\0');
  r.op = std::string(2, '\0');
  r.where = many_lines(30);
  r.log_tail = many_lines(80);
  r.game = Game{"gta6", std::nullopt};
  sanitize_report(r, {});
  EXPECT_EQ(r.commit, std::string(40, 'a'));
  EXPECT_EQ(r.at, "2026-01-05T08:09:10Z");
  EXPECT_EQ(r.message, "Unknown error");
  EXPECT_EQ(r.op, std::nullopt);
  EXPECT_EQ(r.where, many_lines(20).substr(0, many_lines(20).size() - 1));
  EXPECT_TRUE(r.log_tail->starts_with("line 30\n"));
  EXPECT_TRUE(r.log_tail->ends_with("line 79"));
  ASSERT_TRUE(r.game);

  struct GameCase {
    Game game;
    bool kept;
  };
  const GameCase games[] = {{{"gta 6", std::nullopt}, false},
                            {{"", std::nullopt}, false},
                            {{"gta6", std::string(65, 'r')}, false},
                            {{"gta6", "cn"}, true}};
  for (const auto& c : games) {
    Report g = finish_base();
    g.game = c.game;
    sanitize_report(g, {});
    EXPECT_EQ(g.game.has_value(), c.kept) << c.game.key;
  }
  for (const std::string& commit : {std::string(39, 'a'), std::string(39, 'a') + "g"}) {
    Report c = finish_base();
    c.commit = commit;
    sanitize_report(c, {});
    EXPECT_EQ(c.commit, std::string(40, '0'));
  }
  Report odd = finish_base();
  odd.at = "not a time";
  sanitize_report(odd, {});
  EXPECT_EQ(odd.at, "not a time");
}

TEST(ReportFinishTest, FrameLines) {
  struct Case {
    std::string where;
    std::string frame;
  };
  const Case cases[] = {
      {"Error: x\n    at f (a.js:1:2)\n    at g (b.js:3:4)", "at f (a.js:1:2)"},
      {"Error: x\r\n    at f (a.js:1:2)\r\n", "at f (a.js:1:2)"},
      {"main.js:10:5", "main.js:10:5"},
      {"\nno frame here", ""},
      {"first\nat\tx\nattach y", "first"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(report_frame_line(c.where), c.frame) << c.where;
}

TEST(ReportFinishTest, FingerprintTextAndEquality) {
  Report panic = finish_base();
  panic.kind = Kind::panic;
  EXPECT_EQ(report_fingerprint_text(panic), R"(["lanternhall","panic",null,""])");

  Report a = finish_base();
  a.where = "Error: x\n    at render (main.js:10:5)";
  EXPECT_EQ(report_fingerprint_text(a), R"x(["lanternhall","jsError",null,"at render (main.js:10:5)"])x");
  a.occurrences = 7;
  a.fingerprint = "old";
  finish_error_report(a, {});
  EXPECT_EQ(a.occurrences, 1u);
  EXPECT_EQ(a.fingerprint.size(), 16u);
  EXPECT_EQ(a.fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct Change {
    const char* what;
    void (*apply)(Report&);
    bool same;
  };
  const Change changes[] = {
      {"message", [](Report& r) { r.message = "other"; }, true},
      {"at", [](Report& r) { r.at = "2027-01-01T00:00:00Z"; }, true},
      {"log tail", [](Report& r) { r.log_tail = "x"; }, true},
      {"install id", [](Report& r) { r.install_id = std::string(32, 'c'); }, true},
      {"code", [](Report& r) { r.code = "E1"; }, false},
      {"empty code", [](Report& r) { r.code = std::string(1, '\0'); }, true},
      {"kind", [](Report& r) { r.kind = Kind::op_failed; }, false},
      {"frame", [](Report& r) { r.where = "at other (x.js:1:1)"; }, false},
  };
  for (const auto& c : changes) {
    Report b = finish_base();
    b.where = "Error: x\n    at render (main.js:10:5)";
    c.apply(b);
    finish_error_report(b, {});
    EXPECT_EQ(b.fingerprint == a.fingerprint, c.same) << c.what;
  }
}

TEST(RetentionTest, SelectionTable) {
  const std::int64_t now = 1'000'000;
  auto entries = [&](int count, std::int64_t age, std::uint64_t bytes) {
    std::vector<RetentionEntry> out;
    for (int i = 0; i < count; ++i) out.push_back({"e" + std::to_string(100 + i), now - age + i, bytes});
    return out;
  };
  EXPECT_EQ(select_entries_to_prune(entries(6, 10, 1), feedback_retention, now), std::vector<std::string>{"e100"});
  EXPECT_EQ(select_entries_to_prune(std::vector<RetentionEntry>{{"old", now - 604800, 1}, {"young", now - 604799, 1}},
                                    feedback_retention, now),
            std::vector<std::string>{"old"});
  EXPECT_TRUE(select_entries_to_prune(std::vector<RetentionEntry>{{"future", now + 50, 1}}, feedback_retention, now)
                  .empty());
  EXPECT_EQ(select_entries_to_prune(entries(201, 1'000'000'000, 1), error_report_retention, now),
            std::vector<std::string>{"e100"});
  EXPECT_EQ(select_entries_to_prune(std::vector<RetentionEntry>{{"a", 1, 10}, {"b", 2, 6000000}},
                                    error_report_retention, now),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(select_entries_to_prune(std::vector<RetentionEntry>{{"b", 5, 5242880}, {"a", 5, 1}},
                                    error_report_retention, now),
            std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace ridod::reports

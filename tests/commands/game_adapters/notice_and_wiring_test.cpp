// "localization_notice_rejected": its arguments read in order, one log
// line per rejection. (The adapters' place in the wiring table is the
// program's registration, tested in tests/program/localization.)
#include <gtest/gtest.h>

#include "adapter_fixture.hpp"
#include "commands/game_adapters/install_notice.hpp"
#include "core/log/log_sink.hpp"
#include "support/log_capture.hpp"

namespace ridod::game_adapters::test {
namespace {

class Notice : public AdapterFixture {};

TEST_F(Notice, ARejectionIsLoggedOnceWithItsGameRegionAndRule) {
  auto& sink = testing::fresh_log();
  EXPECT_EQ(call("localization_notice_rejected",
                 json::Object{{"game", "poe2"}, {"serverRegionId", 7}, {"rule", "tooLong"}}),
            std::make_pair(true, json::Value()));
  const std::string tail = sink.tail();
  const std::string line = "[localization] installNotice rejected game=poe2 serverRegionId=7 rule=tooLong";
  EXPECT_NE(tail.find(line), std::string::npos) << tail;
  EXPECT_EQ(tail.find(line), tail.rfind(line)) << "one line";
  EXPECT_EQ(install_notice_log_line(shell::NoticeGame::throne_and_liberty, 18446744073709551615ULL,
                                    shell::NoticeRule::maintenance_message),
            "[localization] installNotice rejected game=throneAndLiberty serverRegionId=18446744073709551615 "
            "rule=maintenanceMessage");
}

TEST_F(Notice, RegionZeroIsRefusedAndNothingIsLogged) {
  auto& sink = testing::fresh_log();
  EXPECT_EQ(call("localization_notice_rejected",
                 json::Object{{"game", "lostark"}, {"serverRegionId", 0}, {"rule", "control"}}),
            std::make_pair(false, json::Value(std::string(invalid_server_region_text))));
  EXPECT_EQ(sink.tail().find("installNotice"), std::string::npos);
}

TEST_F(Notice, ArgumentsAreCheckedInTheirOrder) {
  struct Case {
    const char* what;
    json::Object args;
    const char* named;
  };
  const Case cases[] = {
      {"every one wrong", json::Object{{"game", "pc"}, {"serverRegionId", -1}, {"rule", "x"}}, "game"},
      {"region negative, rule wrong", json::Object{{"game", "aion2"}, {"serverRegionId", -1}, {"rule", "x"}},
       "serverRegionId"},
      {"region fractional", json::Object{{"game", "aion2"}, {"serverRegionId", 1.5}, {"rule", "forbidden"}},
       "serverRegionId"},
      {"rule missing", json::Object{{"game", "aion2"}, {"serverRegionId", 3}}, "rule"},
      {"region written 7.0", json::Object{{"game", "aion2"}, {"serverRegionId", 7.0}, {"rule", "control"}},
       "serverRegionId"},
      {"region as a text", json::Object{{"game", "aion2"}, {"serverRegionId", "7"}, {"rule", "control"}},
       "serverRegionId"},
      {"game in another case", json::Object{{"game", "Poe2"}, {"serverRegionId", 7}, {"rule", "control"}}, "game"},
      {"region 0 and a wrong rule", json::Object{{"game", "poe1"}, {"serverRegionId", 0}, {"rule", "x"}}, "rule"},
  };
  auto& sink = testing::fresh_log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = call("localization_notice_rejected", c.args);
    EXPECT_FALSE(answer.first);
    ASSERT_TRUE(answer.second.is_string());
    EXPECT_NE(answer.second.as_string().find(c.named), std::string::npos) << answer.second.as_string();
  }
  EXPECT_EQ(sink.tail().find("installNotice"), std::string::npos);
}

}  // namespace
}  // namespace ridod::game_adapters::test

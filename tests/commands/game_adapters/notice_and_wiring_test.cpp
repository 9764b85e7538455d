// "localization_notice_rejected" (its arguments read in order, one log
// line per rejection) and the adapters' place in the shell's wiring table.
#include <gtest/gtest.h>

#include "adapter_fixture.hpp"
#include "commands/game_adapters/install_notice.hpp"
#include "core/log/log_sink.hpp"
#include "shell/core/command_wiring.hpp"
#include "shell/wiring_check.hpp"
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

TEST(AdapterWiring, TheShellsTableMatchesWhatTheAdaptersRegister) {
  async::Runtime runtime{async::Runtime::Options{1, 1}};
  shell::Dispatcher dispatcher([](std::function<void()> work) { work(); });
  auto services = program_adapter_services(runtime, [](std::string_view, json::Value) {});
  ASSERT_TRUE(register_game_adapter_commands(dispatcher, services));
  ASSERT_TRUE(shell::register_not_built_commands(dispatcher));
  // The adapters are one group of the localization feature: its other
  // groups' commands are the only ones left without a body here.
  const shell::CommandOwner owners[] = {shell::CommandOwner::localization};
  EXPECT_TRUE(ridod::testing::group_wiring_holds(
      dispatcher, owners,
      {"localization_notice_rejected", "lostark_validate_game_path", "lostark_execute_localization",
       "lostark_reset_localization", "tl_validate_game_path", "tl_execute_localization", "tl_reset_localization",
       "aion2_validate_game_path", "aion2_execute_localization", "aion2_reset_localization"}));
  EXPECT_EQ(shell::command_owner_library(shell::CommandOwner::localization), "ridod_program_localization");
  for (const char* name : {"lostark_execute_localization", "tl_reset_localization", "localization_notice_rejected"}) {
    EXPECT_EQ(shell::command_owner(name), shell::CommandOwner::localization) << name;
  }
}

}  // namespace
}  // namespace ridod::game_adapters::test

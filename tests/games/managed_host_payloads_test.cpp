/*
 * Compares the JSON values written for the host, as compact text. Object keys appear there in
 * alphabetical order, not in the order of the struct's fields. Optional parts that are empty are
 * still written, as null, so a receiver finds the same keys each time.
 */
#include "games/managed_host_payloads.hpp"

#include <gtest/gtest.h>

#include "core/payload/value_text.hpp"

namespace ridod::payload {
namespace {

using testing::compact;
using testing::parse;

TEST(ManagedEnvironmentValue, NothingInstalledStillCarriesEveryKey) {
  // The two component states differ on purpose: if the writer swapped `d3d12Core` and `vcRuntime`,
  // the text would change.
  ManagedEnvironment env{std::nullopt, ComponentState::missing, ComponentState::ready, {"absent", std::nullopt}};
  EXPECT_EQ(compact(write_managed_environment_value(env)),
            R"({"d3d12Core":"missing","installed":null,"shaderHeap":{"mib":null,"state":"absent"},"vcRuntime":"ready"})");
}

TEST(ManagedEnvironmentValue, InstalledItemAndHeapSize) {
  ManagedEnvironment env{InstalledItem{"vantle", "1.2.0", true, VantleExecutable::missing}, ComponentState::unknown,
                         ComponentState::unknown, {"ready", 4096u}};
  EXPECT_EQ(compact(write_managed_environment_value(env)),
            R"({"d3d12Core":"unknown","installed":{"current":true,"itemId":"vantle","vantleExecutable":"missing",)"
            R"("version":"1.2.0"},"shaderHeap":{"mib":4096,"state":"ready"},"vcRuntime":"unknown"})");
  EXPECT_EQ(write_component_state_value(ComponentState::ready), json::Value("ready"));
}

TEST(PlanRequestAnswerValue, ExistingAndConfirm) {
  EXPECT_EQ(compact(write_plan_request_answer_value({ExistingOperation{"op1"}})),
            R"({"kind":"existing","operation":{"operationId":"op1"}})");
  EXPECT_EQ(compact(write_plan_request_answer_value(
                {ConfirmPlan{parse(R"({"steps":[]})"), ManagedRequestIntent::restore, {}}})),
            R"({"intent":"restore","kind":"confirm","repairs":[],"view":{"steps":[]}})");
  // The view is passed through as given, so a null view stays a null under its key, and `repairs`
  // is written even when empty, as the case above shows.
  EXPECT_EQ(compact(write_plan_request_answer_value({ConfirmPlan{json::Value(), ManagedRequestIntent::enable, {"vc"}}})),
            R"({"intent":"enable","kind":"confirm","repairs":["vc"],"view":null})");
}

TEST(PlanTicketValue, ExpiryFractionUsesTheFewestDigitGroups) {
  using namespace std::chrono;
  // A whole second, so the fraction in the written time comes only from what each case adds.
  const sys_time<nanoseconds> base = sys_days{2026y / March / 4} + 5h + 6min + 7s;
  // The fraction has 0, 3, 6 or 9 digits, the fewest groups of three that lose nothing. 120 ms
  // gives `.120`, not `.12`, and 500100 ns needs all nine digits because 100 ns do not fit in
  // whole microseconds.
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "2026-03-04T05:06:07Z"},
      {120ms, "2026-03-04T05:06:07.120Z"},
      {1us, "2026-03-04T05:06:07.000001Z"},
      {123456789ns, "2026-03-04T05:06:07.123456789Z"},
      {500100ns, "2026-03-04T05:06:07.000500100Z"},
  };
  for (const auto& [fraction, text] : cases) {
    EXPECT_EQ(compact(write_plan_ticket_value({"p1", base + fraction})),
              std::string(R"({"expiresAt":")") + text + R"(","planId":"p1"})");
  }
  EXPECT_EQ(compact(write_plan_ticket_value({"p1", base})), R"({"expiresAt":"2026-03-04T05:06:07Z","planId":"p1"})");
}

}  // namespace
}  // namespace ridod::payload

/*
 * Checks the exact JSON text of marker records, with and without a reason, from one table.
 */
#include "games/marker_presence.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace ridod::games {
namespace {

TEST(MarkerPresenceTest, WrittenFormsTable) {
  struct Case {
    MarkerPresence marker;
    std::string text;
  };
  // An empty reason drops the `reason` key instead of writing null. The third name holds a single
  // backslash, which JSON text escapes as two.
  const Case cases[] = {
      {{"bin/game.exe", true, std::nullopt}, R"({"name":"bin/game.exe","present":true})"},
      {{"Data", false, MarkerPresenceReason::missing_marker},
       R"({"name":"Data","present":false,"reason":"missing_marker"})"},
      {{"a\\b.xml", false, MarkerPresenceReason::unreadable_marker},
       R"({"name":"a\\b.xml","present":false,"reason":"unreadable_marker"})"},
      {{"v.xml", false, MarkerPresenceReason::marker_mismatch},
       R"({"name":"v.xml","present":false,"reason":"marker_mismatch"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_text(write_marker_presence(c.marker)), c.text);
}

}  // namespace
}  // namespace ridod::games

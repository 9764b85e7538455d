/*
 * Checks the compact JSON text of an empty folder search and of one that timed out with results.
 */
#include "games/folder_search_result.hpp"

#include <gtest/gtest.h>

#include "core/payload/value_text.hpp"

namespace ridod::games {
namespace {

using payload::testing::compact;

TEST(FolderSearchResult, EmptySearchAndKeyOrder) {
  // With nothing rejected, the `rejectedRemembered` key is left out.
  EXPECT_EQ(compact(empty_folder_search_result()), R"({"folders":[],"timedOut":false})");
  FolderSearchOutcome outcome;
  outcome.folders = {{"cn", "/games/Lost Ark", true}};
  outcome.timed_out = true;
  outcome.rejected_remembered = {{"/games/old", true}};
  // Keys come out in ascending order, so `confirm` precedes `directory`.
  EXPECT_EQ(compact(json::to_value(outcome).value()),
            R"({"folders":[{"confirm":true,"directory":"/games/Lost Ark","versionId":"cn"}],)"
            R"("rejectedRemembered":[{"directory":"/games/old","invalid":true}],"timedOut":true})");
}

}  // namespace
}  // namespace ridod::games

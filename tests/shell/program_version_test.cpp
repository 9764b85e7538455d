// The program says one version everywhere: the build gives it (the
// project's, or the release a tree is built as), and every part of the back
// end that tells it to a service or compares a document's minimum against it
// takes that one. A tree built as another release must not still call
// itself the project's version in a user agent or turn away what its own
// version allows.
#include <gtest/gtest.h>

#include <string>

#include "commands/block_manifest/release_store.hpp"
#include "commands/community_mods/operation/mod_rows.hpp"
#include "commands/feedback/collect.hpp"
#include "core/http/profiles.hpp"
#include "shell/core/app_context.hpp"

#ifndef RIDOD_EXPECTED_PROGRAM_VERSION
#error "the test's build gives the version the program was built as"
#endif

namespace ridod {
namespace {

constexpr std::string_view built_version = RIDOD_EXPECTED_PROGRAM_VERSION;

TEST(ProgramVersion, EveryPlaceSaysTheVersionTheProgramWasBuiltAs) {
  ASSERT_EQ(shell::app_version, built_version);
  const std::string user_agent = "RIDOD-Lanternhall/" + std::string(built_version);
  EXPECT_EQ(http::sources_profile().user_agent, user_agent);
  EXPECT_EQ(http::product_profile().user_agent, user_agent);
  EXPECT_EQ(feedback::CollectionFacts{}.version, built_version);
}

// A minimum of exactly the built version is met.
TEST(ProgramVersion, MinimumsAreComparedWithTheBuiltVersion) {
  content_rules::ModEntry entry;
  entry.id = "alpha";
  entry.runtime_requirements = {{"ue4ss", "3.0.1"}};
  entry.min_lanternhall = std::string(built_version);
  EXPECT_EQ(mod_operations::check_mod_integration_gate(entry, {{"ue4ss", "3.0.1"}}), std::nullopt);

  block_manifest::PlannedArtifact planned;
  planned.number = 3;
  planned.version = "1.0.0";
  content_rules::Header header;
  header.seq = 3;
  header.version = "1.0.0";
  header.min_lanternhall_version = std::string(built_version);
  EXPECT_TRUE(block_manifest::check_block_artifact_header(header, planned).has_value());
}

}  // namespace
}  // namespace ridod

/*
 * Checks how key and state words are matched for three record kinds. The two key matchers turn a
 * listed key into its position, but they treat a stranger differently: one returns an error that
 * lists the known keys, the other a marker that lets the caller skip the member.
 */
#include "core/payload/task_key_sets.hpp"

#include <gtest/gtest.h>

namespace ridod::payload {
namespace {

TEST(KeySets, AcceptedRefusesKeysItDoesNotList) {
  const std::string_view keys[] = {"schema", "seq", "sha256", "accepted_at", "disabled", "revoked_keys", "signed"};
  // The position is the result, so reordering the keys changes what callers receive.
  for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(*match_accepted_key(keys[i]), i);
  // None of these may match: sha, for instance, is only the beginning of sha256.
  for (std::string_view key : {"Schema", "schema ", "note", "", "sha"}) {
    SCOPED_TRACE(key);
    auto matched = match_accepted_key(key);
    ASSERT_FALSE(matched);
    EXPECT_EQ(matched.error().message(),
              "unknown field `" + std::string(key) +
                  "`, expected one of `schema`, `seq`, `sha256`, `accepted_at`, `disabled`, `revoked_keys`, `signed`");
  }
}

TEST(KeySets, InstallFactsSkipKeysItDoesNotList) {
  const std::string_view keys[] = {"installId", "current", "region", "gameDir", "channel", "clientBuild", "localization"};
  for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(match_install_facts_key(keys[i]), i);
  for (std::string_view key : {"note", "installid", "", "localizations"}) {
    // No error arises here. A difference in case or one letter too many is enough to make a key
    // ignored.
    EXPECT_EQ(match_install_facts_key(key), install_facts_ignored);
  }
}

TEST(KeySets, ManagedActivationStates) {
  EXPECT_EQ(*read_managed_activation_state("unsupportedBuild"), ManagedActivationState::unsupported_build);
  EXPECT_EQ(*read_managed_activation_state("blocked"), ManagedActivationState::blocked);
  // The second text is spelled like the enumerator, but the word in the data is unsupportedBuild.
  for (std::string_view text : {"Active", "unsupported_build"}) {
    auto state = read_managed_activation_state(text);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message(), "unknown variant `" + std::string(text) +
                                           "`, expected one of `active`, `pending`, `unsupportedBuild`, `blocked`");
  }
}

}  // namespace
}  // namespace ridod::payload

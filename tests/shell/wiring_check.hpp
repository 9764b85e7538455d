// The wiring check of a test that registers one group of a feature's
// commands (a command library's own, say) and leaves the feature's other
// groups to the program.
//
// The wiring table names a feature, not its groups, so `wiring_mismatches`
// for the feature then names the other groups' commands too. The check
// holds when it names exactly the owners' commands outside the group, in
// the table's order, and nothing else: a command of the group without a
// body, a body the owners do not claim, a not-built command left
// unanswered or a command of another group registered here breaks the
// comparison. Every name of the group must be a command the owners own, so
// a group that drifted from the table fails as well. The whole feature's
// registration is checked where the program registers it (its start-up
// check and the feature's composition tests).
#pragma once

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "shell/core/command_wiring.hpp"

namespace ridod::testing {

inline ::testing::AssertionResult group_wiring_holds(const shell::Dispatcher& dispatcher,
                                                     std::span<const shell::CommandOwner> owners,
                                                     std::initializer_list<std::string_view> group) {
  const auto owned = [&](shell::CommandOwner owner) {
    return std::find(owners.begin(), owners.end(), owner) != owners.end();
  };
  const auto in_group = [&](std::string_view name) {
    return std::find(group.begin(), group.end(), name) != group.end();
  };
  if (group.size() == 0) return ::testing::AssertionFailure() << "the group names no command";
  for (std::string_view name : group) {
    if (!owned(shell::command_owner(name))) {
      return ::testing::AssertionFailure() << name << " is no command of the given owners";
    }
  }
  std::vector<std::string> outside;
  for (const shell::CommandWiring& w : shell::command_wiring()) {
    if (owned(w.owner) && !in_group(w.name)) outside.emplace_back(w.name);
  }
  const std::vector<std::string> mismatches = shell::wiring_mismatches(dispatcher, owners);
  if (mismatches == outside) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  for (const auto& name : mismatches) {
    if (std::find(outside.begin(), outside.end(), name) == outside.end()) failure << " mismatched:" << name;
  }
  for (const auto& name : outside) {
    if (std::find(mismatches.begin(), mismatches.end(), name) == mismatches.end()) {
      failure << " registered outside the group:" << name;
    }
  }
  return failure;
}

}  // namespace ridod::testing

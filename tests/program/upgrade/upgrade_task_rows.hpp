// The statuses of a task store's rows as this release's store lists them,
// for the upgrade tests of the task journals the previous release left.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/json/json.hpp"

namespace ridod::program::upgrade_home {

// The statuses of every row of a task store.
template <class Store>
std::multiset<std::string> row_statuses(Store& store) {
  std::multiset<std::string> out;
  auto rows = store.list_rows();
  EXPECT_TRUE(rows) << "the task journal";
  if (!rows) return out;
  for (const auto& row : *rows) {
    auto state = json::to_value(row.snapshot.state);
    EXPECT_TRUE(state);
    if (state) out.insert(state->as_object().find("status")->as_string());
  }
  return out;
}

}  // namespace ridod::program::upgrade_home

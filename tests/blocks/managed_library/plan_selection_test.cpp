// The selection map of a plan as tables: what a wanted set resolves to or
// why it cannot be met, and what a removal leaves.
#include "blocks/managed/library/plan_selection.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "library_items.hpp"

namespace ridod::managed {
namespace {

using payload::TaskError;

PlanDependency requires_item(std::string id, std::string version = "1.0", std::string kind = "required") {
  return PlanDependency{std::move(id), std::move(version), std::move(kind)};
}

PlanItem item(std::string version, std::vector<PlanDependency> dependencies = {}) {
  return PlanItem{"", std::move(version), std::move(dependencies)};
}

TEST(ManagedPlanSelection, ResolutionMeetsEveryRequirementExactlyOrFails) {
  struct Case {
    const char* name;
    PlanLibrary library;
    std::set<std::string> wanted;
    std::optional<SelectionMap> selected;  // none: the code-5 failure
  };
  const std::vector<Case> cases = {
      {"a requirement at its exact version",
       {{"A", item("1.0", {requires_item("B")})}, {"B", item("1.0")}},
       {"A"},
       SelectionMap{{"A", {"", "1.0", true, {}}}, {"B", {"", "1.0", false, {"A"}}}}},
      {"a requirement at another version", {{"A", item("1.0", {requires_item("B")})}, {"B", item("1.1")}}, {"A"}, {}},
      {"a version that differs only in letter case",
       {{"A", item("1.0", {requires_item("B", "v1")})}, {"B", item("V1")}},
       {"A"},
       {}},
      {"two items requiring each other",
       {{"A", item("1.0", {requires_item("B")})}, {"B", item("1.0", {requires_item("A")})}},
       {"A"},
       {}},
      {"an item requiring itself", {{"A", item("1.0", {requires_item("A")})}}, {"A"}, {}},
      {"a longer cycle below a wanted item",
       {{"A", item("1.0", {requires_item("B")})},
        {"B", item("1.0", {requires_item("C")})},
        {"C", item("1.0", {requires_item("B")})}},
       {"A"},
       {}},
      {"a requirement the library does not hold", {{"A", item("1.0", {requires_item("B")})}}, {"A"}, {}},
      {"a wanted item the library does not hold", {{"A", item("1.0")}}, {"A", "X"}, {}},
      {"one item requiring the same item twice",
       {{"A", item("1.0", {requires_item("B"), requires_item("B")})}, {"B", item("1.0")}},
       {"A"},
       {}},
      {"an optional dependency on a missing item",
       {{"A", item("1.0", {requires_item("ghost", "9", "optional")})}},
       {"A"},
       SelectionMap{{"A", {"", "1.0", true, {}}}}},
      {"a kind that is not exactly the required word",
       {{"A", item("1.0", {requires_item("B", "1.0", "Required")})}, {"B", item("2.0")}},
       {"A"},
       SelectionMap{{"A", {"", "1.0", true, {}}}}},
      {"an optional dependency back to its requirer is no cycle",
       {{"A", item("1.0", {requires_item("B")})}, {"B", item("1.0", {requires_item("A", "1.0", "optional")})}},
       {"A"},
       SelectionMap{{"A", {"", "1.0", true, {}}}, {"B", {"", "1.0", false, {"A"}}}}},
      {"a shared requirement is selected once with both requirers",
       {{"A", item("1.0", {requires_item("C")})}, {"B", item("2.0", {requires_item("C")})}, {"C", item("1.0")}},
       {"A", "B"},
       SelectionMap{{"A", {"", "1.0", true, {}}}, {"B", {"", "2.0", true, {}}}, {"C", {"", "1.0", false, {"A", "B"}}}}},
      {"a wanted item another wanted item requires stays explicit",
       {{"A", item("1.0", {requires_item("B")})}, {"B", item("1.0")}},
       {"A", "B"},
       SelectionMap{{"A", {"", "1.0", true, {}}}, {"B", {"", "1.0", true, {"A"}}}}},
      {"a chain is followed to its end",
       {{"A", item("1.0", {requires_item("B")})}, {"B", item("1.0", {requires_item("C", "3")})}, {"C", item("3")}},
       {"A"},
       SelectionMap{{"A", {"", "1.0", true, {}}}, {"B", {"", "1.0", false, {"A"}}}, {"C", {"", "3", false, {"B"}}}}},
      {"nothing wanted", {{"A", item("1.0")}}, {}, SelectionMap{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanLibrary before = c.library;
    auto selected = resolve_plan_selection(c.library, c.wanted);
    EXPECT_EQ(c.library, before);
    if (!c.selected) {
      ASSERT_FALSE(selected);
      EXPECT_EQ(selected.error(), TaskError::failed);
      continue;
    }
    ASSERT_TRUE(selected) << static_cast<int>(selected.error());
    EXPECT_EQ(*selected, *c.selected);
  }
}

// Only the kind spelled exactly "required" binds; what is selected keeps
// list order, the version each dependency names and the walk's shared part.
TEST(ManagedPlanSelection, OnlyTheExactRequiredKindIsSelected) {
  struct Case {
    std::string kind;
    bool selected;
  };
  const Case cases[] = {
      {"required", true},   {"Required", false},  {"REQUIRED", false},  {"optional", false},
      {"", false},          {"required ", false}, {" required", false}, {"requires", false},
      {"require", false},   {std::string("required\0", 9), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("kind \"" + c.kind + "\" of " + std::to_string(c.kind.size()) + " bytes");
    const std::vector<PlanDependency> one = {requires_item("B", "2.1", c.kind)};
    const auto picked = select_required_dependencies(std::span(one), std::string("A"));
    if (c.selected) {
      EXPECT_EQ(picked, (std::vector<RequiredDependency<std::string>>{{"B", "2.1", "A"}}));
    } else {
      EXPECT_TRUE(picked.empty());
    }
  }
  // A mixed list: the required ones in their listed order, each at its own
  // version, a repeated one kept twice (the walk refuses that itself).
  const std::vector<PlanDependency> mixed = {requires_item("Z", "1", "required"), requires_item("Y", "2", "optional"),
                                             requires_item("X", "3", "Required"), requires_item("W", "4", "required"),
                                             requires_item("Z", "5", "required")};
  const auto picked = select_required_dependencies(std::span(mixed), 7);
  EXPECT_EQ(picked, (std::vector<RequiredDependency<int>>{{"Z", "1", 7}, {"W", "4", 7}, {"Z", "5", 7}}));
  EXPECT_TRUE(select_required_dependencies(std::span<const PlanDependency>(), 0).empty());
}

TEST(ManagedPlanSelection, ARemovalTakesWhatOnlyTheRemovedItemsRequired) {
  // A (chosen) requires B, B requires C; D is chosen alone.
  const SelectionMap chain = {{"A", {"", "1.0", true, {}}},
                              {"B", {"", "1.0", false, {"A"}}},
                              {"C", {"", "1.0", false, {"B"}}},
                              {"D", {"", "1.0", true, {}}}};
  struct Case {
    const char* name;
    SelectionMap selections;
    std::optional<std::set<std::string>> removing;
    std::variant<SelectionMap, TaskError> left;
  };
  const std::vector<Case> cases = {
      {"no set empties the map", chain, std::nullopt, SelectionMap{}},
      {"no set on an empty map", {}, std::nullopt, SelectionMap{}},
      {"the head of a chain takes the whole chain", chain, std::set<std::string>{"A"},
       SelectionMap{{"D", {"", "1.0", true, {}}}}},
      {"an item a remaining one still requires", chain, std::set<std::string>{"B"}, TaskError::failed},
      {"the end of a chain", chain, std::set<std::string>{"C"}, TaskError::failed},
      {"the head and an item it requires", chain, std::set<std::string>{"A", "B"},
       SelectionMap{{"D", {"", "1.0", true, {}}}}},
      {"an id that is not selected", chain, std::set<std::string>{"X"}, TaskError::invalid_params},
      {"any id of an empty map", {}, std::set<std::string>{"A"}, TaskError::invalid_params},
      {"a chosen item that is also required stays for its requirer",
       {{"A", {"", "1.0", true, {}}}, {"B", {"", "1.0", true, {"A"}}}},
       std::set<std::string>{"B"},
       TaskError::failed},
      {"an empty set keeps every chosen item and what they require", chain, std::set<std::string>{}, chain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto left = plan_removal(c.selections, c.removing);
    if (const auto* error = std::get_if<TaskError>(&c.left)) {
      ASSERT_FALSE(left);
      EXPECT_EQ(left.error(), *error);
      continue;
    }
    ASSERT_TRUE(left) << static_cast<int>(left.error());
    EXPECT_EQ(*left, std::get<SelectionMap>(c.left));
  }
}

TEST(ManagedPlanSelection, AnArtifactLibrarysDependenciesAreRequirements) {
  const auto needs_base = [](json::Object& o) {
    o.insert_or_assign("title", "Addon");
    o.insert_or_assign("dependencies", testing::parse_value(R"([{"itemId":"base","version":"1.0.0"}])"));
  };
  const std::vector<json::Value> items = {testing::library_item("base"), testing::library_item("addon", needs_base)};
  const auto library = plan_library_of(build_artifact_library("pbz", items, {}));
  EXPECT_EQ(library, (PlanLibrary{{"addon", PlanItem{"Addon", "1.0.0", {requires_item("base", "1.0.0")}}},
                                  {"base", PlanItem{"", "1.0.0", {}}}}));
  auto selected = resolve_plan_selection(library, {"addon"});
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->at("base").references, (std::set<std::string>{"addon"}));
}

}  // namespace
}  // namespace ridod::managed

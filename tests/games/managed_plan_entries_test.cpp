/*
 * Covers two things: turning plan blockers and warnings into entries of a kind and item ids, and
 * the loop that hands an operation's artifacts to a retain step. Within an entry the ids form a
 * sorted set, while lists of entries keep the order given. The loop gets its proof text before the
 * first artifact, passes it to each step, and stops at the first failure. An empty optional means
 * success throughout.
 */
#include "games/managed_plan_entries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ridod::payload {
namespace {

TEST(PlanEntries, ItemIdsBecomeAnOrderedSet) {
  // The repeated "b" collapses and the rest is sorted, so b, a, b becomes a, b.
  EXPECT_EQ(make_blocker_entry(BlockerKind::base_mismatch, {"b", "a", "b"}), (PlanEntry{"base_mismatch", {"a", "b"}}));
  EXPECT_EQ(make_blocker_entry(BlockerKind::invalid_artifact, {}), (PlanEntry{"invalid_artifact", {}}));
  // The flag picks the kind: true gives `missing_d3d12_core`, false `unverified_build`. Ids
  // differing only in case stay separate, and "Z" sorts before "z" because its character code is
  // lower.
  EXPECT_EQ(make_warning_entry(true, {"z", "Z"}), (PlanEntry{"missing_d3d12_core", {"Z", "z"}}));
  EXPECT_EQ(make_warning_entry(false, {}), (PlanEntry{"unverified_build", {}}));
  EXPECT_EQ(json::to_json_text(make_warning_entry(false, {})).value(), R"({"kind":"unverified_build","itemIds":[]})");
  EXPECT_EQ(json::to_value(make_blocker_entry(BlockerKind::external_change, {"m"})).value(),
            (json::Value(json::Object{{"itemIds", json::Value(json::Array{json::Value("m")})},
                                      {"kind", json::Value("external_change")}})));
}

TEST(PlanEntries, ListsKeepTheirOrder) {
  // These kinds are not in alphabetical order, so sorting the outer list would fail here, while
  // the ids b, a inside the last entry do get sorted.
  const auto blockers = make_blocker_entries(
      {{BlockerKind::vanilla_not_ready, {"x"}}, {BlockerKind::unknown_install, {}}, {BlockerKind::known_incompatible, {"b", "a"}}});
  EXPECT_EQ(blockers, (std::vector<PlanEntry>{
                          {"vanilla_not_ready", {"x"}}, {"unknown_install", {}}, {"known_incompatible", {"a", "b"}}}));
  const auto warnings = make_warning_entries({{true, {}}, {false, {"q"}}});
  EXPECT_EQ(warnings, (std::vector<PlanEntry>{{"missing_d3d12_core", {}}, {"unverified_build", {"q"}}}));
}

struct Artifact {
  std::string name;
};
using Outcome = std::string;
using ProofWriter = std::function<Result<std::string, Outcome>()>;
using RetainStep = std::function<std::optional<Outcome>(const Artifact&, std::string_view)>;

// Fixes the template's artifact and outcome types once, so that the tests below can pass plain
// callables.
std::optional<Outcome> run(const ProofWriter& proof, const std::vector<Artifact>& artifacts, const RetainStep& retain) {
  return retain_operation_artifacts<Artifact, Outcome>(proof, artifacts, retain);
}

TEST(RetainOperationArtifacts, UnsignedLibraryRetainsWithEmptyProof) {
  const std::vector<Artifact> artifacts = {{"a"}, {"b"}};
  std::vector<std::pair<std::string, std::string>> seen;
  const RetainStep retain = [&](const Artifact& a, std::string_view proof) -> std::optional<Outcome> {
    // The proof arrives as a view, so it is copied to stay valid after the step returns.
    seen.emplace_back(a.name, std::string(proof));
    return std::nullopt;
  };
  // The writer holds no callable, and calling an empty `std::function` throws. The loop therefore
  // has to check for one first, and the steps then get an empty proof.
  EXPECT_EQ(run(ProofWriter(), artifacts, retain), std::nullopt);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"a", ""}, {"b", ""}}));
}

TEST(RetainOperationArtifacts, FirstFailureEndsTheLoop) {
  const std::vector<Artifact> artifacts = {{"a"}, {"b"}, {"c"}};
  std::vector<std::string> visited;
  const ProofWriter proof = [] { return Result<std::string, Outcome>(std::string(R"({"channel":"stable"})")); };
  const RetainStep retain = [&](const Artifact& a, std::string_view p) -> std::optional<Outcome> {
    visited.push_back(a.name + "|" + std::string(p));
    if (a.name == "b") return Outcome("refused: too large");
    return std::nullopt;
  };
  EXPECT_EQ(run(proof, artifacts, retain), Outcome("refused: too large"));
  // "b" is listed because its step ran and then refused; "c" is absent because the loop had ended.
  // Both steps saw the same proof.
  EXPECT_EQ(visited, (std::vector<std::string>{R"(a|{"channel":"stable"})", R"(b|{"channel":"stable"})"}));
}

TEST(RetainOperationArtifacts, ProofWritingFailureEndsBeforeAnyArtifact) {
  const std::vector<Artifact> artifacts = {{"a"}};
  bool visited = false;
  const ProofWriter proof = [] { return Result<std::string, Outcome>(fail(Outcome("proof failed"))); };
  const RetainStep retain = [&](const Artifact&, std::string_view) -> std::optional<Outcome> {
    visited = true;
    return std::nullopt;
  };
  EXPECT_EQ(run(proof, artifacts, retain), Outcome("proof failed"));
  // The outcome alone would not show whether a step ran before the proof failed; the flag does.
  EXPECT_FALSE(visited);
}

}  // namespace
}  // namespace ridod::payload

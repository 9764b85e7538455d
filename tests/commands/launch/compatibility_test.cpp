/*
 * Feeds changed copies of one sound declaration to evaluate_compatibility_declaration and compares
 * the blockers, the warnings and the state that follows from them. Blockers outrank warnings, and
 * a declaration with neither is allowed. The second test covers the digest, which has to follow
 * the declaration's content, and pins the exact text a declaration is written as.
 */
#include "commands/launch/compatibility.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ridod::launch {
namespace {

// Two well-formed digests of 64 lowercase hex digits. They differ so that a check comparing the
// wrong pair would show.
const std::string hex_a(64, 'a');
const std::string hex_b(64, 'b');

// The sound starting point: the installed channel matches the selected one, the digests are well
// formed and the build check is left at its default, which is written as "disabled".
CompatibilityDeclaration managed_launch() {
  CompatibilityDeclaration d;
  d.intent = LaunchIntent::launch_managed;
  d.game_key = "gta6";
  d.declaration_sha256 = hex_a;
  d.preflight_sha256 = hex_b;
  d.installation = InstallBuildRef{"install-1", "v1", RuntimeChannelRef{"stable", "1.0", "art", hex_a}, "build-7",
                                   Sha256Evidence{hex_b}};
  d.selected_channel_id = "stable";
  return d;
}

// The default verified build equals the installation's build-7, so item() passes a verifying
// check, while item({}) has no verified build at all.
RuntimeVersionEvidence item(std::set<std::string> verified = {"build-7"}) {
  return {"1.0", hex_a, hex_b, std::move(verified), {}, std::nullopt, {}};
}

TEST(Compatibility, EvaluatesBlockersWarningsAndState) {
  struct Row {
    const char* what;
    std::function<void(CompatibilityDeclaration&)> change;
    // The second part of a pair lists the items concerned and is empty when the finding is about
    // the declaration as a whole.
    std::vector<KindItems> blockers;
    std::vector<KindItems> warnings;
    CompatibilityState state;
  };
  const std::vector<Row> rows = {
      {"a sound managed launch", [](auto&) {}, {}, {}, CompatibilityState::allowed},
      {"uppercase declaration digest", [](auto& d) { d.declaration_sha256 = std::string(64, 'A'); },
       {{"invalid_artifact", {}}}, {}, CompatibilityState::blocked},
      {"declared blocker stays", [](auto& d) { d.blockers.insert(BlockerKind::base_mismatch); },
       {{"base_mismatch", {}}}, {}, CompatibilityState::blocked},
      {"vanilla not ready ignores malformed items",
       [](auto& d) {
         // The default-made item has empty digests that would not pass as an artifact. The row
         // still expects vanilla_not_ready alone, as a vanilla launch does not look at the items.
         d.intent = LaunchIntent::launch_vanilla;
         d.items.emplace("x", RuntimeVersionEvidence{});
       },
       {{"vanilla_not_ready", {}}}, {}, CompatibilityState::blocked},
      {"selected channel without installed channel", [](auto& d) { d.installation->installed.reset(); },
       {{"base_mismatch", {}}}, {}, CompatibilityState::blocked},
      {"no installation", [](auto& d) { d.installation.reset(); },
       {{"unknown_install", {}}, {"base_mismatch", {}}}, {}, CompatibilityState::blocked},
      {"verify without build id and no items",
       [](auto& d) {
         // A build id of two blanks counts as no id. The warning then stands with an empty list,
         // because there is no item to name.
         d.build_check = BuildCheck::verify;
         d.installation->build_id = "  ";
       },
       {}, {{"unverified_build", {}}}, CompatibilityState::warning},
      {"disabled check never verifies",
       [](auto& d) {
         // The item names build-7 as incompatible, which would block under verify; with the check
         // disabled it is not even a warning.
         d.items.emplace("m1", item({}));
         d.items.at("m1").incompatible_builds = {"build-7"};
       },
       {}, {}, CompatibilityState::allowed},
      {"verify: incompatible, unverified and verified items",
       [](auto& d) {
         // Against build-7, b is verified and goes unmentioned, a is verified for "other" alone
         // and gives a warning, and c lists the build as incompatible. That one blocker makes the
         // state blocked although a warning stands beside it.
         d.build_check = BuildCheck::verify;
         d.items.emplace("b", item());
         d.items.emplace("a", item({"other"}));
         auto bad = item({});
         bad.incompatible_builds = {"build-7"};
         d.items.emplace("c", bad);
       },
       {{"known_incompatible", {"c"}}}, {{"unverified_build", {"a"}}}, CompatibilityState::blocked},
      {"item's own blocker is never unverified",
       [](auto& d) {
         // The item has no verified build either, but its own blocker is reported in place of an
         // unverified_build warning. z is added before y and the result still lists y first.
         d.build_check = BuildCheck::verify;
         auto own = item({});
         own.blockers = {BlockerKind::external_change};
         d.items.emplace("z", own);
         d.items.emplace("y", own);
       },
       {{"external_change", {"y", "z"}}}, {}, CompatibilityState::blocked},
      {"expected executable differs",
       [](auto& d) {
         // The build itself is verified, but the item expects hex_a while the installation's
         // executable is recorded as hex_b, so the verification does not count.
         d.build_check = BuildCheck::verify;
         auto expecting = item();
         expecting.expected_exe_sha256 = hex_a;
         d.items.emplace("e", expecting);
       },
       {}, {{"unverified_build", {"e"}}}, CompatibilityState::warning},
      {"missing d3d12 core", [](auto& d) { d.vantle_runtime = GraphicsFacts{hex_a, true, false, {}, false, {}}; },
       {}, {{"missing_d3d12_core", {}}}, CompatibilityState::warning},
  };
  for (const Row& row : rows) {
    auto d = managed_launch();
    row.change(d);
    const auto result = evaluate_compatibility_declaration(d);
    EXPECT_EQ(result.blockers, row.blockers) << row.what;
    EXPECT_EQ(result.warnings, row.warnings) << row.what;
    EXPECT_EQ(result.state, row.state) << row.what;
    // Blocked declarations get a full digest too.
    EXPECT_EQ(result.digest.size(), 64U) << row.what;
  }
}

TEST(Compatibility, TheDigestNamesTheDeclarationAlone) {
  auto d = managed_launch();
  d.items.emplace("m", item());
  const auto first = evaluate_compatibility_declaration(d);
  EXPECT_EQ(evaluate_compatibility_declaration(d).digest, first.digest);
  auto changed = d;
  // With the check disabled the extra build alters no finding, yet the digest must change because
  // the declaration did.
  changed.items.at("m").verified_builds.insert("build-8");
  EXPECT_NE(evaluate_compatibility_declaration(changed).digest, first.digest);
  // Pins the order of the fields and the way absent values are written: null for the runtime, an
  // empty list and an empty object for blockers and items. Renaming or moving a field breaks this
  // text.
  EXPECT_EQ(write_compatibility_declaration(managed_launch()),
            "{\"intent\":\"launch_managed\",\"game_key\":\"gta6\",\"declaration_sha256\":\"" + hex_a +
                "\",\"selected_channel_id\":\"stable\",\"installation\":{\"install_id\":\"install-1\",\"version_id\":"
                "\"v1\",\"installed\":{\"channel_id\":\"stable\",\"version\":\"1.0\",\"artifact_id\":\"art\","
                "\"artifact_sha256\":\"" + hex_a + "\"},\"build_id\":\"build-7\",\"executable\":{\"kind\":\"sha256\","
                "\"digest\":\"" + hex_b + "\"}},\"build_check\":\"disabled\",\"preflight_sha256\":\"" + hex_b +
                "\",\"vantle_runtime\":null,\"blockers\":[],\"items\":{},\"vanilla_ready\":false}");
}

}  // namespace
}  // namespace ridod::launch

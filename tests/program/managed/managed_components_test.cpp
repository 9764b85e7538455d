// The runtime components view of a GTA6 installation: the rules that turn
// what was read into the page's words, as a table, and the read of one
// installation's own records in a temporary home.
#include <gtest/gtest.h>

#include <filesystem>

#include "program/managed/managed_components.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

using blocks::NvidiaPresence;
using blocks::ShaderHeapState;
using blocks::ShaderHeapStateCode;
using payload::ComponentState;

// The flags come from two separate questions: whether detection answered at all, and whether what
// it found is enough. A failed read gives the unreadable flag, while a runtime that is not
// installed shares the outdated flag with one that is too old, so callers see both as something to
// install. Zero means ready.
TEST(ManagedComponents, TheVisualCppRuntimeIsUnknownUnreadMissingOrOldAndReadyFromItsMinimum) {
  struct Case {
    const char* label;
    Result<blocks::VcRuntimeDetection, std::string> detection;
    std::uint8_t flags;
  };
  // Only the installed state and the version vary between rows; the middle field stays true
  // throughout.
  const auto detected = [](bool installed, blocks::VcVersion version) {
    return Result<blocks::VcRuntimeDetection, std::string>(blocks::VcRuntimeDetection{installed, true, version});
  };
  // The rows sit around the minimum 14.44.35211 and pin the comparison order: major, minor, then
  // build, with the revision ignored. 14.43.99999 fails on its minor although its build is larger,
  // 14.45.1 passes although its build is smaller, and revision 99 does not lift build 35210 over
  // the line.
  const Case cases[] = {
      {"the registry could not be read", Result<blocks::VcRuntimeDetection, std::string>(fail(std::string("denied"))),
       vc_runtime_unreadable},
      {"not installed", detected(false, {14, 50, 1, 0}), vc_runtime_outdated},
      {"one build short", detected(true, {14, 44, 35210, 99}), vc_runtime_outdated},
      {"an older minor with a larger build", detected(true, {14, 43, 99999, 0}), vc_runtime_outdated},
      {"the minimum, any revision", detected(true, {14, 44, 35211, 0}), 0},
      {"a newer minor with a smaller build", detected(true, {14, 45, 1, 0}), 0},
      {"a newer major", detected(true, {15, 0, 0, 0}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(read_vc_runtime_flags(c.detection), c.flags) << c.label;
}

// Three gates apply in order: the adapters, then the Visual C++ flags, then the helper's answer.
// An earlier gate that settles the state hides the later ones, so a machine without NVIDIA reads
// "not_needed" even when its runtime is missing.
TEST(ManagedComponents, TheShaderHeapIsAskedOnlyOfAnNvidiaMachineWithItsRuntimeInOrder) {
  struct Case {
    const char* label;
    NvidiaPresence nvidia;
    std::uint8_t vc_flags;
    // Empty when the helper gave no answer, which differs from an answer whose code is unknown;
    // both end as the state "unknown".
    std::optional<ShaderHeapState> answer;
    const char* state;
    // A size is expected only beside the state "set"; the other states must leave it empty.
    std::optional<std::uint32_t> mib;
    // Derived from the flags alone: outdated becomes missing, unreadable becomes unknown, zero
    // becomes ready.
    ComponentState vc_runtime;
  };
  // The row with the unread runtime carries an answer of 1024 on purpose: it must be dropped, size
  // included, because the flags are checked before the answer.
  const Case cases[] = {
      {"no NVIDIA adapter among all read", NvidiaPresence::absent, 0, std::nullopt, "not_needed", std::nullopt,
       ComponentState::ready},
      {"no NVIDIA adapter, the runtime missing", NvidiaPresence::absent, vc_runtime_outdated, std::nullopt,
       "not_needed", std::nullopt, ComponentState::missing},
      {"an adapter not read", NvidiaPresence::unknown, 0, std::nullopt, "unknown", std::nullopt,
       ComponentState::ready},
      {"NVIDIA, its runtime unread", NvidiaPresence::present, vc_runtime_unreadable,
       ShaderHeapState{ShaderHeapStateCode::set, 1024}, "unknown", std::nullopt, ComponentState::unknown},
      {"NVIDIA, the helper not answering", NvidiaPresence::present, 0, std::nullopt, "unknown", std::nullopt,
       ComponentState::ready},
      {"NVIDIA, nothing set", NvidiaPresence::present, 0, ShaderHeapState{ShaderHeapStateCode::not_set, 0},
       "default", std::nullopt, ComponentState::ready},
      {"NVIDIA, set to 2048", NvidiaPresence::present, 0, ShaderHeapState{ShaderHeapStateCode::set, 2048}, "set",
       2048, ComponentState::ready},
      {"NVIDIA, an answer it could not tell", NvidiaPresence::present, 0,
       ShaderHeapState{ShaderHeapStateCode::unknown, 0}, "unknown", std::nullopt, ComponentState::ready},
  };
  for (const auto& c : cases) {
    ManagedComponentsFacts facts;
    facts.nvidia = c.nvidia;
    facts.vc_runtime_flags = c.vc_flags;
    facts.shader_heap = c.answer;
    const auto environment = describe_managed_components(facts);
    EXPECT_EQ(environment.shader_heap.state, c.state) << c.label;
    EXPECT_EQ(environment.shader_heap.mib, c.mib) << c.label;
    EXPECT_EQ(environment.vc_runtime, c.vc_runtime) << c.label;
    // The predicate that decides whether to ask the helper must agree with the view's gates, or
    // the helper would be asked for an answer the view then discards.
    EXPECT_EQ(needs_shader_heap_read(c.nvidia, c.vc_flags),
              c.nvidia == NvidiaPresence::present && c.vc_flags == 0)
        << c.label;
  }
}

// The installed entry exists exactly when a runtime is recorded, and whether it is current depends
// on the offer, not on the state of its files.
TEST(ManagedComponents, TheInstalledRuntimeIsTheRecordedBuildAndCurrentWhileTheReleaseOffersIt) {
  ManagedComponentsFacts facts;
  EXPECT_FALSE(describe_managed_components(facts).installed) << "nothing recorded, nothing installed";
  facts.runtime = managed::Artifact{"vantle-nvidia", "1.4.0", std::string(64, 'a')};
  facts.vantle_executable = payload::VantleExecutable::missing;
  facts.d3d12_core = ComponentState::ready;
  const auto retired = describe_managed_components(facts);
  ASSERT_TRUE(retired.installed);
  EXPECT_EQ(retired.installed->item_id, "vantle-nvidia");
  EXPECT_EQ(retired.installed->version, "1.4.0");
  EXPECT_FALSE(retired.installed->current);
  EXPECT_EQ(retired.installed->vantle_executable, payload::VantleExecutable::missing);
  EXPECT_EQ(retired.d3d12_core, ComponentState::ready);
  // Nothing else changes between the two views, so this flag alone turns the entry current.
  facts.runtime_offered = true;
  EXPECT_TRUE(describe_managed_components(facts).installed->current);
}

// An installation whose records hold nothing yet: nothing installed, no
// core placed, the runtime's program missing from its slot; another game's
// installation is not asked at all.
TEST(ManagedComponents, AnInstallationWithEmptyRecordsHasNothingInstalled) {
  ridod::testing::TempDir home;
  managed::ManagedInstallContext context;
  context.scope = managed::InstallScope{"gta6", "abcdef0123456789", (home.path() / "GTA6").string()};
  context.install_dir = home.path() / "managed-installs" / "gta6" / "abcdef0123456789";
  auto layout = managed::layout_for_game("gta6", home.path() / "GTA6");
  ASSERT_TRUE(layout);
  // The root moves from the game folder to the slot beside it. This has to precede the copy into
  // the context, which would otherwise keep the game folder as root.
  layout->root = (home.path() / "GTA6-RIDOD").string();
  context.layout = *layout;
  std::filesystem::create_directories(context.install_dir);
  std::filesystem::create_directories(context.layout.root);
  ManagedComponentsSources sources;
  // An empty list marked as fully read proves there is no NVIDIA adapter; an incomplete one could
  // only give "unknown".
  sources.adapters = [] { return blocks::AdapterList{{}, true}; };
  auto environment = read_managed_components(context, sources, [] { return true; });
  ASSERT_TRUE(environment) << payload::task_error_word(environment.error());
  EXPECT_FALSE(environment->installed);
  EXPECT_EQ(environment->d3d12_core, ComponentState::missing);
  EXPECT_EQ(environment->vc_runtime, ComponentState::missing) << "the absent runtime's seams";
  EXPECT_EQ(environment->shader_heap.state, "not_needed");

  // The copy keeps the gta6 scope and folders and replaces only the layout, so the refusal shows
  // that the layout decides which game may be asked.
  auto pbz = context;
  auto pbz_layout = managed::layout_for_game("pbz", home.path() / "PBZ");
  ASSERT_TRUE(pbz_layout);
  pbz.layout = *pbz_layout;
  auto refused = read_managed_components(pbz, sources, [] { return true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), payload::TaskError::not_permitted);
}

}  // namespace
}  // namespace ridod::program

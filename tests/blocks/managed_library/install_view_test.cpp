// An item's install view as tables: which items are mods of the vantle
// runtime and what runtime they take, and the engine's item a view turns
// into against a layout.
#include "blocks/managed/library/install_view.hpp"

#include <gtest/gtest.h>

#include "library_items.hpp"

namespace ridod::managed {
namespace {

payload::InstallSegment segment(std::string adapter, std::string path = "x/p.asi") {
  payload::InstallSegment plan;
  plan.adapter_id = std::move(adapter);
  plan.files.push_back(payload::Member{path, path, 4, testing::digest_of('c'), std::nullopt, std::nullopt});
  return plan;
}

LibraryItem item_with(std::vector<payload::InstallSegment> plans,
                      std::vector<payload::RuntimeRequirement> runtimes = {}) {
  LibraryItem item;
  item.artifact.artifactId = "mod-art";
  item.artifact.version = "1.2.0";
  item.artifact.sha256 = testing::digest_of('a');
  item.artifact.size = 100;
  item.declaration.item_id = "mod";
  item.declaration.install_plans = std::move(plans);
  item.declaration.runtime_requirements = std::move(runtimes);
  item.declaration.dependencies = {{"base", "1.0.0"}};
  item.declaration.title = "Mod";
  return item;
}

TEST(ManagedInstallView, AnItemIsAVantleModExactlyWhenAPlanUsesAVantleAdapter) {
  const std::vector<payload::RuntimeRequirement> runtimes = {{"vantle", "1.4.0"}, {"vantle", "1.5.0"}};
  struct Case {
    const char* name;
    std::vector<std::string> adapters;
    bool vantle;
  };
  const std::vector<Case> cases = {
      {"the mods folder", {"vantle-mods"}, true},
      {"the bin mods folder", {"vantle-bin-mods"}, true},
      {"the proxy loader", {"vantle-bin-proxy"}, true},
      {"the bin plug-ins", {"vantle-bin-plugins"}, true},
      {"a vantle plan after another", {"pak-mods-dir", "vantle-mods"}, true},
      {"the pak mods folder", {"pak-mods-dir"}, false},
      {"the Direct3D 12 core", {"gta6-d3d12-core"}, false},
      {"an adapter spelled in capitals", {"VANTLE-MODS"}, false},
      {"an adapter with a blank", {"vantle-mods "}, false},
      {"no plan at all", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<payload::InstallSegment> plans;
    for (const auto& adapter : c.adapters) plans.push_back(segment(adapter));
    const auto item = item_with(plans, runtimes);
    const auto view = build_library_install_view(item);
    EXPECT_EQ(view.identity, (Artifact{"mod-art", "1.2.0", testing::digest_of('a')}));
    EXPECT_EQ(view.plans, plans);
    EXPECT_EQ(view.dependencies, item.declaration.dependencies);
    if (c.vantle) {
      ASSERT_TRUE(std::holds_alternative<VantleInstall>(view.marker));
      EXPECT_EQ(std::get<VantleInstall>(view.marker).runtime_requirements, runtimes);
    } else {
      EXPECT_TRUE(std::holds_alternative<PlainInstall>(view.marker));
    }
  }
}

TEST(ManagedInstallView, AVantleModNeedsARuntimeItsRequirementsAdmit) {
  struct Case {
    const char* name;
    std::string adapter;
    std::vector<payload::RuntimeRequirement> runtimes;
    std::optional<std::string> version;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"a plain item without a runtime", "pak-mods-dir", {}, std::nullopt, true},
      {"a plain item with any runtime", "pak-mods-dir", {}, "9.9", true},
      {"a vantle mod without requirements and no runtime", "vantle-mods", {}, std::nullopt, false},
      {"a vantle mod without requirements and a runtime", "vantle-mods", {}, "1.0", true},
      {"a vantle mod's required runtime", "vantle-mods", {{"vantle", "1.4.0"}}, "1.4.0", true},
      {"a vantle mod's second required runtime", "vantle-bin-mods", {{"vantle", "1.4.0"}, {"vantle", "1.5.0"}}, "1.5.0",
       true},
      {"a vantle mod and no runtime", "vantle-mods", {{"vantle", "1.4.0"}}, std::nullopt, false},
      {"a vantle mod and another runtime", "vantle-bin-plugins", {{"vantle", "1.4.0"}}, "1.4.1", false},
      {"a version that differs in a blank", "vantle-mods", {{"vantle", "1.4.0"}}, "1.4.0 ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto view = build_library_install_view(item_with({segment(c.adapter)}, c.runtimes));
    EXPECT_EQ(accepts_runtime_version(view, c.version), c.accepted);
  }
}

TEST(ManagedInstallView, AViewBecomesTheEnginesAddOnItemOrTheResolversRefusal) {
  const auto pbz = library_check_layout("pbz");
  const auto gta6 = library_check_layout("gta6");
  const auto pak = build_library_install_view(item_with({segment("pak-mods-dir", "m.pak")}));
  auto planned = plan_install_view(pbz, "mod", pak, "/store/mod.zip", {}, 100);
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->kind, ManagedWriteKind::write);
  EXPECT_EQ(planned->mode, ManagedItemMode::addon);
  EXPECT_EQ(planned->item_id, "mod");
  EXPECT_EQ(planned->version, "1.2.0");
  EXPECT_EQ(planned->artifact, pak.identity);
  EXPECT_EQ(planned->archive, std::filesystem::path("/store/mod.zip"));
  EXPECT_EQ(planned->archive_size, 100u);
  EXPECT_EQ(planned->plan_adapters, (std::vector<std::string>{"pak-mods-dir"}));
  ASSERT_EQ(planned->entries.size(), 1u);
  EXPECT_EQ(planned->entries.front().archive_member, "m.pak");
  EXPECT_FALSE(planned->takeover);

  const auto vantle = build_library_install_view(item_with({segment("vantle-bin-plugins", "x/p.asi")}));
  auto slot = plan_install_view(gta6, "mod", vantle, "/store/mod.zip", {}, 100);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->plan_adapters, (std::vector<std::string>{"vantle-bin-plugins"}));
  ASSERT_EQ(slot->entries.size(), 1u);
  EXPECT_EQ(slot->entries.front().path.rfind("Vantle/", 0), 0u) << slot->entries.front().path;

  // A layout that offers no such adapter refuses the whole item.
  auto refused = plan_install_view(pbz, "mod", vantle, "/store/mod.zip", {}, 100);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_conflict(ManagedConflictKind::unsupported_adapter));
}

}  // namespace
}  // namespace ridod::managed

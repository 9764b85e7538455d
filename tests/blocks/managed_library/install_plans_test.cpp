// The layout rules and the install plan resolver as tables: where members
// go, which plans are refused and for which reason, and the pinned core
// package's exclusive use of the proxy loader.
#include "blocks/managed/library/install_plans.hpp"

#include <gtest/gtest.h>

#include "library_items.hpp"

namespace ridod::managed {
namespace {

using testing::digest_of;
using testing::member_text;
using testing::parse_value;
using testing::plan_text;

Layout gta6_layout() {
  Layout layout;
  layout.root = "/games/gta6";
  layout.adapter = Gta6Adapter{"vantle", "Vantle", "gta6", std::nullopt, "7952987A"};
  return layout;
}
Layout pbz_layout() { return Layout{"/games/pbz", PbzResources{}, {}}; }

std::vector<payload::InstallSegment> plans_of(const std::string& text) {
  std::vector<payload::InstallSegment> out;
  const auto value = parse_value("[" + text + "]");
  for (const auto& plan : value.as_array()) {
    auto read = payload::read_install_segment_value(plan);
    EXPECT_TRUE(read) << (read ? "" : read.error());
    if (read) out.push_back(*read);
  }
  return out;
}

std::string member_with(const std::string& archive, const std::string& path, const std::string& extra = "") {
  return R"({"archiveMember":")" + archive + R"(","path":")" + path + R"(","size":4,"sha256":")" + digest_of('c') +
         "\"" + extra + "}";
}

std::string core_plan(std::uint64_t extra_files = 0) {
  std::string members;
  for (const auto file : core_package().files) members += (members.empty() ? "" : ",") + member_text(std::string(file));
  for (std::uint64_t i = 0; i < extra_files; ++i) members += "," + member_text("extra" + std::to_string(i) + ".dll");
  return plan_text("vantle-bin-proxy", members);
}

struct PlanCase {
  const char* name;
  bool gta6;
  std::string plans;
  PlanPurpose purpose;
  std::vector<std::string> targets;  // empty: refused with `error`
  ManagedInstallError error;
};

ManagedInstallError invalid() { return ManagedInstallError::of(ManagedInstallError::Kind::invalid_plan); }
ManagedInstallError unsupported() { return ManagedInstallError::conflict_of(ManagedConflictKind::unsupported_adapter); }
ManagedInstallError protected_path() { return ManagedInstallError::conflict_of(ManagedConflictKind::protected_path); }

TEST(InstallPlans, EachPlanResolvesOrIsRefusedForItsReason) {
  const auto install = PlanPurpose::install;
  const auto update = PlanPurpose::update_in_place;
  const std::vector<PlanCase> cases = {
      {"backslash member below vantle mods", true, plan_text("vantle-mods", member_with("Textures\\\\a.dds", "Textures/a.dds")),
       install, {"Vantle/mods/Textures/a.dds"}, {}},
      {"proxy dll as a plug-in", true, plan_text("vantle-bin-plugins", member_text("xinput1_4.dll")), install, {},
       protected_path()},
      {"proxy dll in a plug-in folder below", true, plan_text("vantle-bin-plugins", member_text("x/DXGI.dll")), install,
       {}, protected_path()},
      {"a plug-in", true, plan_text("vantle-bin-plugins", member_text("x/p.asi")), install,
       {"Vantle/bin/plugins/x/p.asi"}, {}},
      {"proxy dll through the proxy adapter", true, plan_text("vantle-bin-proxy", member_text("xinput1_4.dll")), install,
       {"Vantle/bin/xinput1_4.dll"}, {}},
      {"a proxy adapter file that is no loader file", true, plan_text("vantle-bin-proxy", member_text("other.dll")),
       install, {}, protected_path()},
      {"pak with utoc but no ucas", false,
       plan_text("pak-mods-dir", member_text("Mod.pak") + "," + member_text("Mod.utoc")), install, {}, invalid()},
      {"pak alone", false, plan_text("pak-mods-dir", member_text("Mod.pak")), install,
       {"VevidovORO/Content/Paks/~mods/Mod.pak"}, {}},
      {"pak, utoc and ucas", false,
       plan_text("pak-mods-dir", member_text("Mod.pak") + "," + member_text("Mod.utoc") + "," + member_text("Mod.ucas")),
       install,
       {"VevidovORO/Content/Paks/~mods/Mod.pak", "VevidovORO/Content/Paks/~mods/Mod.utoc",
        "VevidovORO/Content/Paks/~mods/Mod.ucas"},
       {}},
      {"another extension in pbz", false, plan_text("pak-mods-dir", member_text("Mod.txt")), install, {}, unsupported()},
      {"no extension in pbz", false, plan_text("pak-mods-dir", member_text("Mod")), install, {}, invalid()},
      {"two members differing in case", true,
       plan_text("vantle-mods", member_text("a/x.dll") + "," + member_text("A/X.DLL")), install, {}, invalid()},
      {"a member and one inside it", true, plan_text("vantle-mods", member_text("a") + "," + member_text("a/b")),
       install, {}, invalid()},
      {"install-update.txt in a GTA6 plan", true, plan_text("vantle-mods", member_text("x/install-update.txt")), install,
       {}, protected_path()},
      {"no plans at all", true, "", install, {}, invalid()},
      {"pbz adapter on GTA6", true, plan_text("pak-mods-dir", member_text("Mod.pak")), install, {}, unsupported()},
      {"vantle adapter on pbz", false, plan_text("vantle-mods", member_text("a.dll")), install, {}, unsupported()},
      {"a mod folder given", false,
       R"({"adapterId":"pak-mods-dir","modFolder":"x","files":[)" + member_text("Mod.pak") + "]}", install, {},
       unsupported()},
      {"update of a pbz item", false, plan_text("pak-mods-dir", member_text("Mod.pak")), update, {}, unsupported()},
      {"vantle adapter with a source", true,
       R"({"adapterId":"vantle-mods","source":"s","files":[)" + member_text("a.dll") + "]}", install, {},
       unsupported()},
      {"climbing out of the folder", true, plan_text("vantle-mods", member_text("../x.dll")), install, {}, invalid()},
      {"archive member differs from the path", false,
       plan_text("pak-mods-dir", member_with("other.pak", "Mod.pak")), install, {}, invalid()},
      {"upper-case digest", false, plan_text("pak-mods-dir", member_text("Mod.pak", 4, digest_of('A'))), install, {},
       invalid()},
      {"size beyond 2^53 - 1", false, plan_text("pak-mods-dir", member_text("Mod.pak", 9007199254740992ULL)), install,
       {}, invalid()},
      {"an action on an install", false, plan_text("pak-mods-dir", member_with("Mod.pak", "Mod.pak", R"(,"action":"keep")")),
       install, {}, invalid()},
      {"expected old digest on an install", false,
       plan_text("pak-mods-dir", member_with("Mod.pak", "Mod.pak", R"(,"expectedOldSha256":")" + digest_of('d') + "\"")),
       install, {}, invalid()},
      {"disabled folder below mods", true, plan_text("vantle-mods", member_text("Some.disabled/a.dll")), install, {},
       protected_path()},
      {"D3D12 core with its one file", true, plan_text("gta6-d3d12-core", member_text("D3D12Core.dll")), install,
       {"Vantle/bin/D3D12/D3D12Core.dll"}, {}},
      {"D3D12 core with another file", true, plan_text("gta6-d3d12-core", member_text("other.dll")), install, {},
       unsupported()},
      {"update keeping a file", true,
       plan_text("vantle", member_with("rt/a.dll", "rt/a.dll", R"(,"action":"keep")")), update, {"Vantle/rt/a.dll"}, {}},
      {"update without an action", true, plan_text("vantle", member_text("rt/a.dll")), update, {}, invalid()},
      {"update replacing a settings file", true,
       plan_text("vantle", member_with("settings.ini", "settings.ini",
                                       R"(,"action":"replace","expectedOldSha256":")" + digest_of('d') + "\"")),
       update, {}, protected_path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = c.gta6 ? gta6_layout() : pbz_layout();
    auto resolved = resolve_install_plans(layout, plans_of(c.plans), c.purpose);
    if (c.targets.empty()) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error(), c.error) << describe(resolved.error());
      continue;
    }
    ASSERT_TRUE(resolved) << describe(resolved.error());
    std::vector<std::string> targets;
    for (const auto& entry : *resolved) targets.push_back(entry.path);
    EXPECT_EQ(targets, c.targets);
  }
}

TEST(InstallPlans, EntriesCarryTheMemberStampExpectationAndModFlag) {
  auto resolved = resolve_install_plans(
      gta6_layout(),
      plans_of(plan_text("vantle-bin-mods", member_text("pack/a.asi", 7, digest_of('e'))) + "," +
               plan_text("vantle", member_with("rt/b.dll", "rt/b.dll",
                                               R"(,"action":"replace","expectedOldSha256":")" + digest_of('f') + "\""))),
      PlanPurpose::install);
  ASSERT_FALSE(resolved);  // an update member in an install
  EXPECT_EQ(resolved.error(), invalid());
  resolved = resolve_install_plans(gta6_layout(),
                                   plans_of(plan_text("vantle-bin-mods", member_text("pack/a.asi", 7, digest_of('e')))),
                                   PlanPurpose::install);
  ASSERT_TRUE(resolved);
  ASSERT_EQ(resolved->size(), 1u);
  const auto& entry = resolved->front();
  EXPECT_EQ(entry.path, "Vantle/bin/mods/pack/a.asi");
  EXPECT_EQ(entry.archive_member, "pack/a.asi");
  EXPECT_EQ(entry.target, (FileStamp{7, digest_of('e')}));
  EXPECT_EQ(entry.expectation.kind, ManagedFileExpectation::Kind::none);
  EXPECT_TRUE(entry.gta6_mod);
}

TEST(InstallPlans, LayoutRulesTellLoaderFilesOwnedLocationsAndProtectedPaths) {
  auto layout = gta6_layout();
  layout.protected_paths = {"Vantle/mods/keep"};
  struct Rule {
    const char* path;
    bool loader, owned, protected_install, protected_update;
  };
  const std::vector<Rule> rules = {
      {"Vantle/bin/XINPUT1_4.DLL", true, true, true, true},
      {"Vantle/xinput1_4.dll", false, false, false, false},
      {"Vantle/bin/plimsoll.ini", true, true, true, true},
      {"Vantle/mods/SomeMod.disabled/a.dll", false, false, true, true},
      {"Vantle/mods/SomeMod/a.dll", false, true, true, true},
      {"Vantle/mods", false, false, true, true},
      {"Vantle/mods/keep/a.dll", false, false, true, true},
      {"Vantle/settings.ini", false, false, true, true},
      {"Vantle/sub/Options.ini", false, false, true, true},
      {"Vantle/bin/D3D12/x.dll", false, false, false, true},
      {"Vantle/bin/vcruntime140_1.dll", false, false, false, true},
      {"Vantle/sub/mfg/x.bin", false, false, true, true},
      {"Vantle/game.dll", false, false, false, false},
  };
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule.path);
    EXPECT_EQ(is_loader_file(layout, rule.path), rule.loader);
    EXPECT_EQ(is_owned_mod_location(layout, rule.path), rule.owned);
    EXPECT_EQ(is_protected_path(layout, rule.path, false), rule.protected_install);
    EXPECT_EQ(is_protected_path(layout, rule.path, true), rule.protected_update);
  }
  // Saves below the data root are the game's.
  auto with_data = gta6_layout();
  std::get<Gta6Adapter>(with_data.adapter).data_root = "Vantle/data";
  EXPECT_TRUE(is_protected_path(with_data, "Vantle/data/7952987A/saves/slot1", false));
  // pbz protects its list only.
  auto pbz = pbz_layout();
  EXPECT_FALSE(is_protected_path(pbz, "VevidovORO/Content/Paks/~mods/settings.ini", true));
  pbz.protected_paths = {"VevidovORO/Content/Paks/~mods/keep.pak"};
  EXPECT_TRUE(is_protected_path(pbz, "VevidovORO/Content/Paks/~mods/KEEP.PAK", false));
  EXPECT_FALSE(is_owned_mod_location(pbz, "VevidovORO/Content/Paks/~mods/a.pak"));
  // Well formed layouts.
  EXPECT_TRUE(is_well_formed_layout(gta6_layout()));
  EXPECT_TRUE(is_well_formed_layout(pbz_layout()));
  auto bad = gta6_layout();
  std::get<Gta6Adapter>(bad.adapter).title_id = "a/b";
  EXPECT_FALSE(is_well_formed_layout(bad));
  bad = gta6_layout();
  bad.protected_paths = {"../x"};
  EXPECT_FALSE(is_well_formed_layout(bad));
}

TEST(InstallPlans, OnlyThePinnedCorePackageMayPlaceProxyDlls) {
  const auto& core = core_package();
  const Artifact identity{std::string(core.artifact_id), std::string(core.version), std::string(core.archive_sha256)};
  EXPECT_TRUE(is_permitted_proxy_item(core.item_id, identity, core.archive_size, plans_of(core_plan())));
  EXPECT_FALSE(is_permitted_proxy_item(core.item_id, identity, core.archive_size + 1, plans_of(core_plan())));
  EXPECT_FALSE(is_permitted_proxy_item(core.item_id, identity, core.archive_size, plans_of(core_plan(1))));
  EXPECT_FALSE(is_permitted_proxy_item("other", identity, core.archive_size, plans_of(core_plan())));
  auto other_digest = identity;
  other_digest.sha256 = digest_of('0');
  EXPECT_FALSE(is_permitted_proxy_item(core.item_id, other_digest, core.archive_size, plans_of(core_plan())));
  EXPECT_FALSE(is_permitted_proxy_item(core.item_id, identity, core.archive_size,
                                       plans_of(core_plan() + "," + plan_text("vantle-mods", member_text("a.dll")))));
  // An item without the proxy adapter is not concerned.
  EXPECT_TRUE(is_permitted_proxy_item("any", Artifact{"x", "1", digest_of('1')}, 5,
                                      plans_of(plan_text("vantle-mods", member_text("a.dll")))));
}

}  // namespace
}  // namespace ridod::managed

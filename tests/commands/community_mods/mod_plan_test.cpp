/*
 * Checks the rules that place a mod in the store, judge its package declaration and download
 * address, order its dependencies and switch installed entries on. The declaration and address
 * tests start from declared(), a value that passes, and alter it row by row, so a refusal can be
 * traced to that change. The dependency and enabling tests use the sparser values of mod() and
 * installed(). Enabling works through pointers to entries, so its test looks both at the returned
 * ids and at the entries themselves.
 */
#include "commands/community_mods/mod_plan.hpp"

#include <gtest/gtest.h>

#include "content_rules/address_rules.hpp"
#include "core/crypto/sha256.hpp"

namespace ridod::community_mods {
namespace {

namespace stdfs = std::filesystem;
using content_rules::ModEntry;

// A digest has to be lower-case hex: 64 capital letters are refused in the UpperDigest row. The
// same text serves as the file name in the second address layout.
const std::string digest_hex(64, 'a');

// A version that cannot serve as a folder name is not refused but stored under "v-" and the
// SHA-256 of its text, so "1/0" does not make two nested folders and ".." does not climb out of
// the mod's folder. An id has no such fallback: one that is too short, starts with a hyphen or
// holds a capital letter is refused.
TEST(StorePaths, IdsVersionsAndTheirFolders) {
  const stdfs::path data = "/data";
  struct Case {
    std::string id;
    std::string version;
    std::optional<std::string> folder;  // none: refused with `refusal`
    std::string refusal;
  };
  std::string chinese;
  // This character takes three bytes in UTF-8, so the accepted 64 make 192 bytes; a limit of 64
  // counted in bytes would refuse that row. With one character more the version is refused.
  for (int i = 0; i < 64; ++i) chinese += "版";
  const std::vector<Case> cases = {
      {"a", "1.0", std::nullopt, "Mod id 不合规"},
      {"ab", "1.0", "ab/1.0", ""},
      {"-ab", "1.0", std::nullopt, "Mod id 不合规"},
      {"Ab", "1.0", std::nullopt, "Mod id 不合规"},
      {"ab", "", std::nullopt, "Mod 版本不合规"},
      {"ab", chinese, "ab/" + chinese, ""},
      {"ab", chinese + "版", std::nullopt, "Mod 版本不合规"},
      {"ab", "1/0", "ab/v-" + crypto::sha256_hex("1/0"), ""},
      {"ab", "1.0.", "ab/v-" + crypto::sha256_hex("1.0."), ""},
      {"ab", "..", "ab/v-" + crypto::sha256_hex(".."), ""},
  };
  for (const auto& c : cases) {
    auto dir = resolve_mod_store_dir(data, c.id, c.version);
    if (c.folder) {
      // The next line dereferences the result, so this has to be an ASSERT, which leaves the test
      // on failure; an EXPECT would go on and read a value that is not there.
      ASSERT_TRUE(dir) << c.id << " " << c.version << ": " << dir.error().display();
      EXPECT_EQ(*dir, data / "mods" / "store" / *c.folder);
    } else {
      ASSERT_FALSE(dir) << c.id << " " << c.version;
      // The expected text is wrapped in an optional so that a refusal without a message fails the
      // comparison instead of being dereferenced.
      EXPECT_EQ(dir.error().detail.message, std::optional<std::string>(c.refusal));
    }
  }
}

// Builds a declaration that passes validation. The numbered paths keep the files distinct, and at
// 10 bytes apiece even 200 of them come to 2000 bytes, so changing the count does not trip the
// repeat or size rules.
ModEntry declared(std::size_t files = 1) {
  ModEntry e;
  e.id = "lantern";
  e.version = "1.0";
  e.install.adapter_id = "ue4ss-mods";
  e.install.mod_folder = "Lantern_1";
  e.delivery_artifact = {"https://x/y.zip", digest_hex, 100};
  for (std::size_t i = 0; i < files; ++i) e.install.files.push_back({"Scripts/f" + std::to_string(i) + ".lua", digest_hex, 10});
  return e;
}

// Limits are tried on both sides: 200 files pass and 201 fail, a package of 268435456 bytes (256
// MiB) passes and one byte more fails. An empty file list and a package of size zero are refused
// as well. The message tells which part was at fault: the id, the package or a file.
TEST(PackageDeclarations, FirstFailingRuleWins) {
  struct Case {
    std::string name;
    // Edits a fresh baseline in place. Rows that need another number of files replace the whole
    // entry first and then edit it.
    std::function<void(ModEntry&)> change;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"Accepted", [](ModEntry&) {}, std::nullopt},
      {"TwoHundredFiles", [](ModEntry& e) { e = declared(200); }, std::nullopt},
      {"TwoHundredOneFiles", [](ModEntry& e) { e = declared(201); }, "Mod 包声明不合规"},
      {"NoFiles", [](ModEntry& e) { e.install.files.clear(); }, "Mod 包声明不合规"},
      {"BadId", [](ModEntry& e) { e.id = "X"; }, "Mod id 不合规"},
      {"Layout", [](ModEntry& e) { e.install.adapter_id = "bepinex"; }, "Mod 包声明不合规"},
      {"Folder", [](ModEntry& e) { e.install.mod_folder = "a b"; }, "Mod 包声明不合规"},
      {"Source", [](ModEntry& e) { e.install.source = "../up"; }, "Mod 包声明不合规"},
      {"SafeSource", [](ModEntry& e) { e.install.source = "pkg/Mods"; }, std::nullopt},
      {"ZeroPackage", [](ModEntry& e) { e.delivery_artifact.size = 0; }, "Mod 包声明不合规"},
      {"MaxPackage", [](ModEntry& e) { e.delivery_artifact.size = 268435456; }, std::nullopt},
      {"OverPackage", [](ModEntry& e) { e.delivery_artifact.size = 268435457; }, "Mod 包声明不合规"},
      {"UpperDigest", [](ModEntry& e) { e.delivery_artifact.sha256 = std::string(64, 'A'); }, "Mod 包声明不合规"},
      {"Exe", [](ModEntry& e) { e.install.files[0].path = "bin/x.exe"; }, "Mod 文件声明不合规"},
      {"Md", [](ModEntry& e) { e.install.files[0].path = "README.md"; }, std::nullopt},
      {"FileDigest", [](ModEntry& e) { e.install.files[0].sha256 = "abc"; }, "Mod 文件声明不合规"},
      {"CaseRepeat",
       [](ModEntry& e) {
         // The second path differs from "Scripts/f0.lua" in letter case alone and still counts as
         // a repeat; on a file system that ignores case both would be the same file.
         e = declared(2);
         e.install.files[1].path = "scripts/F0.lua";
       },
       "Mod 文件声明不合规"},
      {"FileOver64MiB", [](ModEntry& e) { e.install.files[0].size = 67108865; }, "Mod 文件声明不合规"},
      {"SumOver64MiB",
       [](ModEntry& e) {
         // Two files are needed here: 40 MiB and 30 MiB each stay under the 64 MiB limit for one
         // file, while their sum of 70 MiB does not. The sum has its own message, unlike a single
         // file that is too large.
         e = declared(2);
         e.install.files[0].size = 40 * 1048576;
         e.install.files[1].size = 30 * 1048576;
       },
       "Mod 文件超过大小上限"},
      {"UnsafePath", [](ModEntry& e) { e.install.files[0].path = "a/../b.lua"; }, "路径"},
  };
  for (const auto& c : cases) {
    ModEntry e = declared();
    c.change(e);
    auto checked = validate_mod_package_declaration(e);
    if (!c.refusal) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().display();
    } else {
      ASSERT_FALSE(checked) << c.name;
      // A substring is enough, because the UnsafePath row names just a fragment of the message it
      // expects.
      EXPECT_NE(checked.error().detail.message->find(*c.refusal), std::string::npos)
          << c.name << ": " << *checked.error().detail.message;
    }
  }
  EXPECT_TRUE(mod_declaration_root().is_absolute());
}

TEST(DownloadAddresses, OnlyTheServicesProductionPath) {
  const std::string host = std::string(content_rules::download_host());
  ModEntry e = declared();
  // The first layout spells out id and version in the path, the second names the file by the
  // package digest. An address of one layout is refused under the other.
  const std::string v1 = "https://" + host + "/mods/files/lantern/1.0/lantern-1.0.zip";
  const std::string v2 = "https://" + host + "/mods/v2/files/lantern/" + digest_hex + ".zip";
  struct Case {
    std::string url;
    CatalogLayout layout;
    bool accepted;
  };
  // The address is compared in normalised form to a degree: a "/./" segment and the default port
  // 443 make no difference. A percent-encoded hyphen does, and so do another port, a user name, a
  // query, a fragment and trailing white space, including the ideographic space U+3000.
  const std::vector<Case> cases = {
      {v1, CatalogLayout::v1, true},
      {v2, CatalogLayout::v2, true},
      {v2, CatalogLayout::v1, false},
      {v1, CatalogLayout::v2, false},
      {"https://" + host + "/mods/files/lantern/1.0/./lantern-1.0.zip", CatalogLayout::v1, true},
      {"https://" + host + "/tidewell/mods-staging/files/lantern/1.0/lantern-1.0.zip", CatalogLayout::v1, false},
      {"http://" + host + "/mods/files/lantern/1.0/lantern-1.0.zip", CatalogLayout::v1, false},
      {"https://" + host + ":443/mods/files/lantern/1.0/lantern-1.0.zip", CatalogLayout::v1, true},
      {"https://" + host + ":8443/mods/files/lantern/1.0/lantern-1.0.zip", CatalogLayout::v1, false},
      {"https://user@" + host + "/mods/files/lantern/1.0/lantern-1.0.zip", CatalogLayout::v1, false},
      {v1 + "?x=1", CatalogLayout::v1, false},
      {v1 + "#top", CatalogLayout::v1, false},
      {"https://" + host + "/mods/files/lantern/1.0/lantern%2D1.0.zip", CatalogLayout::v1, false},
      {v1 + " ", CatalogLayout::v1, false},
      {v1 + "\u3000", CatalogLayout::v1, false},
      {"https://other.example/mods/files/lantern/1.0/lantern-1.0.zip", CatalogLayout::v1, false},
      {"file:///home/user/lantern-1.0.zip", CatalogLayout::v1, false},
      {"https://" + host + "/" + std::string(2048, 'a'), CatalogLayout::v1, false},
  };
  for (const auto& c : cases) {
    // Id, version and digest stay those of the baseline, so the path being demanded is the same in
    // each row and the url alone decides.
    e.delivery_artifact.url = c.url;
    EXPECT_EQ(build_mod_download_url(e, c.layout), c.accepted) << c.url;
  }
}

// Fills in just what the dependency walk is tested on; install data and package stay at their
// defaults, so these values are no use for the declaration tests.
ModEntry mod(const std::string& id, const std::string& version,
             std::vector<content_rules::Dependency> dependencies = {}) {
  ModEntry e;
  e.id = id;
  e.version = version;
  e.dependencies = std::move(dependencies);
  return e;
}

// Turns the walk's pointers into ids that can be compared by value. The entries pointed at must
// still be alive, which holds here because the catalogue belongs to the table row.
std::vector<std::string> ids(const std::vector<const ModEntry*>& order) {
  std::vector<std::string> out;
  for (const auto* e : order) out.push_back(e->id);
  return out;
}

// The walk goes depth first and puts a mod after what it requires, once. For the request b, a, b,
// where a needs c, it gives b, then c and a, and the second b adds nothing. Versions must match as
// text: a dependency on "1.0" is not met by "1.0.0".
TEST(DependencyWalks, OrdersAndBlockers) {
  struct Case {
    std::string name;
    std::vector<ModEntry> catalogue;
    std::vector<std::string> requested;
    // Holds either the expected order of ids or the expected refusal; the alternative in use
    // selects the branch below.
    std::variant<std::vector<std::string>, ModFailureReason> expected;
  };
  using D = content_rules::Dependency;
  const std::vector<Case> cases = {
      {"Chain", {mod("a", "1", {D{"b", "1", "required"}}), mod("b", "1", {D{"c", "1", "required"}}), mod("c", "1")},
       {"a"}, std::vector<std::string>{"c", "b", "a"}},
      {"SharedOnce",
       {mod("a", "1", {D{"b", "1", "required"}, D{"c", "1", "required"}}), mod("b", "1", {D{"c", "1", "required"}}),
        mod("c", "1")},
       {"a"}, std::vector<std::string>{"c", "b", "a"}},
      {"Cycle", {mod("a", "1", {D{"b", "1", "required"}}), mod("b", "1", {D{"a", "1", "required"}})}, {"a"},
       ModFailureReason{"dependencyCycle", {"a", "b"}}},
      {"SelfCycle", {mod("a", "1", {D{"a", "1", "required"}})}, {"a"}, ModFailureReason{"dependencyCycle", {"a"}}},
      {"OptionalIgnored", {mod("a", "1", {D{"gone", "1", "optional"}})}, {"a"}, std::vector<std::string>{"a"}},
      {"Version", {mod("a", "1", {D{"b", "1.0", "required"}}), mod("b", "1.0.0")}, {"a"},
       ModFailureReason{"dependencyVersion", {"b"}}},
      {"MissingDependency", {mod("a", "1", {D{"b", "1", "required"}})}, {"a"},
       ModFailureReason{"dependencyMissing", {"b"}}},
      {"MissingRequested", {mod("a", "1")}, {"z"}, ModFailureReason{"dependencyMissing", {"z"}}},
      {"SeveralRequested", {mod("a", "1", {D{"c", "1", "required"}}), mod("b", "1"), mod("c", "1")}, {"b", "a", "b"},
       std::vector<std::string>{"b", "c", "a"}},
  };
  for (const auto& c : cases) {
    auto order = mod_enable_closure(c.catalogue, c.requested);
    if (std::holds_alternative<ModFailureReason>(c.expected)) {
      ASSERT_FALSE(order) << c.name;
      EXPECT_EQ(order.error(), std::get<ModFailureReason>(c.expected)) << c.name;
    } else {
      ASSERT_TRUE(order) << c.name;
      EXPECT_EQ(ids(*order), std::get<std::vector<std::string>>(c.expected)) << c.name;
    }
  }
  // The text is compared whole, so key order and the lack of spaces are part of the format.
  EXPECT_EQ(write_mod_failure_reason({"dependencyCycle", {"a", "b"}}),
            R"({"reason":"dependencyCycle","relatedModIds":["a","b"]})");
}

// The pending flag is derived from the action, so an entry starts with the two in agreement.
Entry installed(const std::string& id, const std::string& version, bool desired, bool applied,
                std::optional<ModAction> action = std::nullopt) {
  Entry e;
  e.game = "pbz";
  e.install_id = "0123456789abcdef";
  e.mod_id = id;
  e.installed_version = version;
  e.desired_enabled = desired;
  e.applied_enabled = applied;
  e.pending = action.has_value();
  e.pending_action = action;
  return e;
}

TEST(EnablePlans, MarksTheModAndItsDependenciesOrChangesNothing) {
  using D = content_rules::Dependency;
  // Here a needs b at version 2 and c stands alone, so the order for a is b, then a.
  const std::vector<ModEntry> catalogue = {mod("a", "1", {D{"b", "2", "required"}}), mod("b", "2"), mod("c", "1")};

  // Dependency installed at another version: refused, nothing changed.
  std::vector<Entry> entries = {installed("a", "1", false, false), installed("b", "1", true, true)};
  const auto before = entries;
  // These point into the vector above, which must not grow or be replaced while they are in use.
  // The copy taken before the call is independent of them and shows whether anything was written.
  std::vector<Entry*> root{&entries[0], &entries[1]};
  auto refused = enable_mod_entries(catalogue, root, "a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ModFailureReason{"dependencyVersion", {"b"}}));
  EXPECT_EQ(entries, before);

  // No entries at all: the first of the order is missing.
  std::vector<Entry*> none;
  auto missing = enable_mod_entries(catalogue, none, "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (ModFailureReason{"dependencyMissing", {"b"}}));

  // Already enabled and applied, nothing pending: no change at all.
  std::vector<Entry> on = {installed("c", "1", true, true)};
  std::vector<Entry*> on_root{&on[0]};
  auto unchanged = enable_mod_entries(catalogue, on_root, "c");
  ASSERT_TRUE(unchanged);
  EXPECT_TRUE(unchanged->empty());
  EXPECT_FALSE(on[0].pending);
  EXPECT_FALSE(on[0].pending_action);

  // Disabled but installed: changed, pending "enable".
  std::vector<Entry> off = {installed("c", "1", false, false, ModAction::disable)};
  std::vector<Entry*> off_root{&off[0]};
  auto enabled = enable_mod_entries(catalogue, off_root, "c");
  ASSERT_TRUE(enabled);
  EXPECT_EQ(*enabled, std::vector<std::string>{"c"});
  EXPECT_TRUE(off[0].pending);
  // The entry began with a pending disable, which enabling replaces; a pending update, in the case
  // below, is left in place.
  EXPECT_EQ(off[0].pending_action, ModAction::enable);

  // A pending update keeps its action; a removal request is withdrawn.
  std::vector<Entry> chain = {installed("a", "1", false, true, ModAction::update), installed("b", "2", true, true)};
  chain[1].remove_requested = true;
  std::vector<Entry*> chain_root{&chain[0], &chain[1]};
  auto both = enable_mod_entries(catalogue, chain_root, "a");
  ASSERT_TRUE(both);
  // The mod b was already enabled and applied, yet it is reported as changed because its removal
  // request was withdrawn.
  EXPECT_EQ(*both, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(chain[0].pending_action, ModAction::update);
  EXPECT_TRUE(chain[0].pending);
  EXPECT_FALSE(chain[1].remove_requested);
  // With the removal withdrawn, b is wanted and applied again, so no work is left for it.
  EXPECT_FALSE(chain[1].pending);
}

}  // namespace
}  // namespace ridod::community_mods

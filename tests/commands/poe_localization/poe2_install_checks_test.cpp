// The second game's install checks on their own: the memory check, the manifest
// check, the package choice and the payload check against a fixture index.
#include <gtest/gtest.h>

#include "commands/poe_localization/poe2_install.hpp"
#include "commands/poe_localization/staged_client.hpp"
#include "commands/poe_localization/localization_fixture.hpp"

namespace ridod::poe_localization::test {
namespace {

// The validator puts this before each detail, so the table below keeps only the part that differs.
const std::string incompatible_prefix = "汉化包与当前版本不兼容: ";

// The bound is inclusive: exactly 2362232013 bytes pass and one byte less is refused, with both
// numbers in the message.
TEST(Poe2Memory, ExactlyThePeakPasses) {
  EXPECT_TRUE(check_available_memory(2'362'232'013));
  auto short_by_one = check_available_memory(2'362'232'012);
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error(), "可用内存不足: PoE2 预计需要 2362232013 字节，可用 2362232012 字节");
}

// A manifest that passes as it stands, with one add that cites a source and one replace that has
// none. Each case spoils a copy in one place, so a refusal can come only from that change. The
// language is left at its default, which has to be an accepted one.
Poe2PackageMetadata manifest() {
  Poe2PackageMetadata m;
  m.schema_version = 3;
  m.game = "poe2";
  m.client = "bundles2";
  m.package_version = "0.5.5";
  m.client_build.value = "12345678";
  m.source_index_sha256 = std::string(64, 'a');
  m.schema_revision = "r1";
  m.glossary_version = "g1";
  m.recipe_id = "poe2-0.5.5-zh-cn-slot-v1";
  m.sources_sha256 = std::string(64, 'b');
  // Target and source differ in letter case as well as in folder. The unchanged manifest passes,
  // so Foo.DATC64 and foo.datc64 count as the same table.
  m.files = {{"Data/Balance/Simplified Chinese/Foo.DATC64", 3, std::string(64, 'c'), PackageEntryOp::add,
              std::string(64, 'd'), "data/balance/traditional chinese/foo.datc64"},
             {"data/balance/words.datc64", 3, std::string(64, 'c'), PackageEntryOp::replace, std::string(64, 'd'),
              std::nullopt}};
  return m;
}

TEST(Poe2Manifest, Table) {
  struct Case {
    std::string name;
    std::function<void(Poe2PackageMetadata&)> change;
    std::optional<std::string> detail;
  };
  // An add may cite its source from the traditional folder or from data/balance itself, but the
  // table name has to agree: foo for foo passes, bar for foo does not. A name such as .datc64
  // leaves nothing before the extension and is no table. An add needs a source and a replace must
  // not have one. Digests have to be lowercase hex.
  const std::vector<Case> cases = {
      {"valid", [](Poe2PackageMetadata&) {}, std::nullopt},
      {"32 digits", [](Poe2PackageMetadata& m) { m.client_build.value = std::string(32, '9'); }, std::nullopt},
      {"33 digits", [](Poe2PackageMetadata& m) { m.client_build.value = std::string(33, '9'); },
       "invalid PoE2 manifest identity/recipe"},
      {"letter in build", [](Poe2PackageMetadata& m) { m.client_build.value = "12a"; },
       "invalid PoE2 manifest identity/recipe"},
      {"schema 2", [](Poe2PackageMetadata& m) { m.schema_version = 2; }, "invalid PoE2 manifest identity/recipe"},
      {"traditional", [](Poe2PackageMetadata& m) { m.language = Language::zh_tw; },
       "invalid PoE2 manifest identity/recipe"},
      {"other recipe", [](Poe2PackageMetadata& m) { m.recipe_id = "x"; }, "invalid PoE2 manifest identity/recipe"},
      {"main folder source", [](Poe2PackageMetadata& m) { m.files[0].source_path = "data/balance/foo.datc64"; },
       std::nullopt},
      {"another table cited",
       [](Poe2PackageMetadata& m) { m.files[0].source_path = "data/balance/bar.datc64"; },
       "PoE2 add must cite the matching official source table"},
      {"empty table name",
       [](Poe2PackageMetadata& m) { m.files[0].path = "data/balance/simplified chinese/.datc64"; },
       "PoE2 add must target a simplified Chinese table"},
      {"add without source", [](Poe2PackageMetadata& m) { m.files[0].source_path.reset(); },
       "PoE2 payload operation/source combination"},
      {"replace with source", [](Poe2PackageMetadata& m) { m.files[1].source_path = "data/balance/x.datc64"; },
       "PoE2 payload operation/source combination"},
      {"recipe table", [](Poe2PackageMetadata& m) { m.files[1].path = "Data/Balance/Languages.dat"; },
       "PoE2 Languages belongs to the recipe"},
      {"uppercase digest", [](Poe2PackageMetadata& m) { m.files[1].source_sha256 = std::string(64, 'D'); },
       "invalid PoE2 payload target"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because the change edits it in place.
    auto m = manifest();
    c.change(m);
    auto checked = validate_language_package_manifest(m);
    if (c.detail) {
      // ASSERT stops here when the check passed by mistake; reading the error of a successful
      // result on the next line would not be valid.
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), incompatible_prefix + *c.detail) << c.name;
    } else {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    }
  }
}

// Each line isolates one rule by the index it expects. A package for the same source index comes
// before one that matches only the build, and the wanted version counts when no digest fits. Among
// equals the earlier place in the cache wins.
TEST(Poe2PackageChoice, FourPassesInCacheOrder) {
  // Sets only the three fields the choice is tested on, in the order digest, build, version; the
  // others keep their defaults.
  auto package = [](std::string digest, std::string build, std::string version) {
    Poe2PackageMetadata m;
    m.source_index_sha256 = std::move(digest);
    m.client_build.value = std::move(build);
    m.package_version = std::move(version);
    return m;
  };
  const std::string src(64, 's');
  const std::string other(64, 'o');
  // Both digests fit, so the build decides: the second package has build 2.
  EXPECT_EQ(choose_poe2_package({package(src, "1", "a"), package(src, "2", "b")}, "2", src, std::nullopt), 1u);
  // The first package has the right build but another digest. The second wins on its digest alone,
  // although its build is 1.
  EXPECT_EQ(choose_poe2_package({package(other, "2", "a"), package(src, "1", "b")}, "2", src, std::nullopt), 1u);
  // No digest fits and no version is asked for, so the first package is taken. The second one's
  // matching build does not move it ahead.
  EXPECT_EQ(choose_poe2_package({package(other, "1", "a"), package(other, "2", "b")}, "2", src, std::nullopt), 0u);
  // The same packages as above, but asking for version b moves the choice from 0 to 1.
  EXPECT_EQ(choose_poe2_package({package(other, "1", "a"), package(other, "2", "b")}, "2", src, "b"), 1u);
  // A version that no package has gives no choice at all, not a fall back to the first one.
  EXPECT_EQ(choose_poe2_package({package(other, "1", "a")}, "2", src, "z"), std::nullopt);
  EXPECT_EQ(choose_poe2_package({}, "2", src, std::nullopt), std::nullopt);
}

class Poe2Payloads : public LocalizationHome {};

// The check answers on two levels. The outer result has to succeed in all these cases; whether the
// payload fits this client is a value inside it, either usable or a named problem. A caller can so
// report a misfit without treating it as a broken index.
TEST_F(Poe2Payloads, ProblemsAreNotFailures) {
  auto bytes = read_text(index_file());
  auto index = load_index_from_bytes(client(), Bytes(bytes.begin(), bytes.end()), poe_bundle::poe2_read_limits);
  ASSERT_TRUE(index) << index.error();
  // The digest of the text that the fixture client stores as Data/Words.dat. The first case
  // depends on it: change that text in the fixture and the replace turns into source_changed.
  const auto words = hex_sha256(std::string_view("words of the game"));
  struct Case {
    Poe2Payload payload;
    std::optional<LocalizationPlanProblem> problem;
  };
  // The digest belongs to the file the payload was made from. For a replace that is the target
  // itself; for an add it is the cited source, so Data/New.dat passes with the digest of
  // Data/Words.dat. A replace needs its target to exist, an add needs it to be absent.
  const std::vector<Case> cases = {
      {{"Data/Words.dat", 1, "", PackageEntryOp::replace, words, std::nullopt}, std::nullopt},
      {{"Data/Words.dat", 1, "", PackageEntryOp::replace, std::string(64, '0'), std::nullopt},
       LocalizationPlanProblem::source_changed},
      {{"Data/Gone.dat", 1, "", PackageEntryOp::replace, words, std::nullopt}, LocalizationPlanProblem::target_missing},
      {{"Data/QUESTS.dat", 1, "", PackageEntryOp::add, words, "Data/Words.dat"},
       LocalizationPlanProblem::target_already_exists},
      {{"Data/New.dat", 1, "", PackageEntryOp::add, words, "Data/Words.dat"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto checked = check_poe2_payload(*index, c.payload);
    ASSERT_TRUE(checked) << c.payload.path;
    if (c.problem) {
      // Has to stop the test on a mismatch, since std::get throws when the variant holds the other
      // alternative.
      ASSERT_TRUE(std::holds_alternative<LocalizationPlanProblem>(*checked)) << c.payload.path;
      EXPECT_EQ(std::get<LocalizationPlanProblem>(*checked), *c.problem) << c.payload.path;
    } else {
      EXPECT_TRUE(std::holds_alternative<PayloadUsable>(*checked)) << c.payload.path;
    }
  }
}

}  // namespace
}  // namespace ridod::poe_localization::test

namespace ridod::poe_localization::test {
namespace {

class Poe2Residue : public LocalizationHome {};

// Each mark is written and removed on its own, so it has to be found without help from the others.
// The LibGGPK3 folder stays for the whole test: it is no residue while empty, and the bundle in
// the list needs it to be written into.
TEST_F(Poe2Residue, MarksOfAnEarlierLocalization) {
  auto found = find_legacy_poe2_residue(client());
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(*found);
  stdfs::create_directories(client() / "Bundles2" / "LibGGPK3");
  found = find_legacy_poe2_residue(client());
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found) << "an empty LibGGPK3 folder is no residue";
  for (const auto& name : {".ridod-poe2-l10n.lock", "Bundles2/.ridod-poe2-l10n.lock", "Bundles2/_.index.bin.bak",
                           "Bundles2/_.index.bin.ridod-orig", "Bundles2/LibGGPK3/0.bundle.bin"}) {
    testing::write_bytes(client() / name, "");
    found = find_legacy_poe2_residue(client());
    ASSERT_TRUE(found) << name;
    EXPECT_TRUE(*found) << name;
    stdfs::remove(client() / name);
  }
  // The link's target does not exist. A check that follows links would report nothing here, so the
  // link itself has to be looked at.
  stdfs::create_symlink(home_ / "nowhere", client() / ".ridod-poe2-l10n.lock");
  found = find_legacy_poe2_residue(client());
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found) << "a dangling link counts";
}

// The traces are a different set from the residue above, and the two differ in both directions:
// the lock inside Bundles2 is residue but no trace, while an empty LibGGPK3 folder is a trace but
// no residue. One check cannot stand in for the other.
TEST_F(Poe2Residue, TracesOfAnEarlierLocalization) {
  auto found = has_localization_traces(client());
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(*found);
  testing::write_bytes(client() / "Bundles2" / ".ridod-poe2-l10n.lock", "");
  found = has_localization_traces(client());
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found) << "the lock inside Bundles2 is not one of the traces";
  stdfs::remove(client() / "Bundles2" / ".ridod-poe2-l10n.lock");
  for (const auto& name : {".ridod-poe2-l10n.lock", "Bundles2/_.index.bin.bak", "Bundles2/_.index.bin.ridod-orig"}) {
    // Each trace is given as a dangling link, so the name counts even where following it finds no
    // file.
    stdfs::create_symlink(home_ / "nowhere", client() / name);
    found = has_localization_traces(client());
    ASSERT_TRUE(found) << name;
    EXPECT_TRUE(*found) << name;
    stdfs::remove(client() / name);
  }
  stdfs::create_directories(client() / "Bundles2" / "LibGGPK3");
  found = has_localization_traces(client());
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found) << "an empty LibGGPK3 folder is a trace";
}

TEST_F(Poe2Residue, LibGgpkBundlesInAnyLetterCase) {
  for (const auto& [name, expected] : std::vector<std::pair<std::string, bool>>{
           {"Data/Base", false}, {"LibGGPK3/0", true}, {"libggpk3/7", true}, {"LIBGGPK3/x", true}}) {
    stdfs::remove_all(client());
    auto description = client_description();
    description.bundles.push_back({name, {{"Data/Extra" + std::to_string(name.size()) + ".dat", "x"}}, 4096});
    // The Data/Base row stands for the client as the fixture describes it: the bundle added above
    // is taken out again, and the game's own bundles must give false.
    if (name == "Data/Base") description.bundles.pop_back();
    fixture::write_client(client(), description);
    auto bytes = read_text(index_file());
    auto index = load_index_from_bytes(client(), Bytes(bytes.begin(), bytes.end()), poe_bundle::poe2_read_limits);
    ASSERT_TRUE(index) << name << ": " << index.error();
    EXPECT_EQ(index_has_libggpk3_bundles(*index), expected) << name;
  }
}

// The listing takes names from the index and turns them into paths in the client. Only bundles
// inside the folder count: LibGGPK3/0 becomes Bundles2/LibGGPK3/0.bundle.bin, while a bundle
// called just LibGGPK3 lies beside the folder and is left out, so four names give three paths. One
// name that cannot be used fails the whole listing, even next to a good one.
TEST_F(Poe2Residue, BundleFilesNamedLikeOursAreListedUnderTheFolder) {
  struct Case {
    std::string name;
    std::vector<std::string> bundles;
    std::vector<std::string> expected;  // relative to the folder
    std::string error;                  // empty: listed
  };
  const std::vector<Case> cases = {
      {"the game's own bundles only", {}, {}, ""},
      {"any letter case, the name as stored",
       {"LibGGPK3/0", "libggpk3/7", "LIBGGPK3/x", "LibGGPK3"},
       {"Bundles2/LIBGGPK3/x.bundle.bin", "Bundles2/LibGGPK3/0.bundle.bin", "Bundles2/libggpk3/7.bundle.bin"},
       ""},
      {"a device name", {"LibGGPK3/0", "LibGGPK3/CON"}, {}, "路径不安全"},
      {"a character the game's system refuses", {"LibGGPK3/a|b"}, {}, "路径不安全"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(client());
    auto description = client_description();
    // The number in the file name keeps the paths distinct, so several added bundles do not claim
    // the same file.
    for (std::size_t i = 0; i < c.bundles.size(); ++i) {
      description.bundles.push_back({c.bundles[i], {{"Data/Extra" + std::to_string(i) + ".dat", "x"}}, 4096});
    }
    fixture::write_client(client(), description);
    // The index is handed over as bytes, apart from the folder, so a caller can ask about an index
    // other than the one now on disk.
    auto listed = list_libggpk3_bundle_files(client(), fixture::bytes_of(read_text(index_file())));
    if (!c.error.empty()) {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error(), c.error);
      continue;
    }
    ASSERT_TRUE(listed) << listed.error();
    // Compared as a set, so the order in which the index stores its bundles does not matter.
    std::set<stdfs::path> expected;
    for (const auto& e : c.expected) expected.insert(client() / e);
    EXPECT_EQ(*listed, expected);
  }
}

TEST_F(Poe2Residue, BundleFilesBehindALinkOrInABadIndexAreNotListed) {
  auto description = client_description();
  description.bundles.push_back({"LibGGPK3/0", {{"Data/Extra.dat", "x"}}, 4096});
  fixture::write_client(client(), description);
  // Read before the folder is moved, so the index names a bundle whose folder is a link by the
  // time it is used.
  const auto index = fixture::bytes_of(read_text(index_file()));
  // The bundle is moved and not deleted, so it can still be reached through the link. The refusal
  // therefore comes from the link and not from a missing file.
  stdfs::rename(client() / "Bundles2" / "LibGGPK3", home_ / "elsewhere");
  stdfs::create_directory_symlink(home_ / "elsewhere", client() / "Bundles2" / "LibGGPK3");
  auto linked = list_libggpk3_bundle_files(client(), index);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "路径含 reparse point");

  // The link is still in place, yet the error is about the format: the index is decoded before the
  // folder is looked at. Only the start of the message is compared, as the rest is the decoder's
  // own detail.
  auto garbage = list_libggpk3_bundle_files(client(), fixture::bytes_of("not an index"));
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("游戏压缩格式不支持: ")) << garbage.error();
}

}  // namespace
}  // namespace ridod::poe_localization::test

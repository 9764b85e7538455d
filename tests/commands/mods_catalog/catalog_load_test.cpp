/*
 * Checks a catalogue load from trigger to answer: when the network is asked, which copy is used
 * when that fails, and what the answer's JSON and the log then say. Several of the fixture's tests
 * pass a new CatalogStates to act as a restarted program, so that only what was stored in the data
 * folder carries over. Others plant a copy in the legacy folder and read it back through
 * load_mods_catalog_from_caches. The remaining tests call the rules for folders, runtime
 * requirements, tool ids and capped file reads directly.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "catalog_fixture.hpp"
#include "core/crypto/sha256.hpp"
#include "support/planted_fifo.hpp"

namespace ridod::mods_catalog::testing {
namespace {

using maker::Endpoint;
using maker::Fault;
using maker::ModsCatalogueLayouts;

const std::vector<std::string> all_ids{"lantern-lights", "harbor-helper", "future-tweaks", "picture-faults"};

class CatalogLoad : public CatalogFixture {};

TEST_F(CatalogLoad, CacheTriggerWithNothingOnDiskAnswersNoneAndTouchesNoNetwork) {
  load(Trigger::cache);
  EXPECT_EQ(last_text_, R"({"catalog":null,"source":"none","stale":false,"notIntegrated":[]})");
  EXPECT_EQ(catalogue_requests(), 0U);
}

TEST_F(CatalogLoad, StartupRefreshesOnceAndDropsToolIdsAndLists) {
  // Both are known before the load because the view depends on them: the tool removes
  // harbor-helper from mods, and the runtime takes lantern-lights and picture-faults off the
  // notIntegrated list.
  know_stand_in_tool();
  know_runtime();
  const auto first = load(Trigger::startup);
  EXPECT_EQ(first.as_object().find("source")->as_string(), "network");
  EXPECT_FALSE(first.as_object().find("stale")->as_bool());
  EXPECT_EQ(mod_ids(first), (std::vector<std::string>{"lantern-lights", "future-tweaks", "picture-faults"}));
  EXPECT_EQ(texts(first, "notIntegrated"), std::vector<std::string>{"future-tweaks"});
  // The view's keys come in their order, the catalogue's header first.
  EXPECT_EQ(last_text_.rfind(R"({"catalog":{"kind":"ridod.mods-catalog","schema":1,"game":"pbz","seq":)", 0), 0U);
  EXPECT_NE(last_text_.find(R"(]},"source":"network","stale":false,"notIntegrated":["future-tweaks"]})"),
            std::string::npos);
  EXPECT_EQ(last_text_.find("permissionEvidenceRef"), std::string::npos);
  const auto requests = catalogue_requests();
  EXPECT_EQ(requests, 1U);

  // The same states_ is used again, so the one refresh that startup makes is already spent and the
  // stored copy answers, not stale.
  const auto second = load(Trigger::startup);
  EXPECT_EQ(second.as_object().find("source")->as_string(), "cache");
  EXPECT_FALSE(second.as_object().find("stale")->as_bool());
  EXPECT_EQ(catalogue_requests(), requests);
}

// The uninstall preparation's question, answered from the stored copy
// alone: which items the given tools and runtime profiles integrate, each
// with the folder the runtime's mod list names it by.
TEST_F(CatalogLoad, TheIntegratedItemsOfTheStoredCatalogueNameTheirModFolders) {
  using Mods = std::vector<IntegratedMod>;
  // The result has two levels: an error for a catalogue that is refused, and an empty optional
  // when nothing is stored. An empty list is a third answer, seen below without runtime profiles.
  auto before = integrated_catalog_mods(dir_.path(), "pbz", {}, {});
  ASSERT_TRUE(before) << before.error();
  EXPECT_FALSE(*before);  // nothing stored yet: none, and no request made
  EXPECT_EQ(catalogue_requests(), 0U);

  // Loaded before the tool and runtime are known, so what is dropped below is decided by the
  // arguments of integrated_catalog_mods and not by the load.
  load(Trigger::startup);
  const auto requests = catalogue_requests();
  know_stand_in_tool();
  know_runtime();
  auto integrated = integrated_catalog_mods(dir_.path(), "pbz", tools_, profiles_);
  ASSERT_TRUE(integrated) << integrated.error();
  ASSERT_TRUE(*integrated);
  // harbor-helper is the tool's id; future-tweaks needs a later program.
  EXPECT_EQ(**integrated, (Mods{{"lantern-lights", "LanternLights"}, {"picture-faults", "PictureFaults"}}));
  auto without_runtime = integrated_catalog_mods(dir_.path(), "pbz", tools_, {});
  ASSERT_TRUE(without_runtime && *without_runtime);
  EXPECT_TRUE((*without_runtime)->empty());
  auto other = integrated_catalog_mods(dir_.path(), "gta6", tools_, profiles_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), unknown_catalog_text);
  EXPECT_EQ(catalogue_requests(), requests);
}

TEST_F(CatalogLoad, WithoutRuntimeProfilesEveryItemIsNotIntegrated) {
  const auto view = load(Trigger::startup);
  EXPECT_EQ(texts(view, "notIntegrated"), all_ids);
}

// The age counts from the last refresh, not the last answer: the cached answers at 5 and 6 hours
// do not restart it, so 6 hours and one nanosecond after the first load the network is asked
// again. Exactly 21600 seconds is still within the limit.
TEST_F(CatalogLoad, PageRefreshesOnlyAfterMoreThanSixHoursOfMonotonicTime) {
  load(Trigger::page);
  const auto after_first = catalogue_requests();
  EXPECT_EQ(after_first, 1U);
  const MonotonicInstant start = now_;
  now_ = start + std::chrono::hours(5);
  EXPECT_EQ(load(Trigger::page).as_object().find("source")->as_string(), "cache");
  now_ = start + std::chrono::seconds(21600);
  EXPECT_EQ(load(Trigger::page).as_object().find("source")->as_string(), "cache");
  EXPECT_EQ(catalogue_requests(), after_first);
  now_ = start + std::chrono::seconds(21600) + std::chrono::nanoseconds(1);
  EXPECT_EQ(load(Trigger::page).as_object().find("source")->as_string(), "network");
  EXPECT_EQ(catalogue_requests(), after_first + 1);
  // "startup" after a refreshing "page" does not refresh, "cache" never.
  EXPECT_EQ(load(Trigger::startup).as_object().find("source")->as_string(), "cache");
  now_ += std::chrono::hours(100);
  EXPECT_EQ(load(Trigger::cache).as_object().find("source")->as_string(), "cache");
  EXPECT_EQ(catalogue_requests(), after_first + 1);
}

TEST_F(CatalogLoad, V2DownWithAnAcceptedCopyAnswersItStaleWithOneReportAndTheEventLines) {
  load(Trigger::startup);
  ASSERT_TRUE(services_.set_fault(Endpoint::mods_catalogue, Fault::server_error));
  // With states_ the startup trigger would answer from the cache without trying the network. New
  // states force the attempt, while the accepted copy is still in the data folder.
  CatalogStates restarted;
  {
    // The first load's reports and log lines are cleared, so that the exact list and the searches
    // below see only the failing load.
    std::lock_guard lock(mutex_);
    reports_.clear();
  }
  clear_log_tail(*log_);
  auto view = async::block_on(runtime_, load_mods_catalog_view(restarted, load_, "pbz", Trigger::startup));
  ASSERT_TRUE(view && *view);
  const auto parsed = json::from_text<json::Value>(**view);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->as_object().find("source")->as_string(), "cache");
  EXPECT_TRUE(parsed->as_object().find("stale")->as_bool());
  EXPECT_EQ(mod_ids(*parsed), all_ids);
  EXPECT_EQ(reports(), std::vector<std::string>{"mods.catalog.fetch httpStatus"});
  const std::string tail = log_tail();
  EXPECT_NE(tail.find("[manifests] kind=catalog channel=production action=usingV2Cache reason=httpStatus"),
            std::string::npos)
      << tail;
  EXPECT_NE(tail.find("mods catalog pbz: refresh unavailable; using cache"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("fallbackV1"), std::string::npos) << tail;
}

TEST_F(CatalogLoad, BadSignaturesNeverServeTheDocument) {
  ASSERT_TRUE(services_.set_fault(Endpoint::mods_catalogue, Fault::bad_signature));
  const auto view = load(Trigger::startup);
  // The v1 document is tried after the bad signature, as the log line below shows, but it yields
  // no catalogue either. Stale is true because a refresh was attempted and failed.
  EXPECT_TRUE(view.as_object().find("catalog")->is_null());
  EXPECT_TRUE(view.as_object().find("stale")->as_bool());
  EXPECT_EQ(view.as_object().find("source")->as_string(), "none");
  const std::string tail = log_tail();
  EXPECT_NE(tail.find("action=fallbackV1 reason=signature"), std::string::npos) << tail;
  // Nothing was accepted: a later "cache" load finds nothing either.
  CatalogStates restarted;
  auto again = async::block_on(runtime_, load_mods_catalog_view(restarted, load_, "pbz", Trigger::cache));
  ASSERT_TRUE(again && *again);
  // Stale is false here and true above with the same empty result: the cache trigger attempts no
  // refresh, so none has failed.
  EXPECT_EQ(**again, R"({"catalog":null,"source":"none","stale":false,"notIntegrated":[]})");
}

TEST_F(CatalogLoad, UnknownCatalogueIsRefusedBeforeAnythingRuns) {
  for (const std::string game : {"PBZ", "pbz ", "gta6", ""}) {
    auto view = async::block_on(runtime_, load_mods_catalog_view(states_, load_, game, Trigger::startup));
    ASSERT_TRUE(view);
    ASSERT_FALSE(*view) << game;
    EXPECT_EQ((*view).error(), "unknown mods catalog");
  }
  EXPECT_EQ(catalogue_requests(), 0U);
}

TEST_F(CatalogLoad, DataFolderFailureRejectsWithItsText) {
  load_.sources.data_folder = []() -> Result<std::filesystem::path, std::string> {
    return fail(std::string("获取应用数据目录失败: gone"));
  };
  auto view = async::block_on(runtime_, load_mods_catalog_view(states_, load_, "pbz", Trigger::startup));
  ASSERT_TRUE(view);
  ASSERT_FALSE(*view);
  EXPECT_EQ((*view).error(), "获取应用数据目录失败: gone");
}

TEST_F(CatalogLoad, DamagedAcceptedCopyIsLoggedAndServedAsNone) {
  load(Trigger::startup);
  // Every accepted copy of the source is damaged in place.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path() / "signed-content" / "catalog")) {
    if (entry.is_regular_file() && entry.path().string().ends_with(".signed.json")) {
      // The temporary stream closes at the end of the statement, so the damage is on disk before
      // the next load. The text {} still parses as JSON, so the copy has to be refused for what it
      // lacks.
      std::ofstream(entry.path(), std::ios::trunc) << "{}";
    }
  }
  CatalogStates restarted;
  clear_log_tail(*log_);
  auto view = async::block_on(runtime_, load_mods_catalog_view(restarted, load_, "pbz", Trigger::cache));
  ASSERT_TRUE(view && *view);
  EXPECT_EQ(**view, R"({"catalog":null,"source":"none","stale":false,"notIntegrated":[]})");
  EXPECT_NE(log_tail().find("[manifests] kind=catalog cache unavailable: "), std::string::npos) << log_tail();
}

class CatalogLoadV1Only : public CatalogFixture {
protected:
  CatalogLoadV1Only() : CatalogFixture(ModsCatalogueLayouts::v1_only) {}
};

// The fallback counts as a successful refresh: source is network and stale is false, although v2
// was missing.
TEST_F(CatalogLoadV1Only, V2MissingFallsBackToTheV1Document) {
  const auto view = load(Trigger::startup);
  EXPECT_EQ(view.as_object().find("source")->as_string(), "network");
  EXPECT_FALSE(view.as_object().find("stale")->as_bool());
  EXPECT_EQ(mod_ids(view), all_ids);
  EXPECT_NE(log_tail().find("[manifests] kind=catalog channel=production action=fallbackV1 reason=http404"),
            std::string::npos)
      << log_tail();
}

class CatalogLoadNowhere : public CatalogFixture {
protected:
  CatalogLoadNowhere() : CatalogFixture(ModsCatalogueLayouts::none) {}
};

TEST_F(CatalogLoadNowhere, NothingAnywhereAnswersNullStaleWithBothEvents) {
  const auto view = load(Trigger::startup);
  EXPECT_EQ(last_text_, R"({"catalog":null,"source":"none","stale":true,"notIntegrated":[]})");
  const std::string tail = log_tail();
  // Both events carry the same reason, so their positions are compared: the fallback to v1 has to
  // be logged before the v1 cache is used.
  const auto fallback = tail.find("action=fallbackV1 reason=http404");
  const auto v1_cache = tail.find("action=usingV1Cache reason=http404");
  ASSERT_NE(fallback, std::string::npos) << tail;
  ASSERT_NE(v1_cache, std::string::npos) << tail;
  EXPECT_LT(fallback, v1_cache);
  EXPECT_NE(tail.find("mods catalog pbz: refresh unavailable; using none"), std::string::npos) << tail;
}

// The legacy copy an older version left behind.
class LegacyCopy : public CatalogFixture {
protected:
  LegacyCopy() : CatalogFixture(ModsCatalogueLayouts::none) {}

  // The file current holds the name of the copy to read, and the document and its signature lie
  // beside it under that name. The document is always the service's own text; a test varies the
  // pointer, the name and the signature.
  void plant(const std::string& current, const std::string& name, const std::string& signature) {
    const auto folder = legacy_mods_catalog_dir(dir_.path(), "pbz", ReleaseChannel::production);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "current", std::ios::binary) << current;
    std::ofstream(folder / (name + ".json"), std::ios::binary) << services_.mods_catalogue().text;
    std::ofstream(folder / (name + ".minisig"), std::ios::binary) << signature;
  }
  // A number, a hyphen and the document's SHA-256 in lower-case hex: 1 + 1 + 64 = 66 characters.
  std::string good_name() { return "7-" + crypto::sha256_hex(services_.mods_catalogue().text); }
};

TEST_F(LegacyCopy, PointerRulesDecideWhetherTheCopyIsRead) {
  struct Case {
    std::string current;
    bool read;
  };
  const std::string name = good_name();
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // name.substr(2) is the bare digest, so the fourth case has no number before the hyphen.
  // name.substr(1) is the hyphen and the digest, 65 characters: 35 sevens make 100, which is
  // accepted, and 36 make 101, which is not.
  const std::vector<Case> cases = {
      {name, true},
      {name + "\n", false},
      {upper, false},
      {"-" + name.substr(2), false},
      {"a" + name, false},
      {std::string(35, '7') + name.substr(1), true},   // exactly 100 bytes
      {std::string(36, '7') + name.substr(1), false},  // 101 bytes
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_.path() / "mods");
    // The files are planted under the pointer's own text, even when that is malformed, so a copy
    // that is not read was turned down by the pointer rule and not because its file was missing.
    plant(c.current, c.current, services_.mods_catalogue().signature);
    auto loaded = load_mods_catalog_from_caches(dir_.path(), "pbz", ReleaseChannel::production, {});
    ASSERT_TRUE(loaded) << c.current << ": " << loaded.error();
    EXPECT_EQ(loaded->has_value(), c.read) << c.current;
    if (*loaded) {
      EXPECT_FALSE((*loaded)->from_v2);
    }
  }
}

TEST_F(LegacyCopy, UnverifiedLegacyCopyIsAbsentNotAnError) {
  plant(good_name(), good_name(), maker::MakerServices().maker_key().sign(services_.mods_catalogue().text, "x"));
  auto loaded = load_mods_catalog_from_caches(dir_.path(), "pbz", ReleaseChannel::production, {});
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  // Through the command it is "none" with no error line.
  clear_log_tail(*log_);
  EXPECT_EQ(load(Trigger::cache).as_object().find("source")->as_string(), "none");
  EXPECT_EQ(log_tail().find("cache unavailable"), std::string::npos);
}

TEST_F(LegacyCopy, AStartupRefreshMigratesTheLegacyCopyOnce) {
  plant(good_name(), good_name(), services_.mods_catalogue().signature);
  const auto view = load(Trigger::startup);
  // The download service has nothing: the migrated copy answers, stale.
  EXPECT_EQ(view.as_object().find("source")->as_string(), "cache");
  EXPECT_TRUE(view.as_object().find("stale")->as_bool());
  EXPECT_EQ(mod_ids(view), all_ids);
  EXPECT_NE(log_tail().find("action=legacyMigrated"), std::string::npos) << log_tail();
  // The legacy folder is no longer consulted once the migration is recorded.
  std::filesystem::remove_all(dir_.path() / "mods");
  auto loaded = load_mods_catalog_from_caches(dir_.path(), "pbz", ReleaseChannel::production, {});
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(*loaded);
}

TEST(LegacyFolder, ChannelsUseTheirOwnFolders) {
  EXPECT_EQ(legacy_mods_catalog_dir("/d", "pbz", ReleaseChannel::production), std::filesystem::path("/d/mods/catalog/pbz/production"));
  EXPECT_EQ(legacy_mods_catalog_dir("/d", "pbz", ReleaseChannel::preview), std::filesystem::path("/d/mods/catalog/pbz/staging"));
  const auto source = mods_catalog_signed_source("/d", "pbz", ReleaseChannel::production);
  EXPECT_EQ(source.root, std::filesystem::path("/d/signed-content/catalog/pbz"));
  EXPECT_EQ(source.document_cap, 4194304U);
  EXPECT_EQ(source.signature_cap, 4096U);
}

TEST(NotIntegrated, RequirementsAndMinimumVersions) {
  content_rules::RuntimeProfile profile;
  profile.id = "ue4ss";
  profile.game = "pbz";
  profile.version = "3.0.1";
  struct Case {
    std::string id;
    std::string runtime_version;
    std::string runtime_game;
    std::optional<std::string> minimum;
    bool listed;
  };
  // The program's version is 2.10.4 in the call below. Versions are compared by number, part by
  // part: 2.9.99 is older although 9 sorts after 1 as text, an equal version is enough, and 2.10.5
  // is too new. A minimum with two parts is treated as not met. The runtime's version and game
  // must match the profile exactly, so 3.0.2 is listed against 3.0.1.
  const std::vector<Case> cases = {
      {"plain", "3.0.1", "pbz", std::nullopt, false},  {"same", "3.0.1", "pbz", "2.10.4", false},
      {"older", "3.0.1", "pbz", "2.9.99", false},       {"newer", "3.0.1", "pbz", "2.10.5", true},
      {"two-parts", "3.0.1", "pbz", "2.10", true},      {"other-runtime", "3.0.2", "pbz", std::nullopt, true},
      {"other-game", "3.0.1", "gta6", std::nullopt, true},
  };
  std::vector<content_rules::ModEntry> entries;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    content_rules::ModEntry e;
    e.id = c.id;
    e.game = c.runtime_game;
    e.runtime_requirements = {{"ue4ss", c.runtime_version}};
    e.min_lanternhall = c.minimum;
    entries.push_back(e);
    if (c.listed) expected.push_back(c.id);
  }
  EXPECT_EQ(list_not_integrated_mods(entries, {profile}, "2.10.4"), expected);
  // Without a profile no requirement is met, so even the plain entry is listed.
  EXPECT_EQ(list_not_integrated_mods(entries, {}, "2.10.4").size(), entries.size());
}

TEST(ToolCollisions, DroppedInOrderAndRecordedOnce) {
  content_rules::ModsCatalog catalog;
  for (const char* id : {"a", "tool-x", "b", "tool-y"}) {
    content_rules::ModEntry e;
    e.id = id;
    catalog.mods.push_back(e);
  }
  content_rules::ToolEntry x;
  x.id = "tool-x";
  content_rules::ToolEntry y;
  y.id = "tool-y";
  content_rules::ToolEntry upper;
  upper.id = "A";
  // Changes the catalogue in place: colliding items leave mods, the others keep their order, and
  // each one dropped leaves a record in rejected. The tool id "A" must not remove item "a", since
  // ids are compared with their case.
  drop_tool_id_collisions(catalog, {x, y, upper});
  ASSERT_EQ(catalog.mods.size(), 2U);
  EXPECT_EQ(catalog.mods[0].id, "a");
  EXPECT_EQ(catalog.mods[1].id, "b");
  ASSERT_EQ(catalog.rejected.size(), 2U);
  EXPECT_EQ(catalog.rejected[0].id, std::optional<std::string>("tool-x"));
  EXPECT_EQ(catalog.rejected[0].path, "toolIdCollision");
}

}  // namespace
}  // namespace ridod::mods_catalog::testing

namespace ridod::mods_catalog::testing {
namespace {

// A FIFO or a link where a file of the legacy copy or the picture cache is
// expected is no file: read without blocking and without following.
TEST(CappedReads, FifosAndLinksAreNoFiles) {
  ridod::testing::TempDir dir;
  ridod::testing::PlantedFifo fifo(dir.path() / "current");
  // Opening a FIFO for reading normally waits for a writer, so the call runs under a deadline; a
  // blocking read would otherwise hang the test program.
  const auto read = fifo.call_before_deadline("read_file_capped", [&] { return read_file_capped(fifo.path(), 100); });
  EXPECT_FALSE(read);
  // The file holds 66 bytes: it fits the cap of 100 and exceeds the cap of 10, where it is refused
  // whole and not cut short.
  std::ofstream(dir.path() / "real", std::ios::binary) << "7-" + std::string(64, 'a');
  std::filesystem::create_symlink(dir.path() / "real", dir.path() / "link");
  EXPECT_FALSE(read_file_capped(dir.path() / "link", 100));
  EXPECT_TRUE(read_file_capped(dir.path() / "real", 100));
  EXPECT_FALSE(read_file_capped(dir.path() / "real", 10));
  EXPECT_FALSE(read_file_capped(dir.path(), 100));
}

}  // namespace
}  // namespace ridod::mods_catalog::testing

// A downloaded package made into a stored one, on real archives in a real
// packages folder: the stored package then drives a simplified-Chinese
// prepare, apply and reset through the commands; the refusals keep
// nothing; a sign-out before the commit keeps nothing; the clean-up keeps
// what a pointer names and every file it does not own; the second game's
// pointer keeps four versions of one region, newest first.
#include <cctype>
#include <cstring>
#include <functional>

#include "commands/poe_language/language_home.hpp"
#include "commands/poe_language/package_preparation.hpp"
#include "commands/poe_language/poe2_home.hpp"
#include "core/zip/writer.hpp"
#include "platform/fault_injection.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"

namespace ridod::poe_language::test {
namespace {

using poe_localization::Bytes;

// Bytes as a string, the form testing::write_bytes() is given in this file.
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Calls prepare_language_package() directly, without the network: download() puts an archive where
// a finished transfer would lie, and prepare() turns it into a stored package. The commands are
// used afterwards to see what the player would get from it.
class PackagePreparationTest : public LanguageHome {
protected:
  // The packages folder has to exist before a test starts, because download() writes straight into
  // it and names() throws on a folder that is not there.
  void SetUp() override {
    LanguageHome::SetUp();
    stdfs::create_directories(packages());
    ASSERT_TRUE(sessions_->set_session(sessions::Session{7, "token-a"}, sessions::SessionStamp{"one", 1}));
  }

  // Size and digest describe the `words` given here, whatever the archive really holds. A test
  // gets a false manifest by passing other words than the payload has, as "payload differs" does
  // below.
  std::string manifest(std::string version, const std::string& words, std::string extra_key = "") const {
    return R"({"schemaVersion":1,"game":"poe1","client":"bundles2","language":"zh-CN","packageVersion":")" + version +
           R"(","buildid":"1","sourceIndexSha256":")" + index_digest() +
           R"(","files":[{"path":"Data/Words.dat","size":)" + std::to_string(words.size()) + R"(,"sha256":")" +
           poe_localization::test::hex_sha256(std::string_view(words)) + "\"" + extra_key + "}]}";
  }

  // A first-game package whose "Data/Words.dat" holds `words`.
  Bytes package(std::string version, const std::string& words = "简体中文的词") const {
    return poe2_zip_of({{"manifest.json", manifest(std::move(version), words)}, {"payload/Data/Words.dat", words}});
  }

  // The name is "download-", one character repeated 64 times, and ".zip". Two calls with the same
  // `fill` write the same file, so a test that wants an earlier download to stay beside a new one
  // must pass another character.
  stdfs::path download(const Bytes& bytes, char fill = 'd') const {
    const auto file = packages() / ("download-" + std::string(64, fill) + ".zip");
    testing::write_bytes(file, text_of(bytes));
    return file;
  }

  // Runs the preparation as a caller that is signed in now: the session stamp is read at the
  // moment of the call. A test about a session that changed in between has to fill in the request
  // itself, as the sign-out test does.
  LocResult<void> prepare(const stdfs::path& file, std::string version, std::uint32_t region = 5,
                          Game game = Game::poe1) {
    PackagePreparation request;
    request.download_path = file;
    request.version = std::move(version);
    request.packages_folder = game == Game::poe2 ? packages("poe2-localization") : packages();
    request.sessions = sessions_;
    request.session_stamp = sessions_->identity().generation;
    request.server_region = region;
    request.game = game;
    return prepare_language_package(std::move(request), *services_);
  }

  // Names of everything directly in the packages folder, folders included. A set makes the
  // comparison independent of the order in which the file system lists them.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(packages())) out.insert(e.path().filename().string());
    return out;
  }

  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
};

// The first game's package manifest as the package carries it: every key
// required, nothing unknown or repeated, the schema a 32-bit count.
TEST(LanguagePackageHeaderRecord, ReadsOnlyTheEightKeysOnce) {
  const std::string files = R"([{"path":"Data/Words.dat","size":3,"sha256":")" + std::string(64, 'a') + R"("}])";
  // `schema` is pasted in as raw JSON, so it can be any kind of number. `extra` goes behind the
  // last key to add or repeat one, and an empty `list` stands for the one-file list above.
  const auto header = [&](std::string schema, std::string extra = "", std::string list = "") {
    return R"({"schemaVersion":)" + schema +
           R"(,"game":"poe1","client":"bundles2","language":"zh-CN","packageVersion":"1.0","buildid":"123",)" +
           R"("sourceIndexSha256":")" + std::string(64, 'b') + R"(","files":)" + (list.empty() ? files : list) + extra +
           "}";
  };
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: read
  };
  // The reader checks form and not meaning: schema 2 and an empty file list are both read.
  // 4294967295 is the largest 32-bit count and one more is refused, as is 1.0, although its value
  // is whole. Each error must contain the offending number or key.
  const std::vector<Case> cases = {
      {"all eight keys", header("1"), ""},
      {"schema 2", header("2"), ""},
      {"no files", header("1", "", "[]"), ""},
      {"largest schema", header("4294967295"), ""},
      {"schema past 32 bits", header("4294967296"), "4294967296"},
      {"negative schema", header("-1"), "-1"},
      {"fractional schema", header("1.0"), "1.0"},
      {"a key more", header("1", R"(,"signature":"x")"), "unknown field `signature`"},
      {"a key twice", header("1", R"(,"game":"poe1")"), "duplicate field `game`"},
      {"key in other capitals", R"({"SchemaVersion":1})", "unknown field `SchemaVersion`"},
      {"no build id",
       R"({"schemaVersion":1,"game":"poe1","client":"bundles2","language":"zh-CN","packageVersion":"1.0",)"
       R"("sourceIndexSha256":"x","files":[]})",
       "missing field `buildid`"},
      {"not an object", "[1]", "LanguagePackageHeader"},
  };
  for (const auto& c : cases) {
    // The text goes through the typed reader alone, so no archive and no further package check can
    // be the source of a refusal.
    auto read = json::from_text<poe_localization::LanguagePackageHeader>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().display();
      EXPECT_EQ(read->game, "poe1") << c.name;
      EXPECT_EQ(read->buildid, "123") << c.name;
      EXPECT_EQ(read->source_index_sha256, std::string(64, 'b')) << c.name;
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    // The error is searched for a part, so the wording around it may change.
    EXPECT_NE(read.error().display().find(c.error), std::string::npos) << c.name << ": " << read.error().display();
  }
  // Read again with schema 2, a value that differs from the table's usual 1, to show that the
  // number comes from the text.
  const auto read = json::from_text<poe_localization::LanguagePackageHeader>(header("2"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->schema_version, 2u);
  EXPECT_EQ(read->package_version, "1.0");
  ASSERT_EQ(read->files.size(), 1u);
  EXPECT_EQ(read->files[0].path, "Data/Words.dat");
  EXPECT_EQ(read->files[0].size, 3u);
}

TEST_F(PackagePreparationTest, AStoredPackageIsPreparedAppliedAndResetThroughTheCommands) {
  const auto bytes = package("1.2.0");
  const auto digest = poe_localization::test::hex_sha256(bytes);
  ASSERT_TRUE(prepare(download(bytes), "1.2.0"));
  // Comparing the full set shows that the download file is gone as well: it was moved or removed,
  // not copied.
  EXPECT_EQ(names(), (std::set<std::string>{digest + ".zip", "region-5.json"}));
  const auto pointer = json::from_text<json::Value>(testing::read_bytes(packages() / "region-5.json"));
  ASSERT_TRUE(pointer);
  EXPECT_EQ(json::to_text(*pointer->as_object().find("version")), R"("1.2.0")");

  // Taken before the first patch. The reset at the end must return to this state after two applies
  // and a rollback.
  const auto before = poe_localization::test::snapshot_tree(client());
  auto status = call("poe_get_localization_status", install_args(R"("serverRegionId":5,"latestVersion":"1.2.0")"));
  ASSERT_TRUE(status.ok) << status.text();
  EXPECT_EQ(json::to_text(*status.value.as_object().find("cn")), R"({"available":true,"reason":null})");

  auto plan = call("poe_prepare_language_patch", install_args(R"("language":"zh-CN","serverRegionId":5)"));
  ASSERT_TRUE(plan.ok) << plan.text();
  EXPECT_EQ(json::to_text(*plan.value.as_object().find("version")), R"("1.2.0")");
  auto applied = call("poe_apply_language_patch",
                      install_args(R"("planId":")" + plan.value.as_object().find("planId")->as_string() + "\""));
  ASSERT_TRUE(applied.ok) << applied.text();
  const auto& facts = *applied.value.as_object().find("localization");
  // The install's own facts must name the language after the apply, not just the package that was
  // used.
  EXPECT_EQ(json::to_text(*facts.as_object().find("installedLanguage")->as_object().find("value")), R"("zh-CN")");

  // The installed version is no earlier version to roll back to.
  auto same = call("poe_rollback_language_patch", install_args(R"("version":"1.2.0","serverRegionId":5)"));
  EXPECT_FALSE(same.ok);
  EXPECT_TRUE(same.text().starts_with("没有兼容的上一版汉化:")) << same.text();

  // A newer package of the other region replaces it; the rollback then
  // goes back to 1.2.0 of region 5.
  ASSERT_TRUE(prepare(download(package("1.3.0", "更新的简体词")), "1.3.0", 2));
  // The plan is asked for region 2, whose pointer names 1.3.0, while region 5 still names 1.2.0
  // and so keeps that archive for the rollback.
  auto newer = call("poe_prepare_language_patch", install_args(R"("language":"zh-CN","serverRegionId":2)"));
  ASSERT_TRUE(newer.ok) << newer.text();
  auto applied_newer = call(
      "poe_apply_language_patch",
      install_args(R"("planId":")" + newer.value.as_object().find("planId")->as_string() + R"(","confirmIrreversible":true)"));
  ASSERT_TRUE(applied_newer.ok) << applied_newer.text();
  // Region 5 is given along with the version, because the older package is the one its pointer
  // names.
  auto rolled = call("poe_rollback_language_patch",
                     install_args(R"("version":"1.2.0","serverRegionId":5,"confirmIrreversible":true)"));
  ASSERT_TRUE(rolled.ok) << rolled.text();
  bool rollback_progress = false;
  for (const auto& e : events()) {
    // The name is tested first, so `operation` is looked up only in events of this kind; others
    // need not carry that key. The list also holds the events of the two applies, hence the search
    // for "rollback".
    if (e.name == "poe://localization-progress" &&
        e.payload.as_object().find("operation")->as_string() == "rollback") {
      rollback_progress = true;
    }
  }
  EXPECT_TRUE(rollback_progress);

  auto reset = call("poe_reset_localization", install_args());
  ASSERT_TRUE(reset.ok) << reset.text();
  EXPECT_EQ(poe_localization::test::snapshot_tree(client()), before);
}

TEST_F(PackagePreparationTest, RefusedPackagesKeepNothing) {
  // A good package is stored first, so a refusal has something to spoil. Its names and pointer are
  // recorded and must come through each refusal unchanged.
  ASSERT_TRUE(prepare(download(package("1.0")), "1.0"));
  const auto kept = names();
  const auto pointer = testing::read_bytes(packages() / "region-5.json");
  struct Case {
    std::string name;
    Bytes bytes;
    std::string version;
    std::string text;
  };
  // Each row breaks one thing. "1.2" against "1.2.0" shows that versions are compared as text.
  // "abc" and "abd" have the same length, so only the digest can tell them apart. The language
  // differs in its capitals alone.
  const std::vector<Case> cases = {
      {"version differs", package("1.2"), "1.2.0", "汉化包与当前版本不兼容: backend/manifest version differ"},
      {"not an archive", poe_localization::test::fixture::bytes_of("not a zip at all, only text"), "1.0",
       "汉化包与当前版本不兼容: ZIP end record missing"},
      {"payload differs",
       poe2_zip_of({{"manifest.json", manifest("1.0", "abc")}, {"payload/Data/Words.dat", "abd"}}), "1.0",
       "汉化包与当前版本不兼容: payload digest/size differs"},
      {"wrong language",
       poe2_zip_of({{"manifest.json", [&] {
                  auto m = manifest("1.0", "abc");
                  // Both spellings have five characters, so the replacement changes nothing else
                  // in the manifest.
                  m.replace(m.find("zh-CN"), 5, "zh-cn");
                  return m;
                }()},
               {"payload/Data/Words.dat", "abc"}}),
       "1.0", "汉化包与当前版本不兼容: invalid manifest identity/coverage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = prepare(download(c.bytes), c.version);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), c.text);
    // The set was taken without any download file in the folder, so this also requires the refused
    // download to be removed.
    EXPECT_EQ(names(), kept);
    EXPECT_EQ(testing::read_bytes(packages() / "region-5.json"), pointer);
  }
}

// A cached archive that is no longer the package its pointer names is told
// as such by the prepare the player runs, not as a package still to come;
// the game's files are not touched.
TEST_F(PackagePreparationTest, ADamagedCachedPackageIsToldAsIncompatibleByThePrepare) {
  const auto bytes = package("1.2.0");
  // The path is worked out from the package bytes, since a stored archive is named by its digest.
  const auto archive = packages() / (poe_localization::test::hex_sha256(bytes) + ".zip");
  const auto before = poe_localization::test::snapshot_tree(client());
  ASSERT_TRUE(prepare(download(bytes), "1.2.0"));
  std::string damaged = testing::read_bytes(archive);
  // XOR with a value other than zero always changes the byte. The length stays the same, so a
  // check of the file size alone would not notice the damage.
  damaged[damaged.size() / 2] ^= 0x5a;
  testing::write_bytes(archive, damaged);
  auto plan = call("poe_prepare_language_patch", install_args(R"("language":"zh-CN","serverRegionId":5)"));
  ASSERT_FALSE(plan.ok);
  EXPECT_EQ(plan.text(), "汉化包与当前版本不兼容: package cache differs");
  // The command and the store's own check must give the same words, so the player's message cannot
  // drift away from the reason found in the cache.
  EXPECT_EQ(verify_cached_poe_packages(packages(), 5U).error(), plan.text());
  EXPECT_EQ(poe_localization::test::snapshot_tree(client()), before);
}

TEST_F(PackagePreparationTest, ASignOutBeforeTheCommitKeepsNothing) {
  const auto file = download(package("1.0"));
  // The request is filled in by hand because the order matters: the stamp is read while the
  // account is signed in and the session is cleared before the preparation runs. The helper
  // prepare() would read the stamp after the sign-out.
  PackagePreparation request;
  request.download_path = file;
  request.version = "1.0";
  request.packages_folder = packages();
  request.sessions = sessions_;
  request.session_stamp = sessions_->identity().generation;
  request.server_region = 5;
  ASSERT_TRUE(sessions_->set_session(std::nullopt, sessions::SessionStamp{}));
  auto prepared = prepare_language_package(std::move(request), *services_);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "登录状态不可用");
  // Empty means that the download file has gone too, along with any archive or pointer.
  EXPECT_TRUE(names().empty());
}

TEST_F(PackagePreparationTest, TheCleanUpKeepsWhatAPointerNamesAndWhatItDoesNotOwn) {
  const auto region2 = package("2.0", "二号区");
  ASSERT_TRUE(prepare(download(region2), "2.0", 2));
  const auto first5 = package("5.0", "五号区");
  ASSERT_TRUE(prepare(download(first5), "5.0", 5));
  const std::string upper(64, 'A');
  // The next three entries look like package files but must survive: a digest in capitals, a
  // folder with an archive's name, and a download that is still under way.
  testing::write_bytes(packages() / (upper + ".zip"), "x");
  stdfs::create_directories(packages() / (std::string(64, 'b') + ".zip"));
  testing::write_bytes(packages() / ("download-" + std::string(64, 'e') + ".zip"), "in flight");
  const auto second5 = package("5.1", "五号区新");
  // Storing 5.1 moves the pointer of region 5 and cleans up after it, which leaves 5.0 without a
  // pointer.
  ASSERT_TRUE(prepare(download(second5), "5.1", 5));
  const auto h = [](const Bytes& b) { return poe_localization::test::hex_sha256(b) + ".zip"; };
  // The archive of 5.0 is the one thing that has gone. 2.0 stays because region 2 still names it.
  EXPECT_EQ(names(), (std::set<std::string>{h(region2), h(second5), upper + ".zip", std::string(64, 'b') + ".zip",
                                            "download-" + std::string(64, 'e') + ".zip", "region-2.json",
                                            "region-5.json"}));

  // A pointer that does not read stops the clean-up before it deletes.
  testing::write_bytes(packages() / "region-2.json", R"({"sha256":")" + std::string(63, 'a') + "\"}");
  // No pointer names this file, so a clean-up that went ahead would delete it. Its survival shows
  // that the pointers are read before the first deletion.
  testing::write_bytes(packages() / (std::string(64, 'c') + ".zip"), "stale");
  auto cleaned = clean_poe_packages(packages());
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error(), "invalid package pointer; cleanup skipped");
  EXPECT_TRUE(stdfs::exists(packages() / (std::string(64, 'c') + ".zip")));
  // The digest in the pointer of region 2 has 63 characters and matches no file, so its archive
  // would count as unnamed if the bad pointer were simply passed over.
  EXPECT_TRUE(stdfs::exists(packages() / h(region2)));
}

// A preparation killed at each point of its commit, as a power cut would
// end it: the pointer names only a package that is there (the old one or
// the new one), and the next preparation of the region goes through and
// leaves the folder as if nothing had happened.
TEST_F(PackagePreparationTest, KilledAtEachPointOfTheCommit) {
  const auto old_package = package("1.0", "旧的词");
  const auto new_package = package("1.1", "新的词");
  const auto h = [](const Bytes& b) { return poe_localization::test::hex_sha256(b); };
  // The preparation runs without the commands' runtime: its threads end
  // before a child is forked.
  runtime_.shutdown();
  // The three points are the staged pointer, the moved package and the moved pointer. Each round
  // starts from an empty folder with 1.0 stored, so one crash cannot hide what another left.
  for (const auto point : {package_crash::pointer_staged, package_crash::package_moved, package_crash::pointer_moved}) {
    SCOPED_TRACE(std::string(point));
    stdfs::remove_all(packages());
    stdfs::create_directories(packages());
    ASSERT_TRUE(prepare(download(old_package), "1.0"));
    // Another fill character than the default gives this download a file name of its own.
    const auto file = download(new_package, 'e');
    // The child works on the same folder, so the parent can read from disk what it left. It
    // returns 0 or 1 only if the crash point was never reached; the check on the exit code below
    // therefore proves that it died where it was told to.
    auto exit = testing::run_in_child([&] { return prepare(file, "1.1") ? 0 : 1; },
                                      {{"RIDOD_CRASH_AT", std::string(point)}});
    ASSERT_TRUE(exit.exited);
    ASSERT_EQ(exit.code, platform::crash_exit_code);

    const auto pointer = json::from_text<json::Value>(testing::read_bytes(packages() / "region-5.json"));
    ASSERT_TRUE(pointer);
    // The pointer is followed the way a reader would: take its digest, then look for that archive.
    const auto named = pointer->as_object().find("sha256")->as_string();
    EXPECT_TRUE(named == h(old_package) || named == h(new_package)) << named;
    EXPECT_TRUE(stdfs::exists(packages() / (named + ".zip")));
    // The new package counts from the moment the pointer is moved and not before. At package_moved
    // the new archive already lies in the folder, yet the pointer must still name the old one.
    EXPECT_EQ(named == h(new_package), point == package_crash::pointer_moved);

    // The next download of the region cleans up after the killed one.
    ASSERT_TRUE(prepare(download(new_package, 'f'), "1.1"));
    // The new archive and its pointer must be there. Temporary files of the killed run, such as
    // its "download-eee…" file, are allowed to stay and are added to the expected set; an archive
    // that no pointer names is not.
    std::set<std::string> expected{h(new_package) + ".zip", "region-5.json"};
    for (const auto& name : names()) {
      if (name.starts_with("metadata-") || name.starts_with("download-")) expected.insert(name);
    }
    EXPECT_EQ(names(), expected);
    for (const auto& name : expected) {
      EXPECT_FALSE(name == h(old_package) + ".zip") << "the unnamed package stayed";
    }
  }
}

// A description that is complete enough for the pointer functions. No archive stands behind it and
// its digests are repeated characters, so tests that use it are about the pointer file alone.
poe_localization::Poe2PackageMetadata poe2_manifest(std::string version) {
  poe_localization::Poe2PackageMetadata m;
  m.schema_version = 3;
  m.game = "poe2";
  m.client = "bundles2";
  m.language = ledger::Language::zh_cn;
  m.package_version = std::move(version);
  m.client_build.value = "123";
  m.source_index_sha256 = std::string(64, 'a');
  m.schema_revision = "r1";
  m.glossary_version = "g1";
  m.recipe_id = "poe2-0.5.5-zh-cn-slot-v1";
  m.sources_sha256 = std::string(64, 'b');
  m.files.push_back({"Data/Balance/Words.datc64", 3, std::string(64, 'c'),
                     poe_localization::PackageEntryOp::replace, std::string(64, 'd'), std::nullopt});
  return m;
}

TEST_F(PackagePreparationTest, TheSecondGamesPointerKeepsFourVersionsOfOneRegionNewestFirst) {
  const auto folder = packages("poe2-localization");
  stdfs::create_directories(folder);
  // Reduces a pointer to its versions in stored order, so a comparison checks order and count
  // together.
  const auto versions = [&](const Poe2Pointer& p) {
    std::vector<std::string> out;
    for (const auto& e : p.entries) out.push_back(e.package.package_version);
    return out;
  };
  // With no pointer file in the folder the update starts a new one that holds just this entry.
  auto first = update_poe2_pointer(folder, 7, {std::string(64, '1'), poe2_manifest("1.0")});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(versions(*first), std::vector<std::string>{"1.0"});

  Poe2Pointer stored{7, {}};
  // The character after the dot also fills the digest, so "1.4" gets 64 times '4' and each entry
  // has a digest of its own.
  for (std::string v : {"1.4", "1.3", "1.2", "1.1"}) stored.entries.push_back({std::string(64, v[2]), poe2_manifest(v)});
  testing::write_bytes(folder / "steam.json", json::to_json_text(stored).value());
  // Version 1.2 is already listed. It moves to the front with its new digest and its old entry
  // goes, so the count stays at four.
  auto same = update_poe2_pointer(folder, 7, {std::string(64, 'e'), poe2_manifest("1.2")});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(versions(*same), (std::vector<std::string>{"1.2", "1.4", "1.3", "1.1"}));
  // A fifth version pushes out the last one, 1.1. The result builds on the stored list and not on
  // the call before it: the update returns the new pointer and leaves writing it to the caller.
  auto newer = update_poe2_pointer(folder, 7, {std::string(64, 'e'), poe2_manifest("1.5")});
  ASSERT_TRUE(newer);
  EXPECT_EQ(versions(*newer), (std::vector<std::string>{"1.5", "1.4", "1.3", "1.2"}));
  // The stored pointer belongs to region 7, so an update for region 8 takes over none of its
  // entries.
  auto other_region = update_poe2_pointer(folder, 8, {std::string(64, 'e'), poe2_manifest("1.5")});
  ASSERT_TRUE(other_region);
  EXPECT_EQ(versions(*other_region), std::vector<std::string>{"1.5"});

  // The stored form reads back as written.
  auto listed = list_cached_poe2_packages(folder, 7);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 4u);
  // Still 1.4 after three updates with other newest versions, which shows that none of them
  // touched the file.
  EXPECT_EQ(listed->front().package_version, "1.4");

  // A pointer that is not the program's is refused with its detail.
  struct Bad {
    std::string text;
    std::string error;
  };
  // Each copy breaks one rule: five entries where four are allowed, region 0, and a digest in
  // capitals.
  auto five = stored;
  five.entries.push_back({std::string(64, '9'), poe2_manifest("0.9")});
  auto zero = stored;
  zero.server_region_id = 0;
  auto upper = stored;
  upper.entries[0].sha256 = std::string(64, 'A');
  // Two kinds of refusal are told apart. Text that has the right shape but breaks a rule is
  // "汉化包与当前版本不兼容". Text that cannot be read as a pointer, through a region given as a string or a
  // key it does not know, is "新版简中包未到".
  const std::vector<Bad> bad = {
      {json::to_json_text(five).value(), "汉化包与当前版本不兼容: invalid PoE2 cache identity"},
      {json::to_json_text(zero).value(), "汉化包与当前版本不兼容: invalid PoE2 cache identity"},
      {json::to_json_text(upper).value(), "汉化包与当前版本不兼容: invalid PoE2 package digest"},
      {R"({"serverRegionId":"7","entries":[]})", "新版简中包未到: invalid PoE2 package cache"},
      {R"({"serverRegionId":7,"entries":[],"extra":1})", "新版简中包未到: invalid PoE2 package cache"},
  };
  for (const auto& b : bad) {
    testing::write_bytes(folder / "steam.json", b.text);
    auto read = read_poe2_pointer(folder);
    ASSERT_FALSE(read) << b.text;
    EXPECT_EQ(read.error(), b.error);
  }
}

// A pointer whose metadata cannot be read for another reason than "not
// found" is no missing pointer: neither a preparation nor the clean-up
// takes it as one, so no one-entry pointer is written and no stored
// package of the other region is deleted.
TEST_F(PackagePreparationTest, OnlyANotFoundPointerCountsAsNone) {
  const auto region2 = package("2.0", "二号区");
  ASSERT_TRUE(prepare(download(region2), "2.0", 2));
  const auto first5 = package("5.0", "五号区");
  ASSERT_TRUE(prepare(download(first5), "5.0", 5));
  // Both regions hold a package, so a region taken as empty by mistake would cost a visible
  // archive.
  const auto kept = names();
  const auto pointer2 = testing::read_bytes(packages() / "region-2.json");
  const auto folder2 = packages("poe2-localization");
  stdfs::create_directories(folder2);
  Poe2Pointer stored{7, {}};
  // Three entries leave room for a fourth, so if the update failed to stop, the stored versions
  // would not be lost by the limit of four but by the unread pointer.
  for (std::string v : {"1.3", "1.2", "1.1"}) stored.entries.push_back({std::string(64, v[2]), poe2_manifest(v)});
  const std::string steam = json::to_json_text(stored).value();
  testing::write_bytes(folder2 / "steam.json", steam);
  struct Case {
    const char* name;
    std::int32_t code;
  };
  // Three platform error codes that do not mean "not found"; each must stop the work.
  const Case cases[] = {{"access denied", 5}, {"device error", 1117}, {"sharing violation", 32}};
  for (const auto& c : cases) {
    {
      // The first game's clean-up stops rather than delete what region 2 names.
      platform::ScopedFaults faults;
      // The fault is aimed at the metadata of this one path. The inner block ends it before the
      // folder is listed and the pointer read back, so the checks below see the real files.
      platform::arm_fault(platform::FsOp::metadata, packages() / "region-2.json", c.code, 1000);
      EXPECT_FALSE(clean_poe_packages(packages())) << c.name;
    }
    EXPECT_EQ(names(), kept) << c.name;
    EXPECT_EQ(testing::read_bytes(packages() / "region-2.json"), pointer2) << c.name;
    {
      // The second game's pointer update stops rather than start a pointer of one entry.
      platform::ScopedFaults faults;
      platform::arm_fault(platform::FsOp::metadata, folder2 / "steam.json", c.code, 1000);
      // The update has to fail outright. A result with one entry would be written by its caller
      // over the three stored versions.
      EXPECT_FALSE(update_poe2_pointer(folder2, 7, {std::string(64, 'e'), poe2_manifest("1.4")})) << c.name;
    }
    EXPECT_EQ(testing::read_bytes(folder2 / "steam.json"), steam) << c.name;
  }
  // A pointer that is not there is none: the clean-up goes on.
  stdfs::remove(packages() / "region-2.json");
  // The same clean-up that stopped before now succeeds, and because region 2 has no pointer any
  // more, its archive is deleted. This is the loss the cases above guard against.
  EXPECT_TRUE(clean_poe_packages(packages()));
  EXPECT_FALSE(stdfs::exists(packages() / (poe_localization::test::hex_sha256(region2) + ".zip")));
}


// A first-game pointer rewritten in place: `edit` changes its JSON.
void edit_pointer(const stdfs::path& file, const std::function<void(json::Object&)>& edit) {
  // The file is read, changed and written back as compact JSON. If it does not parse, the ASSERT
  // leaves this helper before the write, but the calling test goes on.
  auto pointer = json::from_text<json::Value>(testing::read_bytes(file));
  ASSERT_TRUE(pointer);
  edit(pointer->as_object());
  testing::write_bytes(file, json::to_text(*pointer));
}

// What one region's pointer names, as its pointer and its archive stand:
// a package, nothing, or a refusal of the pointer's own.
TEST_F(PackagePreparationTest, ARegionPointerNamesAPackageOnlyWhenItAndItsArchiveHold) {
  const auto bytes = package("3.1");
  const std::string digest = poe_localization::test::hex_sha256(bytes);
  const std::string pending = "新版简中包未到: ";
  const std::string incompatible = "汉化包与当前版本不兼容: ";
  // Three outcomes fit in two fields: `refusal` set means an error with that text; otherwise
  // `named` tells a package from an answer that is empty but no error.
  struct Case {
    const char* name;
    std::int64_t region;
    std::function<void(const stdfs::path& pointer, const stdfs::path& archive)> change;
    std::optional<std::string> refusal;  // none: the outcome is `named`
    bool named = false;
  };
  // The outer lambda hands back a closure that is used long after its parameters are gone, so key
  // and value are captured by copy. The inner one runs at once and can refer to them.
  const auto set_key = [](const char* key, json::Value value) {
    return [key, value](const stdfs::path& pointer, const stdfs::path&) {
      edit_pointer(pointer, [&](json::Object& o) { o.insert_or_assign(key, value); });
    };
  };
  // Only the length is changed: a smaller size cuts the archive and a larger one extends it.
  const auto archive_of_size = [](std::uint64_t size) {
    return [size](const stdfs::path&, const stdfs::path& archive) { stdfs::resize_file(archive, size); };
  };
  // Schema 0 counts as no pointer, while schema 2 is refused. For archives the sizes from 22 to
  // 285,212,672 bytes (272 × 1,048,576) are accepted and the values just outside are not. 22 bytes
  // is the length of an empty ZIP's end record. The resized archives are no longer the real
  // package and are still named, so this step does not read their content.
  const std::vector<Case> cases = {
      {"as stored", 5, [](const auto&, const auto&) {}, std::nullopt, true},
      {"region 3", 3, [](const auto&, const auto&) {}, pending + "invalid server region"},
      {"no pointer", 5, [](const stdfs::path& p, const auto&) { stdfs::remove(p); }, std::nullopt, false},
      {"schema 0", 5, set_key("schemaVersion", json::Value(0)), std::nullopt, false},
      {"schema 2", 5, set_key("schemaVersion", json::Value(2)), incompatible + "invalid cache identity"},
      {"upper-case digest", 5,
       [&](const stdfs::path& p, const auto&) {
         edit_pointer(p, [&](json::Object& o) {
           std::string upper = digest;
           // toupper() is undefined for negative values, and a plain char may be negative, hence
           // the cast to unsigned char.
           for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           o.insert_or_assign("sha256", upper);
         });
       },
       incompatible + "invalid cache identity"},
      {"short digest", 5, set_key("sha256", json::Value(digest.substr(1))), incompatible + "invalid cache identity"},
      {"another version", 5, set_key("version", json::Value("3.2")), incompatible + "cache version differs"},
      {"not a pointer", 5, [](const stdfs::path& p, const auto&) { testing::write_bytes(p, "{\"sha256\":1}"); },
       pending + "invalid package cache"},
      {"archive gone", 5, [](const auto&, const stdfs::path& a) { stdfs::remove(a); }, std::nullopt, false},
      {"archive a folder", 5,
       [](const auto&, const stdfs::path& a) {
         // The file has to go first, because a folder cannot be made where a file of that name
         // stands.
         stdfs::remove(a);
         stdfs::create_directories(a);
       },
       incompatible + "invalid cached archive"},
      {"archive of 21 bytes", 5, archive_of_size(21), incompatible + "invalid cached archive"},
      {"archive of 22 bytes", 5, archive_of_size(22), std::nullopt, true},
      {"archive of 285,212,672 bytes", 5, archive_of_size(285'212'672), std::nullopt, true},
      {"archive of 285,212,673 bytes", 5, archive_of_size(285'212'673), incompatible + "invalid cached archive"},
  };
  for (const auto& c : cases) {
    // Every case starts from a freshly stored package, so a change made by one row does not reach
    // the next.
    stdfs::remove_all(packages());
    stdfs::create_directories(packages());
    ASSERT_TRUE(prepare(download(bytes), "3.1", 5)) << c.name;
    const auto pointer = packages() / "region-5.json";
    const auto archive = packages() / (digest + ".zip");
    c.change(pointer, archive);
    // The pointer is read with the package cache lock held. The lock is taken after prepare() has
    // returned and is released at the end of each round, also when the round ends by `continue`.
    std::lock_guard lock(package_cache_lock());
    auto read = read_poe_region_package_pointer(packages(), c.region);
    if (c.refusal) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), *c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    // Success has two forms, so the value inside is checked before it is used; the line after
    // skips the rows that rightly name nothing.
    ASSERT_EQ(read->has_value(), c.named) << c.name;
    if (!c.named) continue;
    EXPECT_EQ((*read)->sha256, digest) << c.name;
    EXPECT_EQ((*read)->version, "3.1") << c.name;
    // The reader also gives the path of the archive, built from the packages folder and the
    // digest.
    EXPECT_EQ((*read)->archive, archive) << c.name;
    ASSERT_TRUE((*read)->package) << c.name;
    EXPECT_EQ((*read)->package->version, "3.1") << c.name;
  }
}

// Both regions naming one archive list it once and verify it once; a
// damaged pointer of one region hides nothing of the other's, in the
// store and in the status the commands answer, but fails a question about
// its own region.
TEST_F(PackagePreparationTest, BothRegionsAreListedOncePerArchiveAndADamagedOneHidesNothing) {
  const auto bytes = package("4.0");
  const std::string digest = poe_localization::test::hex_sha256(bytes);
  ASSERT_TRUE(prepare(download(bytes), "4.0", 2));
  // The same bytes are downloaded again for the second region, since the first preparation used up
  // the file. Both pointers now name one archive.
  ASSERT_TRUE(prepare(download(bytes), "4.0", 5));
  // No region means both are walked, and the last argument is the version the caller looks for.
  auto listed = list_cached_poe_packages(packages(), std::nullopt, std::string("4.0"));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->packages.size(), 1U);
  EXPECT_TRUE(listed->latest_present);
  // The listing itself succeeds when the version is not there; only the flag turns false.
  EXPECT_FALSE(list_cached_poe_packages(packages(), std::nullopt, std::string("4.1"))->latest_present);
  auto verified = verify_cached_poe_packages(packages(), std::nullopt);
  ASSERT_TRUE(verified) << verified.error();
  ASSERT_EQ(verified->size(), 1U);
  // Listing goes by the pointers and verifying reads the archive; both must describe the same
  // package.
  EXPECT_TRUE(poe_localization::same_package(verified->front(), listed->packages.front()));

  // The schema number of region 2 is made unknown while its archive stays as it was, so only the
  // pointer is at fault.
  edit_pointer(packages() / "region-2.json", [](json::Object& o) { o.insert_or_assign("schemaVersion", json::Value(9)); });
  auto walked = list_cached_poe_packages(packages(), std::nullopt, std::nullopt);
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_EQ(walked->packages.size(), 1U);
  // With no version asked for, the flag is true as long as a package was found.
  EXPECT_TRUE(walked->latest_present);
  // The same pointer that was passed over in the walk of both regions is an error once its own
  // region is asked for.
  auto alone = list_cached_poe_packages(packages(), 2U, std::nullopt);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), "汉化包与当前版本不兼容: invalid cache identity");
  EXPECT_EQ(verify_cached_poe_packages(packages(), 2U).error(), alone.error());
  EXPECT_EQ(verify_cached_poe_packages(packages(), std::nullopt)->size(), 1U);

  auto status = call("poe_get_localization_status", install_args(R"("serverRegionId":null)"));
  ASSERT_TRUE(status.ok) << status.text();
  EXPECT_EQ(json::to_text(*status.value.as_object().find("cn")), R"({"available":true,"reason":null})");

  // With no package left in either region the same status offers none.
  stdfs::remove(packages() / "region-5.json");
  // The pointer of region 2 is still damaged and region 5 has none now. The status must still be
  // answered, without turning the damage into a failed command.
  auto none = call("poe_get_localization_status", install_args(R"("serverRegionId":null)"));
  ASSERT_TRUE(none.ok) << none.text();
  EXPECT_NE(json::to_text(*none.value.as_object().find("cn")), R"({"available":true,"reason":null})");
}

// Verifying reads each archive whole against what its pointer says.
TEST_F(PackagePreparationTest, VerifyingChecksEachArchiveAgainstItsPointer) {
  const auto bytes = package("6.0");
  const std::string digest = poe_localization::test::hex_sha256(bytes);
  const std::string incompatible = "汉化包与当前版本不兼容: ";
  // A valid archive that has a payload but no manifest, for the row that needs one.
  const auto no_manifest = poe2_zip_of({{"payload/Data/Words.dat", "词"}});
  const std::string no_manifest_digest = poe_localization::test::hex_sha256(no_manifest);
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& pointer, const stdfs::path& archive)> change;
    std::optional<std::string> refusal;
  };
  // The rows fail at three successive depths: the digest of the whole file, the manifest inside
  // it, and the comparison of that manifest with the description in the pointer.
  const std::vector<Case> cases = {
      {"as stored", [](const auto&, const auto&) {}, std::nullopt},
      {"archive changed in place",
       [](const auto&, const stdfs::path& a) {
         auto text = testing::read_bytes(a);
         // One bit of the last byte is flipped, so the length stays right and only reading the
         // whole file shows the change.
         text.back() = static_cast<char>(text.back() ^ 1);
         testing::write_bytes(a, text);
       },
       incompatible + "package cache differs"},
      {"archive without a description",
       [&](const stdfs::path& p, const stdfs::path& a) {
         // The archive is stored under its own digest and the pointer is turned to it, so name and
         // content agree. Without this the digest check would refuse first and the lack of a
         // manifest would never be reached.
         testing::write_bytes(a.parent_path() / (no_manifest_digest + ".zip"), text_of(no_manifest));
         edit_pointer(p, [&](json::Object& o) { o.insert_or_assign("sha256", no_manifest_digest); });
       },
       incompatible + "cached manifest missing"},
      {"pointer describing another package",
       [](const stdfs::path& p, const auto&) {
         edit_pointer(p, [](json::Object& o) {
           // The new digest has the right length and the archive is left alone, so the refusal can
           // come only from comparing the two descriptions.
           o.find("package")->as_object().insert_or_assign("sourceIndexSha256", std::string(64, '0'));
         });
       },
       incompatible + "cached description differs"},
  };
  for (const auto& c : cases) {
    // Stored anew for each row, since the changes above alter the pointer or the archive on disk.
    stdfs::remove_all(packages());
    stdfs::create_directories(packages());
    ASSERT_TRUE(prepare(download(bytes), "6.0", 5)) << c.name;
    c.change(packages() / "region-5.json", packages() / (digest + ".zip"));
    auto verified = verify_cached_poe_packages(packages(), 5U);
    if (c.refusal) {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error(), *c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(verified) << c.name << ": " << verified.error();
    // One region with one archive gives one package, and the front entry read next depends on the
    // list not being empty.
    ASSERT_EQ(verified->size(), 1U);
    EXPECT_EQ(verified->front().version, "6.0");
  }
}

}  // namespace
}  // namespace ridod::poe_language::test

// The block release store: a release staged, verified, promoted into its
// digest folder, pinned while loaded, and pruned when no longer assigned.
#include <gtest/gtest.h>

#include "commands/block_manifest/block_list.hpp"
#include "commands/block_manifest/release_store.hpp"
#include "support/temp_dir.hpp"
#include "support_blocks/block_fixture.hpp"

namespace ridod::block_manifest {
namespace {

using namespace std::chrono_literals;
using testing::TestSigningKey;
using Clock = std::chrono::system_clock;
namespace stdfs = std::filesystem;

// Takes a block release from a signed list to a loaded folder and out again by pruning. Store
// signs lists with one key and releases with another; accept feeds a list to the state, assignment
// and plan then give what load_block_release_dir needs, and the fixture writes the files to load.
// Tests that use a Store call accept before assignment, because the assignment is read from the
// state that accept changes. Refusals are compared by kind and, where one artifact is to blame, by
// its file name as well.
struct Store {
  testing::TempDir dir;
  TestSigningKey list_key = TestSigningKey::generate();
  TestSigningKey release_key = TestSigningKey::generate();
  // Members are built in the order they are declared, and this one reads list_key and dir, so both
  // must stay above it. The same holds for game_folder and dir.
  std::shared_ptr<BlockListState> state = testing::make_state(list_key, dir.path());
  stdfs::path game_folder = block_release_dir_for(block_releases_dir(dir.path()), ReleaseChannel::production, "gta6");

  // A later list on the same Store is given a higher seq. The ASSERT inside ends only this helper,
  // so a refused list marks the test as failed while the test body runs on.
  void accept(std::uint64_t seq, const Release& primary, std::string status = "active") {
    testing::ListOptions o;
    o.seq = seq;
    // The list counts as issued an hour ago and valid for another day, so the real clock passed to
    // apply_refresh falls well inside its window.
    o.issued_at = Clock::now() - 1h;
    o.expires_at = Clock::now() + 24h;
    // The list itself names the key that may sign releases for gta6. That is why a release signed
    // by some other key can be refused although the list verifies.
    o.keys = {testing::KeyEntry{&release_key, "gta6", std::move(status)}};
    testing::BlockEntry b;
    b.primary = primary;
    o.blocks = {b};
    const auto text = testing::make_list_text(o);
    state->ensure_loaded();
    ASSERT_TRUE(state->apply_refresh(BlockListState::FetchSuccess{text, testing::sign_list(list_key, text), {}},
                                     testing::to_instant(Clock::now())));
  }
  // Needs a list that accept has already applied, since the value is dereferenced whatever the
  // expectation reports.
  ReleaseAssignment assignment() {
    auto a = current_block_release_for_game(*state, "gta6", std::nullopt);
    EXPECT_TRUE(a.has_value());
    return *a;
  }
  // A refused plan is recorded as a failure and becomes an empty vector, so the caller goes on
  // without touching a missing value. Tests that want the error call plan_block_release_artifacts
  // themselves.
  std::vector<PlannedArtifact> plan(const Release& r) {
    auto p = plan_block_release_artifacts(ReleaseChannel::production, "gta6", r, testing::test_download_host);
    EXPECT_TRUE(p.has_value());
    return p ? *p : std::vector<PlannedArtifact>{};
  }
};

TEST(BlockReleaseStore, LayoutAndDigest) {
  const stdfs::path root = "/data/block-releases";
  EXPECT_EQ(block_release_dir_for(root, ReleaseChannel::production, "gta6"),
            block_release_dir_for(root, ReleaseChannel::production, "gta6"));
  // The channel is part of the folder path, so production and preview releases of one game never
  // share a folder.
  EXPECT_NE(block_release_dir_for(root, ReleaseChannel::production, "gta6"),
            block_release_dir_for(root, ReleaseChannel::preview, "gta6"));
  const auto key = TestSigningKey::generate();
  auto release = testing::make_release(key).release;
  const std::string text = write_release_text(release);
  EXPECT_EQ(text.find("helper"), std::string::npos);
  EXPECT_EQ(text.find("modLibrary"), std::string::npos);
  // With a start position of 0, rfind can match only at the very beginning, so this fixes the
  // order of the text: game first, and version first inside it.
  EXPECT_EQ(text.rfind("{\"game\":{\"version\"", 0), 0u);
  auto with_profile = release;
  with_profile.page.capability_profile = "x";
  // A difference in the capability profile alone must change the digest. The digest names the
  // release folder, so otherwise two different releases would land in the same place.
  EXPECT_NE(block_release_digest(release), block_release_digest(with_profile));
  EXPECT_EQ(block_release_digest(release).size(), 64u);

  auto reordered = release;
  // Features are compared without regard to order: {ui, game} equals {game, ui}, while {game}
  // alone does not.
  release.features = {"ui", "game"};
  reordered.features = {"game", "ui"};
  EXPECT_TRUE(same_block_release(release, reordered));
  reordered.features = {"game"};
  EXPECT_FALSE(same_block_release(release, reordered));
}

TEST(BlockReleaseStore, PlanRefusesHelpersAndBadAddresses) {
  const auto key = TestSigningKey::generate();
  auto release = testing::make_release(key).release;
  // Unlike Store::plan this hands back the whole result, so the refusals below can be inspected.
  const auto plan = [&](const Release& r) {
    return plan_block_release_artifacts(ReleaseChannel::production, "gta6", r, testing::test_download_host);
  };
  auto ok = plan(release);
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 2u);
  // The page package comes first in the plan, with number 3, the same number as the /3/ segment
  // that is swapped in the addresses below.
  EXPECT_EQ((*ok)[0].kind, BlockArtifactType::page_package);
  EXPECT_EQ((*ok)[0].number, 3u);

  auto helper = release;
  // The helper is a copy of the page artifact, which was just planned without complaint, so the
  // refusal comes from having a helper at all.
  helper.helper = release.page;
  EXPECT_EQ(plan(helper).error().kind, BlockPageFailureKind::incompatible);
  // Only the number segment is swapped, so /3/ becomes /0/ or /03/ and the rest of the address
  // stays good. Zero and a leading zero are both refused.
  for (const char* number : {"/0/", "/03/"}) {
    auto bad = release;
    bad.page.url.replace(bad.page.url.find("/3/"), 3, number);
    EXPECT_EQ(plan(bad).error(), page_failure(BlockPageFailureKind::integrity, "page.zip")) << number;
  }
  auto big = release;
  // One byte over the cap. Planning is given no folder, so the declared size alone is enough for
  // the refusal.
  big.game.size = game_description_cap + 1;
  EXPECT_EQ(plan(big).error(), page_failure(BlockPageFailureKind::integrity, "game.json"));
}

// The road of an installation: staging folder, verified, promoted by a
// rename, loaded (and so pinned), and pruned when a later list assigns
// another release.
TEST(BlockReleaseStore, InstalledVerifiedPinnedAndPruned) {
  Store s;
  const auto first = testing::make_release(s.release_key);
  s.accept(1, first.release);

  auto incoming = block_release_incoming_dir(s.game_folder);
  ASSERT_TRUE(incoming.has_value());
  // The name is "incoming-" with 9 characters and a suffix of 32, which makes 41. The prune
  // further down relies on this shape to recognise staging folders.
  EXPECT_EQ(incoming->filename().string().size(), 41u);
  testing::write_release_files(*incoming, first);
  const auto assignment = s.assignment();
  const auto plan = s.plan(first.release);
  {
    // The inner scope lets go of the staged release before its folder is renamed. A loaded release
    // holds its folder, as the first prune below shows.
    auto staged = load_block_release_dir(*incoming, "gta6", first.release, assignment, plan);
    ASSERT_TRUE(staged.has_value()) << staged.error().word();
  }
  // The final name is the digest of the release, the same value that the keep set of the prune is
  // made of.
  const auto release_folder = s.game_folder / block_release_digest(first.release);
  ASSERT_TRUE(platform::rename_no_replace(*incoming, release_folder).has_value());

  // The promoted folder is checked again from its new path with the same assignment and plan. This
  // result stays alive on purpose, as it is what pins the folder.
  auto loaded = load_block_release_dir(release_folder, "gta6", first.release, assignment, plan);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().word();
  EXPECT_EQ((*loaded)->page.manifest.entry, "index.html");
  EXPECT_EQ((*loaded)->files.size(), 2u);
  EXPECT_EQ((*loaded)->files[0].fingerprint, testing::fingerprint_of(s.release_key));

  // A later list assigns another release. While the first is loaded its
  // folder stays; once it is let go the prune retires it. Staging and
  // retired leftovers go, other names stay.
  testing::ReleaseOptions next;
  // Another page number gives the second release another digest, and so a folder of its own beside
  // the first.
  next.page_number = 8;
  const auto second = testing::make_release(s.release_key, next);
  s.accept(2, second.release);
  const auto second_folder = s.game_folder / block_release_digest(second.release);
  testing::write_release_files(second_folder, second);
  // A 32 character suffix marks a real leftover, which goes. "incoming-x" has the prefix but not
  // the length, so it stays.
  stdfs::create_directories(s.game_folder / ("incoming-" + std::string(32, 'a')));
  stdfs::create_directories(s.game_folder / ("retired-" + std::string(32, 'b')));
  stdfs::create_directories(s.game_folder / "incoming-x");
  stdfs::create_directories(s.game_folder / "pages" / "abc");
  // This has the 64 character length of a digest and is not in the keep set, yet it stays because
  // it is a file and not a folder.
  testing::write_bytes(s.game_folder / std::string(64, 'c'), "a file with a digest name");

  const std::set<std::string> keep{block_release_digest(second.release)};
  // False says that something due to go is still held, so a caller can tell that another prune is
  // needed later.
  EXPECT_FALSE(prune_block_releases(s.game_folder, keep));
  EXPECT_TRUE(stdfs::exists(release_folder));
  // Drops the loaded release inside the result, and with it the pin. The same prune with the same
  // keep set then finishes.
  loaded->reset();
  EXPECT_TRUE(prune_block_releases(s.game_folder, keep));

  std::set<std::string> left;
  // A directory is listed in no fixed order, so the names are gathered in a set before they are
  // compared.
  for (const auto& e : stdfs::directory_iterator(s.game_folder)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{block_release_digest(second.release), "incoming-x", "pages",
                                         std::string(64, 'c')}));
  // A game folder that does not exist has nothing to prune and counts as done.
  EXPECT_TRUE(prune_block_releases(s.dir / "missing", keep));
}

TEST(BlockReleaseStore, DamagedFilesGiveIntegrity) {
  Store s;
  const auto files = testing::make_release(s.release_key);
  s.accept(1, files.release);
  const auto assignment = s.assignment();
  const auto plan = s.plan(files.release);
  const auto folder = s.dir / "release";

  struct Case {
    const char* what;
    std::function<void(const stdfs::path&)> damage;
    // The expected name is that of the artifact even when its .minisig file is the damaged one.
    BlockPageFailure expected;
  } cases[] = {
      {"one byte longer", [&](const stdfs::path& f) { testing::write_bytes(f / "page.zip", files.page_zip + "x"); },
       page_failure(BlockPageFailureKind::integrity, "page.zip")},
      {"signature of 4097 bytes",
       [&](const stdfs::path& f) { testing::write_bytes(f / "game.json.minisig", std::string(4097, 'a')); },
       page_failure(BlockPageFailureKind::integrity, "game.json")},
      {"game file missing", [&](const stdfs::path& f) { stdfs::remove(f / "game.json"); },
       page_failure(BlockPageFailureKind::integrity, "game.json")},
      {"signature by another key",
       [&](const stdfs::path& f) {
         // The signature is well formed and made over the right bytes, but by a fresh key that the
         // list does not name, so only the choice of key can fail.
         testing::write_bytes(f / "page.zip.minisig",
                              TestSigningKey::generate().sign(files.page_zip, "timestamp:1\tfile:page.zip"));
       },
       page_failure(BlockPageFailureKind::integrity, "page.zip")},
  };
  for (const auto& c : cases) {
    // The folder is rebuilt for each case; otherwise the damage of one case would still be there
    // in the next and hide what is being tested.
    stdfs::remove_all(folder);
    testing::write_release_files(folder, files);
    c.damage(folder);
    auto loaded = load_block_release_dir(folder, "gta6", files.release, assignment, plan);
    ASSERT_FALSE(loaded.has_value()) << c.what;
    EXPECT_EQ(loaded.error(), c.expected) << c.what;
  }
  // A folder that is not there at all is a cache failure, kept apart from the integrity failure of
  // a folder with damaged or missing files.
  auto missing = load_block_release_dir(s.dir / "nowhere", "gta6", files.release, assignment, plan);
  EXPECT_EQ(missing.error().kind, BlockPageFailureKind::cache);
}

TEST(BlockReleaseStore, GameDescriptionIsCheckedWhole) {
  // A correctly signed game.json whose description breaks the game
  // description rules, or names another game, is refused like a damaged one.
  struct Case {
    const char* what;
    std::string definition;
  } cases[] = {
      {"process name that is no executable",
       R"({"schema": 1, "seq": 1, "gameKey": "gta6", "displayName": "GTA6", "regions": [], "versions": [{"versionId":
           "pc", "label": "PC", "folder": {"anyOf": [[{"path": "game.exe", "kind": "file"}]]}, "processNames":
           ["game.txt"], "launch": {"kind": "none"}}], "minPlatformVersion": "2.10.0"})"},
      {"description of another game",
       R"({"schema": 1, "seq": 1, "gameKey": "pbz", "displayName": "VevidovORO", "regions": [], "versions":
           [{"versionId": "pc", "label": "PC", "folder": {"anyOf": [[{"path": "game.exe", "kind": "file"}]]},
           "processNames": ["game.exe"], "launch": {"kind": "none"}}], "minPlatformVersion": "2.10.0"})"},
      {"no versions", R"({"tools": [{"toolId": "cleaner"}], "versions": []})"},
  };
  for (const auto& c : cases) {
    // Each round has its own keys, state and directory, which is why every list here can be number
    // 1.
    Store s;
    testing::ReleaseOptions options;
    // The definition is set before the release is made, so the signature covers this very text and
    // the refusal must come from reading it.
    options.definition = c.definition;
    const auto files = testing::make_release(s.release_key, options);
    s.accept(1, files.release);
    const auto folder = s.dir / "release";
    testing::write_release_files(folder, files);
    auto loaded = load_block_release_dir(folder, "gta6", files.release, s.assignment(), s.plan(files.release));
    ASSERT_FALSE(loaded.has_value()) << c.what;
    EXPECT_EQ(loaded.error(), page_failure(BlockPageFailureKind::integrity, "game.json")) << c.what;
  }
  // The same release with a valid description loads, and keeps both the
  // read description and its members as signed.
  Store s;
  const auto files = testing::make_release(s.release_key);
  s.accept(1, files.release);
  const auto folder = s.dir / "release";
  testing::write_release_files(folder, files);
  auto loaded = load_block_release_dir(folder, "gta6", files.release, s.assignment(), s.plan(files.release));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().word();
  EXPECT_EQ((*loaded)->game.description.gameKey, "gta6");
  ASSERT_EQ((*loaded)->game.description.tools.size(), 1u);
  EXPECT_EQ((*loaded)->game.description.tools[0].toolId, "cleaner");
  // The parsed description and the JSON it came from are kept side by side. The lookup gives a
  // pointer that is null when the member is absent.
  EXPECT_NE((*loaded)->game.definition.as_object().find("tools"), nullptr);
}

TEST(BlockReleaseStore, HeaderAndPageChecks) {
  // The header check needs only a header and a planned artifact, so both are filled by hand and no
  // folder is involved.
  PlannedArtifact planned;
  planned.kind = BlockArtifactType::page_package;
  planned.number = 3;
  planned.version = "1.0.0";
  content_rules::Header header;
  header.seq = 3;
  header.version = "1.0.0";
  // 2.10.4 passes and 2.10.5 does not, so the version these tests run as is at least 2.10.4 and
  // below 2.10.5. When that version rises, these numbers have to move with it.
  header.min_lanternhall_version = "2.10.4";
  EXPECT_TRUE(check_block_artifact_header(header, planned).has_value());
  header.min_lanternhall_version = "2.10.5";
  EXPECT_EQ(check_block_artifact_header(header, planned).error().kind, BlockPageFailureKind::incompatible);
  // The version is put back first, so that number 4 against the planned 3 is the only mismatch. It
  // counts as integrity, not as incompatible.
  header.min_lanternhall_version = "2.10.4";
  header.seq = 4;
  EXPECT_EQ(check_block_artifact_header(header, planned).error(),
            page_failure(BlockPageFailureKind::integrity, "page.zip"));

  // A release group the page does not declare, a release feature, and a
  // page that needs a newer host: incompatible. Groups in another order
  // pass, and so does the grant of cloud save backups.
  Store s;
  struct Case {
    testing::ReleaseOptions options;
    std::vector<std::string> features;
    bool loads;
  };
  testing::ReleaseOptions reordered;
  reordered.page_groups = {"download", "ui"};
  reordered.release_groups = {"ui", "download"};
  testing::ReleaseOptions missing_group;
  missing_group.release_groups = {"save"};
  testing::ReleaseOptions newer_host;
  newer_host.min_api_version = "1.3.0";
  const Case cases[] = {{reordered, {}, true}, {missing_group, {}, false}, {newer_host, {}, false},
                        {testing::ReleaseOptions{}, {"ui"}, false},
                        {testing::ReleaseOptions{}, {"platform.save_backup"}, true}};
  // One Store serves all cases, so each list gets the next number. The folder name is made after
  // the increment: the first case is list 1 and folder case2.
  std::uint64_t seq = 1;
  for (const auto& c : cases) {
    auto files = testing::make_release(s.release_key, c.options);
    // Set before accept, so the signed list, the assignment and the release handed to the loader
    // all carry the same features.
    files.release.features = c.features;
    s.accept(seq++, files.release);
    const auto folder = s.dir / ("case" + std::to_string(seq));
    testing::write_release_files(folder, files);
    auto loaded = load_block_release_dir(folder, "gta6", files.release, s.assignment(), s.plan(files.release));
    EXPECT_EQ(loaded.has_value(), c.loads);
    // The error exists only on a failed load. An unexpected success has already been reported by
    // the line above.
    if (!c.loads && !loaded) {
      EXPECT_EQ(loaded.error().kind, BlockPageFailureKind::incompatible);
    }
  }
}

}  // namespace
}  // namespace ridod::block_manifest

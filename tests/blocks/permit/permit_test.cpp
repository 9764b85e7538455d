// Block permits: the preview build's synthetic permits read from the
// permit file, the release id, and the offer a page receives.
#include <gtest/gtest.h>

#include "blocks/permit/permit.hpp"
#include "core/json/json.hpp"
#include "support/temp_dir.hpp"
#include "support_blocks/block_fixture.hpp"

namespace ridod::blocks {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// These tests build permits from a temporary folder or by hand and check what the permit functions
// make of them, mostly as the kind and fields of an offer. PreviewWorld holds the app; its offer()
// reads the permit afresh on each call and passes the result to grant_block_permit with a mount
// that carries only a game key. A test therefore changes the outcome by rewriting the permit file
// between two calls. The later tests work on plain values: the release id, the view for one
// interface version, the asset path rule and the pending mount match.
struct PreviewWorld {
  testing::TempDir dir;
  BlockApp app;
  // Initialised before the constructor body runs, so make_preview gets this same instant and the
  // tests can place their times relative to it.
  Instant start = testing::to_instant(Clock::now());
  PreviewWorld() {
    // The identifier matters: with this one `running` is false and the permit file is read, while
    // the "com.ridod.tidewell" app further down has it true and gets no permit from the file.
    app.preview = make_preview(preview_app_identifier, dir.path(), start, false);
    // A fixed digest in place of a real template's; it comes back as the page_sha256 of the offer.
    app.preview_template_sha256 = [] { return std::string(64, 'e'); };
    app.bundled_gta6_game_description = [] { return std::string("{\"built\":\"in\"}"); };
  }
  BlockPermitOffer offer(std::string_view game, Instant at) {
    BlockMount mount;
    mount.game_key = std::string(game);
    return grant_block_permit(mount, app, read_preview_block_permit(app, game, false, at));
  }
};

TEST(PreviewPermit, ModeWordsOfThePermitFile) {
  PreviewWorld w;
  EXPECT_FALSE(w.app.preview->running);
  EXPECT_FALSE(w.app.preview->host_accounts);
  // The two times lie on either side of the preview's expiry: one hour after the start, and one
  // second past seven days (604800 seconds).
  const Instant before = w.start + 1h;
  const Instant after = w.start + std::chrono::seconds(604800) + 1s;

  // The test has written no permit file yet, and the offer is still allowed, with the smaller set
  // of groups and interface 1.0.0.
  auto fresh = w.offer("gta6", before);
  ASSERT_EQ(fresh.kind, OfferKind::allowed);
  EXPECT_EQ(fresh.permission_groups, (std::vector<std::string>{"account", "game", "ui", "preferences"}));
  EXPECT_EQ(fresh.interface_version, "1.0.0");
  EXPECT_EQ(fresh.entry, "index.html");
  EXPECT_EQ(fresh.seq, 1u);
  EXPECT_EQ(fresh.page_sha256, std::string(64, 'e'));

  // The space and the line break around the word must not matter: this still has to read as
  // "download", which raises the interface to 1.2.0 and adds the two download groups.
  testing::write_bytes(w.app.preview->permit_file, " download\n");
  auto download = w.offer("gta6", before);
  ASSERT_EQ(download.kind, OfferKind::allowed);
  EXPECT_EQ(download.interface_version, "1.2.0");
  EXPECT_EQ(download.permission_groups,
            (std::vector<std::string>{"account", "game", "ui", "preferences", "downloadread", "download"}));

  // This mode is asked about at the later time. The offer names the preview's own expiry, whereas
  // "expired" below is already over at the earlier time and names the moment of asking.
  testing::write_bytes(w.app.preview->permit_file, "cached");
  auto cached = w.offer("gta6", after);
  EXPECT_EQ(cached.kind, OfferKind::expired);
  EXPECT_EQ(cached.expires_at, block_manifest::format_rfc3339(w.app.preview->preview_expiry));

  testing::write_bytes(w.app.preview->permit_file, "expired");
  auto expired = w.offer("gta6", before);
  EXPECT_EQ(expired.kind, OfferKind::expired);
  EXPECT_EQ(expired.expires_at, block_manifest::format_rfc3339(before));

  testing::write_bytes(w.app.preview->permit_file, "disabled");
  EXPECT_EQ(w.offer("gta6", before).kind, OfferKind::disabled);
  // This is the sixth offer of the test and its seq is 2, so the number does not count reads.
  EXPECT_EQ(w.offer("gta6", before).seq, 2u);

  // Words match by exact case, so "FRESH" is not "fresh", and a word that names no mode gives an
  // unavailable offer instead of falling back to the default.
  for (const std::string& word : {std::string("unavailable"), std::string("FRESH"), std::string(33, 'a')}) {
    testing::write_bytes(w.app.preview->permit_file, word);
    EXPECT_EQ(w.offer("gta6", before).kind, OfferKind::unavailable) << word;
  }
  // With the file gone the default applies again, but it depends on the game: "pbz" is allowed
  // with no groups at all, while "poe" gets nothing.
  std::filesystem::remove(w.app.preview->permit_file);
  auto pbz = w.offer("pbz", before);
  ASSERT_EQ(pbz.kind, OfferKind::allowed);
  EXPECT_TRUE(pbz.permission_groups.empty());
  EXPECT_EQ(w.offer("poe", before).kind, OfferKind::unavailable);

  // A link in place of the file is no permit at all.
  std::filesystem::create_symlink(w.dir / "elsewhere", w.app.preview->permit_file);
  // The target is filled with a word that is good in a plain file, so the refusal must come from
  // the link itself and not from a missing or unreadable target.
  testing::write_bytes(w.dir / "elsewhere", "fresh");
  EXPECT_EQ(w.offer("gta6", before).kind, OfferKind::unavailable);
}

TEST(PreviewPermit, TheNormalBuildNeverReadsThePermitFile) {
  testing::TempDir dir;
  BlockApp app;
  app.preview = make_preview("com.ridod.tidewell", dir.path(), testing::to_instant(Clock::now()), false);
  EXPECT_TRUE(app.preview->running);
  // Both words give a permit in the preview build, so an empty result here can only come from the
  // app's identity.
  for (const char* word : {"fresh", "download"}) {
    testing::write_bytes(app.preview->permit_file, word);
    auto result = read_preview_block_permit(app, "gta6", false, testing::to_instant(Clock::now()));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result)) << word;
  }
}

TEST(PreviewPermit, ChangedModeChangesTheReleaseIdOfTheMount) {
  PreviewWorld w;
  const Instant at = w.start + 1h;
  auto permit = std::get<BlockPermit>(read_preview_block_permit(w.app, "gta6", false, at));
  BlockMount mount;
  mount.game_key = "gta6";
  // The id is recorded under the default mode, with no features. Both checks below use the same
  // instant, so the file is the one thing that changes between them.
  mount.release_id = block_release_id(permit, {}, permit_interface_version(permit, &mount));
  EXPECT_TRUE(current_block_permit(mount, w.app, at).has_value());
  // The mode moves the interface from 1.0.0 to 1.2.0, and the version is part of the release id,
  // so the id held by the mount no longer matches.
  testing::write_bytes(w.app.preview->permit_file, "download");
  EXPECT_FALSE(current_block_permit(mount, w.app, at).has_value());
}

TEST(BlockPermitView, ReleaseIdIgnoresOrderAndOldPagesLoseTaskGroups) {
  BlockPermit permit;
  permit.primary.page.sha256 = std::string(64, 'a');
  permit.primary.game.sha256 = std::string(64, 'b');
  permit.primary.permission_groups = {"ui", "save", "account"};
  permit.primary.features = {"ui", "game"};
  permit.seq = 9;
  auto reordered = permit;
  reordered.primary.permission_groups = {"account", "save", "ui"};
  EXPECT_EQ(block_release_id(permit, {"ui", "game"}, "1.2.0"), block_release_id(reordered, {"game", "ui"}, "1.2.0"));
  EXPECT_NE(block_release_id(permit, {}, "1.2.0"), block_release_id(permit, {}, "1.0.0"));

  // A page on 1.0.0 loses "save", and the groups that remain keep the permit's order: "ui" before
  // "account", not sorted.
  auto old = build_block_permit_view("gta6", permit, "1.0.0");
  ASSERT_EQ(old.kind, OfferKind::allowed);
  EXPECT_EQ(old.permission_groups, (std::vector<std::string>{"ui", "account"}));
  EXPECT_EQ(old.interface_version, "1.0.0");
  // A version above 1.2.0 makes the whole offer unavailable, whether the minor or the major number
  // is ahead; it is not lowered to a known one.
  EXPECT_EQ(build_block_permit_view("gta6", permit, "1.3.0").kind, OfferKind::unavailable);
  EXPECT_EQ(build_block_permit_view("gta6", permit, "2.0.0").kind, OfferKind::unavailable);

  auto current = build_block_permit_view("gta6", permit, "1.2.0");
  const std::string text = write_block_permit_offer(current);
  EXPECT_EQ(text.rfind(R"({"kind":"allowed","seq":9,"expiresAt":")", 0), 0u) << text;
  const auto order = {"\"game\"", "\"pageSha256\"", "\"releaseId\"", "\"entry\"", "\"features\"", "\"toolIds\"",
                      "\"enabledTaskGroups\"", "\"interfaceVersion\"", "\"permissionGroups\""};
  // Each key's first position must lie beyond the previous key's, which pins the order of the
  // members in the written text and not just their presence.
  std::size_t last = 0;
  for (const char* key : order) {
    const auto at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_EQ(write_block_permit_offer(build_block_permit_view("gta6", PermitDisabled{4}, "1.0.0")),
            R"({"kind":"disabled","seq":4})");
  EXPECT_EQ(write_block_permit_offer(build_block_permit_view("gta6", std::monostate{}, "1.0.0")),
            R"({"kind":"unavailable"})");
}

// The permit's entry goes through the shell's one block asset path rule:
// dot pieces are dropped (not resolved), a backslash is data.
TEST(BlockAssetPaths, EntryFollowsTheOneBlockAssetPathRule) {
  // Only a forward slash separates pieces. The third path is therefore a single piece, its ".." is
  // ordinary text, and each backslash becomes %5C; in the last one the empty pieces before "x"
  // vanish.
  const std::pair<std::string, std::string> cases[] = {
      {"index.html", "index.html"},
      {"./a/../index.html", "a/index.html"},
      {"a\\b\\..\\c.js", "a%5Cb%5C..%5Cc.js"},
      {"//x/y", "x/y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_block_asset_path(in), out) << in;
}

struct PendingMatchCase {
  const char* name;
  std::optional<PendingMount> pending;
  std::string_view key;
  std::uint32_t number;
  bool matches;
};

TEST(PendingBlockMount, MatchesOnlyTheSameKeyAndNumber) {
  // The trailing byte case gives its length, 5, so that the view keeps the zero byte; built from
  // the bare literal it would end at "gta6" and match. The largest number is the top of the 32-bit
  // range.
  const PendingMatchCase cases[] = {
      {"same", PendingMount{"gta6", 3}, "gta6", 3, true},
      {"largest number", PendingMount{"pbz", 4294967295u}, "pbz", 4294967295u, true},
      {"other case", PendingMount{"gta6", 3}, "GTA6", 3, false},
      {"other game", PendingMount{"gta6", 3}, "pbz", 3, false},
      {"prefix of the key", PendingMount{"gta6", 3}, "gta", 3, false},
      {"trailing byte", PendingMount{"gta6", 3}, std::string_view("gta6\0x", 5), 3, false},
      {"other number", PendingMount{"gta6", 3}, "gta6", 4, false},
      {"none pending", std::nullopt, "gta6", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto matched = match_pending_block_mount(c.pending, c.key, c.number);
    EXPECT_EQ(matched.has_value(), c.matches);
    if (matched) {
      EXPECT_EQ(*matched, *c.pending);
    }
  }
}

}  // namespace
}  // namespace ridod::blocks

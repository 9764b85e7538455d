// The signed block list: form reading, validity rules, acceptance with
// sticky revocation, the stored copy across restarts, and the refresh
// against a real HTTPS server whose "Date" sets the clock offset.
#include <gtest/gtest.h>

#include <atomic>

#include "commands/block_manifest/block_list.hpp"
#include "commands/block_manifest/release_store.hpp"
#include "core/fs/quarantine.hpp"
#include "platform/fault_injection.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"
#include "support_blocks/block_fixture.hpp"
#include "support_https/https_server.hpp"

namespace ridod::block_manifest {
namespace {

using namespace std::chrono_literals;
using testing::TestSigningKey;
using Kind = SignedSourceErrorKind;
using Clock = std::chrono::system_clock;

// The list key signs list documents and the release key signs releases. The second key serves as a
// foreign signer, as a revoked key or as the signer of a later release, depending on the test.
struct Keys {
  TestSigningKey list = TestSigningKey::generate();
  TestSigningKey release = TestSigningKey::generate();
  TestSigningKey second = TestSigningKey::generate();
};

// Builds a list that is valid now: issued an hour ago, ending in a day, one key and one enabled
// block. The key entry names keys.release, so a caller passing a release signed by another key has
// to replace the key entries.
testing::ListOptions list_with(const Keys& keys, std::uint64_t seq, const Release& release,
                               std::string release_status = "active") {
  testing::ListOptions o;
  o.seq = seq;
  o.issued_at = Clock::now() - 1h;
  o.expires_at = Clock::now() + 24h;
  o.keys = {testing::KeyEntry{&keys.release, "gta6", std::move(release_status)}};
  testing::BlockEntry block;
  block.primary = release;
  o.blocks = {block};
  return o;
}

// ---- Form reading --------------------------------------------------------

TEST(BlockListModel, OptionalKeysMayBeAbsentButNeverNull) {
  // The digest "aa" and the address "u" would be no use for a download, yet these texts read. Form
  // reading looks at keys and types; the rules on content are applied to the whole document later.
  const std::string ref =
      R"({"version":"1.0.0","sha256":"aa","size":1,"keyId":"K","url":"u"})";
  const std::string release_base = R"("game":)" + ref + R"(,"page":)" + ref + R"(,"permissionGroups":[],"features":[])";
  // A null is refused where the absent key is fine, and an unknown key is refused too. The last
  // case is the array form: values in member order without names, here with the two optional ones
  // at the end left out.
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {"{" + release_base + "}", true},
      {"{" + release_base + R"(,"helper":null})", false},
      {"{" + release_base + R"(,"modLibrary":null})", false},
      {"{" + release_base + R"(,"note":1})", false},
      {"[" + ref + "," + ref + R"(,[],[]])", true},
  };
  for (const auto& c : cases) {
    auto read = json::from_text<Release>(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << c.text;
  }
  // An Assignment of three values is one too many.
  const std::string release_array = "[" + ref + "," + ref + ",[],[]]";
  EXPECT_FALSE(json::from_text<Assignment>("[" + release_array + "," + release_array + ",1]").has_value());
}

TEST(BlockListModel, ArtifactRefWithoutProfileRoundTrips) {
  // The unset last member must be left out of the text, not written as null, and the text must
  // read back to an equal value.
  ArtifactRef ref{"1.0.0", std::string(64, 'a'), 5, "0011223344556677", "https://x/y", std::nullopt};
  auto text = json::to_json_text(ref);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("capabilityProfile"), std::string::npos);
  auto back = json::from_text<ArtifactRef>(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, ref);
}

TEST(BlockListModel, InstantsAndUnsignedLimits) {
  // 08:00 at an offset of +08:00 is 00:00 in UTC. Instants are written in UTC with "+00:00", not
  // with "Z".
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2026-01-01T08:00:00+08:00")), "2026-01-01T00:00:00+00:00");
  EXPECT_TRUE(parse_rfc3339("2026-01-01 00:00:00Z").has_value());
  // The three bytes are the Unicode minus sign in UTF-8, accepted in place of the ASCII hyphen.
  // The literal is split because a hex escape takes in all hex digits that follow, so "\x92" would
  // swallow the "02".
  EXPECT_TRUE(parse_rfc3339("2026-01-01T02:00:00\xE2\x88\x92" "02:00").has_value());
  // An offset is required, it needs its colon, and nothing may follow it: each of these three
  // texts breaks one of those rules.
  EXPECT_FALSE(parse_rfc3339("2026-01-01T00:00:00").has_value());
  EXPECT_FALSE(parse_rfc3339("2026-01-01T00:00:00+0800").has_value());
  EXPECT_FALSE(parse_rfc3339("2026-01-01T00:00:00Zx").has_value());
  // Half a second is written with three digits, ".500"; whole seconds get no fraction at all.
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2026-01-01T00:00:00.5Z")), "2026-01-01T00:00:00.500+00:00");
  EXPECT_EQ(format_rfc3339(*parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT")), "1994-11-06T08:49:37+00:00");
  EXPECT_FALSE(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT\x01").has_value());
}

// Versions from 1.0.0 up to and including 1.2.0 are supported, and the second predicate asks for
// 1.2.0 itself. As a pre-release, 1.2.0-rc.1 sorts below 1.2.0, so it is supported but not 1.2;
// the build metadata in 1.2.0+b7 changes nothing. A blank, a "v", two numbers or a leading zero
// make the text no version.
TEST(BlockListModel, HostApiPredicates) {
  struct Case {
    const char* version;
    bool supported;
    bool v12;
  } cases[] = {{"1.0.0", true, false},   {"1.1.9", true, false},  {"1.2.0", true, true},
               {"1.2.0-rc.1", true, false}, {"1.2.0+b7", true, true}, {"1.2.1", false, false},
               {"2.0.0", false, false},  {"0.9.0", false, false},  {" 1.2.0", false, false},
               {"v1.2.0", false, false}, {"1.2", false, false},    {"01.2.0", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_supported_host_api_version(c.version), c.supported) << c.version;
    EXPECT_EQ(is_host_api_version_1_2(c.version), c.v12) << c.version;
  }
}

// This predicate is stricter than the two above: build metadata counts here, so 1.2.0+x is not
// gated although 1.2.0+b7 passes as version 1.2. Code that swaps one predicate for the other
// changes which releases pass.
TEST(BlockListModel, TheGatesLetThroughTheHostVersionItselfAndNothingElse) {
  struct Case {
    const char* version;
    bool gated;
  } cases[] = {{"1.2.0", true},        {"1.2.0+x", false},    {"1.2.0+b7.1", false}, {"1.2.0-rc.1", false},
               {"1.2.0-rc.1+x", false}, {"1.0.0", false},      {"1.1.9", false},      {"1.2.1", false},
               {"1.3.0", false},        {"2.0.0", false},      {"v1.2.0", false},     {"1.2.0+", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_gated_host_api_version(c.version), c.gated) << c.version;
}

// ---- Rules --------------------------------------------------------------------

TEST(BlockListRules, ArtifactAddresses) {
  // Game and host are fixed and the channel and type have defaults, so the addresses below can be
  // compared with the good one piece by piece.
  const auto check = [](std::string_view url, ReleaseChannel channel = ReleaseChannel::production,
                        BlockArtifactType type = BlockArtifactType::page_package) {
    return check_block_artifact_url(url, channel, "gta6", type, "dl.example.test");
  };
  // The result carries the number from the path, here the 12 before the file name.
  EXPECT_EQ(check("https://dl.example.test/blocks/v1/games/gta6/page-package/12/page.zip"), (ArtifactUrlCheck{true, 12}));
  // Addresses are compared as written, not normalised. A URL parser would treat the explicit port
  // 443, the capitals in scheme or host and the "./" as the same address, yet they are refused.
  // The number must be above zero and without leading zeros, the file name must fit the type, and
  // the path must fit channel and host.
  for (std::string_view bad : {"https://dl.example.test:443/blocks/v1/games/gta6/page-package/12/page.zip",
                               "HTTPS://dl.example.test/blocks/v1/games/gta6/page-package/12/page.zip",
                               "https://DL.example.test/blocks/v1/games/gta6/page-package/12/page.zip",
                               "https://dl.example.test/blocks/v1/./games/gta6/page-package/12/page.zip",
                               "https://dl.example.test/blocks/v1/games/gta6/page-package/012/page.zip",
                               "https://dl.example.test/blocks/v1/games/gta6/page-package/0/page.zip",
                               "https://dl.example.test/blocks/v1/games/gta6/page-package/12/game.json",
                               "https://dl.example.test/preview/blocks/v1/games/gta6/page-package/12/page.zip",
                               "https://other.example.test/blocks/v1/games/gta6/page-package/12/page.zip"})
    EXPECT_FALSE(check(bad).accepted) << bad;
  // The address refused above for production is right for the preview channel.
  EXPECT_TRUE(check("https://dl.example.test/preview/blocks/v1/games/gta6/page-package/12/page.zip",
                    ReleaseChannel::preview)
                  .accepted);
  EXPECT_EQ(check("https://dl.example.test/mods/v3/gta6/library/9/library.json", ReleaseChannel::production,
                  BlockArtifactType::mod_library),
            (ArtifactUrlCheck{true, 9}));
}

TEST(BlockListRules, DocumentIsCheckedSignatureFirstThenRules) {
  Keys keys;
  const auto files = testing::make_release(keys.release);
  auto opts = list_with(keys, 5, files.release);
  const std::string text = testing::make_list_text(opts);
  const auto key = *content_rules::parse_minisign_public_key(keys.list.public_key_base64());
  const auto verify = [&](const std::string& t, const std::string& sig) {
    return verify_block_list_document(t, sig, key, ReleaseChannel::production, testing::test_download_host);
  };
  // The sound document must pass first; otherwise the refusals below could have a cause other than
  // the one change each makes.
  ASSERT_TRUE(verify(text, testing::sign_list(keys.list, text)).has_value());
  EXPECT_EQ(verify(text, testing::sign_list(keys.second, text)).error(), Kind::signature);
  // The signature is by the right key but was made for another file name, which has an error kind
  // of its own: a signed file of another name must not pass as the block list.
  EXPECT_EQ(verify(text, testing::sign_list(keys.list, text, "other.json")).error(), Kind::file_name);

  // Broken rules: a blank inside a permission group; an enabled block
  // with no assignment; a lower-case key id.
  auto blank = files.release;
  blank.permission_groups = {"save read"};
  auto blank_opts = list_with(keys, 5, blank);
  const auto blank_text = testing::make_list_text(blank_opts);
  // Each altered text is signed anew with the list key. With the old signature it would stop at
  // Kind::signature and never reach the rule under test.
  EXPECT_EQ(verify(blank_text, testing::sign_list(keys.list, blank_text)).error(), Kind::schema);

  auto empty_opts = opts;
  // The block stays enabled and only its assignment goes. A disabled block, as used in the
  // acceptance test below, may do without one.
  empty_opts.blocks[0].primary.reset();
  const auto empty_text = testing::make_list_text(empty_opts);
  EXPECT_EQ(verify(empty_text, testing::sign_list(keys.list, empty_text)).error(), Kind::schema);

  std::string lower = text;
  const auto id = testing::key_id_text(keys.release);
  std::string id_lower = id;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold.
  for (auto& c : id_lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // An id made of digits alone has no lower-case form, so nothing would be broken and the text
  // would rightly pass. The keys are new in each run, so this can happen by chance.
  if (id != id_lower) {
    // The search goes on from the place just replaced, which cannot match again because the new
    // text differs from the old. Without the check above, an id of digits alone would be found at
    // the same place forever.
    for (auto at = lower.find(id); at != std::string::npos; at = lower.find(id, at)) lower.replace(at, id.size(), id_lower);
    EXPECT_EQ(verify(lower, testing::sign_list(keys.list, lower)).error(), Kind::schema);
  }
}

// ---- Acceptance and the stored copy ----------------------------------------------

TEST(AcceptedBlockList, FirstListRecordsDisabledAndRevokedThenSequenceRules) {
  testing::TempDir dir;
  Keys keys;
  auto state = testing::make_state(keys.list, dir.path());
  state->ensure_loaded();
  const auto files = testing::make_release(keys.release);

  auto opts = list_with(keys, 7, files.release);
  // The revoked key signed nothing in this list; naming it is enough to get its id into the
  // record.
  opts.keys.push_back(testing::KeyEntry{&keys.second, "gta6", "revoked"});
  testing::BlockEntry off;
  off.game_key = "pbz";
  off.enabled = false;
  opts.blocks.push_back(off);
  const auto text = testing::make_list_text(opts);
  const auto sig = testing::sign_list(keys.list, text);
  const Instant now = testing::to_instant(Clock::now());

  bool unchanged = false;
  auto first = accept_block_list(*state, text, sig, nullptr, now, unchanged);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(unchanged);
  // The number beside the game is the sequence number of the list that switched it off, here 7.
  EXPECT_EQ((*first)->record().disabled, (std::map<std::string, std::uint64_t>{{"pbz", 7}}));
  EXPECT_EQ((*first)->record().revoked_keys, std::vector<std::string>{testing::key_id_text(keys.second)});
  const std::string stored = testing::read_bytes(state->settings().accepted_path);

  // The same list again: unchanged and nothing written.
  auto again = accept_block_list(*state, text, sig, *first, now + 1h, unchanged);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(unchanged);
  EXPECT_EQ(testing::read_bytes(state->settings().accepted_path), stored);

  // Same seq with other bytes, and an older seq: sequence.
  const auto other = text + " ";
  EXPECT_EQ(accept_block_list(*state, other, testing::sign_list(keys.list, other), *first, now, unchanged).error(),
            Kind::sequence);
  auto older = list_with(keys, 5, files.release);
  const auto older_text = testing::make_list_text(older);
  EXPECT_EQ(accept_block_list(*state, older_text, testing::sign_list(keys.list, older_text), *first, now, unchanged)
                .error(),
            Kind::sequence);
  // The identical list after its expiry: sequence, not unchanged.
  EXPECT_EQ(accept_block_list(*state, text, sig, *first, testing::to_instant(opts.expires_at), unchanged).error(),
            Kind::sequence);
  EXPECT_EQ(testing::read_bytes(state->settings().accepted_path), stored);
}

TEST(AcceptedBlockList, ClockBehindIssuedAtStampsIssuedAt) {
  testing::TempDir dir;
  Keys keys;
  auto state = testing::make_state(keys.list, dir.path());
  auto opts = list_with(keys, 2, testing::make_release(keys.release).release);
  // The list is issued one hour ahead of the local clock and still accepted. The stamp is then the
  // issue time, so the record never says that a list was accepted before it was issued.
  opts.issued_at = Clock::now() + 1h;
  const auto text = testing::make_list_text(opts);
  bool unchanged = false;
  auto accepted = accept_block_list(*state, text, testing::sign_list(keys.list, text), nullptr,
                                    testing::to_instant(Clock::now()), unchanged);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ((*accepted)->record().accepted_at, format_rfc3339(testing::to_instant(opts.issued_at)));
}

// A key revoked by one list stays revoked for good: across a restart of
// the program no later list may bring it back, and a release it signed
// is never loaded again.
TEST(AcceptedBlockList, RevokedReleaseIsNeverLoadedAgainAcrossRestart) {
  testing::TempDir dir;
  Keys keys;
  const auto old_release = testing::make_release(keys.release);
  // The later release gets page and game numbers of its own and is signed by the second key, so it
  // is a different release from the first one.
  testing::ReleaseOptions newer;
  newer.page_number = 30;
  newer.game_number = 40;
  const auto new_release = testing::make_release(keys.second, newer);

  // Release files lie under channel and game, in a folder named after the digest of the release.
  // The files are written there directly, and they stay untouched for the whole test.
  const auto game_folder = block_release_dir_for(block_releases_dir(dir.path()), ReleaseChannel::production, "gta6");
  const auto old_folder = game_folder / block_release_digest(old_release.release);
  testing::write_release_files(old_folder, old_release);

  {
    auto state = testing::make_state(keys.list, dir.path());
    state->ensure_loaded();
    const auto text = testing::make_list_text(list_with(keys, 7, old_release.release));
    // apply_refresh must return true here: its result is compared with false, and that comparison
    // must not hold.
    ASSERT_FALSE(state->apply_refresh(BlockListState::FetchSuccess{text, testing::sign_list(keys.list, text), {}},
                                      testing::to_instant(Clock::now())) == false);
    auto assignment = current_block_release_for_game(*state, "gta6", std::nullopt);
    ASSERT_TRUE(assignment.has_value());
    auto plan = plan_block_release_artifacts(ReleaseChannel::production, "gta6", old_release.release,
                                             testing::test_download_host);
    ASSERT_TRUE(plan.has_value());
    // The old release loads while its key is active. That makes the later refusal meaningful, as
    // the same files are loaded again and only the list in force has changed.
    EXPECT_TRUE(load_block_release_dir(old_folder, "gta6", old_release.release, *assignment, *plan).has_value());

    // List 8 revokes the old key and assigns a release by the new one.
    auto opts = list_with(keys, 8, new_release.release);
    // The key entries are replaced because list_with names the old key as active. The second key
    // is listed for the release it signed.
    opts.keys = {testing::KeyEntry{&keys.release, "gta6", "revoked"}, testing::KeyEntry{&keys.second}};
    const auto text8 = testing::make_list_text(opts);
    EXPECT_TRUE(state->apply_refresh(BlockListState::FetchSuccess{text8, testing::sign_list(keys.list, text8), {}},
                                     testing::to_instant(Clock::now())));
  }

  // Restart: a new state reads accepted.json again.
  auto state = testing::make_state(keys.list, dir.path());
  state->ensure_loaded();
  const auto snap = state->snapshot();
  ASSERT_TRUE(snap.current);
  EXPECT_EQ(snap.current->seq(), 8u);
  EXPECT_EQ(snap.current->record().revoked_keys, std::vector<std::string>{testing::key_id_text(keys.release)});

  // The old release no longer verifies under the list in force.
  ReleaseAssignment as_old{old_release.release, std::nullopt, snap.current, 8,
                           snap.current->expires_at(), false, ReleaseChannel::production};
  auto plan = plan_block_release_artifacts(ReleaseChannel::production, "gta6", old_release.release,
                                           testing::test_download_host);
  ASSERT_TRUE(plan.has_value());
  auto loaded = load_block_release_dir(old_folder, "gta6", old_release.release, as_old, *plan);
  ASSERT_FALSE(loaded.has_value());
  // The files on disk are intact, yet the failure counts as one of integrity: a release whose key
  // is revoked is treated as unproven.
  EXPECT_EQ(loaded.error().kind, BlockPageFailureKind::integrity);

  // A list that lists the key as active again is refused; one that leaves
  // it out is taken and the key stays revoked.
  auto back = list_with(keys, 9, old_release.release);
  // Number 9 is newer than 8, so the sequence rule is met and the refusal comes from the revoked
  // key being listed as active.
  back.keys = {testing::KeyEntry{&keys.release}, testing::KeyEntry{&keys.second}};
  const auto back_text = testing::make_list_text(back);
  bool unchanged = false;
  EXPECT_EQ(accept_block_list(*state, back_text, testing::sign_list(keys.list, back_text), snap.current,
                              testing::to_instant(Clock::now()), unchanged)
                .error(),
            Kind::schema);
  auto without = list_with(keys, 9, new_release.release);
  // Number 9 can be used again because the refused list left list 8 in force. The new list says
  // nothing about the old key, so its revocation can only be carried over from the record of list
  // 8.
  without.keys = {testing::KeyEntry{&keys.second}};
  const auto without_text = testing::make_list_text(without);
  auto taken = accept_block_list(*state, without_text, testing::sign_list(keys.list, without_text), snap.current,
                                 testing::to_instant(Clock::now()), unchanged);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ((*taken)->record().revoked_keys, std::vector<std::string>{testing::key_id_text(keys.release)});
}

TEST(AcceptedBlockList, DamagedStoredListIsSetAsideAndTheRunGoesOn) {
  testing::TempDir dir;
  Keys keys;
  std::atomic<int> signals{0};
  BlockListHooks hooks;
  hooks.availability_changed = [&] { ++signals; };
  auto state = testing::make_state(keys.list, dir.path(), hooks);
  // Making a state does not read the file; ensure_loaded does. The path can therefore be taken
  // from the state now and the file damaged before the load.
  const auto path = state->settings().accepted_path;

  // A stored list with one character of its text changed.
  {
    auto writer = testing::make_state(keys.list, dir.path());
    const auto text = testing::make_list_text(list_with(keys, 3, testing::make_release(keys.release).release));
    bool unchanged = false;
    ASSERT_TRUE(accept_block_list(*writer, text, testing::sign_list(keys.list, text), nullptr,
                                  testing::to_instant(Clock::now()), unchanged)
                    .has_value());
  }
  std::string bytes = testing::read_bytes(path);
  // The list is stored as a text inside a JSON document, so its quotes are preceded by
  // backslashes. In the text searched for, the digit 3 has index 9: seven characters up to the
  // second quote, then the colon and the blank. Changing it to 4 keeps the JSON readable but no
  // longer matches the signature.
  const auto at = bytes.find("\\\"seq\\\": 3");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 9] = '4';
  testing::write_bytes(path, bytes);

  state->ensure_loaded();
  const auto snap = state->snapshot();
  // The load counts as done although there is no list: the damaged file has been dealt with. A
  // failed load, as in the next test, would keep the run from taking a list.
  EXPECT_EQ(snap.load, BlockListLoad::loaded);
  EXPECT_FALSE(snap.current);
  EXPECT_EQ(signals.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(path));
  auto copies = fs::list_quarantined_copies(path);
  ASSERT_TRUE(copies.has_value());
  ASSERT_EQ(copies->size(), 1u);
  // The copy set aside holds the damaged bytes as they were, so it can still be looked into.
  EXPECT_EQ(testing::read_bytes(copies->front().path), bytes);

  // The run accepts a fresh list afterwards.
  const auto text = testing::make_list_text(list_with(keys, 4, testing::make_release(keys.release).release));
  EXPECT_TRUE(state->apply_refresh(BlockListState::FetchSuccess{text, testing::sign_list(keys.list, text), {}},
                                   testing::to_instant(Clock::now())));
  EXPECT_TRUE(state->snapshot().current);
}

// A stored list the system cannot read at the moment is not damaged: it
// stays where it is and keeps its floor, so an older signed list is not
// taken in that run, and the next start reads it again.
TEST(AcceptedBlockList, AnUnreadableStoredListStaysAndKeepsItsFloor) {
  testing::TempDir dir;
  Keys keys;
  const auto release = testing::make_release(keys.release).release;
  {
    auto writer = testing::make_state(keys.list, dir.path());
    const auto text = testing::make_list_text(list_with(keys, 5, release));
    bool unchanged = false;
    ASSERT_TRUE(accept_block_list(*writer, text, testing::sign_list(keys.list, text), nullptr,
                                  testing::to_instant(Clock::now()), unchanged)
                    .has_value());
  }
  std::atomic<int> signals{0};
  BlockListHooks hooks;
  hooks.availability_changed = [&] { ++signals; };
  auto state = testing::make_state(keys.list, dir.path(), hooks);
  const auto path = state->settings().accepted_path;
  const std::string stored = testing::read_bytes(path);
  // List 3 is properly signed and still valid. Only the stored list 5 speaks against it, even in a
  // run that could not read list 5.
  const auto older = testing::make_list_text(list_with(keys, 3, release));
  // The link check's walk reads the status of the file and of each folder
  // above it before the file is opened and read.
  struct Fault {
    platform::FsOp op;
    std::filesystem::path on;
  };
  // The faults cover opening, reading and the status of the file, of its folder and of the folder
  // above. An error at any of these steps must count as "cannot tell", not as "no list stored" or
  // "damaged".
  for (const auto& [op, on] : {Fault{platform::FsOp::open_read, path}, Fault{platform::FsOp::read, path},
                               Fault{platform::FsOp::metadata, path}, Fault{platform::FsOp::metadata, path.parent_path()},
                               Fault{platform::FsOp::metadata, path.parent_path().parent_path()}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(op)) + " on " + on.string());
    // A new state is made for each fault so that its load runs with that fault armed and owes
    // nothing to the round before.
    state = testing::make_state(keys.list, dir.path(), hooks);
    platform::ScopedFaults faults;
    platform::arm_fault(op, on, 5);
    state->ensure_loaded();
    // The failed load is what protects the floor: with no list in memory there is no number to
    // compare with, so the refresh has to be refused outright.
    EXPECT_EQ(state->snapshot().load, BlockListLoad::failed);
    EXPECT_FALSE(state->apply_refresh(BlockListState::FetchSuccess{older, testing::sign_list(keys.list, older), {}},
                                      testing::to_instant(Clock::now())));
    EXPECT_FALSE(state->snapshot().current);
    EXPECT_EQ(testing::read_bytes(path), stored);
    // Nothing may be set aside either, because moving the file away would lose the floor for the
    // next start.
    auto copies = fs::list_quarantined_copies(path);
    ASSERT_TRUE(copies.has_value());
    EXPECT_TRUE(copies->empty());
  }
  // Readable again at the next start: the list in force is the stored one,
  // and the older list is still refused.
  state = testing::make_state(keys.list, dir.path(), hooks);
  state->ensure_loaded();
  ASSERT_TRUE(state->snapshot().current);
  EXPECT_EQ(state->snapshot().current->seq(), 5u);
  EXPECT_FALSE(state->apply_refresh(BlockListState::FetchSuccess{older, testing::sign_list(keys.list, older), {}},
                                    testing::to_instant(Clock::now())));
  EXPECT_EQ(state->snapshot().current->seq(), 5u);
}

// A link where the stored list lies is damage, not a passing failure: the
// run goes without a list. What the link points at is never read as the
// list, nor moved or changed.
TEST(AcceptedBlockList, AStoredListBehindALinkIsNotTaken) {
  testing::TempDir dir;
  Keys keys;
  auto state = testing::make_state(keys.list, dir.path());
  const auto path = state->settings().accepted_path;
  {
    auto writer = testing::make_state(keys.list, dir.path());
    const auto text = testing::make_list_text(list_with(keys, 5, testing::make_release(keys.release).release));
    bool unchanged = false;
    ASSERT_TRUE(accept_block_list(*writer, text, testing::sign_list(keys.list, text), nullptr,
                                  testing::to_instant(Clock::now()), unchanged)
                    .has_value());
  }
  const auto elsewhere = dir.path() / "elsewhere.json";
  // The file is moved whole and its content is still a valid signed list. If it is not taken, the
  // link in its place is the cause.
  std::filesystem::rename(path, elsewhere);
  std::filesystem::create_symlink(elsewhere, path);
  const std::string stored = testing::read_bytes(elsewhere);
  state->ensure_loaded();
  EXPECT_FALSE(state->snapshot().current);
  // The link itself also stays: it is neither followed and replaced nor removed.
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(testing::read_bytes(elsewhere), stored);
}

// ---- Refresh over HTTPS ----------------------------------------------------------------

struct Served {
  testing::TestHttpsServer server;
  http::ScopedNetworkOverrides overrides{server.overrides()};
};

testing::Handler reply(std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
                       int status = 200) {
  // Captures by value, because the handler runs long after this call has returned and its
  // arguments are gone.
  return [=](const testing::ServedRequest&) {
    testing::Reply r;
    r.status = status;
    r.body = body;
    r.headers = headers;
    return r;
  };
}

// HTTP dates are in GMT, hence gmtime_r and the fixed suffix. The format has whole seconds, so up
// to a second is lost, which a test comparing offsets must allow for. The text is 29 characters in
// the default C locale, well within the buffer.
std::string http_date(Clock::time_point t) {
  const std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buffer;
}

TEST(BlockListRefresh, FollowsTheServerDate) {
  testing::TempDir dir;
  Keys keys;
  Served served;
  std::atomic<int> updates{0};
  BlockListHooks hooks;
  hooks.list_updated = [&] { ++updates; };
  auto state = testing::make_state(keys.list, dir.path(), hooks);
  const auto release = testing::make_release(keys.release).release;

  // The list expires in three hours by the local clock; the server's clock
  // is two hours ahead.
  auto opts = list_with(keys, 2, release);
  // By the server's clock, two hours ahead, the list has one hour left, so it is still accepted.
  opts.expires_at = Clock::now() + 3h;
  const auto text = testing::make_list_text(opts);
  served.server.handle("/blocks/v1/block-list.json", reply(text, {{"Date", http_date(Clock::now() + 2h)}}));
  served.server.handle("/blocks/v1/block-list.json.minisig", reply(testing::sign_list(keys.list, text)));

  state->refresh();
  auto snap = state->snapshot();
  ASSERT_TRUE(snap.current);
  EXPECT_EQ(snap.current->seq(), 2u);
  EXPECT_FALSE(snap.served_from_cache);
  EXPECT_EQ(updates.load(), 1);
  // Two hours are 7200 seconds; the five seconds of play cover the whole-second date and the time
  // the request takes.
  EXPECT_NEAR(std::chrono::duration<double>(snap.clock_offset).count(), 7200.0, 5.0);
  EXPECT_TRUE(current_block_release_for_game(*state, "gta6", std::nullopt).has_value());

  // One hour later by the local clock the server clock is past the expiry:
  // readers no longer get an assignment although the local clock is before.
  platform::ManualClock clock(Clock::now() + 1h + 30min);
  platform::ScopedClock scoped(clock);
  EXPECT_FALSE(current_block_release_for_game(*state, "gta6", std::nullopt).has_value());

  // A failed refresh sets the offset back to zero; "now" moves back across
  // the expiry, so the refresh reports a change and the event goes out.
  served.server.handle("/blocks/v1/block-list.json", reply("gone", {}, 404));
  state->refresh();
  snap = state->snapshot();
  EXPECT_EQ(snap.clock_offset, std::chrono::nanoseconds(0));
  EXPECT_TRUE(snap.served_from_cache);
  EXPECT_EQ(updates.load(), 2);
  EXPECT_TRUE(current_block_release_for_game(*state, "gta6", std::nullopt).has_value());
}

TEST(BlockListRefresh, ServerClockPastTheExpiryRefusesTheList) {
  testing::TempDir dir;
  Keys keys;
  Served served;
  auto state = testing::make_state(keys.list, dir.path());
  auto opts = list_with(keys, 2, testing::make_release(keys.release).release);
  // The list has an hour left by the local clock but ended an hour ago by the server's. The server
  // time from this very reply must already count when its list is judged, and a refused list must
  // not reach the disk.
  opts.expires_at = Clock::now() + 1h;
  const auto text = testing::make_list_text(opts);
  served.server.handle("/blocks/v1/block-list.json", reply(text, {{"Date", http_date(Clock::now() + 2h)}}));
  served.server.handle("/blocks/v1/block-list.json.minisig", reply(testing::sign_list(keys.list, text)));
  state->refresh();
  EXPECT_FALSE(state->snapshot().current);
  EXPECT_FALSE(std::filesystem::exists(state->settings().accepted_path));
}

TEST(BlockListRefresh, FetchFailuresHaveTheirKinds) {
  testing::TempDir dir;
  Keys keys;
  Served served;
  auto state = testing::make_state(keys.list, dir.path());
  served.server.handle("/blocks/v1/block-list.json", reply("x", {}, 404));
  // std::get throws if the fetch had succeeded, so a wrong outcome fails the test instead of
  // passing unseen.
  EXPECT_EQ(std::get<Kind>(fetch_block_list(*state)), Kind::http404);
  served.server.handle("/blocks/v1/block-list.json", reply("x", {}, 301));
  EXPECT_EQ(std::get<Kind>(fetch_block_list(*state)), Kind::http_status);
  // The limit is 1048576 bytes, which still passes below; this body is one byte longer.
  served.server.handle("/blocks/v1/block-list.json", reply(std::string(1048577, 'a')));
  EXPECT_EQ(std::get<Kind>(fetch_block_list(*state)), Kind::size);
  served.server.handle("/blocks/v1/block-list.json", reply(std::string(1048576, 'a')));
  // Neither the body nor this signature is valid, yet the fetch succeeds: it only brings the two
  // texts, and judging them is left to the acceptance step.
  served.server.handle("/blocks/v1/block-list.json.minisig", reply("sig"));
  EXPECT_TRUE(std::holds_alternative<BlockListState::FetchSuccess>(fetch_block_list(*state)));
}

TEST(BlockListStart, OnlyTheNormalBuildHasAList) {
  Keys keys;
  testing::TempDir dir;
  // Here the key is good and the identifier wrong; in the next check it is the other way round.
  // Either one alone is enough for a null state.
  EXPECT_EQ(make_block_list_state({"com.ridod.lanternhall.tavix.preview", keys.list.public_key_base64(), dir.path(),
                                   "dl.example.test"}),
            nullptr);
  EXPECT_EQ(make_block_list_state({"com.ridod.tidewell", "not a key", dir.path(), "dl.example.test"}), nullptr);
  auto state = testing::make_state(keys.list, dir.path());
  // The folder name is the key's fingerprint without its first seven characters, so lists accepted
  // under different keys lie in different folders.
  const auto fp = testing::fingerprint_of(keys.list).substr(7);
  EXPECT_EQ(state->settings().accepted_path, dir.path() / "block-manifest" / "production" / fp / "accepted.json");
}

}  // namespace
}  // namespace ridod::block_manifest

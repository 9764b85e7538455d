// The store of accepted signed documents: heads, copies, pruning, damaged
// heads, the v2-in-use rule and the legacy migration.
#include <gtest/gtest.h>

#include "commands/signed_sources/seq_document.hpp"
#include "commands/signed_sources/signed_fixture.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/quarantine.hpp"

namespace ridod::signed_sources {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::read_bytes;
using ridod::testing::write_bytes;
using testing_support::count_of;
using testing_support::seq_document;
using testing_support::seq_verifier;
using testing_support::SeqDocument;
using testing_support::SignedFixture;

// Builds sources, signed pairs and short calls for the tests below. Sources made by source() share
// one root, so two channels differ by head file and cache folder, not by location.
class SignedCacheTest : public SignedFixture {
protected:
  SignedSource source(ReleaseChannel channel = ReleaseChannel::production,
                      SignedSourceKindTag tag = SignedSourceKindTag::tools) {
    return SignedSource::make(dir_ / "signed-content" / "tools", channel, {tag, "gta6"}, 200, 4096);
  }
  // The signature covers this exact text. Tests spoil a pair by replacing one half and keeping the
  // other.
  Signed pair(std::uint64_t seq, std::string_view note = "n") const {
    const std::string doc = seq_document(seq, note);
    return {doc, first_.sign(doc, "seq")};
  }
  SignedResult<SignedLoad> accept(const SignedSource& s, CacheLayout layout, const Signed& p) {
    return accept_signed_document(s, layout, p, seq_verifier());
  }
  // Lists every entry of the cache folder, subfolders included. The error code overload makes a
  // folder that does not exist yet read as an empty list instead of throwing, and the sort is
  // needed because directory order is unspecified.
  std::vector<std::string> copies(const SignedSource& s, CacheLayout layout) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(cache_folder_path(s, layout), ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string sha(const std::string& raw) { return crypto::sha256_hex(raw); }
};

TEST_F(SignedCacheTest, FirstAcceptWritesTheCopyThenTheHead) {
  const auto s = source();
  const auto p = pair(12);
  auto loaded = accept(s, CacheLayout::v2, p);
  ASSERT_TRUE(loaded) << kind_name(loaded.error());
  EXPECT_TRUE(loaded->fresh);
  EXPECT_EQ(loaded->layout, CacheLayout::v2);
  EXPECT_EQ(loaded->document<SeqDocument>().seq, 12u);

  const std::string hash = sha(p.raw);
  // Compared as exact bytes, so a change in key order or spacing shows up here. The hash is that
  // of the raw document, and it appears again in the name of the copy, after the seq.
  EXPECT_EQ(read_bytes(s.root / "accepted" / "v2" / "production.json"),
            R"({"schema":1,"seq":12,"hash":")" + hash + R"("})");
  const auto copy = s.root / "cache" / "v2" / "production" / ("12-" + hash + ".signed.json");
  EXPECT_EQ(read_signed_record(read_bytes(copy)).value(), p);

  auto cached = load_cached_signed_document(s, CacheLayout::v2, seq_verifier());
  // Two layers: the load succeeded, and there was a document to load. Nothing accepted yet is a
  // success with an empty optional, not an error.
  ASSERT_TRUE(cached && *cached);
  // The same document is fresh when it has just been accepted and not fresh when it comes from the
  // cache.
  EXPECT_FALSE((*cached)->fresh);
  EXPECT_EQ((*cached)->document<SeqDocument>().seq, 12u);
}

// Walks one source through the order rules: an equal seq is accepted, with the same or other text,
// a lower one is refused, and a higher one is accepted. After each accept the folder holds one
// copy, the one the head names.
TEST_F(SignedCacheTest, SequenceRulesAndPruning) {
  const auto s = source();
  const auto five = pair(5, "a");
  ASSERT_TRUE(accept(s, CacheLayout::v1, five));
  // The same document again.
  ASSERT_TRUE(accept(s, CacheLayout::v1, five));
  EXPECT_EQ(copies(s, CacheLayout::v1), (std::vector<std::string>{"5-" + sha(five.raw) + ".signed.json"}));

  // Going back is refused and changes nothing.
  const std::string head_before = read_bytes(accepted_head_path(s, CacheLayout::v1));
  auto back = accept(s, CacheLayout::v1, pair(4));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), SignedSourceErrorKind::sequence);
  // A refusal has to come before any write, so the head must be byte for byte what it was.
  EXPECT_EQ(read_bytes(accepted_head_path(s, CacheLayout::v1)), head_before);
  EXPECT_EQ(copies(s, CacheLayout::v1).size(), 1u);

  // The same seq with other text replaces the copy.
  const auto other = pair(5, "b");
  ASSERT_TRUE(accept(s, CacheLayout::v1, other));
  EXPECT_EQ(copies(s, CacheLayout::v1), (std::vector<std::string>{"5-" + sha(other.raw) + ".signed.json"}));

  // Pruning touches only regular files of the copy shape.
  const auto folder = cache_folder_path(s, CacheLayout::v1);
  const std::string hex64(64, 'a');
  // Near misses of the copy name, in order: a hash of 63 digits, a seq with a letter in it, and no
  // seq at all. The first name has nothing in common with the shape.
  const std::vector<std::string> kept = {"notes.txt", "1-" + std::string(63, 'a') + ".signed.json",
                                         "1x-" + hex64 + ".signed.json", "-" + hex64 + ".signed.json"};
  for (const auto& name : kept) write_bytes(folder / name, "x");
  // The name is right but it is a folder, so pruning has to pass it by.
  stdfs::create_directories(folder / ("2-" + hex64 + ".signed.json"));
  // Both this file and the next have the copy shape and must go. Upper-case hash digits count as
  // the shape, and a seq of 99, higher than the one accepted below, does not protect a file.
  write_bytes(folder / ("99-" + std::string(64, 'B') + ".signed.json"), "old");
  write_bytes(folder / ("3-" + hex64 + ".signed.json"), "old");
  const auto seven = pair(7);
  ASSERT_TRUE(accept(s, CacheLayout::v1, seven));
  // What remains is the four near misses, the folder and the new copy. The copy of seq 5 and the
  // files for 3 and 99 are absent.
  auto expected = kept;
  expected.push_back("2-" + hex64 + ".signed.json");
  expected.push_back("7-" + sha(seven.raw) + ".signed.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(copies(s, CacheLayout::v1), expected);
}

TEST_F(SignedCacheTest, AcceptRefusesOversizeAndBadDocuments) {
  const auto s = source();
  // The note alone has 300 characters, against the 200 that source() passes to make. The signature
  // is made over the full text, so it is not what fails.
  Signed big{seq_document(1, std::string(300, 'x')), ""};
  big.signature = first_.sign(big.raw, "t");
  auto over = accept(s, CacheLayout::v2, big);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), SignedSourceErrorKind::schema);

  // A sound document with a signature from the second key, which the v1 layout refuses.
  auto by_second = pair(1);
  by_second.signature = second_.sign(by_second.raw, "t");
  auto v1 = accept(s, CacheLayout::v1, by_second);
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error(), SignedSourceErrorKind::signature);

  // Correctly signed but without a seq: a good signature does not make up for a document of the
  // wrong form.
  const std::string not_doc = R"({"note":"no seq"})";
  auto schema = accept(s, CacheLayout::v1, {not_doc, first_.sign(not_doc, "t")});
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error(), SignedSourceErrorKind::schema);
  // None of the three refusals, in either layout, may leave so much as the folder for heads
  // behind.
  EXPECT_FALSE(stdfs::exists(s.root / "accepted"));
}

// Loads and accepts treat a damaged head differently. A load reports cache_corrupt and leaves the
// file alone; an accept moves it aside and goes on as if there had been no head.
TEST_F(SignedCacheTest, ADamagedHeadIsSetAsideOnAcceptAndRefusedOnLoad) {
  // In order: an unknown schema number, a hash one digit short, a hash of the right length ending
  // in g, which is no hex digit, JSON that breaks off, and 1100 blanks.
  const std::vector<std::string> damaged = {
      R"({"schema":2,"seq":50,"hash":")" + std::string(64, 'a') + R"("})",
      R"({"schema":1,"seq":50,"hash":")" + std::string(63, 'a') + R"("})",
      R"({"schema":1,"seq":50,"hash":")" + std::string(63, 'a') + R"(g"})",
      R"({"schema":1,"seq":50)",
      std::string(1100, ' '),
  };
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    // A folder of its own for each case, so the count of set-aside copies below starts from none.
    const auto s = SignedSource::make(dir_ / ("case" + std::to_string(i)), ReleaseChannel::preview,
                                      {SignedSourceKindTag::voice, ""}, 200, 4096);
    const auto head = accepted_head_path(s, CacheLayout::v1);
    write_bytes(head, damaged[i]);
    // The log is shared by all cases; without clearing it the counts of 1 would fail from the
    // second round on.
    log::clear_log_tail(*log_);

    auto plain = load_cached_signed_document(s, CacheLayout::v1, seq_verifier());
    ASSERT_FALSE(plain) << i;
    EXPECT_EQ(plain.error(), SignedSourceErrorKind::cache_corrupt) << i;
    auto fallback = load_signed_document_with_fallback(s, seq_verifier());
    ASSERT_FALSE(fallback) << i;
    EXPECT_EQ(fallback.error(), SignedSourceErrorKind::cache_corrupt);
    EXPECT_EQ(read_bytes(head), damaged[i]) << "loads leave the head in place";
    EXPECT_EQ(testing_support::count_of(log_text(),
                                        "[manifests] kind=voice channel=preview action=cacheUnavailable "
                                        "reason=cacheCorrupt"),
              1u)
        << log_text();

    // Accepting sets it aside and takes a lower seq.
    auto accepted = accept(s, CacheLayout::v1, pair(3));
    ASSERT_TRUE(accepted) << i << " " << kind_name(accepted.error());
    EXPECT_EQ(fs::list_quarantined_copies(head).value().size(), 1u);
    EXPECT_EQ(testing_support::count_of(log_text(), "[signed] head reset after corruption: preview"), 1u);
  }
}

TEST_F(SignedCacheTest, LoadFailuresOfTheCopy) {
  const auto s = source();
  const auto p = pair(8);
  ASSERT_TRUE(accept(s, CacheLayout::v1, p));
  const auto head_path = accepted_head_path(s, CacheLayout::v1);
  // The path is worked out from the seq and hash of a head, so a test can reach the copy a given
  // head would point to. The first field is the schema number.
  const auto copy = cached_copy_path(s, CacheLayout::v1, Head{1, 8, sha(p.raw)});
  const std::string good_copy = read_bytes(copy);
  const std::string good_head = read_bytes(head_path);

  auto load = [&] { return load_cached_signed_document(s, CacheLayout::v1, seq_verifier()); };

  // Blanks and line ends after the record are tolerated; any other trailing byte, as in the next
  // step, makes the copy corrupt.
  write_bytes(copy, good_copy + " \r\n\t");
  EXPECT_TRUE(load());
  write_bytes(copy, good_copy + "x");
  EXPECT_EQ(load().error(), SignedSourceErrorKind::cache_corrupt);
  // A well-formed record whose document differs from the accepted one in its note, so its hash is
  // not the one in the head.
  write_bytes(copy, write_signed_record({seq_document(8, "m"), p.signature}).value());
  EXPECT_EQ(load().error(), SignedSourceErrorKind::cache_corrupt);
  stdfs::remove(copy);
  EXPECT_EQ(load().error(), SignedSourceErrorKind::cache_missing);
  // A folder where the copy should be counts as missing, not as corrupt. It has to be removed
  // again before the good copy can be written back.
  stdfs::create_directories(copy);
  EXPECT_EQ(load().error(), SignedSourceErrorKind::cache_missing);
  stdfs::remove(copy);
  write_bytes(copy, good_copy);

  // A head in upper case reads, but never matches the copy.
  std::string upper_hash = sha(p.raw);
  for (char& c : upper_hash) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  // If the digest happened to have no letters, both spellings would be equal and the case below
  // would prove nothing.
  ASSERT_NE(upper_hash, sha(p.raw));
  write_bytes(head_path, serialize_head(Head{1, 8, upper_hash}));
  // Puts the good copy under the name this head leads to. Without it the load could stop at
  // cache_missing and never get to compare the hashes.
  write_bytes(cached_copy_path(s, CacheLayout::v1, Head{1, 8, upper_hash}), good_copy);
  EXPECT_TRUE(read_accepted_head(s, CacheLayout::v1));
  EXPECT_EQ(load().error(), SignedSourceErrorKind::cache_corrupt);

  // A head whose seq is not the document's.
  write_bytes(head_path, serialize_head(Head{1, 9, sha(p.raw)}));
  // Same device as above: the copy is found and its hash agrees, so what is left to fail is seq 9
  // in the head against 8 in the document.
  write_bytes(cached_copy_path(s, CacheLayout::v1, Head{1, 9, sha(p.raw)}), good_copy);
  EXPECT_EQ(load().error(), SignedSourceErrorKind::cache_corrupt);

  write_bytes(head_path, good_head);
  // With the first head back the load works again, so the failed loads have changed nothing on
  // disk that matters to it.
  EXPECT_TRUE(load());
}

// A folder in place of the head is corrupt like a damaged file, but it is not moved aside, so
// accept fails where it would otherwise have started over.
TEST_F(SignedCacheTest, AHeadThatIsAFolderIsCorruptAndStays) {
  const auto s = source();
  stdfs::create_directories(accepted_head_path(s, CacheLayout::v1));
  auto accepted = accept(s, CacheLayout::v1, pair(1));
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error(), SignedSourceErrorKind::cache_corrupt);
  EXPECT_EQ(load_cached_signed_document(s, CacheLayout::v1, seq_verifier()).error(),
            SignedSourceErrorKind::cache_corrupt);
  EXPECT_TRUE(stdfs::is_directory(accepted_head_path(s, CacheLayout::v1)));
  EXPECT_TRUE(fs::list_quarantined_copies(accepted_head_path(s, CacheLayout::v1)).value().empty());
}

// Once v2 has accepted a document, v1 is closed for that channel. A damaged v2 head must not
// reopen it, so a set-aside copy counts as use just as the head does.
TEST_F(SignedCacheTest, V2StaysInUseWhileItsHeadOrASetAsideCopyExists) {
  const auto s = source();
  const auto preview = source(ReleaseChannel::preview);
  EXPECT_FALSE(has_accepted_signed_copy(s).value());
  ASSERT_TRUE(accept(s, CacheLayout::v1, pair(1)));
  ASSERT_TRUE(accept(s, CacheLayout::v2, pair(1)));
  EXPECT_TRUE(has_accepted_signed_copy(s).value());
  EXPECT_FALSE(has_accepted_signed_copy(preview).value());

  write_bytes(accepted_head_path(s, CacheLayout::v2), "{broken");
  // Reading in this way moves the damaged head aside and succeeds, which leaves v2 in use with no
  // head of its own.
  ASSERT_TRUE(read_accepted_head_resetting(s, CacheLayout::v2));
  EXPECT_FALSE(stdfs::exists(accepted_head_path(s, CacheLayout::v2)));
  EXPECT_TRUE(has_accepted_signed_copy(s).value());

  // Seq 2 is above the 1 that v1 already holds, so the refusal is about the layout and not about
  // the order of numbers.
  auto v1 = accept(s, CacheLayout::v1, pair(2));
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error(), SignedSourceErrorKind::v2_required);
  EXPECT_EQ(load_cached_signed_document(s, CacheLayout::v1, seq_verifier()).error(),
            SignedSourceErrorKind::v2_required);
  // The fallback load reads v2, which has no head now.
  auto fallback = load_signed_document_with_fallback(s, seq_verifier());
  ASSERT_TRUE(fallback);
  // Success with nothing in it. The v1 document with seq 1 is still on disk, but the fallback must
  // not return it.
  EXPECT_FALSE(*fallback);
  // The preview channel is not affected.
  EXPECT_TRUE(accept(preview, CacheLayout::v1, pair(1)));
}

// For the finder kind the load itself sets the damaged head aside and reports that there is no
// document. The voice source above gets cache_corrupt for the same kind of damage and keeps its
// head.
TEST_F(SignedCacheTest, TheFinderLoadSetsADamagedHeadAside) {
  const auto finder = SignedSource::make(dir_ / "finder-rules", ReleaseChannel::production,
                                         {SignedSourceKindTag::finder, ""}, 200, 4096);
  write_bytes(accepted_head_path(finder, CacheLayout::v1), "[1]");
  auto loaded = load_cached_signed_document(finder, CacheLayout::v1, seq_verifier());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_EQ(fs::list_quarantined_copies(accepted_head_path(finder, CacheLayout::v1)).value().size(), 1u);
}

// Adds the one-time move of a legacy copy into the v1 layout. A record file marks it as done,
// either one for the whole root or one for each channel, as the form says.
class LegacyMigrationTest : public SignedCacheTest {
protected:
  SignedResult<void> migrate(const SignedSource& s, const std::optional<Signed>& legacy,
                             MigrationRecordForm form = MigrationRecordForm::shared) {
    return migrate_legacy_signed_document(s, form, legacy, seq_verifier());
  }
};

TEST_F(LegacyMigrationTest, ALegacyCopyIsAcceptedOnceIntoV1) {
  const auto s = source();
  EXPECT_TRUE(legacy_migration_pending(s, MigrationRecordForm::shared).value());
  ASSERT_TRUE(migrate(s, pair(4)));
  EXPECT_EQ(count_of(log_text(), "[manifests] kind=tools channel=production action=legacyMigrated reason=v1"), 1u);
  EXPECT_EQ(read_bytes(s.root / "legacy-migration.json"), R"({"schema":1,"channel":"production"})");
  EXPECT_FALSE(legacy_migration_pending(s, MigrationRecordForm::shared).value());
  auto cached = load_signed_document_with_fallback(s, seq_verifier());
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ((*cached)->layout, CacheLayout::v1);
  EXPECT_EQ((*cached)->document<SeqDocument>().seq, 4u);

  // A record present: done, the copy is not looked at; the shared record
  // serves the other channel too.
  ASSERT_TRUE(migrate(s, pair(9)));
  ASSERT_TRUE(migrate(source(ReleaseChannel::preview), pair(9)));
  EXPECT_FALSE(stdfs::exists(accepted_head_path(source(ReleaseChannel::preview), CacheLayout::v1)));
  EXPECT_EQ(load_signed_document_with_fallback(s, seq_verifier()).value().value().document<SeqDocument>().seq, 4u);
}

TEST_F(LegacyMigrationTest, RefusedCopiesStillCompleteTheMigration) {
  // A bad signature is logged and the record written.
  const auto bad = source(ReleaseChannel::production, SignedSourceKindTag::voice);
  auto forged = pair(3);
  // Keeps the signature made for seq 3 and swaps in a document with seq 30, so the two no longer
  // belong together.
  forged.raw = seq_document(30);
  ASSERT_TRUE(migrate(bad, forged));
  EXPECT_EQ(count_of(log_text(), "action=legacyRejected reason=signature"), 1u);
  EXPECT_TRUE(stdfs::exists(bad.root / "legacy-migration.json"));
  ASSERT_TRUE(migrate(bad, forged));
  // Still one line after the second call: the record written the first time keeps the refused copy
  // from being judged and logged again.
  EXPECT_EQ(count_of(log_text(), "action=legacyRejected"), 1u);

  // Older than the accepted head: nothing logged, record written.
  const auto older = SignedSource::make(dir_ / "older", ReleaseChannel::production,
                                        {SignedSourceKindTag::catalog, "pbz"}, 200, 4096);
  ASSERT_TRUE(accept(older, CacheLayout::v1, pair(10)));
  log::clear_log_tail(*log_);
  // Seq 2 is below the accepted 10. The refusal is not an error for the caller, and the
  // per-channel form puts the record into a folder of its own, leaving the shared file unwritten.
  ASSERT_TRUE(migrate(older, pair(2), MigrationRecordForm::per_channel));
  EXPECT_EQ(log_text(), "");
  EXPECT_EQ(read_bytes(older.root / "legacy-migrations" / "production.json"),
            R"({"schema":1,"channel":"production"})");
  EXPECT_FALSE(stdfs::exists(older.root / "legacy-migration.json"));

  // v2 in use: the copy is dropped, nothing logged, record written.
  const auto v2 = SignedSource::make(dir_ / "v2", ReleaseChannel::production, {SignedSourceKindTag::tools, ""}, 200,
                                     4096);
  ASSERT_TRUE(accept(v2, CacheLayout::v2, pair(1)));
  // Not pending although no record exists yet: v2 in use is enough. The migrate call below writes
  // the record all the same.
  EXPECT_FALSE(legacy_migration_pending(v2, MigrationRecordForm::shared).value());
  ASSERT_TRUE(migrate(v2, pair(5)));
  // The log was last cleared before the older case, so this covers both quiet cases together.
  EXPECT_EQ(log_text(), "");
  EXPECT_FALSE(stdfs::exists(accepted_head_path(v2, CacheLayout::v1)));
  EXPECT_TRUE(stdfs::exists(v2.root / "legacy-migration.json"));
}

TEST_F(LegacyMigrationTest, AFailedWriteLeavesTheMigrationToBeDoneAgain) {
  const auto s = source();
  // The cache folder cannot be made: a file stands where it would be.
  write_bytes(s.root / "cache", "in the way");
  auto first = migrate(s, pair(4));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), SignedSourceErrorKind::cache_write);
  // The record may be written only once the copy is dealt with. Written earlier, it would make the
  // second call skip the document and the copy would be lost.
  EXPECT_FALSE(stdfs::exists(s.root / "legacy-migration.json"));
  stdfs::remove(s.root / "cache");
  ASSERT_TRUE(migrate(s, pair(4)));
  EXPECT_TRUE(stdfs::exists(s.root / "legacy-migration.json"));
}

TEST_F(LegacyMigrationTest, ADamagedOrOddRecord) {
  const auto s = source();
  const auto record = s.root / "legacy-migration.json";
  // The record parses as JSON but has an unknown schema number, so it does not count as done.
  write_bytes(record, R"({"schema":2,"channel":"preview"})");
  EXPECT_TRUE(legacy_migration_pending(s, MigrationRecordForm::shared).value());
  // With no legacy copy to accept, the call still sets the bad record aside and writes a new one,
  // which names the channel of this source in place of preview.
  ASSERT_TRUE(migrate(s, std::nullopt));
  EXPECT_EQ(fs::list_quarantined_copies(record).value().size(), 1u);
  EXPECT_EQ(read_bytes(record), R"({"schema":1,"channel":"production"})");

  const auto folder_case = SignedSource::make(dir_ / "folder", ReleaseChannel::production,
                                              {SignedSourceKindTag::tools, ""}, 200, 4096);
  // A folder cannot be read as a record, so neither call may guess whether the migration was done;
  // both return cache_corrupt.
  stdfs::create_directories(folder_case.root / "legacy-migration.json");
  EXPECT_EQ(migrate(folder_case, pair(1)).error(), SignedSourceErrorKind::cache_corrupt);
  EXPECT_EQ(legacy_migration_pending(folder_case, MigrationRecordForm::shared).error(),
            SignedSourceErrorKind::cache_corrupt);
}

}  // namespace
}  // namespace ridod::signed_sources

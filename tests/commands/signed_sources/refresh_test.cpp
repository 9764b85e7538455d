// The refresh with its one retry, and the road back to the cache.
#include <gtest/gtest.h>

#include "commands/signed_sources/seq_document.hpp"
#include "commands/signed_sources/signed_fixture.hpp"

namespace ridod::signed_sources {
namespace {

using namespace std::chrono_literals;
using ridod::testing::ServedRequest;
using testing_support::count_of;
using testing_support::seq_document;
using testing_support::seq_verifier;
using testing_support::SeqDocument;
using testing_support::SignedFixture;

// Lays a home-made signed source over SignedFixture's local server: the serve helpers put a
// document and its signature at the path of a layout, fetch_step() downloads that pair, and
// seq_verifier() checks it. The tests then judge a refresh by its result, by the requests the
// server counted, and by the log lines and reports the fixture gathered.
class SignedRefreshTest : public SignedFixture {
protected:
  // client() is called after the base class is built, so the server's network overrides are
  // already in force when the client is created.
  SignedRefreshTest() : client_(client()) {}

  // Each call with the same tag names the same folder under dir_, so a later refresh in one test
  // meets the head and the cached copies an earlier one stored. The pair 1024 and 4096 matches
  // what fetch_step() passes to the download.
  SignedSource source(SignedSourceKindTag tag = SignedSourceKindTag::voice) {
    return SignedSource::make(dir_ / "signed-content", ReleaseChannel::production, {tag, "pbz"}, 1024, 4096);
  }
  static std::string path_of(CacheLayout layout) {
    return layout == CacheLayout::v2 ? "/packs/v2/doc.json" : "/packs/doc.json";
  }
  // The step captures this and uses client_, so it may not outlive the test. The refresh picks the
  // layout and hands a token for a repeated attempt; the path itself never carries it here.
  SignedFetchStep fetch_step() {
    return [this](CacheLayout layout, std::optional<std::string> token) {
      return fetch_document_with_minisig(client_, url(path_of(layout)), 1024, 4096, std::move(token));
    };
  }
  // Shortens only the pause, from the default 3000 ms to 20 ms; make_token stays the default one,
  // so a retry still draws a real token.
  RetryPolicy quick() {
    RetryPolicy policy;
    policy.pause = 20ms;
    return policy;
  }
  // Signs exactly the bytes it serves; the signature covers the raw text, so even a different
  // spacing in the document would no longer match.
  void serve_good(CacheLayout layout, std::uint64_t seq) {
    const std::string doc = seq_document(seq);
    serve_pair(path_of(layout), doc, first_.sign(doc, "t"));
  }
  // The signature is genuine but belongs to another document: for seq 3 the server hands out the
  // text with 3 and a signature made over the text with 4. The download succeeds and the
  // verification fails, at each attempt alike.
  void serve_forged(CacheLayout layout, std::uint64_t seq) {
    const std::string doc = seq_document(seq);
    serve_pair(path_of(layout), doc, first_.sign(seq_document(seq + 1), "t"));
  }
  // Gives the request targets in the order the server recorded them, query string included, which
  // is how the tests see the retry token.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }

  http::Client client_;
};

// Checks the untouched policy, which the other tests mostly replace through quick() so that they
// need not wait three seconds.
TEST_F(SignedRefreshTest, TheDefaultPolicyPausesThreeSeconds) {
  EXPECT_EQ(RetryPolicy{}.pause, 3000ms);
  auto token = RetryPolicy{}.make_token();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 32u);
}

TEST_F(SignedRefreshTest, ASignatureFailureIsRetriedOnceWithOneToken) {
  const std::string doc = seq_document(6);
  const std::string good = first_.sign(doc, "t");
  const std::string stale = first_.sign(seq_document(5), "t");
  server_.handle(path_of(CacheLayout::v2), body_handler(doc));
  // The document stays the same while the signature file answers differently in turn: first the
  // one made over seq 5, then the one over seq 6. The first attempt therefore fails as a signature
  // failure and the second passes.
  server_.handle_sequence(path_of(CacheLayout::v2) + ".minisig", {body_handler(stale), body_handler(good)});

  const auto s = source();
  auto loaded = run(refresh_signed_source(s, fetch_step(), seq_verifier(), CacheLayout::v2, quick()));
  ASSERT_TRUE(loaded) << kind_name(loaded.error());
  EXPECT_TRUE(loaded->fresh);
  EXPECT_EQ(loaded->document<SeqDocument>().seq, 6u);
  const auto seen = targets();
  // Two requests for each of two attempts. The retry asks for both files again, not just for the
  // signature that failed.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "/packs/v2/doc.json");
  EXPECT_EQ(seen[1], "/packs/v2/doc.json.minisig");
  // Takes what follows "?r=". Were the marker missing, find() would give npos, the added 3 would
  // wrap to 2, and the remaining 16 characters of the path would fail the length check below.
  const std::string token = seen[2].substr(seen[2].find("?r=") + 3);
  EXPECT_EQ(token.size(), 32u);
  // Both requests of the second attempt must carry the same token, so that the document and its
  // signature are asked for as one pair.
  EXPECT_EQ(seen[3], "/packs/v2/doc.json.minisig?r=" + token);
  // The first failure was made good by the retry, so it leaves neither a report nor a
  // verificationFailed line.
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(count_of(log_text(), "verificationFailed"), 0u);
}

TEST_F(SignedRefreshTest, ASecondSignatureFailureIsReportedOnce) {
  serve_forged(CacheLayout::v2, 3);
  const auto s = source();
  auto loaded = run(refresh_signed_source(s, fetch_step(), seq_verifier(), CacheLayout::v2, quick()));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), SignedSourceErrorKind::signature);
  // Two attempts of two requests each, and no third attempt although the second failed the same
  // way.
  EXPECT_EQ(server_.request_count(), 4u);
  EXPECT_EQ(count_of(log_text(),
                     "[manifests] kind=voice channel=production action=verificationFailed reason=signature"),
            1u);
  const auto sent = reports();
  // Two verifications failed, yet the line and the report appear once, for the refresh as a whole.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].source, "voice.manifest.verify");
  EXPECT_EQ(sent[0].name, "signature");
  EXPECT_EQ(sent[0].message, "清单校验失败");
  EXPECT_FALSE(sent[0].detail);
}

TEST_F(SignedRefreshTest, OtherFailuresAreReturnedAtOnce) {
  const auto s = source();
  // A second attempt would first ask for a token: counting the tokens tells
  // whether the refresh went on to the pause and the retry.
  int tokens = 0;
  RetryPolicy counting;
  // Counts the call and then returns a real token, so that the policy would go on normally if the
  // refresh did ask for one.
  counting.make_token = [&tokens] {
    ++tokens;
    return random_retry_token();
  };
  // 404: no second attempt.
  auto missing = run(refresh_signed_source(s, fetch_step(), seq_verifier(), CacheLayout::v2, counting));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), SignedSourceErrorKind::http404);
  // The document answered 404, so its signature file was not asked for.
  EXPECT_EQ(server_.request_count(), 1u);

  // A sequence below the accepted head: at once.
  serve_good(CacheLayout::v2, 9);
  // Accepting seq 9 sets the head that the next refresh, with seq 8 and a valid signature, falls
  // below.
  ASSERT_TRUE(run(refresh_signed_source(s, fetch_step(), seq_verifier(), CacheLayout::v2, counting)));
  serve_good(CacheLayout::v2, 8);
  auto back = run(refresh_signed_source(s, fetch_step(), seq_verifier(), CacheLayout::v2, counting));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), SignedSourceErrorKind::sequence);
  EXPECT_EQ(tokens, 0);
  // One request for the 404, two for seq 9 and two for seq 8: the sequence is refused after one
  // complete download and is not retried.
  EXPECT_EQ(server_.request_count(), 5u);

  // A failing random source ends with "network", without the second try.
  serve_forged(CacheLayout::v2, 10);
  RetryPolicy no_random = quick();
  // The forged pair leads the refresh to ask for a token, and the token's failure replaces the
  // signature failure as the result. Just the two requests of the first attempt are made, and
  // nothing is reported.
  no_random.make_token = [] { return SignedResult<std::string>(fail(SignedSourceErrorKind::network)); };
  const auto before = server_.request_count();
  auto broken = run(refresh_signed_source(s, fetch_step(), seq_verifier(), CacheLayout::v2, no_random));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), SignedSourceErrorKind::network);
  EXPECT_EQ(server_.request_count() - before, 2u);
  EXPECT_TRUE(reports().empty());
}

TEST_F(SignedRefreshTest, TheRoadFallsBackToV1WhileV2IsNotInUse) {
  serve_good(CacheLayout::v1, 4);
  const auto s = source(SignedSourceKindTag::catalog);
  auto loaded = run(refresh_with_cache_fallback(s, fetch_step(), seq_verifier(), quick()));
  ASSERT_TRUE(loaded && *loaded) << kind_name(loaded.error());
  EXPECT_TRUE((*loaded)->fresh);
  // Nothing is served under v2, so its 404 sends the road to v1, and the result names the layout
  // that answered.
  EXPECT_EQ((*loaded)->layout, CacheLayout::v1);
  EXPECT_EQ(count_of(log_text(), "[manifests] kind=catalog channel=production action=fallbackV1 reason=http404"), 1u);

  // Both series gone: the v1 cache answers, the failure is reported.
  server_.handle(path_of(CacheLayout::v1), body_handler("", 503));
  auto cached = run(refresh_with_cache_fallback(s, fetch_step(), seq_verifier(), quick()));
  ASSERT_TRUE(cached && *cached);
  EXPECT_FALSE((*cached)->fresh);
  EXPECT_EQ((*cached)->document<SeqDocument>().seq, 4u);
  // The reason is v1's 503, the last failure on the road, and not the 404 that v2 still gives.
  EXPECT_EQ(count_of(log_text(), "action=usingV1Cache reason=httpStatus"), 1u);
  const auto sent = reports();
  // One report over both refreshes: the fallback that found a fresh v1 document filed none.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].source, "mods.catalog.fetch");
  EXPECT_EQ(sent[0].name, "httpStatus");
  EXPECT_EQ(sent[0].message, "清单获取失败");
  EXPECT_EQ(sent[0].detail, "pbz");
}

TEST_F(SignedRefreshTest, NothingCachedAndNothingServedGivesNone) {
  const auto s = source();
  auto loaded = run(refresh_with_cache_fallback(s, fetch_step(), seq_verifier(), quick()));
  ASSERT_TRUE(loaded);
  // The outer result is a success and the inner one is empty: having no document at all is not an
  // error while v2 has never been accepted.
  EXPECT_FALSE(*loaded);
  EXPECT_EQ(count_of(log_text(), "action=usingV1Cache reason=http404"), 1u);
  EXPECT_TRUE(reports().empty()) << "the voice source files no fetch report";
}

TEST_F(SignedRefreshTest, OnceV2IsInUseOnlyItsCacheAnswers) {
  serve_good(CacheLayout::v2, 7);
  const auto s = source(SignedSourceKindTag::tools);
  ASSERT_TRUE(run(refresh_with_cache_fallback(s, fetch_step(), seq_verifier(), quick())));

  server_.handle(path_of(CacheLayout::v2), body_handler("", 500));
  // v1 offers a far higher sequence, so a road that still looked there would return 99 instead of
  // the cached 7.
  serve_good(CacheLayout::v1, 99);
  auto cached = run(refresh_with_cache_fallback(s, fetch_step(), seq_verifier(), quick()));
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ((*cached)->layout, CacheLayout::v2);
  EXPECT_EQ((*cached)->document<SeqDocument>().seq, 7u);
  EXPECT_EQ(count_of(log_text(), "kind=tools channel=production action=usingV2Cache reason=httpStatus"), 1u);
  // "/packs/doc.json" does not occur inside "/packs/v2/doc.json", so the search finds v1 requests
  // alone, their signature and token forms included.
  for (const auto& target : targets()) EXPECT_EQ(target.find("/packs/doc.json"), std::string::npos) << target;
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].source, "tools.catalog.fetch");

  // The v2 copy lost: cacheMissing.
  std::filesystem::remove_all(s.root / "cache");
  auto lost = run(refresh_with_cache_fallback(s, fetch_step(), seq_verifier(), quick()));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), SignedSourceErrorKind::cache_missing);
  EXPECT_EQ(count_of(log_text(), "action=v2CacheUnavailable reason=cacheMissing"), 1u);
}

TEST_F(SignedRefreshTest, FetchFailureReportsBySource) {
  struct Case {
    SignedSourceKindTag tag;
    SignedSourceErrorKind kind;
    // No value means that the pair of source and kind must file no report; name is then not looked
    // at.
    std::optional<std::string> source;
    std::string name;
  };
  // A schema failure goes to the source's verify channel, other download failures to its fetch
  // channel. A signature failure files nothing from here; ASecondSignatureFailureIsReportedOnce
  // shows the refresh itself reporting one.
  const std::vector<Case> cases = {
      {SignedSourceKindTag::tools, SignedSourceErrorKind::schema, "tools.catalog.verify", "signatureOrSchema"},
      {SignedSourceKindTag::tools, SignedSourceErrorKind::network, "tools.catalog.fetch", "network"},
      {SignedSourceKindTag::catalog, SignedSourceErrorKind::schema, "mods.catalog.verify", "signatureOrSchema"},
      {SignedSourceKindTag::catalog, SignedSourceErrorKind::size, "mods.catalog.fetch", "size"},
      {SignedSourceKindTag::tools, SignedSourceErrorKind::signature, std::nullopt, ""},
      {SignedSourceKindTag::voice, SignedSourceErrorKind::schema, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // The reports add up over the loop, so each case is measured against the count before it.
    const std::size_t before = reports().size();
    report_manifest_fetch_failure(source(c.tag), c.kind);
    const auto sent = reports();
    if (!c.source) {
      EXPECT_EQ(sent.size(), before);
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().source, *c.source);
    EXPECT_EQ(sent.back().name, c.name);
    // Only the catalog source adds a detail; voice and tools leave it unset.
    EXPECT_EQ(sent.back().detail.has_value(), c.tag == SignedSourceKindTag::catalog);
  }
}

}  // namespace
}  // namespace ridod::signed_sources

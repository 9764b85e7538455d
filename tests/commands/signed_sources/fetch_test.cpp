// The fetch of a document pair against a local HTTPS server, the key sets
// and the signature check, and the Signed record.
#include <gtest/gtest.h>

#include "commands/signed_sources/signed_fixture.hpp"
#include "core/http/url.hpp"

namespace ridod::signed_sources {
namespace {

using namespace std::chrono_literals;
using ridod::testing::Reply;
using ridod::testing::ServedRequest;
using testing_support::SignedFixture;

// The tests call the fetch directly, below the refresh, so there is no retry and no cache between
// a request and the result being checked.
class SignedFetchTest : public SignedFixture {
protected:
  // The document cap is only 64 bytes by default, so a body of 65 is enough to go over it. Each
  // call gets a client of its own, held in a local variable that outlives the run using it.
  SignedResult<Signed> fetch(const std::string& address, std::uint64_t doc_cap = 64, std::uint64_t sig_cap = 4096,
                             std::optional<std::string> token = std::nullopt) {
    auto c = client();
    return run(fetch_document_with_minisig(c, address, doc_cap, sig_cap, std::move(token)));
  }
};

TEST_F(SignedFetchTest, FetchesThePairWithTheProductAgentAndVerifiesIt) {
  const std::string doc = R"({"seq":3})";
  const std::string sig = first_.sign(doc, "timestamp:1\tfile:tools.json");
  serve_pair("/tools/v2/tools.json", doc, sig);

  auto pair = fetch(url("/tools/v2/tools.json"));
  ASSERT_TRUE(pair) << kind_name(pair.error());
  // The body must come back byte for byte, because the signature is checked over exactly these
  // bytes.
  EXPECT_EQ(pair->raw, doc);
  EXPECT_EQ(pair->signature, sig);
  EXPECT_TRUE(verify_signed_pair(verify_signed_tools_manifest_keys(CacheLayout::v1), *pair));

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/tools/v2/tools.json");
  EXPECT_EQ(seen[1].target, "/tools/v2/tools.json.minisig");
  EXPECT_EQ(seen[0].header("User-Agent"), "RIDOD-Lanternhall/2.10.4");
  EXPECT_EQ(seen[1].header("User-Agent"), "RIDOD-Lanternhall/2.10.4");
}

// Each case has a working counterpart for the half that is not under test, apart from the one
// where both halves are bad UTF-8, which settles which of them is judged first.
TEST_F(SignedFetchTest, EveryFailureOfTheFetchIsItsKind) {
  struct Case {
    const char* name;
    ridod::testing::Handler document;
    ridod::testing::Handler signature;
    SignedSourceErrorKind kind;
    // The count tells where the fetch stopped: 1 when the document failed and the signature was
    // not asked for, 2 when both were requested.
    std::size_t requests;
  };
  const auto ok_doc = body_handler("{}");
  const auto status = [](int code) {
    // The code is captured by value because the handler is called long after this function has
    // returned.
    return [code](const ServedRequest&) {
      Reply r;
      r.status = code;
      // The redirects carry a usable target, so their http_status result and unchanged request
      // count show that this client does not follow them.
      if (code == 301 || code == 302) r.headers.emplace_back("Location", "https://download.ridod.example/x");
      return r;
    };
  };
  // One byte over the cap, with the length announced in the head.
  const auto announced_over = [](const ServedRequest&) {
    Reply r;
    r.body = std::string(65, 'a');
    return r;
  };
  // The same body without a length: the excess shows only while the data arrives, so the cap must
  // also be kept during reading. Closing the connection marks the end of the body.
  const auto streamed_over = [](const ServedRequest&) {
    Reply r;
    r.body = std::string(65, 'a');
    r.content_length = false;
    r.headers.emplace_back("Connection", "close");
    return r;
  };
  // The head promises 40 bytes and 10 arrive. Both numbers are under the cap, so this has to be
  // seen as a broken transfer and not as a short document or a size error.
  const auto cut = [](const ServedRequest&) {
    Reply r;
    r.body = std::string(40, 'a');
    r.cut_after = 10;
    return r;
  };
  // Success means status 200 here: 204, 206 and 304 are refused like a server error, and 404 alone
  // has a kind of its own. Text is checked after both halves have arrived, so the case with two
  // invalid halves counts 2 requests and reports the document, as schema. In "sig \xc3(" the first
  // byte of a two-byte character is followed by one that cannot continue it.
  const std::vector<Case> cases = {
      {"404 document", status(404), body_handler("sig"), SignedSourceErrorKind::http404, 1},
      {"404 signature", ok_doc, status(404), SignedSourceErrorKind::http404, 2},
      {"500 document", status(500), body_handler("sig"), SignedSourceErrorKind::http_status, 1},
      {"301 document", status(301), body_handler("sig"), SignedSourceErrorKind::http_status, 1},
      {"302 signature", ok_doc, status(302), SignedSourceErrorKind::http_status, 2},
      {"304 document", status(304), body_handler("sig"), SignedSourceErrorKind::http_status, 1},
      {"204 document", status(204), body_handler("sig"), SignedSourceErrorKind::http_status, 1},
      {"206 document", status(206), body_handler("sig"), SignedSourceErrorKind::http_status, 1},
      {"announced over cap", announced_over, body_handler("sig"), SignedSourceErrorKind::size, 1},
      {"streamed over cap", streamed_over, body_handler("sig"), SignedSourceErrorKind::size, 1},
      {"body cut", cut, body_handler("sig"), SignedSourceErrorKind::network, 1},
      {"document not UTF-8", body_handler("{\"a\":\"\xff\"}"), body_handler("\xfe"), SignedSourceErrorKind::schema, 2},
      {"signature not UTF-8", ok_doc, body_handler("sig \xc3("), SignedSourceErrorKind::signature, 2},
  };
  int index = 0;
  for (const auto& c : cases) {
    // A path per case keeps the handlers of one case from answering for another.
    const std::string path = "/case" + std::to_string(index++) + ".json";
    server_.handle(path, c.document);
    server_.handle(path + ".minisig", c.signature);
    // The server counts over all cases, so each one is measured from its own start.
    const std::size_t before = server_.request_count();
    auto pair = fetch(url(path));
    ASSERT_FALSE(pair) << c.name;
    EXPECT_EQ(pair.error(), c.kind) << c.name << ": " << kind_name(pair.error());
    EXPECT_EQ(server_.request_count() - before, c.requests) << c.name;
  }
}

TEST_F(SignedFetchTest, ABodyOfExactlyTheCapIsAccepted) {
  serve_pair("/exact.json", std::string(64, 'x'), std::string(16, 's'));
  // Both caps equal the body sizes, 64 and 16, so the limit is inclusive for the document and the
  // signature alike.
  auto pair = fetch(url("/exact.json"), 64, 16);
  ASSERT_TRUE(pair) << kind_name(pair.error());
  EXPECT_EQ(pair->raw.size(), 64u);
  // The document still fits while the signature is one byte too long, which shows that each half
  // has its own cap and that both report size.
  auto over = fetch(url("/exact.json"), 64, 15);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), SignedSourceErrorKind::size);
}

TEST_F(SignedFetchTest, AnAddressThatDoesNotParseMakesNoRequest) {
  // Free text, a path without scheme or host, and an empty string. They share the kind of a failed
  // connection, although none is opened.
  for (const char* address : {"not an address", "/relative/path.json", ""}) {
    auto pair = fetch(address);
    ASSERT_FALSE(pair) << address;
    EXPECT_EQ(pair.error(), SignedSourceErrorKind::network) << address;
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(SignedFetchTest, TheRetryTokenFollowsBothAddresses) {
  serve_pair("/doc.json", "{}", "sig");
  ASSERT_TRUE(fetch(url("/doc.json"), 64, 4096, "00ff"));
  // This token holds characters with a meaning in a query. The space is sent as "+" and "&" as
  // "%26"; a bare "&" would end the token early and start another parameter.
  ASSERT_TRUE(fetch(url("/doc.json?lang=zh"), 64, 4096, "a b&c"));
  ASSERT_TRUE(fetch(url("/doc.json")));
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].target, "/doc.json?r=00ff");
  EXPECT_EQ(seen[1].target, "/doc.json.minisig?r=00ff");
  // A query of the address stays and the pair follows it; the signature
  // address is the address text with ".minisig" appended.
  EXPECT_EQ(seen[2].target, "/doc.json?lang=zh&r=a+b%26c");
  // As the suffix is appended to the text, it lands in the value of "lang" and not in the path,
  // and the token comes after it.
  EXPECT_EQ(seen[3].target, "/doc.json?lang=zh.minisig&r=a+b%26c");
  // Without a token the address is sent as it is, with no empty query added.
  EXPECT_EQ(seen[4].target, "/doc.json");
  EXPECT_EQ(seen[5].target, "/doc.json.minisig");
}

TEST_F(SignedFetchTest, TheRetryTokenIs128RandomBits) {
  auto a = random_retry_token();
  auto b = random_retry_token();
  // Drawing a token can fail, so both results are checked before they are read.
  ASSERT_TRUE(a && b);
  // 32 hexadecimal digits of 4 bits each make the 128 bits.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(SignedFetchTest, TheFinderFetchEndsAtItsOverallLimit) {
  server_.handle("/finder/v1/finder-rules.json", [](const ServedRequest&) {
    Reply r;
    r.body = "{}";
    // The server holds back its head for 4000 ms, so the request is still waiting for a first
    // answer when the 300 ms limit ends it.
    r.stall_head = 4000ms;
    return r;
  });
  auto c = client(http::finder_profile());
  // The steady clock is used because a change of the system time during the test would distort the
  // difference.
  const auto started = std::chrono::steady_clock::now();
  auto pair = run(fetch_finder_rules_document(c, url("/finder/v1/finder-rules.json"), 1024, 4096, std::nullopt,
                                              300ms));
  // The bound of 3000 ms checked below lies between the limit of 300 and the delay of 4000: a slow
  // machine has ample room, while waiting for the server would still fail the test.
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error(), SignedSourceErrorKind::network);
  // Well before the server would answer.
  EXPECT_LT(took, 3000ms);

  serve_pair("/quick.json", "{}", "sig");
  // The same call with a prompt answer succeeds, so the failure above comes from the limit and not
  // from the way the fetch is set up.
  auto quick = run(fetch_finder_rules_document(c, url("/quick.json"), 1024, 4096, std::nullopt, 5000ms));
  EXPECT_TRUE(quick);
}

// These tests need the signing keys and key sets of the fixture and make no requests.
class SignatureCheckTest : public SignedFixture {};

// The same document is signed once with each key and tried against each set. The first key passes
// for v1 and v2, the second for v2 and the finder rules, so neither key is good for all three
// sets.
TEST_F(SignatureCheckTest, TheLayoutChoosesTheKeySet) {
  const std::string doc = R"({"seq":1})";
  const Signed by_second{doc, second_.sign(doc, "t")};
  const Signed by_first{doc, first_.sign(doc, "t")};
  EXPECT_FALSE(verify_signed_pair(verify_signed_tools_manifest_keys(CacheLayout::v1), by_second));
  EXPECT_TRUE(verify_signed_pair(verify_signed_tools_manifest_keys(CacheLayout::v2), by_second));
  EXPECT_TRUE(verify_signed_pair(verify_signed_tools_manifest_keys(CacheLayout::v1), by_first));
  EXPECT_TRUE(verify_signed_pair(verify_signed_tools_manifest_keys(CacheLayout::v2), by_first));
  EXPECT_TRUE(verify_signed_pair(finder_rules_keys(), by_second));
  EXPECT_FALSE(verify_signed_pair(finder_rules_keys(), by_first));

  // A key text that does not parse is left out; no key refuses all.
  ScopedSignedSourceKeys broken(SignedSourceKeyTexts{"not a key", second_.public_key_base64()});
  // The unreadable text stands in the place of the first key, the only one v1 has, so that set
  // becomes empty. In v2 the second key remains, which gives the size of 1.
  EXPECT_TRUE(verify_signed_tools_manifest_keys(CacheLayout::v1).empty());
  EXPECT_EQ(verify_signed_tools_manifest_keys(CacheLayout::v2).size(), 1u);
  // The same pair verified further up, before the keys were replaced, so it is the empty set that
  // refuses it.
  EXPECT_FALSE(verify_signed_pair(verify_signed_tools_manifest_keys(CacheLayout::v1), by_first));
}

TEST_F(SignatureCheckTest, WrappedAndPaddedSignaturesVerifyLegacyOnesDoNot) {
  const std::string doc = R"({"seq":1})";
  const auto keys = verify_signed_tools_manifest_keys(CacheLayout::v1);
  const std::string plain = first_.sign(doc, "t");
  // Line breaks and spaces around the signature are ignored, as the text may have been copied by
  // hand or passed through a file.
  EXPECT_TRUE(verify_signed_pair(keys, {doc, "\r\n  " + plain + "\n\n"}));
  std::string wrapped = ridod::testing::base64_encode(plain);
  // The break goes inside the Base64 text and not at its edge, so trimming the ends is not enough;
  // it has to be skipped while decoding.
  wrapped.insert(20, "\n");
  EXPECT_TRUE(verify_signed_pair(keys, {doc, "  " + wrapped + "\n"}));
  ridod::testing::TestSigningKey::Options legacy;
  // The legacy form signs the document itself instead of its hash. The key and document are right
  // here, so the form alone is refused.
  legacy.prehashed = false;
  EXPECT_FALSE(verify_signed_pair(keys, {doc, first_.sign(doc, "t", legacy)}));
  EXPECT_FALSE(verify_signed_pair(keys, {doc, ""}));
  // A valid signature with no keys to check it against counts as a failure, not as nothing to
  // complain about.
  EXPECT_FALSE(verify_signed_pair({}, {doc, plain}));
}

// Every bit of the document, of the signature line, of the trusted comment
// and of the global signature is covered by the check.
TEST_F(SignatureCheckTest, AnyFlippedBitIsRefused) {
  const std::string doc = R"({"seq":7})";
  const std::string sig = first_.sign(doc, "timestamp:9\tfile:x.json", {.untrusted_comment = "u"});
  const auto keys = verify_signed_tools_manifest_keys(CacheLayout::v1);
  // The unchanged pair has to verify first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(verify_signed_pair(keys, {doc, sig}));

  // Nine bytes of eight bits give 72 changed documents, each a single bit away from the signed
  // one.
  for (std::size_t i = 0; i < doc.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = doc;
      // The XOR is computed as int, so the result is cast back to a character.
      changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
      EXPECT_FALSE(verify_signed_pair(keys, {changed, sig})) << "document byte " << i << " bit " << bit;
    }
  }
  // The untrusted comment line is not covered; every later byte except
  // the line breaks is.
  const std::size_t covered_from = sig.find('\n') + 1;
  std::size_t checked = 0;
  for (std::size_t i = covered_from; i < sig.size(); ++i) {
    if (sig[i] == '\n') continue;
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = sig;
      changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
      // Flips near the end of a Base64 line need strict decoding. The 74 bytes of a signature line
      // leave 2 unused bits in the last letter before "=", and the 64 bytes of the global one
      // leave 4. A lenient decoder would read the same bytes after such a flip and accept the
      // text.
      EXPECT_FALSE(verify_signed_pair(keys, {doc, changed})) << "signature byte " << i << " bit " << bit;
      ++checked;
    }
  }
  // This guards against a loop that skipped most of the text. The two Base64 lines alone have 100
  // and 88 characters, so 1504 bits, above the 1200 asked for.
  EXPECT_GT(checked, 8u * 150u);
}

TEST(SignedRecord, ReadsAndWritesBothForms) {
  // The document holds quotes and a three-byte character, and the signature a line break, so the
  // round trip depends on correct escaping.
  const Signed pair{"{\"a\":\"\xe4\xb8\xad\"}", "line1\nline2"};
  auto text = write_signed_record(pair);
  ASSERT_TRUE(text);
  // rfind with position 0 matches at the start alone, so this checks that the record is written in
  // the object form with "raw" first.
  EXPECT_EQ(text->rfind(R"({"raw":)", 0), 0u);
  auto back = read_signed_record(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, pair);

  // In the array form position decides: the document first, then the signature.
  auto array = read_signed_record(R"(["r","s"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (Signed{"r", "s"}));
  // Fields may come in either order, an unknown field is passed over, and white space after the
  // record is allowed.
  auto reordered = read_signed_record(R"({"signature":"s","extra":[1,2],"raw":"r"} )");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(*reordered, (Signed{"r", "s"}));

  // Each text is paired with a part of the message it must produce, so the reason for the refusal
  // is checked too. A repeated field is an error and does not let the last value win.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"raw":"r","raw":"q","signature":"s"})", "duplicate field"},
      {R"({"raw":"r"})", "missing field"},
      {R"({"raw":1,"signature":"s"})", "invalid type"},
      {R"(["r"])", "invalid length"},
      {R"(["r","s","t"])", "trailing"},
      {R"({"raw":"r","signature":"s"}x)", "trailing"},
  };
  for (const auto& [text_in, expected] : refused) {
    auto read = read_signed_record(text_in);
    ASSERT_FALSE(read) << text_in;
    EXPECT_NE(read.error().find(expected), std::string::npos) << text_in << " -> " << read.error();
  }
}

TEST(ErrorKinds, WordsAndReportNames) {
  const std::vector<std::pair<SignedSourceErrorKind, std::string_view>> words = {
      {SignedSourceErrorKind::download, "download"},         {SignedSourceErrorKind::http404, "http404"},
      {SignedSourceErrorKind::network, "network"},           {SignedSourceErrorKind::http_status, "httpStatus"},
      {SignedSourceErrorKind::size, "size"},                 {SignedSourceErrorKind::signature, "signature"},
      {SignedSourceErrorKind::file_name, "fileName"},        {SignedSourceErrorKind::schema, "schema"},
      {SignedSourceErrorKind::sequence, "sequence"},         {SignedSourceErrorKind::cache_missing, "cacheMissing"},
      {SignedSourceErrorKind::cache_corrupt, "cacheCorrupt"}, {SignedSourceErrorKind::cache_write, "cacheWrite"},
      {SignedSourceErrorKind::v2_required, "v2Required"}};
  for (const auto& [kind, word] : words) {
    EXPECT_EQ(kind_name(kind), word);
    // The two names agree except for schema, which is reported under a name it shares with
    // signature failures.
    EXPECT_EQ(kind_report_name(kind), kind == SignedSourceErrorKind::schema ? "signatureOrSchema" : word);
  }
  EXPECT_EQ(parse_channel_word("preview"), ReleaseChannel::preview);
  EXPECT_EQ(parse_channel_word("production"), ReleaseChannel::production);
  // Channel words are matched with their case, and an unknown word gives no channel instead of a
  // default one.
  EXPECT_FALSE(parse_channel_word("Preview"));
  EXPECT_FALSE(parse_channel_word("staging"));
}

}  // namespace
}  // namespace ridod::signed_sources

namespace ridod::signed_sources {
namespace {

TEST(LocalAlternateFile, OnlyRegularFilesUpToTheCap) {
  ridod::testing::TempDir dir;
  const std::string exact(4096, 'c');
  ridod::testing::write_bytes(dir / "catalog.json", exact);
  // One byte longer than the cap used below, so the limit is tested from both sides.
  ridod::testing::write_bytes(dir / "big.json", exact + "x");
  // The link leads to a file that is accepted under its own name, so following it would make the
  // read succeed.
  std::filesystem::create_symlink(dir / "catalog.json", dir / "link.json");
  std::filesystem::create_directories(dir / "folder.json");

  EXPECT_EQ(read_local_file_capped(dir / "catalog.json", 4096), exact);
  EXPECT_FALSE(read_local_file_capped(dir / "big.json", 4096));
  EXPECT_FALSE(read_local_file_capped(dir / "link.json", 4096));
  EXPECT_FALSE(read_local_file_capped(dir / "folder.json", 4096));
  EXPECT_FALSE(read_local_file_capped(dir / "missing.json", 4096));
  // The cap is an upper bound: with a larger one the result still has the 4096 bytes of the file.
  EXPECT_EQ(read_local_file_capped(dir / "catalog.json", 100000), exact);
}

}  // namespace
}  // namespace ridod::signed_sources

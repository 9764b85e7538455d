// The tools catalogue and the mods catalogues as signed sources, against
// the local HTTPS server and real files: the remote fetch with its retry
// and report, and the alternate locations that stand in for the v1 series.
#include <gtest/gtest.h>

#include <filesystem>

#include "content_rules/address_rules.hpp"

#include "commands/signed_sources/signed_fixture.hpp"

namespace ridod::signed_sources {
namespace {

using namespace std::chrono_literals;
using ridod::testing::ServedRequest;
using testing_support::count_of;
using testing_support::SignedFixture;
namespace stdfs = std::filesystem;

// The extra text goes in right before the closing brace, so it has to begin with a comma of its
// own. With the default "" the tool carries no "listed" member at all, which is the case where a
// tool counts as listed.
std::string tool_json(std::string_view id, std::string_view extra = "") {
  return R"({"id": ")" + std::string(id) + R"(", "game": "GTA6", "name": "Tool", "contract": {"min": 1, "max": 2},
             "install": {"uninstallKey": "Tool"})" + std::string(extra) + "}";
}

// The four tools cover the ways a tool can be held back: no flag, a version already reached, a
// version still ahead, and a flag without a version. The versions 2.10.0 and 2.11.0 lie on either
// side of the 2.10.4 that the user agent names, so raising the program to 2.11.0 would turn
// "later" into a listed tool. Two documents with different sequences differ in their bytes, so a
// signature for one does not fit the other.
std::string tools_document(std::uint64_t seq) {
  return R"({"schema": 1, "seq": )" + std::to_string(seq) + R"(, "tools": [)" +
         tool_json("shown") + "," + tool_json("due", R"(, "listed": false, "listedFrom": "2.10.0")") + "," +
         tool_json("later", R"(, "listed": false, "listedFrom": "2.11.0")") + "," +
         tool_json("hidden", R"(, "listed": false)") + "]}";
}

// The catalogue is complete but empty. The game can be set apart from the address, so that a
// well-signed document can name another game than the one asked for.
std::string catalog_document(std::uint64_t seq, std::string_view game = "gta6") {
  return R"({"kind": "ridod.mods-catalog", "schema": 1, "game": ")" + std::string(game) + R"(", "seq": )" +
         std::to_string(seq) + R"(, "issuedAt": "2026-10-11T08:00:00Z", "mods": []})";
}

// Each test puts a signed pair on the server or on disk, runs one refresh to its end, and then
// judges it from three sides: the result, the requests the server saw, and the reports sent. The
// server, the temporary folder and the two signing keys come from the fixture. Request counts add
// up within a test, so later steps compare against a count taken before them.
class CatalogueRefreshTest : public SignedFixture {
protected:
  // Only the pause is shortened; the rest of the policy stays at its defaults, so the tests run
  // through the ordinary retry path without its wait.
  RetryPolicy quick() {
    RetryPolicy policy;
    policy.pause = 20ms;
    return policy;
  }
  // The targets keep their query, which is how a test sees whether a retry token was sent.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }
  // The reference points into the load, so callers keep the load in a named variable for as long
  // as they use the manifest.
  const content_rules::ToolsManifest& tools_of(const SignedLoad& load) {
    return load.document<content_rules::ToolsManifest>();
  }
  // A missing tool gives nullopt, not false. A comparison with false therefore fails when the tool
  // was dropped from the manifest instead of being kept as unlisted.
  std::optional<bool> listed(const content_rules::ToolsManifest& m, std::string_view id) {
    for (const auto& t : m.tools)
      if (t.id == id) return t.listed;
    return std::nullopt;
  }
};

TEST_F(CatalogueRefreshTest, ToolsFromTheDownloadServiceAreVerifiedListedAndStored) {
  const std::string doc = tools_document(7);
  serve_pair("/tools/v2/tools.json", doc, first_.sign(doc, "t"));
  const SignedSource source = tools_source(dir_.path());
  EXPECT_EQ(source.root, dir_.path() / "signed-content" / "tools");

  // The empty second argument means no alternate address, so the refresh goes to the download
  // service.
  auto loaded = run(refresh_signed_tools_manifest(source, {}, {}, CacheLayout::v2, quick()));
  ASSERT_TRUE(loaded) << kind_name(loaded.error());
  EXPECT_TRUE(loaded->fresh);
  const auto& manifest = tools_of(*loaded);
  EXPECT_EQ(manifest.seq, 7u);
  EXPECT_EQ(listed(manifest, "shown"), true);
  EXPECT_EQ(listed(manifest, "due"), true);      // held back until 2.10.0, which this program has reached
  EXPECT_EQ(listed(manifest, "later"), false);   // held back until 2.11.0
  EXPECT_EQ(listed(manifest, "hidden"), false);  // held back without a version
  // This loop would pass on an empty request list; the exact list of targets checked next rules
  // that out.
  for (const auto& request : server_.requests()) EXPECT_EQ(request.header("User-Agent"), "RIDOD-Lanternhall/2.10.4");
  // The document is asked for before its signature, and a first attempt that succeeds sends no
  // token and no further request.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/tools/v2/tools.json", "/tools/v2/tools.json.minisig"}));

  // The accepted copy reads back from the cache with the same verifier.
  auto cached = load_cached_signed_document(source, CacheLayout::v2, tools_manifest_verifier({}));
  ASSERT_TRUE(cached);
  // The result is nested: the outer layer says that reading did not fail, the inner one that a
  // stored copy was there. The outer one must hold before the inner one can be looked at.
  ASSERT_TRUE(*cached);
  EXPECT_EQ(tools_of(**cached).seq, 7u);
}

TEST_F(CatalogueRefreshTest, ToolsSignatureFailingTwiceIsReportedAsTheToolsCatalogue) {
  const std::string doc = tools_document(3);
  // The signature is well formed and made with an accepted key, but over the document with
  // sequence 4. The mismatch with the served bytes is thus the one reason to refuse it.
  serve_pair("/tools/v2/tools.json", doc, first_.sign(tools_document(4), "t"));
  const SignedSource source = tools_source(dir_.path());
  auto loaded = run(refresh_signed_tools_manifest(source, {}, {}, CacheLayout::v2, quick()));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), SignedSourceErrorKind::signature);
  const auto seen = targets();
  // Two attempts of two requests each make four. The check is an ASSERT because the next line
  // reads index 2, the document request of the second attempt.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_NE(seen[2].find("?r="), std::string::npos);
  const auto sent = reports();
  // Both attempts fail, yet they end in a single report and, below, a single log line.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].source, "tools.catalog.verify");
  EXPECT_EQ(count_of(log_text(), "[manifests] kind=tools channel=production action=verificationFailed"), 1u);
}

TEST_F(CatalogueRefreshTest, ToolsFromAnAlternateAddress) {
  const std::string doc = tools_document(5);
  serve_pair("/tester/tools.json", doc, first_.sign(doc, "t"));
  // Document and signature are separate requests, so each gets a redirect of its own to the
  // matching half of the served pair.
  server_.handle("/tester/moved.json", [](const ServedRequest&) {
    ridod::testing::Reply r;
    r.status = 302;
    r.headers.emplace_back("Location", "https://" + std::string(testing_support::download_host) +
                                           "/tester/tools.json");
    return r;
  });
  server_.handle("/tester/moved.json.minisig", [](const ServedRequest&) {
    ridod::testing::Reply r;
    r.status = 302;
    r.headers.emplace_back("Location", "https://" + std::string(testing_support::download_host) +
                                           "/tester/tools.json.minisig");
    return r;
  });
  const SignedSource source = tools_source(dir_.path());

  // The v2 series never comes from an alternate address: nothing is asked.
  auto v2 = run(refresh_signed_tools_manifest(source, {url("/tester/tools.json")}, {}, CacheLayout::v2, quick()));
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error(), SignedSourceErrorKind::download);
  // The count of zero shows that the download error comes from a refusal before any connection,
  // not from an answer of the server.
  EXPECT_EQ(server_.request_count(), 0u);

  // Addresses that are not https are never read.
  const std::vector<std::string> not_https = {
      "http://" + std::string(testing_support::download_host) + "/tester/tools.json",
      "file://" + (dir_.path() / "tools.json").string(), "/tester/tools.json"};
  // The first address differs from the working one in its scheme alone. The others are a file
  // address and a bare path without a host.
  for (const auto& bad : not_https) {
    auto refused = run(refresh_signed_tools_manifest(source, {bad}, {}, CacheLayout::v1, quick()));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), SignedSourceErrorKind::download) << bad;
  }
  EXPECT_EQ(server_.request_count(), 0u);

  // v1 from the address, also through redirects; no token is added.
  for (const char* path : {"/tester/tools.json", "/tester/moved.json"}) {
    // The counter runs through the whole test, so each round measures its own requests from here.
    const auto before = server_.request_count();
    auto loaded = run(refresh_signed_tools_manifest(source, {url(path)}, {}, CacheLayout::v1, quick()));
    ASSERT_TRUE(loaded) << path << ": " << kind_name(loaded.error());
    EXPECT_EQ(tools_of(*loaded).seq, 5u) << path;
    EXPECT_EQ(loaded->layout, CacheLayout::v1) << path;
    // The direct address takes two requests, while the redirected one takes more, hence a lower
    // bound and not an exact count.
    EXPECT_GE(server_.request_count() - before, 2u) << path;
  }
  // This looks at the requests of both rounds together and has to stand before the next step adds
  // more.
  for (const auto& target : targets()) EXPECT_EQ(target.find('?'), std::string::npos) << target;

  // A missing signature file is "download", with no second attempt.
  server_.handle("/tester/lonely.json", body_handler(doc));
  // The document is served here without a handler for its ".minisig" address.
  const auto before = server_.request_count();
  auto lonely = run(refresh_signed_tools_manifest(source, {url("/tester/lonely.json")}, {}, CacheLayout::v1, quick()));
  ASSERT_FALSE(lonely);
  EXPECT_EQ(lonely.error(), SignedSourceErrorKind::download);
  // One request for the document and one for the signature; a second attempt would raise the
  // difference above 2.
  EXPECT_EQ(server_.request_count() - before, 2u);
}

TEST_F(CatalogueRefreshTest, ModsCatalogueFromTheDownloadService) {
  const std::string doc = catalog_document(4);
  // The second key signs here, which the v2 key set accepts.
  serve_pair("/mods/v2/gta6/catalog.json", doc, second_.sign(doc, "t"));
  const SignedSource source = mods_catalog_source(dir_.path(), "gta6");
  // The game is the last part of the root, so the catalogues of two games are stored in separate
  // folders.
  EXPECT_EQ(source.root, dir_.path() / "signed-content" / "catalog" / "gta6");
  auto loaded = run(refresh_signed_mods_catalog(source, {"gta6"}, {}, CacheLayout::v2, quick()));
  ASSERT_TRUE(loaded) << kind_name(loaded.error());
  EXPECT_EQ(loaded->document<content_rules::ModsCatalog>().seq, 4u);
  EXPECT_EQ(loaded->document<content_rules::ModsCatalog>().game, "gta6");

  // A catalogue of another game is refused as such.
  const std::string other = catalog_document(5, "poe1");
  // The new pair replaces the one at the same address. Its signature is valid and its sequence 5
  // is above the stored 4, so the game is what remains to be refused.
  serve_pair("/mods/v2/gta6/catalog.json", other, second_.sign(other, "t"));
  auto wrong = run(refresh_signed_mods_catalog(source, {"gta6"}, {}, CacheLayout::v2, quick()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), SignedSourceErrorKind::schema);
}

// One item of a mods catalogue: its package and picture at the addresses
// given (paths on the download host), its evidence reference as given.
struct CatalogueItem {
  std::string package;
  std::string picture;
  // The default has no slash and passes in both series; cases about this field override it.
  std::string evidence = "ticket-17";
};
// The parts are pasted into the JSON text without escaping, so they must not contain quotes or
// backslashes. The four hashes are each one letter repeated 64 times, a different letter for each
// place, so that a mix-up between artifacts would show.
std::string item_json(const CatalogueItem& item) {
  const std::string host = "https://" + std::string(content_rules::download_host()) + "/";
  return R"({"id": "abc", "game": "gta6", "name": "Abc", "summary": "A mod", "category": "mod", "version": "1.2",
             "upstream": {"provider": "Nexus", "pageUrl": "https://example.org/m", "version": "1.2",
                          "authors": ["someone"], "permissionEvidenceRef": ")" + item.evidence + R"("},
             "distribution": {"mode": "mirror", "originalUrl": "https://example.org/m/file"},
             "upstreamArtifact": {"fileName": "abc.zip", "sha256": ")" + std::string(64, 'a') + R"(", "size": 100},
             "deliveryArtifact": {"url": ")" + host + item.package + R"(", "sha256": ")" + std::string(64, 'b') + R"(", "size": 100},
             "carrier": "ue4ss_lua",
             "install": {"adapterId": "ue4ss-mods", "source": "", "modFolder": "AbcMod",
                         "files": [{"path": "Scripts/main.lua", "sha256": ")" + std::string(64, 'c') + R"(", "size": 10}]},
             "runtimeRequirements": [{"id": "ue4ss", "version": "3.0.1"}], "builds": ["100"],
             "images": [{"url": ")" + host + item.picture + R"(", "sha256": ")" + std::string(64, 'd') +
         R"(", "size": 10, "width": 10, "height": 10}]})";
}

TEST_F(CatalogueRefreshTest, AV2CatalogueHoldsItsItemsToTheV2RulesAndAV1CatalogueToItsOwn) {
  const std::string v1_package = "mods/files/abc/1.2/abc-1.2.zip";
  // The v2 file name is the hash itself, with the same letter that item_json gives to the delivery
  // artifact; the v2 picture follows its own hash in the same way.
  const std::string v2_package = "mods/v2/files/abc/" + std::string(64, 'b') + ".zip";
  const std::string v1_picture = "mods/images/abc/" + std::string(64, 'd') + ".webp";
  const std::string v2_picture = "mods/v2/images/abc/" + std::string(64, 'd') + ".webp";
  struct Case {
    const char* name;
    CatalogueItem item;
    CacheLayout layout;
    std::string rejected;  // the rule the item breaks; empty when it is kept
  };
  // A rejected item breaks one rule and meets the others of its series, so the path named can be
  // expected exactly. For instance, the v1 package under v2 comes with a v2 picture, which leaves
  // "artifact" as the one complaint. Several items appear under both layouts with opposite
  // outcomes, which shows that the layout decides.
  const std::vector<Case> cases{
      {"v1 addresses in the v1 series", {v1_package, v1_picture}, CacheLayout::v1, ""},
      {"v1 addresses in the v2 series", {v1_package, v2_picture}, CacheLayout::v2, "artifact"},
      {"v2 addresses in the v2 series", {v2_package, v2_picture}, CacheLayout::v2, ""},
      {"v2 addresses in the v1 series", {v2_package, v1_picture}, CacheLayout::v1, "artifact"},
      {"a v1 picture in the v2 series", {v2_package, v1_picture}, CacheLayout::v2, "images"},
      {"a png picture in the v2 series", {v2_package, "mods/v2/images/abc/" + std::string(64, 'd') + ".png"},
       CacheLayout::v2, "images"},
      {"a png picture in the v1 series", {v1_package, "mods/images/abc/" + std::string(64, 'd') + ".png"},
       CacheLayout::v1, ""},
      {"a path-like evidence reference in the v2 series", {v2_package, v2_picture, "tickets/17"}, CacheLayout::v2,
       "upstream.permissionEvidenceRef"},
      {"a path-like evidence reference in the v1 series", {v1_package, v1_picture, "tickets/17"}, CacheLayout::v1, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string doc = R"({"kind": "ridod.mods-catalog", "schema": 1, "game": "gta6", "seq": 3,
                                "issuedAt": "2026-10-11T08:00:00Z", "mods": [)" + item_json(c.item) + "]}";
    // The address has to follow the layout, since each series is fetched from its own path.
    serve_pair(c.layout == CacheLayout::v2 ? "/mods/v2/gta6/catalog.json" : "/mods/v1/gta6/catalog.json", doc,
               first_.sign(doc, "t"));
    // Each case on a source of its own: the documents share their sequence.
    const SignedSource source = mods_catalog_source(dir_.path() / std::to_string(++n), "gta6");
    auto loaded = run(refresh_signed_mods_catalog(source, {"gta6"}, {}, c.layout, quick()));
    // The load succeeds even when the catalogue's only item is refused: a bad item is set aside in
    // the rejected list and does not fail the document.
    ASSERT_TRUE(loaded) << c.name << ": " << kind_name(loaded.error());
    const auto& catalog = loaded->document<content_rules::ModsCatalog>();
    // All rejections are joined into one text, so an unexpected second one shows up too:
    // "abc:artifact abc:images" would not equal "abc:artifact".
    std::string rejected;
    for (const auto& r : catalog.rejected) rejected += (rejected.empty() ? "" : " ") + r.id.value_or("?") + ":" + r.path;
    EXPECT_EQ(rejected, c.rejected.empty() ? "" : "abc:" + c.rejected) << c.name;
    EXPECT_EQ(catalog.mods.size(), c.rejected.empty() ? 1u : 0u) << c.name;
    // The stored copy is read back under the same rules.
    auto stored = load_signed_document_with_fallback(source, mods_catalog_verifier("gta6", {}));
    ASSERT_TRUE(stored && *stored) << c.name;
    // The call that reads the copy back names no layout. An equal count shows that a stored v1
    // catalogue keeps its v1 rules; under those of v2, its item with v1 addresses would drop the
    // count from 1 to 0.
    EXPECT_EQ((**stored).document<content_rules::ModsCatalog>().mods.size(), catalog.mods.size()) << c.name;
  }
}

TEST_F(CatalogueRefreshTest, ModsCatalogueFromALocalFile) {
  const SignedSource source = mods_catalog_source(dir_.path(), "gta6");
  const stdfs::path file = dir_.path() / "tester" / "catalog.json";
  stdfs::create_directories(file.parent_path());
  // The suffix is added to the full name, giving "catalog.json.minisig"; replacing the extension
  // would put the signature where the refresh does not look.
  auto write_pair = [&](const stdfs::path& at, const std::string& doc) {
    ridod::testing::write_bytes(at, doc);
    ridod::testing::write_bytes(stdfs::path(at.native() + ".minisig"), first_.sign(doc, "t"));
  };

  // Exactly the cap is read; v2 never comes from the file.
  std::string doc = catalog_document(6);
  // Trailing spaces are allowed after a JSON value, so the padded text still parses. The padding
  // comes before signing because the signature covers it. The subtraction needs a document shorter
  // than the cap, as an unsigned size would wrap around otherwise.
  doc.append(catalog_document_cap - doc.size(), ' ');
  write_pair(file, doc);
  auto v2 = run(refresh_signed_mods_catalog(source, {"gta6", file}, {}, CacheLayout::v2, quick()));
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error(), SignedSourceErrorKind::download);
  auto loaded = run(refresh_signed_mods_catalog(source, {"gta6", file}, {}, CacheLayout::v1, quick()));
  ASSERT_TRUE(loaded) << kind_name(loaded.error());
  EXPECT_EQ(loaded->document<content_rules::ModsCatalog>().seq, 6u);
  // This covers both calls above: the v1 one read the file, and the v2 one asked nothing even
  // though it failed.
  EXPECT_EQ(server_.request_count(), 0u);

  // What is not a plain file within the cap, or has no signature beside
  // it, is "download".
  const stdfs::path big = dir_.path() / "tester" / "big.json";
  // One byte over the cap and correctly signed, so its size is the only ground for refusal.
  write_pair(big, doc + " ");
  const stdfs::path link = dir_.path() / "tester" / "link.json";
  stdfs::create_symlink(file, link);
  // The signature is linked as well, so the pair behind the links is complete and valid, and it is
  // the link itself that gets refused.
  stdfs::create_symlink(stdfs::path(file.native() + ".minisig"), stdfs::path(link.native() + ".minisig"));
  const stdfs::path folder = dir_.path() / "tester" / "folder.json";
  stdfs::create_directories(folder);
  const stdfs::path unsigned_file = dir_.path() / "tester" / "unsigned.json";
  ridod::testing::write_bytes(unsigned_file, catalog_document(7));
  for (const auto& path : {big, link, folder, unsigned_file, dir_.path() / "tester" / "missing.json"}) {
    auto refused = run(refresh_signed_mods_catalog(source, {"gta6", path}, {}, CacheLayout::v1, quick()));
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(), SignedSourceErrorKind::download) << path;
  }
  // Unlike a signature that fails twice, these download failures send no report.
  EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace ridod::signed_sources

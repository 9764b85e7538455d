// The tools catalogue and the mods catalogues as signed sources, against
// the local HTTPS server and real files: the remote fetch with its retry
// and report, and the alternate locations that stand in for the v1 series.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/signed_sources/signed_fixture.hpp"

namespace ridod::signed_sources {
namespace {

using namespace std::chrono_literals;
using ridod::testing::ServedRequest;
using testing_support::count_of;
using testing_support::SignedFixture;
namespace stdfs = std::filesystem;

std::string tool_json(std::string_view id, std::string_view extra = "") {
  return R"({"id": ")" + std::string(id) + R"(", "game": "GTA6", "name": "Tool", "contract": {"min": 1, "max": 2},
             "install": {"uninstallKey": "Tool"})" + std::string(extra) + "}";
}

std::string tools_document(std::uint64_t seq) {
  return R"({"schema": 1, "seq": )" + std::to_string(seq) + R"(, "tools": [)" +
         tool_json("shown") + "," + tool_json("due", R"(, "listed": false, "listedFrom": "2.10.0")") + "," +
         tool_json("later", R"(, "listed": false, "listedFrom": "2.11.0")") + "," +
         tool_json("hidden", R"(, "listed": false)") + "]}";
}

std::string catalog_document(std::uint64_t seq, std::string_view game = "gta6") {
  return R"({"kind": "ridod.mods-catalog", "schema": 1, "game": ")" + std::string(game) + R"(", "seq": )" +
         std::to_string(seq) + R"(, "issuedAt": "2026-10-11T08:00:00Z", "mods": []})";
}

class CatalogueRefreshTest : public SignedFixture {
protected:
  RetryPolicy quick() {
    RetryPolicy policy;
    policy.pause = 20ms;
    return policy;
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }
  const content_rules::ToolsManifest& tools_of(const SignedLoad& load) {
    return load.document<content_rules::ToolsManifest>();
  }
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

  auto loaded = run(refresh_signed_tools_manifest(source, {}, {}, CacheLayout::v2, quick()));
  ASSERT_TRUE(loaded) << kind_name(loaded.error());
  EXPECT_TRUE(loaded->fresh);
  const auto& manifest = tools_of(*loaded);
  EXPECT_EQ(manifest.seq, 7u);
  EXPECT_EQ(listed(manifest, "shown"), true);
  EXPECT_EQ(listed(manifest, "due"), true);      // held back until 2.10.0, which this program has reached
  EXPECT_EQ(listed(manifest, "later"), false);   // held back until 2.11.0
  EXPECT_EQ(listed(manifest, "hidden"), false);  // held back without a version
  for (const auto& request : server_.requests()) EXPECT_EQ(request.header("User-Agent"), "RIDOD-Lanternhall/2.10.4");
  EXPECT_EQ(targets(), (std::vector<std::string>{"/tools/v2/tools.json", "/tools/v2/tools.json.minisig"}));

  // The accepted copy reads back from the cache with the same verifier.
  auto cached = load_cached_signed_document(source, CacheLayout::v2, tools_manifest_verifier({}));
  ASSERT_TRUE(cached);
  ASSERT_TRUE(*cached);
  EXPECT_EQ(tools_of(**cached).seq, 7u);
}

TEST_F(CatalogueRefreshTest, ToolsSignatureFailingTwiceIsReportedAsTheToolsCatalogue) {
  const std::string doc = tools_document(3);
  serve_pair("/tools/v2/tools.json", doc, first_.sign(tools_document(4), "t"));
  const SignedSource source = tools_source(dir_.path());
  auto loaded = run(refresh_signed_tools_manifest(source, {}, {}, CacheLayout::v2, quick()));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), SignedSourceErrorKind::signature);
  const auto seen = targets();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_NE(seen[2].find("?r="), std::string::npos);
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].source, "tools.catalog.verify");
  EXPECT_EQ(count_of(log_text(), "[manifests] kind=tools channel=production action=verificationFailed"), 1u);
}

TEST_F(CatalogueRefreshTest, ToolsFromAnAlternateAddress) {
  const std::string doc = tools_document(5);
  serve_pair("/tester/tools.json", doc, first_.sign(doc, "t"));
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
  EXPECT_EQ(server_.request_count(), 0u);

  // Addresses that are not https are never read.
  const std::vector<std::string> not_https = {
      "http://" + std::string(testing_support::download_host) + "/tester/tools.json",
      "file://" + (dir_.path() / "tools.json").string(), "/tester/tools.json"};
  for (const auto& bad : not_https) {
    auto refused = run(refresh_signed_tools_manifest(source, {bad}, {}, CacheLayout::v1, quick()));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), SignedSourceErrorKind::download) << bad;
  }
  EXPECT_EQ(server_.request_count(), 0u);

  // v1 from the address, also through redirects; no token is added.
  for (const char* path : {"/tester/tools.json", "/tester/moved.json"}) {
    const auto before = server_.request_count();
    auto loaded = run(refresh_signed_tools_manifest(source, {url(path)}, {}, CacheLayout::v1, quick()));
    ASSERT_TRUE(loaded) << path << ": " << kind_name(loaded.error());
    EXPECT_EQ(tools_of(*loaded).seq, 5u) << path;
    EXPECT_EQ(loaded->layout, CacheLayout::v1) << path;
    EXPECT_GE(server_.request_count() - before, 2u) << path;
  }
  for (const auto& target : targets()) EXPECT_EQ(target.find('?'), std::string::npos) << target;

  // A missing signature file is "download", with no second attempt.
  server_.handle("/tester/lonely.json", body_handler(doc));
  const auto before = server_.request_count();
  auto lonely = run(refresh_signed_tools_manifest(source, {url("/tester/lonely.json")}, {}, CacheLayout::v1, quick()));
  ASSERT_FALSE(lonely);
  EXPECT_EQ(lonely.error(), SignedSourceErrorKind::download);
  EXPECT_EQ(server_.request_count() - before, 2u);
}

TEST_F(CatalogueRefreshTest, ModsCatalogueFromTheDownloadService) {
  const std::string doc = catalog_document(4);
  serve_pair("/mods/v2/gta6/catalog.json", doc, second_.sign(doc, "t"));
  const SignedSource source = mods_catalog_source(dir_.path(), "gta6");
  EXPECT_EQ(source.root, dir_.path() / "signed-content" / "catalog" / "gta6");
  auto loaded = run(refresh_signed_mods_catalog(source, {"gta6"}, {}, CacheLayout::v2, quick()));
  ASSERT_TRUE(loaded) << kind_name(loaded.error());
  EXPECT_EQ(loaded->document<content_rules::ModsCatalog>().seq, 4u);
  EXPECT_EQ(loaded->document<content_rules::ModsCatalog>().game, "gta6");

  // A catalogue of another game is refused as such.
  const std::string other = catalog_document(5, "poe1");
  serve_pair("/mods/v2/gta6/catalog.json", other, second_.sign(other, "t"));
  auto wrong = run(refresh_signed_mods_catalog(source, {"gta6"}, {}, CacheLayout::v2, quick()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), SignedSourceErrorKind::schema);
}

TEST_F(CatalogueRefreshTest, ModsCatalogueFromALocalFile) {
  const SignedSource source = mods_catalog_source(dir_.path(), "gta6");
  const stdfs::path file = dir_.path() / "tester" / "catalog.json";
  stdfs::create_directories(file.parent_path());
  auto write_pair = [&](const stdfs::path& at, const std::string& doc) {
    ridod::testing::write_bytes(at, doc);
    ridod::testing::write_bytes(stdfs::path(at.native() + ".minisig"), first_.sign(doc, "t"));
  };

  // Exactly the cap is read; v2 never comes from the file.
  std::string doc = catalog_document(6);
  doc.append(catalog_document_cap - doc.size(), ' ');
  write_pair(file, doc);
  auto v2 = run(refresh_signed_mods_catalog(source, {"gta6", file}, {}, CacheLayout::v2, quick()));
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error(), SignedSourceErrorKind::download);
  auto loaded = run(refresh_signed_mods_catalog(source, {"gta6", file}, {}, CacheLayout::v1, quick()));
  ASSERT_TRUE(loaded) << kind_name(loaded.error());
  EXPECT_EQ(loaded->document<content_rules::ModsCatalog>().seq, 6u);
  EXPECT_EQ(server_.request_count(), 0u);

  // What is not a plain file within the cap, or has no signature beside
  // it, is "download".
  const stdfs::path big = dir_.path() / "tester" / "big.json";
  write_pair(big, doc + " ");
  const stdfs::path link = dir_.path() / "tester" / "link.json";
  stdfs::create_symlink(file, link);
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
  EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace ridod::signed_sources

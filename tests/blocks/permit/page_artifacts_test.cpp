// The download table of a mounted page: carried artifacts, the managed
// library's additions for the managed games, declared entries checked by
// the artifact rules for the others, and the page's asset paths.
#include <gtest/gtest.h>

#include "blocks/permit/page_artifacts.hpp"
#include "content_rules/game_description/description_reader.hpp"
#include "core/json/json.hpp"

namespace ridod::blocks {
namespace {

std::string artifact_text(std::string_view id, std::string_view url = "https://download.ridod.example/a.zip",
                          std::string_view sha = "", std::string_view extra = "") {
  const std::string digest = sha.empty() ? std::string(64, 'a') : std::string(sha);
  return R"({"artifactId":")" + std::string(id) + R"(","version":"1.0.0","purpose":"resource","format":"zip","url":")" +
         std::string(url) + R"(","redirectHosts":[],"size":10,"sha256":")" + digest +
         R"(","upstreamLicense":{"source":"Ridod","evidenceUrl":"https://www.ridod.example/licence",)"
         R"("redistribution":"maker-owned","bundledComponents":[],"repackage":null},"sourceArchiveSha256":null)" +
         std::string(extra) + "}";
}

json::Value value_of(const std::string& text) {
  auto v = json::from_text<json::Value>(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

DownloadArtifact artifact(std::string_view id, std::string_view sha = "") {
  auto read = content_rules::read_download_artifact_value(value_of(artifact_text(id, "https://download.ridod.example/a.zip", sha)));
  EXPECT_TRUE(read.has_value()) << id;
  return read ? *read : DownloadArtifact{};
}

BlockPermit permit_with(std::vector<std::string> features) {
  BlockPermit permit;
  permit.primary.page.sha256 = std::string(64, 'c');
  permit.primary.game.sha256 = std::string(64, 'd');
  permit.primary.permission_groups = {"download", "downloadread", "ui"};
  permit.primary.features = std::move(features);
  return permit;
}

TEST(PageDownloadArtifacts, DeclaredEntriesOfOtherGames) {
  struct Case {
    const char* what;
    std::vector<std::string> declared;
    std::optional<std::vector<std::string>> ids;  // none: the page is refused
  };
  const Case cases[] = {
      {"no declared entries", {}, std::vector<std::string>{"carried"}},
      {"two good entries", {artifact_text("one"), artifact_text("two")},
       std::vector<std::string>{"carried", "one", "two"}},
      {"an entry that is not an object", {artifact_text("one"), R"("one")"}, std::nullopt},
      {"an entry missing its fields", {R"({"artifactId":"one"})"}, std::nullopt},
      {"an entry with an unknown key", {artifact_text("one", "https://download.ridod.example/a.zip", "", R"(,"x":1)")},
       std::nullopt},
      {"an entry over plain http", {artifact_text("one", "http://download.ridod.example/a.zip")}, std::nullopt},
      {"an entry with a short digest", {artifact_text("one", "https://download.ridod.example/a.zip", "abc")},
       std::nullopt},
      {"an entry repeating a carried id", {artifact_text("carried")}, std::nullopt},
      {"two entries with one id", {artifact_text("one"), artifact_text("one")}, std::nullopt},
  };
  const auto permit = permit_with({});
  for (const auto& c : cases) {
    PreparedPageDownloads page;
    page.game_key = "poe1";
    page.interface_version = "1.2.0";
    page.carried = {artifact("carried")};
    for (const auto& text : c.declared) page.declared.push_back(value_of(text));
    page.asset_paths = {"index.html"};
    bool resolver_called = false;
    auto table = read_page_download_artifacts(page, permit, [&](auto, auto, auto) {
      resolver_called = true;
      return ManagedArtifactResolution{};
    });
    EXPECT_FALSE(resolver_called) << c.what;
    if (!c.ids) {
      EXPECT_FALSE(table.has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(table.has_value()) << c.what;
    std::vector<std::string> ids;
    for (const auto& [id, a] : table->artifacts) {
      EXPECT_EQ(id, a.artifactId) << c.what;
      ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, *c.ids) << c.what;
  }
}

TEST(PageDownloadArtifacts, ManagedGamesTakeTheLibraryResolution) {
  const auto permit = permit_with({"ui.theme"});
  PreparedPageDownloads page;
  page.game_key = "gta6";
  page.interface_version = "1.2.0";
  // A later carried artifact with the same id replaces the earlier one.
  page.carried = {artifact("runtime", std::string(64, '1')), artifact("runtime", std::string(64, '2')),
                  artifact("save")};
  // Declared entries of a managed game go to the library as they are;
  // they are not read as artifacts here.
  page.declared = {value_of(R"({"itemId":"mod-a"})"), value_of(R"("not an object")")};

  std::string seen_game;
  std::size_t seen_declared = 0;
  std::size_t seen_carried = 0;
  const ManagedArtifactResolver resolver = [&](std::string_view game, std::span<const json::Value> declared,
                                               std::span<const DownloadArtifact> carried) {
    seen_game = std::string(game);
    seen_declared = declared.size();
    seen_carried = carried.size();
    ManagedArtifactResolution r;
    // Keyed by something other than the id: the table keys by the id.
    r.artifacts.emplace("entry-1", ManagedArtifactEntry{artifact("mod-a")});
    // An id already carried is replaced by the library's artifact.
    r.artifacts.emplace("entry-2", ManagedArtifactEntry{artifact("save", std::string(64, '9'))});
    r.texts.emplace("mod-a", "dropped");
    return r;
  };
  auto table = read_page_download_artifacts(page, permit, resolver);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(seen_game, "gta6");
  EXPECT_EQ(seen_declared, 2u);
  EXPECT_EQ(seen_carried, 3u);
  ASSERT_EQ(table->artifacts.size(), 3u);
  EXPECT_EQ(table->artifacts.at("runtime").sha256, std::string(64, '2'));
  EXPECT_EQ(table->artifacts.at("save").sha256, std::string(64, '9'));
  EXPECT_EQ(table->artifacts.at("mod-a").artifactId, "mod-a");
  EXPECT_FALSE(table->artifacts.contains("entry-1"));
  // The release id is the permit's, with its features and the page's version.
  EXPECT_EQ(table->release_id, block_release_id(permit, {"ui.theme"}, "1.2.0"));
  EXPECT_NE(table->release_id, block_release_id(permit, {}, "1.2.0"));

  // Without a managed library only the carried artifacts stand.
  page.game_key = "pbz";
  auto plain = read_page_download_artifacts(page, permit, nullptr);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->artifacts.size(), 2u);
  EXPECT_EQ(plain->artifacts.at("save").sha256, std::string(64, 'a'));
}

TEST(PageDownloadArtifacts, AssetPathsByNormalisedPath) {
  AssetPathTable table;
  normalize_asset_path_set({"index.html", "./index.html", "x/../index.html", "js\\app.js", "./css/site.css"}, table);
  ASSERT_EQ(table.size(), 4u);
  // "./index.html" and "index.html" share a key; the later path of the set
  // ("index.html" sorts after "./index.html") is kept. A ".." piece is
  // dropped, not resolved, so "x/../index.html" keeps its folder.
  EXPECT_EQ(table.at("index.html"), "index.html");
  EXPECT_EQ(table.at("x/index.html"), "x/../index.html");
  EXPECT_EQ(table.at("js%5Capp.js"), "js\\app.js");
  EXPECT_EQ(table.at("css/site.css"), "./css/site.css");

  PreparedPageDownloads page;
  page.game_key = "poe1";
  page.interface_version = "1.0.0";
  page.asset_paths = {"index.html", "./index.html"};
  auto read = read_page_download_artifacts(page, permit_with({}), nullptr);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->artifacts.empty());
  EXPECT_EQ(read->asset_paths, (AssetPathTable{{"index.html", "index.html"}}));
}

TEST(PageDownloadArtifacts, MovingEntriesKeysByArtifactId) {
  ArtifactTable table{{"b", artifact("b")}};
  std::map<std::string, ManagedArtifactEntry> entries;
  entries.emplace("1", ManagedArtifactEntry{artifact("b", std::string(64, '5'))});
  entries.emplace("2", ManagedArtifactEntry{artifact("c")});
  // Two entries naming one id: the later in key order wins.
  entries.emplace("3", ManagedArtifactEntry{artifact("c", std::string(64, '6'))});
  move_artifacts_into_table(std::move(entries), table);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("b").sha256, std::string(64, '5'));
  EXPECT_EQ(table.at("c").sha256, std::string(64, '6'));
}

}  // namespace
}  // namespace ridod::blocks

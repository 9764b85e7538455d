// The voice_manifest command against a local download service and a
// roaming folder in a temporary directory.
#include "commands/voice_manifest/voice_manifest.hpp"

#include <gtest/gtest.h>

#include "commands/signed_sources/signed_fixture.hpp"
#include "support/maker_services/documents.hpp"

namespace ridod::voice_manifest {
namespace {

using namespace std::chrono_literals;
using namespace signed_sources;
using ridod::testing::read_bytes;
using ridod::testing::write_bytes;
using signed_sources::testing_support::count_of;
using signed_sources::testing_support::SignedFixture;

const std::string pack_url(ridod::testing::voice_pack_url);

// The voice manifest as the maker services publish it.
std::string pack_manifest(std::uint64_t seq, std::string_view id = "aion2-voice-zh",
                          std::string_view extra = "", std::string_view url_member = "default") {
  return ridod::testing::make_voice_manifest_text(seq, id, extra, url_member);
}

class VoiceManifestTest : public SignedFixture {
protected:
  std::filesystem::path roaming() const { return dir_ / "roaming"; }
  // The view as its declared text, keys in the written order.
  Result<std::string, std::string> call() {
    RetryPolicy policy;
    policy.pause = 10ms;
    auto view = run(voice_manifest_in(roaming(), policy));
    if (!view) return fail(std::move(view).error());
    auto text = json::to_json_text(*view);
    if (!text) return fail(text.error().display());
    return std::move(*text);
  }
  void serve_v2(const std::string& doc) { serve_pair("/tidewell/packs/v2/voice.json", doc, first_.sign(doc, "t")); }
};

TEST_F(VoiceManifestTest, AFreshManifestIsAnsweredAsRemote) {
  serve_v2(pack_manifest(3));
  auto answer = call();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer,
            R"({"source":"remote","pack":{"id":"aion2-voice-zh","game":"aion2","clients":["steam","purple"],)"
            R"("version":"1.2.3","download":{"url":")" + pack_url + R"(","size":10,"sha256":")" +
                std::string(64, 'a') +
                R"("},"installed":{"files":3,"bytes":30},"basePak":{"locale":"zh-CN","chunk":"12","size":5,"sha256":")" +
                std::string(64, 'b') + R"("},"requires":"","needsUpdate":false}})");
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Host"), "download.ridod.example");
  EXPECT_EQ(seen[0].header("User-Agent"), "RIDOD-Lanternhall/2.10.4");
  // Nothing to migrate: the record is written once.
  EXPECT_EQ(read_bytes(roaming() / "signed-content" / "voice" / "legacy-migration.json"),
            R"({"schema":1,"channel":"production"})");
  EXPECT_TRUE(std::filesystem::exists(roaming() / "signed-content" / "voice" / "accepted" / "v2" / "production.json"));
}

TEST_F(VoiceManifestTest, PackWithoutEntryOrWithNewerRequirement) {
  serve_v2(pack_manifest(3, "other-pack"));
  auto none = call();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, R"({"source":"remote","pack":null})");

  serve_v2(pack_manifest(4, "aion2-voice-zh", R"(,"minLanternhall":"9.0.0")"));
  auto newer = call();
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_NE(newer->find(R"("requires":"","minLanternhall":"9.0.0","needsUpdate":true})"), std::string::npos) << *newer;
}

TEST_F(VoiceManifestTest, RequirementAndDownloadAddressOfTheView) {
  struct Case {
    std::string extra;
    std::string url_member;
    std::string expected;  // a part of the answer
  };
  const std::string url_member = R"("url":")" + pack_url + R"(",)";
  const Case cases[] = {
      {R"(,"requires":"dx12")", url_member, R"("requires":"dx12","needsUpdate":false}})"},
      {R"(,"requires":null)", url_member, R"("requires":"","needsUpdate":false}})"},
      {"", url_member, R"("download":{"url":")" + pack_url + R"(","size":10,)"},
      // No address to download from: no pack is offered, never "url": null.
      {"", "", R"({"source":"remote","pack":null})"},
      {"", R"("url":null,)", R"({"source":"remote","pack":null})"},
  };
  std::uint64_t seq = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra + c.url_member);
    serve_v2(pack_manifest(seq++, "aion2-voice-zh", c.extra, c.url_member));
    auto answer = call();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_NE(answer->find(c.expected), std::string::npos) << *answer;
    EXPECT_EQ(answer->find("null,"), std::string::npos) << *answer;
  }
}

TEST_F(VoiceManifestTest, ALegacyCopyServesTheFirstOfflineStart) {
  const std::string doc = pack_manifest(2);
  write_bytes(roaming() / "voice_manifest.json", write_signed_record({doc, first_.sign(doc, "t")}).value());
  auto answer = call();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->rfind(R"({"source":"cached","pack":{"id":"aion2-voice-zh")", 0), 0u) << *answer;
  const std::string log = log_text();
  EXPECT_EQ(count_of(log, "[manifests] kind=voice channel=production action=legacyMigrated reason=v1"), 1u);
  EXPECT_EQ(count_of(log, "action=fallbackV1 reason=http404"), 1u);
  EXPECT_EQ(count_of(log, "action=usingV1Cache reason=http404"), 1u);
  EXPECT_TRUE(reports().empty());
  // The legacy file itself is left as it was.
  EXPECT_TRUE(std::filesystem::exists(roaming() / "voice_manifest.json"));
}

TEST_F(VoiceManifestTest, ALegacyCopyAfterTheMigrationIsNotUsed) {
  const std::string doc = pack_manifest(2);
  write_bytes(roaming() / "signed-content" / "voice" / "legacy-migration.json", R"({"schema":1,"channel":"preview"})");
  write_bytes(roaming() / "voice_manifest.json", write_signed_record({doc, first_.sign(doc, "t")}).value());
  auto answer = call();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "暂时取不到语音包信息");
}

TEST_F(VoiceManifestTest, RejectionsNameTheKind) {
  // v2 in use, its copy lost, the service answering 500.
  serve_v2(pack_manifest(3));
  ASSERT_TRUE(call());
  std::filesystem::remove_all(roaming() / "signed-content" / "voice" / "cache");
  server_.handle("/tidewell/packs/v2/voice.json", body_handler("", 500));
  auto missing = call();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "暂时取不到语音包信息（cacheMissing）");

  // The migration record is a folder: the migration fails.
  std::filesystem::remove(roaming() / "signed-content" / "voice" / "legacy-migration.json");
  std::filesystem::create_directories(roaming() / "signed-content" / "voice" / "legacy-migration.json");
  auto corrupt = call();
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error(), "暂时取不到语音包信息（cacheCorrupt）");
}

TEST_F(VoiceManifestTest, TheCommandUsesTheRoamingDataFolder) {
  ridod::testing::ScopedEnv config("XDG_CONFIG_HOME", (dir_ / "config").c_str());
  ridod::testing::ScopedEnv home("HOME", dir_.path().c_str());
  serve_v2(pack_manifest(5, "none"));
  auto answer = run(voice_manifest());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::to_json_text(*answer).value(), R"({"source":"remote","pack":null})");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "config" / "com.ridod.tidewell" / "signed-content" / "voice" /
                                      "accepted" / "v2" / "production.json"));
}

TEST(VoiceAddresses, RemoteSourceAddresses) {
  const std::string base = "https://download.ridod.example/";
  EXPECT_EQ(remote_source_url({SignedSourceKindTag::voice, ""}, CacheLayout::v2, false),
            base + "tidewell/packs/v2/voice.json");
  EXPECT_EQ(remote_source_url({SignedSourceKindTag::voice, ""}, CacheLayout::v2, true),
            base + "tidewell/packs/v2/voice.staging.json");
  EXPECT_EQ(remote_source_url({SignedSourceKindTag::voice, ""}, CacheLayout::v1, true),
            base + "tidewell/packs/voice.json");
  EXPECT_EQ(remote_source_url({SignedSourceKindTag::tools, ""}, CacheLayout::v1, true),
            base + "tidewell/tools-staging/v1/tools.json");
  EXPECT_EQ(remote_source_url({SignedSourceKindTag::tools, ""}, CacheLayout::v2, false), base + "tools/v2/tools.json");
  EXPECT_EQ(remote_source_url({SignedSourceKindTag::catalog, "pbz"}, CacheLayout::v2, true),
            base + "mods/v2/pbz/catalog.staging.json");
  EXPECT_EQ(remote_source_url({SignedSourceKindTag::catalog, "pbz"}, CacheLayout::v1, false),
            base + "mods/v1/pbz/catalog.json");
  EXPECT_EQ(remote_source_url({SignedSourceKindTag::finder, ""}, CacheLayout::v2, true),
            base + "finder/v1/finder-rules.json");
}

}  // namespace
}  // namespace ridod::voice_manifest

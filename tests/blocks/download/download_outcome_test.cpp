/*
 * Pins down how a download's end is reported: outcome numbers map to a status with an optional
 * error, and failure texts map to those same numbers. Two further tests cover the storage key
 * derived from an artifact's four texts and the redirect rule held by the artifact's HTTP client.
 * The tests share no state and can run in any order.
 */
#include "blocks/download/download_outcome.hpp"

#include <gtest/gtest.h>

#include "blocks/download/staging.hpp"
#include "core/crypto/sha256.hpp"

namespace ridod::blocks {
namespace {

using payload::DownloadStatus;
using payload::TaskError;
using payload::TransferReason;

// reason and code are both set or both empty in each row. The loop below tests reason alone and
// then dereferences code, so a row with just a reason would read an empty optional.
struct EffectRow {
  int outcome;
  DownloadStatus status;
  std::optional<TransferReason> reason;
  std::optional<TaskError> code;
};

TEST(DownloadOutcome, EveryOutcomeHasItsRowEffectAndOnlyTheSuccessCodeIsSuccess) {
  const std::vector<EffectRow> table = {
      {255, DownloadStatus::ready, std::nullopt, std::nullopt},
      {0, DownloadStatus::paused, std::nullopt, std::nullopt},
      {1, DownloadStatus::cancelled, TransferReason::revoked, TaskError::cancelled},
      {2, DownloadStatus::failed, TransferReason::network, TaskError::offline},
      {3, DownloadStatus::failed, TransferReason::network, TaskError::offline},
      {4, DownloadStatus::failed, TransferReason::disk_full, TaskError::failed},
      {5, DownloadStatus::failed, TransferReason::cache_io, TaskError::failed},
      {6, DownloadStatus::failed, TransferReason::integrity, TaskError::failed},
      {7, DownloadStatus::failed, TransferReason::source_changed, TaskError::unavailable},
      {8, DownloadStatus::cancelled, TransferReason::revoked, TaskError::unavailable},
      {9, DownloadStatus::failed, TransferReason::transfer_failed, TaskError::busy},
      {10, DownloadStatus::failed, TransferReason::transfer_failed, TaskError::failed},
      // Codes no one names are failures, never a finished artifact.
      {11, DownloadStatus::failed, TransferReason::transfer_failed, TaskError::failed},
      {128, DownloadStatus::failed, TransferReason::transfer_failed, TaskError::failed},
      {254, DownloadStatus::failed, TransferReason::transfer_failed, TaskError::failed},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.outcome);
    // Rows hold plain ints so that numbers such as 128 can be cast in. They must come back as
    // failed, never as ready, which belongs to 255 alone in this table.
    const OutcomeEffect effect = effect_of_outcome(static_cast<DownloadOutcome>(row.outcome));
    EXPECT_EQ(effect.status, row.status);
    // Ends the test on a mismatch, because the lines after it dereference both optionals.
    ASSERT_EQ(effect.error.has_value(), row.reason.has_value());
    if (effect.error) {
      EXPECT_EQ(effect.error->reason, *row.reason);
      EXPECT_EQ(effect.error->code, *row.code);
    }
  }
}

// The HTTP prefix gives 3 even with no code after it, while the pause text must match whole: one
// trailing space sends it to 10, the same as the empty text.
TEST(DownloadOutcome, FailureTextsAreClassedByTheirFixedPrefixesAndTexts) {
  const std::vector<std::pair<std::string, int>> table = {
      {"磁盘空间不够：需要 5 MB，剩 1 MB", 4},
      {"读写语音包缓存失败: Permission denied", 5},
      {"下载中断了：timeout", 3},
      {"下载失败，HTTP状态码: 502", 3},
      {"下载失败，HTTP状态码:", 3},
      {"下载已暂停", 0},
      {"下载已取消", 1},
      {"下载源已变更", 7},
      {"下载地址过期了", 7},
      {"下载的文件大小不对，没下", 6},
      {"下载的文件校验不对，已经删了，请重新下载", 6},
      {"download verification phase rejected", 8},
      {"下载已暂停 ", 10},
      {"", 10},
      {"下载缓存文件名无效", 10},
  };
  for (const auto& [text, expected] : table) {
    EXPECT_EQ(classify_download_failure_text(text), expected) << text;
  }
}

TEST(ArtifactStorageKey, IsTheDigestOfTheCompactArrayOfTheFourTexts) {
  EXPECT_EQ(artifact_storage_key(ArtifactKey{"gta6", "sample", "1.0.0", "abc"}),
            crypto::sha256_hex(std::string_view(R"(["gta6","sample","1.0.0","abc"])")));
  // Quotes are escaped, so no two keys share a text.
  EXPECT_NE(artifact_storage_key(ArtifactKey{"a\",\"b", "c", "d", "e"}),
            artifact_storage_key(ArtifactKey{"a", "b\",\"c", "d", "e"}));
}

TEST(ArtifactRedirect, TheArtifactClientFollowsOnlyItsOwnHostsOverHttps) {
  DownloadArtifact artifact;
  artifact.redirectHosts = {"cdn.example.test"};
  auto client = build_artifact_client(artifact);
  ASSERT_TRUE(client);
  const auto& rule = client->profile().redirect_rule;
  ASSERT_TRUE(rule);
  struct Case {
    std::string to;
    std::size_t visited;
    bool allowed;
  };
  // visited is a count handed to the rule: 5 passes and 6 is refused for the same host. An
  // explicit 443 equals the https default and is accepted, while 8443 is not. The last row begins
  // with the permitted name but ends in another domain, which would catch prefix matching.
  const std::vector<Case> cases = {
      {"https://cdn.example.test/a", 1, true},
      {"https://cdn.example.test:443/a", 5, true},
      {"https://cdn.example.test/a", 6, false},
      {"http://cdn.example.test/a", 1, false},
      {"https://cdn.example.test:8443/a", 1, false},
      {"https://evil.example.test/a", 1, false},
      {"https://CDN.example.test.evil.example.test/a", 1, false},
  };
  const auto from = http::parse_url("https://dl.example.test/a");
  ASSERT_TRUE(from);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    const auto to = http::parse_url(c.to);
    ASSERT_TRUE(to);
    const auto refusal = rule(http::RedirectCheck{*from, *to, c.visited});
    // An empty result from the rule means the redirect may go ahead, hence the negation.
    EXPECT_EQ(!refusal.has_value(), c.allowed);
    if (refusal) {
      EXPECT_EQ(*refusal, "下载源已变更");
    }
  }
}

}  // namespace
}  // namespace ridod::blocks

// The game diagnostics summary and package of a log export.
#include <gtest/gtest.h>

#include "blocks/foundation/game_diagnostics.hpp"
#include "core/zip/reader.hpp"

namespace ridod::blocks {
namespace {

// Checks the parts of a game diagnostics export apart from each other: the JSON summary, the
// trimming of evidence, the zip package and two text checks. Expected values are spelled out as
// exact text, so a changed key order, indent or null shows at once. The package case reads its own
// zip back through ZipArchive.
TEST(GameDiagnostics, SummaryWithoutDiagnosisLeavesItsKeysOut) {
  LaunchDiagnosisView view;
  view.observed_at = payload::UtcTime{1700000000, 0};
  view.status = "unknown";
  view.exit_code = -1073741819;
  view.sources.push_back(LogSourceStatusView{"game", "unknown"});
  auto text = render_game_diagnostics_summary(view);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"launchOperationId\": null,\n  \"observedAt\": \"2023-11-14T22:13:20Z\",\n  \"status\": \"unknown\",\n"
            "  \"diagnosisId\": null,\n  \"exitCode\": -1073741819,\n  \"sources\": [\n    {\n      \"sourceId\": \"game\",\n"
            "      \"status\": \"unknown\"\n    }\n  ],\n  \"evidence\": []\n}");
}

struct EvidenceCase {
  std::string excerpt;
  std::string text;
  bool shortened;
};

TEST(GameDiagnostics, EvidenceKeepsTheLastFiveLines) {
  // Line ends become plain newlines and a trailing one is dropped, which already counts as
  // shortened. Of seven lines, 3 to 7 stay. After that at most 800 characters are kept from the
  // front: the last row loses one x and the three-byte character behind it.
  const std::vector<EvidenceCase> cases = {
      {"a\r\nb\r\n", "a\nb", true},
      {"1\n2\n3\n4\n5\n6\n7", "3\n4\n5\n6\n7", true},
      {"only", "only", false},
      {std::string(900, 'x'), std::string(800, 'x'), true},
      {std::string(801, 'x') + "\xE6\x97\xA5", std::string(800, 'x'), true},
  };
  for (const auto& c : cases) {
    bool shortened = false;
    EXPECT_EQ(evidence_text(c.excerpt, shortened), c.text);
    EXPECT_EQ(shortened, c.shortened);
  }
}

TEST(GameDiagnostics, PackageHoldsTheLogsThenTheSummary) {
  auto package = build_game_diagnostics_package({{"logs/game-1.log", "line"}}, "{}");
  ASSERT_TRUE(package);
  // The count covers the log and the summary but not the manifest at entry 0, hence two files
  // against three entries.
  EXPECT_EQ(package->file_count, 2u);
  auto archive = zip::ZipArchive::open_bytes(package->zip);
  ASSERT_TRUE(archive);
  ASSERT_EQ(archive->entries().size(), 3u);
  EXPECT_EQ(archive->entries()[1].name, "logs/game-1.log");
  EXPECT_EQ(archive->entries()[2].name, "summary.json");
  auto manifest = archive->read_entry(0);
  ASSERT_TRUE(manifest);
  const std::string text(reinterpret_cast<const char*>(manifest->data()), manifest->size());
  EXPECT_NE(text.find("脱敏的本机日志"), std::string::npos);
  EXPECT_NE(text.find("游戏诊断摘要"), std::string::npos);
}

TEST(GameDiagnostics, ExtensionAndLaunchIdRules) {
  EXPECT_TRUE(is_zip_extension("zip"));
  EXPECT_TRUE(is_zip_extension("ZIP"));
  EXPECT_FALSE(is_zip_extension("zipx"));
  EXPECT_FALSE(is_zip_extension(""));
  // An id is exactly 32 hexadecimal digits in either case: 31 and 33 digits are refused, and so is
  // a g in the last place.
  EXPECT_TRUE(is_launch_operation_id(std::string(32, 'A')));
  EXPECT_FALSE(is_launch_operation_id(std::string(31, 'a')));
  EXPECT_FALSE(is_launch_operation_id(std::string(33, 'a')));
  EXPECT_FALSE(is_launch_operation_id(std::string(31, 'a') + "g"));
}

}  // namespace
}  // namespace ridod::blocks

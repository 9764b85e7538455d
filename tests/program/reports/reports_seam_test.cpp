// The reports service as the shell sets it up: the tools whose report
// folders are collected and the error-report switch both come from the
// tools catalogue the data folder holds, so a tool's report reaches the
// queue only through what the shell hands the service.
#include "program/reports/reports_seam.hpp"

#include <gtest/gtest.h>

#include "commands/reports/capture.hpp"
#include "commands/signed_sources/signed_fixture.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
namespace ss = signed_sources;
using ridod::testing::read_bytes;
using ridod::testing::ScopedEnv;
using ridod::testing::write_bytes;

// `features` is spliced in as raw JSON, so it has to be one complete value, such as
// {"errorReports": true}. The order of the two tools matters as well: vortex comes first and
// mapper second, and the collecting test checks them by index.
std::string catalogue_text(std::string_view features) {
  return R"({"schema": 1, "seq": 3, "features": )" + std::string(features) + R"(, "tools": [
      {"id": "vortex", "game": "gta6", "name": "Vortex", "contract": {"min": 1, "max": 1},
       "install": {"uninstallKey": "Ridod Vortex"}},
      {"id": "mapper", "game": "poe2", "name": "Mapper", "contract": {"min": 1, "max": 1},
       "install": {"uninstallKey": "Ridod Mapper"}}]})";
}

// Both arguments go into the JSON unescaped, so a quote or backslash in either would break the
// report. They are separate so that a test can pair a tool with a game its catalogue entry does
// not name.
std::string tool_report_text(const std::string& app, const std::string& game) {
  return R"({"schema":1,"app":")" + app + R"(","version":"1.2","commit":"ABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCD",)"
         R"("channel":"stable","os":{"version":"10","arch":"x64"},"kind":"toolReport","code":7,)"
         R"("message":"tool failed","game":{"key":")" + game + R"("},"at":"2026-01-05T16:09:10+08:00"})";
}

class ReportsSeamTest : public ss::testing_support::SignedFixture {
protected:
  stdfs::path home() const { return dir_.path() / "home"; }
  // Built anew on each call from the same home, so the catalogue, the service and the queue check
  // all agree on the folders.
  ReportsSeamOptions seam_options() const {
    return ReportsSeamOptions{home() / "roaming", home() / "local", "https://api.ridod.invalid", NetworkCheck::none};
  }
  // Takes the catalogue in through the signed-document path, signed here with `second_`, rather
  // than writing a file straight into the local folder.
  void hold_catalogue(std::string_view features) {
    const std::string text = catalogue_text(features);
    auto accepted = ss::accept_signed_document(ss::tools_source(seam_options().local_folder), ss::CacheLayout::v2,
                                               ss::Signed{text, second_.sign(text, "t")}, ss::tools_manifest_verifier({}));
    ASSERT_TRUE(accepted) << ss::kind_name(accepted.error());
  }
  // The folder check comes first because iterating a missing directory throws; no queue folder
  // therefore counts as no reports. Directory order is unspecified, so check the count before
  // relying on an index.
  std::vector<std::string> queued_texts() const {
    std::vector<std::string> out;
    const stdfs::path folder = seam_options().roaming_folder / "reports" / "queue";
    if (!stdfs::exists(folder)) return out;
    for (const auto& entry : stdfs::directory_iterator(folder)) out.push_back(read_bytes(entry.path()));
    return out;
  }
  // The base class is constructed before these members, so `dir_` already exists when the path is
  // built from it.
  ScopedEnv home_env_{"HOME", (dir_.path() / "home").c_str()};
  ScopedEnv profile_env_{"USERPROFILE", nullptr};
};

TEST_F(ReportsSeamTest, WithoutACatalogueNoToolIsCollectedAndReportingIsOff) {
  const auto options = program_reports_options(seam_options());
  ASSERT_TRUE(options.tools);
  EXPECT_TRUE(options.tools().empty());
  ASSERT_TRUE(options.feature_available);
  EXPECT_FALSE(options.feature_available());
}

TEST_F(ReportsSeamTest, TheCataloguesToolsHaveTheirReportsCollected) {
  hold_catalogue(R"({"errorReports": true})");
  auto options = program_reports_options(seam_options());
  ASSERT_TRUE(options.tools);
  const auto tools = options.tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].id, "vortex");
  EXPECT_EQ(tools[0].game_key, "gta6");
  EXPECT_EQ(tools[1].id, "mapper");
  EXPECT_EQ(tools[1].game_key, "poe2");
  ASSERT_TRUE(options.feature_available);
  EXPECT_TRUE(options.feature_available());

  options.upload_loop = reports::UploadLoop::off;
  // Copied out now because `options` is moved from on the next line.
  const stdfs::path local = options.local_folder;
  auto state = reports::create_reports_state(std::move(options));
  ASSERT_TRUE(state) << state.error();
  ASSERT_TRUE((*state)->reporting_on());
  // A report of a catalogue tool is queued; one of a tool the catalogue
  // does not list, or of another game than the tool's, is not.
  write_bytes(local / "reports" / "vortex" / "01.json", tool_report_text("vortex", "gta6"));
  write_bytes(local / "reports" / "unknown" / "01.json", tool_report_text("unknown", "gta6"));
  // The catalogue pairs mapper with poe2, so with gta6 here the listed tool is right and only the
  // game is wrong.
  write_bytes(local / "reports" / "mapper" / "01.json", tool_report_text("mapper", "gta6"));
  ASSERT_TRUE(reports::collect_tool_reports(**state));
  const auto texts = queued_texts();
  // Three files were written, and only vortex with gta6 matches a catalogue entry in both id and
  // game, which leaves one.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("\"app\":\"vortex\""), std::string::npos) << texts[0];
  // Collecting takes the queued report's source file away, while the unlisted tool's file stays
  // where it was.
  EXPECT_FALSE(stdfs::exists(local / "reports" / "vortex" / "01.json"));
  EXPECT_TRUE(stdfs::exists(local / "reports" / "unknown" / "01.json"));
}

}  // namespace
}  // namespace ridod::program

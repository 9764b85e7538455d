// The tools' commands as the program registers them, over a temporary
// home: an install the exit paused is named for resuming by the first
// catalogue load of the next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/ext_tools/install_registry.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "core/log/diagnostics_files.hpp"
#include "program/reports/compose.hpp"
#include "program/support/program_fixture.hpp"
#include "program/tools/compose.hpp"

namespace ridod::program {
namespace {

std::string packaged_tool(const std::string& id, const std::string& installer) {
  return R"({"id": ")" + id + R"(", "game": "poe2", "name": ")" + id +
         R"(", "contract": {"min": 1, "max": 1}, "install": {"uninstallKey": "Ridod )" + id + R"(", "exe": ")" + id +
         R"(.exe", "package": {"version": "1.0.0", "url": "https://download.ridod.example/tools/)" + id +
         R"(/1.0.0/setup.exe", "sha256": ")" + crypto::sha256_hex(installer) + R"(", "size": )" +
         std::to_string(installer.size()) + "}}}";
}

std::vector<std::string> resume_tools(const json::Value& manifest) {
  std::vector<std::string> ids;
  const auto* listed = manifest.as_object().find("resumeTools");
  if (listed == nullptr || !listed->is_array()) return {"<no resumeTools>"};
  for (const auto& id : listed->as_array()) ids.push_back(id.as_string());
  return ids;
}

class ToolsComposition : public ::testing::Test {
protected:
  testing::ProgramFixture fx;
  shell::ProgramExitParts parts;

  // The tools' part of the program's start, in the program's order.
  void start_tools() {
    open_reports(fx.context());
    open_tools(fx.context(), parts);
    ASSERT_TRUE(register_tools_feature(fx.context()));
  }
};

TEST_F(ToolsComposition, AnInstallTheExitPausedIsNamedForResumeOnTheNextStart) {
  const std::string paused = "#!/bin/sh\nexit 0\n# paused\n";
  const std::string stale = "#!/bin/sh\nexit 0\n# stale\n";
  fx.plant_tools_catalogue({packaged_tool("paused", paused), packaged_tool("stale", stale),
                            packaged_tool("untouched", "#!/bin/sh\n")});
  // What the exit's pause left of the last run: the package digest of the
  // paused install in its marker, written as the exit gate writes it; and
  // a marker of an older package of another tool.
  ASSERT_TRUE(log::write_diagnostics_file_atomically(ext_tools::resume_marker_path(fx.data_folder(), "paused"),
                                                     crypto::sha256_hex(paused)));
  ASSERT_TRUE(log::write_diagnostics_file_atomically(ext_tools::resume_marker_path(fx.data_folder(), "stale"),
                                                     crypto::sha256_hex("an older installer")));
  start_tools();

  const auto manifest = fx.call("ext_tools_manifest", R"({"refresh": false})");
  ASSERT_TRUE(manifest.ok) << json::to_canonical_text(manifest.value);
  EXPECT_EQ(manifest.value.as_object().find("tools")->as_array().size(), 3u);
  EXPECT_EQ(resume_tools(manifest.value), std::vector<std::string>{"paused"});
}

TEST_F(ToolsComposition, AMarkerInAnotherCaseOfTheDigestStillResumesAndNoMarkerNamesNothing) {
  const std::string installer = "#!/bin/sh\nexit 0\n";
  fx.plant_tools_catalogue({packaged_tool("helper", installer)});
  start_tools();
  const auto before = fx.call("ext_tools_manifest", R"({"refresh": false})");
  ASSERT_TRUE(before.ok) << json::to_canonical_text(before.value);
  EXPECT_EQ(resume_tools(before.value), std::vector<std::string>{});

  std::string upper = crypto::sha256_hex(installer);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
  ASSERT_TRUE(log::write_diagnostics_file_atomically(ext_tools::resume_marker_path(fx.data_folder(), "helper"), upper));
  // Each load reads the markers again: the held catalogue names it too.
  const auto after = fx.call("ext_tools_manifest", R"({"refresh": false})");
  ASSERT_TRUE(after.ok) << json::to_canonical_text(after.value);
  EXPECT_EQ(resume_tools(after.value), std::vector<std::string>{"helper"});
}

}  // namespace
}  // namespace ridod::program

/*
 * Checks how check_pbz_build turns a build id, a package with its build list, a runtime status, an
 * install record and the files on disk into one state with an optional reason. A table drives it:
 * each row lays out a fresh folder, answers the fact callbacks from its own fields and compares
 * build, state and reason. The rows also show which input outranks another: an unlisted build
 * blocks even when all files are in place. A second test fixes the JSON text made from such a
 * result.
 */
#include "commands/launch/pbz_build_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace ridod::launch {
namespace {

// What stands where dwmapi.dll belongs. runtime.dll is written in each case, so differences
// between these values come down to that one name.
enum class Disk : std::uint8_t { complete, one_missing, folder_in_place, link_in_place };

// The root must not hold dwmapi.dll yet, since create_symlink fails on a name that exists; the
// caller passes a folder inside a new TempDir for each row.
void lay_out_runtime(const std::filesystem::path& root, Disk disk) {
  std::filesystem::create_directories(root / "Binaries" / "Win64");
  { std::ofstream(root / "Binaries" / "Win64" / "runtime.dll") << "r"; }
  switch (disk) {
    case Disk::complete: { std::ofstream(root / "dwmapi.dll") << "d"; } break;
    case Disk::one_missing: break;
    case Disk::folder_in_place: std::filesystem::create_directory(root / "dwmapi.dll"); break;
    // The link leads to a real regular file, so a check that followed links would find dwmapi.dll
    // present. The row using it expects unknown instead of ready.
    case Disk::link_in_place:
      std::filesystem::create_symlink(root / "Binaries" / "Win64" / "runtime.dll", root / "dwmapi.dll");
      break;
  }
}

TEST(PbzBuildCheck, StateByBuildPackageStatusAndFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> build;
    bool package;
    // nullopt is a package without a build list and leaves the state unknown; an empty vector is a
    // list that admits no build and therefore blocks.
    std::optional<std::vector<std::string>> builds;
    std::optional<PbzRuntimeStatus> status;
    Disk disk;
    bool record;
    RuntimeStateView state;
    // Blocked rows each name a reason, ready and missing rows none, and unknown rows only where no
    // build id could be read.
    std::optional<std::string> reason;
  };
  const std::vector<std::string> listed = {"1001", "1002"};
  // Status {1, 0} gives ready only with the files present and the record naming the package:
  // without the record it is unknown, without dwmapi.dll it is missing. Under {2, 0} the same
  // absent file gives unknown, so missing files count as missing only for some statuses.
  const std::vector<Case> cases = {
      {"no package", "1001", false, listed, PbzRuntimeStatus{1, 0}, Disk::complete, true, RuntimeStateView::unknown,
       std::nullopt},
      {"package without a build list", "1001", true, std::nullopt, PbzRuntimeStatus{1, 0}, Disk::complete, true,
       RuntimeStateView::unknown, std::nullopt},
      {"no steam manifest", std::nullopt, true, listed, PbzRuntimeStatus{1, 0}, Disk::complete, true,
       RuntimeStateView::unknown, "build_unknown"},
      {"build not listed", "9999", true, listed, PbzRuntimeStatus{1, 0}, Disk::complete, true,
       RuntimeStateView::blocked, "build_not_listed"},
      {"empty list lists nothing", "1001", true, std::vector<std::string>{}, PbzRuntimeStatus{1, 0}, Disk::complete,
       true, RuntimeStateView::blocked, "build_not_listed"},
      {"status unreadable", "1001", true, listed, std::nullopt, Disk::complete, true, RuntimeStateView::unknown,
       std::nullopt},
      {"foreign runtime", "1001", true, listed, PbzRuntimeStatus{4, 5}, Disk::complete, true,
       RuntimeStateView::blocked, "foreign_runtime"},
      {"foreign dwmapi", "1001", true, listed, PbzRuntimeStatus{4, 6}, Disk::complete, true,
       RuntimeStateView::blocked, "foreign_dwmapi"},
      {"external file", "1001", true, listed, PbzRuntimeStatus{4, 7}, Disk::complete, true,
       RuntimeStateView::blocked, "external_file"},
      {"installed and recorded", "1002", true, listed, PbzRuntimeStatus{1, 0}, Disk::complete, true,
       RuntimeStateView::ready, std::nullopt},
      {"installed but not recorded", "1002", true, listed, PbzRuntimeStatus{1, 0}, Disk::complete, false,
       RuntimeStateView::unknown, std::nullopt},
      {"installed with a file missing", "1002", true, listed, PbzRuntimeStatus{1, 0}, Disk::one_missing, true,
       RuntimeStateView::missing, std::nullopt},
      {"a folder where a file belongs", "1002", true, listed, PbzRuntimeStatus{1, 0}, Disk::folder_in_place, true,
       RuntimeStateView::unknown, std::nullopt},
      {"a link where a file belongs", "1002", true, listed, PbzRuntimeStatus{1, 0}, Disk::link_in_place, true,
       RuntimeStateView::unknown, std::nullopt},
      {"not installed, files missing", "1002", true, listed, PbzRuntimeStatus{0, 0}, Disk::one_missing, true,
       RuntimeStateView::missing, std::nullopt},
      {"other state, files missing", "1002", true, listed, PbzRuntimeStatus{2, 0}, Disk::one_missing, true,
       RuntimeStateView::unknown, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ridod::testing::TempDir home;
    const auto root = home / "VevidovORO";
    lay_out_runtime(root, c.disk);
    PbzRuntimeFacts facts;
    facts.read_build_id = [&](std::string_view) { return c.build; };
    facts.find_package = [&]() -> std::optional<PbzRuntimePackage> {
      if (!c.package) return std::nullopt;
      return PbzRuntimePackage{c.builds, {{"Binaries/Win64", "runtime.dll"}}, RuntimeFile{"", "dwmapi.dll"}};
    };
    // The row without a build id has to be settled before this callback is reached, because
    // *c.build would then read an empty optional.
    facts.runtime_status = [&](std::string_view, std::string_view build) {
      EXPECT_EQ(build, *c.build);
      return c.status;
    };
    facts.record_names_package = [&](std::string_view) { return c.record; };
    const PbzBuildCheck check = check_pbz_build(facts, root.string());
    EXPECT_EQ(check.build, c.build);
    EXPECT_EQ(check.state, c.state);
    EXPECT_EQ(check.reason, c.reason);
  }
  // Without an install root the answer is unknown with neither build nor reason, although no fact
  // callback was assigned here.
  EXPECT_EQ(check_pbz_build(PbzRuntimeFacts{}, std::nullopt), (PbzBuildCheck{std::nullopt, RuntimeStateView::unknown,
                                                                             std::nullopt}));
}

TEST(PbzBuildCheck, ViewCarriesBuildAndRuntime) {
  EXPECT_EQ(json::to_text(pbz_build_check_view({"1002", RuntimeStateView::blocked, "build_not_listed"})),
            R"({"build":{"current":"1002"},"runtime":{"reason":"build_not_listed","state":"blocked"}})");
  // A default result still writes its null fields, so a reader of the JSON finds the same keys
  // whether or not a build or a reason is known.
  EXPECT_EQ(json::to_text(pbz_build_check_view({})),
            R"({"build":{"current":null},"runtime":{"reason":null,"state":"unknown"}})");
}

}  // namespace
}  // namespace ridod::launch

// The Visual C++ runtime repair GTA6's page asks for, quit in the middle of
// its download. The home holds the page game in a Steam library with its
// claimed slot beside it (marker, binding and the managed engine's
// records), and no Wine prefix, so the runtime reads as missing. The
// stand-in serves an installer of the pinned size at the address the build
// names for it, held at its middle while the run asks.
//
// In the real window: the player signs in, GTA6's page asks for the
// runtime's repair, and the program downloads the installer into its
// local data folder. The player quits while the download waits for its
// second half: the exit completes with no sanitizer report and no
// unclean-exit marker, no installer is kept and none ran, and the partial
// file waits with its checkpoint. At the next start the page still reads
// the runtime as missing; its repair, the installer served at speed, goes
// on from the kept bytes, and the file, which is not the pinned installer,
// is refused and taken out with everything of its download.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "blocks/game/installations.hpp"
#include "commands/ext_tools/vc_redist.hpp"
#include "core/crypto/sha256.hpp"
#include "stand_in_home.hpp"
#include "support/managed_install_records.hpp"

namespace ridod::e2e {
namespace {

namespace stdfs = std::filesystem;

class VcRuntimeQuitRun : public StandInHomeRun {
protected:
  // The installer the stand-in serves is made before it starts: the pinned
  // size, bytes of nobody's signing.
  void SetUp() override {
    write_file_text(served_installer(), std::string(ext_tools::vc_redist_size, 'v'));
    StandInHomeRun::SetUp();
  }
  std::vector<std::string> stand_in_arguments() override {
    // Held well within the download's 60 s read limit.
    return {"--vc-runtime-installer", served_installer().string(), "--fault", "runtime-package=slow", "--slow-ms",
            "40000"};
  }
  std::map<std::string, std::string> program_environment() override {
    auto env = StandInHomeRun::program_environment();
    add_sanitizer_report_files(env, home_.path() / "sanitizer");
    // The runtime is read from, and would be installed into, the home's own
    // prefix, whatever prefix the run's environment names.
    env.insert_or_assign("WINEPREFIX", wine_prefix().string());
    return env;
  }

  void prepare_stand_in_home() override {
    StandInHomeRun::prepare_stand_in_home();
    planted_.game_root = game_folder_;
    planted_.slot_directory = game_folder_.parent_path() / "Page Game-RIDOD";
    planted_.install_id = blocks::game::installation_identifier("gta6", "pc", game_folder_.string());
    testing::write_bytes(game_folder_ / "game_scarlett_master.exe", "game");
    const std::string runtime = "stand-in vantle runtime";
    testing::write_bytes(planted_.slot_directory / "Vantle" / "bin" / "vantle.exe", runtime);
    planted_.runtime_sha256 = crypto::sha256_hex(runtime);
    testing::write_bytes(planted_.slot_directory / ".ridod-gta6-slot.json",
                         R"({"schema":1,"install_id":")" + planted_.install_id + R"(","test":false})");
    testing::plant_managed_install(local(), planted_);
  }

  stdfs::path wine_prefix() const { return home_.path() / ".wine"; }
  stdfs::path served_installer() const { return home_.path() / "served" / "vc_redist.x64.exe"; }
  stdfs::path cache_folder() const { return local() / "vc-runtime" / "14.50.35719.0"; }
  std::uint64_t size_of(const stdfs::path& file) const {
    std::error_code ec;
    const auto size = stdfs::file_size(file, ec);
    return ec ? 0 : size;
  }

  // Signed in, in GTA6's page frame.
  void sign_in_and_enter_the_page() {
    sign_in_through_dialog();
    ASSERT_EQ(open_gta6_page(), "yes") << program_log();
    ASSERT_TRUE(enter_block_frame());
    ASSERT_EQ(run_text("return window.ridod.can('managed.repair') ? 'yes' : 'not offered';"), "yes");
  }
  // The page asks for the runtime's repair and leaves the answer to come.
  void ask_repair_in_the_page() {
    ASSERT_EQ(run_text("window.__e2eRepair = null;"
                       "window.ridod.call('managed.repair', {installId: " +
                       json::to_text(json::Value(planted_.install_id)) +
                       ", kind: 'vcruntime'}).then("
                       " v => (window.__e2eRepair = JSON.stringify(['ok', v])),"
                       " e => (window.__e2eRepair = JSON.stringify(['err', e && e.code])));"
                       "return 'asked';"),
              "asked");
  }
  std::string repair_answer() { return run_text("return String(window.__e2eRepair);"); }
  // The repair's answer once it is not "busy" (another request of the
  // installation, the page's own reads among them, held it for a moment),
  // asked again meanwhile as the page would; "null" while none came.
  std::string answer_past_busy() {
    const std::string answer = repair_answer();
    if (answer != R"(["err","busy"])") return answer;
    ask_repair_in_the_page();
    return "null";
  }
  // The first byte of each answer the stand-in gave for the installer.
  std::vector<std::uint64_t> installer_request_starts() const {
    std::vector<std::uint64_t> starts;
    std::istringstream lines(read_file_text(state_ / "vc-runtime-requests.txt"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) starts.push_back(std::stoull(line));
    }
    return starts;
  }
  // The runtime's state as the page's components answer names it, once
  // the page has its installation (until then the answer is a refusal,
  // which a failure shows).
  std::string runtime_component() {
    std::string shown;
    wait_until(
        [&] {
          const std::string text = json::to_text(
              page_call("managed.components", json::Value(json::Object{{"installId", planted_.install_id}})));
          const auto at = text.find(R"("vcRuntime":")");
          if (at == std::string::npos) {
            shown = text;
            return false;
          }
          const auto from = at + std::string_view(R"("vcRuntime":")").size();
          shown = text.substr(from, text.find('"', from) - from);
          return true;
        },
        30s);
    return shown;
  }

  testing::PlantedManagedInstall planted_;
};

TEST_F(VcRuntimeQuitRun, AQuitWhileTheInstallerDownloadsEndsCleanlyAndTheNextRepairGoesOnFromTheKeptBytes) {
  ASSERT_NO_FATAL_FAILURE(sign_in_and_enter_the_page());
  EXPECT_EQ(runtime_component(), "missing");
  ASSERT_NO_FATAL_FAILURE(ask_repair_in_the_page());
  // The first half has come (written out in batches) and the rest waits.
  const auto part = cache_folder() / "VC_redist.x64.exe.part";
  ASSERT_TRUE(wait_until([&] { return answer_past_busy() == "null" && size_of(part) > 0; }, 60s))
      << repair_answer() << "\n" << program_log();
  EXPECT_EQ(repair_answer(), "null");
  ASSERT_TRUE(leave_block_frame());

  const int program = program_pid();
  ASSERT_GT(program, 0);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(end_from_outside(program)) << "the exit did not complete; its log:\n" << program_log();
  std::cout << "vc runtime: the exit took "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count() << " s" << std::endl;
  EXPECT_FALSE(stdfs::exists(roaming() / "logs" / "running.json")) << "an unclean-exit marker was left";
  EXPECT_EQ(sanitizer_errors(home_.path() / "sanitizer"), "");
  // The download as it stood: its partial file and checkpoint, no
  // installer, and nothing ran (Wine never made a prefix).
  EXPECT_FALSE(stdfs::exists(cache_folder() / "VC_redist.x64.exe"));
  const std::uint64_t kept = size_of(part);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, ext_tools::vc_redist_size);
  EXPECT_TRUE(stdfs::exists(cache_folder() / "VC_redist.x64.exe.part.json"));
  EXPECT_FALSE(stdfs::exists(wine_prefix() / "drive_c"));

  // The next start: the runtime is still missing and the kept bytes wait.
  // The repair asks for the rest; the whole file is not the pinned
  // installer, so it is refused and its download taken out.
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_NO_FATAL_FAILURE(sign_in_and_enter_the_page());
  EXPECT_EQ(runtime_component(), "missing");
  EXPECT_EQ(size_of(part), kept);
  EXPECT_EQ(installer_request_starts(), std::vector<std::uint64_t>{0});
  ASSERT_TRUE(set_stand_in_fault("runtime-package", "none"));
  ASSERT_NO_FATAL_FAILURE(ask_repair_in_the_page());
  std::string answer;
  ASSERT_TRUE(wait_until([&] { return (answer = answer_past_busy()) != "null"; }, 120s)) << program_log();
  EXPECT_EQ(answer, R"(["err","failed"])") << program_log();
  EXPECT_EQ(installer_request_starts(), (std::vector<std::uint64_t>{0, kept}))
      << "the repair did not go on from the bytes the quit kept";
  (void)leave_block_frame();
  for (const char* name : {"VC_redist.x64.exe", "VC_redist.x64.exe.part", "VC_redist.x64.exe.part.json"}) {
    EXPECT_FALSE(stdfs::exists(cache_folder() / name)) << name;
  }
  EXPECT_FALSE(stdfs::exists(wine_prefix() / "drive_c"));
  EXPECT_EQ(sanitizer_errors(home_.path() / "sanitizer"), "");
}

}  // namespace
}  // namespace ridod::e2e

// A tool's install cut off at each named step in a child process, as a
// power cut would, then run again by the next install: the download over
// a real HTTPS server, the check of the installer, a real installer
// process that writes the tool and its version, the confirmation and the
// clean-up. Whatever the cut left, the next install ends with the tool at
// the package's version, no download folder and no resume marker; an
// installer downloaded whole before the cut is not fetched again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "commands/ext_tools/ext_tools_commands.hpp"
#include "commands/ext_tools/tool_install.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"
#include "core/crypto/sha256.hpp"
#include "core/http/network_settings.hpp"
#include "core/log/diagnostics_files.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support_https/https_server.hpp"

namespace ridod::ext_tools {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view package_path = "/tools/trellan-saves/1.1.0/setup.exe";

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Installs "saves.exe" into `tools` and records its version there; each
// run adds a line to "runs.txt". A comment of 4 MiB makes the download
// arrive in many pieces.
std::string installer_script(const stdfs::path& tools) {
  return "#!/bin/sh\nset -e\nmkdir -p '" + tools.string() + "'\necho run >> '" + (tools / "runs.txt").string() +
         "'\necho tool > '" + (tools / "saves.exe").string() + "'\nprintf 1.1.0 > '" +
         (tools / "version.txt").string() + "'\nexit 0\n#" + std::string(4 << 20, 'x') + "\n";
}

content_rules::ToolEntry saves_entry(const std::string& script) {
  content_rules::ToolEntry entry;
  entry.id = "trellan-saves";
  entry.game = "poe2";
  entry.name = "Saves";
  entry.listed = true;
  entry.contract.min = 1;
  entry.contract.max = 1;
  entry.install.uninstall_key = "Ridod Saves";
  entry.install.exe = "saves.exe";
  entry.install.package = content_rules::PackageInfo{"1.1.0", "https://dl.example.test" + std::string(package_path),
                                                     crypto::sha256_hex(script), script.size(), std::nullopt};
  return entry;
}

// How long each answer holds still after its first MiB.
constexpr std::chrono::milliseconds short_hold{400};
// A hold the child is cut off in: the download shows itself under way
// (the progress window is 100 ms) only while bytes are missing, and the
// client's file work between the answer's head and its first read can
// outlast any short hold on a busy disk, after which the whole rest is
// read in one go. The bound only ends a child that is never cut off,
// which then fails the test instead of hanging.
constexpr std::chrono::milliseconds hold_until_cut{30s};

// One program's worth of what an install needs: the HTTPS server with the
// package, the network routed to it, a runtime, a registry.
class InstallRig {
public:
  InstallRig(const stdfs::path& tools, const std::string& script, std::chrono::milliseconds hold = short_hold)
      : tools_(tools) {
    server_.handle(std::string(package_path), [script, hold](const ridod::testing::ServedRequest& request) {
      auto reply = ridod::testing::ServedFile{std::make_shared<const std::string>(script)}.serve(request);
      reply.stall_body = std::pair{std::uint64_t{1} << 20, hold};
      return reply;
    });
    hooks_.locate = [this](const content_rules::InstallInfo&) {
      discovery::InstallLookup lookup;
      const auto version = read_text(tools_ / "version.txt");
      if (version.empty() || !stdfs::exists(tools_ / "saves.exe")) return lookup;
      lookup.state = discovery::AppInstallState::installed;
      lookup.version = version;
      lookup.executable = tools_ / "saves.exe";
      lookup.folder = tools_;
      return lookup;
    };
    hooks_.signer = InstallerSigner{std::string(40, 'A'), [](platform::File&) -> Result<std::string, SignerCheckError> {
                                      return fail(SignerCheckError::of_status(trust_e_nosignature));
                                    }};
    hooks_.run_installer = [this](platform::File& installer, const std::vector<std::string>& args) {
      return run_installer_program(installer, args, 20s, tools_ / "prefix");
    };
    hooks_.download.retry_delays = {10ms, 10ms, 10ms};
    hooks_.confirm_window = 2s;
  }

  InstallOutcome install(const content_rules::ToolEntry& entry, const stdfs::path& data) {
    auto begun = registry_->begin_install_task(entry.id);
    if (!begun) return fail(ToolInstallError::of(InstallErrorKind::busy));
    auto ran = async::block_on(runtime_, run_tool_install(runtime_, hooks_, registry_, entry, data,
                                                          begun->registration.task()));
    if (!ran) return fail(ToolInstallError::of(InstallErrorKind::download, "the install task failed"));
    return std::move(*ran);
  }
  std::size_t package_requests() const { return server_.request_count(); }
  // The first request asked for the rest of a part file.
  bool first_request_resumed() const {
    const auto requests = server_.requests();
    if (requests.empty()) return false;
    const auto range = requests.front().header("Range");
    return range && range->starts_with("bytes=") && !range->starts_with("bytes=0-");
  }

private:
  stdfs::path tools_;
  ridod::testing::TestHttpsServer server_;
  http::ScopedNetworkOverrides network_{server_.overrides()};
  async::Runtime runtime_{async::Runtime::Options{2, 4}};
  std::shared_ptr<ToolInstallRegistry> registry_ = ToolInstallRegistry::create();
  InstallHooks hooks_;
};

TEST(ToolInstallCrash, AnInstallCutOffAtEachStepIsFinishedByTheNextInstall) {
  struct Row {
    std::string_view point;
    bool installer_ran;    // before the cut
    bool downloaded_whole;  // the installer is in the download folder after the cut
  };
  const Row rows[] = {
      {crash_install_downloading, false, false},
      {crash_install_downloaded, false, true},  {crash_install_verified, false, true},
      {crash_install_ran, true, true},          {crash_install_confirmed, true, true},
      {crash_install_marker_removed, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.point));
    ridod::testing::TempDir home;
    const auto data = home.path() / "local";
    const auto tools = home.path() / "tools";
    const std::string script = installer_script(tools);
    const auto entry = saves_entry(script);
    // A resume marker an earlier exit left: the finished install removes it.
    const auto marker = resume_marker_path(data, entry.id);
    stdfs::create_directories(marker.parent_path());
    std::ofstream(marker) << entry.install.package->sha256;

    const auto child = ridod::testing::run_in_child(
        [&] {
          InstallRig rig(tools, script, row.point == crash_install_downloading ? hold_until_cut : short_hold);
          return rig.install(entry, data) ? 0 : 1;
        },
        {{"RIDOD_CRASH_AT", std::string(row.point)}});
    ASSERT_TRUE(child.exited && child.code == platform::crash_exit_code) << child.code << " " << child.signal;
    EXPECT_EQ(stdfs::exists(tools / "runs.txt"), row.installer_ran);
    const auto installer = tool_download_folder(data, entry.id) / installer_file_name(*entry.install.package);
    EXPECT_EQ(stdfs::exists(installer), row.downloaded_whole);
    EXPECT_EQ(stdfs::exists(marker), row.point != crash_install_marker_removed);

    InstallRig next(tools, script);
    auto outcome = next.install(entry, data);
    ASSERT_TRUE(outcome) << install_error_kind_word(outcome.error().kind) << " " << outcome.error().raw;
    EXPECT_EQ(*outcome, "1.1.0");
    EXPECT_EQ(read_text(tools / "version.txt"), "1.1.0");
    EXPECT_FALSE(stdfs::exists(tool_download_folder(data, entry.id)));
    EXPECT_FALSE(stdfs::exists(marker));
    // A whole installer left behind is checked again, not fetched again;
    // a part of one is fetched from where it ends.
    if (row.downloaded_whole) {
      EXPECT_EQ(next.package_requests(), 0u);
    } else {
      EXPECT_EQ(next.package_requests(), 1u);
      EXPECT_TRUE(next.first_request_resumed());
    }
  }
}

TEST(ToolInstallCrash, AnExitCutOffWhileItQueuesADownloadForResumeLeavesNoTornMarker) {
  for (const auto point : {log::crash_diagnostics_after_temp_synced, log::crash_diagnostics_after_replace}) {
    SCOPED_TRACE(std::string(point));
    ridod::testing::TempDir home;
    const auto data = home.path() / "local";
    const auto tools = home.path() / "tools";
    const std::string script = installer_script(tools);
    const auto entry = saves_entry(script);
    const auto marker = resume_marker_path(data, entry.id);

    // The exit of a program whose install of the tool is downloading.
    const auto child = ridod::testing::run_in_child(
        [&] {
          auto state = std::make_shared<ExtToolsState>();
          auto begun = state->registry()->begin_install_task(entry.id);
          if (!begun) return 1;
          if (!state->registry()->set_resume_record(
                  *begun->registration.task(), ResumeRecord{entry.name, marker, entry.install.package->sha256}))
            return 2;
          ExtToolsExitGate gate(state, [] { return std::shared_ptr<const ExtToolsServices>(); });
          return gate.begin_tools_exit() ? 0 : 3;
        },
        {{"RIDOD_CRASH_AT", std::string(point)}});
    ASSERT_TRUE(child.exited && child.code == platform::crash_exit_code) << child.code;

    // No marker, or the whole one, which the next start's resume accepts.
    const bool queued = point == log::crash_diagnostics_after_replace;
    EXPECT_EQ(resume_marker_matches(data, entry), queued);
    EXPECT_EQ(check_install_request(entry, data, entry.install.package->sha256).has_value(), queued);
    if (stdfs::exists(marker)) {
      EXPECT_EQ(read_text(marker), entry.install.package->sha256);
    }
    // The next install finishes and takes the marker away.
    InstallRig next(tools, script);
    auto outcome = next.install(entry, data);
    ASSERT_TRUE(outcome) << install_error_kind_word(outcome.error().kind);
    EXPECT_FALSE(stdfs::exists(marker));
  }
}

}  // namespace
}  // namespace ridod::ext_tools

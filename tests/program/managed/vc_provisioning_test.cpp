// The Visual C++ runtime repair a managed page asks for, through the
// shell's own repair wiring: the pinned installer fetched over HTTPS into
// the local data folder, checked (size, digest, signer), run through the
// real Wine in a fresh prefix, and the runtime read back from that
// prefix's registry. A file signed by anybody else never runs.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/async/runtime.hpp"
#include "core/crypto/sha256.hpp"
#include "platform/fs.hpp"
#include "program/managed/managed_repair.hpp"
#include "program/managed/vc_provisioning.hpp"
#include "support/ready_wine_prefix.hpp"
#include "support/temp_dir.hpp"
#include "support/windowed_wine_program.hpp"
#include "support_https/https_server.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;

std::string vc_test_slurp(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

int vc_test_shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string vc_test_quoted(const stdfs::path& path) { return "'" + path.string() + "'"; }

// A signing identity of the run and the installer it signed.
struct VcTestSigned {
  stdfs::path file;
  std::string thumbprint;
};

VcTestSigned vc_test_sign(const stdfs::path& folder, const std::string& name) {
  const auto key = folder / (name + ".key");
  const auto cert = folder / (name + ".pem");
  EXPECT_EQ(vc_test_shell("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=" + name + "' -keyout " +
                          vc_test_quoted(key) + " -out " + vc_test_quoted(cert)),
            0);
  const auto fingerprint = folder / (name + ".sha1");
  EXPECT_EQ(std::system(("openssl x509 -noout -fingerprint -sha1 -in " + vc_test_quoted(cert) + " > " +
                         vc_test_quoted(fingerprint))
                            .c_str()),
            0);
  VcTestSigned out{folder / (name + ".exe"), {}};
  std::string text = vc_test_slurp(fingerprint);
  for (char c : text.substr(text.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) out.thumbprint.push_back(static_cast<char>(std::toupper(c)));
  }
  EXPECT_EQ(vc_test_shell("osslsigncode sign -h sha256 -certs " + vc_test_quoted(cert) + " -key " +
                          vc_test_quoted(key) + " -in " + vc_test_quoted(RIDOD_STUB_VC_REDIST) + " -out " +
                          vc_test_quoted(out.file)),
            0);
  return out;
}

class VcProvisioningTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (vc_test_shell("command -v osslsigncode") != 0) GTEST_SKIP() << "osslsigncode is not installed";
    stdfs::create_directories(dir_ / "home");
    ASSERT_EQ(::setenv("HOME", (dir_ / "home").c_str(), 1), 0);
    ASSERT_EQ(::unsetenv("WINEPREFIX"), 0);
    ASSERT_EQ(::setenv("WINEDEBUG", "-all", 1), 0);
    pinned_ = vc_test_sign(dir_.path(), "runtime-maker");
    other_ = vc_test_sign(dir_.path(), "someone-else");
  }

  // The provisioning of the program with this run's address, pins and
  // folders.
  VcProvisioning provisioning(const stdfs::path& prefix, const stdfs::path& local) {
    VcProvisioning out = program_vc_provisioning(runtime_);
    out.local_data = local;
    out.wine_prefix = prefix;
    out.address = "https://dl.example.test/vc14/vc_redist.x64.exe";
    const std::string bytes = vc_test_slurp(pinned_.file);
    out.pin = ext_tools::PinnedInstaller{bytes.size(), crypto::sha256_hex(bytes), pinned_.thumbprint};
    out.time_limit = std::chrono::minutes(4);
    return out;
  }

  void serve(const stdfs::path& file) {
    auto content = std::make_shared<const std::string>(vc_test_slurp(file));
    server_.handle("/vc14/vc_redist.x64.exe",
                   [content](const ridod::testing::ServedRequest& request) {
                     return ridod::testing::ServedFile{content}.serve(request);
                   });
  }

  Result<std::string, payload::TaskError> repair(const VcProvisioning& provisioning) {
    return run_managed_component_repair(managed::ManagedInstallContext{}, managed::RepairKind::vc_runtime,
                                        [] { return true; }, managed_vc_runtime_of(provisioning),
                                        [this] { return main_window_; });
  }

  bool main_window_ = true;

  ridod::testing::TempDir dir_;
  ridod::testing::TestHttpsServer server_;
  http::ScopedNetworkOverrides overrides_{server_.overrides()};
  async::Runtime runtime_;
  VcTestSigned pinned_;
  VcTestSigned other_;
};

// The installer's prompt needs the main window as its owner: without it the
// checked download is kept but nothing runs, and the answer is
// "unavailable".
TEST_F(VcProvisioningTest, WithoutTheMainWindowTheInstallerDoesNotRun) {
  serve(pinned_.file);
  const auto prefix = dir_ / "prefix";
  const auto local = dir_ / "local";
  main_window_ = false;
  const auto outcome = repair(provisioning(prefix, local));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), payload::TaskError::unavailable);
  EXPECT_FALSE(stdfs::exists(prefix / "drive_c" / "vc_redist_args.txt")) << "the installer ran";
}

TEST_F(VcProvisioningTest, AMissingRuntimeIsInstalledFromTheCheckedDownloadThroughWineAndThenCountsAsPresent) {
  serve(pinned_.file);
  const auto prefix = dir_ / "prefix";
  const auto local = dir_ / "local";
  const auto setup = provisioning(prefix, local);

  auto outcome = repair(setup);
  ASSERT_TRUE(outcome) << static_cast<int>(outcome.error());
  EXPECT_EQ(*outcome, "done");
  EXPECT_EQ(server_.request_count(), 1u);
  // The checked installer stays in the cache; it ran with the install
  // arguments, in the prefix the runtime is read from.
  const auto cached = vc_runtime_cache_folder(local) / "VC_redist.x64.exe";
  EXPECT_EQ(vc_test_slurp(cached), vc_test_slurp(pinned_.file));
  EXPECT_EQ(vc_test_slurp(prefix / "drive_c" / "vc_redist_args.txt"), "/install /passive /norestart");
  // The registry reaches its file when the prefix's server ends.
  EXPECT_EQ(vc_test_shell("WINEPREFIX=" + vc_test_quoted(prefix) + " timeout 120 wineserver -w"), 0);
  EXPECT_NE(vc_test_slurp(prefix / "system.reg").find("[Software\\\\Microsoft\\\\VisualStudio\\\\14.0\\\\VC\\\\Runtimes\\\\x64]"),
            std::string::npos);
  EXPECT_FALSE(stdfs::exists(dir_ / "home" / ".wine")) << "the installer ran in Wine's default prefix";

  // Present now: the next repair neither downloads nor runs anything.
  stdfs::remove(prefix / "drive_c" / "vc_redist_args.txt");
  auto again = repair(setup);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "already");
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_FALSE(stdfs::exists(prefix / "drive_c" / "vc_redist_args.txt"));

  // A library gone from the pinned version: the cached installer, checked
  // again, repairs it, and nothing is fetched.
  stdfs::remove(prefix / "drive_c" / "windows" / "system32" / "vcruntime140_1.dll");
  auto repaired = repair(setup);
  ASSERT_TRUE(repaired) << static_cast<int>(repaired.error());
  EXPECT_EQ(*repaired, "done");
  EXPECT_EQ(vc_test_slurp(prefix / "drive_c" / "vc_redist_args.txt"), "/repair /passive /norestart");
  EXPECT_TRUE(stdfs::is_regular_file(prefix / "drive_c" / "windows" / "system32" / "vcruntime140_1.dll"));
  EXPECT_EQ(server_.request_count(), 1u);
}

// A game of the prefix left open while its runtime is repaired: the
// checked installer runs beside it, its whole code comes back and the
// runtime counts as present at once. The open game keeps the prefix's
// server up, so the installer's writes are in the server, not yet in the
// hive files; waiting for that server to end would wait for the game.
TEST_F(VcProvisioningTest, TheRuntimeIsInstalledBesideAWindowedWineProgram) {
  serve(pinned_.file);
  const auto prefix = dir_ / "prefix";
  const std::string failed = ridod::testing::copy_ready_wine_prefix(dir_ / "home", prefix);
  ASSERT_TRUE(failed.empty()) << failed;
  ridod::testing::WindowedWineProgram windowed(dir_ / "home", prefix);
  ASSERT_TRUE(windowed.failure().empty()) << windowed.failure();

  const auto started = std::chrono::steady_clock::now();
  auto outcome = repair(provisioning(prefix, dir_ / "local"));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(outcome) << static_cast<int>(outcome.error());
  EXPECT_EQ(*outcome, "done");
  EXPECT_EQ(vc_test_slurp(prefix / "drive_c" / "vc_redist_args.txt"), "/install /passive /norestart");
  // Well under the minute a wait for the server would have taken, with
  // room for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_TRUE(windowed.is_running()) << "the windowed program ended during the repair";
}

TEST_F(VcProvisioningTest, AnInstallerTheServerSendsThatIsNotThePinnedOneIsDeletedAndNeverRuns) {
  struct Case {
    const char* name;
    bool other_signer;  // else: one byte changed
  };
  for (const Case c : {Case{"signed by someone else", true}, Case{"one byte changed", false}}) {
    SCOPED_TRACE(c.name);
    const auto folder = dir_ / c.name;
    stdfs::create_directories(folder);
    auto setup = provisioning(folder / "prefix", folder / "local");
    stdfs::path served = other_.file;
    if (c.other_signer) {
      // The pins name the served file's size and digest: only its signer
      // is wrong.
      const std::string bytes = vc_test_slurp(other_.file);
      setup.pin.size = bytes.size();
      setup.pin.sha256 = crypto::sha256_hex(bytes);
    } else {
      served = folder / "flipped.exe";
      std::string bytes = vc_test_slurp(pinned_.file);
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
      std::ofstream(served, std::ios::binary) << bytes;
    }
    serve(served);
    auto outcome = repair(setup);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), payload::TaskError::failed);
    EXPECT_FALSE(stdfs::exists(vc_runtime_cache_folder(folder / "local") / "VC_redist.x64.exe"));
    // Nothing ran: Wine never made the prefix.
    EXPECT_FALSE(stdfs::exists(folder / "prefix" / "drive_c"));
  }
}

TEST_F(VcProvisioningTest, ACutDownloadAnswersOfflineAndANewerRuntimeWithoutItsFilesNeedsTheUser) {
  // Every answer starts at the first byte and breaks off at the same one
  // (no ranges): after its retries the
  // download gives up as cut off, which the page reads as offline, and
  // nothing ran.
  {
    auto content = std::make_shared<const std::string>(vc_test_slurp(pinned_.file));
    server_.handle("/vc14/vc_redist.x64.exe", [content](const ridod::testing::ServedRequest& request) {
      ridod::testing::ServedFile file{content};
      file.honour_range = false;
      auto reply = file.serve(request);
      reply.cut_after = 1000;
      return reply;
    });
    const auto folder = dir_ / "cut";
    auto setup = provisioning(folder / "prefix", folder / "local");
    setup.download.retry_delays = {std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                                   std::chrono::milliseconds(10)};
    auto outcome = repair(setup);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), payload::TaskError::offline);
    EXPECT_EQ(server_.request_count(), 4u);
    EXPECT_FALSE(stdfs::exists(vc_runtime_cache_folder(folder / "local") / "VC_redist.x64.exe"));
    EXPECT_FALSE(stdfs::exists(folder / "prefix" / "drive_c"));
  }
  // The prefix names a runtime newer than the pinned installer, its
  // libraries gone: the pinned one cannot repair it, so the answer asks
  // the user, and nothing is fetched.
  {
    const std::size_t before = server_.request_count();
    const auto folder = dir_ / "newer";
    stdfs::create_directories(folder / "prefix" / "drive_c" / "windows" / "system32");
    std::ofstream(folder / "prefix" / "system.reg", std::ios::binary)
        << "WINE REGISTRY Version 2\n;; All keys relative to \\Machine\n\n"
           "[Software\\\\Microsoft\\\\VisualStudio\\\\14.0\\\\VC\\\\Runtimes\\\\x64] 1700000000\n"
           "\"Installed\"=dword:00000001\n\"Version\"=\"v14.51.1.0\"\n";
    auto outcome = repair(provisioning(folder / "prefix", folder / "local"));
    ASSERT_TRUE(outcome) << static_cast<int>(outcome.error());
    EXPECT_EQ(*outcome, "manual_required");
    EXPECT_EQ(server_.request_count(), before);
  }
}

}  // namespace
}  // namespace ridod::program

// Visual C++ runtime provisioning through fakes: version reading, the
// installer mode by detection, exit codes (wrapped ones included), and
// the install step's order with a stub installer.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "blocks/runtimes/vc_runtime.hpp"

namespace ridod::blocks {
namespace {

template <class T, class E>
bool yields(const Result<T, E>& result, const T& value) {
  return result.has_value() && *result == value;
}
// Compares failures as well, with all their fields, whereas yields accepts only a success.
template <class T, class E>
bool same_result(const Result<T, E>& a, const Result<T, E>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a.has_value() ? *a == *b : a.error() == b.error();
}

using E = VcRuntimeError;

TEST(VcRuntimeVersion, FourPartsOnly) {
  // One leading v or V and a plus sign are accepted, and 00 reads as 0. Beyond that there must be
  // exactly four non-empty decimal parts that each fit 32 bits: 4294967296 is 2^32, one too many.
  const std::pair<const char*, std::optional<VcVersion>> rows[] = {
      {"v14.44.35211.00", VcVersion{14, 44, 35211, 0}}, {"V14.50.35719.0", VcVersion{14, 50, 35719, 0}},
      {"14.+44.35211.1", VcVersion{14, 44, 35211, 1}},  {"14.44.35211", std::nullopt},
      {"14.44.35211.0.1", std::nullopt},                 {"14..35211.0", std::nullopt},
      {"14.44.3521a.0", std::nullopt},                   {"vv14.44.35211.0", std::nullopt},
      {"14.44.4294967296.0", std::nullopt},              {"", std::nullopt},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(parse_vc_runtime_version(text), expected) << text;
}

// A registry and a system folder of our own, and a stub installer that
// records its parameters and answers a chosen exit code (changing the
// registry as a real one would).
struct FakeSystem {
  std::optional<VcRegistryValues> key;
  // std::less<> lets find take the string_view directly. All three files start as present, so a
  // test has to mark the one it wants missing.
  std::map<std::string, bool, std::less<>> files{
      {"msvcp140.dll", true}, {"vcruntime140.dll", true}, {"vcruntime140_1.dll", true}};
  bool registry_broken = false;
  std::uint32_t exit_code = 0;
  std::optional<std::string> version_after;
  std::vector<std::string> runs;
  int verified = 0;

  VcRuntimeSeams seams() {
    VcRuntimeSeams s;
    s.read_runtime_key = [this]() -> Result<std::optional<VcRegistryValues>, std::string> {
      if (registry_broken) return fail(std::string("access denied"));
      return key;
    };
    s.system_file = [this](std::string_view file) -> Result<FilePresence, std::string> {
      const auto it = files.find(file);
      return it != files.end() && it->second ? FilePresence::present : FilePresence::absent;
    };
    s.verify_installer = [this](const std::string&) -> Result<void, VcRuntimeFailure> {
      ++verified;
      return ok;
    };
    s.run_installer = [this](const std::string&, std::string_view parameters) -> Result<std::uint32_t, VcRuntimeFailure> {
      runs.emplace_back(parameters);
      // After exit code 0 the runtime is detected again, so registry and files must both change
      // for the outcome to be done. Without version_after the machine stays as it was.
      if (version_after) {
        key = VcRegistryValues{1, version_after};
        for (auto& [name, present] : files) present = true;
      }
      return exit_code;
    };
    return s;
  }
};

// Call seams() on the returned object and keep that object alive, as the lambdas hold its address.
FakeSystem with_version(const char* version) {
  FakeSystem f;
  f.key = VcRegistryValues{1, std::string(version)};
  return f;
}

const auto go = [] { return true; };

TEST(VcRuntimeInstall, ModesByDetection) {
  {
    // This version is just high enough. 14.44.35210.99 in the next block is not: the parts count
    // from left to right, so a last part of 99 cannot make up for the lower build.
    auto f = with_version("v14.44.35211.00");
    EXPECT_TRUE(yields(install_vc_runtime(f.seams(), "VC_redist.x64.exe", go), VcOutcome::already));
    EXPECT_TRUE(f.runs.empty());
  }
  {
    auto f = with_version("v14.44.35210.99");
    f.version_after = "v14.50.35719.0";
    EXPECT_TRUE(yields(install_vc_runtime(f.seams(), "VC_redist.x64.exe", go), VcOutcome::done));
    EXPECT_EQ(f.runs, std::vector<std::string>{"/install /passive /norestart"});
    EXPECT_EQ(f.verified, 1);
  }
  {
    auto f = with_version("v14.50.35719.0");
    // The version is sufficient but a file is missing, which calls for /repair, not /install.
    f.files["vcruntime140_1.dll"] = false;
    f.version_after = "v14.50.35719.0";
    EXPECT_TRUE(yields(install_vc_runtime(f.seams(), "VC_redist.x64.exe", go), VcOutcome::done));
    EXPECT_EQ(f.runs, std::vector<std::string>{"/repair /passive /norestart"});
  }
  {
    auto f = with_version("v14.51.1.0");
    // A file is missing here too, but 14.51 is not repaired like 14.50 above: the install is
    // refused before anything runs, and the failure carries the version found.
    f.files["msvcp140.dll"] = false;
    EXPECT_EQ(install_vc_runtime(f.seams(), "VC_redist.x64.exe", go).error(),
              (VcRuntimeFailure{E::newer_installed, 0, {14, 51, 1, 0}}));
    EXPECT_TRUE(f.runs.empty());
  }
  {
    // Three parts read as not installed: a fresh install.
    auto f = with_version("14.44.35211");
    // 3010 settles the outcome, so the fake needs no version_after.
    f.exit_code = 3010;
    EXPECT_TRUE(yields(install_vc_runtime(f.seams(), "VC_redist.x64.exe", go), VcOutcome::restart_required));
    EXPECT_EQ(f.runs, std::vector<std::string>{"/install /passive /norestart"});
  }
  {
    FakeSystem f;
    // A registry that cannot be read is an error of its own; an absent key would count as not
    // installed and start an install.
    f.registry_broken = true;
    EXPECT_EQ(install_vc_runtime(f.seams(), "x", go).error().error, E::detection_failed);
  }
  {
    FakeSystem f;
    // With no key an install is due, but the call is no longer current, so it stops before the
    // installer runs.
    EXPECT_EQ(install_vc_runtime(f.seams(), "x", [] { return false; }).error().error, E::interrupted);
    EXPECT_TRUE(f.runs.empty());
  }
  // A machine without the runtime facility: not installed, and no
  // installer can run.
  const auto absent = absent_vc_runtime_seams();
  EXPECT_TRUE(yields(detect_vc_runtime(absent), VcRuntimeDetection{}));
  EXPECT_EQ(install_vc_runtime(absent, "x", go).error().error, E::launch_failed);
}

TEST(VcRuntimeInstall, ExitCodes) {
  const VcRuntimeDetection current{true, true, {14, 50, 35719, 0}};
  const VcRuntimeDetection old{true, true, {14, 40, 1, 0}};
  struct Case {
    std::uint32_t code;
    VcRuntimeDetection after;
    Result<VcOutcome, VcRuntimeFailure> expected;
  };
  // 0x8007xxxx carries a Windows error in its low 16 bits: 0x04C7 is 1223 and 0x0666 is 1638.
  // 0x80040005 has another facility and is kept whole, not read as 5. For 1638, another version
  // being present, the second detection decides: already if current, a failure if old. 3010 counts
  // even when that detection would show an old version.
  const Case cases[] = {
      {0, current, VcOutcome::done},
      {0, old, fail(VcRuntimeFailure{E::still_outdated, 0, {}})},
      {1223, current, fail(VcRuntimeFailure{E::cancelled_by_user, 0, {}})},
      {1602, current, fail(VcRuntimeFailure{E::cancelled_by_user, 0, {}})},
      {0x800704C7u, current, fail(VcRuntimeFailure{E::cancelled_by_user, 0, {}})},  // 1223 wrapped
      {1638, current, VcOutcome::already},
      {0x80070666u, current, VcOutcome::already},  // 1638 wrapped
      {1638, old, fail(VcRuntimeFailure{E::installer_failed, 1638, {}})},
      {3010, old, VcOutcome::restart_required},
      {5, current, fail(VcRuntimeFailure{E::installer_failed, 5, {}})},
      {0x80040005u, current, fail(VcRuntimeFailure{E::installer_failed, 0x80040005u, {}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto after = c.after;
    EXPECT_TRUE(same_result(
        decide_installer_outcome(c.code, [after]() -> Result<VcRuntimeDetection, std::string> { return after; }),
        c.expected));
  }
  // A failed second detection matters only where it is asked.
  const auto broken = []() -> Result<VcRuntimeDetection, std::string> { return fail(std::string("gone")); };
  EXPECT_EQ(decide_installer_outcome(0, broken).error().error, E::detection_failed);
  EXPECT_TRUE(yields(decide_installer_outcome(3010, broken), VcOutcome::restart_required));
}

TEST(VcRuntimeInstall, OneRunAtATime) {
  // An outdated version makes the first call go on to the installer, where it waits and keeps the
  // run occupied.
  auto f = with_version("v14.40.1.0");
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  auto seams = f.seams();
  seams.run_installer = [&](const std::string&, std::string_view) -> Result<std::uint32_t, VcRuntimeFailure> {
    inside = true;
    while (!release) std::this_thread::yield();
    return 3010u;
  };
  std::thread first([&] { EXPECT_TRUE(yields(install_vc_runtime(seams, "x", go), VcOutcome::restart_required)); });
  while (!inside) std::this_thread::yield();
  // The same seams are used, so only the run in progress can cause busy. A fatal assertion here
  // would return with first still joinable and terminate the program.
  EXPECT_EQ(install_vc_runtime(seams, "x", go).error().error, E::busy);
  // Lets the stub installer return; without this, join would never finish.
  release = true;
  first.join();
}

}  // namespace
}  // namespace ridod::blocks

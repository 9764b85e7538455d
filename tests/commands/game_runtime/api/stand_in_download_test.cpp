// The ensure with the program's own download of the runtime package and its
// allow-list file from the maker's download service (the stand-in): placed
// from a clean cache, a cut transfer resumed with a ranged request, and a
// failing service published as a failed status and reported.
#include <gtest/gtest.h>

#include "commands/game_runtime/api/ensure.hpp"
#include "commands/game_runtime/api/runtime_commands.hpp"
#include "core/async/runtime.hpp"
#include "core/http/network_settings.hpp"
#include "runtime_scene.hpp"
#include "support/maker_services/maker_services.hpp"

namespace ridod::runtime_api::test {
namespace {

using testing::maker::Endpoint;
using testing::maker::Fault;
using testing::maker::MakerServices;

// Puts the program's own download hook into a RuntimeScene and points the scene's profile at the
// package and allow-list that maker_ publishes. An ensure then fetches over the overridden
// network, while folders, ledger and recordings remain the scene's. Tests set a fault on maker_,
// run the ensure, and read the outcome from the status, the cache folder and the requests maker_
// has seen.
class StandInDownload : public RuntimeScene, public ::testing::Test {
protected:
  StandInDownload() {
    const auto& published = maker_.runtime_package();
    const std::string base = "https://" + maker_.hosts().download;
    // The scene's constructor has already listed its own small package; those entries must go, or
    // the profile would name files the published archive need not hold.
    profile_.files.clear();
    for (const auto& [path, content] : published.files) {
      profile_.files.push_back({path, crypto::sha256_hex(content), content.size()});
    }
    profile_.package = {base + published.package_path, crypto::sha256_hex(published.package),
                        published.package.size()};
    profile_.gate = content_rules::RuntimeGate{"ue4ss/allowlist.json", base + published.gate_path,
                                               crypto::sha256_hex(published.gate), published.gate.size(),
                                               "ue4ss-la@3.0.1", 1};
    ProgramRuntimeInputs inputs;
    inputs.tools = std::make_shared<ext_tools::ExtToolsState>();
    inputs.tool_services = std::make_shared<const ext_tools::ExtToolsServices>();
    inputs.runtime = &runtime_;
    program_ = program_runtime_services(std::move(inputs));
    // Just the download is taken over; the remaining hooks stay the scene's, which keeps the work
    // inside the temporary home.
    services_.download = program_->download;
  }
  // Counts package requests with a Range header, the sign of a transfer being resumed rather than
  // begun again.
  std::size_t ranged_package_requests() {
    std::size_t n = 0;
    for (const auto& r : maker_.requests()) {
      if (r.path == maker_.runtime_package().package_path && r.header("Range")) ++n;
    }
    return n;
  }

  // Must stand before network_, which is initialised from it; in reverse order, the overrides are
  // lifted before the services go away.
  MakerServices maker_;
  http::ScopedNetworkOverrides network_{maker_.overrides()};
  async::Runtime runtime_{async::Runtime::Options{2, 2}};
  std::shared_ptr<const RuntimeServices> program_;
};

TEST_F(StandInDownload, PlacesTheRuntimeFetchedFromTheService) {
  auto status = ensure_runtime_and_report(services_, "lostark", root(), "page");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, RuntimeState::placed) << status->display();
  EXPECT_EQ(read_bytes(file("ue4ss/UE4SS-settings.ini")), "[General]\nEnableHotReload = 0\n");
  EXPECT_EQ(read_bytes(file("ue4ss/allowlist.json")), maker_.runtime_package().gate);
  // The archive stays in the cache under profile id and version, byte for byte as published.
  EXPECT_EQ(read_bytes(roaming_ / "cache" / "runtimes" / "ue4ss-la" / "3.0.1" / "runtime.zip"),
            maker_.runtime_package().package);
}

TEST_F(StandInDownload, ACutTransferIsResumedWithARangedRequest) {
  // Every answer ends half-way: the call keeps what it got, fails, and
  // leaves the partial file and its checkpoint for the next one.
  ASSERT_TRUE(maker_.set_fault(Endpoint::runtime_package, Fault::cut));
  auto cut = ensure_runtime_and_report(services_, "lostark", root(), "page");
  // A failed download is still an answer: the result holds a status, and the failure is in its
  // state.
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->state, RuntimeState::failed);
  const auto cache = roaming_ / "cache" / "runtimes" / "ue4ss-la" / "3.0.1";
  EXPECT_TRUE(stdfs::exists(cache / "runtime.zip.part"));
  const auto ranged_before = ranged_package_requests();
  // The first call already retries with a range, so the later check needs a growing count: with 2
  // before, at least 3 after.
  EXPECT_GE(ranged_before, 1u);

  maker_.clear_faults();
  auto status = ensure_runtime_and_report(services_, "lostark", root(), "page");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, RuntimeState::placed) << status->display();
  EXPECT_GT(ranged_package_requests(), ranged_before);
  EXPECT_EQ(read_bytes(cache / "runtime.zip"), maker_.runtime_package().package);
}

TEST_F(StandInDownload, AFailingServiceIsPublishedAndReported) {
  ASSERT_TRUE(maker_.set_fault(Endpoint::runtime_package, Fault::server_error));
  auto status = ensure_runtime_and_report(services_, "lostark", root(), "page");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, RuntimeState::failed);
  // Stops here on a wrong count, since the next line reads the first report.
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].op, "runtime.ensure");
  // The failure comes before anything is placed, so the game folder has no ue4ss folder.
  EXPECT_FALSE(stdfs::exists(file("ue4ss")));
}

}  // namespace
}  // namespace ridod::runtime_api::test

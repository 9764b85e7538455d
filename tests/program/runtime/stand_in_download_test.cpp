// The ensure with the program's own download of the runtime package and its
// allow-list file from the maker's download service (the stand-in): placed
// from a clean cache, a cut transfer resumed with a ranged request, and a
// failing service published as a failed status and reported.
#include <gtest/gtest.h>

#include "commands/game_runtime/api/ensure.hpp"
#include "commands/game_runtime/api/runtime_commands.hpp"
#include "program/runtime/runtime_commands.hpp"
#include "commands/game_runtime/api/tool_removal.hpp"
#include "core/async/runtime.hpp"
#include "core/http/network_settings.hpp"
#include "commands/game_runtime/api/runtime_scene.hpp"
#include "support/maker_services/maker_services.hpp"

namespace ridod::runtime_api::test {
namespace {

using testing::maker::Endpoint;
using testing::maker::Fault;
using testing::maker::MakerServices;

class StandInDownload : public RuntimeScene, public ::testing::Test {
protected:
  StandInDownload() {
    const auto& published = maker_.runtime_package();
    const std::string base = "https://" + maker_.hosts().download;
    profile_.files.clear();
    for (const auto& [path, content] : published.files) {
      profile_.files.push_back({path, crypto::sha256_hex(content), content.size()});
    }
    profile_.package = {base + published.package_path, crypto::sha256_hex(published.package),
                        published.package.size()};
    profile_.gate = content_rules::RuntimeGate{"ue4ss/allowlist.json", base + published.gate_path,
                                               crypto::sha256_hex(published.gate), published.gate.size(),
                                               "ue4ss-la@3.0.1", 1};
    program::ProgramRuntimeInputs inputs;
    inputs.tools = program_tools_;
    inputs.tool_services = std::make_shared<const ext_tools::ExtToolsServices>();
    inputs.runtime = &runtime_;
    program_ = program::program_runtime_services(std::move(inputs));
    services_.download = program_->download;
  }
  std::size_t ranged_package_requests() {
    std::size_t n = 0;
    for (const auto& r : maker_.requests()) {
      if (r.path == maker_.runtime_package().package_path && r.header("Range")) ++n;
    }
    return n;
  }

  MakerServices maker_;
  http::ScopedNetworkOverrides network_{maker_.overrides()};
  async::Runtime runtime_{async::Runtime::Options{2, 2}};
  std::shared_ptr<ext_tools::ExtToolsState> program_tools_ = std::make_shared<ext_tools::ExtToolsState>();
  std::shared_ptr<const RuntimeServices> program_;
};

TEST_F(StandInDownload, TheProgramsAutomaticRemovalIsAdmittedByTheExternalToolsGuard) {
  // The program's own services, with this scene's removal stand-ins.
  RuntimeServices services = services_;
  services.runtime_not_installing = program_->runtime_not_installing;
  services.admit_automatic_removal = program_->admit_automatic_removal;
  services.mark_automatic_removal_tried = program_->mark_automatic_removal_tried;
  services.read_uninstall_entry = [](std::string_view) -> Result<UninstallEntry, UninstallEntryFailure> {
    return fail(UninstallEntryFailure::absent);
  };
  const auto& sets = program_tools_->removal_sets();
  const auto& registry = program_tools_->registry();

  // A tool install keeps the removal out, and the refusal takes nothing.
  {
    auto installing = registry->begin_install_task("trellan-other");
    ASSERT_TRUE(installing);
    auto steps = ext_tool_remove(services, tool_.id, false, true);
    ASSERT_TRUE(steps) << steps.error();
    EXPECT_EQ(steps->at(0).detail, std::optional<std::string>("jobBusy"));
    EXPECT_FALSE(sets->is_under_way(tool_.id));
    EXPECT_TRUE(RuntimePermit::try_take().has_value()) << "the refused removal kept the runtime permit";
    // A manual removal meets the same registry.
    auto manual = ext_tool_remove(services, tool_.id, false, false);
    ASSERT_FALSE(manual);
    EXPECT_EQ(manual.error(), "工具正在安装或Lanternhall正在退出");
  }

  // While an admission is held: tools do not install, the runtime's own
  // registration is refused, a second admission is busy.
  {
    auto held = program_->admit_automatic_removal(tool_.id);
    ASSERT_TRUE(held);
    EXPECT_TRUE(sets->is_under_way(tool_.id));
    EXPECT_TRUE(registry->is_game_runtime_installing());
    EXPECT_FALSE(registry->begin_install_task("trellan-other"));
    EXPECT_FALSE(program_->runtime_not_installing());
    EXPECT_EQ(program_->admit_automatic_removal(tool_.id).error(), SkipReason::operation_busy);
    EXPECT_EQ(ext_tool_remove(services, tool_.id, false, true)->at(0).detail,
              std::optional<std::string>("operationBusy"));
  }
  EXPECT_FALSE(sets->is_under_way(tool_.id));
  EXPECT_FALSE(registry->is_game_runtime_installing());

  // Admitted, then not eligible (no uninstall entry): everything is given back and the tool is not marked tried.
  auto steps = ext_tool_remove(services, tool_.id, false, true);
  ASSERT_TRUE(steps) << steps.error();
  EXPECT_EQ(steps->at(0).detail, std::optional<std::string>("notEligible"));
  EXPECT_FALSE(sets->is_under_way(tool_.id));
  EXPECT_FALSE(sets->was_tried(tool_.id));
  EXPECT_FALSE(registry->is_game_runtime_installing());
  EXPECT_TRUE(registry->begin_install_task("trellan-other"));

  // Marked tried through the program's hook: the next one is refused first.
  EXPECT_TRUE(program_->mark_automatic_removal_tried(tool_.id));
  EXPECT_FALSE(program_->mark_automatic_removal_tried(tool_.id));
  EXPECT_EQ(ext_tool_remove(services, tool_.id, false, true)->at(0).detail,
            std::optional<std::string>("alreadyTried"));
}

TEST_F(StandInDownload, PlacesTheRuntimeFetchedFromTheService) {
  auto status = ensure_runtime_and_report(services_, "lostark", root(), "page");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, RuntimeState::placed) << status->display();
  EXPECT_EQ(read_bytes(file("ue4ss/UE4SS-settings.ini")), "[General]\nEnableHotReload = 0\n");
  EXPECT_EQ(read_bytes(file("ue4ss/allowlist.json")), maker_.runtime_package().gate);
  EXPECT_EQ(read_bytes(roaming_ / "cache" / "runtimes" / "ue4ss-la" / "3.0.1" / "runtime.zip"),
            maker_.runtime_package().package);
}

TEST_F(StandInDownload, ACutTransferIsResumedWithARangedRequest) {
  // Every answer ends half-way: the call keeps what it got, fails, and
  // leaves the partial file and its checkpoint for the next one.
  ASSERT_TRUE(maker_.set_fault(Endpoint::runtime_package, Fault::cut));
  auto cut = ensure_runtime_and_report(services_, "lostark", root(), "page");
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->state, RuntimeState::failed);
  const auto cache = roaming_ / "cache" / "runtimes" / "ue4ss-la" / "3.0.1";
  EXPECT_TRUE(stdfs::exists(cache / "runtime.zip.part"));
  const auto ranged_before = ranged_package_requests();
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
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].op, "runtime.ensure");
  EXPECT_FALSE(stdfs::exists(file("ue4ss")));
}

}  // namespace
}  // namespace ridod::runtime_api::test

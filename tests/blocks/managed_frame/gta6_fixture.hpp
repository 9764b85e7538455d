// A GTA6 installation of the managed block with its slot folders below one
// temporary home, and a page of it, as the managed frame's tests and the
// recordings of the block's answers use them.
//
// The service's neighbours are filled in the form the program hands them:
// the installation's root found by its id, the slot context built from the
// home's local data and LocalAppData folders, the running programs, the
// repairs and the components; each records what it was asked so a test can
// check it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../managed/managed_fixture.hpp"
#include "blocks/managed/frame/managed_service.hpp"
#include "core/json/json.hpp"
#include "managed_request.hpp"
#include "games/slots/gta6_slot_claim.hpp"
#include "page_binding.hpp"
#include "support/temp_dir.hpp"

namespace ridod::managed::frame_testing {

inline constexpr std::string_view gta6_install = "abcdef0123456789";

inline json::Object install_args(std::string_view install) {
  json::Object args;
  args.insert_or_assign("installId", json::Value(std::string(install)));
  return args;
}

// The error's code word ("invalid_params", "busy", ...).
inline std::string error_code(const json::Value& error) {
  const auto* code = error.as_object().find("code");
  return code != nullptr && code->is_string() ? code->as_string() : std::string();
}

// A page of the given game and installation, admitted for any group, or
// refused with `refusal`.
struct Page {
  payload::Binding binding;
  std::shared_ptr<blocks::PagePermit> permit = std::make_shared<blocks::PagePermit>();
  std::optional<TaskError> refusal;
  bool mounted = true;

  Page(std::string game, std::string install) {
    binding = testing::pbz_page_binding(7);
    binding.scope.game = std::move(game);
    binding.scope.install = std::move(install);
  }
  ManagedAdmit admit() const {
    return [this](PermissionGroup group) -> Result<ManagedAdmission, TaskError> {
      if (refusal) return fail(*refusal);
      return ManagedAdmission{blocks::BlockCaller{binding, blocks::AdmissionCheck(permit), group},
                              [this] { return mounted; }};
    };
  }
};

// A GTA6 installation with its slot folders below the same temporary home.
struct Gta6Fixture {
  ridod::testing::TempDir home;
  std::filesystem::path root = home.path() / "games" / "GTA6";
  std::filesystem::path app_data = home.path() / "local";
  std::filesystem::path local_app_data = home.path() / "LocalAppData";
  std::vector<std::filesystem::path> opened;
  std::vector<std::string> used;
  std::vector<RepairKind> repairs;
  std::vector<std::filesystem::path> forgotten_runtimes;
  std::string repair_answer = "done";
  payload::ManagedEnvironment environment;
  std::vector<std::string> component_reads;
  bool signed_out = false;
  // The process list the toggles see; empty: nothing runs.
  std::function<std::optional<std::vector<std::filesystem::path>>()> running;

  Gta6Fixture() {
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(app_data);
    std::filesystem::create_directories(local_app_data);
  }
  std::optional<games::SlotContext> slot_context(std::string_view install = gta6_install) const {
    return games::build_slot_context(app_data, local_app_data, root, install, games::SlotBuild::test);
  }
  ManagedServiceHooks hooks() {
    ManagedServiceHooks out;
    out.find_install_root = [this](const Scope& scope) -> Result<std::filesystem::path, TaskError> {
      if (scope.install != std::string(gta6_install)) return fail(TaskError::not_installed);
      return root;
    };
    out.plan = [](const ManagedInstallContext&, const transfer::Request&, const PlanCaller&) -> Result<PlannedOperation, TaskError> {
      return PlannedOperation{};
    };
    out.game_idle = [](const ManagedInstallContext&) { return true; };
    out.game_used = [this](const std::string& game) { used.push_back(game); };
    out.open_folder = [this](const std::filesystem::path& folder) -> Result<void, TaskError> {
      opened.push_back(folder);
      return {};
    };
    out.slot_context = [this](const std::filesystem::path&, const std::string& install) {
      return slot_context(install);
    };
    out.repair = [this](const ManagedInstallContext&, RepairKind kind,
                        const std::function<bool()>& still) -> Result<std::string, TaskError> {
      if (!still()) return fail(TaskError::unavailable);
      repairs.push_back(kind);
      return repair_answer;
    };
    out.components = [this](const ManagedInstallContext& context,
                            const std::function<bool()>& still) -> Result<payload::ManagedEnvironment, TaskError> {
      component_reads.push_back(context.scope.install_id);
      if (!still()) return fail(TaskError::unavailable);
      return environment;
    };
    out.signed_out = [this] { return signed_out; };
    out.forget_gpu_preference = [this](const std::filesystem::path& runtime) { forgotten_runtimes.push_back(runtime); };
    out.running_programs = [this]() { return running ? running() : std::optional(std::vector<std::filesystem::path>{}); };
    return out;
  }
  std::shared_ptr<ManagedService> open() {
    auto service = open_managed_service(home.path() / "data", hooks());
    EXPECT_TRUE(service);
    return service ? *service : nullptr;
  }
  // Claims the adjacent slot, as a finished slot choice leaves it.
  std::filesystem::path claim_adjacent() {
    auto context = slot_context();
    EXPECT_TRUE(context);
    EXPECT_TRUE(games::claim_gta6_slot_folder(*context, context->adjacent));
    return context->adjacent.slot_folder();
  }
};

// The installation's claimed slot with the player's own plug-ins in its
// Vantle folders: one with a second copy in the fallback folder, a disabled
// one, a file that is no plug-in, a folder named like one and a file with
// a second hard link.
struct ToggleFixture : Gta6Fixture {
  std::shared_ptr<ManagedService> service;
  std::filesystem::path vantle;
  Page page{"gta6", std::string(gta6_install)};

  ToggleFixture() {
    service = open();
    vantle = claim_adjacent() / "Vantle";
    ridod::testing::write_bytes(vantle / "mods" / "a.asi", "plug-in a");
    ridod::testing::write_bytes(vantle / "bin" / "mods" / "A.ASI", "copy of a");
    ridod::testing::write_bytes(vantle / "mods" / "Effects.ASI.DISABLED", "effects");
    ridod::testing::write_bytes(vantle / "mods" / "notes.txt.disabled", "not a plug-in");
    std::filesystem::create_directories(vantle / "mods" / "x.asi");
    ridod::testing::write_bytes(vantle / "mods" / "b.dll", "linked twice");
    std::filesystem::create_hard_link(vantle / "mods" / "b.dll", home.path() / "b-link.dll");
  }

  json::Value list() {
    auto answer = dispatch_managed_block_call(*service, page.admit(), managed_request("managed.mods", install_args(gta6_install)));
    EXPECT_TRUE(answer) << (answer ? "" : json::to_text(answer.error()));
    return answer ? *answer : json::Value();
  }
  static const json::Object* item(const json::Value& list, std::string_view file) {
    for (const auto& row : list.as_object().find("items")->as_array()) {
      if (row.as_object().find("location")->as_object().find("relativePath")->as_string() == file) return &row.as_object();
    }
    return nullptr;
  }
  Result<json::Value, json::Value> preview(std::string_view intent, std::string_view id, std::string_view revision) {
    json::Object args = install_args(gta6_install);
    args.insert_or_assign("intent", json::Value(std::string(intent)));
    args.insert_or_assign("itemIds", json::Value(json::Array{json::Value(std::string(id))}));
    args.insert_or_assign("modRevision", json::Value(std::string(revision)));
    return dispatch_managed_block_call(*service, page.admit(), managed_request("managed.preview", args));
  }
  Result<json::Value, json::Value> apply(const json::Value& previewed, std::string_view request_id) {
    json::Object args;
    args.insert_or_assign("planId", *previewed.as_object().find("planId"));
    args.insert_or_assign("requestId", json::Value(std::string(request_id)));
    return dispatch_managed_block_call(*service, page.admit(), managed_request("managed.apply", args));
  }
};

}  // namespace ridod::managed::frame_testing

/*
 * Answers four commands about one install folder: two probes that look for the client's files and
 * reply at once, and two engine operations that go to the blocking pool. An operation passes
 * through answer_road to run_engine_road, which takes the reservation, and then to
 * run_reserved_engine_road, which a caller already holding the reservation may enter directly. The
 * resolver travels with the posted work, so the reply does not depend on the command function
 * still running.
 */
#include "commands/poe_engine/engine_commands.hpp"

#include <asio/post.hpp>

#include <memory>
#include <utility>

#include "commands/poe_engine/engine_binding.hpp"
#include "commands/poe_localization/plan_registry.hpp"
#include "core/async/runtime.hpp"
#include "platform/fs.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::poe_engine {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view no_target_text = "未找到 Content.ggpk 或 Bundles2/_.index.bin";

// "Exists": the file system reports an entry, a file or a folder.
bool entry_exists(const stdfs::path& path) { return platform::metadata_no_follow(path).has_value(); }

Result<std::string, json::Value> install_path_argument(const shell::CommandCall& call) {
  return shell::command_argument<std::string>(call, "installPath");
}

void answer_road(const shell::CommandCall& call, async::Runtime& runtime, const EngineServicesRef& services,
                 EngineRoad road) {
  auto install = install_path_argument(call);
  if (!install) return call.resolver.reject(install.error());
  // The lambda owns copies of the resolver and the services pointer as well as the path, since the
  // caller's references may be gone by the time the pool runs it.
  asio::post(runtime.blocking_executor(), [resolver = call.resolver, services, road, path = std::move(*install)] {
    auto answer = run_engine_road(*services, road, path);
    if (!answer) return resolver.reject(json::Value(std::move(answer).error()));
    resolver.resolve(json::Value(*answer));
  });
}

}  // namespace

// Content.ggpk wins when both files are present. find_engine_target tests in the same order and
// must keep doing so, or the reported kind would differ from the file the engine gets.
std::optional<ClientKind> detect_client_kind(const stdfs::path& install) {
  if (entry_exists(install / "Content.ggpk")) return ClientKind::ggpk;
  if (entry_exists(install / "Bundles2" / "_.index.bin")) return ClientKind::bundles2;
  return std::nullopt;
}

Result<stdfs::path, std::string> find_engine_target(const stdfs::path& install) {
  if (entry_exists(install / "Content.ggpk")) return install / "Content.ggpk";
  if (entry_exists(install / "Bundles2" / "_.index.bin")) return install / "Bundles2" / "_.index.bin";
  return fail(std::string(no_target_text));
}

Result<bool, std::string> run_engine_road(const EngineServices& services, EngineRoad road, const stdfs::path& install) {
  // The guard is taken before the game check and stays in a named local, so the install remains
  // reserved until the engine call and the sweep are over.
  auto reservation = RIDOD_TRY(poe_localization::LocalizationRegistry::process_wide().begin_localization_operation(install));
  auto answer = run_reserved_engine_road(services, road, install);
  (void)reservation;
  return answer;
}

Result<bool, std::string> run_reserved_engine_road(const EngineServices& services, EngineRoad road,
                                                   const stdfs::path& install) {
  RIDOD_TRY_VOID(services.check_game_not_running(install));
  auto target = RIDOD_TRY(find_engine_target(install));
  auto root = RIDOD_TRY(services.engine_root());
  auto resources = RIDOD_TRY(services.resources());
  // The 0 is overwritten below; the variable only lets the call's answer outlive the block, so
  // that an engine failure is returned after the sweep and not before it.
  Result<std::int32_t, std::string> result = 0;
  {
    // The working copy removes its folder when it goes, whichever way the
    // call ends; a failed copy leaves nothing of its own either.
    auto copy = RIDOD_TRY(make_engine_working_copy(root, resources, CopyMessages::engine_road));
    // The package path stays empty, as call_engine reads it for the patch alone.
    EngineCall call;
    call.operation = road == EngineRoad::apply_traditional_chinese ? EngineOperation::apply_traditional_chinese
                                                                   : EngineOperation::restore;
    call.engine = copy.engine();
    call.target = target;
    result = call_engine(call);
  }
  sweep_engine_root(root);
  if (!result) return fail(std::move(result).error());
  return true;
}

// A folder without a client is the answer false, not a failure; only a bad argument fails.
shell::CommandAnswer answer_poe_validate_game_path(const shell::CommandCall& call) {
  auto install = install_path_argument(call);
  if (!install) return fail(install.error());
  return json::Value(detect_client_kind(*install).has_value());
}

shell::CommandAnswer answer_poe_detect_client_type(const shell::CommandCall& call) {
  auto install = install_path_argument(call);
  if (!install) return fail(install.error());
  const auto kind = detect_client_kind(*install);
  if (!kind) return json::Value(nullptr);
  return json::Value(*kind == ClientKind::ggpk ? "ggpk" : "bundles2");
}

void answer_poe_execute_chinese3(shell::CommandCall call, async::Runtime& runtime, const EngineServicesRef& services) {
  answer_road(call, runtime, services, EngineRoad::apply_traditional_chinese);
}

void answer_poe_restore_chinese3(shell::CommandCall call, async::Runtime& runtime, const EngineServicesRef& services) {
  answer_road(call, runtime, services, EngineRoad::restore);
}

}  // namespace ridod::poe_engine

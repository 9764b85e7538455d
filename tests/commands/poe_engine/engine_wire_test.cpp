// The forms of the client probes and of the engine road's command, as the
// front end's tests fake them: written here by the commands' bodies into
// tests/wire (see support/wire/recorded_forms.hpp).
#include "commands/poe_localization/plan_registry.hpp"
#include "engine_rig.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::poe_engine {
namespace {

using ridod::testing::wire::RecordedForms;

// Real answers from the command bodies are gathered under named cases and compared with the
// checked-in forms, one chain per command. RoadRig gives the install with an index, and two more
// folders give the archive and the empty case.
TEST(EngineWireForms, TheProbesAndTheRoadAnswerThroughTheirBodies) {
  RoadRig rig;
  async::Runtime runtime{async::Runtime::Options{1, 1}};
  const auto services = std::make_shared<const EngineServices>(rig.services);
  const auto answer = [&](const char* name, const stdfs::path& install) {
    // Only the value is kept and the success flag is dropped; the chains below file each value as
    // an answer or as an error.
    return call_command(runtime, services, name, json::Object{{"installPath", install.string()}}).second;
  };
  const auto archive = rig.home / "Grinding Gear Games";
  touch(archive / "Content.ggpk");
  const auto empty = rig.home / "empty";
  stdfs::create_directories(empty);
  // An empty payload, so this is the refusal for a missing field.
  const auto without_path = call_command(runtime, services, "poe_validate_game_path", json::Object{}).second;
  EXPECT_TRUE(RecordedForms::command("poe_validate_game_path")
                  .answer("client", answer("poe_validate_game_path", rig.install))
                  .answer("noClient", answer("poe_validate_game_path", empty))
                  .error("missingPath", without_path)
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("poe_detect_client_type")
                  .answer("bundles2", answer("poe_detect_client_type", rig.install))
                  .answer("ggpk", answer("poe_detect_client_type", archive))
                  .answer("none", answer("poe_detect_client_type", empty))
                  .matches_checked_in());
  // This and the next answer are taken before the lock below; under the lock this install would
  // answer "busy".
  const auto applied = answer("poe_execute_chinese3", rig.install);
  const auto no_target = answer("poe_execute_chinese3", empty);
  // Held until the test ends, so the call inside the chain meets a busy installation.
  auto held = poe_localization::LocalizationRegistry::process_wide().begin_localization_operation(rig.install);
  ASSERT_TRUE(held);
  EXPECT_TRUE(RecordedForms::command("poe_execute_chinese3")
                  .answer("applied", applied)
                  .error("noTarget", no_target)
                  .error("busy", answer("poe_execute_chinese3", rig.install))
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::poe_engine

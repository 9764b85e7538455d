/*
 * Builds the services of the localization groups and registers the groups in turn, stopping at the
 * first one refused. The engine services are made before the language services because a language
 * reset calls back into them.
 */
#include "program/localization/compose.hpp"

#include "program/localization/aion2_voice_commands.hpp"
#include "program/localization/game_adapters_commands.hpp"
#include "program/localization/poe_engine_commands.hpp"
#include "program/localization/poe_language_commands.hpp"
#include "program/signed_content/session_commands.hpp"

namespace ridod::program {

bool register_localization_feature(ProgramContext& ctx) {
  auto adapters = program_adapter_services(ctx.runtime(), ctx.emitter());
  if (!register_game_adapter_commands(ctx.dispatcher(), std::move(adapters))) return false;
  auto engine = program_engine_services(ctx.emitter());
  auto language = program_language_services(ctx.emitter());
  // The sessions state must already be set when this feature registers, since its handle is copied
  // here; sessions() itself is asked at each use.
  language.session_source = [states = ctx.states().sessions] { return states->sessions(); };
  // The "traditional" reset undoes the engine's change with the engine.
  language.restore_engine_change = [engine](const std::filesystem::path& install) -> Result<void, std::string> {
    auto restored = poe_engine::run_reserved_engine_road(engine, poe_engine::EngineRoad::restore, install);
    if (!restored) return fail(std::move(restored).error());
    return ok;
  };
  ctx.states().language_services = std::make_shared<const poe_language::LanguageServices>(std::move(language));
  // The && stops at the first refusal: if the language group answers false, the engine and voice
  // commands are not registered.
  return register_poe_language_commands(ctx.dispatcher(), ctx.runtime(), ctx.states().language_services) &&
         register_poe_engine_commands(ctx.dispatcher(), ctx.runtime(), std::move(engine)) &&
         register_aion2_voice_commands(ctx.dispatcher(), ctx.runtime(), ctx.emitter());
}

}  // namespace ridod::program

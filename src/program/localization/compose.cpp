#include "program/localization/compose.hpp"

#include "commands/aion2_voice/voice_commands.hpp"
#include "commands/game_adapters/localization_commands.hpp"
#include "commands/poe_engine/engine_commands.hpp"
#include "commands/poe_language/language_commands.hpp"
#include "commands/poe_language/language_services.hpp"
#include "program/signed_content/session_commands.hpp"

namespace ridod::program {

bool register_localization_feature(ProgramContext& ctx) {
  auto adapters = game_adapters::program_adapter_services(ctx.runtime(), ctx.emitter());
  if (!game_adapters::register_game_adapter_commands(ctx.dispatcher(), std::move(adapters))) return false;
  auto engine = poe_engine::program_engine_services(ctx.emitter());
  auto language = poe_language::program_language_services(ctx.emitter());
  language.session_source = [states = ctx.states().sessions] { return states->sessions(); };
  // The "traditional" reset undoes the engine's change with the engine.
  language.restore_engine_change = [engine](const std::filesystem::path& install) -> Result<void, std::string> {
    auto restored = poe_engine::run_reserved_engine_road(engine, poe_engine::EngineRoad::restore, install);
    if (!restored) return fail(std::move(restored).error());
    return ok;
  };
  ctx.states().language_services = std::make_shared<const poe_language::LanguageServices>(std::move(language));
  return poe_language::register_poe_language_commands(ctx.dispatcher(), ctx.runtime(),
                                                      ctx.states().language_services) &&
         poe_engine::register_poe_engine_commands(ctx.dispatcher(), ctx.runtime(), std::move(engine)) &&
         aion2_voice::register_aion2_voice_commands(ctx.dispatcher(), ctx.runtime(), ctx.emitter());
}

}  // namespace ridod::program

#include "program/feedback/compose.hpp"

#include "commands/signed_sources/signed_sources.hpp"
#include "program/context/feature_flags.hpp"
#include "program/feedback/feedback_commands.hpp"
#include "program/signed_content/session_commands.hpp"

namespace ridod::program {

void open_feedback(ProgramContext& ctx) {
  // Feedback reads the one sign-in the program keeps: the sessions started
  // at their setup step. Before that step, feedback goes out anonymously.
  auto services = program::program_feedback_services(
      [states = ctx.states().sessions] { return states->sessions(); }, ctx.emitter(),
      [&ctx]() -> std::optional<std::vector<feedback::DisplayFact>> {
        const auto monitors = ctx.monitors();
        if (!monitors) return std::nullopt;
        std::vector<feedback::DisplayFact> displays;
        for (const auto& m : *monitors) displays.push_back({m.width, m.height, m.scale});
        return displays;
      },
      // A selected tool starts for its diagnostics through the tools the
      // program holds, whose state and services are set after feedback opens.
      [&ctx] { return program::HeldTools{ctx.states().tools, ctx.states().tool_services}; });
  // Feedback is open while the tools catalogue switches it on: the held
  // catalogue's switch, else the one of the catalogue the data folder holds.
  // Before the tools are set there is no catalogue to switch it on.
  services.feedback_flag = [&ctx]() -> Result<bool, std::string> {
    const auto flags = RIDOD_TRY(read_held_feature_flags(ctx));
    return flags && flags->feedback;
  };
  // A game-mod tool's fact carries the runtime status of its game at the
  // form's folder, as the runtime management registered after feedback
  // opens answers it.
  services.facts.tool_sources.runtime_status =
      program::program_tool_runtime_status([&ctx] { return ctx.states().runtime_services; });
  ctx.states().feedback = std::make_shared<program::FeedbackService>(std::move(services));
}

bool register_feedback_feature(ProgramContext& ctx) {
  return program::register_feedback_commands(ctx.dispatcher(), ctx.states().feedback, ctx.runtime());
}

void compose_feedback(ProgramContext& ctx) {
  ctx.shell().remember_monitors();
  ctx.states().feedback->start_delivery();
}

void stop_feedback(ProgramContext& ctx) {
  if (ctx.states().feedback) ctx.states().feedback->stop_delivery();
}

}  // namespace ridod::program

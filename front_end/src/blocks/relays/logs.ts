// The logs relay of a block page: log reading, opening, export and the GTA6
// performance summary, each checked against the selected installation and
// relayed through `block_preview_managed` with exactly its arguments.
import type { BlockActionRun } from "../bridgeHost";
import { checkScope, exactArgs, relayManaged, type TaskRelayContext } from "./taskRelay";

export function buildLogsRelay(context: TaskRelayContext): Record<string, BlockActionRun> {
  const scoped = (
    name: string,
    required: Record<string, "identifier" | "requestId">,
    optional: Record<string, "identifier" | "requestId"> = {},
  ): BlockActionRun => (args) => {
    const scope = checkScope(context.selection, args);
    return relayManaged(context, scope.installId, name, exactArgs(scope.args, required, optional));
  };
  const actions: Record<string, BlockActionRun> = {
    "logs.read": scoped("logs.read", { installId: "identifier" }, { launchOperationId: "identifier" }),
    "logs.open": scoped("logs.open", { installId: "identifier" }, { sourceId: "identifier" }),
    "logs.export": scoped(
      "logs.export",
      { installId: "identifier", requestId: "requestId" },
      { launchOperationId: "identifier" },
    ),
  };
  if (context.game === "gta6") {
    // Another installation's summary is simply not there: null, not a refusal.
    actions["logs.performance"] = async (args) => {
      const installId = context.selection.current();
      if (installId !== null && args !== null && typeof args === "object" && !Array.isArray(args)) {
        const named = (args as Record<string, unknown>).installId;
        if (named !== installId) return null;
      }
      const scope = checkScope(context.selection, args);
      const request = exactArgs(scope.args, { installId: "identifier", launchOperationId: "identifier" });
      const answer = await relayManaged(context, scope.installId, "logs.performance", request);
      return context.selection.current() === scope.installId ? answer : null;
    };
  }
  return actions;
}

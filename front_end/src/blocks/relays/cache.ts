// The cache relay of a block page: reading and clearing the game's caches
// of the selected installation, relayed through `block_preview_managed`.
import type { BlockActionRun } from "../bridgeHost";
import { checkScope, exactArgs, relayManaged, type TaskRelayContext } from "./taskRelay";

export function buildCacheRelay(context: TaskRelayContext): Record<string, BlockActionRun> {
  return {
    "cache.read": (args) => {
      const scope = checkScope(context.selection, args);
      return relayManaged(context, scope.installId, "cache.read", exactArgs(scope.args, { installId: "identifier" }));
    },
    "cache.clear": (args) => {
      const scope = checkScope(context.selection, args);
      const request = exactArgs(scope.args, { installId: "identifier", target: "identifier", requestId: "requestId" });
      return relayManaged(context, scope.installId, "cache.clear", request);
    },
  };
}

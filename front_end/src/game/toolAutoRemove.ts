import type { AutoSkipReason, ToolStore } from "./tools";

// Game-mod tools the maker took off the list are removed from the machine
// after a manifest refresh: a game mod that nobody maintains any more may
// break the game with its next patch. Each such tool is tried once per run
// of the program, the tools one after another; a back end that is busy is
// asked again every 500 ms, at most 20 times. Every skip is logged with
// `ext_tool_auto_remove_skip`, so the back end's history shows why a tool
// stayed.

export const AUTO_REMOVE_TRIES = 20;
export const AUTO_REMOVE_WAIT_MS = 500;
const RETRY_ANSWERS: ReadonlySet<string> = new Set(["frontendBusy", "operationBusy", "jobBusy"]);

export interface AutoRemoveDeps {
  tools: Pick<ToolStore, "store" | "remove" | "subscribeRefreshed">;
  invoke: <T>(cmd: string, args: Record<string, unknown>) => Promise<T>;
  wait: (ms: number) => Promise<void>;
}

/** Removes delisted game-mod tools after every manifest refresh; returns the stop. */
export function startAutoRemoval(deps: AutoRemoveDeps): () => void {
  const tried = new Set<string>();
  // "already tried" is logged once per tool, not on every refresh of the run.
  const toldTried = new Set<string>();
  let stopped = false;
  let chain: Promise<void> = Promise.resolve();

  const logSkip = (id: string, reason: AutoSkipReason) => void deps.invoke("ext_tool_auto_remove_skip", { id, reason }).catch(() => undefined);

  async function removeWithRetries(id: string): Promise<void> {
    for (let attempt = 1; attempt <= AUTO_REMOVE_TRIES; attempt += 1) {
      if (stopped) return;
      const answer = await deps.tools.remove(id, false, true);
      if (!RETRY_ANSWERS.has(answer)) return;
      if (attempt < AUTO_REMOVE_TRIES) await deps.wait(AUTO_REMOVE_WAIT_MS);
    }
    logSkip(id, "retryExhausted");
  }

  async function pass(): Promise<void> {
    const state = deps.tools.store.getState();
    for (const tool of state.tools) {
      if (stopped) return;
      if (tool.listed || !tool.gameMod) continue;
      const id = tool.id;
      if (tried.has(id)) {
        if (!toldTried.has(id)) logSkip(id, "alreadyTried");
        toldTried.add(id);
        continue;
      }
      const now = deps.tools.store.getState();
      const probe = now.probes[id];
      if (now.removals[id]?.busy) {
        logSkip(id, "frontendBusy");
        continue;
      }
      if (!probe || probe.install === "unknown") {
        logSkip(id, "probeFailed");
        continue;
      }
      if (probe.install !== "installed" && !probe.needsReinstall) {
        logSkip(id, "notEligible");
        continue;
      }
      tried.add(id);
      await removeWithRetries(id);
    }
  }

  const stopListening = deps.tools.subscribeRefreshed(() => {
    chain = chain.then(pass, pass);
  });
  return () => {
    stopped = true;
    stopListening();
  };
}

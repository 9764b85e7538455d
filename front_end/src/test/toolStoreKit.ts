import { createToolStore, type ToolStore, type ToolStoreDeps } from "../game/tools";
import { invoke } from "../ipc/core";

/**
 * A tool store whose calls go through the call layer to the fake bridge
 * installed at the time: the clock stands at 0, consent and sign-in always
 * pass, no install progress arrives and timers never fire, unless the test
 * gives its own.
 */
export function toolStoreOverBridge(deps: Partial<ToolStoreDeps> = {}): ToolStore {
  return createToolStore({
    invoke: (cmd, args) => invoke(cmd, args),
    now: () => 0,
    syncConsent: async () => {},
    withSignIn: async () => true,
    onInstallProgress: () => () => {},
    setTimer: () => {},
    ...deps,
  });
}

/** Empties a tool store as at its start: no manifest read, no tools, nothing running or asked. */
export function resetToolStore(tools: ToolStore): void {
  tools.store.setState({ manifest: "idle", tools: [], probes: {}, runs: {}, tasks: {}, removals: {}, latest: {}, refreshedAt: null });
}

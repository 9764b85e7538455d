import { createToolStore, type ToolStore, type ToolStoreDeps } from "../game/tools";
import { invoke } from "../ipc/core";
import { recordedAnswer, recordedAnswerWith } from "./wire";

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

type RecordedTool = Record<string, unknown> & { install: Record<string, unknown> & { package?: Record<string, unknown> } };

/**
 * A manifest entry in the back end's form with the named values of `over`:
 * the recorded bare tool (no package, no game mod) under them, and, where
 * `over` gives a package, the recorded package under that.
 */
export function recordedTool(over: Record<string, unknown>): RecordedTool {
  const [full, bare] = recordedAnswer<{ tools: RecordedTool[] }>("ext_tools_manifest", "loaded").tools;
  const install = (over.install ?? {}) as Record<string, unknown>;
  const own = install.package as Record<string, unknown> | undefined;
  return {
    ...bare!,
    ...over,
    install: { ...bare!.install, ...install, ...(own ? { package: { ...full!.install.package, ...own } } : {}) },
  };
}

/** The recorded manifest holding `tools` (each completed as `recordedTool` does), with the named values of `over`. */
export function recordedManifest(tools: Array<Record<string, unknown>>, over: Record<string, unknown> = {}): Record<string, unknown> {
  return recordedAnswerWith("ext_tools_manifest", "loaded", { tools: tools.map(recordedTool), ...over });
}

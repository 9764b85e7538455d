import { createStore, type StoreApi } from "zustand/vanilla";
import { compareVersions } from "./toolCards";
import { removalRunning, type LaunchContext, type ToolStore } from "./tools";

// Starting a game through the maker's launch tool (GTA6): the tool is
// installed or updated first when it is missing or too old, the folder and
// the running game are checked before and after, and only then is the tool
// asked to "play". One record per game; a newer start's token makes the
// answers of an older one count for nothing.

export interface LaunchConfig {
  tool: string;
  minToolVersion: string;
  folderLabel: string;
  selectHint: string;
}

export const LAUNCH_CONFIGS: Readonly<Record<string, LaunchConfig>> = {
  gta6: { tool: "trellan-doctor", minToolVersion: "0.2.0", folderLabel: "launch.gameFolder", selectHint: "launch.selectFolderHint" },
};

/** Before a launch the tools list is read again when it is older than this. */
export const LAUNCH_REFRESH_MS = 5 * 60_000;

export type ToolLaunchStage = "idle" | "preparing" | "starting" | "failed";

export interface ToolLaunchRecord {
  root: string | null;
  token: number;
  stage: ToolLaunchStage;
  invalidFolder: boolean;
}

export interface ToolLaunchDeps {
  tools: Pick<ToolStore, "store" | "refreshIfOlder" | "install" | "launch" | "isActive" | "clearFailures" | "holdForLaunch" | "subscribeIdle">;
  /** Tells the tool automation that the game launches (it holds its updates meanwhile). */
  beginLaunch?: (game: string) => void;
  invoke: <T>(cmd: string, args: Record<string, unknown>) => Promise<T>;
  withSignIn: (action: () => Promise<void>) => Promise<boolean>;
  stoppingTools: () => boolean;
  /** Waits at most this long for the tools list refresh. */
  wait: (ms: number) => Promise<void>;
}

export interface ToolLaunch {
  store: StoreApi<Record<string, ToolLaunchRecord>>;
  start: (game: string, folder: string | null, context: LaunchContext) => Promise<void>;
}

const EMPTY: ToolLaunchRecord = { root: null, token: 0, stage: "idle", invalidFolder: false };

export function recordOf(state: Record<string, ToolLaunchRecord>, game: string): ToolLaunchRecord {
  return state[game] ?? EMPTY;
}

export function createToolLaunch(deps: ToolLaunchDeps): ToolLaunch {
  const store = createStore<Record<string, ToolLaunchRecord>>()(() => ({}));
  const set = (game: string, token: number, patch: Partial<ToolLaunchRecord>): boolean => {
    const now = store.getState()[game];
    if (!now || now.token !== token) return false;
    store.setState({ [game]: { ...now, ...patch } });
    return true;
  };

  const nextIdle = (id: string): Promise<void> =>
    new Promise((resolve) => {
      const stop = deps.tools.subscribeIdle((ended) => {
        if (ended !== id) return;
        stop();
        resolve();
      });
    });
  const toolReady = (id: string, min: string): boolean => {
    const probe = deps.tools.store.getState().probes[id];
    if (probe?.install !== "installed" || !probe.version || probe.needsReinstall) return false;
    return (compareVersions(probe.version, min) ?? -1) >= 0;
  };
  const folderValid = async (game: string, folder: string): Promise<boolean> => {
    try {
      const answer = await deps.invoke<{ valid?: unknown } | null>("game_folder_check", { gameKey: game, installPath: folder });
      return answer?.valid === true;
    } catch {
      return false;
    }
  };
  const gameRunning = async (game: string, folder: string): Promise<boolean> => {
    try {
      return (await deps.invoke<unknown>("game_running", { gameKey: game, installPath: folder })) === true;
    } catch {
      return false;
    }
  };

  async function start(game: string, folder: string | null, context: LaunchContext): Promise<void> {
    const config = LAUNCH_CONFIGS[game];
    if (!config || !folder || deps.stoppingTools()) return;
    const current = recordOf(store.getState(), game);
    if (current.stage === "preparing" || current.stage === "starting") return;
    if (deps.tools.store.getState().runs[config.tool]?.status === "launching") return;
    // A removal takes the store's installs and launches; a start now would end as a failed preparation.
    if (removalRunning(deps.tools.store.getState())) return;
    const token = current.token + 1;
    store.setState({ [game]: { root: folder, token, stage: current.stage === "failed" ? "failed" : "idle", invalidFolder: false } });
    const stopQuietly = (patch: Partial<ToolLaunchRecord> = {}) => set(game, token, { stage: "idle", ...patch });
    // The automation leaves a held tool alone; every way out of here lets go.
    const hold: { release: (() => void) | null } = { release: null };
    try {
      const ran = await deps.withSignIn(async () => {
        const ready = toolReady(config.tool, config.minToolVersion) && !deps.tools.isActive(config.tool);
        if (!set(game, token, { stage: ready ? "starting" : "preparing" })) return;
        deps.beginLaunch?.(game);
        await Promise.race([deps.tools.refreshIfOlder(LAUNCH_REFRESH_MS).catch(() => undefined), deps.wait(3000)]);
        if (!(await folderValid(game, folder))) return void stopQuietly({ invalidFolder: true });
        if (await gameRunning(game, folder)) return void stopQuietly();
        hold.release = deps.tools.holdForLaunch(config.tool);
        if (!toolReady(config.tool, config.minToolVersion) || deps.tools.isActive(config.tool)) {
          set(game, token, { stage: "preparing" });
          // An install already running is waited for rather than started twice.
          if (deps.tools.isActive(config.tool)) await nextIdle(config.tool);
          if (!toolReady(config.tool, config.minToolVersion)) await deps.tools.install(config.tool, { launchPreparation: true });
          // A paused install keeps the launch waiting until the player resumes it and it ends.
          while (deps.tools.store.getState().tasks[config.tool]?.stage === "paused" && recordOf(store.getState(), game).token === token) {
            await nextIdle(config.tool);
          }
        }
        if (recordOf(store.getState(), game).token !== token) return;
        if (!toolReady(config.tool, config.minToolVersion)) throw new Error("launch tool missing or too old");
        if (!(await folderValid(game, folder))) return void stopQuietly({ invalidFolder: true });
        if (await gameRunning(game, folder)) return void stopQuietly();
        if (!set(game, token, { stage: "idle" })) return;
        const started = await deps.tools.launch(config.tool, "play", { ...context, gameDir: folder });
        if (!started && deps.tools.store.getState().runs[config.tool]?.status !== "failed") throw new Error("launch tool did not start");
      });
      if (!ran) stopQuietly();
    } catch {
      set(game, token, { stage: deps.stoppingTools() ? "idle" : "failed" });
    } finally {
      hold.release?.();
    }
  }

  return { store, start };
}

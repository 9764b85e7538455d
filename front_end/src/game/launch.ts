import { createStore, type StoreApi } from "zustand/vanilla";

// Launching a game from its page, and watching whether it runs.

export type LaunchStatus = "idle" | "launching" | "failed";

export interface LaunchView {
  available: boolean;
  via: string | null;
  status: LaunchStatus;
  canOpenFolder: boolean;
  blockedByTask: boolean;
  gameRunning: boolean;
}

export type LaunchTarget = { kind: "folder"; installPath: string } | { kind: "lead"; leadId: string };

export interface LaunchInputs {
  /** The confident folder, its platform and whether its candidate carries a launch. */
  folder: { path: string; platform: string | null; canLaunch: boolean } | null;
  /** A lead of this region the back end can launch. */
  lead: { id: string; platform: string | null } | null;
  blockedByTask: boolean;
  gameRunning: boolean;
  status: LaunchStatus;
}

/** What the launch button shows, and what it would launch. */
export function launchView(inputs: LaunchInputs): { view: LaunchView; target: LaunchTarget | null } {
  let target: LaunchTarget | null = null;
  let via: string | null = null;
  if (inputs.folder?.canLaunch) {
    target = { kind: "folder", installPath: inputs.folder.path };
    via = inputs.folder.platform;
  } else if (inputs.lead) {
    target = { kind: "lead", leadId: inputs.lead.id };
    via = inputs.lead.platform;
  }
  return {
    view: {
      available: target !== null,
      via,
      status: inputs.status,
      canOpenFolder: inputs.folder !== null,
      blockedByTask: inputs.blockedByTask,
      gameRunning: inputs.gameRunning,
    },
    target,
  };
}

export type LaunchButton =
  | { kind: "hidden" }
  | { kind: "running" }
  | { kind: "launching" }
  | { kind: "launch"; disabled: boolean; tooltip: "busy" | "via" | null };

export function launchButton(view: LaunchView): LaunchButton {
  if (!view.available) return { kind: "hidden" };
  if (view.gameRunning) return { kind: "running" };
  if (view.status === "launching") return { kind: "launching" };
  return { kind: "launch", disabled: view.blockedByTask, tooltip: view.blockedByTask ? "busy" : view.via ? "via" : null };
}

export interface LaunchDeps {
  invoke: <T>(cmd: string, args: Record<string, unknown>) => Promise<T>;
  setTimer: (fn: () => void, ms: number) => unknown;
  /** Tells the tools automation first that the game launches (it holds tool updates meanwhile). */
  beginLaunch?: (gameKey: string) => void;
  /** Called before the launch (the tools list is refreshed; waits at most 3 s). */
  beforeLaunch?: () => Promise<void>;
  markUsed: () => void;
}

export const LAUNCH_SETTLE_MS = 3000;

export interface LaunchController {
  store: StoreApi<{ status: LaunchStatus; error: string | null }>;
  launch: (gameKey: string, target: LaunchTarget) => Promise<void>;
  dismissFailure: () => void;
}

/** A launch while one is running is ignored; success stays "launching" for 3 s; failure is "failed". */
export function createLaunchController(deps: LaunchDeps): LaunchController {
  const store = createStore<{ status: LaunchStatus; error: string | null }>()(() => ({ status: "idle", error: null }));
  return {
    store,
    launch: async (gameKey, target) => {
      if (store.getState().status === "launching") return;
      store.setState({ status: "launching", error: null });
      try {
        deps.beginLaunch?.(gameKey);
        if (deps.beforeLaunch) {
          await Promise.race([deps.beforeLaunch().catch(() => undefined), new Promise((resolve) => deps.setTimer(() => resolve(undefined), 3000))]);
        }
        if (target.kind === "folder") await deps.invoke("launch_game", { gameKey, installPath: target.installPath });
        else await deps.invoke("launch_game_lead", { gameKey, leadId: target.leadId });
        deps.markUsed();
        deps.setTimer(() => {
          if (store.getState().status === "launching") store.setState({ status: "idle" });
        }, LAUNCH_SETTLE_MS);
      } catch (error) {
        store.setState({ status: "failed", error: error instanceof Error ? error.message : typeof error === "string" ? error : JSON.stringify(error) });
      }
    },
    dismissFailure: () => {
      if (store.getState().status === "failed") store.setState({ status: "idle", error: null });
    },
  };
}

export const RUNNING_POLL_MS = 3000;

/**
 * Asks `game_running` at once and every 3 s while started; a failed call
 * counts as not running. `onStopped` hears each change from running to not
 * running (the voice pack drops its "game is running" error then).
 */
export function watchRunning(
  deps: Pick<LaunchDeps, "invoke" | "setTimer"> & { clearTimer: (h: unknown) => void },
  gameKey: string,
  installPath: string,
  onChange: (running: boolean) => void,
  onStopped?: () => void,
): () => void {
  let stopped = false;
  let timer: unknown = null;
  let last: boolean | null = null;
  const ask = async () => {
    timer = null;
    let running = false;
    try {
      running = (await deps.invoke<unknown>("game_running", { gameKey, installPath })) === true;
    } catch {
      running = false;
    }
    if (stopped) return;
    if (running !== last) {
      const gameStopped = last === true && !running;
      last = running;
      onChange(running);
      if (gameStopped) onStopped?.();
    }
    timer = deps.setTimer(() => void ask(), RUNNING_POLL_MS);
  };
  void ask();
  return () => {
    stopped = true;
    if (timer !== null) deps.clearTimer(timer);
  };
}

export type RuntimeState = "placed" | "waiting" | "repairing" | "adapting" | "blocked" | "failed";
export interface RuntimeRecord {
  state: RuntimeState;
  detail: { reason?: string; message?: string; osCode?: number } | null;
}

const RUNTIME_STATES: readonly string[] = ["placed", "waiting", "repairing", "adapting", "blocked", "failed"];

/** A runtime record from `runtime_status` or "game-runtime-state"; null when it is not one. */
export function readRuntimeRecord(raw: unknown): RuntimeRecord | null {
  if (typeof raw !== "object" || raw === null) return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.state !== "string" || !RUNTIME_STATES.includes(r.state)) return null;
  const d = typeof r.detail === "object" && r.detail !== null ? (r.detail as Record<string, unknown>) : null;
  return {
    state: r.state as RuntimeState,
    detail: d
      ? {
          ...(typeof d.reason === "string" ? { reason: d.reason } : {}),
          ...(typeof d.message === "string" ? { message: d.message } : {}),
          ...(typeof d.osCode === "number" ? { osCode: d.osCode } : {}),
        }
      : null,
  };
}

import { createStore, type StoreApi } from "zustand/vanilla";

// The quit flow the tray's quit item and the installer start: ask the back
// end whether anything is busy or running, show the quit dialog when it
// is, and quit at once otherwise.

export interface QuitState {
  open: boolean;
  names: string[];
  waitingTools: string[];
  quitting: boolean;
  checking: boolean;
  nativeBusy: boolean;
}

export interface QuitStatus {
  busy?: boolean;
  runtimeWorkBusy?: boolean;
  runningTools?: string[];
}

export interface QuitDeps {
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  /** Whether a game operation holds the game task lock right now. */
  gameTaskLockHeld: () => boolean;
  setAutomationSuspended: (suspended: boolean) => void;
  toastStateFailed: () => void;
}

export interface QuitFlow {
  store: StoreApi<QuitState>;
  /** "tray://quit-requested". */
  requestQuit: () => Promise<void>;
  /**
   * The dialog's confirm button; false when the quit did not start. The
   * back end is asked again first: work it began after the dialog opened
   * refuses the quit as the dialog's own busy state would.
   */
  quit: () => Promise<boolean>;
  cancel: () => void;
  /** "lifecycle-installers-waiting" with `update` false. */
  installersWaiting: (tools: string[]) => void;
  isBusy: () => boolean;
}

function statusNeedsDialog(status: QuitStatus, lockHeld: boolean): { needed: boolean; busy: boolean; names: string[] } {
  const busy = status.runtimeWorkBusy ?? status.busy ?? false;
  const names = Array.isArray(status.runningTools) ? status.runningTools.filter((n) => typeof n === "string") : [];
  return { needed: lockHeld || busy === true || names.length > 0, busy: busy === true, names };
}

export function createQuitFlow(deps: QuitDeps): QuitFlow {
  const store = createStore<QuitState>()(() => ({
    open: false,
    names: [],
    waitingTools: [],
    quitting: false,
    checking: false,
    nativeBusy: false,
  }));
  let running = false;

  function refusedAsBusy(): boolean {
    if (!deps.gameTaskLockHeld() && !store.getState().nativeBusy) return false;
    store.setState({ open: false });
    return true;
  }

  async function confirm(): Promise<boolean> {
    const state = store.getState();
    if (running || state.quitting || refusedAsBusy()) return false;
    running = true;
    let status: QuitStatus;
    try {
      status = (await deps.invoke<QuitStatus>("quit_status")) ?? {};
    } catch {
      deps.toastStateFailed();
      return false;
    } finally {
      running = false;
    }
    const now = statusNeedsDialog(status, deps.gameTaskLockHeld());
    if (now.busy || deps.gameTaskLockHeld()) {
      // The dialog stays, showing the busy state the back end reports.
      store.setState({ nativeBusy: now.busy, names: now.names });
      return false;
    }
    return quit();
  }

  async function quit(): Promise<boolean> {
    const state = store.getState();
    if (running || state.quitting) return false;
    if (deps.gameTaskLockHeld() || state.nativeBusy) {
      store.setState({ open: false });
      return false;
    }
    running = true;
    store.setState({ quitting: true });
    deps.setAutomationSuspended(true);
    try {
      await deps.invoke("quit_app");
      return true;
    } catch {
      store.setState({ quitting: false });
      deps.setAutomationSuspended(false);
      return false;
    } finally {
      running = false;
    }
  }

  async function openFrom(status: QuitStatus): Promise<boolean> {
    const { needed, busy, names } = statusNeedsDialog(status, deps.gameTaskLockHeld());
    if (!needed) return false;
    store.setState({ open: true, names, nativeBusy: busy, waitingTools: [] });
    await deps.invoke("show_main_window").catch(() => undefined);
    return true;
  }

  async function requestQuit(): Promise<void> {
    const state = store.getState();
    if (state.checking || state.quitting) return;
    store.setState({ checking: true, nativeBusy: false });
    try {
      const status = await deps.invoke<QuitStatus>("quit_status");
      if (await openFrom(status ?? {})) return;
      if (await quit()) return;
      const again = await deps.invoke<QuitStatus>("quit_status");
      if (await openFrom(again ?? {})) return;
      throw new Error("quit did not start");
    } catch {
      await deps.invoke("show_main_window").catch(() => undefined);
      deps.toastStateFailed();
    } finally {
      store.setState({ checking: false });
    }
  }

  return {
    store,
    requestQuit,
    quit: confirm,
    cancel: () => {
      if (!store.getState().quitting) store.setState({ open: false });
    },
    installersWaiting: (tools) => {
      store.setState({ open: true, waitingTools: tools, quitting: true });
      void deps.invoke("show_main_window").catch(() => undefined);
    },
    isBusy: () => deps.gameTaskLockHeld() || store.getState().nativeBusy,
  };
}

// The sign-in wait of block actions that need a signed-in player
// ("account.login", downloads before sign-in, tools after "not_logged_in"),
// and the "account.login" action itself.
//
// The wait ends with the local player's user id once someone is signed in
// and the sign-in dialog is closed. It opens the dialog itself (at once for
// an anonymous session, after 10 seconds while the session is still being
// checked), and fails with a block error when the player closes the dialog
// it opened, when the account service is offline, when a dialog of someone
// else is already open, or when the page went away. Waits started while one
// runs share it. After the wait the pre-command hook runs, and a page that
// went away or another user signed in by then is refused.
import type { SignInState, SignInStore } from "../auth/signInStore";
import { BlockActionError } from "./bridgeHost";

export const SIGN_IN_SETTLE_MS = 10_000;

/** The local player of the sign-in store: a positive user id, or null. */
export function localPlayerOf(state: SignInState): number | null {
  if (state.sessionStatus !== "authenticated" && state.sessionStatus !== "offline") return null;
  if (!state.isAuthenticated) return null;
  const id = state.user?.id;
  return typeof id === "number" && Number.isSafeInteger(id) && id > 0 ? id : null;
}

export interface SignInWaitDeps {
  store: SignInStore;
  /** The browser's online flag. */
  online: () => boolean;
  /** True once the page this wait serves is gone (torn down or replaced). */
  pageGone: () => boolean;
  /** Called whenever the page may have gone, so a running wait re-checks. */
  onPageChange: (listener: () => void) => () => void;
  onNetworkChange: (listener: () => void) => () => void;
  beforeAccountCommand: () => Promise<void>;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
}

const offlineError = () => new BlockActionError("offline", "The account service is offline");
const busyError = () => new BlockActionError("busy", "Sign-in is already open");
const goneError = () => new BlockActionError("unavailable", "The block is unavailable");

export interface SignInWait {
  /** The signed-in user id, or a block error. */
  wait: () => Promise<number>;
  running: () => boolean;
}

export function createSignInWait(deps: SignInWaitDeps): SignInWait {
  let shared: Promise<number> | null = null;
  const isOffline = (state: SignInState) => !deps.online() || state.sessionStatus === "offline";

  function untilSignedIn(): Promise<number> {
    return new Promise<number>((resolve, reject) => {
      let settled = false;
      let openedHere = false;
      const stops: Array<() => void> = [];
      let timer: unknown = null;
      const finish = (outcome: { id: number } | { error: BlockActionError }) => {
        if (settled) return;
        settled = true;
        stops.forEach((stop) => stop());
        if (timer !== null) deps.clearTimer(timer);
        if ("id" in outcome) resolve(outcome.id);
        else reject(outcome.error);
      };
      const open = () => {
        openedHere = true;
        deps.store.getState().setSigninModalVisible(true);
      };
      const look = () => {
        if (settled) return;
        if (deps.pageGone()) return finish({ error: goneError() });
        const state = deps.store.getState();
        const player = localPlayerOf(state);
        if (player !== null && !state.signinModalVisible) return finish({ id: player });
        if (player === null && isOffline(state)) return finish({ error: offlineError() });
        if (openedHere && !state.signinModalVisible && player === null) {
          return finish({ error: new BlockActionError("cancelled", "The player dismissed sign-in") });
        }
        if (!openedHere && !state.signinModalVisible && state.sessionStatus === "anonymous") open();
      };
      const settle = () => {
        timer = null;
        if (settled) return;
        const state = deps.store.getState();
        if (isOffline(state)) return finish({ error: offlineError() });
        if (state.signinModalVisible && !openedHere) return finish({ error: busyError() });
        if (!openedHere) open();
      };

      // At once: a player signed in with the dialog closed, or refusals.
      if (deps.pageGone()) return finish({ error: goneError() });
      const first = deps.store.getState();
      const player = localPlayerOf(first);
      if (player !== null && !first.signinModalVisible) return finish({ id: player });
      if (isOffline(first)) return finish({ error: offlineError() });
      if (first.signinModalVisible) return finish({ error: busyError() });

      stops.push(deps.store.subscribe(look));
      stops.push(deps.onNetworkChange(look));
      stops.push(deps.onPageChange(look));
      timer = deps.setTimer(settle, SIGN_IN_SETTLE_MS);
      look();
    });
  }

  async function run(): Promise<number> {
    const id = await untilSignedIn();
    await deps.beforeAccountCommand();
    if (deps.pageGone() || localPlayerOf(deps.store.getState()) !== id) {
      throw new BlockActionError("unavailable", "The block account is no longer current");
    }
    return id;
  }

  return {
    wait: () => {
      if (deps.pageGone()) return Promise.reject(goneError());
      if (!shared) {
        shared = run().finally(() => {
          shared = null;
        });
      }
      return shared;
    },
    running: () => shared !== null,
  };
}

export interface AccountLoginDeps {
  signInWait: SignInWait;
  /** The page's account view now. */
  view: () => { state: "signedin" | "signedout" | "checking"; playerKey: string | null; accountRevision: number };
  online: () => boolean;
  store: SignInStore;
  /** A refresh of the block account context, when the page has one. */
  refreshContext?: () => Promise<void>;
}

/** The "account.login" action. */
export function createAccountLogin(deps: AccountLoginDeps) {
  let loginRunning = false;
  return async (args: unknown) => {
    if (typeof args !== "object" || args === null || Array.isArray(args) || Object.keys(args).length > 0) {
      throw new BlockActionError("invalid_params", "Unexpected or missing field");
    }
    if (loginRunning || deps.signInWait.running()) throw busyError();
    if (deps.view().state === "signedin") return deps.view();
    if (!deps.online() || deps.store.getState().sessionStatus === "offline") throw offlineError();
    loginRunning = true;
    try {
      await deps.signInWait.wait();
      if (deps.refreshContext && deps.view().state !== "signedin") await deps.refreshContext();
      const view = deps.view();
      if (view.state !== "signedin") throw new BlockActionError("unavailable", "The player key is unavailable");
      return view;
    } finally {
      loginRunning = false;
    }
  };
}

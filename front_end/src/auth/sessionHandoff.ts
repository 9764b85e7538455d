import type { SignInState } from "./signInStore";
import type { WirePayload } from "../ipc/wireForms";

// The session hand-off: the back end holds the current sign-in (for the
// account link, cloud saves and feedback) because the page publishes it
// with `auth_set_session` after every change of the sign-in or the token.
// Publishing is strictly serial and sends only the newest reading. A
// renewed token the back end got from the API comes back through the event
// "auth://token-rotation" and `auth_take_rotation`, and is taken only while
// the published session is still the one it was renewed for.

export interface PublishedSession {
  session: { accountId: number; accessToken: string } | null;
  stamp: { loginInstance: string | null; tokenGeneration: number };
}

export type RotationEvent = WirePayload<"auth://token-rotation">;

export interface HandoffDeps {
  invoke: <T>(cmd: string, args: Record<string, unknown>) => Promise<T>;
  /** Subscribes to a back-end event; resolves once the listener is in place. */
  listen: <T>(event: string, handler: (payload: T) => void) => Promise<() => void>;
  registerBeforeAccountCommand: (hook: () => Promise<void>) => () => void;
  api: {
    getStoredToken: () => string | null;
    getTokenGeneration: () => number;
    tokenBelongsTo: (accountId: number) => boolean;
    storeToken: (value: string) => boolean;
    subscribeToken: (listener: () => void) => () => void;
  };
  store: { getState: () => SignInState; subscribe: (listener: () => void) => () => void };
  uuid: () => string;
}

const CONTROL_OR_SPACE = /[\s\u0000-\u001f\u007f-\u009f]/u;

/** Whether a renewed value is a token with its expiry ("token/expiry"). */
export function isRotationValue(value: unknown): value is string {
  if (typeof value !== "string") return false;
  const slash = value.lastIndexOf("/");
  if (slash < 1 || slash > 16384) return false;
  if (CONTROL_OR_SPACE.test(value.slice(0, slash))) return false;
  return /^[0-9]{1,16}$/.test(value.slice(slash + 1));
}

export interface SessionHandoff {
  /** Publishes the newest reading (queued behind any publication in flight). */
  publish: () => Promise<void>;
  /** Settles once every publication so far has been answered. */
  settled: () => Promise<void>;
  /** The last published session and the revision the back end answered. */
  published: () => { value: PublishedSession; revision: number } | null;
  stop: () => void;
}

export function startSessionHandoff(deps: HandoffDeps): { handoff: SessionHandoff; ready: Promise<void> } {
  let lastSeenAccount: number | null = null;
  let loginInstance: string | null = null;
  let last: { value: PublishedSession; revision: number } | null = null;
  let chain: Promise<void> = Promise.resolve();
  let stopped = false;
  const cleanups: Array<() => void> = [];

  function read(): PublishedSession | undefined {
    const state = deps.store.getState();
    const token = deps.api.getStoredToken();
    const id = state.user?.id;
    const counted =
      (state.sessionStatus === "authenticated" || state.sessionStatus === "offline") &&
      state.isAuthenticated &&
      typeof id === "number" &&
      Number.isSafeInteger(id) &&
      id > 0 &&
      token !== null;
    const account = counted ? id! : null;
    if (account !== lastSeenAccount) {
      lastSeenAccount = account;
      loginInstance = account === null ? null : deps.uuid();
    }
    if (account !== null && !deps.api.tokenBelongsTo(account)) return undefined;
    const stamp = { loginInstance: account === null ? null : loginInstance, tokenGeneration: deps.api.getTokenGeneration() };
    return { session: account === null ? null : { accountId: account, accessToken: token! }, stamp };
  }

  function samePublication(a: PublishedSession, b: PublishedSession): boolean {
    return (
      (a.session?.accountId ?? null) === (b.session?.accountId ?? null) &&
      a.stamp.loginInstance === b.stamp.loginInstance &&
      a.stamp.tokenGeneration === b.stamp.tokenGeneration
    );
  }

  async function sendNewest(): Promise<void> {
    if (stopped) return;
    const value = read();
    if (!value) return;
    if (last && samePublication(last.value, value)) return;
    try {
      const revision = await deps.invoke<number>("auth_set_session", { session: value.session, stamp: value.stamp });
      if (typeof revision === "number") last = { value, revision };
    } catch {
      // The next change publishes again.
    }
  }

  function publish(): Promise<void> {
    chain = chain.then(sendNewest);
    return chain;
  }

  // Whether a rotation still belongs to what was published and is current.
  function rotationHolds(event: RotationEvent): boolean {
    if (!last || last.revision !== event.revision) return false;
    if (last.value.session?.accountId !== event.accountId) return false;
    const now = read();
    if (!now || now.session?.accountId !== event.accountId) return false;
    return now.stamp.loginInstance === last.value.stamp.loginInstance && now.stamp.tokenGeneration === last.value.stamp.tokenGeneration;
  }

  async function onRotation(event: RotationEvent): Promise<void> {
    if (typeof event?.revision !== "number" || typeof event?.accountId !== "number") return;
    await chain;
    if (stopped || !rotationHolds(event)) return;
    let value: unknown;
    try {
      value = await deps.invoke<unknown>("auth_take_rotation", { revision: event.revision, accountId: event.accountId });
    } catch {
      return;
    }
    if (stopped || !rotationHolds(event) || !isRotationValue(value)) return;
    deps.api.storeToken(value);
  }

  const ready = (async () => {
    const unlisten = await deps.listen<RotationEvent>("auth://token-rotation", (payload) => void onRotation(payload));
    cleanups.push(unlisten);
    if (stopped) return unlisten();
    cleanups.push(deps.store.subscribe(() => void publish()));
    cleanups.push(deps.api.subscribeToken(() => void publish()));
    cleanups.push(
      deps.registerBeforeAccountCommand(async () => {
        await publish();
        await chain;
      }),
    );
    await publish();
  })();

  const handoff: SessionHandoff = {
    publish,
    settled: () => chain,
    published: () => last,
    stop: () => {
      stopped = true;
      for (const cleanup of cleanups.splice(0)) cleanup();
    },
  };
  return { handoff, ready };
}

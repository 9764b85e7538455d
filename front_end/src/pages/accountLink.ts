import { createStore, type StoreApi } from "zustand/vanilla";
import type { WireAnswer } from "../ipc/wireForms";

// The Path of Exile account link as the page shows it. The back end owns the
// link (it runs the authorisation in the system browser and pushes every
// change as "account-link://poe-state"); this controller reads the state,
// applies the pushed views of the signed-in account only, runs the four
// actions and keeps the last failure with its retry time. A back end that
// cannot answer leaves the card unreadable with its reload button: nothing
// is shown as linked that the back end did not say is linked.
//
// When the maker's service refused the program's sign-in to the link
// ("CREDENTIAL_INVALID" with the session revision it was made under), the
// sign-in is re-checked silently once per revision; an expired sign-in is
// told once per revision, any other outcome keeps the failure on show.

export type LinkAction = "connect" | "reconnect" | "cancel" | "unlink";

export interface LinkView {
  accountId: string | null;
  state: string;
  authorization: string | null;
  accountName: string | null;
  boundAt: string | null;
  refreshExpiresAt: string | null;
  lastError: string | null;
  retryAt: string | null;
  /** The back end's session revision a credential failure was recorded under. */
  authRevision: number | null;
}

/** The result of a silent re-check of the program's sign-in. */
export type AuthOutcome = "valid" | "invalid" | "expired" | "unavailable";

export interface Failure {
  code: string;
  /** Milliseconds since the epoch, or null. */
  retryAt: number | null;
}

export interface LinkState {
  started: boolean;
  reading: boolean;
  view: LinkView | null;
  failure: Failure | null;
  busy: LinkAction | null;
  confirming: boolean;
  unbound: boolean;
  pendingSince: number | null;
  authOutcome: AuthOutcome | null;
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

/** A link view from a status answer or an event; null when it is not one. */
export function readLinkView(answer: unknown): LinkView | null {
  if (!isRecord(answer) || typeof answer.state !== "string") return null;
  // Only the keys the back end writes, each still checked for its type.
  const raw: Partial<Record<keyof WireAnswer<"account_link_poe_status">, unknown>> = answer;
  const account = raw.accountId;
  return {
    accountId: typeof account === "number" ? String(account) : text(account),
    state: answer.state,
    authorization: text(raw.authorization),
    accountName: text(raw.accountName),
    boundAt: text(raw.boundAt),
    refreshExpiresAt: text(raw.refreshExpiresAt),
    lastError: text(raw.lastError),
    retryAt: text(raw.retryAt),
    authRevision: typeof raw.authRevision === "number" && Number.isSafeInteger(raw.authRevision) ? raw.authRevision : null,
  };
}

/** The failure record of a failed command: its code (default "INTERNAL") and the time it may be retried. */
export function failureOf(error: unknown, now: number): Failure {
  const code = isRecord(error) && typeof error.code === "string" && error.code !== "" ? error.code : "INTERNAL";
  const seconds = isRecord(error) ? error.retrySeconds : undefined;
  const retryAt = typeof seconds === "number" && Number.isFinite(seconds) && seconds >= 0 ? now + seconds * 1000 : null;
  return { code, retryAt: retryAt !== null && Number.isFinite(retryAt) ? retryAt : null };
}

export interface LinkDeps {
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  subscribe: (event: string, handler: (payload: unknown) => void) => () => void;
  /** The signed-in program account, or null. */
  identity: () => string | null;
  withSignIn: (action: () => Promise<void>) => Promise<boolean>;
  now: () => number;
  onConnected: () => void;
  /**
   * Re-checks the sign-in silently for a credential failure recorded under
   * `revision`; null when the check does not apply (the back end's record
   * names another account or revision, or the sign-in moved meanwhile).
   */
  recheckCredential: (revision: number) => Promise<AuthOutcome | null>;
  /** Tells the user that the sign-in has expired ("link.err.signIn"). */
  onSignInExpired: () => void;
}

export interface LinkController {
  store: StoreApi<LinkState>;
  start: () => () => void;
  reload: () => Promise<void>;
  run: (action: LinkAction) => Promise<void>;
  confirm: (open: boolean) => void;
  clearPage: () => void;
  authChecked: (outcome: AuthOutcome, revision: number) => void;
}

const COMMANDS: Record<LinkAction, string> = {
  connect: "account_link_poe_connect",
  reconnect: "account_link_poe_reconnect",
  cancel: "account_link_poe_cancel",
  unlink: "account_link_poe_unlink",
};

const INITIAL: LinkState = {
  started: false,
  reading: false,
  view: null,
  failure: null,
  busy: null,
  confirming: false,
  unbound: false,
  pendingSince: null,
  authOutcome: null,
};

export function createLinkController(deps: LinkDeps): LinkController {
  const store = createStore<LinkState>()(() => INITIAL);
  let users = 0;
  let stopEvents: (() => void) | null = null;
  let reading: Promise<void> | null = null;
  let generation = 0;
  let eventsSeen = 0;
  // An unlink the back end accepted: the next view without a link is its result.
  let unlinkSent = false;
  // Revisions whose credential failure was re-checked, and told as expired.
  const rechecked = new Set<number>();
  const toldExpired = new Set<number>();

  function authChecked(outcome: AuthOutcome, revision: number): void {
    if (!store.getState().started) return;
    const recorded: AuthOutcome = outcome === "invalid" ? "expired" : outcome;
    const next: Partial<LinkState> = { authOutcome: recorded };
    if (recorded !== "expired") next.failure = { code: "CREDENTIAL_INVALID", retryAt: null };
    store.setState(next);
    if (recorded === "expired" && !toldExpired.has(revision)) {
      toldExpired.add(revision);
      deps.onSignInExpired();
    }
  }

  function recheck(view: LinkView): void {
    const revision = view.authRevision;
    if (view.lastError !== "CREDENTIAL_INVALID" || revision === null || rechecked.has(revision)) return;
    rechecked.add(revision);
    void deps.recheckCredential(revision).then(
      (outcome) => {
        if (outcome !== null) authChecked(outcome, revision);
      },
      () => undefined,
    );
  }

  function apply(view: LinkView, fromEvent: boolean): void {
    const id = deps.identity();
    if (!store.getState().started || id === null || (view.accountId !== null && view.accountId !== id)) return;
    const before = store.getState();
    const failure: Failure | null = view.lastError ? { code: view.lastError, retryAt: view.retryAt ? Date.parse(view.retryAt) || null : null } : null;
    const pending = view.authorization === "pending";
    const keepFailure = !fromEvent && before.authOutcome !== null && before.authOutcome !== "expired";
    const next: Partial<LinkState> = {
      view,
      reading: false,
      failure: keepFailure ? before.failure : failure,
      pendingSince: pending ? (before.view?.authorization === "pending" && before.pendingSince !== null ? before.pendingSince : deps.now()) : null,
    };
    if (fromEvent) {
      next.busy = null;
      if (view.lastError !== "CREDENTIAL_INVALID") next.authOutcome = null;
      if (unlinkSent || before.unbound) next.unbound = view.state === "none" && !view.lastError;
      unlinkSent = false;
      if (view.authorization === "done" && before.view?.authorization !== "done") deps.onConnected();
    }
    store.setState(next);
  }

  function reload(): Promise<void> {
    generation += 1;
    const mine = generation;
    const id = deps.identity();
    const keep = store.getState();
    store.setState({ ...INITIAL, started: keep.started, pendingSince: keep.pendingSince, reading: id !== null });
    if (id === null || !keep.started) return Promise.resolve();
    const seen = eventsSeen;
    reading = deps
      .invoke<unknown>("account_link_poe_status")
      .then(
        (answer) => {
          if (mine !== generation || eventsSeen !== seen) return;
          const view = readLinkView(answer);
          if (view) {
            apply(view, false);
            if (store.getState().view === view) recheck(view);
          } else store.setState({ reading: false, failure: { code: "INTERNAL", retryAt: null } });
        },
        (error) => {
          if (mine !== generation) return;
          store.setState({ reading: false, failure: failureOf(error, deps.now()) });
        },
      )
      .finally(() => {
        if (mine === generation) reading = null;
      });
    return reading;
  }

  async function run(action: LinkAction): Promise<void> {
    const s = store.getState();
    if (!s.started || s.busy || waitRunning(s, deps.now())) return;
    if (action === "connect" || action === "reconnect") store.setState({ unbound: false });
    const body = async () => {
      if (reading) await reading;
      if (store.getState().busy) return;
      const seen = eventsSeen;
      store.setState({ busy: action, failure: null, confirming: false, authOutcome: null });
      try {
        const answer = await deps.invoke<unknown>(COMMANDS[action]);
        unlinkSent = action === "unlink";
        const view = readLinkView(answer);
        if (view && eventsSeen === seen) apply(view, false);
        if (action === "cancel" || !view) store.setState({ busy: null });
      } catch (error) {
        store.setState({ busy: null, failure: failureOf(error, deps.now()) });
      }
    };
    if (action === "cancel") await body();
    else await deps.withSignIn(body);
  }

  return {
    store,
    start: () => {
      users += 1;
      if (users === 1) {
        store.setState({ started: true });
        stopEvents = deps.subscribe("account-link://poe-state", (payload) => {
          const view = readLinkView(payload);
          const id = deps.identity();
          if (!view || id === null || (view.accountId !== null && view.accountId !== id)) return;
          eventsSeen += 1;
          apply(view, true);
          if (store.getState().view === view) recheck(view);
        });
        void reload();
      }
      return () => {
        users -= 1;
        if (users === 0) {
          stopEvents?.();
          stopEvents = null;
          generation += 1;
          store.setState(INITIAL);
        }
      };
    },
    reload,
    run,
    confirm: (open) => store.setState({ confirming: open }),
    clearPage: () => store.setState({ unbound: false, confirming: false }),
    authChecked,
  };
}

/** A retry wait runs while a rate-limit failure's retry time lies ahead. */
export function waitRunning(state: Pick<LinkState, "failure">, now: number): boolean {
  const f = state.failure;
  return f !== null && (f.code === "RATE_LIMITED" || f.code === "UPSTREAM_RATE_LIMITED") && f.retryAt !== null && f.retryAt > now;
}

const SILENT = new Set(["DISABLED", "NOT_BOUND", "SIGNED_OUT", "BLOB_TOO_LARGE"]);
const BY_CODE: Record<string, string> = {
  INVALID_REQUEST: "link.err.invalid",
  AUTHORIZATION_NOT_FOUND: "link.err.requestGone",
  REAUTH_REQUIRED: "link.poe.reauth",
  UPSTREAM_REJECTED: "link.poe.err.rejected",
  UPSTREAM_UNAVAILABLE: "link.poe.err.upstreamDown",
  OFFLINE: "err.network",
  // The machine's keyring refused (locked at start, say): no server is at fault.
  CREDENTIAL_STORE: "link.err.credentialStore",
};
const RESULTS: Record<string, string> = { denied: "link.poe.denied", expired: "link.poe.expired", failed: "link.poe.failed" };
const DAY_MS = 86_400_000;

export interface LinkModel {
  action: "connect" | "reconnect";
  connected: boolean;
  waiting: boolean;
  slow: boolean;
  highlight: { key: string; params?: Record<string, unknown> } | null;
  error: { key: string; params?: Record<string, unknown> } | null;
  result: string | null;
  disabled: boolean;
}

/** Whole minutes and seconds of a wait, as the page writes it. */
export function waitText(ms: number): { key: string; params: Record<string, unknown> } {
  const total = Math.max(0, Math.ceil(ms / 1000));
  return total >= 60 ? { key: "link.wait.minutes", params: { m: Math.floor(total / 60), s: total % 60 } } : { key: "link.wait.seconds", params: { s: total } };
}

/** What the page and the card show for a state at a moment. */
export function linkModel(state: LinkState, signedIn: boolean, now: number, formatWait: (ms: number) => string): LinkModel {
  const view = state.view;
  const waiting = signedIn && view?.authorization === "pending";
  let highlight: LinkModel["highlight"] = null;
  if (view?.state === "reauthRequired") highlight = { key: "link.poe.reauth" };
  else if (view?.state === "bound" && view.refreshExpiresAt) {
    const at = Date.parse(view.refreshExpiresAt);
    if (Number.isFinite(at) && at - now < 7 * DAY_MS) {
      const sameDay = new Date(at).toDateString() === new Date(now).toDateString();
      highlight = sameDay ? { key: "link.poe.expiringToday" } : { key: "link.poe.expiringDays", params: { n: Math.max(1, Math.ceil((at - now) / DAY_MS)) } };
    }
  }
  let error: LinkModel["error"] = null;
  const f = state.failure;
  if (f && !SILENT.has(f.code)) {
    if (f.code === "CREDENTIAL_INVALID") {
      // Silent until the re-check has run, and after it found the sign-in expired (the toast tells it).
      if (state.authOutcome !== null && state.authOutcome !== "expired") error = { key: "err.serverTemporary" };
    } else if (f.code === "RATE_LIMITED" || f.code === "UPSTREAM_RATE_LIMITED") {
      if (f.retryAt === null) error = { key: "err.serverTemporary" };
      else if (f.retryAt > now) error = { key: f.code === "RATE_LIMITED" ? "link.err.rateLimited" : "link.poe.err.upstreamLimited", params: { time: formatWait(f.retryAt - now) } };
    } else {
      error = { key: BY_CODE[f.code] ?? "err.serverTemporary" };
    }
  }
  return {
    action: view && view.state !== "none" ? "reconnect" : "connect",
    connected: signedIn && (view?.state === "bound" || view?.state === "pending"),
    waiting,
    slow: waiting && state.pendingSince !== null && now - state.pendingSince >= 60_000,
    highlight,
    error,
    result: view?.authorization ? (RESULTS[view.authorization] ?? null) : null,
    disabled: state.busy !== null || waitRunning(state, now),
  };
}

/** Whether the page offers linking a Steam account: only for the answer exactly true. */
export function steamLinkOffered(answer: unknown): boolean {
  return answer === true;
}

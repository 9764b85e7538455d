// The block account context of a signed, live block page: the opaque
// player key and the staged-rollout cohort of the signed-in player, fetched
// from the maker's API service and handed to the back end with
// `block_host_account`, so the back end's block hosts and the page agree on
// who plays and which rollout applies.
//
// The source follows the local player (the sign-in store) for sign-in and
// sign-out and keeps one context at a time. What it promises:
// - one refresh runs at a time; a refresh asked for while one runs starts
//   after it, and all callers asking meanwhile share that next run;
// - a context is only taken when the back end's stamp still names the same
//   user and login instance before and after the fetch, the answer is this
//   game's with a well-formed player key, and the back end accepted it;
// - a failed fetch keeps the held context: only another login instance or
//   another local player drops it;
// - a 429 or 503 holds every fetch back (also forced ones) for the time the
//   service asked for;
// - with a held rollout a refresh is scheduled before the rollout expires,
//   never sooner than 10 seconds after the last fetch began;
// - a stamp that does not yet name the local player (the session hand-off
//   still under way) is read once more after the hand-off settled, and a
//   page still without a context when its mount is noted refreshes then:
//   a refresh that comes too early never leaves the page "checking";
// - a refused token (401) leads to at most one silent sign-in per token
//   generation, as a recheck that takes a renewed token only while the
//   same user and login are current.
import type { QueryParams, RequestOptions } from "../api/client";

export type AccountState = "signedin" | "signedout" | "checking";
export type AccountReason = "signedin" | "signedout" | "switched";

export interface AccountView {
  state: AccountState;
  playerKey: string | null;
  accountRevision: number;
}

/** The local player the context follows: its user id, its view, and its changes. */
export interface LocalPlayerSource {
  userId: () => number | null;
  view: () => AccountView;
  onChange: (listener: (reason: string) => void) => () => void;
}

export interface SelectionStamp {
  seq: number;
  channel: string;
}

export interface AccountStamp {
  account: number | null;
  login: number | null;
  selection: SelectionStamp | null;
  synthetic: boolean;
}

export interface ContextRollout {
  seq: number;
  channel: string;
  cohortIds: string[];
  expiresAt: string;
}

export interface BlockAccountContextDeps {
  game: string;
  local: LocalPlayerSource;
  invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
  api: {
    get: <T = unknown>(path: string, query?: QueryParams, options?: RequestOptions) => Promise<T>;
    getTokenGeneration: () => number;
  };
  /**
   * The front end's silent sign-in, after the service refused the token. A
   * recheck: a renewed token is taken only while `ifCurrent` holds.
   */
  silentLogin: (recheck: { ifCurrent: () => boolean }) => Promise<unknown>;
  beforeAccountCommand: () => Promise<void>;
  online: () => boolean;
  onNetworkChange: (listener: () => void) => () => void;
  now: () => number;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
}

export const CONTEXT_FETCH_LIMIT_MS = 10_000;
export const CONTEXT_REFRESH_LEAD_MS = 30_000;
export const CONTEXT_MIN_INTERVAL_MS = 10_000;

const PLAYER_KEY = /^gpk1_[A-Za-z0-9_-]{43}$/;
const RFC3339 = /^\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The time a "Retry-After" header asks for, in milliseconds; unreadable or negative counts as 0. */
export function retryAfterMs(retryAfter: string | null, responseDate: string | null): number {
  if (retryAfter === null) return 0;
  const text = retryAfter.trim();
  if (/^\d+$/.test(text)) return Number(text) * 1000;
  const until = Date.parse(text);
  const at = responseDate === null ? NaN : Date.parse(responseDate);
  if (Number.isNaN(until) || Number.isNaN(at)) return 0;
  return Math.max(0, until - at);
}

/** The rollout of a fetched context when it belongs to the stamp's selection and is well formed. */
export function fittingRollout(value: unknown, selection: SelectionStamp): ContextRollout | null {
  if (!isRecord(value) || value.state !== "known") return null;
  if (value.seq !== selection.seq || value.channel !== selection.channel) return null;
  const { cohortIds, expiresAt } = value;
  if (!Array.isArray(cohortIds) || !cohortIds.every((id) => typeof id === "string")) return null;
  if (typeof expiresAt !== "string" || !RFC3339.test(expiresAt) || Number.isNaN(Date.parse(expiresAt))) return null;
  return { seq: selection.seq, channel: selection.channel, cohortIds: [...(cohortIds as string[])], expiresAt };
}

function readStamp(value: unknown): AccountStamp | null {
  if (!isRecord(value)) return null;
  const selection = isRecord(value.selection) && typeof value.selection.seq === "number" && typeof value.selection.channel === "string"
    ? { seq: value.selection.seq, channel: value.selection.channel }
    : null;
  return {
    account: typeof value.account === "number" ? value.account : null,
    login: typeof value.login === "number" ? value.login : null,
    selection,
    synthetic: value.synthetic === true,
  };
}

function reasonOf(before: string | null, after: string | null): AccountReason {
  if (before === null) return "signedin";
  if (after === null) return "signedout";
  return "switched";
}

export interface BlockAccountContext {
  view: () => AccountView;
  /** Changes of the player key, with their reason. */
  subscribe: (listener: (view: AccountView & { reason: AccountReason }) => void) => () => void;
  refresh: (force: boolean) => Promise<void>;
  /** The permit's release seq, as the frame host sees it on mount and on each current check. */
  notePermitSeq: (seq: number) => void;
  stop: () => void;
}

export function createBlockAccountContext(deps: BlockAccountContextDeps): BlockAccountContext {
  const { game, local } = deps;
  let stopped = false;
  let held: { playerKey: string; rollout: ContextRollout | null } | null = null;
  let revision = 0;
  // undefined: no login instance seen yet.
  let rememberedLogin: number | null | undefined = undefined;
  let lastStampText: string | null = null;
  let backoffUntil = 0;
  let lastFetchStart = 0;
  let selectionSeq: number | null = null;
  let unauthorizedGeneration: number | null = null;
  let permitNoted = false;
  let timer: unknown = null;
  let running: Promise<void> | null = null;
  let next: { promise: Promise<void>; force: boolean } | null = null;
  let fetchAbort: AbortController | null = null;
  const listeners = new Set<(view: AccountView & { reason: AccountReason }) => void>();

  const view = (): AccountView => {
    if (held) return { state: "signedin", playerKey: held.playerKey, accountRevision: revision };
    return { state: local.view().state === "signedout" ? "signedout" : "checking", playerKey: null, accountRevision: revision };
  };

  function hold(next: { playerKey: string; rollout: ContextRollout | null } | null) {
    const before = held?.playerKey ?? null;
    held = next;
    const after = held?.playerKey ?? null;
    if (before === after) return;
    revision += 1;
    const value = { ...view(), reason: reasonOf(before, after) };
    listeners.forEach((listener) => listener(value));
  }

  function clearTimer() {
    if (timer !== null) deps.clearTimer(timer);
    timer = null;
  }

  function schedule() {
    clearTimer();
    const rollout = held?.rollout;
    if (stopped || !rollout || !deps.online()) return;
    const expires = Date.parse(rollout.expiresAt);
    const due = Math.max(expires - CONTEXT_REFRESH_LEAD_MS, lastFetchStart + CONTEXT_MIN_INTERVAL_MS, backoffUntil);
    if (!(due < expires)) return;
    timer = deps.setTimer(() => {
      timer = null;
      void refresh(true);
    }, Math.max(0, due - deps.now()));
  }

  function abortFetch() {
    fetchAbort?.abort();
    fetchAbort = null;
  }

  async function stampNow(): Promise<AccountStamp | null> {
    try {
      return readStamp(await deps.invoke("block_host_stamp", { game }));
    } catch {
      return null;
    }
  }

  // A refused token: at most once per token generation, while the same
  // user is signed in and the back end still names the same login. The
  // silent sign-in is a recheck: the token it renews is taken only while
  // that user and login are still the ones refused, so a sign-out or a
  // switch meanwhile is never undone by it.
  function onUnauthorized(stamp: AccountStamp) {
    const generation = deps.api.getTokenGeneration();
    if (unauthorizedGeneration === generation || local.userId() !== stamp.account) return;
    unauthorizedGeneration = generation;
    void (async () => {
      const again = await stampNow();
      if (stopped || !again || local.userId() !== stamp.account) return;
      if (again.account !== stamp.account || again.login !== stamp.login) return;
      const ifCurrent = () => local.userId() === stamp.account && rememberedLogin === stamp.login;
      await deps.silentLogin({ ifCurrent }).catch(() => undefined);
    })();
  }

  async function run(force: boolean): Promise<void> {
    // 1.
    if (stopped || local.userId() === null || !deps.online()) return;
    // 2.
    let stamp = await stampNow();
    if (stopped || !stamp) return;
    if (stamp.account !== local.userId()) {
      // Right after a sign-in the session hand-off may not have told the
      // back end of the new player yet: wait for it once and read again,
      // rather than give up with nothing to bring the refresh back.
      await deps.beforeAccountCommand().catch(() => undefined);
      if (stopped || local.userId() === null) return;
      stamp = await stampNow();
      if (stopped || !stamp) return;
    }
    if (!stamp.selection || stamp.account !== local.userId()) return;
    if (stamp.login !== rememberedLogin) {
      rememberedLogin = stamp.login;
      lastStampText = null;
      backoffUntil = 0;
      hold(null);
    }
    selectionSeq = stamp.selection.seq;
    if (stamp.login === null) return;
    // 3.
    const stampText = JSON.stringify(stamp);
    if (backoffUntil > deps.now()) return;
    if (!force && held && stampText === lastStampText) return;
    // 4.
    const abort = new AbortController();
    fetchAbort = abort;
    let timedOut = false;
    const limit = deps.setTimer(() => {
      timedOut = true;
      abort.abort();
    }, CONTEXT_FETCH_LIMIT_MS);
    lastFetchStart = deps.now();
    const user = stamp.account;
    const abandoned = () => abort.signal.aborted;
    try {
      let answer: unknown;
      try {
        answer = await deps.api.get(`v1/blocks/${encodeURIComponent(game)}/account-context`, { seq: stamp.selection.seq, channel: stamp.selection.channel }, {
          signal: abort.signal,
          storeResponseTokenIfUnchanged: true,
          onResponse: (status, headers) => {
            if (status >= 200 && status <= 299) return;
            if (status === 429 || status === 503) backoffUntil = deps.now() + retryAfterMs(headers.get("Retry-After"), headers.get("Date"));
          },
          // 5.
          onUnauthorized: () => onUnauthorized(stamp),
        });
      } catch {
        return;
      }
      // 6.
      if (stopped || abandoned()) return;
      if (!isRecord(answer) || answer.gameKey !== game || typeof answer.playerKey !== "string" || !PLAYER_KEY.test(answer.playerKey)) return;
      if (local.userId() !== user) return;
      // 7.
      const rollout = fittingRollout(answer.rollout, stamp.selection);
      const playerKey = answer.playerKey;
      try {
        await deps.invoke("block_host_account", { game, update: { stamp, playerKey, rollout } });
      } catch {
        return;
      }
      if (stopped || abandoned() || rememberedLogin !== stamp.login) return;
      // 8.
      lastStampText = stampText;
      hold({ playerKey, rollout });
    } finally {
      deps.clearTimer(limit);
      if (fetchAbort === abort) fetchAbort = null;
      // 9.
      if (!abandoned() || timedOut) schedule();
    }
  }

  function refresh(force: boolean): Promise<void> {
    if (!running) {
      running = run(force).finally(() => {
        running = null;
      });
      return running;
    }
    if (next) {
      next.force ||= force;
      return next.promise;
    }
    const queued = { force, promise: Promise.resolve() };
    queued.promise = running.catch(() => undefined).then(() => {
      next = null;
      return refresh(queued.force);
    });
    next = queued;
    return queued.promise;
  }

  const stopLocal = local.onChange(() => {
    abortFetch();
    rememberedLogin = undefined;
    lastStampText = null;
    backoffUntil = 0;
    hold(null);
    schedule();
    void deps
      .beforeAccountCommand()
      .catch(() => undefined)
      .then(() => (stopped ? undefined : refresh(true)));
  });
  const stopNetwork = deps.onNetworkChange(() => {
    if (stopped) return;
    if (deps.online()) {
      void refresh(true);
    } else {
      abortFetch();
      schedule();
    }
  });

  return {
    view,
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    refresh,
    notePermitSeq: (seq) => {
      if (stopped) return;
      // The back end takes a context only from a page that holds its
      // permit, and the first refresh runs while the mount is still being
      // asked for: without a context by the mount's notice, refresh again
      // (after any refresh still running).
      const mounted = !permitNoted;
      permitNoted = true;
      if (seq !== selectionSeq || (mounted && held === null)) void refresh(false);
    },
    stop: () => {
      if (stopped) return;
      stopped = true;
      abortFetch();
      clearTimer();
      stopLocal();
      stopNetwork();
      listeners.clear();
    },
  };
}

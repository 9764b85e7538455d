// The block account context over a scripted API service and back end, on
// fake timers: a fetched context reaches the back end and the page, answers
// that are not this game's or not well formed are dropped, a rollout of
// another selection travels as null, a 429/503 holds every fetch back for
// the time asked, refreshes queue behind a running one, a failed fetch keeps
// the context while a new login or another player drops it, the next
// refresh is scheduled before the rollout expires, and a refused token
// signs in silently once per token generation.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { QueryParams, RequestOptions } from "../api/client";
import { createBlockAccountContext, fittingRollout, retryAfterMs, type AccountReason, type AccountView, type LocalPlayerSource } from "./accountContext";
import { heldToRecords, recordedError, unlikeTheBackEnd } from "../test/wire";

const KEY_A = `gpk1_${"a".repeat(43)}`;
const KEY_B = `gpk1_${"b".repeat(43)}`;
const DATE = "Thu, 17 Dec 2026 10:00:00 GMT";

interface Sent {
  path: string;
  query: QueryParams | undefined;
  options: RequestOptions;
}

type Responder = (sent: Sent) => Promise<unknown>;

/** A 2xx answer carrying `data`. */
const ok = (data: unknown): Responder => async (sent) => {
  sent.options.onResponse?.(200, new Headers({ Date: DATE }));
  return data;
};

/** A refusal with the given status and headers. */
const refused = (status: number, headers: Record<string, string> = {}): Responder => async (sent) => {
  sent.options.onResponse?.(status, new Headers(headers));
  if (status === 401) sent.options.onUnauthorized?.();
  throw new Error(`status ${status}`);
};

/** An answer that never comes; the request's abort rejects it. */
const hanging: Responder = (sent) =>
  new Promise((_, reject) => sent.options.signal?.addEventListener("abort", () => reject(new Error("aborted"))));

function contextAnswer(playerKey = KEY_A, rollout: unknown = { state: "known", seq: 12, channel: "production", cohortIds: ["c1", "c2"], expiresAt: "2026-12-17T12:00:00Z" }) {
  return { gameKey: "gta6", playerKey, rollout };
}

function world() {
  let user: number | null = 7;
  const localListeners = new Set<(reason: string) => void>();
  const local: LocalPlayerSource = {
    userId: () => user,
    view: () => (user === null ? { state: "signedout", playerKey: null, accountRevision: 0 } : { state: "signedin", playerKey: "local", accountRevision: 0 }),
    onChange: (listener) => (localListeners.add(listener), () => localListeners.delete(listener)),
  };
  const stamp = { account: 7 as number | null, login: 3 as number | null, selection: { seq: 12, channel: "production" } as { seq: number; channel: string } | null, synthetic: false };
  const invoked: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  let accountFails = false;
  let stampRefused = false;
  let accountRefusals = 0;
  const sent: Sent[] = [];
  const responders: Responder[] = [];
  let tokenGeneration = 1;
  let silentLogins = 0;
  const rechecks: Array<() => boolean> = [];
  let hook: () => Promise<void> = async () => undefined;
  let online = true;
  const netListeners = new Set<() => void>();
  const context = createBlockAccountContext({
    game: "gta6",
    local,
    invoke: async (cmd, args) =>
      heldToRecords(cmd, () => {
        invoked.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
        if (cmd === "block_host_stamp") {
          if (stampRefused) throw recordedError("block_host_stamp", "unavailable");
          const sent = JSON.parse(JSON.stringify(stamp)) as typeof stamp;
          return sent.account !== null && sent.login === null ? unlikeTheBackEnd("a signed-in stamp without its login, which the host never writes", sent) : sent;
        }
        if (accountFails) throw "unavailable";
        if (accountRefusals > 0) {
          accountRefusals -= 1;
          throw "not_permitted";
        }
        return null;
      }),
    api: {
      get: <T,>(path: string, query?: QueryParams, options: RequestOptions = {}) => {
        const request = { path, query, options };
        sent.push(request);
        const responder = responders.shift() ?? ok(contextAnswer());
        return responder(request) as Promise<T>;
      },
      getTokenGeneration: () => tokenGeneration,
    },
    silentLogin: async (recheck) => {
      silentLogins += 1;
      rechecks.push(recheck.ifCurrent);
    },
    beforeAccountCommand: () => hook(),
    online: () => online,
    onNetworkChange: (listener) => (netListeners.add(listener), () => netListeners.delete(listener)),
    now: () => Date.now(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  });
  const events: Array<AccountView & { reason: AccountReason }> = [];
  context.subscribe((value) => events.push(value));
  return {
    context,
    stamp,
    sent,
    events,
    accounts: () => invoked.filter((c) => c.cmd === "block_host_account").map((c) => c.args),
    stamps: () => invoked.filter((c) => c.cmd === "block_host_stamp").length,
    respond: (...next: Responder[]) => responders.push(...next),
    setAccountFails: (value: boolean) => (accountFails = value),
    refuseStamps: (value: boolean) => (stampRefused = value),
    refuseNextAccounts: (count: number) => (accountRefusals = count),
    silentLogins: () => silentLogins,
    rechecks,
    bumpToken: () => (tokenGeneration += 1),
    setHook: (value: () => Promise<void>) => (hook = value),
    changeUser: (id: number | null, reason: string) => {
      user = id;
      stamp.account = id;
      localListeners.forEach((listener) => listener(reason));
    },
    setOnline: (value: boolean) => {
      online = value;
      netListeners.forEach((listener) => listener());
    },
  };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(new Date("2026-12-17T10:00:00Z"));
});
afterEach(() => {
  vi.useRealTimers();
});

describe("block account context", () => {
  it("fetches the signed-in player's context for the stamp's selection and hands it to the back end", async () => {
    const w = world();
    expect(w.context.view()).toEqual({ state: "checking", playerKey: null, accountRevision: 0 });
    await w.context.refresh(false);
    expect(w.sent).toHaveLength(1);
    expect(w.sent[0]!.path).toBe("v1/blocks/gta6/account-context");
    expect(w.sent[0]!.query).toEqual({ seq: 12, channel: "production" });
    // The client keeps a renewed token only for a request that was not abandoned.
    expect(w.sent[0]!.options.storeResponseTokenIfUnchanged).toBe(true);
    expect(w.accounts()).toEqual([
      {
        game: "gta6",
        update: {
          stamp: { account: 7, login: 3, selection: { seq: 12, channel: "production" }, synthetic: false },
          playerKey: KEY_A,
          rollout: { seq: 12, channel: "production", cohortIds: ["c1", "c2"], expiresAt: "2026-12-17T12:00:00Z" },
        },
      },
    ]);
    expect(w.context.view()).toEqual({ state: "signedin", playerKey: KEY_A, accountRevision: 1 });
    expect(w.events).toEqual([{ state: "signedin", playerKey: KEY_A, accountRevision: 1, reason: "signedin" }]);
    // The same stamp again: nothing to fetch unless forced.
    await w.context.refresh(false);
    expect(w.sent).toHaveLength(1);
    await w.context.refresh(true);
    expect(w.sent).toHaveLength(2);
    expect(w.events).toHaveLength(1);
  });

  it.each([
    ["another seq", { state: "known", seq: 11, channel: "production", cohortIds: ["c"], expiresAt: "2026-12-17T12:00:00Z" }],
    ["another channel", { state: "known", seq: 12, channel: "preview", cohortIds: ["c"], expiresAt: "2026-12-17T12:00:00Z" }],
    ["a state other than known", { state: "unknown", seq: 12, channel: "production", cohortIds: ["c"], expiresAt: "2026-12-17T12:00:00Z" }],
    ["a cohort that is not text", { state: "known", seq: 12, channel: "production", cohortIds: ["c", 4], expiresAt: "2026-12-17T12:00:00Z" }],
    ["an unreadable date", { state: "known", seq: 12, channel: "production", cohortIds: ["c"], expiresAt: "tomorrow" }],
    ["no rollout", null],
  ])("sends the context without a rollout that has %s", async (_, rollout) => {
    const w = world();
    w.respond(ok(contextAnswer(KEY_A, rollout)));
    await w.context.refresh(false);
    expect(w.accounts()).toHaveLength(1);
    expect((w.accounts()[0]!.update as { rollout: unknown }).rollout).toBeNull();
    expect(w.context.view().state).toBe("signedin");
  });

  it.each([
    ["another game's context", { gameKey: "pbz", playerKey: KEY_A }],
    ["a malformed player key", { gameKey: "gta6", playerKey: "gpk1_short" }],
    ["a player key of another form", { gameKey: "gta6", playerKey: `gpk2_${"a".repeat(43)}` }],
    ["a list", [contextAnswer()]],
    ["nothing", null],
  ])("drops %s without telling the back end", async (_, answer) => {
    const w = world();
    w.respond(ok(answer));
    await w.context.refresh(false);
    expect(w.accounts()).toHaveLength(0);
    expect(w.context.view()).toEqual({ state: "checking", playerKey: null, accountRevision: 0 });
  });

  it("holds every fetch back, forced ones too, for the two minutes a 503 asked for", async () => {
    const w = world();
    w.respond(refused(503, { "Retry-After": "120", Date: DATE }));
    await w.context.refresh(false);
    expect(w.sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(60_000);
    await w.context.refresh(true);
    await vi.advanceTimersByTimeAsync(59_000);
    await w.context.refresh(true);
    expect(w.sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2_000);
    await w.context.refresh(true);
    expect(w.sent).toHaveLength(2);
    expect(w.context.view().state).toBe("signedin");
  });

  it.each([
    ["whole seconds", "120", DATE, 120_000],
    ["an HTTP date after the answer's date", "Thu, 17 Dec 2026 10:00:30 GMT", DATE, 30_000],
    ["an HTTP date before the answer's date", "Thu, 17 Dec 2026 09:59:00 GMT", DATE, 0],
    ["an HTTP date without the answer's date", "Thu, 17 Dec 2026 10:00:30 GMT", null, 0],
    ["a negative number", "-5", DATE, 0],
    ["a fraction", "1.5", DATE, 0],
    ["no header", null, DATE, 0],
    ["words", "soon", DATE, 0],
  ])("reads a Retry-After of %s", (_, header, date, expected) => {
    expect(retryAfterMs(header, date)).toBe(expected);
  });

  it("runs one refresh at a time; those asked for meanwhile share the next run", async () => {
    const w = world();
    let release: () => void = () => undefined;
    w.respond((sent) => new Promise((resolve) => (release = () => resolve(ok(contextAnswer())(sent)))));
    const first = w.context.refresh(false);
    await vi.advanceTimersByTimeAsync(0);
    const second = w.context.refresh(false);
    const third = w.context.refresh(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.sent).toHaveLength(1);
    w.respond(ok(contextAnswer(KEY_B)));
    release();
    await Promise.all([first, second, third]);
    // The queued run was forced (one of its askers was), so it fetched again.
    expect(w.sent).toHaveLength(2);
    expect(w.context.view()).toEqual({ state: "signedin", playerKey: KEY_B, accountRevision: 2 });
    expect(w.events.map((e) => e.reason)).toEqual(["signedin", "switched"]);
  });

  it("keeps the held context when a fetch or the back end fails; a new login instance drops it", async () => {
    const w = world();
    await w.context.refresh(false);
    w.respond(refused(500));
    await w.context.refresh(true);
    expect(w.context.view()).toEqual({ state: "signedin", playerKey: KEY_A, accountRevision: 1 });
    w.setAccountFails(true);
    w.respond(ok(contextAnswer(KEY_B)));
    await w.context.refresh(true);
    expect(w.context.view().playerKey).toBe(KEY_A);

    w.setAccountFails(false);
    w.stamp.login = 4;
    w.respond(refused(500));
    await w.context.refresh(false);
    expect(w.context.view()).toEqual({ state: "checking", playerKey: null, accountRevision: 2 });
    expect(w.events.map((e) => e.reason)).toEqual(["signedin", "signedout"]);
    w.respond(ok(contextAnswer(KEY_B)));
    await w.context.refresh(false);
    expect(w.context.view()).toEqual({ state: "signedin", playerKey: KEY_B, accountRevision: 3 });
  });

  it("gives up without fetching while nobody is signed in, the stamp names another user, has no login or is refused", async () => {
    const w = world();
    w.stamp.account = 9;
    await w.context.refresh(true);
    w.stamp.account = 7;
    w.stamp.login = null;
    await w.context.refresh(true);
    w.stamp.login = 3;
    // No release of the game is selected: the host refuses the stamp.
    w.refuseStamps(true);
    await w.context.refresh(true);
    w.refuseStamps(false);
    // The stamp naming another user is read once more after the hand-off.
    expect(w.stamps()).toBe(4);
    w.changeUser(null, "signedout");
    await vi.advanceTimersByTimeAsync(0);
    await w.context.refresh(true);
    expect(w.stamps()).toBe(4);
    expect(w.sent).toHaveLength(0);
    expect(w.context.view().state).toBe("signedout");
  });

  it("drops the context when the local player changes, aborts the running fetch and refreshes after the pre-command hook", async () => {
    const w = world();
    await w.context.refresh(false);
    w.respond(hanging);
    const running = w.context.refresh(true);
    await vi.advanceTimersByTimeAsync(0);
    const aborted = w.sent[1]!.options.signal!;
    let hookDone: () => void = () => undefined;
    w.setHook(() => new Promise<void>((resolve) => (hookDone = resolve)));
    w.respond(ok(contextAnswer(KEY_B)));
    w.changeUser(8, "switched");
    expect(aborted.aborted).toBe(true);
    expect(w.context.view()).toEqual({ state: "checking", playerKey: null, accountRevision: 2 });
    await running;
    await vi.advanceTimersByTimeAsync(0);
    expect(w.sent).toHaveLength(2);
    hookDone();
    await vi.advanceTimersByTimeAsync(0);
    expect(w.sent).toHaveLength(3);
    expect(w.context.view()).toEqual({ state: "signedin", playerKey: KEY_B, accountRevision: 3 });
    expect(w.events.map((e) => e.reason)).toEqual(["signedin", "signedout", "signedin"]);
    expect((w.accounts().at(-1)!.update as { stamp: { account: number } }).stamp.account).toBe(8);
  });

  it.each([
    // expiresAt after the fetch, then when the next fetch is due (none: not before expiry).
    ["30 seconds before a distant expiry", 600_000, 570_000],
    ["10 seconds after the last fetch when the expiry is near", 35_000, 10_000],
    ["never when even that is past the expiry", 8_000, null],
  ])("schedules the next refresh %s", async (_, expiresInMs, dueMs) => {
    const w = world();
    const expiresAt = new Date(Date.now() + expiresInMs).toISOString();
    w.respond(ok(contextAnswer(KEY_A, { state: "known", seq: 12, channel: "production", cohortIds: ["c"], expiresAt })));
    await w.context.refresh(false);
    expect(w.sent).toHaveLength(1);
    if (dueMs === null) {
      await vi.advanceTimersByTimeAsync(expiresInMs + 60_000);
      expect(w.sent).toHaveLength(1);
      return;
    }
    await vi.advanceTimersByTimeAsync(dueMs - 1);
    expect(w.sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(w.sent).toHaveLength(2);
  });

  it("abandons a fetch after 10 seconds and still schedules the next one", async () => {
    const w = world();
    const expiresAt = new Date(Date.now() + 600_000).toISOString();
    w.respond(ok(contextAnswer(KEY_A, { state: "known", seq: 12, channel: "production", cohortIds: ["c"], expiresAt })));
    await w.context.refresh(false);
    w.respond(hanging);
    const running = w.context.refresh(true);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(w.sent[1]!.options.signal!.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(w.sent[1]!.options.signal!.aborted).toBe(true);
    await running;
    expect(w.context.view().playerKey).toBe(KEY_A);
    // Due 30 seconds before the expiry, counted from the start.
    await vi.advanceTimersByTimeAsync(570_000 - 10_000);
    expect(w.sent).toHaveLength(3);
  });

  it("signs in silently after a refused token, once per token generation", async () => {
    const w = world();
    w.respond(refused(401), refused(401));
    await w.context.refresh(true);
    await vi.advanceTimersByTimeAsync(0);
    await w.context.refresh(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.silentLogins()).toBe(1);
    w.bumpToken();
    w.respond(refused(401));
    await w.context.refresh(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.silentLogins()).toBe(2);
    // The login changed meanwhile: no silent sign-in on its behalf.
    w.bumpToken();
    w.respond((sent) => {
      w.stamp.login = 5;
      return refused(401)(sent);
    });
    await w.context.refresh(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.silentLogins()).toBe(2);
  });

  it("makes the silent sign-in a recheck that holds only while the refused user and login are current", async () => {
    // What happens after the silent sign-in began, and whether it may still take a renewed token.
    const cases: Array<[string, (w: ReturnType<typeof world>) => Promise<void>, boolean]> = [
      ["nothing", async () => undefined, true],
      ["the player switched", async (w) => w.changeUser(8, "switched"), false],
      ["the player signed out", async (w) => w.changeUser(null, "signedout"), false],
      [
        "a refresh saw another login",
        async (w) => {
          w.stamp.login = 4;
          w.respond(refused(500));
          await w.context.refresh(true);
        },
        false,
      ],
    ];
    for (const [name, meanwhile, holds] of cases) {
      const w = world();
      w.respond(refused(401));
      await w.context.refresh(true);
      await vi.advanceTimersByTimeAsync(0);
      expect(w.rechecks, name).toHaveLength(1);
      expect(w.rechecks[0]!(), name).toBe(true);
      await meanwhile(w);
      expect(w.rechecks[0]!(), name).toBe(holds);
      w.context.stop();
    }
  });

  it("reads the stamp again after the session hand-off when it does not yet name the signed-in player", async () => {
    const w = world();
    // The sign-in landed; the back end hears of it only when the hand-off publishes.
    w.stamp.account = null;
    w.stamp.login = null;
    let published = 0;
    w.setHook(async () => {
      published += 1;
      w.stamp.account = 7;
      w.stamp.login = 3;
    });
    await w.context.refresh(false);
    expect(published).toBe(1);
    expect(w.sent).toHaveLength(1);
    expect(w.context.view()).toEqual({ state: "signedin", playerKey: KEY_A, accountRevision: 1 });
  });

  it("fetches again at the mount's notice when the back end refused the context before the page held its permit", async () => {
    const w = world();
    // No page holds the permit yet: the back end refuses the update.
    w.setAccountFails(true);
    await w.context.refresh(false);
    expect(w.sent).toHaveLength(1);
    expect(w.context.view().state).toBe("checking");
    w.setAccountFails(false);
    w.context.notePermitSeq(12);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.sent).toHaveLength(2);
    expect(w.context.view()).toEqual({ state: "signedin", playerKey: KEY_A, accountRevision: 1 });
    // The later current checks of the same seq fetch nothing more.
    w.context.notePermitSeq(12);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.sent).toHaveLength(2);
  });

  it("at the mount's notice, waits for a refresh still running and fetches again only if it left no context", async () => {
    // Whether the back end accepts the running refresh's update, and the fetches made in all.
    const cases: Array<[string, boolean, number]> = [
      ["accepted", false, 1],
      ["refused", true, 2],
    ];
    for (const [name, refusedUpdate, fetches] of cases) {
      const w = world();
      let release: () => void = () => undefined;
      w.respond((sent) => new Promise((resolve) => (release = () => resolve(ok(contextAnswer())(sent)))));
      w.refuseNextAccounts(refusedUpdate ? 1 : 0);
      const running = w.context.refresh(false);
      await vi.advanceTimersByTimeAsync(0);
      w.context.notePermitSeq(12);
      release();
      await running;
      await vi.advanceTimersByTimeAsync(0);
      expect(w.sent, name).toHaveLength(fetches);
      expect(w.context.view().state, name).toBe("signedin");
      w.context.stop();
    }
  });

  it("refreshes for a new permit seq and when the machine comes back online", async () => {
    const w = world();
    await w.context.refresh(false);
    w.context.notePermitSeq(12);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.stamps()).toBe(1);
    w.stamp.selection = { seq: 13, channel: "production" };
    w.respond(ok(contextAnswer(KEY_A, null)));
    w.context.notePermitSeq(13);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.sent).toHaveLength(2);
    expect(w.sent[1]!.query).toEqual({ seq: 13, channel: "production" });

    w.setOnline(false);
    await w.context.refresh(true);
    expect(w.stamps()).toBe(2);
    w.setOnline(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.sent).toHaveLength(3);
  });

  it("does nothing more once stopped", async () => {
    const w = world();
    w.respond(hanging);
    const running = w.context.refresh(false);
    await vi.advanceTimersByTimeAsync(0);
    w.context.stop();
    expect(w.sent[0]!.options.signal!.aborted).toBe(true);
    await running;
    await w.context.refresh(true);
    w.setOnline(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(w.sent).toHaveLength(1);
    expect(w.accounts()).toHaveLength(0);
  });
});

describe("fitting rollout", () => {
  it("copies the fields of a fitting rollout and nothing else", () => {
    const value = { state: "known", seq: 3, channel: "preview", cohortIds: ["a"], expiresAt: "2026-12-17T12:00:00+08:00", extra: 1 };
    expect(fittingRollout(value, { seq: 3, channel: "preview" })).toEqual({ seq: 3, channel: "preview", cohortIds: ["a"], expiresAt: "2026-12-17T12:00:00+08:00" });
  });
});

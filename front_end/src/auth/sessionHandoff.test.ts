import { describe, expect, it } from "vitest";
import { createSignInStore } from "./signInStore";
import { isRotationValue, startSessionHandoff } from "./sessionHandoff";
import { flush, jsonAnswer, ManualClock, MemoryStorage, scriptedApi, signInDeps } from "./testKit";
import { heldToRecords, recordedPayload } from "../test/wire";

const USER = { id: 42, nickname: "灯守", avatar: "" };

interface Invoked {
  cmd: string;
  args: Record<string, unknown>;
}

function setup() {
  const clock = new ManualClock();
  const storage = new MemoryStorage();
  const far = Math.floor(clock.now / 1000) + 86_400;
  const answer = { current: () => jsonAnswer(200, { data: USER }, { authorization: `first/${far}` }) };
  const { api } = scriptedApi(clock, storage, answer);
  const store = createSignInStore(signInDeps(clock, api, storage));
  const invoked: Invoked[] = [];
  let revision = 0;
  let pendingRotation: string | null = null;
  const listeners = new Map<string, (payload: unknown) => void>();
  let hook: (() => Promise<void>) | null = null;
  let uuids = 0;
  const backend = {
    answerSet: (_args: Record<string, unknown>): Promise<unknown> => Promise.resolve(++revision),
  };
  const { handoff, ready } = startSessionHandoff({
    invoke: <T>(cmd: string, args: Record<string, unknown>) =>
      heldToRecords<T>(cmd, () => {
        invoked.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
        if (cmd === "auth_set_session") return backend.answerSet(args);
        if (cmd === "auth_take_rotation") {
          const taken = pendingRotation;
          pendingRotation = null;
          return Promise.resolve(taken);
        }
        return Promise.reject(new Error("unexpected"));
      }, args),
    listen: async <T>(event: string, handler: (payload: T) => void) => {
      listeners.set(event, handler as (payload: unknown) => void);
      return () => listeners.delete(event);
    },
    registerBeforeAccountCommand: (h) => {
      hook = h;
      return () => (hook = null);
    },
    api,
    store,
    uuid: () => `uuid-${++uuids}`,
  });
  const sets = () => invoked.filter((i) => i.cmd === "auth_set_session").map((i) => i.args);
  return {
    clock, api, store, handoff, ready, invoked, sets, backend, far, answer,
    rotate: (value: string | null, payload: unknown) => {
      pendingRotation = value;
      listeners.get("auth://token-rotation")?.(payload);
    },
    hook: () => hook,
    revision: () => revision,
  };
}

describe("session hand-off", () => {
  it("publishes signed out at start, then the sign-in with a new login instance", async () => {
    const s = setup();
    await s.ready;
    expect(s.sets()).toEqual([{ session: null, stamp: { loginInstance: null, tokenGeneration: 0 } }]);
    await s.store.getState().login("a", "b");
    await s.handoff.settled();
    await flush();
    expect(s.sets().at(-1)).toEqual({
      session: { accountId: 42, accessToken: "first" },
      stamp: { loginInstance: "uuid-1", tokenGeneration: s.api.getTokenGeneration() },
    });
    const count = s.sets().length;
    // Nothing new to say: nothing is sent.
    await s.handoff.publish();
    expect(s.sets().length).toBe(count);
    s.store.getState().logout();
    await flush();
    await s.handoff.settled();
    expect(s.sets().at(-1)).toEqual({ session: null, stamp: { loginInstance: null, tokenGeneration: s.api.getTokenGeneration() } });
  });

  it("sends only the newest reading, one publication at a time", async () => {
    const s = setup();
    await s.ready;
    const answers: Array<(n: number) => void> = [];
    s.backend.answerSet = () => new Promise((resolve) => answers.push(resolve as (n: number) => void));
    s.api.storeToken(`a/${s.far}`);
    s.store.setState({ user: USER, isAuthenticated: true, sessionStatus: "authenticated" });
    s.api.storeToken(`b/${s.far}`);
    s.api.storeToken(`c/${s.far}`);
    await flush();
    expect(answers.length).toBe(1);
    // A change while the publication is in flight is sent after its answer.
    s.api.storeToken(`d/${s.far}`);
    await flush();
    expect(answers.length).toBe(1);
    answers[0]!(2);
    await flush();
    expect(answers.length).toBe(2);
    answers[1]!(3);
    await s.handoff.settled();
    const tokens = s.sets().map((a) => (a.session as { accessToken?: string } | null)?.accessToken ?? null);
    expect(tokens.slice(1)).toEqual(["c", "d"]);
    expect(s.handoff.published()?.revision).toBe(3);
  });

  // The silent sign-in's answer decides: a network fault or a server error
  // keeps the session (offline, retried later), a refusal of the token ends it.
  it.each<[string, () => Response | never, string, unknown]>([
    ["the network is gone", () => { throw new TypeError("Failed to fetch"); }, "offline", { accountId: 42, accessToken: "first" }],
    ["the service fails", () => jsonAnswer(503, { message: "" }), "offline", { accountId: 42, accessToken: "first" }],
    ["the token is refused", () => jsonAnswer(403, { message: "登录已失效" }), "anonymous", null],
  ])("keeps telling the back end who is signed in while %s, or says nobody is", async (_label, silent, status, session) => {
    const s = setup();
    await s.ready;
    await s.store.getState().login("a", "b");
    await flush();
    await s.handoff.settled();
    const before = s.sets().length;
    s.answer.current = silent;
    await s.store.getState().silentLogin().catch(() => undefined);
    await flush();
    await s.handoff.settled();
    expect(s.store.getState().sessionStatus).toBe(status);
    expect(s.sets().at(-1)!.session).toEqual(session);
    // Nothing sent since the silent sign-in began said that nobody is signed in, unless the token was refused.
    expect(s.sets().slice(before).some((set) => set.session === null)).toBe(session === null);
  });

  it("does not publish a token that belongs to another account", async () => {
    const s = setup();
    await s.ready;
    await s.store.getState().login("a", "b");
    await s.handoff.settled();
    const count = s.sets().length;
    s.store.setState({ user: { ...USER, id: 43 } });
    await flush();
    await s.handoff.settled();
    expect(s.sets().length).toBe(count);
  });

  it("takes a renewed token only for the published revision and account", async () => {
    const renewed = (revision: number, accountId = 42) => ({ ...recordedPayload<object>("auth://token-rotation", "renewed"), revision, accountId });
    const cases: Array<[string, (rev: number) => unknown, string | null, boolean]> = [
      ["matching", (rev) => renewed(rev), "renewed/1900000000", true],
      ["older revision", (rev) => renewed(rev - 1), "renewed/1900000000", false],
      ["other account", (rev) => renewed(rev, 7), "renewed/1900000000", false],
      // A payload the back end never sends is ignored all the same.
      ["malformed event", () => ({ revision: "1", accountId: 42 }), "renewed/1900000000", false],
      ["17 digits", (rev) => renewed(rev), "renewed/12345678901234567", false],
      ["space in the token", (rev) => renewed(rev), "re newed/1900000000", false],
      ["nothing pending", (rev) => renewed(rev), null, false],
    ];
    for (const [name, event, value, taken] of cases) {
      const s = setup();
      await s.ready;
      await s.store.getState().login("a", "b");
      await flush();
      await s.handoff.settled();
      const revision = s.handoff.published()!.revision;
      s.rotate(value, event(revision));
      await flush();
      await s.handoff.settled();
      expect(s.api.getStoredToken(), name).toBe(taken ? "renewed" : "first");
      const tookCalls = s.invoked.filter((i) => i.cmd === "auth_take_rotation").length;
      if (taken) {
        // The renewed token is published again under a new revision.
        expect(s.sets().at(-1)!.session).toEqual({ accountId: 42, accessToken: "renewed" });
        expect(tookCalls).toBe(1);
      }
    }
  });

  it("the account-command hook waits for the publication", async () => {
    const s = setup();
    await s.ready;
    let release: (n: number) => void = () => {};
    s.backend.answerSet = () => new Promise((resolve) => (release = resolve as (n: number) => void));
    s.api.storeToken(`a/${s.far}`);
    s.store.setState({ user: USER, isAuthenticated: true, sessionStatus: "authenticated" });
    let done = false;
    void s.hook()!().then(() => (done = true));
    await flush();
    expect(done).toBe(false);
    release(9);
    await flush();
    expect(done).toBe(true);
  });
});

describe("rotation values", () => {
  it("accept a token and 1 to 16 digits of expiry", () => {
    const cases: Array<[unknown, boolean]> = [
      ["t/1", true],
      ["a/b/1900000000", true],
      [`${"x".repeat(16384)}/1`, true],
      [`${"x".repeat(16385)}/1`, false],
      ["/1", false],
      ["t/", false],
      ["t/1234567890123456", true],
      ["t/12345678901234567", false],
      ["t\u00a0x/1", false],
      ["t\u0001/1", false],
      ["t/1a", false],
      [42, false],
      [null, false],
    ];
    for (const [value, ok] of cases) expect(isRotationValue(value), String(value)).toBe(ok);
  });
});

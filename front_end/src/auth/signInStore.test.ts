import { describe, expect, it } from "vitest";
import { ApiError } from "../api/errors";
import { reconnectDelay, RECONNECT_DELAYS_MS } from "./backoff";
import { createSignInStore, createWithSignIn, PERSIST_KEY, readPersisted, SESSION_CHANGED_IN_RECHECK, type SignInState } from "./signInStore";
import { flush, jsonAnswer, ManualClock, MemoryStorage, scriptedApi, signInDeps, type Answer } from "./testKit";

const USER = { id: 42, nickname: "灯守", avatar: "" };

function setup(initial: Answer, options: { token?: string; random?: () => number } = {}) {
  const clock = new ManualClock();
  const storage = new MemoryStorage();
  const answer = { current: initial };
  const { api, sent } = scriptedApi(clock, storage, answer);
  if (options.token) api.storeToken(options.token);
  const store = createSignInStore(signInDeps(clock, api, storage, options.random));
  return { clock, storage, answer, api, sent, store };
}

const expiry = (clock: ManualClock, seconds: number) => Math.floor(clock.now / 1000) + seconds;

describe("reconnect back-off", () => {
  it("walks the delays, repeats the last and stays within ±20 %", () => {
    const cases: Array<[attempt: number, random: number, expected: number]> = [
      [0, 0.5, 10_000],
      [1, 0, 24_000],
      [2, 1, 72_000],
      [3, 0.5, 120_000],
      [4, 0.5, 300_000],
      [9, 0.5, 300_000],
      [0, 0.123456, 8_494],
    ];
    for (const [attempt, random, expected] of cases) expect(reconnectDelay(attempt, () => random)).toBe(expected);
    expect(RECONNECT_DELAYS_MS).toEqual([10_000, 30_000, 60_000, 120_000, 300_000]);
  });
});

describe("sign-in store", () => {
  it("starts checking only with a valid stored token", () => {
    const clock = new ManualClock();
    const cases: Array<[token: string | null, status: string]> = [
      [null, "anonymous"],
      [`tok/${expiry(clock, 3600)}`, "checking"],
      [`tok/${expiry(clock, -1)}`, "anonymous"],
    ];
    for (const [token, status] of cases) {
      const s = setup(() => jsonAnswer(200, {}), token ? { token } : {});
      expect(s.store.getState().sessionStatus).toBe(status);
    }
  });

  it("signs in by each method and keeps only the user and the flag", async () => {
    const methods: Array<[string, (st: ReturnType<typeof setup>["store"]) => Promise<unknown>]> = [
      ["users/signin/login", (st) => st.getState().login("name", "pw")],
      ["users/signin/phone/submit", (st) => st.getState().signinByPhone("c1", "13800000000", "123456")],
    ];
    for (const [path, run] of methods) {
      const s = setup(() => jsonAnswer(200, { data: USER }, { authorization: `t1/${Math.floor(Date.now() / 1000) + 9e6}` }));
      await run(s.store);
      const state = s.store.getState();
      expect(s.sent).toEqual([path]);
      expect(state).toMatchObject({ isAuthenticated: true, sessionStatus: "authenticated", isLoading: false, error: null, user: USER });
      expect(JSON.parse(s.storage.getItem(PERSIST_KEY)!)).toEqual({ state: { user: USER, isAuthenticated: true }, version: 1 });
    }
  });

  it("gives each method its fallback text when the failure has none", async () => {
    const cases: Array<[string, (st: ReturnType<typeof setup>["store"]) => Promise<unknown>]> = [
      ["登录失败", (st) => st.getState().login("a", "b")],
      ["手机验证码登录失败", (st) => st.getState().signinByPhone("c", "1", "2")],
      ["发送验证码失败", (st) => st.getState().sendPhoneCode("1")],
      ["获取微信二维码失败", (st) => st.getState().getWechatQRCode()],
    ];
    for (const [text, run] of cases) {
      const s = setup(() => jsonAnswer(200, {}));
      // A failure without a message of its own, as a thrown value of the client could be.
      const bare = () => Promise.reject(new Error(""));
      Object.assign(s.api, { post: bare, get: bare });
      const rebuilt = createSignInStore(signInDeps(s.clock, s.api, s.storage));
      s.store = rebuilt;
      await expect(run(s.store)).rejects.toBeDefined();
      expect(s.store.getState().error).toBe(text);
      expect(s.store.getState().isLoading).toBe(false);
    }
  });

  it("refuses an answer of the wrong form with the method's fallback text, never a script error", async () => {
    type Run = (st: ReturnType<typeof setup>["store"]) => Promise<unknown>;
    const send: Run = (st) => st.getState().sendPhoneCode("13800000000");
    const qr: Run = (st) => st.getState().getWechatQRCode();
    const phone: Run = (st) => st.getState().signinByPhone("c1", "13800000000", "123456");
    const login: Run = (st) => st.getState().login("name", "pw");
    const cases: Array<[name: string, data: unknown, run: Run, text: string]> = [
      ["a code with no data", null, send, "发送验证码失败"],
      ["a code with an empty codeId", { codeId: "" }, send, "发送验证码失败"],
      ["a code with a numeric codeId", { codeId: 7 }, send, "发送验证码失败"],
      ["a QR code with no data", null, qr, "获取微信二维码失败"],
      ["a QR code without its ticket", { QRCode: "data:image/png;base64,AA" }, qr, "获取微信二维码失败"],
      ["a phone sign-in with no user", null, phone, "手机验证码登录失败"],
      ["a password sign-in with a user without id", { nickname: "x" }, login, "登录失败"],
    ];
    for (const [name, data, run, text] of cases) {
      const s = setup(() => jsonAnswer(200, { data }));
      await expect(run(s.store), name).rejects.toBeDefined();
      expect(s.store.getState().error, name).toBe(text);
      expect(s.store.getState().isAuthenticated, name).toBe(false);
    }
  });

  it("keeps the answers of the right form", async () => {
    const s = setup((path) =>
      jsonAnswer(200, { data: path.endsWith("phone/send") ? { codeId: "c-9" } : { QRCode: "data:image/png;base64,AA", ticketId: "t-1", extra: 1 } }),
    );
    await expect(s.store.getState().sendPhoneCode("13800000000")).resolves.toBe("c-9");
    await expect(s.store.getState().getWechatQRCode()).resolves.toEqual({ QRCode: "data:image/png;base64,AA", ticketId: "t-1" });
  });

  it("shows the client's own failure texts and hides any other error's wording", async () => {
    const cases: Array<[name: string, answer: Answer, text: string]> = [
      ["a server message", () => jsonAnswer(400, { message: "验证码错误" }), "验证码错误"],
      ["a broken network", () => Promise.reject(new TypeError("Load failed")), "网络连接中断了，请检查网络或加速器后重试。"],
      ["a script error", () => Promise.reject(new TypeError("null is not an object (evaluating 'x.codeId')")), "网络连接中断了，请检查网络或加速器后重试。"],
    ];
    for (const [name, answer, text] of cases) {
      const s = setup(answer);
      await expect(s.store.getState().sendPhoneCode("1"), name).rejects.toBeDefined();
      expect(s.store.getState().error, name).toBe(text);
    }
    // A failure thrown outside the client keeps its wording off the screen.
    const s = setup(() => jsonAnswer(200, {}));
    const thrower = () => Promise.reject(new TypeError("undefined is not a function"));
    Object.assign(s.api, { post: thrower });
    const store = createSignInStore(signInDeps(s.clock, s.api, s.storage));
    await expect(store.getState().login("a", "b")).rejects.toBeDefined();
    expect(store.getState().error).toBe("登录失败");
  });

  it("goes offline on passing failures and backs off 10, 30, 60, 120 then 300 s", async () => {
    const s = setup(() => jsonAnswer(503, {}));
    s.api.storeToken(`tok/${expiry(s.clock, 86_400)}`);
    await expect(s.store.getState().silentLogin()).rejects.toBeInstanceOf(ApiError);
    expect(s.store.getState().sessionStatus).toBe("offline");
    const waited: number[] = [];
    for (let i = 0; i < 6; i += 1) {
      waited.push(s.clock.pending()[0]!);
      s.clock.runNext();
      await flush();
      expect(s.store.getState().sessionStatus).toBe("offline");
    }
    expect(waited).toEqual([10_000, 30_000, 60_000, 120_000, 300_000, 300_000]);
    expect(s.sent.length).toBe(7);
    // The network comes back: the next timer signs in and the back-off starts over.
    s.answer.current = () => jsonAnswer(200, { data: USER });
    s.clock.runNext();
    await flush();
    expect(s.store.getState().sessionStatus).toBe("authenticated");
    expect(s.clock.pending()).toEqual([]);
  });

  it("treats a network failure, 408 and 429 as passing, and anything else as the end", async () => {
    const cases: Array<[Answer, string]> = [
      [() => Promise.reject(new TypeError("offline")), "offline"],
      [() => jsonAnswer(408, {}), "offline"],
      [() => jsonAnswer(429, {}), "offline"],
      [() => jsonAnswer(500, {}), "offline"],
      [() => jsonAnswer(403, { message: "封禁" }), "anonymous"],
      [() => jsonAnswer(400, {}), "anonymous"],
    ];
    for (const [answer, status] of cases) {
      const s = setup(answer);
      s.api.storeToken(`tok/${expiry(s.clock, 86_400)}`);
      await expect(s.store.getState().silentLogin()).rejects.toBeDefined();
      expect(s.store.getState().sessionStatus).toBe(status);
      expect(s.clock.pending().length).toBe(status === "offline" ? 1 : 0);
    }
  });

  it("does not go offline once the token has expired", async () => {
    const s = setup(() => jsonAnswer(503, {}));
    s.api.storeToken(`tok/${expiry(s.clock, 1)}`);
    s.clock.now += 5_000;
    await expect(s.store.getState().silentLogin()).rejects.toBeDefined();
    expect(s.store.getState().sessionStatus).toBe("anonymous");
  });

  it("skips a passive reconnect within 10 s of the last try and runs an active one", async () => {
    const s = setup(() => jsonAnswer(503, {}));
    s.api.storeToken(`tok/${expiry(s.clock, 86_400)}`);
    await expect(s.store.getState().silentLogin()).rejects.toBeDefined();
    s.clock.now += 5_000;
    s.store.getState().reconnectNow({ passive: true });
    await flush();
    expect(s.sent.length).toBe(1);
    s.clock.now += 6_000;
    s.store.getState().reconnectNow({ passive: true });
    await flush();
    expect(s.sent.length).toBe(2);
    s.store.getState().reconnectNow();
    await flush();
    expect(s.sent.length).toBe(3);
    // Active reconnects reset the back-off: the next wait is the first delay again.
    expect(s.clock.pending()).toEqual([10_000]);
  });

  it("passes on a failure unchanged when the token moved during the silent sign-in", async () => {
    let release: (r: Response) => void = () => {};
    const clock = new ManualClock();
    const s = setup(() => new Promise<Response>((resolve) => (release = resolve)), { token: `tok/${expiry(clock, 86_400)}` });
    const running = s.store.getState().silentLogin();
    s.api.storeToken(`other/${expiry(s.clock, 86_400)}`);
    release(jsonAnswer(503, {}));
    await expect(running).rejects.toBeDefined();
    expect(s.store.getState().sessionStatus).toBe("checking");
    expect(s.store.getState().error).toBeNull();
  });

  it("refuses a recheck answer for another user", async () => {
    const s = setup(() => jsonAnswer(200, { data: { ...USER, id: 7 } }));
    s.api.storeToken(`tok/${expiry(s.clock, 86_400)}`);
    s.store.setState({ user: USER, isAuthenticated: true, sessionStatus: "authenticated" });
    await expect(s.store.getState().silentLogin({ ifCurrent: () => true })).rejects.toThrow("Session changed during core recheck");
  });

  it("takes a recheck's renewed token only while the session it rechecks is current", async () => {
    type Setup = ReturnType<typeof setup>;
    // What happens while the answer is on its way, the user the answer
    // names, and then: whether the call fails, the token kept, the status.
    const cases: Array<[string, (s: Setup, current: { holds: boolean }) => void, number, { fails: boolean; token: string; status: string }]> = [
      ["nothing", () => undefined, 42, { fails: false, token: "renewed", status: "authenticated" }],
      ["the token replaced", (s) => void s.api.storeToken(`other/${expiry(s.clock, 86_400)}`), 42, { fails: true, token: "other", status: "authenticated" }],
      ["the token cleared by a sign-out", (s) => s.store.getState().logout(), 42, { fails: true, token: "none", status: "anonymous" }],
      ["the caller's session no longer current", (_, current) => void (current.holds = false), 42, { fails: true, token: "tok", status: "authenticated" }],
      ["an answer for another user", () => undefined, 7, { fails: true, token: "tok", status: "anonymous" }],
    ];
    for (const [name, meanwhile, answerId, expected] of cases) {
      const current = { holds: true };
      const s = setup(() => jsonAnswer(200, {}));
      s.answer.current = () => {
        meanwhile(s, current);
        return jsonAnswer(200, { data: { ...USER, id: answerId } }, { authorization: `renewed/${expiry(s.clock, 86_400)}` });
      };
      s.api.storeToken(`tok/${expiry(s.clock, 86_400)}`);
      s.store.setState({ user: USER, isAuthenticated: true, sessionStatus: "authenticated" });
      const running = s.store.getState().silentLogin({ ifCurrent: () => current.holds });
      if (expected.fails) await expect(running, name).rejects.toThrow(SESSION_CHANGED_IN_RECHECK);
      else await expect(running, name).resolves.toMatchObject({ id: 42 });
      expect(s.api.getStoredToken() ?? "none", name).toBe(expected.token);
      expect(s.store.getState().sessionStatus, name).toBe(expected.status);
      expect(s.store.getState().isLoading, name).toBe(false);
      // A renewed token is the rechecked user's: the hand-off may publish it.
      if (expected.token === "renewed") expect(s.api.tokenBelongsTo(42), name).toBe(true);
    }
  });

  it("logs out to the defaults and clears the token", async () => {
    const s = setup(() => jsonAnswer(200, { data: USER }, { authorization: `t/${Math.floor(Date.now() / 1000) + 9e6}` }));
    await s.store.getState().login("a", "b");
    s.answer.current = () => Promise.reject(new TypeError("down"));
    await s.store.getState().signOut();
    expect(s.sent).toEqual(["users/signin/login", "users/signin/logout"]);
    expect(s.store.getState()).toMatchObject({ isAuthenticated: false, user: null, sessionStatus: "anonymous", signinModalVisible: false });
    expect(s.api.getStoredToken()).toBeNull();
  });

  it("reads an older persisted form keeping the flag only when exactly true", () => {
    const cases: Array<[string | null, { user: unknown; isAuthenticated: boolean }]> = [
      [null, { user: null, isAuthenticated: false }],
      ["not json", { user: null, isAuthenticated: false }],
      [JSON.stringify({ state: { user: USER, isAuthenticated: "true" } }), { user: USER, isAuthenticated: false }],
      [JSON.stringify({ state: { user: USER, isAuthenticated: true }, version: 0 }), { user: USER, isAuthenticated: true }],
      [JSON.stringify({ state: { user: { nickname: "x" }, isAuthenticated: true } }), { user: null, isAuthenticated: true }],
    ];
    for (const [raw, expected] of cases) {
      const storage = new MemoryStorage();
      if (raw !== null) storage.setItem(PERSIST_KEY, raw);
      expect(readPersisted(storage)).toEqual(expected);
    }
  });
});

describe("withSignIn", () => {
  // A sign-in as the store's own methods end one: a fresh token, then the
  // authenticated state.
  const authenticate = (s: ReturnType<typeof setup>, state: Partial<SignInState> = {}) => {
    s.api.storeToken(`tok/${expiry(s.clock, 3600)}`);
    s.store.setState({ sessionStatus: "authenticated", ...state });
  };

  it("runs at once when signed in, and settles the older call with false", async () => {
    const s = setup(() => jsonAnswer(200, { data: USER }));
    const withSignIn = createWithSignIn(s.store, s.clock, s.api);
    const first = withSignIn(() => {});
    expect(s.store.getState().signinModalVisible).toBe(true);
    const ran: string[] = [];
    const second = withSignIn(() => ran.push("second"));
    await expect(first).resolves.toBe(false);
    authenticate(s, { isAuthenticated: true, user: USER });
    await expect(second).resolves.toBe(true);
    expect(ran).toEqual(["second"]);
    await expect(withSignIn(() => ran.push("third"))).resolves.toBe(true);
    expect(ran).toEqual(["second", "third"]);
  });

  it("waits for the sign-in it opened the dialog for, and runs once signed in", async () => {
    const s = setup(() => jsonAnswer(200, {}));
    const withSignIn = createWithSignIn(s.store, s.clock, s.api);
    const ran: string[] = [];
    let settled: boolean | null = null;
    void withSignIn(() => ran.push("asked")).then((value) => (settled = value));
    await Promise.resolve();
    expect([s.store.getState().signinModalVisible, settled]).toEqual([true, null]);
    authenticate(s, { isAuthenticated: true, user: USER });
    s.store.getState().setSigninModalVisible(false);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect([settled, ran]).toEqual([true, ["asked"]]);
  });

  it("settles with false when the dialog closes or the signal aborts", async () => {
    const s = setup(() => jsonAnswer(200, {}));
    const withSignIn = createWithSignIn(s.store, s.clock, s.api);
    const closed = withSignIn(() => {});
    s.store.getState().setSigninModalVisible(false);
    await expect(closed).resolves.toBe(false);
    const controller = new AbortController();
    const aborted = withSignIn(() => {}, controller.signal);
    controller.abort();
    await expect(aborted).resolves.toBe(false);
  });

  it("waits while checking and opens the dialog after 10 s", async () => {
    const s = setup(() => jsonAnswer(200, {}));
    s.store.setState({ sessionStatus: "checking" });
    const withSignIn = createWithSignIn(s.store, s.clock, s.api);
    const pending = withSignIn(() => {});
    expect(s.store.getState().signinModalVisible).toBe(false);
    expect(s.clock.pending()).toEqual([10_000]);
    s.clock.runNext();
    expect(s.store.getState().signinModalVisible).toBe(true);
    authenticate(s);
    await expect(pending).resolves.toBe(true);
  });

  it("runs only for a session authenticated now, not for a stored flag or an expired token", async () => {
    const rows: Array<{ name: string; token: number; state: Partial<SignInState>; runs: boolean; asks: boolean }> = [
      { name: "authenticated", token: 3600, state: { sessionStatus: "authenticated", isAuthenticated: true, user: USER }, runs: true, asks: false },
      { name: "stored flag, still checking", token: 3600, state: { sessionStatus: "checking", isAuthenticated: true, user: USER }, runs: false, asks: false },
      { name: "authenticated, token expired", token: -1, state: { sessionStatus: "authenticated", isAuthenticated: true, user: USER }, runs: false, asks: true },
    ];
    for (const { name, token, state, runs, asks } of rows) {
      const s = setup(() => jsonAnswer(200, {}));
      s.api.storeToken(`tok/${expiry(s.clock, 3600)}`);
      if (token < 0) s.clock.now += 3601 * 1000;
      s.store.setState(state);
      const withSignIn = createWithSignIn(s.store, s.clock, s.api);
      const ran: string[] = [];
      const settled = withSignIn(() => ran.push(name));
      await flush();
      expect(ran, name).toEqual(runs ? [name] : []);
      expect(s.store.getState().signinModalVisible, name).toBe(asks);
      if (!runs) {
        // A sign-in now, with a fresh token, runs it.
        s.api.storeToken(`tok/${expiry(s.clock, 3600)}`);
        s.store.setState({ sessionStatus: "authenticated", isAuthenticated: true, user: USER });
      }
      await expect(settled, name).resolves.toBe(true);
      expect(ran, name).toEqual([name]);
    }
  });
});

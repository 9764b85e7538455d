// The sign-in wait and "account.login" over the real sign-in store: the
// dialog is opened once and only by the wait, a dismissed dialog cancels,
// offline and a foreign dialog refuse at once, another player signed in by
// the end is refused, and waits share one run.
import { describe, expect, it } from "vitest";
import { createSignInStore, type SignInState, type User } from "../auth/signInStore";
import { flush, ManualClock, MemoryStorage, scriptedApi, signInDeps } from "../auth/testKit";
import { BlockActionError } from "./bridgeHost";
import { createAccountLogin, createSignInWait, localPlayerOf, SIGN_IN_SETTLE_MS } from "./signInWait";

const user = (id: number): User => ({ id, nickname: `u${id}`, avatar: "" });

function world(initial: Partial<SignInState> = {}) {
  const clock = new ManualClock();
  const storage = new MemoryStorage();
  const { api } = scriptedApi(clock, storage, { current: () => new Response("{}", { status: 500 }) });
  const store = createSignInStore(signInDeps(clock, api, storage));
  store.setState({ sessionStatus: "anonymous", ...initial });
  let online = true;
  let gone = false;
  const pageListeners = new Set<() => void>();
  const netListeners = new Set<() => void>();
  let opened = 0;
  store.subscribe((state, previous) => {
    if (state.signinModalVisible && !previous.signinModalVisible) opened += 1;
  });
  let hook: () => Promise<void> = async () => undefined;
  const wait = createSignInWait({
    store,
    online: () => online,
    pageGone: () => gone,
    onPageChange: (l) => (pageListeners.add(l), () => pageListeners.delete(l)),
    onNetworkChange: (l) => (netListeners.add(l), () => netListeners.delete(l)),
    beforeAccountCommand: () => hook(),
    setTimer: clock.setTimer,
    clearTimer: clock.clearTimer,
  });
  return {
    clock,
    store,
    wait,
    opened: () => opened,
    signInAs: (id: number) => store.setState({ sessionStatus: "authenticated", isAuthenticated: true, user: user(id), signinModalVisible: false }),
    setOnline: (value: boolean) => {
      online = value;
      netListeners.forEach((l) => l());
    },
    leavePage: () => {
      gone = true;
      pageListeners.forEach((l) => l());
    },
    setHook: (h: () => Promise<void>) => (hook = h),
  };
}

const errorOf = async (promise: Promise<unknown>) => {
  try {
    await promise;
  } catch (error) {
    return error instanceof BlockActionError ? { code: error.code, message: error.message } : { code: "?", message: String(error) };
  }
  return null;
};

describe("local player", () => {
  it.each([
    { name: "signed in", state: { sessionStatus: "authenticated", isAuthenticated: true, user: user(5) }, player: 5 },
    { name: "offline keeps the player", state: { sessionStatus: "offline", isAuthenticated: true, user: user(5) }, player: 5 },
    { name: "checking", state: { sessionStatus: "checking", isAuthenticated: true, user: user(5) }, player: null },
    { name: "not authenticated", state: { sessionStatus: "authenticated", isAuthenticated: false, user: user(5) }, player: null },
    { name: "id zero", state: { sessionStatus: "authenticated", isAuthenticated: true, user: user(0) }, player: null },
  ] as const)("$name", ({ state, player }) => {
    const w = world(state as Partial<SignInState>);
    expect(localPlayerOf(w.store.getState())).toBe(player);
  });
});

describe("sign-in wait", () => {
  it("ends at once for a signed-in player without any dialog", async () => {
    const w = world();
    w.signInAs(7);
    await expect(w.wait.wait()).resolves.toBe(7);
    expect(w.opened()).toBe(0);
  });

  it("opens the dialog once for an anonymous session and ends when the player signs in", async () => {
    const w = world();
    const first = w.wait.wait();
    const second = w.wait.wait();
    expect(w.wait.running()).toBe(true);
    await flush();
    expect(w.opened()).toBe(1);
    w.signInAs(9);
    await expect(first).resolves.toBe(9);
    await expect(second).resolves.toBe(9);
    expect(w.opened()).toBe(1);
    expect(w.wait.running()).toBe(false);
  });

  it("waits for a session being checked and opens the dialog after ten seconds", async () => {
    const w = world({ sessionStatus: "checking" });
    const waiting = w.wait.wait();
    await flush();
    expect(w.opened()).toBe(0);
    expect(w.clock.pending()).toEqual([SIGN_IN_SETTLE_MS]);
    w.clock.runNext();
    expect(w.opened()).toBe(1);
    w.store.getState().setSigninModalVisible(false);
    expect(await errorOf(waiting)).toEqual({ code: "cancelled", message: "The player dismissed sign-in" });
  });

  it.each([
    { name: "offline", setup: (w: ReturnType<typeof world>) => w.setOnline(false), code: "offline", message: "The account service is offline" },
    {
      name: "session offline",
      setup: (w: ReturnType<typeof world>) => w.store.setState({ sessionStatus: "offline" }),
      code: "offline",
      message: "The account service is offline",
    },
    {
      name: "a dialog already open",
      setup: (w: ReturnType<typeof world>) => w.store.setState({ signinModalVisible: true }),
      code: "busy",
      message: "Sign-in is already open",
    },
    { name: "page gone", setup: (w: ReturnType<typeof world>) => w.leavePage(), code: "unavailable", message: "The block is unavailable" },
  ])("refuses at once: $name", async ({ setup, code, message }) => {
    const w = world();
    setup(w);
    const openedBefore = w.opened();
    expect(await errorOf(w.wait.wait())).toEqual({ code, message });
    // The wait opened no dialog of its own.
    expect(w.opened()).toBe(openedBefore);
  });

  it("fails when the network goes away or the page goes while it waits", async () => {
    const net = world();
    const a = net.wait.wait();
    net.setOnline(false);
    expect(await errorOf(a)).toMatchObject({ code: "offline" });
    const page = world();
    const b = page.wait.wait();
    page.leavePage();
    expect(await errorOf(b)).toMatchObject({ code: "unavailable", message: "The block is unavailable" });
  });

  it("refuses when another player is signed in once the pre-command hook ran", async () => {
    const w = world();
    w.setHook(async () => {
      w.signInAs(12);
    });
    const waiting = w.wait.wait();
    await flush();
    w.signInAs(11);
    expect(await errorOf(waiting)).toEqual({ code: "unavailable", message: "The block account is no longer current" });
  });
});

describe("account.login", () => {
  function login(w: ReturnType<typeof world>, refresh?: () => Promise<void>) {
    let signedIn = false;
    const view = () =>
      localPlayerOf(w.store.getState()) !== null && signedIn
        ? { state: "signedin" as const, playerKey: "k", accountRevision: 1 }
        : { state: "signedout" as const, playerKey: null, accountRevision: 0 };
    const action = createAccountLogin({ signInWait: w.wait, view, online: () => true, store: w.store, refreshContext: refresh });
    return { action, setKey: (v: boolean) => (signedIn = v) };
  }

  it("answers the view at once for a signed-in player", async () => {
    const w = world();
    w.signInAs(3);
    const l = login(w);
    l.setKey(true);
    await expect(l.action({})).resolves.toEqual({ state: "signedin", playerKey: "k", accountRevision: 1 });
    expect(w.opened()).toBe(0);
  });

  it("signs in, refreshes the context and answers the new view; a second login meanwhile is busy", async () => {
    const w = world();
    const l = login(w, async () => {
      l.setKey(true);
    });
    const running = l.action({});
    expect(await errorOf(Promise.resolve().then(() => l.action({})))).toEqual({ code: "busy", message: "Sign-in is already open" });
    await flush();
    w.signInAs(4);
    await expect(running).resolves.toMatchObject({ state: "signedin" });
  });

  it("answers unavailable when no player key came, and refuses arguments", async () => {
    const w = world();
    const l = login(w);
    const running = l.action({});
    await flush();
    w.signInAs(4);
    expect(await errorOf(running)).toEqual({ code: "unavailable", message: "The player key is unavailable" });
    expect(await errorOf(Promise.resolve().then(() => l.action({ x: 1 })))).toMatchObject({ code: "invalid_params" });
  });
});

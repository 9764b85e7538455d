// A tool operation refused with "not_logged_in" signs the player in, asks
// for the agreement and runs once more; a dismissed agreement, another
// player or a page that went away end it with the block error instead.
import { describe, expect, it } from "vitest";
import { createSignInStore, type User } from "../auth/signInStore";
import { flush, ManualClock, MemoryStorage, scriptedApi, signInDeps } from "../auth/testKit";
import { BlockActionError } from "./bridgeHost";
import { createSignInWait } from "./signInWait";
import { runAgreementStep, withToolSignIn, type ToolSignInDeps } from "./toolSignIn";

const user = (id: number): User => ({ id, nickname: `u${id}`, avatar: "" });

function world() {
  const clock = new ManualClock();
  const storage = new MemoryStorage();
  const { api } = scriptedApi(clock, storage, { current: () => new Response("{}", { status: 500 }) });
  const store = createSignInStore(signInDeps(clock, api, storage));
  store.setState({ sessionStatus: "anonymous" });
  let accepted = false;
  let current = true;
  let synced = 0;
  const keyOf = () => {
    const id = store.getState().user?.id;
    return store.getState().isAuthenticated && id ? `key-${id}` : null;
  };
  let revision = 0;
  store.subscribe((state, previous) => {
    if (state.user?.id !== previous.user?.id || state.isAuthenticated !== previous.isAuthenticated) revision += 1;
  });
  const signInWait = createSignInWait({
    store,
    online: () => true,
    pageGone: () => !current,
    onPageChange: () => () => undefined,
    onNetworkChange: () => () => undefined,
    beforeAccountCommand: async () => undefined,
    setTimer: clock.setTimer,
    clearTimer: clock.clearTimer,
  });
  const deps: ToolSignInDeps = {
    signInWait,
    accountView: () => ({ playerKey: keyOf(), accountRevision: revision }),
    isCurrent: () => current,
    agreement: {
      store,
      accepted: () => accepted,
      synchronise: async () => void (synced += 1),
    },
  };
  return {
    store,
    deps,
    signInAs: (id: number) => store.setState({ sessionStatus: "authenticated", isAuthenticated: true, user: user(id), signinModalVisible: false }),
    accept: () => {
      accepted = true;
      store.getState().completeConsentStep();
    },
    leave: () => (current = false),
    synced: () => synced,
  };
}

const notLoggedIn = () => new BlockActionError("not_logged_in", "Sign in first");

async function codeOf(promise: Promise<unknown>) {
  try {
    await promise;
    return null;
  } catch (error) {
    return error instanceof BlockActionError ? `${error.code}: ${error.message}` : String(error);
  }
}

describe("tool operations after sign-in", () => {
  it("signs in, takes the agreement, synchronises it and runs the operation once more", async () => {
    const w = world();
    let calls = 0;
    const running = withToolSignIn(w.deps, new AbortController().signal, async () => {
      calls += 1;
      if (calls === 1) throw notLoggedIn();
      return { installedVersion: "1.0.0", changed: true };
    });
    await flush();
    expect(w.store.getState().signinModalVisible).toBe(true);
    w.signInAs(5);
    await flush();
    expect(w.store.getState().signinModalMode).toBe("consent");
    w.accept();
    await expect(running).resolves.toEqual({ installedVersion: "1.0.0", changed: true });
    expect(calls).toBe(2);
    expect(w.synced()).toBe(1);
  });

  it("passes other refusals on without signing in", async () => {
    const w = world();
    const outcome = codeOf(
      withToolSignIn(w.deps, new AbortController().signal, async () => {
        throw new BlockActionError("offline", "tool preparation needs a connection");
      }),
    );
    expect(await outcome).toBe("offline: tool preparation needs a connection");
    expect(w.store.getState().signinModalVisible).toBe(false);
  });

  it.each([
    {
      name: "a dismissed agreement",
      act: async (w: ReturnType<typeof world>) => {
        w.signInAs(5);
        await flush();
        w.store.getState().setSigninModalVisible(false);
      },
      error: "cancelled: The player dismissed the agreement",
    },
    {
      name: "a dismissed sign-in",
      act: async (w: ReturnType<typeof world>) => {
        w.store.getState().setSigninModalVisible(false);
      },
      error: "cancelled: The player dismissed sign-in",
    },
  ])("ends with $name", async ({ act, error }) => {
    const w = world();
    let calls = 0;
    const running = codeOf(
      withToolSignIn(w.deps, new AbortController().signal, async () => {
        calls += 1;
        throw notLoggedIn();
      }),
    );
    await flush();
    await act(w);
    expect(await running).toBe(error);
    expect(calls).toBe(1);
  });

  it("refuses when the page went away before it began", async () => {
    const w = world();
    w.leave();
    const outcome = await codeOf(withToolSignIn(w.deps, new AbortController().signal, async () => Promise.reject(notLoggedIn())));
    expect(outcome).toBe("unavailable: The block is unavailable");
  });

  it("refuses when another player than the one before is signed in", async () => {
    const w = world();
    w.signInAs(5);
    // The back end refuses while the session of player 5 is being checked
    // again; player 6 then signs in.
    const running = codeOf(
      withToolSignIn(w.deps, new AbortController().signal, async () => {
        w.store.setState({ sessionStatus: "checking" });
        throw notLoggedIn();
      }),
    );
    await flush();
    w.signInAs(6);
    expect(await running).toBe("cancelled: The account changed");
    expect(w.store.getState().signinModalMode).toBe("signin");
  });

  it("the agreement step answers at once when accepted and is busy while the sign-in dialog is open", async () => {
    const w = world();
    w.store.setState({ signinModalVisible: true });
    expect(await codeOf(runAgreementStep(w.deps.agreement))).toBe("busy: An account prompt is already open");
    w.store.setState({ signinModalVisible: false });
    const open = runAgreementStep(w.deps.agreement);
    w.accept();
    await expect(open).resolves.toBeUndefined();
    w.store.setState({ signinModalVisible: true });
    await expect(runAgreementStep(w.deps.agreement)).resolves.toBeUndefined();
  });
});

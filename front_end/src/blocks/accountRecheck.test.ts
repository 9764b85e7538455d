// A refused token on the block account context's fetch, with the real
// sign-in store and API client: the context asks the store for one silent
// sign-in as a recheck, and the token that sign-in renews is kept only when
// the player the service refused is still the one signed in, under the
// same login; a sign-out or a switch meanwhile is never undone by it.
import { describe, expect, it } from "vitest";
import { flush, jsonAnswer, ManualClock, MemoryStorage, scriptedApi, signInDeps, type Answer } from "../auth/testKit";
import { createSignInStore, type SignInStore } from "../auth/signInStore";
import { createBlockAccountContext, type AccountStamp, type LocalPlayerSource } from "./accountContext";
import { heldToRecords } from "../test/wire";

const PLAYER = { id: 7, nickname: "灯守", avatar: "" };
const CONTEXT_PATH = "v1/blocks/gta6/account-context";
const SILENT_PATH = "users/signin/silentLogin";

/** The local player of a sign-in store, as the frame host derives it. */
function localPlayerOf(store: SignInStore): LocalPlayerSource {
  const idOf = () => {
    const state = store.getState();
    const counted = state.isAuthenticated && (state.sessionStatus === "authenticated" || state.sessionStatus === "offline");
    return counted && state.user ? state.user.id : null;
  };
  return {
    userId: idOf,
    view: () => ({ state: idOf() === null ? "signedout" : "signedin", playerKey: null, accountRevision: 0 }),
    onChange: (listener) => {
      let last = idOf();
      return store.subscribe(() => {
        const next = idOf();
        if (next === last) return;
        const reason = last === null ? "signedin" : next === null ? "signedout" : "switched";
        last = next;
        listener(reason);
      });
    },
  };
}

interface Scene {
  store: SignInStore;
  stamp: AccountStamp;
}

function scene(meanwhile: (s: Scene) => void) {
  const clock = new ManualClock();
  const storage = new MemoryStorage();
  const answer: { current: Answer } = { current: () => jsonAnswer(500, {}) };
  const { api, sent } = scriptedApi(clock, storage, answer);
  const expiry = Math.floor(clock.now / 1000) + 86_400;
  api.storeToken(`refused/${expiry}`);
  const store = createSignInStore(signInDeps(clock, api, storage));
  store.setState({ user: PLAYER, isAuthenticated: true, sessionStatus: "authenticated" });
  const stamp: AccountStamp = { account: 7, login: 3, selection: { seq: 12, channel: "production" }, synthetic: false };
  const current: Scene = { store, stamp };
  answer.current = (path) => {
    if (path === CONTEXT_PATH) return jsonAnswer(401, { message: "token refused" });
    if (path === SILENT_PATH) {
      meanwhile(current);
      return jsonAnswer(200, { data: PLAYER }, { authorization: `renewed/${expiry}` });
    }
    return jsonAnswer(404, {});
  };
  const context = createBlockAccountContext({
    game: "gta6",
    local: localPlayerOf(store),
    invoke: async (cmd) => heldToRecords(cmd, () => (cmd === "block_host_stamp" ? JSON.parse(JSON.stringify(stamp)) : null)),
    api,
    silentLogin: (recheck) => store.getState().silentLogin(recheck),
    beforeAccountCommand: async () => undefined,
    online: () => true,
    onNetworkChange: () => () => undefined,
    now: () => clock.now,
    setTimer: clock.setTimer,
    clearTimer: clock.clearTimer,
  });
  return { api, sent, store, stamp, context };
}

describe("block account context after a refused token", () => {
  it.each([
    // what happens while the silent sign-in's answer is on its way; the token kept, the session status after
    ["nothing", () => undefined, "renewed", "authenticated"],
    ["the player signs out", (s: Scene) => s.store.getState().logout(), null, "anonymous"],
    ["another player's session replaces the player", (s: Scene) => s.store.setState({ user: { ...PLAYER, id: 8 } }), "refused", "authenticated"],
  ] as const)("keeps the renewed token only for the same player when %s", async (_, meanwhile, token, status) => {
    const s = scene(meanwhile);
    await s.context.refresh(true);
    await flush();
    expect(s.sent).toEqual([CONTEXT_PATH, SILENT_PATH]);
    expect(s.api.getStoredToken()).toBe(token);
    expect(s.store.getState().sessionStatus).toBe(status);
    // A kept token is the player's: the session hand-off publishes it.
    if (token === "renewed") expect(s.api.tokenBelongsTo(7)).toBe(true);
    s.context.stop();
  });

  it("asks for no silent sign-in when the back end names another login by then, and one per token generation", async () => {
    const s = scene(() => undefined);
    // The first refusal: the stamp read again names a new login.
    s.stamp.login = 3;
    const refused = s.context.refresh(true);
    s.stamp.login = 4;
    await refused;
    await flush();
    expect(s.sent).toEqual([CONTEXT_PATH]);
    // The same token refused again: nothing more for this generation.
    await s.context.refresh(true);
    await flush();
    expect(s.sent).toEqual([CONTEXT_PATH, CONTEXT_PATH]);
    expect(s.api.getStoredToken()).toBe("refused");
    s.context.stop();
  });
});

import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { refresh, useFeatureFlags } from "../app/featureFlags";
import { resolveRoute } from "../app/route";
import { invoke } from "../ipc/core";
import type { WireAnswer } from "../ipc/wireForms";
import { installFakeBridge, removeFakeBridge, settle, type FakeBridge, notBuilt } from "../test/fakeBridge";
import { answerRecorded, heardEvent, recordedAnswer, recordedAnswerWith, recordedPayload, rejectRecorded } from "../test/wire";
import { createLinkController, linkModel, readLinkView, steamLinkOffered, waitText, type AuthOutcome, type LinkController } from "./accountLink";

// The account-link controller against the call layer, with the bridge
// answering as the back end would.

const NOW = Date.UTC(2026, 5, 1, 12, 0, 0);
const fmt = (ms: number) => {
  const w = waitText(ms);
  return JSON.stringify(w.params);
};

type WireView = WireAnswer<"account_link_poe_status">;

/** A link view the back end recorded as `name`, with `edit` applied. */
const view = (name: string, edit: Partial<WireView> = {}): WireView => ({ ...recordedAnswer<WireView>("account_link_poe_status", name), ...edit });
/** A pushed view the back end recorded as `name`, with `edit` applied. */
const pushed = (name: string, edit: Partial<WireView> = {}): WireView => ({ ...recordedPayload<WireView>("account-link://poe-state", name), ...edit });
const status = (name: string, edit: Partial<WireView> = {}) => () => view(name, edit);

let bridge: FakeBridge;
let identity: string | null;
let events: Array<(payload: unknown) => void>;
let connectedToasts: number;
let expiredToasts: number;
let rechecks: number[];
let recheckOutcome: AuthOutcome | null;
let controller: LinkController;

beforeEach(() => {
  bridge = installFakeBridge();
  identity = "7";
  events = [];
  connectedToasts = 0;
  expiredToasts = 0;
  rechecks = [];
  recheckOutcome = "valid";
  controller = createLinkController({
    invoke: (cmd, args) => invoke(cmd, args ?? {}),
    subscribe: (event, handler) => {
      heardEvent(event);
      events.push(handler);
      return () => {};
    },
    identity: () => identity,
    withSignIn: async (action) => {
      if (identity === null) return false;
      await action();
      return true;
    },
    now: () => NOW,
    onConnected: () => (connectedToasts += 1),
    recheckCredential: async (revision) => {
      rechecks.push(revision);
      return recheckOutcome;
    },
    onSignInExpired: () => (expiredToasts += 1),
  });
});
afterEach(() => removeFakeBridge());

describe("account link page state", () => {
  it("shows what the status read gives: a link, none, or an unreadable card", async () => {
    const cases: Array<[string, () => unknown, string | null, unknown]> = [
      ["bound", status("bound"), "bound", { connected: true, action: "reconnect", error: null }],
      ["pending", status("pending"), "pending", { connected: true, action: "reconnect", error: null }],
      ["reauth", status("reauthRequired"), "reauthRequired", { connected: false, action: "reconnect", highlight: { key: "link.poe.reauth" } }],
      ["none", status("none"), "none", { connected: false, action: "connect", error: null }],
      ["not built", notBuilt("account_link_poe_status"), null, { connected: false, action: "connect", error: { key: "err.serverTemporary" } }],
      ["storage", rejectRecorded("account_link_poe_status", "storage"), null, { connected: false, action: "connect", error: { key: "err.serverTemporary" } }],
      ["another account", status("bound", { accountId: 8 }), null, { connected: false, error: null }],
    ];
    for (const [name, answer, state, model] of cases) {
      bridge.handlers.set("account_link_poe_status", answer);
      const stop = controller.start();
      await settle();
      const s = controller.store.getState();
      expect(s.view?.state ?? null, name).toBe(state);
      expect(linkModel(s, true, NOW, fmt), name).toMatchObject(model as object);
      stop();
    }
    // Whatever else an answer is, it is no view.
    expect(readLinkView("nonsense")).toBeNull();
  });

  it("reads nothing while signed out", async () => {
    identity = null;
    const stop = controller.start();
    await settle();
    expect(bridge.callsOf("account_link_poe_status")).toEqual([]);
    expect(controller.store.getState()).toMatchObject({ reading: false, view: null });
    await controller.run("connect");
    expect(bridge.callsOf("account_link_poe_connect")).toEqual([]);
    stop();
  });

  it("ignores events of another account and applies its own", async () => {
    bridge.handlers.set("account_link_poe_status", status("none", { accountId: 7 }));
    const stop = controller.start();
    await settle();
    events.forEach((e) => e(pushed("bound", { accountId: 8, accountName: "Other" })));
    expect(controller.store.getState().view?.state).toBe("none");
    events.forEach((e) => e(pushed("bound", { accountName: "Mine" })));
    expect(controller.store.getState().view).toMatchObject({ state: "bound", accountName: "Mine" });
    expect(connectedToasts).toBe(1);
    stop();
  });

  it("keeps a refused action as its failure", async () => {
    bridge.handlers.set("account_link_poe_status", status("none", { accountId: 7 }));
    const stop = controller.start();
    await settle();
    const cases: Array<[string, () => unknown, unknown]> = [
      ["not built", notBuilt("account_link_poe_connect"), { key: "err.serverTemporary" }],
      ["storage", rejectRecorded("account_link_poe_connect", "storage"), { key: "err.serverTemporary" }],
      ["disabled", rejectRecorded("account_link_poe_connect", "disabled"), null],
      ["signed out", rejectRecorded("account_link_poe_connect", "signedOut"), null],
    ];
    for (const [name, answer, error] of cases) {
      controller.store.setState({ failure: null, busy: null });
      bridge.handlers.set("account_link_poe_connect", answer);
      await controller.run("connect");
      const model = linkModel(controller.store.getState(), true, NOW, fmt);
      expect([model.error, model.disabled, controller.store.getState().busy], name).toEqual([error, false, null]);
    }
    stop();
  });

  it("shows the service's refusal the worker pushes, and counts a rate limit down", async () => {
    bridge.handlers.set("account_link_poe_status", status("none", { accountId: 7 }));
    bridge.handlers.set("account_link_poe_connect", answerRecorded("account_link_poe_connect", "none"));
    const stop = controller.start();
    await settle();
    const retryAt = new Date(NOW + 90_000).toISOString();
    const cases: Array<[string, WireView, unknown, boolean]> = [
      ["rate limited", pushed("rateLimited", { retryAt }), { key: "link.err.rateLimited", params: { time: JSON.stringify({ m: 1, s: 30 }) } }, true],
      ["upstream down", pushed("upstreamUnavailable"), { key: "link.poe.err.upstreamDown" }, false],
      // The worker's own failure when the machine's keyring is locked or gone.
      ["keyring refused", pushed("bound", { lastError: "CREDENTIAL_STORE" }), { key: "link.err.credentialStore" }, false],
      ["internal", pushed("bound", { lastError: "INTERNAL" }), { key: "err.serverTemporary" }, false],
    ];
    for (const [name, pushedView, error, disabled] of cases) {
      controller.store.setState({ failure: null, busy: null });
      await controller.run("connect");
      expect(controller.store.getState().busy, name).toBe("connect");
      events.forEach((e) => e(pushedView));
      const model = linkModel(controller.store.getState(), true, NOW, fmt);
      expect([model.error, model.disabled, controller.store.getState().busy], name).toEqual([error, disabled, null]);
    }
    // While the wait runs, a new action is not sent; after it, it is.
    events.forEach((e) => e(pushed("rateLimited", { retryAt })));
    const sent = bridge.callsOf("account_link_poe_connect").length;
    await controller.run("connect");
    expect(bridge.callsOf("account_link_poe_connect").length).toBe(sent);
    expect(linkModel(controller.store.getState(), true, NOW + 91_000, fmt)).toMatchObject({ error: null, disabled: false });
    stop();
  });

  it("renews a link that needs it and cancels an authorization in the browser, each by its own command", async () => {
    const mine = (answer: unknown) => ({ ...(answer as object), accountId: 7 });
    bridge.handlers.set("account_link_poe_status", status("reauthRequired", { accountId: 7 }));
    bridge.handlers.set("account_link_poe_reconnect", answerRecorded("account_link_poe_reconnect", "authorizing", mine));
    bridge.handlers.set("account_link_poe_cancel", answerRecorded("account_link_poe_cancel", "none", mine));
    const stop = controller.start();
    await settle();
    await controller.run("reconnect");
    // The worker's next view ends the wait for the answer; the browser's
    // authorization is still open, and may be cancelled.
    events.forEach((e) => e(pushed("authorizing", { accountId: 7 })));
    expect(controller.store.getState()).toMatchObject({ busy: null, view: { authorization: "pending" } });
    await controller.run("cancel");
    expect(controller.store.getState()).toMatchObject({ busy: null, view: { state: "none", authorization: null } });
    expect([bridge.callsOf("account_link_poe_reconnect"), bridge.callsOf("account_link_poe_cancel")]).toEqual([[{}], [{}]]);
    stop();
  });

  it("shows the unlink notice once the back end reports the link gone", async () => {
    bridge.handlers.set("account_link_poe_status", status("bound"));
    bridge.handlers.set("account_link_poe_unlink", answerRecorded("account_link_poe_unlink", "bound"));
    const stop = controller.start();
    await settle();
    await controller.run("unlink");
    // The answer is the view as it was; the worker's next view tells the outcome.
    expect(controller.store.getState()).toMatchObject({ busy: "unlink", unbound: false });
    events.forEach((e) => e(pushed("none")));
    expect(controller.store.getState()).toMatchObject({ unbound: true, busy: null });
    stop();
  });

  it("marks expiring links and slow authorisations", () => {
    const base = controller.store.getState();
    const at = (ms: number) => new Date(NOW + ms).toISOString();
    const cases: Array<[string, Record<string, unknown>, unknown]> = [
      ["expires later today", { state: "bound", refreshExpiresAt: at(60_000) }, { key: "link.poe.expiringToday" }],
      ["expires in 6.5 days", { state: "bound", refreshExpiresAt: at(6.5 * 86_400_000) }, { key: "link.poe.expiringDays", params: { n: 7 } }],
      // Whole days rounded up: a part of a day counts as a day.
      ["expires in 1.4 days", { state: "bound", refreshExpiresAt: at(1.4 * 86_400_000) }, { key: "link.poe.expiringDays", params: { n: 2 } }],
      ["expires in 2 days", { state: "bound", refreshExpiresAt: at(2 * 86_400_000) }, { key: "link.poe.expiringDays", params: { n: 2 } }],
      ["expires in 2 days and a second", { state: "bound", refreshExpiresAt: at(2 * 86_400_000 + 1_000) }, { key: "link.poe.expiringDays", params: { n: 3 } }],
      ["expires in 8 days", { state: "bound", refreshExpiresAt: at(8 * 86_400_000) }, null],
      ["reauth", { state: "reauthRequired" }, { key: "link.poe.reauth" }],
    ];
    for (const [name, view, highlight] of cases) {
      const state = { ...base, view: { accountId: "7", authorization: null, accountName: null, boundAt: null, refreshExpiresAt: null, lastError: null, retryAt: null, ...view } as never };
      expect(linkModel(state, true, NOW, fmt).highlight, name).toEqual(highlight);
    }
    const waiting = { ...base, pendingSince: NOW - 61_000, view: { accountId: "7", state: "pending", authorization: "pending" } as never };
    expect(linkModel(waiting, true, NOW, fmt)).toMatchObject({ waiting: true, slow: true });
    expect(linkModel({ ...waiting, pendingSince: NOW - 10_000 }, true, NOW, fmt)).toMatchObject({ waiting: true, slow: false });
  });
});

describe("account link page visibility", () => {
  it("is hidden when the flag is off or cannot be read", async () => {
    const cases: Array<[string, () => unknown, string]> = [
      ["on", () => recordedAnswerWith("feature_flags", "flags", { accountLink: true }), "accountLink"],
      ["off", () => recordedAnswerWith("feature_flags", "flags", { accountLink: false }), "library"],
      ["not built", notBuilt("feature_flags"), "library"],
    ];
    for (const [name, answer, shown] of cases) {
      bridge.handlers.set("feature_flags", answer);
      await refresh();
      const enabled = useFeatureFlags.getState().enabled;
      expect(resolveRoute({ kind: "accountLink" }, { games: null, accountLinkEnabled: enabled, rememberedRegion: () => 0 }).kind, name).toBe(shown);
    }
  });
});

describe("account link credential re-check", () => {
  const refused = (revision: number) => view("credentialInvalid", { authRevision: revision });

  it("re-checks the sign-in once per revision and shows each outcome as the page should", async () => {
    const cases: Array<[AuthOutcome | null, unknown, number, string | null]> = [
      ["valid", { key: "err.serverTemporary" }, 0, "valid"],
      ["unavailable", { key: "err.serverTemporary" }, 0, "unavailable"],
      ["invalid", null, 1, "expired"],
      ["expired", null, 1, "expired"],
      [null, null, 0, null],
    ];
    for (const [outcome, error, toasts, recorded] of cases) {
      recheckOutcome = outcome;
      rechecks = [];
      expiredToasts = 0;
      bridge.handlers.set("account_link_poe_status", () => refused(3));
      const stop = controller.start();
      await settle();
      const s = controller.store.getState();
      expect(rechecks, String(outcome)).toEqual([3]);
      expect(s.authOutcome, String(outcome)).toBe(recorded);
      expect(s.failure?.code, String(outcome)).toBe("CREDENTIAL_INVALID");
      expect(linkModel(s, true, NOW, fmt).error, String(outcome)).toEqual(error);
      expect(expiredToasts, String(outcome)).toBe(toasts);
      // The same revision again is not re-checked; a new revision is.
      for (const emit of events) emit(refused(3));
      await settle();
      expect(rechecks, String(outcome)).toEqual([3]);
      for (const emit of events) emit(refused(4));
      await settle();
      expect(rechecks, String(outcome)).toEqual([3, 4]);
      expect(expiredToasts, String(outcome)).toBe(toasts * 2);
      stop();
      controller = createLinkController({
        invoke: (cmd, args) => invoke(cmd, args ?? {}),
        subscribe: (_event, handler) => {
          events.push(handler);
          return () => {};
        },
        identity: () => identity,
        withSignIn: async (action) => {
          await action();
          return true;
        },
        now: () => NOW,
        onConnected: () => (connectedToasts += 1),
        recheckCredential: async (revision) => {
          rechecks.push(revision);
          return recheckOutcome;
        },
        onSignInExpired: () => (expiredToasts += 1),
      });
      events = [];
    }
  });

  it("tells an expired sign-in once per revision", async () => {
    recheckOutcome = "invalid";
    bridge.handlers.set("account_link_poe_status", () => refused(5));
    const stop = controller.start();
    await settle();
    expect(expiredToasts).toBe(1);
    controller.authChecked("expired", 5);
    controller.authChecked("invalid", 5);
    expect(expiredToasts).toBe(1);
    controller.authChecked("expired", 6);
    expect(expiredToasts).toBe(2);
    stop();
  });

  it("does not re-check other failures or views without a revision", async () => {
    bridge.handlers.set("account_link_poe_status", status("credentialInvalid", { authRevision: null }));
    const stop = controller.start();
    await settle();
    for (const emit of events) emit(pushed("credentialInvalid", { lastError: "OFFLINE", authRevision: 2 }));
    await settle();
    expect(rechecks).toEqual([]);
    expect(linkModel(controller.store.getState(), true, NOW, fmt).error).toEqual({ key: "err.network" });
    stop();
  });

  it("clears the re-check's result on an event without the credential failure", async () => {
    bridge.handlers.set("account_link_poe_status", () => refused(8));
    const stop = controller.start();
    await settle();
    expect(controller.store.getState().authOutcome).toBe("valid");
    for (const emit of events) emit(pushed("bound", { authorization: null }));
    await settle();
    expect(controller.store.getState().authOutcome).toBeNull();
    expect(controller.store.getState().failure).toBeNull();
    stop();
  });
});

describe("account link Steam answer", () => {
  it("offers Steam only for the answer exactly true", async () => {
    const cases: Array<[unknown, boolean]> = [[true, true], [false, false], ["true", false], [1, false], [null, false], [{}, false]];
    for (const [answer, offered] of cases) expect(steamLinkOffered(answer), JSON.stringify(answer)).toBe(offered);
    bridge.handlers.set("account_link_steam_enabled", answerRecorded("account_link_steam_enabled", "thisBuild"));
    expect(steamLinkOffered(await invoke("account_link_steam_enabled"))).toBe(false);
  });
});


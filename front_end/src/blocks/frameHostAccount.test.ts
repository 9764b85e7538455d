// The frame host's account step before a mount, on fake timers: a signed
// stamp gets the block account context, whose key reaches the back end
// before the page is mounted; a page that is not yet eligible gives a
// checking account at most 2 seconds; an eligible page or a synthetic stamp
// mounts without waiting.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useSessionView } from "../app/session";
import { registerBeforeAccountCommand } from "../ipc/core";
import { FakeBridge, installFakeBridge, removeFakeBridge } from "../test/fakeBridge";
import { allowedPermit, mountCalls as mountCallsOf, startFrameHost } from "../test/frameHostKit";
import { blockPeeks, MOUNT_ACCOUNT_WAIT_MS, waitAtMost } from "./frameHost";
import { recordedAnswer } from "../test/wire";
import type { WireAnswer } from "../ipc/wireForms";

const PLAYER_KEY = `gpk1_${"k".repeat(43)}`;
type Stamp = WireAnswer<"block_host_stamp">;
const signedStamp: Stamp = { ...recordedAnswer<Stamp>("block_host_stamp", "signedIn"), account: 7, login: 3, selection: { seq: 5, channel: "production" } };
const syntheticStamp: Stamp = { ...recordedAnswer<Stamp>("block_host_stamp", "signedOut"), synthetic: true };

let ipc: FakeBridge;
let eligible = false;
let fetched: string[] = [];

const allowed = allowedPermit();

/** The API service: the account context at once, or never. */
function serveContext(mode: "answer" | "hang") {
  fetched = [];
  vi.stubGlobal("fetch", (input: string) => {
    fetched.push(String(input));
    if (mode === "hang") return new Promise(() => undefined);
    const body = JSON.stringify({ data: { gameKey: "gta6", playerKey: PLAYER_KEY, rollout: null } });
    return Promise.resolve(new Response(body, { status: 200, headers: { "Content-Type": "application/json" } }));
  });
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
  ipc = installFakeBridge();
  ipc.handlers.set("block_preview_permit", (args) => {
    if (args.mode === "peek") return { kind: "available", seq: 5, eligible, expiresAt: "x" };
    if (args.mode === "mount") return allowed;
    return { kind: "unavailable" };
  });
  useSessionView.getState().setView({ state: "signedIn", nickname: "n", avatar: null, accountId: 7 });
});
afterEach(() => {
  removeFakeBridge();
  vi.unstubAllGlobals();
  vi.useRealTimers();
  useSessionView.getState().setView({ state: "signedOut" });
  document.body.innerHTML = "";
});

async function startHost() {
  await blockPeeks.peek("gta6");
  return startFrameHost("gta6", { busy: () => false, checkIntervalMs: 600_000 });
}

const mountCalls = () => mountCallsOf(ipc);

describe("frame host account step", () => {
  it.each([
    // eligible, stamp, the API service, how long the mount waits
    ["a not yet eligible page whose context does not come", false, signedStamp, "hang", MOUNT_ACCOUNT_WAIT_MS],
    ["an eligible page whose context does not come", true, signedStamp, "hang", 0],
    ["a not yet eligible page whose context comes at once", false, signedStamp, "answer", 0],
    ["a not yet eligible page of a synthetic stamp", false, syntheticStamp, "answer", 0],
  ] as const)("mounts %s after the wait it is due", async (_, isEligible, stamp, service, waitMs) => {
    eligible = isEligible;
    ipc.handlers.set("block_host_stamp", () => stamp);
    serveContext(service);
    const host = await startHost();
    if (waitMs > 0) {
      await vi.advanceTimersByTimeAsync(waitMs - 1);
      expect(mountCalls()).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1);
    } else {
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(mountCalls()).toHaveLength(1);
    expect(fetched.length).toBe(stamp.synthetic ? 0 : 1);
    if (!stamp.synthetic) expect(fetched[0]).toContain("/v1/blocks/gta6/account-context?seq=5&channel=production");
    host.stop();
  });

  it("hands the fetched key to the back end before the page is mounted, and stops fetching when the page goes", async () => {
    eligible = false;
    ipc.handlers.set("block_host_stamp", () => signedStamp);
    serveContext("answer");
    const host = await startHost();
    await vi.advanceTimersByTimeAsync(0);
    const order = ipc.calls.map((c) => (c.cmd === "block_preview_permit" ? `permit:${(c.args as { mode: string }).mode}` : c.cmd));
    expect(order.indexOf("block_host_account")).toBeGreaterThan(-1);
    expect(order.indexOf("block_host_account")).toBeLessThan(order.indexOf("permit:mount"));
    expect(ipc.callsOf("block_host_account")[0]).toEqual({ game: "gta6", update: { stamp: signedStamp, playerKey: PLAYER_KEY, rollout: null } });
    host.stop();
    const before = fetched.length;
    window.dispatchEvent(new Event("online"));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fetched.length).toBe(before);
  });
});

describe("frame host account after a sign-in", () => {
  // The back end as it is: a context is taken only from a page that holds
  // its permit (the mount recorded), and the stamp names the player only
  // once the session hand-off published the sign-in.
  it.each([
    // when the mount answers, when the hand-off has published the sign-in (ms after the page opens)
    ["the mount answers after the context came", 500, 0],
    ["the sign-in is published only after the page mounted", 0, 300],
    ["both", 500, 300],
  ] as const)("ends with the page's context taken by the back end when %s", async (_, mountDelayMs, publishDelayMs) => {
    eligible = true;
    serveContext("answer");
    let published = publishDelayMs === 0;
    const publication = new Promise<void>((resolve) =>
      setTimeout(() => {
        published = true;
        resolve();
      }, publishDelayMs),
    );
    // The hand-off's pre-command hook: settles once the publication is answered.
    const stopHook = registerBeforeAccountCommand(() => publication);
    let mounted = false;
    const accepted: unknown[] = [];
    ipc.handlers.set("block_host_stamp", () => (published ? signedStamp : { ...signedStamp, account: null, login: null }));
    ipc.handlers.set("block_preview_permit", (args) => {
      if (args.mode === "peek") return { kind: "available", seq: 5, eligible, expiresAt: "x" };
      if (args.mode !== "mount") return { kind: "unavailable" };
      return new Promise((resolve) =>
        setTimeout(() => {
          mounted = true;
          resolve(allowed);
        }, mountDelayMs),
      );
    });
    ipc.handlers.set("block_host_account", (args) => {
      if (!mounted) throw "not_permitted";
      accepted.push(args);
      return null;
    });
    const host = await startHost();
    await vi.advanceTimersByTimeAsync(Math.max(mountDelayMs, publishDelayMs) + 100);
    expect(mountCalls()).toHaveLength(1);
    expect(accepted).toEqual([{ game: "gta6", update: { stamp: signedStamp, playerKey: PLAYER_KEY, rollout: null } }]);
    host.stop();
    stopHook();
  });
});

describe("waiting at most", () => {
  it("ends with the work or at the limit, whichever comes first", async () => {
    const timers = { setTimer: (fn: () => void, ms: number) => setTimeout(fn, ms), clearTimer: (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>) };
    let done = false;
    void waitAtMost(new Promise(() => undefined), 2000, timers).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(1999);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
    let early = false;
    void waitAtMost(Promise.reject(new Error("x")), 2000, timers).then(() => (early = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(early).toBe(true);
  });
});

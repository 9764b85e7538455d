// The frame host's older-page path: the account stamp step, the return to
// the older page with its notice, and the background remount that waits
// for an idle player and keeps the older page shown while it mounts.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, installFakeBridge, removeFakeBridge, settle } from "../test/fakeBridge";
import { allowedPermit, mountCalls as mountCallsOf, startFrameHost } from "../test/frameHostKit";
import { blockPeeks } from "./frameHost";
import { answerRecorded } from "../test/wire";

let ipc: FakeBridge;
let offer: Record<string, unknown>;
let current: Record<string, unknown>;

const allowedFor = (game: string) => allowedPermit({ game });

beforeEach(() => {
  ipc = installFakeBridge();
  offer = { kind: "disabled", seq: 4 };
  current = { kind: "unavailable" };
  ipc.handlers.set("block_host_stamp", answerRecorded("block_host_stamp", "signedOut"));
  ipc.handlers.set("block_preview_permit", (args) => {
    if (args.mode === "peek") return offer;
    if (args.mode === "mount" || args.mode === "mount-fallback") return allowedFor(String(args.game));
    if (args.mode === "current") return current;
    return { kind: "unavailable" };
  });
});
afterEach(() => {
  removeFakeBridge();
  document.body.innerHTML = "";
});

const startHost = (game: string, busy: { now: boolean }, checkIntervalMs = 60000) =>
  startFrameHost(game, { busy: () => busy.now, checkIntervalMs });

const mountCalls = () => mountCallsOf(ipc);

describe("frame host, older page", () => {
  it("shows the older page while nothing is offered and mounts behind it once a release is offered and the player is idle", async () => {
    await blockPeeks.peek("pbz");
    const busy = { now: true };
    const host = startHost("pbz", busy);
    await vi.waitFor(() => expect(host.states).toContain("legacy"));
    expect(host.states[0]).toBe("legacy");
    expect(mountCalls()).toHaveLength(0);

    offer = { kind: "available", seq: 5, eligible: true, expiresAt: "x" };
    await blockPeeks.peek("pbz");
    await new Promise((r) => setTimeout(r, 250));
    // Busy: nothing mounts yet.
    expect(mountCalls()).toHaveLength(0);
    busy.now = false;
    await vi.waitFor(() => expect(mountCalls()).toHaveLength(1));
    await vi.waitFor(() => expect(host.container.querySelector("iframe")).not.toBeNull());
    // The older page stays until the block page is bound.
    expect(host.states.at(-1)).toBe("legacy");
    expect(host.container.querySelector("iframe")!.classList.contains("invisible")).toBe(true);
    host.stop();
    await settle();
  });

  it("returns to the older page without mounting when the account stamp cannot be read", async () => {
    offer = { kind: "available", seq: 5, eligible: true, expiresAt: "x" };
    await blockPeeks.peek("gta6");
    ipc.handlers.set("block_host_stamp", () => {
      throw "unavailable";
    });
    const host = startHost("gta6", { now: false });
    await vi.waitFor(() => expect(host.states.at(-1)).toBe("legacy"));
    expect(host.states[0]).toBe("loading");
    expect(mountCalls()).toHaveLength(0);
    host.stop();
  });

  it("goes back to the older page with its notice when the current check finds the game disabled", async () => {
    offer = { kind: "available", seq: 5, eligible: true, expiresAt: "x" };
    await blockPeeks.peek("gta6");
    current = { kind: "disabled", seq: 6 };
    const host = startHost("gta6", { now: false }, 20);
    await vi.waitFor(() => expect(host.states.at(-1)).toBe("legacy"));
    expect(host.notices).toEqual(["game.block.returnedToLegacy"]);
    expect(host.container.querySelector("iframe")).toBeNull();
    const mounted = mountCalls()[0] as { generation: number };
    await settle();
    expect(ipc.callsOf("block_preview_permit")).toContainEqual({ game: "gta6", generation: mounted.generation, mode: "release" });
    host.stop();
  });

  it("abandons a background attempt that finds the player busy", async () => {
    offer = { kind: "available", seq: 5, eligible: false, expiresAt: "x" };
    await blockPeeks.peek("gta6");
    const host = startHost("gta6", { now: true });
    await vi.waitFor(() => expect(ipc.callsOf("block_preview_permit").filter((a) => (a as { mode: string }).mode === "peek").length).toBeGreaterThan(1));
    await new Promise((r) => setTimeout(r, 50));
    expect(host.states).toEqual(["legacy", "legacy"]);
    expect(mountCalls()).toHaveLength(0);
    host.stop();
  });
});

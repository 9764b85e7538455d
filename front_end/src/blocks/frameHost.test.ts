// The frame host against a stand-in bridge to the back end: generations
// rise across reloads, a permitted page gets its sandboxed frame at its
// entry address, an unavailable mount is retried once, a page that goes
// away releases its permit, and "hardware.read" carries the mount identity.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, installFakeBridge, removeFakeBridge, settle } from "../test/fakeBridge";
import { allowedPermit, connectPage, startFrameHost } from "../test/frameHostKit";
import { answerRecorded, recordedAnswer, recordedError, rejectRecorded } from "../test/wire";
import { useSessionView } from "../app/session";
import { blockPeeks, buildAccountRelay, buildActions, buildPreferenceActions, buildToolActions, nextGeneration } from "./frameHost";

let ipc: FakeBridge;
beforeEach(() => {
  ipc = installFakeBridge();
  // The account stamp the back end gives a page of the preview build.
  ipc.handlers.set("block_host_stamp", answerRecorded("block_host_stamp", "signedOut"));
});
afterEach(() => {
  removeFakeBridge();
  document.body.innerHTML = "";
});

const allowed = (game: string) =>
  allowedPermit({ game, seq: 4, releaseId: "r".repeat(64), pageSha256: "b".repeat(64), permissionGroups: ["hardware"] });

const start = (game = "gta6") => startFrameHost(game);

describe("block frame host", () => {
  it("keeps generations rising across reloads", () => {
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    const first = nextGeneration(storage);
    store.set("ridod-tavix-preview-generation", String(first + 40));
    expect(nextGeneration(storage)).toBe(first + 41);
    expect(nextGeneration(storage)).toBe(first + 42);
    expect(store.get("ridod-tavix-preview-generation")).toBe(String(first + 42));
  });

  it("mounts a permitted page in a sandboxed frame and releases it when the page goes", async () => {
    ipc.handlers.set("block_preview_permit", (args) => {
      if (args.mode === "peek") return { kind: "available", seq: 4, expiresAt: "x", eligible: true };
      if (args.mode === "mount") return allowed("gta6");
      return { kind: "unavailable" };
    });
    // Offered and eligible: the page opens in the foreground.
    await blockPeeks.peek("gta6");
    const host = start();
    await vi.waitFor(() => expect(host.container.querySelector("iframe")).not.toBeNull());
    const frame = host.container.querySelector("iframe")!;
    const mount = ipc.callsOf("block_preview_permit").find((a) => (a as { mode: string }).mode === "mount") as {
      generation: number;
    };
    expect(frame.getAttribute("sandbox")).toBe("allow-scripts");
    expect(frame.title).toBe("游戏页面");
    expect(frame.classList.contains("invisible")).toBe(true);
    expect(frame.getAttribute("src")).toBe(`ridod-block://localhost/gta6/${mount.generation}/index.html`);
    expect(host.states).toEqual(["loading"]);
    host.stop();
    await settle();
    expect(host.container.querySelector("iframe")).toBeNull();
    expect(ipc.callsOf("block_preview_permit")).toContainEqual({ game: "gta6", generation: mount.generation, mode: "release" });
  });

  it("retries an unavailable mount once, then shows the failure", async () => {
    ipc.handlers.set("block_preview_permit", (args) =>
      args.mode === "peek" ? { kind: "available", seq: 4, expiresAt: "x", eligible: true } : { kind: "unavailable" },
    );
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await blockPeeks.peek("pbz");
    const host = start("pbz");
    await vi.waitFor(() => expect(host.states.at(-1)).toBe("failed"));
    const mounts = ipc.callsOf("block_preview_permit").filter((a) => (a as { mode: string }).mode === "mount") as Array<{ generation: number }>;
    expect(mounts).toHaveLength(2);
    expect(mounts[1].generation).toBeGreaterThan(mounts[0].generation);
    host.stop();
  });

  it.each([
    ["GTA6 before the games list came", "gta6", false, "legacy"],
    ["GTA6 with the games list", "gta6", true, "failed"],
    ["VevidovORO before the games list came", "pbz", false, "failed"],
  ] as const)("after a failed retry shows %s: %s", async (_label, game, listLoaded, shown) => {
    ipc.handlers.set("block_preview_permit", (args) =>
      args.mode === "peek" ? { kind: "available", seq: 4, expiresAt: "x", eligible: true } : { kind: "unavailable" },
    );
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await blockPeeks.peek(game);
    const host = startFrameHost(game, { gamesListLoaded: () => listLoaded });
    await vi.waitFor(() => expect(host.states.at(-1)).not.toBe("loading"));
    expect(host.states.at(-1)).toBe(shown);
    expect(ipc.callsOf("block_preview_permit").filter((a) => (a as { mode: string }).mode === "mount")).toHaveLength(2);
    expect(host.container.querySelector("iframe")).toBeNull();
    host.stop();
  });

  it("reports a page that never says it is ready with its handshake timing in the keys the back end reads", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    try {
      ipc.handlers.set("block_preview_permit", (args) => {
        if (args.mode === "peek") return { kind: "available", seq: 4, expiresAt: "x", eligible: true };
        if (args.mode === "mount") return allowed("gta6");
        return { kind: "unavailable" };
      });
      ipc.handlers.set("block_preview_open_failed", answerRecorded("block_preview_open_failed", "logged"));
      vi.spyOn(console, "warn").mockImplementation(() => undefined);
      await blockPeeks.peek("gta6");
      const host = start();
      await vi.waitFor(() => expect(host.container.querySelector("iframe")).not.toBeNull());
      await vi.advanceTimersByTimeAsync(30_000);
      await vi.waitFor(() => expect(ipc.callsOf("block_preview_open_failed")).not.toHaveLength(0));
      const [report] = ipc.callsOf("block_preview_open_failed") as Array<{ reason: string; timing: Record<string, unknown> }>;
      expect(report).toMatchObject({ game: "gta6", reason: "ready-timeout", timing: { mountMs: expect.any(Number) } });
      const keys = ["mountMs", "readySentMs", "readyReceivedMs", "bindSentMs", "bindReceivedMs", "themeAckMs"];
      expect(Object.keys(report!.timing).filter((key) => !keys.includes(key))).toEqual([]);
      host.stop();
    } finally {
      vi.useRealTimers();
    }
  });

  it("stays on the older page when nothing is offered", async () => {
    ipc.handlers.set("block_preview_permit", () => ({ kind: "unavailable" }));
    const host = start();
    await vi.waitFor(() => expect(host.states.at(-1)).toBe("legacy"));
    expect(ipc.callsOf("block_preview_permit").filter((a) => (a as { mode: string }).mode === "mount")).toHaveLength(0);
    host.stop();
  });

  it("relays hardware.read with the page's mount identity", async () => {
    ipc.handlers.set("block_preview_hardware", answerRecorded("block_preview_hardware", "ready"));
    const actions = buildActions({ generation: 9, seq: 4, pageSha256: "c".repeat(64) });
    const signal = new AbortController().signal;
    await expect(actions["hardware.read"]({}, signal)).resolves.toMatchObject({ status: "ready" });
    expect(ipc.callsOf("block_preview_hardware")).toEqual([{ generation: 9, pageSha256: "c".repeat(64), args: {} }]);
    await expect(Promise.resolve().then(() => actions["hardware.read"]({ x: 1 }, signal))).rejects.toMatchObject({ code: "invalid_params" });
    const refusals: Array<[string, string]> = [
      ["notPermitted", "not_permitted"],
      ["unavailable", "unavailable"],
      ["invalidParams", "invalid_params"],
      ["failed", "failed"],
    ];
    for (const [recorded, code] of refusals) {
      ipc.handlers.set("block_preview_hardware", rejectRecorded("block_preview_hardware", recorded));
      await expect(actions["hardware.read"]({}, signal), recorded).rejects.toMatchObject({ code, message: "Hardware read failed" });
    }
  });

  it("relays the page's preferences with its mount identity and keeps the back end's refusal", async () => {
    const actions = buildPreferenceActions({ generation: 9, seq: 4, pageSha256: "c".repeat(64) });
    const signal = new AbortController().signal;
    ipc.handlers.set("block_preview_preferences", answerRecorded("block_preview_preferences", "stored"));
    await expect(actions["preferences.set"]({ key: "zoom", value: 4 }, signal)).resolves.toEqual({ value: 4 });
    ipc.handlers.set("block_preview_preferences", answerRecorded("block_preview_preferences", "deleted"));
    await expect(actions["preferences.delete"]({ key: "zoom" }, signal)).resolves.toEqual({ deleted: true });
    expect(ipc.callsOf("block_preview_preferences")).toEqual([
      { generation: 9, seq: 4, pageSha256: "c".repeat(64), request: { name: "preferences.set", args: { key: "zoom", value: 4 } } },
      { generation: 9, seq: 4, pageSha256: "c".repeat(64), request: { name: "preferences.delete", args: { key: "zoom" } } },
    ]);
    const refusal = recordedError<{ code: string; message: string }>("block_preview_preferences", "notDeclared");
    ipc.handlers.set("block_preview_preferences", rejectRecorded("block_preview_preferences", "notDeclared"));
    await expect(actions["preferences.get"]({ key: "theme" }, signal)).rejects.toMatchObject({ code: refusal.code, message: refusal.message });
  });

  it("relays tool requests of the permit's tools and keeps the host's refusal", async () => {
    const identity = { generation: 5, seq: 4, pageSha256: "d".repeat(64) };
    const signal = new AbortController().signal;
    expect(buildToolActions(identity, [], () => Promise.resolve(true))).toEqual({});
    const tools = buildToolActions(identity, ["cleaner"], () => Promise.resolve(true));
    ipc.handlers.set("block_preview_tool", rejectRecorded("block_preview_tool", "unavailable"));
    await expect(tools["tool.state"]({ toolId: "cleaner" }, signal)).rejects.toMatchObject(recordedError("block_preview_tool", "unavailable"));
    const sent = ipc.callsOf("block_preview_tool")[0] as Record<string, unknown>;
    expect(sent).toMatchObject({ generation: 5, pageSha256: "d".repeat(64), request: { name: "tool.state", args: { toolId: "cleaner" } } });
    await expect(Promise.resolve().then(() => tools["tool.open"]({ toolId: "other" }, signal))).rejects.toMatchObject({ code: "not_permitted" });
    await expect(Promise.resolve().then(() => tools["tool.open"]({ toolId: "cleaner", view: "Bad View" }, signal))).rejects.toMatchObject({ code: "invalid_params" });
    let release: (v: unknown) => void = () => undefined;
    ipc.handlers.set("block_preview_tool", () => new Promise((resolve) => (release = resolve)));
    const first = tools["tool.install"]({ toolId: "cleaner" }, signal);
    await expect(Promise.resolve().then(() => tools["tool.update"]({ toolId: "cleaner" }, signal))).rejects.toMatchObject({ code: "busy" });
    release(recordedAnswer("block_preview_tool", "installed"));
    await expect(first).resolves.toEqual(recordedAnswer("block_preview_tool", "installed"));
  });

  it("gives the page an opaque player key per game and tells it when the player changes", async () => {
    useSessionView.getState().setView({ state: "signedOut" });
    const relay = buildAccountRelay("pbz");
    const signal = new AbortController().signal;
    expect(await relay.actions["account.status"]({}, signal)).toEqual({ state: "signedout", playerKey: null, accountRevision: 0 });
    await expect(Promise.resolve().then(() => relay.actions["account.status"]({ x: 1 }, signal))).rejects.toMatchObject({ code: "invalid_params" });
    const seen: unknown[] = [];
    const stop = relay.events["account.changed"]((value) => seen.push(value));
    useSessionView.getState().setView({ state: "signedIn", nickname: "n", avatar: null, accountId: 77 });
    useSessionView.getState().setView({ state: "reconnecting", nickname: "n", avatar: null, accountId: 77 });
    useSessionView.getState().setView({ state: "signedIn", nickname: "m", avatar: null, accountId: 78 });
    useSessionView.getState().setView({ state: "checking" });
    expect(seen).toHaveLength(3);
    const [first, second, third] = seen as Array<{ state: string; playerKey: string | null; accountRevision: number; reason: string }>;
    expect(first).toMatchObject({ state: "signedin", accountRevision: 1, reason: "signedin" });
    expect(first.playerKey).toMatch(/^tavix-synthetic-player:pbz:\d+$/);
    expect(second).toMatchObject({ state: "signedin", accountRevision: 2, reason: "switched" });
    expect(second.playerKey).not.toBe(first.playerKey);
    expect(third).toEqual({ state: "checking", playerKey: null, accountRevision: 3, reason: "signedout" });
    stop();
    relay.stop();
  });

  it("answers a page only while the current permit holds the release it mounted", async () => {
    ipc.handlers.set("block_preview_hardware", answerRecorded("block_preview_hardware", "ready"));
    const mounted = "r".repeat(64);
    // What the back end's current permit holds at each check; the page's
    // permit otherwise stays the one it mounted with.
    let currentRelease = mounted;
    ipc.handlers.set("block_preview_permit", (args) => {
      if (args.mode === "peek") return { ...recordedAnswer<Record<string, unknown>>("block_preview_permit", "available"), seq: 4 };
      if (args.mode === "mount") return allowed("gta6");
      if (args.mode === "current") return { ...allowed("gta6"), releaseId: currentRelease };
      return recordedAnswer("block_preview_permit", "unavailable");
    });
    await blockPeeks.peek("gta6");
    const host = startFrameHost("gta6", { checkIntervalMs: 20 });
    await vi.waitFor(() => expect(host.container.querySelector("iframe")).not.toBeNull());
    const page = await connectPage(host.container.querySelector("iframe")!);
    const rows: Array<{ release: string; answered: boolean }> = [
      { release: mounted, answered: true },
      { release: "s".repeat(64), answered: false },
    ];
    for (const { release, answered } of rows) {
      currentRelease = release;
      const answer = page.call("hardware.read", {}).then(() => true);
      const outcome = await Promise.race([answer, new Promise<boolean>((r) => setTimeout(() => r(false), 200))]);
      expect(outcome, release).toBe(answered);
    }
    // The once-a-second check takes the page away as well.
    await vi.waitFor(() => expect(host.states.at(-1)).toBe("legacy"));
    expect(host.container.querySelector("iframe")).toBeNull();
    host.stop();
  });
});

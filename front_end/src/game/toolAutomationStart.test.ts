import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { answerRecorded, recordedAnswer, recordedPayload } from "../test/wire";

// The window's tool automation as the root view starts it, over a back end
// that answers and emits only in its recorded forms: the runtime notice
// hears the "game-runtime-state" and "game-process" events through the
// automation's own subscriptions, and the stop ends them.

type RecordedTool = { id: string; game: string; name: string };
const gameModTool = () => recordedAnswer<{ tools: RecordedTool[] }>("ext_tools_manifest", "loaded").tools[0]!;
const ROOT = "D:\\Games\\Trellan";

let bridge: FakeBridge;
let listeners: { event: string; handler: number; id: number }[];
let unlistened: number[];
let fullscreen: boolean;
let running: boolean;

async function drain(): Promise<void> {
  for (let i = 0; i < 10; i += 1) await settle();
}

function emit(event: string, payload: unknown): void {
  for (const l of listeners.filter((x) => x.event === event && !unlistened.includes(x.id))) {
    bridge.runCallback(l.handler, { event, id: l.id, payload });
  }
}

// The runtime's word that it waits for the game to close, as the runtime's
// running check writes it (state "waiting", reason "gameRunning").
function waitingForTheGame(game: string, root: string): unknown {
  return { ...recordedPayload<object>("game-runtime-state", "gameRunning"), state: "waiting", game, root };
}

function processEvent(name: "started" | "exitedWithoutRegion", game: string, installRoot: string): unknown {
  return { ...recordedPayload<object>("game-process", name), game, installRoot };
}

/** A fresh window: its program-wide stores loaded from the back end, then the automation started. */
async function startWindow(): Promise<() => void> {
  vi.resetModules();
  const { toolStore } = await import("./services");
  const { startToolAutomation } = await import("./toolAutomationStart");
  await toolStore.init();
  await drain();
  const stop = startToolAutomation();
  await drain();
  return stop;
}

beforeEach(() => {
  bridge = installFakeBridge();
  listeners = [];
  unlistened = [];
  fullscreen = false;
  running = true;
  bridge.handlers.set("shell:event_listen", (args) => {
    const id = listeners.length + 1;
    listeners.push({ event: String(args.event), handler: Number(args.handler), id });
    return id;
  });
  bridge.handlers.set("shell:event_unlisten", (args) => {
    unlistened.push(Number(args.eventId));
    return null;
  });
  bridge.handlers.set("ext_tools_manifest", answerRecorded("ext_tools_manifest", "loaded"));
  bridge.handlers.set("ext_tools_probe", answerRecorded("ext_tools_probe", "probes"));
  bridge.handlers.set("ext_tool_icon", answerRecorded("ext_tool_icon", "none"));
  bridge.handlers.set("game_running", () => recordedAnswer("game_running", running ? "running" : "notRunning"));
  bridge.handlers.set("is_exclusive_fullscreen", () => recordedAnswer("is_exclusive_fullscreen", fullscreen ? "fullscreen" : "windowed"));
  bridge.handlers.set("runtime_notice_show", answerRecorded("runtime_notice_show", "shown"));
});

afterEach(() => {
  removeFakeBridge();
});

describe("the tool automation's runtime notice", () => {
  it("asks for the notice when the runtime event says it waits for the running game", async () => {
    const tool = gameModTool();
    const stop = await startWindow();
    expect(listeners.map((l) => l.event)).toEqual(expect.arrayContaining(["game-process", "game-runtime-state"]));
    expect(bridge.callsOf("runtime_notice_show")).toEqual([]);

    emit("game-runtime-state", waitingForTheGame(tool.game, ROOT));
    await drain();
    expect(bridge.callsOf("game_running")).toContainEqual({ gameKey: tool.game, installPath: ROOT });
    expect(bridge.callsOf("runtime_notice_show")).toEqual([{ game: tool.game, name: tool.name, icon: null }]);
    stop();
  });

  it("holds the notice back for a run in exclusive full screen and asks at the game's next run", async () => {
    const tool = gameModTool();
    fullscreen = true;
    const stop = await startWindow();
    emit("game-runtime-state", waitingForTheGame(tool.game, ROOT));
    await drain();
    expect(bridge.callsOf("is_exclusive_fullscreen").length).toBeGreaterThan(0);
    expect(bridge.callsOf("runtime_notice_show")).toEqual([]);

    // The game ends and starts again, now in a window: a new run, checked anew.
    fullscreen = false;
    running = false;
    emit("game-process", processEvent("exitedWithoutRegion", tool.game, ROOT));
    await drain();
    expect(bridge.callsOf("runtime_notice_show")).toEqual([]);
    running = true;
    emit("game-process", processEvent("started", tool.game, ROOT));
    await drain();
    expect(bridge.callsOf("runtime_notice_show")).toEqual([{ game: tool.game, name: tool.name, icon: null }]);
    stop();
  });

  it("ends its subscriptions when stopped: a later event asks nothing", async () => {
    const tool = gameModTool();
    const stop = await startWindow();
    const subscribed = listeners.filter((l) => l.event === "game-process" || l.event === "game-runtime-state");
    expect(subscribed.length).toBeGreaterThanOrEqual(2);
    stop();
    await drain();
    for (const l of subscribed) expect(unlistened).toContain(l.id);
    const asked = bridge.callsOf("game_running").length;

    emit("game-runtime-state", waitingForTheGame(tool.game, ROOT));
    emit("game-process", processEvent("started", tool.game, ROOT));
    await drain();
    expect(bridge.callsOf("game_running").length).toBe(asked);
    expect(bridge.callsOf("runtime_notice_show")).toEqual([]);
  });
});
